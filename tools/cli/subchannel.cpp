// `kova subchannel`: the position, the media catalogue number or a track's ISRC (READ
// SUB-CHANNEL).
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "tools/cli/command.h"
#include "tools/cli/commands.h"
#include "tools/cli/output.h"
#include "tools/cli/scsi.h"

namespace kova::cli {

namespace {

// Rejects options that do not go together before the first command reaches the drive, then reads
// one of three things. A failed read throws before anything is printed.
void cmd_subchannel(Session& s, bool msf, const std::string& format, std::optional<int> track) {
    if (format != "position" && format != "mcn" && format != "isrc")
        throw UsageError("--format must be position, mcn or isrc, not '" + format + "'");
    if (track && (*track < 1 || *track > 99))
        throw UsageError("--track must be 1 to 99");
    if (track && format != "isrc")
        throw UsageError("--track goes with --format isrc");
    const std::uint8_t target = s.target();
    // Uses up a pending unit attention, which would otherwise fail the read. The result is
    // ignored, so a drive that is not ready is reported by the read itself.
    s.start_unit(target);
    if (format == "position") {
        Position p = read_position(s, msf, target);
        Json j = {{"audio_status", p.audio_status},
                  {"audio_status_name", audio_status_name(p.audio_status)},
                  {"adr", p.adr},
                  {"control", p.control},
                  {"track", p.track},
                  {"index", p.index}};
        // The JSON keys are the same in both forms; only the value changes, from a block number to
        // an "MM:SS:FF" string.
        if (msf) {
            j["absolute"] = msf_text(p.absolute_msf);
            j["relative"] = msf_text(p.relative_msf);
        } else {
            j["absolute"] = p.absolute;
            j["relative"] = p.relative;
        }
        if (s.options().json)
            return print_json(j);
        print(fmt::format("Audio status: {} (0x{:02x})\n", audio_status_name(p.audio_status),
                          p.audio_status));
        // The track is printed in decimal but the index in hex: a value of 10 shows as 10 in the
        // one and as a in the other.
        print(fmt::format("Track {}, index {:x}, ADR {}, control 0x{:x}\n", p.track, p.index, p.adr,
                          p.control));
        if (msf)
            print(fmt::format("Absolute {}, track-relative {}\n", msf_text(p.absolute_msf),
                              msf_text(p.relative_msf)));
        else
            print(fmt::format("Absolute LBA {}, track-relative {}\n", p.absolute, p.relative));
    } else if (format == "mcn") {
        std::optional<std::string> mcn = read_mcn(s, target);
        // A disc without a catalogue number is no failure: the JSON holds null and the text says
        // none.
        if (s.options().json)
            return print_json({{"mcn", mcn ? Json(*mcn) : Json(nullptr)}});
        print(fmt::format("Media catalogue number: {}\n", mcn ? *mcn : "none"));
    } else {
        // Without --track the request goes out with track 0. The cast loses nothing, as the check
        // above keeps a given number within 1 to 99. The track shown is the one read_isrc
        // returned, not the one asked for.
        Isrc isrc = read_isrc(s, std::uint8_t(track.value_or(0)), target);
        if (s.options().json)
            return print_json(
                {{"track", isrc.track}, {"isrc", isrc.code ? Json(*isrc.code) : Json(nullptr)}});
        print(fmt::format("Track {} ISRC: {}\n", isrc.track, isrc.code ? *isrc.code : "none"));
    }
}

struct SubchannelOptions {
    bool msf = false;
    std::string format = "position";
    std::optional<int> track;
};

void add_subchannel(Commands& c) {
    Subcommand sub =
        c.add("subchannel", "the position, catalogue number or ISRC (READ SUB-CHANNEL)");
    // Shared, because these fields are still needed after this function has returned; the lambda's
    // copy of the pointer keeps them alive until the command runs.
    auto o = std::make_shared<SubchannelOptions>();
    sub.flag("--msf", o->msf, "position as minutes, seconds and frames")
        .option("--format", o->format, "position, mcn or isrc",
                {.required = false, .show_default = true, .one_of = {"position", "mcn", "isrc"}})
        .option("--track", o->track,
                "the track whose ISRC to read (the head is moved there first)");
    sub.runs([o](Session& s) { cmd_subchannel(s, o->msf, o->format, o->track); });
}

const CommandRegistration registration{100, add_subchannel};

}  // namespace

}  // namespace kova::cli
