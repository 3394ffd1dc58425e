// A host at the register level for drive tests: a clock, a bus, an interrupt line and one
// drive, plus the protocol's basic moves (send a command, take a result batch by batch, take
// attention codes, read blocks). Waits poll the status register and let virtual time pass
// between polls, as a host would; nothing here knows the drive's internals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/cdrom_drive.h"
#include "devices/drive_format.h"
#include "platform/bus.h"
#include "platform/clock.h"

namespace kova::devices::testing {

using platform::kMicrosecond;
using platform::kMillisecond;
using platform::kSecond;
using platform::Nanos;
using platform::Port;

namespace reg {
constexpr Port kStatus = 0, kCommand = 0, kResult = 1, kParam = 1, kData = 2, kFifo = 3,
               kControl = 3;
constexpr std::uint8_t kAttention = 0x01, kResultReady = 0x02, kDataReady = 0x04,
                       kDataAvailable = 0x40, kBusy = 0x80;
constexpr std::uint8_t kReset = 0x80, kPreCommand = 0x46, kClearData = 0x04, kClearResult = 0x02,
                       kClearAttention = 0x01;
constexpr std::uint8_t kIrqAttention = 0x08, kIrqResult = 0x10, kIrqData = 0x20;
}  // namespace reg

namespace op {
constexpr std::uint8_t kRequestConfig = 0x00, kRequestParameter = 0x02, kMechStatus = 0x03,
                       kSetParameter = 0x10, kRequestToc = 0x20, kSubcode = 0x21, kUpc = 0x22,
                       kIsrc = 0x23, kRequestSessionToc = 0x24, kReadToc = 0x30, kSeek = 0x31,
                       kRead = 0x32, kReadSessionToc = 0x36, kPlay = 0x40, kStop = 0x41,
                       kEject = 0x50, kSpinUp = 0x51, kSpinDown = 0x52;
}

struct Result {
    bool arrived = false;
    std::uint8_t status = 0xFF;
    std::uint8_t code = 0xFF;  // count low byte on success, error code on error
    std::vector<std::uint8_t> data;
    int batches = 0;
    bool ok() const { return arrived && (status & 0xF0) == 0; }
    bool failed_with(std::uint8_t c) const { return arrived && status == 0x20 && code == c; }
};

class DriveBench {
  public:
    explicit DriveBench(DriveConfig config = {}, Port base = 0x340)
        : bus(clock), base(base), drive(std::make_unique<CdromDrive>(bus, irq, base, config)) {}

    platform::Clock clock;
    platform::IoBus bus;
    platform::InterruptLine irq;
    Port base;
    std::unique_ptr<CdromDrive> drive;
    std::uint8_t enables = 0;              // interrupt enables the host keeps in CONTROL
    std::vector<std::uint8_t> attentions;  // every attention code taken, in order

    std::uint8_t in(Port offset) { return bus.read8(static_cast<Port>(base + offset)); }
    void out(Port offset, std::uint8_t v) { bus.write8(static_cast<Port>(base + offset), v); }
    std::uint8_t status() { return in(reg::kStatus); }
    std::uint8_t fifo() { return in(reg::kFifo); }
    void control(std::uint8_t actions) { out(reg::kControl, enables | actions); }
    void set_enables(std::uint8_t e) {
        enables = e;
        out(reg::kControl, e);
    }

    // Polls STATUS every `step` until (status & mask) == value; false after `timeout`.
    bool wait(std::uint8_t mask, std::uint8_t value, Nanos timeout = 5 * kSecond,
              Nanos step = 50 * kMicrosecond, bool take_attention = true) {
        Nanos until = clock.now() + timeout;
        while (clock.now() <= until) {
            std::uint8_t s = status();
            if ((s & mask) == value)
                return true;
            if (take_attention && (s & reg::kAttention)) {
                take_attentions();
                continue;
            }
            clock.advance(step);
        }
        return false;
    }

    // Reads and acknowledges every pending attention code.
    std::vector<std::uint8_t> take_attentions(int limit = 16) {
        std::vector<std::uint8_t> got;
        while ((status() & reg::kAttention) && limit-- > 0) {
            std::uint8_t c = in(reg::kResult);
            control(reg::kClearAttention);
            got.push_back(c);
            attentions.push_back(c);
        }
        return got;
    }

    // Lets time pass, taking attention codes as they come.
    void idle(Nanos span, Nanos step = 1 * kMillisecond) {
        Nanos until = clock.now() + span;
        while (clock.now() < until) {
            take_attentions();
            clock.advance(std::min(step, until - clock.now()));
        }
        take_attentions();
    }

    bool saw_attention(std::uint8_t c) const {
        for (auto a : attentions)
            if (a == c)
                return true;
        return false;
    }

    void send(std::uint8_t opcode, const std::vector<std::uint8_t>& params = {}) {
        take_attentions();
        ASSERT_TRUE(wait(reg::kBusy, 0)) << "drive stays busy";
        control(reg::kPreCommand);
        for (auto p : params)
            out(reg::kParam, p);
        out(reg::kCommand, opcode);
    }

    // Takes one result: header batch, then every further batch of ten.
    Result read_result(Nanos timeout = 5 * kSecond) {
        Result r;
        if (!wait(reg::kResultReady, reg::kResultReady, timeout))
            return r;
        if (!wait(reg::kBusy, 0, timeout))
            return r;
        control(reg::kClearResult);
        r.arrived = true;
        r.batches = 1;
        r.status = in(reg::kResult);
        r.code = in(reg::kResult);
        if (r.status & 0xF0)
            return r;
        std::size_t n = static_cast<std::size_t>((r.status & 0x0F) << 8 | r.code);
        for (std::size_t i = 0; i < n && i < 8; ++i)
            r.data.push_back(in(reg::kResult));
        while (r.data.size() < n) {
            if (!wait(reg::kResultReady, reg::kResultReady, timeout)) {
                r.arrived = false;
                return r;
            }
            control(reg::kClearResult);
            ++r.batches;
            for (std::size_t k = 0; k < 10 && r.data.size() < n; ++k)
                r.data.push_back(in(reg::kResult));
        }
        return r;
    }

    Result command(std::uint8_t opcode, const std::vector<std::uint8_t>& params = {},
                   Nanos timeout = 5 * kSecond) {
        send(opcode, params);
        return read_result(timeout);
    }

    // Resets the drive and waits for the attention that ends the reset.
    std::vector<std::uint8_t> reset() {
        out(reg::kControl, reg::kReset);
        enables = 0;
        std::size_t before = attentions.size();
        wait(reg::kAttention, reg::kAttention, 3 * kSecond, 1 * kMillisecond, false);
        take_attentions();
        return {attentions.begin() + static_cast<std::ptrdiff_t>(before), attentions.end()};
    }

    static std::vector<std::uint8_t> msf(std::int32_t lba) {
        int m, s, f;
        drive_format::lba_to_msf(lba, m, s, f);
        return {drive_format::to_bcd(m), drive_format::to_bcd(s), drive_format::to_bcd(f)};
    }

    // Inserts a disc, resets, spins up and has the drive read the table of contents.
    void load(DiscPtr disc) {
        drive->insert(std::move(disc));
        idle(2 * kSecond);
        reset();
        ASSERT_TRUE(command(op::kSpinUp).ok());
        wait_mech(0x01, 0);
        ASSERT_TRUE(command(op::kReadToc).ok());
        wait_mech(0x02, 0);
        take_attentions();
    }

    Result mech() { return command(op::kMechStatus); }
    // Polls the mechanical status until (busy byte & mask) == value.
    bool wait_mech(std::uint8_t mask, std::uint8_t value, Nanos timeout = 10 * kSecond) {
        Nanos until = clock.now() + timeout;
        while (clock.now() <= until) {
            Result m = mech();
            if (m.ok() && m.data.size() >= 2 && (m.data[1] & mask) == value)
                return true;
            clock.advance(10 * kMillisecond);
        }
        return false;
    }

    void set_parameter(std::uint8_t id, std::vector<std::uint8_t> values) {
        values.insert(values.begin(), id);
        Result r = command(op::kSetParameter, values);
        ASSERT_TRUE(r.ok()) << "parameter " << int(id) << " refused with " << int(r.code);
    }

    struct Read {
        std::vector<std::vector<std::uint8_t>> blocks;
        std::vector<Nanos> block_times;  // when each block became ready
        Result result;
    };
    // Sends DRV_READ and takes every block as it becomes ready (block_size bytes each), then
    // the result.
    Read read(std::int32_t lba, std::uint32_t count, std::size_t block_size) {
        Read r;
        std::vector<std::uint8_t> p = msf(lba);
        p.push_back(static_cast<std::uint8_t>(count >> 16));
        p.push_back(static_cast<std::uint8_t>(count >> 8));
        p.push_back(static_cast<std::uint8_t>(count));
        send(op::kRead, p);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Wait for a block or the result.
            Nanos until = clock.now() + 5 * kSecond;
            std::uint8_t s = 0;
            while (clock.now() <= until) {
                s = status();
                if ((s & (reg::kDataReady | reg::kDataAvailable)) ==
                        (reg::kDataReady | reg::kDataAvailable) ||
                    (s & reg::kResultReady))
                    break;
                clock.advance(20 * kMicrosecond);
            }
            if (!(s & reg::kDataAvailable))
                break;
            r.block_times.push_back(clock.now());
            control(reg::kClearData);
            std::vector<std::uint8_t> b(block_size);
            bus.read_buffer(static_cast<Port>(base + reg::kData), b.data(), block_size);
            r.blocks.push_back(std::move(b));
        }
        r.result = read_result();
        return r;
    }
};

}  // namespace kova::devices::testing
