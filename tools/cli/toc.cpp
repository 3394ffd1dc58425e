// `kova toc`: the table of contents (READ TOC), in the track form and the session form.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "tools/cli/command.h"
#include "tools/cli/commands.h"
#include "tools/cli/output.h"
#include "tools/cli/scsi.h"

namespace kova::cli {

namespace {

Json msf_json(devices::Msf m) {
    return msf_text(m);
}

const char* track_type(const TocTrack& t) {
    return t.is_data() ? "data" : "audio";
}

// Builds the JSON and the text side by side from one read of the table and prints just one of them
// at the end. With `sessions` a second request follows; if it fails, its exception leaves before
// anything has been printed, so no partial table appears.
void cmd_toc(Session& s, bool msf, bool sessions) {
    const std::uint8_t target = s.target();
    // The result is not needed here: a drive that is still not ready makes read_toc throw with the
    // reason.
    s.start_unit(target);
    Toc toc = read_toc(s, target, msf);
    Json j;
    j["first_track"] = toc.first;
    j["last_track"] = toc.last;
    Json tracks = Json::array();
    std::string text = fmt::format("Tracks {} to {}\n", toc.first, toc.last);
    text += msf ? " track  type   ADR  control  start MSF\n"
                : " track  type   ADR  control  start LBA  start MSF     blocks\n";
    for (std::size_t i = 0; i < toc.tracks.size(); ++i) {
        const TocTrack& t = toc.tracks[i];
        // A track runs to the start of the next one, the last to the lead-out. With tracks at 0
        // and 1500 and the lead-out at 4000, the lengths are 1500 and 2500 blocks. Only the block
        // form of the text shows them.
        const std::int32_t next = i + 1 < toc.tracks.size() ? toc.tracks[i + 1].lba : toc.leadout;
        // Both address forms go into the JSON whichever was requested.
        tracks.push_back({{"track", t.number},
                          {"type", track_type(t)},
                          {"adr", t.adr},
                          {"control", t.control},
                          {"lba", t.lba},
                          {"msf", msf_json(t.msf)}});
        if (msf)
            text += fmt::format(" {:5}  {:<5}  {:3}  0x{:X}      {}\n", t.number, track_type(t),
                                t.adr, t.control, msf_text(t.msf));
        else
            text +=
                fmt::format(" {:5}  {:<5}  {:3}  0x{:X}      {:9}  {}  {:9}\n", t.number,
                            track_type(t), t.adr, t.control, t.lba, msf_text(t.msf), next - t.lba);
    }
    j["tracks"] = tracks;
    j["leadout"] = {{"lba", toc.leadout}, {"msf", msf_json(toc.leadout_msf)}};
    if (msf)
        text += fmt::format(" lead-out                     {}\n", msf_text(toc.leadout_msf));
    else
        text += fmt::format(" lead-out                     {:9}  {}\n", toc.leadout,
                            msf_text(toc.leadout_msf));
    if (sessions) {
        // This answer is in blocks whatever `msf` says, so the text computes the MSF from the
        // block number and the JSON holds the block number alone.
        SessionInfo info = read_sessions(s, target);
        j["sessions"] = {{"first", info.first},
                         {"last", info.last},
                         {"last_session_first_track", info.last_first_track},
                         {"last_session_start", info.last_start}};
        text +=
            fmt::format("Sessions {} to {}; the last session starts with track {} at LBA {} ({})\n",
                        info.first, info.last, info.last_first_track, info.last_start,
                        msf_text(devices::lba_to_msf(info.last_start)));
    }
    if (s.options().json)
        print_json(j);
    else
        print(text);
}

struct TocOptions {
    bool msf = false;
    bool sessions = false;
};

void add_toc(Commands& c) {
    Subcommand toc = c.add("toc", "the table of contents (READ TOC)");
    // Filled from the command line and read when the command runs, so the lambda shares ownership
    // beyond the end of this function.
    auto o = std::make_shared<TocOptions>();
    toc.flag("--msf", o->msf, "ask for addresses as minutes, seconds and frames")
        .flag("--sessions", o->sessions, "also the session form (first and last session)");
    toc.runs([o](Session& s) { cmd_toc(s, o->msf, o->sessions); });
}

const CommandRegistration registration{30, add_toc};

}  // namespace

}  // namespace kova::cli
