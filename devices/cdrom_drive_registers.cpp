// The drive's register interface: the four ports, the interrupt output, the result queue cut
// into batches, the attention queue that shares the result port, and the reset that
// CONTROL starts.
#include <algorithm>
#include <cstdio>

#include "devices/cdrom_drive_state.h"

namespace kova::devices {

using platform::Port;
using namespace drive_hw;
namespace code = drive_code;

namespace {

// Register offsets.
constexpr Port kStatusReg = 0, kResultReg = 1, kDataReg = 2, kFifoReg = 3;

// Status bits.
constexpr std::uint8_t kStAttention = 0x01, kStResultReady = 0x02, kStDataReady = 0x04;
constexpr std::uint8_t kStEnables = 0x38, kStDataAvailable = 0x40, kStBusy = 0x80;
// FIFO status bits.
constexpr std::uint8_t kFifoAlwaysOnes = 0xF0, kFifoParamNotFull = 0x01, kFifoParamEmpty = 0x02,
                       kFifoResultNotEmpty = 0x04;
// Control bits.
constexpr std::uint8_t kCtlReset = 0x80, kCtlClearParam = 0x40, kCtlClearData = 0x04,
                       kCtlClearResult = 0x02, kCtlClearAttention = 0x01;

constexpr std::size_t kParamQueue = 10;
constexpr std::size_t kFirstBatchData = 8;
constexpr std::size_t kBatch = 10;
constexpr std::size_t kMaxResultData = 0xFFF;

// The output is high while a status condition is up whose enable bit is set.
bool irq_of_status(std::uint8_t s) {
    return (s & (s >> 3) & 0x07) != 0;
}

}  // namespace

CdromDrive::State::State(CdromDrive& s, platform::IoBus& b, platform::InterruptLine& i, Port p,
                         DriveConfig c)
    : self(s),
      bus(b),
      clock(b.clock()),
      irq(i),
      source(i.add_source()),
      base(p),
      config(std::move(c)),
      fetch_timer(timer(&State::fetch_one)),
      inactivity_timer(timer(&State::inactivity_expired)),
      play_timer(timer(&State::play_tick)) {
    update_irq();
}

platform::Clock::Timer CdromDrive::State::timer(void (State::*fn)()) {
    return clock.add_timer([this, fn]() {
        (this->*fn)();
        update_irq();
    });
}

// Inline: the status is computed on every access (the register itself and the interrupt
// output), and only this file asks for it.
inline std::uint8_t CdromDrive::State::status() const {
    std::uint8_t s = enables & kStEnables;
    if (attention_visible())
        s |= kStAttention;
    if (result_ready)
        s |= kStResultReady;
    if (data_ready)
        s |= kStDataReady;
    if (data_available())
        s |= kStDataAvailable;
    if (busy || resetting)
        s |= kStBusy;
    return s;
}

std::uint8_t CdromDrive::State::fifo_status() const {
    std::uint8_t f = kFifoAlwaysOnes;
    if (params.size() < kParamQueue)
        f |= kFifoParamNotFull;
    if (params.empty())
        f |= kFifoParamEmpty;
    if (!released.empty() || attention_visible())
        f |= kFifoResultNotEmpty;
    return f;
}

bool CdromDrive::State::irq_output() const {
    return !faults.drive_gone && irq_of_status(status());
}

void CdromDrive::State::update_irq() {
    const std::uint8_t st = status();
    status_reg = faults.drive_gone ? 0xFF : st;
    fifo_reg = faults.drive_gone ? 0xFF : fifo_status();
    irq.set(source, !faults.drive_gone && irq_of_status(st));
}

// ---- the ports as the bus sees them ----------------------------------------------------
// Every access ends with the interrupt output put on the line. The driver polls the status
// register far more often than anything else: reading it changes nothing, so the value read
// is also what sets the output.
std::uint8_t CdromDrive::read8(Port port) {
    State& s = *state_;
    const auto offset = static_cast<Port>(port - s.base);
    if (offset == kStatusReg && !s.faults.drive_gone) {
        const std::uint8_t st = s.status();
        s.irq.set(s.source, irq_of_status(st));
        return st;
    }
    const std::uint8_t v = s.read8(offset);
    s.update_irq();
    return v;
}

const std::uint8_t* CdromDrive::steady_register(Port port) {
    switch (port - state_->base) {
        case kStatusReg:
            return &state_->status_reg;
        case kFifoReg:
            return &state_->fifo_reg;
        default:
            return nullptr;
    }
}

std::size_t CdromDrive::read_run(Port port, std::uint8_t* out, std::size_t max) {
    return state_->read_run(static_cast<Port>(port - state_->base), out, max);
}

void CdromDrive::write8(Port port, std::uint8_t value) {
    state_->write8(static_cast<Port>(port - state_->base), value);
    state_->update_irq();
}

std::uint8_t CdromDrive::State::read8(Port offset) {
    if (faults.drive_gone)
        return 0xFF;
    switch (offset) {
        case kStatusReg:
            return status();
        case kResultReg:
            return read_result_byte();
        case kDataReg:
            return read_data_byte();
        default:
            return fifo_status();
    }
}

// Data bytes in one go, as many as can be read without anything else changing (see
// read_data_run); every other register goes byte by byte. An interrupt output that is not yet
// on the line (state changed since the last access) is left to the next single access too.
std::size_t CdromDrive::State::read_run(Port offset, std::uint8_t* out, std::size_t max) {
    if (offset != kDataReg || faults.drive_gone || irq_output() != irq.level_of(source))
        return 0;
    return read_data_run(out, max);
}

void CdromDrive::State::write8(Port offset, std::uint8_t value) {
    if (faults.drive_gone)
        return;
    switch (offset) {
        case kStatusReg:
            command(value);
            break;
        case kResultReg:
            if (params.size() < kParamQueue)
                params.push_back(value);
            else
                param_overflow = true;
            break;
        case kDataReg:
            break;  // read only
        default:
            control(value);
            break;
    }
}

std::uint8_t CdromDrive::State::read_result_byte() {
    if (!released.empty()) {
        std::uint8_t b = released.take();
        if (released.empty() && !batches.empty())
            result_ready = true;  // next batch
        return b;
    }
    if (attention_visible()) {
        attention_shown = true;
        return attention.front();
    }
    return 0x00;
}

void CdromDrive::State::control(std::uint8_t value) {
    enables = value & kStEnables;
    if (value & kCtlReset) {
        reset();
        return;
    }
    if (value & kCtlClearParam) {
        params.clear();
        param_overflow = false;
    }
    if (value & kCtlClearData)
        data_ready = false;
    if ((value & kCtlClearResult) && result_ready && !batches.empty()) {
        batches.release_oldest_into(released);
        result_ready = false;
    }
    // The code the host has read is acknowledged even if a result has come since.
    if ((value & kCtlClearAttention) && !attention.empty() && !faults.stuck_attention &&
        (attention_shown || !result_pending())) {
        attention.pop_front();
        attention_shown = false;
    }
}

void CdromDrive::State::raise_attention(std::uint8_t c) {
    attention.push_back(c);
    if (event_sink) {
        char what[24];
        std::snprintf(what, sizeof what, "attention 0x%02X", c);
        event_sink(what);
    }
}

// ---- results ----------------------------------------------------------------------
// The lost-result fault: the command ran, but its result never appears.
bool CdromDrive::State::result_lost(std::uint8_t opcode) {
    for (auto& loss : faults.losses) {
        if (loss.count && (!loss.opcode || *loss.opcode == opcode)) {
            if (loss.count != Faults::kAlways)
                --loss.count;
            return true;
        }
    }
    return false;
}

void CdromDrive::State::post_result(std::uint8_t status_byte, const std::vector<std::uint8_t>& data,
                                    std::uint8_t opcode) {
    busy = false;
    disc_op.reset();
    if (result_lost(opcode))
        return;
    std::size_t n = std::min(data.size(), kMaxResultData);
    static_assert(2 + kFirstBatchData <= Released::kBytes && kBatch <= Released::kBytes);
    std::size_t i = std::min(n, kFirstBatchData);
    std::uint8_t first[2 + kFirstBatchData] = {static_cast<std::uint8_t>(status_byte | (n >> 8)),
                                               static_cast<std::uint8_t>(n & 0xFF)};
    std::copy_n(data.begin(), i, first + 2);
    batches.push(first, 2 + i);
    while (i < n) {
        const std::size_t k = std::min(kBatch, n - i);
        batches.push(data.data() + i, k);
        i += k;
    }
    if (released.empty())
        result_ready = true;
}
void CdromDrive::State::good(std::uint8_t opcode, const std::vector<std::uint8_t>& data) {
    post_result(0x00, data, opcode);
}
void CdromDrive::State::error(std::uint8_t opcode, std::uint8_t err) {
    busy = false;
    disc_op.reset();
    if (result_lost(opcode))
        return;
    const std::uint8_t result[] = {code::kErrorStatus, err};
    batches.push(result, sizeof result);
    if (released.empty())
        result_ready = true;
}
void CdromDrive::State::flush_results() {
    batches.clear();
    released.clear();
    result_ready = false;
}

// ---- reset ------------------------------------------------------------------------
void CdromDrive::State::reset() {
    ++command_epoch;
    std::uint64_t epoch = ++reset_epoch;
    stop_read();
    stop_audio(false);
    audio = Audio::Idle;
    flush_results();
    attention.clear();
    attention_shown = false;
    params.clear();
    param_overflow = false;
    busy = false;
    disc_op.reset();
    resetting = true;
    // Power-on state: spindle stopped, table of contents forgotten, parameters default.
    stop_spindle_and_forget();
    read_mode = kReadMode2048 | kReadModeLayeredEcc;
    parm1 = 0;
    buffer_offset = 0;
    routing = 0x09;
    volume0 = volume1 = 255;
    drive_flags = 0x03;
    inactivity = 0;
    paused_at.reset();
    after(config.reset_time, [this, epoch]() {
        if (epoch != reset_epoch)
            return;
        resetting = false;
        if (faults.reset_attention_missing)
            return;
        std::uint8_t c = loaded() ? code::kAttnMediumChanged : code::kAttnResetNoDisc;
        if (faults.reset_attention_delay)
            after(faults.reset_attention_delay, [this, epoch, c]() {
                if (epoch == reset_epoch)
                    raise_attention(c);
            });
        else
            raise_attention(c);
    });
}

}  // namespace kova::devices
