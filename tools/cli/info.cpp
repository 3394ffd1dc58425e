// `kova info`: what discovery found, the drives and their discs.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "miniport/kova.h"
#include "tools/cli/command.h"
#include "tools/cli/commands.h"
#include "tools/cli/output.h"
#include "tools/cli/scsi.h"

namespace kova::cli {

namespace {

std::string hex_port(std::uint32_t port) {
    return fmt::format("0x{:X}", port);
}

// Builds the JSON object and the text side by side and prints just one of them at the end, so a
// new field has to be added to both. The driver and interface part comes from the rig and the
// driver's own state. The part for each drive comes mostly from SCSI commands sent to that drive
// in turn.
void cmd_info(Session& s) {
    rig::Rig& rig = s.rig();
    // The driver's own record for adapter 0. Drive count, ports and spin mode are read straight
    // from it, so they show what the driver settled on rather than what the command line asked
    // for.
    auto* adapter = static_cast<ADAPTER_EXTENSION*>(s.machine().device_extension(0));
    const std::string args = rig.effective_args();
    Json j;
    j["driver"] = {{"entry_status", static_cast<std::uint32_t>(rig.load_status())},
                   {"adapters", s.machine().adapter_count()},
                   {"argument_string", args}};
    // The level the driver reported, at which the port driver connected the interrupt, and
    // the level the hardware raises: the plain card's jumper, or what a sound card was
    // programmed with.
    const std::optional<std::uint32_t> reported = s.machine().interrupt_level(0);
    // Starts from the level in the options, which stands for the plain card. A sound board, when
    // the rig has one, replaces it with the level it currently holds.
    unsigned raised = rig.options().irq;
    if (auto* echo = rig.echo_board())
        raised = echo->interrupt_level();
    if (auto* mv = rig.media_vision_board())
        raised = mv->interrupt_level();
    const std::string level_text = reported ? std::to_string(*reported) : "none";
    // False when the driver reported no level at all, as well as when the two differ. Reported 5
    // and raised 5 gives true, reported 5 and raised 7 gives false. The warning and the catalogue
    // number below both depend on it.
    const bool interrupt_heard = reported && *reported == raised;
    Json ports = Json::array();
    // Filled in drive order, so ports[i] can be reused for drive i in the loop over the drives.
    for (unsigned i = 0; i < adapter->drive_count; ++i)
        ports.push_back(hex_port(platform::io_port(adapter->drive_port[i])));
    j["interface"] = {{"board", rig::board_name(rig.options().board)},
                      {"drive_ports", ports},
                      {"interrupt_level", reported ? Json(*reported) : Json(nullptr)},
                      {"board_interrupt_level", raised},
                      {"drives", adapter->drive_count},
                      {"spin", adapter->spin_mode}};
    std::string text;
    text +=
        fmt::format("Driver:    loaded through DriverEntry (status 0x{:08X}), {} adapter{} found\n",
                    static_cast<std::uint32_t>(rig.load_status()), s.machine().adapter_count(),
                    s.machine().adapter_count() == 1 ? "" : "s");
    text +=
        fmt::format("Arguments: {}\n", args.empty() ? "none (discovery probed its list of ports)"
                                                    : "\"" + args + "\"");
    text += fmt::format("Interface: {}, interrupt level {}, {} drive{}, {} speed allowed\n",
                        rig::board_name(rig.options().board), level_text, adapter->drive_count,
                        adapter->drive_count == 1 ? "" : "s",
                        adapter->spin_mode == 1 ? "single" : "double");
    // A raised level of 0 is worded as "none", and so is a level the driver did not report.
    if (!interrupt_heard)
        text += fmt::format(
            "           the driver reported level {} but the card raises {}: requests that\n"
            "           wait for an interrupt will time out (check IRQ in --args)\n",
            level_text, raised ? "level " + std::to_string(raised) : std::string("none"));
    // The base is optional, and the line appears only once the board has one.
    if (auto* mv = rig.media_vision_board(); mv && mv->base())
        text += fmt::format("           board woken at base 0x{:X}\n", *mv->base());
    Json drives = Json::array();
    for (unsigned i = 0; i < adapter->drive_count; ++i) {
        const std::uint8_t target = static_cast<std::uint8_t>(i);
        Json d;
        d["target"] = i;
        d["port"] = ports[i];
        // The result is kept instead of being acted on at once: INQUIRY comes next whether or not
        // the unit became ready, so an empty drive is still listed with its vendor, product and
        // revision.
        platform::ScsiResult ready = s.start_unit(target);
        Inquiry q = read_inquiry(s, target);
        d["vendor"] = q.vendor;
        d["product"] = q.product;
        d["revision"] = q.revision;
        text += fmt::format("Drive {}:   registers at {}, \"{}\" \"{}\" revision \"{}\", {}{}\n", i,
                            ports[i].get<std::string>(), q.vendor, q.product, q.revision,
                            q.removable ? "removable " : "", device_type_name(q.device_type));
        // Without a ready disc the commands that read the medium are skipped. The drive is still
        // added to the list, with a null disc and the reason, so the JSON array keeps one entry
        // for each drive.
        if (!ready.ok()) {
            d["disc"] = nullptr;
            d["not_ready"] = describe_failure(ready);
            text += fmt::format("  disc:    none ({})\n", describe_failure(ready));
            drives.push_back(d);
            continue;
        }
        Toc toc = read_toc(s, target);
        Capacity cap = read_capacity(s, target);
        SessionInfo sessions = read_sessions(s, target);
        // The catalogue number comes through an interrupt-driven command, which cannot finish
        // while the interrupt is connected at a level the card does not raise.
        std::optional<std::string> mcn;
        if (interrupt_heard)
            mcn = read_mcn(s, target);
        int data = 0, audio = 0;
        // The conditional picks one of the two counters itself, not a copy of it, so the increment
        // lands in data or audio.
        for (const TocTrack& t : toc.tracks)
            (t.is_data() ? data : audio)++;
        // The description comes from the simulated drive, not over SCSI. The pointer can be null,
        // which gives an empty string in the JSON and "?" in the text.
        const devices::Disc* disc = rig.drive(i).disc();
        Json disc_json = {{"description", disc ? disc->description() : ""},
                          {"first_track", toc.first},
                          {"last_track", toc.last},
                          {"data_tracks", data},
                          {"audio_tracks", audio},
                          {"sessions", sessions.last},
                          {"leadout_lba", toc.leadout},
                          {"last_lba", cap.last_lba},
                          {"block_length", cap.block_length},
                          {"mcn", mcn ? Json(*mcn) : Json(nullptr)}};
        d["disc"] = disc_json;
        text += fmt::format("  disc:    {}\n", disc ? disc->description() : "?");
        text += fmt::format("  tracks:  {} to {} ({} data, {} audio), {} session{}\n", toc.first,
                            toc.last, data, audio, sessions.last, sessions.last == 1 ? "" : "s");
        text += fmt::format("  size:    lead-out at {} (LBA {}), last block {} of {} bytes\n",
                            msf_text(devices::lba_to_msf(toc.leadout)), toc.leadout, cap.last_lba,
                            cap.block_length);
        // An empty mcn has two causes, which the text keeps apart: the command ran and found no
        // number, or it was not sent because the interrupt levels differ. The JSON shows null for
        // both.
        text +=
            fmt::format("  catalogue number: {}\n", mcn               ? *mcn
                                                    : interrupt_heard ? "none"
                                                                      : "not read (no interrupt)");
        drives.push_back(d);
    }
    j["drives"] = drives;
    if (s.options().json)
        print_json(j);
    else
        print(text);
}

void add_info(Commands& c) {
    c.add("info", "what discovery found, the drives and their discs").runs(cmd_info);
}

// add_info has no other user and is local to this file, so this object is what brings the command
// into the program.
const CommandRegistration registration{20, add_info};

}  // namespace

}  // namespace kova::cli
