/*
 * Assembles a simulated machine with one or two CD-ROM drives, optionally behind a sound card, and
 * runs the miniport driver against it. The constructor turns the options into a port configuration
 * and an argument string, attaches drives, board and bus observers, lets the discs settle and then
 * loads the driver if asked. From then on execute and execute_out pass SCSI requests to the
 * machine, while an observer logs the command bytes written to each drive. checkpoint and restore
 * save and bring back machine, drives and logs together. The functions at the end put statuses and
 * sense data into words.
 */
#include "tools/rig.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "miniport/kova.h"
#include "platform/trace.h"

namespace kova::rig {

namespace {

// Ports discovery probes when no base is named.
constexpr platform::Port kProbedPorts[] = {0x340, 0x230, 0x330, 0x350, 0x360, 0x250, 0x348, 0x320};

bool probed(platform::Port port) {
    return std::find(std::begin(kProbedPorts), std::end(kProbedPorts), port) !=
           std::end(kProbedPorts);
}

}  // namespace

// The order matters: tracing is on before the drives look for it, and the drives exist before a
// board hosts them. The driver comes last, so that its first port accesses are already observed.
// The parameter has been moved from, hence options_ throughout.
Rig::Rig(RigOptions options) : options_(std::move(options)) {
    if (options_.discs.empty() || options_.discs.size() > 2)
        throw std::invalid_argument("a rig has one or two drives");

    platform::PortConfig config;
    config.argument_string = effective_args();
    config.interrupt_level = options_.irq;
    config.io_cycle = options_.io_cycle;
    // The plain card's line is its jumper. A sound card's is the level it was programmed for
    // (below): none until the driver programs one, and none for a level the card has no line
    // for, as on the card itself.
    config.wired_interrupt_level = options_.board == Board::Plain ? options_.irq : kNoInterruptLine;
    config.range_start = options_.range_start;
    config.range_length = options_.range_length;
    machine_ = std::make_unique<platform::Machine>(config);
    machine_->set_auto_sense(options_.auto_sense);
    if (options_.trace)
        machine_->enable_trace();

    for (std::size_t i = 0; i < options_.discs.size(); ++i) {
        auto drive = std::make_unique<devices::CdromDrive>(machine_->bus(), machine_->irq(),
                                                           drive_port(i), options_.drive_config);
        if (platform::Trace* trace = machine_->trace()) {
            // What the drive does on its own (its attention codes) on the devices track.
            devices::CdromDrive* d = drive.get();
            // Plain pointers are enough for the sink: moving the unique_ptr into drives_ leaves
            // the drive itself where it is.
            platform::Clock* clock = &machine_->clock();
            drive->set_event_sink([trace, d, clock](const std::string& what) {
                trace->instant(platform::Trace::kDevices, d->name() + " " + what, clock->now());
            });
        }
        if (options_.discs[i])
            drive->insert(options_.discs[i]);
        drives_.push_back(std::move(drive));
    }
    if (options_.board == Board::EchoSpeech) {
        echo_ = std::make_unique<devices::EchoSpeechBoard>(machine_->bus());
        for (auto& d : drives_)
            echo_->host(*d);
    } else if (options_.board == Board::MediaVision) {
        // The board listens for its wake-up bytes where drivers look for a board meant to
        // sit at this base.
        devices::MediaVisionConfig mv;
        mv.wakeup_port = static_cast<platform::Port>(options_.port + MV_WAKEUP_OFFSET);
        media_vision_ = std::make_unique<devices::MediaVisionBoard>(machine_->bus(), mv);
        for (auto& d : drives_)
            media_vision_->host(*d);
    }
    if (echo_ || media_vision_) {
        // Whatever the driver writes may program the card: its line follows what it raises.
        machine_->bus().add_observer(
            [this](const platform::BusAccess&) {
                // Exactly one board exists when this observer is installed, so the null pointer is
                // not followed. Level 0 is stored as kNoInterruptLine.
                const unsigned level =
                    echo_ ? echo_->interrupt_level() : media_vision_->interrupt_level();
                machine_->config().wired_interrupt_level = level ? level : kNoInterruptLine;
            },
            platform::BusAccess::bit(platform::BusAccess::Write8) |
                platform::BusAccess::bit(platform::BusAccess::Write16));
    }
    // One log per drive, sized before the observer that indexes it can run.
    commands_.resize(drives_.size());
    machine_->bus().add_observer(
        [this](const platform::BusAccess& access) {
            // A byte belongs to the drive whose base plus COMMAND_REG it was written to. Bases
            // differ, 0x340 and 0x344 for example, so a write matches one drive at most. Only
            // 8-bit writes are logged.
            for (std::size_t i = 0; i < drives_.size(); ++i)
                if (access.port == drives_[i]->base() + COMMAND_REG)
                    commands_[i].push_back(static_cast<std::uint8_t>(access.value));
        },
        platform::BusAccess::bit(platform::BusAccess::Write8));
    // Let the inserted discs settle as if the machine had been switched on a while ago.
    machine_->run_for(3 * platform::kSecond);
    if (options_.load_driver)
        load();
}

Rig::~Rig() = default;

// The variable has to be a number from end to end: "500" gives 500 ns, while "500ns", "0" and an
// empty value throw. The default of one microsecond applies only when it is unset.
platform::Nanos RigOptions::default_io_cycle() {
    if (const char* text = std::getenv("KOVA_IO_CYCLE_NS")) {
        char* end = nullptr;
        const long long ns = std::strtoll(text, &end, 10);
        if (end != text && *end == '\0' && ns > 0)
            return static_cast<platform::Nanos>(ns);
        throw std::invalid_argument(fmt::format(
            "KOVA_IO_CYCLE_NS must be a number of nanoseconds above 0, not '{}'", text));
    }
    return platform::kMicrosecond;
}

// The levels discovery_problem checks the requested one against. For the plain card that is every
// level below kNoInterruptLine.
std::vector<unsigned> Rig::board_levels(Board board) {
    switch (board) {
        case Board::EchoSpeech:  // the configuration word's interrupt field (echo_speech_board.h)
            return {3, 5, 7, 9, 10, 11, 12};
        case Board::MediaVision:  // the interrupt select codes (media_vision_board.h)
            return {2, 3, 4, 5, 6, 7, 10, 11, 12, 14, 15};
        case Board::Plain:
            break;
    }
    std::vector<unsigned> levels;
    for (unsigned level = 0; level < kNoInterruptLine; ++level)
        levels.push_back(level);
    return levels;
}

// Gives a reason only when the interrupt level can be it. The result is empty for the plain card,
// whose line is wired as requested, and for a caller's own argument string, which need not follow
// options_.irq. Level 4 on the Echo Speech board is reported with the list "3, 5, 7, 9, 10, 11 and
// 12".
std::string Rig::discovery_problem() const {
    if (options_.board == Board::Plain || options_.args)
        return "";
    const std::vector<unsigned> levels = board_levels(options_.board);
    if (std::find(levels.begin(), levels.end(), options_.irq) != levels.end())
        return "";
    std::string list;
    for (std::size_t i = 0; i < levels.size(); ++i)
        list += fmt::format("{}{}",
                            i == 0                   ? ""
                            : i + 1 == levels.size() ? " and "
                                                     : ", ",
                            levels[i]);
    return fmt::format("the {} cannot raise interrupt level {} (its levels are {})",
                       board_name(options_.board), options_.irq, list);
}

// Drives sit four ports apart: from 0x340, drive 0 is at 0x340 and drive 1 at 0x344. On the Media
// Vision board both move up by MV_DRIVE_OFFSET from the board's base.
platform::Port Rig::drive_port(std::size_t index) const {
    platform::Port block = options_.port;
    if (options_.board == Board::MediaVision)
        block = static_cast<platform::Port>(block + MV_DRIVE_OFFSET);
    return static_cast<platform::Port>(block + 4 * index);
}

// Writes the driver's argument string from the options, with the base in hex and no 0x. A plain
// card at 0x340 with one drive and level 5 gives an empty string; two drives and level 11 give
// "BASE = 340 DRIVES = 2 IRQ = 11".
std::string Rig::effective_args() const {
    std::string args;
    auto add = [&args](const std::string& word) {
        if (!args.empty())
            args += ' ';
        args += word;
    };
    // A caller's string, even an empty one, replaces everything built from board, port, drives and
    // level, so it has to agree with them by itself.
    if (options_.args) {
        args = *options_.args;
    } else if (options_.board != Board::Plain) {
        // A sound card is never probed for: the string names it and its base.
        add(fmt::format(
            "ADAPTER = {} BASE = {:X}",
            options_.board == Board::EchoSpeech ? ADAPTER_ECHO_SPEECH : ADAPTER_MEDIA_VISION,
            options_.port));
        if (options_.discs.size() > 1)
            add(fmt::format("DRIVES = {}", options_.discs.size()));
        if (options_.irq != 5)
            add(fmt::format("IRQ = {}", options_.irq));
    } else {
        // A single drive at a probed port is left to discovery. Otherwise base and count are named
        // together: one drive at 0x300 gives "BASE = 300 DRIVES = 1".
        if (!probed(options_.port) || options_.discs.size() > 1)
            add(fmt::format("BASE = {:X} DRIVES = {}", options_.port, options_.discs.size()));
        if (options_.irq != 5)
            add(fmt::format("IRQ = {}", options_.irq));
    }
    // Follows either kind of string, so a chosen speed is added to a caller's words too.
    if (options_.spin)
        add(fmt::format("SPIN = {}", *options_.spin));
    return args;
}

// A failing status is kept, not thrown, so callers have to look at adapter_found or the load
// status. An entry given in the options takes precedence over the linked-in DriverEntry.
NTSTATUS Rig::load() {
#ifdef KOVA_RIG_EXTERNAL_DRIVER
    // A build without the driver linked in (the NT image tests): the entry comes from outside.
    if (!options_.entry)
        throw std::invalid_argument("no driver linked in: RigOptions::entry is required");
    load_status_ = machine_->load(options_.entry);
#else
    load_status_ = machine_->load(options_.entry ? options_.entry : DriverEntry);
#endif
    return load_status_;
}

bool Rig::adapter_found() const {
    return machine_->adapter_count() > 0;
}

// A length of 0 means no data phase; execute_out starts from that and sets direction and length
// itself.
platform::ScsiRequest Rig::request(const std::vector<std::uint8_t>& cdb, std::uint32_t in_length,
                                   std::uint8_t target) const {
    platform::ScsiRequest r;
    r.target = target;
    r.cdb = cdb;
    r.length = in_length;
    r.direction = in_length ? platform::DataDirection::In : platform::DataDirection::None;
    return r;
}

platform::ScsiResult Rig::execute(const std::vector<std::uint8_t>& cdb, std::uint32_t in_length,
                                  std::uint8_t target, platform::Nanos limit) {
    return machine_->execute(request(cdb, in_length, target), 0, limit);
}

platform::ScsiResult Rig::execute_out(const std::vector<std::uint8_t>& cdb,
                                      const std::vector<std::uint8_t>& out_data,
                                      std::uint8_t target, platform::Nanos limit) {
    platform::ScsiRequest r = request(cdb, 0, target);
    r.direction = platform::DataDirection::Out;
    r.out_data = out_data;
    r.length = static_cast<std::uint32_t>(out_data.size());
    return machine_->execute(r, 0, limit);
}

// The sound cards' own state is not saved, so a rig with one is refused. The owner pointer ties
// the checkpoint to this object, and the command logs go along so that they match the saved
// drives.
Rig::Checkpoint Rig::checkpoint() {
    if (echo_ || media_vision_)
        throw std::logic_error("a checkpoint covers a rig on the plain interface card");
    Checkpoint c;
    c.owner = this;
    c.machine = machine_->checkpoint();
    for (const auto& d : drives_)
        c.drives.push_back(d->save_state());
    c.commands = commands_;
    return c;
}

// Both checks come before anything changes, so a refused checkpoint leaves the rig as it was.
// Commands logged since the checkpoint are dropped.
void Rig::restore(const Checkpoint& c) {
    if (c.owner != this || c.drives.size() != drives_.size())
        throw std::invalid_argument("a checkpoint is restored into the rig it was taken of");
    machine_->restore(*c.machine);
    for (std::size_t i = 0; i < drives_.size(); ++i)
        drives_[i]->restore_state(*c.drives[i]);
    commands_ = c.commands;
}

// Refers to the live log, which grows with further commands and is emptied by
// clear_drive_commands; copy it to compare before and after. A drive number out of range throws
// std::out_of_range.
const std::vector<std::uint8_t>& Rig::drive_commands(std::size_t drive) const {
    return commands_.at(drive);
}

// Empties the logs but keeps one per drive, since the observer indexes them.
void Rig::clear_drive_commands() {
    for (auto& c : commands_)
        c.clear();
}

const char* board_name(Board board) {
    switch (board) {
        case Board::Plain:
            return "plain interface card";
        case Board::EchoSpeech:
            return "Echo Speech sound card";
        case Board::MediaVision:
            return "Media Vision sound card";
    }
    return "?";
}

// SRB_STATUS strips the flag bits that can accompany a status, such as autosense valid (0x80), so
// 0x84 reads as ERROR. Unlisted codes appear in hex, also without the flags.
std::string srb_status_name(std::uint8_t status) {
    switch (SRB_STATUS(status)) {
        case SRB_STATUS_PENDING:
            return "PENDING";
        case SRB_STATUS_SUCCESS:
            return "SUCCESS";
        case SRB_STATUS_ABORTED:
            return "ABORTED";
        case SRB_STATUS_ABORT_FAILED:
            return "ABORT FAILED";
        case SRB_STATUS_ERROR:
            return "ERROR";
        case SRB_STATUS_BUSY:
            return "BUSY";
        case SRB_STATUS_INVALID_REQUEST:
            return "INVALID REQUEST";
        case SRB_STATUS_INVALID_PATH_ID:
            return "INVALID PATH ID";
        case SRB_STATUS_NO_DEVICE:
            return "NO DEVICE";
        case SRB_STATUS_TIMEOUT:
            return "TIMEOUT";
        case SRB_STATUS_SELECTION_TIMEOUT:
            return "SELECTION TIMEOUT";
        case SRB_STATUS_COMMAND_TIMEOUT:
            return "COMMAND TIMEOUT";
        case SRB_STATUS_BUS_RESET:
            return "BUS RESET";
        case SRB_STATUS_DATA_OVERRUN:
            return "DATA OVERRUN";
        case SRB_STATUS_INVALID_LUN:
            return "INVALID LUN";
        case SRB_STATUS_INVALID_TARGET_ID:
            return "INVALID TARGET ID";
        case SRB_STATUS_BAD_FUNCTION:
            return "BAD FUNCTION";
        default:
            return fmt::format("0x{:02X}", SRB_STATUS(status));
    }
}

std::string describe_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    static const char* const keys[16] = {
        "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
        "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
        "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
        "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     "RESERVED"};
    struct Ascq {
        std::uint8_t asc, ascq;
        const char* text;
    };
    static const Ascq texts[] = {
        {0x00, 0x00, "no additional sense information"},
        {0x00, 0x11, "audio play operation in progress"},
        {0x00, 0x12, "audio play operation paused"},
        {0x00, 0x13, "audio play operation successfully completed"},
        {0x00, 0x14, "audio play operation stopped due to error"},
        {0x00, 0x15, "no current audio status to return"},
        {0x02, 0x00, "no seek complete"},
        {0x04, 0x00, "logical unit not ready"},
        {0x11, 0x00, "unrecovered read error"},
        {0x1A, 0x00, "parameter list length error"},
        {0x20, 0x00, "invalid command operation code"},
        {0x21, 0x00, "logical block address out of range"},
        {0x24, 0x00, "invalid field in CDB"},
        {0x26, 0x00, "invalid field in parameter list"},
        {0x28, 0x00, "not ready to ready transition, medium may have changed"},
        {0x29, 0x00, "power on, reset or bus device reset occurred"},
        {0x3A, 0x00, "medium not present"},
        {0x53, 0x02, "medium removal prevented"},
        {0x64, 0x00, "illegal mode for this track"},
    };
    // The sense key is four bits wide; the mask keeps the index within the sixteen names.
    std::string text = keys[key & 0x0F];
    // Both codes have to match. Key 0x06 with 0x29, 0x00 finds its text after "UNIT ATTENTION: ",
    // while key 0x05 with 0x25, 0x00 is not in the table and gives "ILLEGAL REQUEST: ASC 0x25 ASCQ
    // 0x00".
    for (const Ascq& t : texts)
        if (t.asc == asc && t.ascq == ascq)
            return text + ": " + t.text;
    return text + fmt::format(": ASC 0x{:02X} ASCQ 0x{:02X}", asc, ascq);
}

}  // namespace kova::rig
