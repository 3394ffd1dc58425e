// A period double-speed CD-ROM drive with a register-level ISA interface: four ports (status /
// command, result / parameter, data, FIFO status / control), one interrupt output, a command
// set of one-byte opcodes with parameter and result queues, a spindle and a head that move in
// virtual time, an analog audio output, and the user's hands (insert, remove, eject button).
//
// The drive knows its registers, its command set, its mechanics and its disc; nothing about
// who drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/disc.h"
#include "platform/bus.h"
#include "platform/clock.h"

namespace kova::devices {

// Timing and identity; defaults are those of a double-speed drive of the early nineties.
// docs/drive.md lists every value and why.
struct DriveConfig {
    std::string vendor = "KOVA";             // up to 8 characters
    std::string product = "CD-ROM CDR-2X";   // up to 16
    std::string revision = "1.02";           // up to 4
    std::uint8_t capability = 0x00;          // capability byte of the configuration result
    bool supports_double_speed = true;
    platform::Nanos spin_up_time = 1500 * platform::kMillisecond;
    platform::Nanos spin_down_time = 500 * platform::kMillisecond;
    platform::Nanos reset_time = 400 * platform::kMillisecond;
    platform::Nanos toc_read_time = 800 * platform::kMillisecond;
    platform::Nanos min_access_time = 80 * platform::kMillisecond;
    platform::Nanos full_stroke_access_time = 400 * platform::kMillisecond;
    platform::Nanos result_latency = 200 * platform::kMicrosecond;
    platform::Nanos eject_time = 1000 * platform::kMillisecond;
    unsigned read_ahead_blocks = 32;
};

// Sink for the drive's analog output after routing and volume: interleaved 16-bit stereo
// frames at 44.1 kHz, in disc order, as played.
using PcmSink = std::function<void(const std::int16_t* samples, std::size_t frames)>;

class CdromDrive : public platform::IoDevice {
public:
    // Claims ports base..base+3 on `bus` and drives one source of `irq`.
    CdromDrive(platform::IoBus& bus, platform::InterruptLine& irq, platform::Port base,
               DriveConfig config = {});
    ~CdromDrive() override;

    platform::Port base() const;

    // The user's hands. Timed: each takes effect through the drive's own mechanics.
    void insert(DiscPtr disc);   // closes the tray with the disc; raises the medium-change attention
    void remove();               // takes the disc out (as if ejected by hand with the tray open)
    void press_eject();          // the front-panel button; ignored while removal is locked
    bool has_disc() const;
    const Disc* disc() const;
    bool locked() const;         // removal prevented by the host

    void set_pcm_sink(PcmSink sink);

    // Fault injection (see docs/drive.md for each fault's exact effect).
    struct Faults;
    Faults& faults();

    // IoDevice
    std::uint8_t read8(platform::Port port) override;
    void write8(platform::Port port, std::uint8_t value) override;
    std::string name() const override;

    struct State;  // internal

private:
    std::unique_ptr<State> state_;
};

}  // namespace kova::devices
