// A register device for unit tests: claims `count` ports at a base, records every access in
// order and answers reads from a script, so a test can state an exact register conversation.
//
//   ScriptedDevice dev(machine.bus(), 0x340, 4);
//   dev.reads(STATUS, {0x80, 0x80, 0x00});        // then 0x00 sticks
//   dev.on_write(CONTROL, [&](std::uint8_t v) { if (v & 0x80) dev.reads(STATUS, {0x08}); });
//   ... run the routine with drive_port = io_pointer(0x340) ...
//   EXPECT_EQ(dev.writes(COMMAND), (std::vector<std::uint8_t>{0x10}));
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"
#include "clock.h"
#include "miniport/scsiport.h"

namespace kova::platform {

class ScriptedDevice : public IoDevice {
  public:
    struct Access {
        unsigned offset;  // port - base
        bool is_write;
        std::uint8_t value;
        Nanos time;
        bool operator==(const Access&) const = default;
    };

    // Unscripted reads answer `idle_value` (0xFF: what a floating bus shows).
    ScriptedDevice(IoBus& bus, Port base, unsigned count, std::string name = "scripted device",
                   std::uint8_t idle_value = 0xFF);
    ~ScriptedDevice() override;
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    Port base() const { return base_; }
    // The opaque address the driver uses for port base + offset.
    PUCHAR address(unsigned offset = 0) const;

    // Queues answers for reads of `offset`; the last answer given stays (sticky) once the
    // queue runs dry.
    ScriptedDevice& reads(unsigned offset, std::initializer_list<std::uint8_t> values);
    ScriptedDevice& reads(unsigned offset, const std::vector<std::uint8_t>& values);
    // `value` for `count` reads of `offset`.
    ScriptedDevice& repeat(unsigned offset, std::uint8_t value, std::size_t count);
    // Drops any queued answers and makes `value` the sticky answer of `offset`.
    ScriptedDevice& set(unsigned offset, std::uint8_t value);
    std::size_t queued(unsigned offset) const;

    // Runs after each write to `offset` is recorded (one hook per offset; null removes it).
    ScriptedDevice& on_write(unsigned offset, std::function<void(std::uint8_t value)> hook);
    // Runs after every write, with the offset.
    ScriptedDevice& on_any_write(std::function<void(unsigned offset, std::uint8_t value)> hook);

    const std::vector<Access>& log() const { return log_; }
    std::vector<Access> writes() const;
    std::vector<std::uint8_t> writes(unsigned offset) const;
    std::vector<std::uint8_t> reads_of(unsigned offset) const;  // values answered, in order
    std::size_t read_count(unsigned offset) const;
    void clear_log() { log_.clear(); }
    // The log as text, one access per line ("+12 W 0x00 <- 0x80"), for failure messages.
    std::string dump() const;

    // IoDevice
    std::uint8_t read8(Port port) override;
    void write8(Port port, std::uint8_t value) override;
    std::string name() const override { return name_; }

  private:
    struct Register {
        std::deque<std::uint8_t> queue;
        std::uint8_t sticky;
        std::function<void(std::uint8_t)> hook;
    };
    Register& reg(unsigned offset);
    unsigned offset_of(Port port) const { return static_cast<unsigned>(port - base_); }

    IoBus& bus_;
    Port base_;
    unsigned count_;
    std::string name_;
    std::vector<Register> registers_;
    std::function<void(unsigned, std::uint8_t)> any_write_;
    std::vector<Access> log_;
};

}  // namespace kova::platform
