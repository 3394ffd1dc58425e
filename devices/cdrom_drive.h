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
    std::string vendor = "KOVA";            // up to 8 characters
    std::string product = "CD-ROM CDR-2X";  // up to 16
    std::string revision = "1.02";          // up to 4
    std::uint8_t capability = 0x00;         // capability byte of the configuration result
    bool supports_double_speed = true;
    platform::Nanos spin_up_time = 1500 * platform::kMillisecond;
    platform::Nanos spin_down_time = 500 * platform::kMillisecond;
    platform::Nanos reset_time = 400 * platform::kMillisecond;
    platform::Nanos toc_read_time = 800 * platform::kMillisecond;
    platform::Nanos min_access_time = 80 * platform::kMillisecond;
    platform::Nanos full_stroke_access_time = 400 * platform::kMillisecond;
    platform::Nanos result_latency = 200 * platform::kMicrosecond;
    platform::Nanos eject_time = 1000 * platform::kMillisecond;  // tray opening or closing
    // When the tray closes on a disc, the drive spins it up and reads its lead-in by itself
    // (0x80, then 0x24, then 0x62). False: the older drive that raises 0x80 and waits for
    // the host's spin-up and READ TOC.
    bool loads_by_itself = true;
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

    // Power-on with `disc` in the drive: for a drive just built, before time runs. The tray
    // is closed with the disc in at once (no 0x80: nothing changed since power-on), and a
    // drive that loads by itself spins it up and reads its lead-in (0x24, 0x62).
    void power_on_with(DiscPtr disc);

    // The user's hands. Timed: each takes effect through the drive's own mechanics.
    // Takes out a loaded disc, closes the tray with this one: 0x80, then (unless the drive
    // waits to be told) spin-up and lead-in.
    void insert(DiscPtr disc);
    void remove();       // takes the disc out (as if ejected by hand with the tray open)
    void press_eject();  // the front-panel button: opens (unless locked) or closes the tray
    bool has_disc() const;
    const Disc* disc() const;
    bool locked() const;  // removal prevented by the host

    void set_pcm_sink(PcmSink sink);
    // Told of every attention code the drive raises ("attention 0x80"), for traces.
    void set_event_sink(std::function<void(const std::string& what)> sink);

    // What the mechanics are doing, for tests and traces.
    bool spinning() const;               // spun up and at speed
    bool playing() const;                // audio play in progress
    std::int32_t head_position() const;  // LBA under the head (the live play position)
    unsigned media_rate() const;         // sectors per second of data reads at the speed in force

    // Fault injection (see docs/drive.md for each fault's exact effect).
    struct Faults;
    Faults& faults();

    // IoDevice
    std::uint8_t read8(platform::Port port) override;
    void write8(platform::Port port, std::uint8_t value) override;
    std::size_t read_run(platform::Port port, std::uint8_t* out, std::size_t max) override;
    const std::uint8_t* steady_register(platform::Port port) override;
    std::string name() const override;

    struct State;  // internal

    // The drive's whole state (registers, queues, mechanics, disc, faults), to put back later
    // into this drive with restore_state: checkpoints of the machine (rig::Rig::checkpoint).
    // The drive keeps its address, so the events it scheduled before the save stay bound to
    // it. A saved state is for this drive only and must not outlive it.
    std::shared_ptr<const State> save_state() const;
    void restore_state(const State& saved);

  private:
    std::unique_ptr<State> state_;
};

// Codes the drive reports: error codes (second byte of an error result, status 0x20) and
// attention codes (read from the result port while ST_ATTENTION is set).
namespace drive_code {
constexpr std::uint8_t kErrorStatus = 0x20;
constexpr std::uint8_t kErrIllegalCommand = 0x10;
constexpr std::uint8_t kErrBadParameter = 0x11;
constexpr std::uint8_t kErrNoDisc = 0x21;
constexpr std::uint8_t kErrDiscStopped = 0x22;
constexpr std::uint8_t kErrTocNotRead = 0x23;
constexpr std::uint8_t kErrAddressRange = 0x24;
constexpr std::uint8_t kErrNoSuchSession = 0x25;
constexpr std::uint8_t kErrRemovalPrevented = 0x2A;
constexpr std::uint8_t kErrNoDoubleSpeed = 0x2B;
constexpr std::uint8_t kErrDiscLost = 0x2D;
constexpr std::uint8_t kErrReadError = 0x30;
constexpr std::uint8_t kErrIllegalTrackMode = 0x40;
constexpr std::uint8_t kErrNotAudioTrack = 0x91;
constexpr std::uint8_t kErrAudioAddress = 0x93;

constexpr std::uint8_t kAttnNoDisc = 0x21;
constexpr std::uint8_t kAttnSpinning = 0x24;
constexpr std::uint8_t kAttnStopped = 0x27;
constexpr std::uint8_t kAttnDiscRemoved = 0x28;
constexpr std::uint8_t kAttnResetNoDisc = 0x29;
constexpr std::uint8_t kAttnNotReady = 0x2C;
constexpr std::uint8_t kAttnTocRead = 0x62;
constexpr std::uint8_t kAttnMediumChanged = 0x80;
constexpr std::uint8_t kAttnPlayEnded = 0x90;
constexpr std::uint8_t kAttnPlayAborted = 0x94;
}  // namespace drive_code

// Fault injection. Every fault is deterministic, or driven by a seed where it is random;
// docs/drive.md describes each one's exact effect.
struct CdromDrive::Faults {
    static constexpr unsigned kAlways = ~0u;

    // Error results: the command is refused (not carried out) with status 0x20 and `code`.
    void fail_next_commands(unsigned count, std::uint8_t code);
    void fail_opcode(std::uint8_t opcode, std::uint8_t code, unsigned count = kAlways);
    // Each command fails with probability 1/one_in, drawn from a generator seeded with `seed`.
    void fail_randomly(std::uint64_t seed, unsigned one_in, std::uint8_t code);
    // Lost results: the command is carried out, busy ends, but no result is ever posted.
    void lose_next_results(unsigned count);
    void lose_results_of(std::uint8_t opcode, unsigned count = kAlways);
    // The attention that ends a reset: never raised, or raised `delay` later than normal.
    void set_reset_attention_missing(bool missing);
    void set_reset_attention_delay(platform::Nanos delay);
    // An unsolicited attention code, raised `delay` from now.
    void raise_spurious_attention(std::uint8_t code, platform::Nanos delay = 0);
    // While stuck, CTL_CLEAR_ATTENTION no longer removes the pending code.
    void set_stuck_attention(bool stuck);
    // During the next read, after `after_blocks` blocks have gone to the host, the disc is
    // swapped for `new_disc` (the same disc when null): the read fails with 0x2D and the
    // medium-changed attention follows.
    void change_medium_during_read(unsigned after_blocks, DiscPtr new_disc = nullptr);
    // The drive vanishes from the bus: every port reads 0xFF, writes are ignored, the
    // interrupt output drops. Clearing it brings the drive back as it was.
    void set_drive_gone(bool gone);
    // In the next read, block `block_index` (0-based) ends after `bytes` bytes: the rest is
    // dropped and the read's error result (0x30) is posted at once.
    void cut_block_short(unsigned block_index, unsigned bytes);
    // The drive refuses parameter 5 with the double-speed bit (error 0x2B).
    void set_refuse_double_speed(bool refuse);
    // Removes every fault.
    void clear();

    struct Failure {
        std::optional<std::uint8_t> opcode;  // every command when empty
        std::uint8_t code = 0;
        unsigned count = 0;
    };
    std::vector<Failure> failures;
    std::uint64_t random_seed = 0;
    unsigned random_one_in = 0;
    std::uint8_t random_code = 0;
    std::vector<Failure> losses;  // `code` unused
    bool reset_attention_missing = false;
    platform::Nanos reset_attention_delay = 0;
    bool stuck_attention = false;
    std::optional<unsigned> medium_change_after;
    DiscPtr medium_change_disc;
    std::optional<unsigned> cut_block;
    unsigned cut_bytes = 0;
    bool drive_gone = false;
    bool refuse_double_speed = false;

  private:
    friend class CdromDrive;
    State* state_ = nullptr;
};

}  // namespace kova::devices
