// `kova demo`: the guided tour of the driver on the built-in disc.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "devices/demo_disc.h"
#include "devices/wav_writer.h"
#include "miniport/kova.h"
#include "tools/cli/command.h"
#include "tools/cli/commands.h"
#include "tools/cli/iso9660_reader.h"
#include "tools/cli/output.h"
#include "tools/cli/scsi.h"

namespace kova::cli {

namespace {

// Flushes after each piece, so the tour appears as it proceeds even when stdout is a pipe and
// would otherwise be buffered.
void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void heading(Session& s, int number, const std::string& title) {
    say(fmt::format("\n{}. {}  [t = {:.1f} s]\n", number, title,
                    virtual_ms(s.machine().clock().now()) / 1000.0));
}

// Stops at either line-end character, so a file with CR LF endings leaves no stray CR:
// "Hi\r\nthere" gives "Hi". Empty content gives an empty string, and content without a line end
// comes back whole.
std::string first_line(const std::vector<std::uint8_t>& bytes) {
    std::string line;
    for (std::uint8_t b : bytes) {
        if (b == '\n' || b == '\r')
            break;
        line += static_cast<char>(b);
    }
    return line;
}

// The demo's usage rules (the built-in disc, text only); throws UsageError.
void check_demo(const GlobalOptions& options) {
    if (options.image != "demo" || options.image2)
        throw UsageError("the demo runs on the built-in disc: leave out --image and --image2");
    if (options.json)
        throw UsageError("the demo speaks in words; it has no --json form");
}

// Where the demo writes track 2 unless told: kova-demo-track2.wav in the temporary directory.
std::string default_demo_wav() {
    return (std::filesystem::temp_directory_path() / "kova-demo-track2.wav").string();
}

// `wav_file` is created before the run (OutputFile::Use::ByName) and committed once it is
// written.
void run_demo(Session& s, OutputFile& wav_file) {
    // The sections share one machine and build on each other: the unit is made ready before the
    // disc is read, the table of contents from section 4 serves sections 5 to 7 where tracks are
    // needed, and ejecting comes last because it takes the disc away.
    const auto wall_start = std::chrono::steady_clock::now();
    const std::string& wav_path = wav_file.path();
    rig::Rig& rig = s.rig();
    auto* adapter = static_cast<ADAPTER_EXTENSION*>(s.machine().device_extension(0));

    say("kova demo: the kova CD-ROM miniport, loaded on a simulated machine with the built-in\n"
        "demo disc in its drive. Everything below goes through the driver as SCSI requests, the\n"
        "way NT's CD-ROM class driver sends them. Times are the machine's own (virtual) clock.\n");

    heading(s, 1, "Discovery");
    const std::string args = rig.effective_args();
    say(fmt::format(
        "   The port driver called DriverEntry (status 0x{:08X}).\n   With {} the driver ",
        static_cast<std::uint32_t>(rig.load_status()),
        args.empty() ? "no argument string" : "the argument string \"" + args + "\""));
    say(
        fmt::format("{} and found {} adapter:\n   {} drive{} on the {}, registers at 0x{:X}, "
                    "interrupt level {}.\n"
                    "   The drive itself is set up at its first request, not before.\n",
                    args.empty() ? "probed its list of ports" : "looked where it was told",
                    s.machine().adapter_count(), adapter->drive_count,
                    adapter->drive_count == 1 ? "" : "s", rig::board_name(rig.options().board),
                    platform::io_port(adapter->drive_port[0]), rig.options().irq));

    heading(s, 2, "Who is there (INQUIRY)");
    Inquiry q = read_inquiry(s);
    say(fmt::format("   vendor \"{}\", product \"{}\", revision \"{}\": a {} {}, SCSI-{}.\n",
                    q.vendor, q.product, q.revision, q.removable ? "removable" : "fixed",
                    device_type_name(q.device_type), q.version));
    // Sent once with send(), ahead of start_unit, so that the pending unit attention (sense key
    // 0x06) can be shown. The INQUIRY before it does not use it up: under SCSI-2 that command
    // leaves the condition pending.
    platform::ScsiResult first = s.send(cdb::test_unit_ready());
    if (first.sense_key() == 0x06)
        say(fmt::format(
            "   The first TEST UNIT READY is answered with a unit attention,\n   \"{}\":\n"
            "   the drive was reset at power-on. That is reported once; the next one passes.\n",
            rig::describe_sense(first.sense_key(), first.asc(), first.ascq())));
    platform::ScsiResult ready = s.start_unit();
    if (!ready.ok())
        throw DeviceError("the drive did not become ready: " + describe_failure(ready));
    say(fmt::format(
        "   The drive is ready (the disc spun up and its table of contents was read).\n"));

    heading(s, 3, "Capacity (READ CAPACITY)");
    Capacity cap = read_capacity(s);
    // The 1.0 makes the size a floating-point product, so it cannot overflow 32 bits: 333000
    // blocks of 2048 bytes print as 650.4 MiB.
    say(fmt::format("   Last block {} with {}-byte blocks: {} blocks, {:.1f} MiB as data.\n",
                    cap.last_lba, cap.block_length, cap.last_lba + 1u,
                    (cap.last_lba + 1.0) * cap.block_length / (1024.0 * 1024.0)));

    heading(s, 4, "Table of contents (READ TOC)");
    Toc toc = read_toc(s);
    for (const TocTrack& t : toc.tracks) {
        // A CD plays 75 blocks a second, so a track of 450 blocks prints as 6.0 s.
        const std::int32_t blocks = toc.end_of(t.number) - t.lba;
        say(fmt::format("   track {}  {:<5}  starts at {} (LBA {:4}), {:.1f} s to the next\n",
                        t.number, t.is_data() ? "data" : "audio", msf_text(t.msf), t.lba,
                        blocks / 75.0));
    }
    say(fmt::format("   lead-out     at {} (LBA {})\n", msf_text(toc.leadout_msf), toc.leadout));

    heading(s, 5, "The files on the data track (READ(10), ISO 9660 read here)");
    std::uint64_t blocks_read = 0;
    // Serves both the volume and the file reads below, so blocks_read totals the directory blocks
    // as well as the file contents. A count of 0 returns an empty vector without sending a
    // request.
    BlockReader reader = [&](std::uint32_t lba, std::uint32_t count) {
        std::vector<std::uint8_t> out;
        for (std::uint32_t done = 0; done < count;) {
            // Splits a long read into requests within kMaxTransfer. If that held 32 blocks, a
            // count of 70 would go out as 32, 32 and 6.
            const std::uint32_t n = std::min<std::uint32_t>(count - done, kMaxTransfer / 2048);
            platform::ScsiResult r = s.must(fmt::format("READ(10) at LBA {}", lba + done),
                                            cdb::read10(lba + done, std::uint16_t(n)), n * 2048);
            out.insert(out.end(), r.data.begin(), r.data.begin() + n * 2048);
            done += n;
            blocks_read += n;
        }
        return out;
    };
    IsoVolume volume;
    try {
        // A volume that cannot be parsed is reported as a device failure, giving exit status 1.
        volume = read_iso_volume(reader);
    } catch (const std::runtime_error& e) {
        throw DeviceError(std::string("the data track holds no readable ISO 9660 volume: ") +
                          e.what());
    }
    say(fmt::format("   Volume \"{}\", {} blocks. Its root directory lists:\n", volume.volume_id,
                    volume.blocks));
    const std::vector<devices::DemoFile> originals = devices::demo_files();
    std::size_t matching = 0;
    for (const IsoFile& f : volume.root) {
        if (f.directory)
            continue;
        const std::vector<std::uint8_t> content = read_iso_file(reader, f);
        // Stays false when no original has this name. The sizes are compared first because
        // std::equal reads as many bytes from the original as `content` holds, which would run
        // past the end of a shorter one.
        bool same = false;
        for (const devices::DemoFile& o : originals)
            if (o.name == f.name)
                same = content.size() == o.contents.size() &&
                       std::equal(content.begin(), content.end(), o.contents.begin());
        matching += same ? 1 : 0;
        say(fmt::format("     {:<12} {:5} bytes  \"{}\"\n", f.name, f.size, first_line(content)));
    }
    say(fmt::format(
        "   {} blocks read through the driver; {} of {} files are byte for byte what the disc was\n"
        "   made with.\n",
        blocks_read, matching, originals.size()));

    heading(s, 6, "Track 2 played through the drive's audio output");
    const TocTrack* two = toc.track(2);
    if (!two)
        throw DeviceError("the disc has no track 2");
    // Three seconds are 225 blocks: a track starting at LBA 1000 plays up to 1225, or to its own
    // end if that comes sooner.
    const std::int32_t end = std::min(toc.end_of(2), two->lba + 3 * 75);  // three seconds
    std::unique_ptr<devices::WavWriter> wav = open_wav(wav_file);
    // The sink is attached before PLAY AUDIO is sent, so the first samples reach the file too.
    rig.drive(0).set_pcm_sink(wav->sink());
    s.must("PLAY AUDIO MSF",
           cdb::play_audio_msf(devices::lba_to_msf(two->lba), devices::lba_to_msf(end)));
    say(fmt::format(
        "   PLAY AUDIO MSF {} to {}. The position, read with READ SUB-CHANNEL as it plays:\n",
        msf_text(devices::lba_to_msf(two->lba)), msf_text(devices::lba_to_msf(end))));
    // 0x11 is the SCSI-2 audio status for play in progress; starting with it lets the loop make
    // its first poll.
    std::uint8_t status = 0x11;
    // Each poll lets half a second of machine time pass, so a status that never leaves 0x11 ends
    // the loop after 40 polls, 20 s of waiting. The status is updated before the line is printed,
    // so the last line shows the state that ended the play.
    for (int i = 0; i < 40 && status == 0x11; ++i) {
        s.machine().run_for(500 * platform::kMillisecond);
        Position p = read_position(s, true);
        status = p.audio_status;
        say(fmt::format("     {:<9}  track {} index {}  {} into the track, {} on the disc\n",
                        audio_status_name(p.audio_status), p.track, p.index,
                        msf_text(p.relative_msf), msf_text(p.absolute_msf)));
    }
    // Detached before the writer is closed, so the drive no longer delivers samples to it during
    // the later sections.
    rig.drive(0).set_pcm_sink(nullptr);
    const std::size_t frames = wav->frames_written();
    // The output is committed here and nowhere else in the run; an exception in an earlier step
    // leaves it uncommitted.
    close_wav(*wav, wav_file);
    // At 44100 samples a second per channel, 132300 frames print as 3.00 s.
    say(fmt::format("   {} samples a channel ({:.2f} s of a 440 Hz / 660 Hz tone) are in {}\n",
                    frames, frames / 44100.0, wav_path));

    heading(s, 7, "Catalogue number and ISRCs (READ SUB-CHANNEL)");
    std::optional<std::string> mcn = read_mcn(s);
    say(fmt::format("   media catalogue number: {}\n", mcn ? *mcn : "none"));
    for (const TocTrack& t : toc.tracks) {
        // ISRCs identify recordings, so data tracks are not asked for one.
        if (t.is_data())
            continue;
        Isrc isrc = read_isrc(s, std::uint8_t(t.number));
        say(fmt::format("   track {} ISRC: {}\n", isrc.track, isrc.code ? *isrc.code : "none"));
    }

    heading(s, 8, "Locking and ejecting (PREVENT ALLOW MEDIUM REMOVAL, START STOP UNIT)");
    s.must("lock", cdb::prevent_allow(true));
    say("   Locked: medium removal is prevented.\n");
    // Uses send() because a refusal is the expected answer; here success is the error, since it
    // would mean the lock had no effect.
    platform::ScsiResult refused = s.send(cdb::start_stop_unit(false, true));
    if (refused.ok())
        throw DeviceError("the drive ejected a locked disc");
    // Asks the simulated drive directly whether the disc is in, so the line does not rest on the
    // driver's answer alone.
    say(fmt::format("   Eject while locked: refused ({}).\n   The disc is still in: {}.\n",
                    describe_failure(refused), rig.drive(0).has_disc() ? "yes" : "no"));
    s.must("unlock", cdb::prevent_allow(false));
    say("   Unlocked.\n");
    s.must("eject", cdb::start_stop_unit(false, true));
    say(fmt::format("   Eject: done; the tray is open and the drive holds {}.\n",
                    rig.drive(0).has_disc() ? "the disc still (?)" : "no disc"));
    // The failure is wanted as a result to print, now that the tray is open.
    platform::ScsiResult after = s.send(cdb::test_unit_ready());
    say(fmt::format("   TEST UNIT READY now: {}.\n",
                    after.ok() ? "ready" : describe_failure(after)));

    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    say(
        fmt::format("\nDone: {:.1f} s of machine time in {:.1f} s of wall time. The port driver "
                    "saw {} fault{}.\n",
                    virtual_ms(s.machine().clock().now()) / 1000.0, wall,
                    s.machine().faults().size(), s.machine().faults().size() == 1 ? "" : "s"));
    // Checked after the summary, so the number of faults is printed even when the run ends in an
    // error that quotes just the first.
    if (!s.machine().faults().empty())
        throw DeviceError("the port driver recorded faults: " + s.machine().faults()[0].what);
}

// Held by shared_ptr in both lambdas given to runs(), which keeps `wav` alive for CLI11 to write
// to after add_demo has returned.
struct DemoOptions {
    std::string wav;
    std::unique_ptr<OutputFile> output;  // created by the check, before the machine
};

void add_demo(Commands& c) {
    // main's, as long as the command line: the check may hold on to them.
    const GlobalOptions& options = c.dispatch().options;
    Subcommand demo = c.add("demo", "the guided tour on the built-in disc");
    auto o = std::make_shared<DemoOptions>();
    demo.option("--wav", o->wav,
                "where the demo writes its few seconds of track 2 "
                "(default: kova-demo-track2.wav in the temporary directory)");
    // Dereferences `output`, so the check must have run first.
    demo.runs([o](Session& s) { run_demo(s, *o->output); },
              [&options, o] {
                  // The usage rules come first, so a refused command line creates no file. An
                  // empty `wav`, whether the option was left out or given as an empty string,
                  // selects the default path.
                  check_demo(options);
                  o->output = std::make_unique<OutputFile>(
                      o->wav.empty() ? default_demo_wav() : o->wav, OutputFile::Use::ByName);
              });
}

// Rank 10 puts the tour ahead of higher-ranked commands in the help.
const CommandRegistration registration{10, add_demo};

}  // namespace

}  // namespace kova::cli
