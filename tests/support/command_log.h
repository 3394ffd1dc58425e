// The commands a drive is sent, as it sees them on the bus: the parameter bytes written to
// PARAM_REG since the parameter queue was last cleared, then the opcode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "miniport/kova.h"
#include "platform/bus.h"
#include "tools/rig.h"

namespace kova::test {

struct SentCommand {
    std::uint8_t opcode = 0;
    std::vector<std::uint8_t> params;
};

class CommandLog {
  public:
    // The drive whose register block starts at `base`.
    CommandLog(platform::IoBus& bus, platform::Port base) : state_(std::make_shared<State>()) {
        state_->base = base;
        auto state = state_;
        bus.add_observer([state](const platform::BusAccess& a) {
            if (a.kind != platform::BusAccess::Write8)
                return;
            if (a.port == state->base + PARAM_REG) {
                state->pending.push_back(static_cast<std::uint8_t>(a.value));
            } else if (a.port == state->base + COMMAND_REG) {
                state->sent.push_back({static_cast<std::uint8_t>(a.value), state->pending});
                state->pending.clear();
            } else if (a.port == state->base + CONTROL_REG) {
                if (a.value & CTL_CLEAR_PARAM)
                    state->pending.clear();
                if (a.value & CTL_RESET)
                    ++state->resets;
            }
        });
    }
    // Drive `drive` of the rig.
    explicit CommandLog(rig::Rig& r, std::size_t drive = 0)
        : CommandLog(r.machine().bus(), r.drive(drive).base()) {}

    const std::vector<SentCommand>& sent() const { return state_->sent; }
    std::vector<std::uint8_t> opcodes() const {
        std::vector<std::uint8_t> out;
        for (const auto& c : state_->sent)
            out.push_back(c.opcode);
        return out;
    }
    unsigned count(std::uint8_t opcode) const {
        unsigned n = 0;
        for (const auto& c : state_->sent)
            n += c.opcode == opcode;
        return n;
    }
    // Every DRV_SET_PARAMETER, as the parameter id followed by its value bytes.
    std::vector<std::vector<std::uint8_t>> parameter_writes() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& c : state_->sent)
            if (c.opcode == DRV_SET_PARAMETER)
                out.push_back(c.params);
        return out;
    }
    // Every DRV_SET_PARAMETER for parameter `id`, as its value bytes.
    std::vector<std::vector<std::uint8_t>> parameter_writes(std::uint8_t id) const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& c : state_->sent)
            if (c.opcode == DRV_SET_PARAMETER && !c.params.empty() && c.params[0] == id)
                out.emplace_back(c.params.begin() + 1, c.params.end());
        return out;
    }
    const SentCommand* last(std::uint8_t opcode) const {
        for (auto it = state_->sent.rbegin(); it != state_->sent.rend(); ++it)
            if (it->opcode == opcode)
                return &*it;
        return nullptr;
    }
    // Control writes with CTL_RESET set.
    unsigned resets() const { return state_->resets; }
    void clear() {
        state_->sent.clear();
        state_->resets = 0;
    }

  private:
    struct State {
        platform::Port base = 0;
        std::vector<std::uint8_t> pending;
        std::vector<SentCommand> sent;
        unsigned resets = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace kova::test
