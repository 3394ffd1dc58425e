// `kova play`: audio through the drive's output, optionally to a WAV file, with the position
// polled as a player polls it.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "devices/wav_writer.h"
#include "platform/pacing.h"
#include "tools/cdb.h"
#include "tools/cli/command.h"
#include "tools/cli/commands.h"
#include "tools/cli/output.h"
#include "tools/cli/scsi.h"

namespace kova::cli {

namespace {

// Plays a stretch of audio chosen by track, by times or by block address, and follows it until the
// drive reports something other than a play in progress. The command line fills one shared options
// object; the check validates it and creates the WAV output, then cmd_play parses the same strings
// again, relying on the limits already enforced. Order counts in cmd_play: unit started, volumes
// set, WAV sink attached, play sent, position polled, sink detached, WAV closed. Durations and the
// time limit are in the machine's virtual time; --realtime also holds that to the wall clock.
struct PlayOptions {
    std::optional<int> track;
    std::string msf;  // "MM:SS:FF-MM:SS:FF"
    std::string lba;  // "START+COUNT"
    std::string wav;
    std::string volume;  // "L,R"
    bool swap = false;
    bool realtime = false;
    std::unique_ptr<OutputFile> output;  // --wav, created by the check (Use::ByName)
};

// The last address a disc can hold: 99:59:74.
constexpr std::int32_t kLastPlayLba = (99 * 60 + 59) * 75 + 74 - 150;

void check_play_options(const PlayOptions& o) {
    // An --msf or --lba given as an empty string counts as absent, so a valid --track next to it
    // still makes one way.
    const int ways = (o.track ? 1 : 0) + (o.msf.empty() ? 0 : 1) + (o.lba.empty() ? 0 : 1);
    if (ways != 1)
        throw UsageError(
            "play needs exactly one of --track N, --msf MM:SS:FF-MM:SS:FF, --lba START+COUNT");
    if (!o.msf.empty()) {
        const auto dash = o.msf.find('-');
        if (dash == std::string::npos)
            throw UsageError("--msf takes START-END, as MM:SS:FF-MM:SS:FF");
        const devices::Msf a = parse_msf(o.msf.substr(0, dash)),
                           b = parse_msf(o.msf.substr(dash + 1));
        // Compared as block addresses. Equal times pass and give a span of zero blocks.
        if (devices::msf_to_lba(b) < devices::msf_to_lba(a))
            throw UsageError(fmt::format("--msf {}: the end comes before the start", o.msf));
    }
    if (!o.lba.empty()) {
        const auto plus = o.lba.find('+');
        if (plus == std::string::npos)
            throw UsageError("--lba takes START+COUNT, as 450+300");
        // Checked before cmd_play narrows the value to 32 bits, so that cast loses nothing. With
        // the count held to 65535 below, the end is at most 449849 + 65535 = 515384.
        if (parse_number(o.lba.substr(0, plus), "--lba start") > std::uint64_t(kLastPlayLba))
            throw UsageError(fmt::format("--lba start is at most {} (99:59:74)", kLastPlayLba));
        if (parse_number(o.lba.substr(plus + 1), "--lba count") > 0xFFFF)
            throw UsageError("--lba count is at most 65535 blocks (PLAY AUDIO(10))");
    }
    if (!o.volume.empty()) {
        const auto comma = o.volume.find(',');
        if (comma == std::string::npos)
            throw UsageError("--volume takes L,R, each 0 to 255");
        // cmd_play narrows both volumes to one byte, where 256 would turn into 0, so the range has
        // to be enforced here.
        if (parse_number(o.volume.substr(0, comma), "--volume left") > 255 ||
            parse_number(o.volume.substr(comma + 1), "--volume right") > 255)
            throw UsageError("--volume takes L,R, each 0 to 255");
    }
}

// Expects options that check_play_options has passed: the '-', '+' and ',' separators are looked
// up again here without a test for a missing one. `wav_file` is null when no WAV was asked for.
void cmd_play(Session& s, const PlayOptions& o, OutputFile* wav_file) {
    const std::uint8_t target = s.target();
    s.start_unit(target);
    Toc toc = read_toc(s, target);
    std::int32_t start = 0, end = 0;
    Bytes cdb;
    if (o.track) {
        const TocTrack* t = toc.track(*o.track);
        if (!t)
            throw UsageError(fmt::format("the disc has no track {} (tracks {} to {})", *o.track,
                                         toc.first, toc.last));
        if (t->is_data())
            throw UsageError(fmt::format("track {} is a data track", *o.track));
        start = t->lba;
        // The drive plays up to the end address; the last block it accepts is the one before
        // the lead-out.
        end = std::min(toc.end_of(t->number), toc.leadout - 1);
        cdb = cdb::play_audio_msf(devices::lba_to_msf(start), devices::lba_to_msf(end));
    } else if (!o.msf.empty()) {
        const auto dash = o.msf.find('-');
        const devices::Msf a = parse_msf(o.msf.substr(0, dash)),
                           b = parse_msf(o.msf.substr(dash + 1));
        // The drive gets the times as given; the block addresses serve the time limit and the
        // final report.
        start = devices::msf_to_lba(a);
        end = devices::msf_to_lba(b);
        cdb = cdb::play_audio_msf(a, b);
    } else {
        const auto plus = o.lba.find('+');
        start = static_cast<std::int32_t>(parse_number(o.lba.substr(0, plus), "--lba start"));
        const auto count =
            static_cast<std::int32_t>(parse_number(o.lba.substr(plus + 1), "--lba count"));
        // The end is the block after the last one: 450+300 gives 750, a span of 300 blocks.
        end = start + count;
        cdb = cdb::play_audio10(std::uint32_t(start), std::uint16_t(count));
    }
    // Without either option the drive's audio control is left as it is. --swap alone still sends
    // both volumes, at 255.
    if (o.swap || !o.volume.empty()) {
        std::uint8_t left = 255, right = 255;
        if (!o.volume.empty()) {
            const auto comma = o.volume.find(',');
            left = std::uint8_t(parse_number(o.volume.substr(0, comma), "--volume left"));
            right = std::uint8_t(parse_number(o.volume.substr(comma + 1), "--volume right"));
        }
        set_audio_control(s, o.swap, left, right, target);
    }
    std::unique_ptr<devices::WavWriter> wav;
    if (wav_file) {
        wav = open_wav(*wav_file);
        // Attached before PLAY AUDIO is sent, so the WAV gets the output from its first frame.
        s.rig().drive(target).set_pcm_sink(wav->sink());
    }
    s.must("PLAY AUDIO", cdb, 0, target);

    // Poll the position as a player does, until the play is over.
    const bool live = !s.options().json && isatty(STDOUT_FILENO);
    const platform::Nanos virtual_start = s.machine().clock().now();
    // --realtime: the machine's pacing holds virtual time to the wall clock; this loop only
    // waits as long as the pacing says the next quarter second is away.
    std::optional<platform::Pacing> pacing;
    if (o.realtime)
        pacing.emplace(platform::steady_wall_clock(), 1.0, virtual_start);
    const platform::Nanos poll = 250 * platform::kMillisecond;
    // The length of the span at 75 blocks a second, plus a minute of grace: 300 blocks allow 4 +
    // 60 = 64 virtual seconds. Multiplying before dividing keeps the part-seconds, and max() stops
    // a negative span from eating into the grace.
    const platform::Nanos limit =
        virtual_start + platform::Nanos(std::max(end - start, 0)) * platform::kSecond / 75 +
        60 * platform::kSecond;
    Json positions = Json::array();
    // 0x11 means the play is still going on. It is both the loop's condition to continue and,
    // after the loop, the sign that the limit ran out first.
    std::uint8_t status = 0x11;
    platform::Nanos last_line = 0;
    while (s.machine().clock().now() < limit) {
        if (pacing) {
            // Virtual time in small steps, each held back until the wall clock has caught up.
            for (int i = 0; i < 5; ++i) {
                // Five steps of 50 ms make up the 250 ms between polls, so the wall clock is
                // waited for in short sleeps instead of one long one.
                s.machine().run_for(poll / 5);
                const platform::Nanos wait = pacing->wall_until(s.machine().clock().now());
                std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
            }
        } else {
            s.machine().run_for(poll);
        }
        Position p = read_position(s, false, target);
        status = p.audio_status;
        const platform::Nanos now = s.machine().clock().now();
        if (s.options().json) {
            positions.push_back({{"t_ms", virtual_ms(now)},
                                 {"audio_status", p.audio_status},
                                 {"track", p.track},
                                 {"index", p.index},
                                 {"absolute_lba", p.absolute},
                                 {"msf", msf_text(p.absolute_msf)}});
        } else if (live) {
            // The carriage return redraws the same line, and the padded fields cover what the
            // previous poll left there. With no newline, the flush is what makes the text appear
            // at once.
            print(fmt::format("\r  {:<9} track {:2} index {:x}  at {}", audio_status_name(status),
                              p.track, p.index, msf_text(p.absolute_msf)));
            std::fflush(stdout);
        } else if (now - last_line >= platform::kSecond || status != 0x11) {
            // Output that is not a terminal gets a line about once a second, roughly every fourth
            // poll. A status other than 0x11 is printed regardless of the interval, so the end of
            // the play is not lost.
            last_line = now;
            print(fmt::format("  {:<9} track {:2} index {:x}  at {} (LBA {})\n",
                              audio_status_name(status), p.track, p.index, msf_text(p.absolute_msf),
                              p.absolute));
        }
        if (status != 0x11)
            break;
    }
    if (live)
        print("\n");
    // Detached ahead of the time-out's throw, so that both a finished play and one that ran out of
    // time leave the drive without the sink.
    s.rig().drive(target).set_pcm_sink(nullptr);
    std::size_t frames = 0;
    if (status == 0x11)
        throw DeviceError("the play did not end in the time it should take");
    if (wav) {
        // Taken before the writer is closed. Without --wav the count stays 0 in the JSON record,
        // and "wav" is null.
        frames = wav->frames_written();
        close_wav(*wav, *wav_file);
    }
    if (s.options().json) {
        print_json({{"start", {{"lba", start}, {"msf", msf_text(devices::lba_to_msf(start))}}},
                    {"end", {{"lba", end}, {"msf", msf_text(devices::lba_to_msf(end))}}},
                    {"final_status", audio_status_name(status)},
                    {"wav", o.wav.empty() ? Json(nullptr) : Json(o.wav)},
                    {"frames", frames},
                    {"positions", positions}});
        return;
    }
    // The seconds are those of the requested span, not a measurement: 300 blocks print as 4.00 s.
    print(fmt::format("played {} to {} ({:.2f} s of disc time), status {}\n",
                      msf_text(devices::lba_to_msf(start)), msf_text(devices::lba_to_msf(end)),
                      (end - start) / 75.0, audio_status_name(status)));
    if (wav)
        print(fmt::format("wrote {} frames ({:.2f} s, 16-bit stereo 44.1 kHz) to {}\n", frames,
                          frames / 44100.0, o.wav));
}

// Both lambdas hold the options through the shared pointer, as they run after this function has
// returned.
void add_play(Commands& c) {
    Subcommand play =
        c.add("play", "play audio through the drive's output, optionally to a WAV file");
    auto o = std::make_shared<PlayOptions>();
    play.option("--track", o->track, "a whole track")
        .option("--msf", o->msf, "MM:SS:FF-MM:SS:FF, absolute times (PLAY AUDIO MSF)")
        .option("--lba", o->lba, "START+COUNT in blocks (PLAY AUDIO(10))")
        .option("--wav", o->wav, "render the drive's output to this WAV file")
        .option("--volume", o->volume, "L,R output volumes 0-255 (MODE SELECT page 0x0E)")
        .flag("--swap", o->swap, "left output from the right channel and the other way round")
        .flag("--realtime", o->realtime, "pace virtual time to the wall clock");
    play.runs([o](Session& s) { cmd_play(s, *o, o->output.get()); },
              [o] {
                  check_play_options(*o);
                  // Comes after the option check, so a bad option creates no temporary file, while
                  // an unwritable path still fails before the play. ByName leaves the temporary
                  // file closed for the WAV writer to open itself.
                  if (!o->wav.empty())
                      o->output = std::make_unique<OutputFile>(o->wav, OutputFile::Use::ByName);
              });
}

const CommandRegistration registration{90, add_play};

}  // namespace

}  // namespace kova::cli
