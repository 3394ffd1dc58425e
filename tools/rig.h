// The assembled machine the kova program, the system tests and the benchmarks run: the
// simulated port driver and ISA bus, one or two emulated drives (on a plain interface card or
// behind a sound card), their discs, and the driver loaded the way NT loads it (DriverEntry,
// ScsiPortInitialize, discovery from the argument string).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/cdrom_drive.h"
#include "devices/disc.h"
#include "devices/echo_speech_board.h"
#include "devices/media_vision_board.h"
#include "platform/machine.h"

namespace kova::rig {

enum class Board : std::uint8_t { Plain, EchoSpeech, MediaVision };

struct RigOptions {
    // One entry per drive (1 or 2); a null disc is an empty drive.
    std::vector<devices::DiscPtr> discs{nullptr};
    Board board = Board::Plain;
    // Where the interface sits: the drive block for the plain card and the Echo Speech board
    // (which the driver programs to put it there), the board's own base for the Media Vision
    // board (which shows the drive block at base + 0x1C00 once woken).
    platform::Port port = 0x340;
    // The interrupt level: the plain card's jumper and the port driver's configuration, and
    // the IRQ keyword of the argument string the rig makes up.
    unsigned irq = 5;
    // The argument string NT hands discovery (DriverParameter). Unset: none, so discovery
    // probes its list of ports (or, for a sound card, the rig names the board and base).
    std::optional<std::string> args;
    // SPIN keyword appended to the argument string (1 single speed, 2 double); unset: none.
    std::optional<unsigned> spin;
    // An I/O range the port driver supplies itself (the first access range).
    std::optional<std::uint32_t> range_start;
    std::uint32_t range_length = 0;
    devices::DriveConfig drive_config;
    bool auto_sense = true;
    bool load_driver = true;
    platform::DriverEntryFn entry = nullptr;  // null: the linked-in DriverEntry
    // Records the whole run, from power-on, in the machine's trace.
    bool trace = false;
    // Virtual time of one I/O cycle (a port access). Default: the environment's
    // KOVA_IO_CYCLE_NS, in nanoseconds, else 1 us, an ISA bus's; an emulator runs a port
    // access in some 0.3 us, and the whole suite runs at such speeds with that variable set.
    platform::Nanos io_cycle = default_io_cycle();

    static platform::Nanos default_io_cycle();
};

// The interrupt level the rig's wiring gives a line that no level hears: a sound card that
// has not been told a level it can raise (the ISA bus has levels 0 to 15).
constexpr std::uint32_t kNoInterruptLine = 16;

class Rig {
  public:
    explicit Rig(RigOptions options = {});
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    platform::Machine& machine() { return *machine_; }
    devices::CdromDrive& drive(std::size_t index = 0) { return *drives_.at(index); }
    std::size_t drive_count() const { return drives_.size(); }
    const RigOptions& options() const { return options_; }

    // Loads the driver (done by the constructor unless load_driver is false).
    NTSTATUS load();
    NTSTATUS load_status() const { return load_status_; }
    bool adapter_found() const;

    // One SCSI command to `target`, run until it completes (or `limit` of virtual time).
    platform::ScsiResult execute(const std::vector<std::uint8_t>& cdb, std::uint32_t in_length = 0,
                                 std::uint8_t target = 0,
                                 platform::Nanos limit = 120 * platform::kSecond);
    platform::ScsiResult execute_out(const std::vector<std::uint8_t>& cdb,
                                     const std::vector<std::uint8_t>& out_data,
                                     std::uint8_t target = 0,
                                     platform::Nanos limit = 120 * platform::kSecond);
    platform::ScsiRequest request(const std::vector<std::uint8_t>& cdb, std::uint32_t in_length,
                                  std::uint8_t target) const;

    // Drive opcodes written to each drive's command register, in order, since the last clear.
    const std::vector<std::uint8_t>& drive_commands(std::size_t drive) const;
    void clear_drive_commands();

    // The argument string actually handed to discovery.
    std::string effective_args() const;
    // Where drive `index`'s four registers answer on the bus.
    platform::Port drive_port(std::size_t index) const;
    // The sound card hosting the drives, if any (null for the plain card).
    devices::EchoSpeechBoard* echo_board() { return echo_.get(); }
    devices::MediaVisionBoard* media_vision_board() { return media_vision_.get(); }
    // The interrupt levels the board can raise (every ISA level for the plain card, whose
    // line is a jumper), and why discovery would refuse the configuration, when the rig can
    // tell ("" otherwise): a sound card asked for a level it has no line for.
    static std::vector<unsigned> board_levels(Board board);
    std::string discovery_problem() const;

    // The whole rig at one moment (machine, drives, the drive command logs), to put back later
    // into this rig, as often as wanted: a fuzzer brings the machine up once and starts every
    // input from there. platform::Machine::checkpoint says what the machine needs (no request
    // held); the plain card only (a sound card's configuration is not saved).
    struct Checkpoint {
        const Rig* owner = nullptr;
        std::shared_ptr<const platform::Machine::Checkpoint> machine;
        std::vector<std::shared_ptr<const devices::CdromDrive::State>> drives;
        std::vector<std::vector<std::uint8_t>> commands;
    };
    Checkpoint checkpoint();
    void restore(const Checkpoint& checkpoint);

  private:
    RigOptions options_;
    std::unique_ptr<platform::Machine> machine_;
    std::vector<std::unique_ptr<devices::CdromDrive>> drives_;
    // Declared after the drives, so a board goes before the drives it hosts.
    std::unique_ptr<devices::EchoSpeechBoard> echo_;
    std::unique_ptr<devices::MediaVisionBoard> media_vision_;
    std::vector<std::vector<std::uint8_t>> commands_;
    NTSTATUS load_status_ = -1;
};

// Sense key, ASC and ASCQ in words ("NOT READY: medium not present").
std::string describe_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
std::string srb_status_name(std::uint8_t status);
const char* board_name(Board board);

}  // namespace kova::rig
