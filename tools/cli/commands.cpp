/*
 * Implements the subcommands of a command-line tool that talks to CD-ROM drives through a driver
 * loaded in a simulated machine. The usual path is to check the arguments, start the unit, send
 * command blocks through the Session, decode the answer and report it either as text or as JSON.
 * The checks that need no drive are separate functions without a Session, so they can run before
 * one exists. Data files go through OutputFile and are committed only after the last write, and
 * problems leave as UsageError, DeviceError or WriteError.
 */
#include "tools/cli/commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "devices/wav_writer.h"
#include "miniport/kova.h"
#include "platform/pacing.h"
#include "tools/cli/output.h"
#include "tools/cli/scsi.h"

namespace kova::cli {

namespace {

// Writes by length instead of through a format string, so a percent sign or a zero byte in text
// that came from a drive is output as it stands.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}
// The newline ends each JSON document, so the output stays line-oriented for a program that reads
// it.
void print_json(const Json& j) {
    print(j.dump() + "\n");
}

// JSON has no hexadecimal numbers, so ports are carried as strings; 0x340 becomes "0x340". The
// text report reuses the same strings.
std::string hex_port(std::uint32_t port) {
    return fmt::format("0x{:X}", port);
}

// Gives an address the same MM:SS:FF spelling in JSON as in the text tables, as one string and not
// as three numbers.
Json msf_json(devices::Msf m) {
    return msf_text(m);
}

const char* track_type(const TocTrack& t) {
    return t.is_data() ? "data" : "audio";
}

// The last address a disc can hold: 99:59:74.
constexpr std::int32_t kLastPlayLba = (99 * 60 + 59) * 75 + 74 - 150;

// Rounds down, so a request holds whole blocks and stays within the transfer limit. With a limit
// of 65536 bytes, for example, 2048-byte blocks would give 32 and 2352-byte blocks 27. The block
// length must not be 0; the callers run check_block() first. The result also has to fit the 16-bit
// count of READ(10).
std::uint32_t blocks_per_request(std::uint32_t block) {
    return kMaxTransfer / block;
}

// Where a message goes so that it never mixes with data written to stdout.
std::FILE* message_stream(const OutputFile& out) {
    // With the data on stdout, a summary line there would end up inside the dumped image, so it
    // moves to stderr.
    return out.is_stdout() ? stderr : stdout;
}

}  // namespace

// Accepts only the three block lengths the read commands work with. It also keeps zero away from
// the division in blocks_per_request().
void check_block(std::uint32_t block) {
    if (block != 2048 && block != 2340 && block != 2352)
        throw UsageError(fmt::format("--block must be 2048, 2340 or 2352, not {}", block));
}

// Checks a read request without touching the drive. cmd_read() repeats the call, so it holds for
// callers that have not checked beforehand.
void check_read(std::uint32_t lba, std::uint32_t count, std::uint32_t block) {
    check_block(block);
    if (count == 0)
        throw UsageError("COUNT must be at least 1");
    // The sum is made in 64 bits because it would wrap in 32. The bound is one past the last
    // address: LBA 0xFFFFFFFF with COUNT 1 gives exactly 0x100000000 and passes, while COUNT 2 is
    // refused.
    if (std::uint64_t(lba) + count > 0x100000000ull)
        throw UsageError(
            fmt::format("LBA {} + COUNT {} runs past the last address READ(10) "
                        "can carry (0xFFFFFFFF)",
                        lba, count));
}

// The writer opens the scratch path, not the final one, and close_wav() commits the file later. A
// failure to open is turned into a WriteError that names the path the user gave, since the scratch
// name would mean nothing to them.
std::unique_ptr<devices::WavWriter> open_wav(OutputFile& file) {
    try {
        return std::make_unique<devices::WavWriter>(file.scratch_path());
    } catch (const std::runtime_error& e) {
        throw WriteError(fmt::format("cannot write '{}': {}", file.path(), e.what()));
    }
}

// The order matters: the writer is closed first, and a failed close throws before commit(), so an
// incomplete recording is not committed under its name.
void close_wav(devices::WavWriter& wav, OutputFile& file) {
    if (!wav.close())
        throw WriteError(fmt::format("cannot write '{}': the write failed", file.path()));
    file.commit();
}

// Reports on the driver, the interface and each drive. Text and JSON are built side by side from
// the same values and one of them is printed at the end, so a new field normally has to be added
// to both.
void cmd_info(Session& s) {
    rig::Rig& rig = s.rig();
    // Reads the driver's own state for adapter 0 directly from its device extension. The cast
    // relies on that extension having the ADAPTER_EXTENSION layout from the miniport header. The
    // port list, drive count and spin mode below describe this first adapter only.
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
    // The configured level is the starting value, and a board that is programmed by software
    // replaces it with the level it was really given. A value of 0 is reported as "none" further
    // down.
    unsigned raised = rig.options().irq;
    if (auto* echo = rig.echo_board())
        raised = echo->interrupt_level();
    if (auto* mv = rig.media_vision_board())
        raised = mv->interrupt_level();
    const std::string level_text = reported ? std::to_string(*reported) : "none";
    // True only if the driver reported a level and it equals the one the card raises. It decides
    // both the warning in the text and whether the catalogue number is requested from the drives.
    const bool interrupt_heard = reported && *reported == raised;
    Json ports = Json::array();
    // The extension holds ports in the driver's form, and io_port() turns them back into plain
    // port numbers. The array keeps the drive order, so ports[i] is reused for drive i in the loop
    // below.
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
    if (!interrupt_heard)
        text += fmt::format(
            "           the driver reported level {} but the card raises {}: requests that\n"
            "           wait for an interrupt will time out (check IRQ in --args)\n",
            level_text, raised ? "level " + std::to_string(raised) : std::string("none"));
    // The board can be present without having a base address yet, so both are tested before the
    // base is read.
    if (auto* mv = rig.media_vision_board(); mv && mv->base())
        text += fmt::format("           board woken at base 0x{:X}\n", *mv->base());
    Json drives = Json::array();
    for (unsigned i = 0; i < adapter->drive_count; ++i) {
        const std::uint8_t target = static_cast<std::uint8_t>(i);
        Json d;
        d["target"] = i;
        d["port"] = ports[i];
        // A failed start is kept, not thrown, so one empty drive does not end the report for the
        // others. INQUIRY is sent before the result is looked at, because a unit identifies itself
        // without a disc as well.
        platform::ScsiResult ready = s.start_unit(target);
        Inquiry q = read_inquiry(s, target);
        d["vendor"] = q.vendor;
        d["product"] = q.product;
        d["revision"] = q.revision;
        text += fmt::format("Drive {}:   registers at {}, \"{}\" \"{}\" revision \"{}\", {}{}\n", i,
                            ports[i].get<std::string>(), q.vendor, q.product, q.revision,
                            q.removable ? "removable " : "", device_type_name(q.device_type));
        if (!ready.ok()) {
            // An explicit null marks the empty drive, with the reason in "not_ready". The loop
            // then skips the requests that need a disc.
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
        // The conditional picks one of the two counters and the increment applies to that one, so
        // data and audio add up to the number of tracks in the list.
        for (const TocTrack& t : toc.tracks)
            (t.is_data() ? data : audio)++;
        // This is the simulated drive's own view of the disc and does not pass through the driver.
        // It is used for the description only and may be null, in which case JSON gets an empty
        // string and the text a question mark.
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

// Prints the table of contents. With `msf` the drive is asked for its addresses in MSF form and
// the text shows only those; JSON carries LBA and MSF in both cases.
void cmd_toc(Session& s, bool msf, bool sessions) {
    const std::uint8_t target = s.target();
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
        // An entry holds only a start address, so the length is the distance to the next start, or
        // to the lead-out for the last track. Starts at 0 and 15000 give the first track 15000
        // blocks, any gap before the second included. Only the LBA table shows this number.
        const std::int32_t next = i + 1 < toc.tracks.size() ? toc.tracks[i + 1].lba : toc.leadout;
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
        // The session summary is a request of its own, sent only when asked for; the track list
        // does not mark where sessions begin.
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

void cmd_capacity(Session& s) {
    s.start_unit(s.target());
    Capacity c = read_capacity(s, s.target());
    // The drive answers with the last address, not with a count, hence the 1. Widening first keeps
    // 0xFFFFFFFF from wrapping to 0. A last LBA of 299999 with 2048-byte blocks gives 300000
    // blocks and 614400000 bytes, printed as 585.94 MiB.
    const std::uint64_t blocks = std::uint64_t(c.last_lba) + 1;
    const std::uint64_t bytes = blocks * c.block_length;
    if (s.options().json) {
        print_json({{"last_lba", c.last_lba},
                    {"block_length", c.block_length},
                    {"blocks", blocks},
                    {"bytes", bytes}});
        return;
    }
    print(fmt::format("Last LBA: {} (0x{:x}), block length: {} bytes\n", c.last_lba, c.last_lba,
                      c.block_length));
    print(fmt::format("Capacity: {} blocks, {} bytes ({:.2f} MiB)\n", blocks, bytes,
                      static_cast<double>(bytes) / (1024.0 * 1024.0)));
}

void cmd_inquiry(Session& s) {
    // The result is dropped on purpose: INQUIRY is answered without a disc, so a drive that is not
    // ready is still described.
    s.start_unit(s.target());
    Inquiry q = read_inquiry(s, s.target());
    if (s.options().json) {
        print_json({{"qualifier", q.qualifier},
                    {"device_type", q.device_type},
                    {"removable", q.removable},
                    {"version", q.version},
                    {"response_format", q.format},
                    {"additional_length", q.additional},
                    {"vendor", q.vendor},
                    {"product", q.product},
                    {"revision", q.revision},
                    {"data", hex_spaced(q.raw)}});
        return;
    }
    std::string text = "Standard INQUIRY data:\n";
    text += fmt::format("  peripheral qualifier {}, device type 0x{:02x} ({})\n", q.qualifier,
                        q.device_type, device_type_name(q.device_type));
    text += fmt::format("  removable medium: {}\n", q.removable ? "yes" : "no");
    text += fmt::format("  version 0x{:02x}{}, response data format {}, additional length {}\n",
                        q.version, q.version == 2 ? " (SCSI-2)" : "", q.format, q.additional);
    text += fmt::format("  vendor:   \"{}\"\n  product:  \"{}\"\n  revision: \"{}\"\n", q.vendor,
                        q.product, q.revision);
    text += hex_dump(q.raw);
    print(text);
}

namespace {

// Decodes one mode page, appends its text to `text` and returns its JSON. `p` starts at the page
// code and must hold at least the code and length bytes, which the loop in cmd_modes() ensures. A
// page that is unknown, or too short for the fields read here, gets only its code and bytes.
Json decode_page(const Bytes& p, std::string& text) {
    Json j;
    // The page code is the low six bits. The top bit of this byte is a flag that tells whether the
    // page can be saved, so it has to be masked off before comparing.
    const std::uint8_t code = p[0] & 0x3F;
    j["page"] = code;
    j["bytes"] = hex_spaced(p);
    // The size is tested together with the code, so a shortened page falls through to the plain
    // dump instead of being indexed past its end.
    if (code == 0x01 && p.size() >= 8) {
        j["name"] = "read error recovery";
        j["flags"] = p[2];
        j["read_retry_count"] = p[3];
        text += fmt::format("Page 0x01, read error recovery ({} bytes):\n", p.size());
        text += fmt::format("  error recovery flags 0x{:02x}, read retry count {}\n", p[2], p[3]);
    } else if (code == 0x0E && p.size() >= 16) {
        j["name"] = "CD audio control";
        j["immed"] = (p[2] & 0x04) != 0;
        j["sotc"] = (p[2] & 0x02) != 0;
        // The four output ports are byte pairs from byte 8 on: the channel selection in the low
        // four bits, then the volume. Port 1, for instance, is bytes 10 and 11. The text loop
        // below reaches the same bytes as 8 + 2 * port and 9 + 2 * port.
        j["ports"] = Json::array({{{"channels", p[8] & 0x0F}, {"volume", p[9]}},
                                  {{"channels", p[10] & 0x0F}, {"volume", p[11]}},
                                  {{"channels", p[12] & 0x0F}, {"volume", p[13]}},
                                  {{"channels", p[14] & 0x0F}, {"volume", p[15]}}});
        text += fmt::format("Page 0x0E, CD audio control ({} bytes):\n", p.size());
        text += fmt::format("  Immed {}, SOTC {}\n", (p[2] & 0x04) ? 1 : 0, (p[2] & 0x02) ? 1 : 0);
        for (int port = 0; port < 4; ++port)
            text += fmt::format("  output port {}: channel selection 0x{:x}, volume {}\n", port,
                                p[8 + 2 * port] & 0x0F, p[9 + 2 * port]);
    } else {
        text += fmt::format("Page 0x{:02X} ({} bytes)\n", code, p.size());
    }
    text += hex_dump(p);
    return j;
}

}  // namespace

// Shows the mode parameters of one page or of all pages. Both arguments are checked before the
// unit is started, so a typing error costs no drive access.
void cmd_modes(Session& s, const std::string& page_text, unsigned page_control) {
    // Page code 0x3F asks the drive for all its pages, which makes it the default when no page is
    // given.
    std::uint64_t page = 0x3F;
    if (!page_text.empty()) {
        std::string t = page_text;
        bool hex = false;
        // Accepts the notation of SCSI manuals: for "0Eh" the suffix is removed and "0E" is parsed
        // as hexadecimal, giving 14. Without the suffix the choice of base is left to
        // parse_number().
        if (!t.empty() && (t.back() == 'h' || t.back() == 'H')) {
            t.pop_back();
            hex = true;
        }
        page = parse_number(t, "--page", hex);
        if (page > 0x3F)
            throw UsageError(fmt::format("--page {} is not a page code (0 to 0x3F)", page_text));
    }
    // The value goes into a two-bit field of the command and is also the index into the four names
    // in kControls, so 3 is the limit for both.
    if (page_control > 3)
        throw UsageError("--pc must be 0 (current), 1 (changeable), 2 (default) or 3 (saved)");
    s.start_unit(s.target());
    // 255 is the largest allocation length the one-byte field of MODE SENSE(6) can carry, so the
    // drive may return as much as this command allows.
    platform::ScsiResult r =
        s.must("MODE SENSE", cdb::mode_sense(std::uint8_t(page), 255, std::uint8_t(page_control)),
               255, s.target());
    const Bytes& d = r.data;
    // The length byte does not count itself, hence the 1. A 4-byte header, an 8-byte descriptor
    // and a 16-byte page report 27 and occupy 28 bytes. The minimum covers a drive that announces
    // more than it transferred.
    const std::size_t length = std::min<std::size_t>(d[0] + 1u, d.size());
    static const char* const kControls[] = {"current", "changeable", "default", "saved"};
    std::string text = fmt::format("MODE SENSE(6), page 0x{:02X}, {} values: {} bytes\n", page,
                                   kControls[page_control], length);
    text += fmt::format(
        "Header: mode data length {}, medium type 0x{:02x}, device-specific 0x{:02x}, "
        "block descriptor length {}\n",
        d[0], d[1], d[2], d[3]);
    Json j;
    j["page_control"] = kControls[page_control];
    j["header"] = {{"mode_data_length", d[0]},
                   {"medium_type", d[1]},
                   {"device_specific", d[2]},
                   {"block_descriptor_length", d[3]}};
    std::size_t at = 4;
    // Decodes the first block descriptor: density in byte 0, a 24-bit block count in bytes 1 to 3
    // and a 24-bit block length in bytes 5 to 7. Byte 4 is reserved. The position then moves by
    // the announced length, which also passes over further descriptors.
    if (d[3] >= 8 && at + 8 <= length) {
        const std::uint32_t blocks =
            (std::uint32_t(d[at + 1]) << 16) | (d[at + 2] << 8) | d[at + 3];
        const std::uint32_t block_length =
            (std::uint32_t(d[at + 5]) << 16) | (d[at + 6] << 8) | d[at + 7];
        j["block_descriptor"] = {
            {"density", d[at]}, {"blocks", blocks}, {"block_length", block_length}};
        text += fmt::format("Block descriptor: density 0x{:02x}, {} blocks, block length {}\n",
                            d[at], blocks, block_length);
        at += d[3];
    }
    Json pages = Json::array();
    // Walks the pages by their own length bytes. Two bytes must remain before the length can be
    // read, and since a page takes at least those two, the position advances on every pass. A page
    // announced as 14 bytes long takes 16.
    while (at + 2 <= length) {
        const std::size_t size = 2u + d[at + 1];
        // The last page was cut off by the allocation length or by the drive. It is left out of
        // the decoded pages, but its bytes still appear in "data".
        if (at + size > length)
            break;
        pages.push_back(decode_page(Bytes(d.begin() + at, d.begin() + at + size), text));
        at += size;
    }
    j["pages"] = pages;
    j["data"] = hex_spaced(d.data(), length);
    if (s.options().json)
        print_json(j);
    else
        print(text);
}

// Copies `count` blocks from `lba` to `out`, in requests no larger than one transfer. The summary
// goes wherever message_stream() keeps it apart from the data.
void cmd_read(Session& s, std::uint32_t lba, std::uint32_t count, std::uint32_t block,
              OutputFile& out) {
    check_read(lba, count, block);
    const std::string& file = out.path();
    const std::uint8_t target = s.target();
    s.start_unit(target);
    // 2048 is treated as the length already in force, so the drive's setting is changed only for
    // the longer blocks. It has to happen before the first read, because READ(10) counts blocks
    // and not bytes.
    if (block != 2048)
        set_block_size(s, block, target);
    Progress progress("read", std::uint64_t(count) * block);
    const std::uint32_t step = blocks_per_request(block);
    for (std::uint32_t done = 0; done < count;) {
        // The last request takes what is left: with a step of 32, a count of 70 is read as 32, 32
        // and 6. Because of check_read(), lba + done does not pass 0xFFFFFFFF.
        const std::uint32_t n = std::min(step, count - done);
        platform::ScsiResult r =
            s.must(fmt::format("READ(10) of {} blocks at LBA {}", n, lba + done),
                   cdb::read10(lba + done, std::uint16_t(n)), n * block, target);
        out.write(r.data.data(), std::size_t(n) * block);
        done += n;
        progress.update(std::uint64_t(done) * block);
    }
    progress.finish();
    // Reached only when all blocks have been written; an exception during the loop leaves the
    // output uncommitted.
    out.commit();
    const std::uint64_t bytes = std::uint64_t(count) * block;
    if (s.options().json)
        std::fprintf(message_stream(out), "%s\n",
                     Json({{"lba", lba},
                           {"count", count},
                           {"block", block},
                           {"bytes", bytes},
                           {"file", file}})
                         .dump()
                         .c_str());
    else
        std::fprintf(message_stream(out),
                     "read %u block%s of %u bytes from LBA %u (%llu bytes) to %s\n", count,
                     count == 1 ? "" : "s", block, lba, static_cast<unsigned long long>(bytes),
                     file == "-" ? "stdout" : file.c_str());
}

// Writes the data tracks one after another into a single output, in the order of the table of
// contents, and leaves audio tracks out. The track list in the report says how many blocks came
// from each, which is what is needed to find a track inside the file.
void cmd_dump(Session& s, OutputFile& out, std::uint32_t block) {
    check_block(block);
    const std::string& file = out.path();
    const std::uint8_t target = s.target();
    s.start_unit(target);
    Toc toc = read_toc(s, target);
    std::vector<const TocTrack*> data;
    std::uint64_t total = 0;
    for (const TocTrack& t : toc.tracks)
        if (t.is_data()) {
            // The pointers refer to elements of toc.tracks, so `toc` has to stay alive and its
            // track list unchanged until the loop below has finished.
            data.push_back(&t);
            // Counts up to the next track's start, gap included, so the total is an upper bound.
            // `written` can end below it when a gap is skipped, and the final report uses
            // `written`.
            total += std::uint64_t(toc.end_of(t.number) - t.lba) * block;
        }
    if (data.empty())
        throw DeviceError("the disc has no data track to dump");
    if (block != 2048)
        set_block_size(s, block, target);

    // The table of contents gives where each track starts, not where its data ends: a data
    // track followed by audio ends before the audio track's pregap, and the last track of a
    // session before the session's lead-out. Blocks the drive refuses within that distance
    // of the next track are that gap; anywhere else a refusal is a read failure.
    constexpr std::int32_t kLongestGap = devices::kSecondSessionGap;
    Progress progress("dump", total);
    std::uint64_t written = 0;
    Json tracks = Json::array();
    std::string text;
    const std::uint32_t step = blocks_per_request(block);
    for (const TocTrack* t : data) {
        const std::int32_t end = toc.end_of(t->number);
        std::int32_t lba = t->lba;
        while (lba < end) {
            const std::uint32_t n = std::min<std::uint32_t>(step, std::uint32_t(end - lba));
            // Uses send() and not must(), because a refusal is not yet an error here: it may just
            // be the gap after the data.
            platform::ScsiResult r =
                s.send(cdb::read10(std::uint32_t(lba), std::uint16_t(n)), n * block, target);
            if (r.ok()) {
                out.write(r.data.data(), std::size_t(n) * block);
                lba += static_cast<std::int32_t>(n);
                written += std::uint64_t(n) * block;
                progress.update(written);
                continue;
            }
            // Find the first block that cannot be read.
            std::int32_t b = lba;
            platform::ScsiResult one;
            // A refused request does not say here how much of it was readable, so its blocks are
            // repeated singly. Those that succeed are written at once, in order, which leaves `b`
            // at the first block that really fails.
            for (; b < lba + static_cast<std::int32_t>(n); ++b) {
                one = s.send(cdb::read10(std::uint32_t(b), 1), block, target);
                if (!one.ok())
                    break;
                out.write(one.data.data(), block);
                written += block;
            }
            if (b == lba + static_cast<std::int32_t>(n)) {  // the blocks read one at a time
                lba = b;
                continue;
            }
            // A refusal counts as the end of the data only within the longest gap of the next
            // track. With the end at 20000 and `b` at 19850 the distance is 150 blocks. A track
            // that runs up to the disc's lead-out has no next track to explain a gap, so any
            // refusal there is an error.
            if (end - b > kLongestGap || end == toc.leadout)
                throw DeviceError(fmt::format("READ(10) at LBA {} of track {} failed: {}", b,
                                              t->number, describe_failure(one)));
            // Stopping at the first refused block makes lba - t->lba equal to the number of blocks
            // written for this track. The break ends only this track, and the outer loop goes on
            // with the next.
            lba = b;
            break;
        }
        const std::int32_t blocks = lba - t->lba;
        tracks.push_back({{"track", t->number}, {"lba", t->lba}, {"blocks", blocks}});
        text += fmt::format("track {}: {} blocks from LBA {}\n", t->number, blocks, t->lba);
    }
    progress.finish();
    out.commit();
    if (s.options().json)
        std::fprintf(
            message_stream(out), "%s\n",
            Json({{"tracks", tracks}, {"block", block}, {"bytes", written}, {"file", file}})
                .dump()
                .c_str());
    else
        std::fprintf(message_stream(out), "%sdumped %llu bytes (%u-byte blocks) to %s\n",
                     text.c_str(), static_cast<unsigned long long>(written), block,
                     file == "-" ? "stdout" : file.c_str());
}

// Checks the play options as far as possible without a disc; whether a track exists and holds
// audio is tested in cmd_play(). That function parses the same strings again and relies on the
// limits enforced here.
void check_play_options(const PlayOptions& o) {
    // Counts how many of the three ways to name a range were used, so that none at all and two at
    // once are refused by the same test.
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
        // Compared as block addresses, which gives one number per address. An end equal to the
        // start is accepted.
        if (devices::msf_to_lba(b) < devices::msf_to_lba(a))
            throw UsageError(fmt::format("--msf {}: the end comes before the start", o.msf));
    }
    if (!o.lba.empty()) {
        const auto plus = o.lba.find('+');
        if (plus == std::string::npos)
            throw UsageError("--lba takes START+COUNT, as 450+300");
        // The limit comes to 449849: 99:59:74 is frame 449999, less the 150 frames that precede
        // LBA 0. Staying below it also lets cmd_play() narrow the number to a signed 32-bit
        // address.
        if (parse_number(o.lba.substr(0, plus), "--lba start") > std::uint64_t(kLastPlayLba))
            throw UsageError(fmt::format("--lba start is at most {} (99:59:74)", kLastPlayLba));
        // The count field of the command has 16 bits. Without this test 65536 would be cut to 0
        // when the command is built.
        if (parse_number(o.lba.substr(plus + 1), "--lba count") > 0xFFFF)
            throw UsageError("--lba count is at most 65535 blocks (PLAY AUDIO(10))");
    }
    if (!o.volume.empty()) {
        const auto comma = o.volume.find(',');
        if (comma == std::string::npos)
            throw UsageError("--volume takes L,R, each 0 to 255");
        if (parse_number(o.volume.substr(0, comma), "--volume left") > 255 ||
            parse_number(o.volume.substr(comma + 1), "--volume right") > 255)
            throw UsageError("--volume takes L,R, each 0 to 255");
    }
}

// Plays a range and follows it to its end. The command is built first, then volume and recording
// are set up, and only then is the play started, since it runs on its own while the loop below
// advances virtual time and asks for the position.
void cmd_play(Session& s, const PlayOptions& o, OutputFile* wav_file) {
    check_play_options(o);
    const std::uint8_t target = s.target();
    s.start_unit(target);
    Toc toc = read_toc(s, target);
    // Whichever way the range was given, it is also kept as block addresses, for the time limit of
    // the loop and for the report.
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
        start = devices::msf_to_lba(a);
        end = devices::msf_to_lba(b);
        cdb = cdb::play_audio_msf(a, b);
    } else {
        const auto plus = o.lba.find('+');
        start = static_cast<std::int32_t>(parse_number(o.lba.substr(0, plus), "--lba start"));
        const auto count =
            static_cast<std::int32_t>(parse_number(o.lba.substr(plus + 1), "--lba count"));
        end = start + count;
        cdb = cdb::play_audio10(std::uint32_t(start), std::uint16_t(count));
    }
    // The drive's audio settings are left alone unless one of these options was given. With only
    // `swap`, both volumes are set to 255, the top of their range.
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
        // The sink is attached before PLAY AUDIO is sent, so the recording includes the first
        // frames of the play.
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
    // Allows the play its nominal time at 75 blocks a second plus a minute for seeking and
    // starting. 300 blocks give 4 + 60 = 64 seconds. This is virtual time, so a slow host does not
    // use it up, and the loop ends even if the drive never reports completion.
    const platform::Nanos limit =
        virtual_start + platform::Nanos(std::max(end - start, 0)) * platform::kSecond / 75 +
        60 * platform::kSecond;
    Json positions = Json::array();
    // 0x11 is the audio status for a play in progress. Starting from it means that a loop which
    // ends by the time limit is recognised afterwards as a play that did not finish.
    std::uint8_t status = 0x11;
    platform::Nanos last_line = 0;
    while (s.machine().clock().now() < limit) {
        if (pacing) {
            // Virtual time in small steps, each held back until the wall clock has caught up.
            for (int i = 0; i < 5; ++i) {
                // Five steps of 50 ms make up the same quarter second as the unpaced branch, but
                // the waits are short, so recorded or monitored sound is not held back in larger
                // pieces.
                s.machine().run_for(poll / 5);
                const platform::Nanos wait = pacing->wall_until(s.machine().clock().now());
                std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
            }
        } else {
            // Without pacing nothing waits for the wall clock, so a long track is over as soon as
            // the host has computed it.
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
            print(fmt::format("\r  {:<9} track {:2} index {:x}  at {}", audio_status_name(status),
                              p.track, p.index, msf_text(p.absolute_msf)));
            // The line ends without a newline, so a line-buffered stdout would hold it back until
            // later.
            std::fflush(stdout);
        } else if (now - last_line >= platform::kSecond || status != 0x11) {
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
    // The drive must stop delivering samples before the writer is closed and, at the end of the
    // function, destroyed.
    s.rig().drive(target).set_pcm_sink(nullptr);
    std::size_t frames = 0;
    // Thrown before close_wav(), so a recording of an unfinished play is not committed.
    if (status == 0x11)
        throw DeviceError("the play did not end in the time it should take");
    if (wav) {
        // The count is taken while the writer is still open, and it stays 0 in the JSON report
        // when nothing was recorded.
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
    print(fmt::format("played {} to {} ({:.2f} s of disc time), status {}\n",
                      msf_text(devices::lba_to_msf(start)), msf_text(devices::lba_to_msf(end)),
                      (end - start) / 75.0, audio_status_name(status)));
    if (wav)
        print(fmt::format("wrote {} frames ({:.2f} s, 16-bit stereo 44.1 kHz) to {}\n", frames,
                          frames / 44100.0, o.wav));
}

// Answers one of three questions about the Q sub-channel. The argument checks come before
// start_unit(), so a wrong combination is refused without drive access.
void cmd_subchannel(Session& s, bool msf, const std::string& format, std::optional<int> track) {
    if (format != "position" && format != "mcn" && format != "isrc")
        throw UsageError("--format must be position, mcn or isrc, not '" + format + "'");
    // The range is that of track numbers on a disc, and it also makes the later narrowing to one
    // byte lossless.
    if (track && (*track < 1 || *track > 99))
        throw UsageError("--track must be 1 to 99");
    if (track && format != "isrc")
        throw UsageError("--track goes with --format isrc");
    const std::uint8_t target = s.target();
    s.start_unit(target);
    if (format == "position") {
        // `msf` selects the form the drive is asked for, so only the matching pair of fields is
        // reported below.
        Position p = read_position(s, msf, target);
        Json j = {{"audio_status", p.audio_status},
                  {"audio_status_name", audio_status_name(p.audio_status)},
                  {"adr", p.adr},
                  {"control", p.control},
                  {"track", p.track},
                  {"index", p.index}};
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
        print(fmt::format("Track {}, index {:x}, ADR {}, control 0x{:x}\n", p.track, p.index, p.adr,
                          p.control));
        if (msf)
            print(fmt::format("Absolute {}, track-relative {}\n", msf_text(p.absolute_msf),
                              msf_text(p.relative_msf)));
        else
            print(fmt::format("Absolute LBA {}, track-relative {}\n", p.absolute, p.relative));
    } else if (format == "mcn") {
        std::optional<std::string> mcn = read_mcn(s, target);
        if (s.options().json)
            return print_json({{"mcn", mcn ? Json(*mcn) : Json(nullptr)}});
        print(fmt::format("Media catalogue number: {}\n", mcn ? *mcn : "none"));
    } else {
        // Without --track, 0 is passed on as the track. The report uses the number in the answer,
        // not the one requested.
        Isrc isrc = read_isrc(s, std::uint8_t(track.value_or(0)), target);
        if (s.options().json)
            return print_json(
                {{"track", isrc.track}, {"isrc", isrc.code ? Json(*isrc.code) : Json(nullptr)}});
        print(fmt::format("Track {} ISRC: {}\n", isrc.track, isrc.code ? *isrc.code : "none"));
    }
}

// Carries out one tray or lock action. The last branch has no test of its own: any string other
// than eject, load or lock is handled as unlock, so callers must pass only the four known names.
void cmd_unit(Session& s, const std::string& action) {
    const std::uint8_t target = s.target();
    // The result is not looked at, so an empty drive or an open tray does not stop "load" from
    // being sent.
    s.start_unit(target);
    std::string done;
    if (action == "eject") {
        // The two flags become bits 0 and 1 of byte 4: eject sends 2, stop with load/eject set,
        // and load sends 3, start with load/eject set.
        s.must("eject (START STOP UNIT)", cdb::start_stop_unit(false, true), 0, target);
        done = "ejected: the tray is open";
    } else if (action == "load") {
        s.must("load (START STOP UNIT)", cdb::start_stop_unit(true, true), 0, target);
        done = "loaded: the disc is spun up and its table of contents read";
    } else if (action == "lock") {
        // The flag converts to the byte 1, which sets the prevent bit; unlock sends 0.
        s.must("lock (PREVENT ALLOW MEDIUM REMOVAL)", cdb::prevent_allow(true), 0, target);
        done = "locked: the drive refuses to eject";
    } else {
        s.must("unlock (PREVENT ALLOW MEDIUM REMOVAL)", cdb::prevent_allow(false), 0, target);
        done = "unlocked: the disc may be ejected";
    }
    if (s.options().json)
        print_json({{"action", action}, {"target", target}, {"ok", true}});
    else
        print(fmt::format("drive {}: {}\n", target, done));
}

// Turns the words of a raw command line into a request without needing a drive. `in` is optional
// so that an explicit 0 can be told from an absent option when it is combined with output data.
RawRequest parse_raw(const std::vector<std::string>& cdb_words, std::optional<std::uint32_t> in,
                     const std::string& out_hex) {
    RawRequest r;
    r.cdb = parse_hex(cdb_words, "the CDB");
    // These are the command lengths the tool accepts; the opcode is not compared with the length.
    if (r.cdb.size() != 6 && r.cdb.size() != 10 && r.cdb.size() != 12)
        throw UsageError(fmt::format("a CDB is 6, 10 or 12 bytes, not {}", r.cdb.size()));
    if (in && !out_hex.empty())
        throw UsageError("--in and --out-data cannot go together (one data phase)");
    if (in) {
        if (*in > 0x100000)
            throw UsageError("--in is at most 1048576 bytes");
        r.in = *in;
    }
    // The option is a single string, so it is wrapped in a one-element list for the parser that
    // also reads the command's words.
    if (!out_hex.empty())
        r.out = parse_hex({out_hex}, "--out-data");
    return r;
}

// Sends the request as given, choosing the direction by whether there is output data; a request
// with none goes out as a read of `in` bytes.
void cmd_raw(Session& s, const RawRequest& request) {
    const std::uint8_t target = s.target();
    s.start_unit(target);
    platform::ScsiResult r = request.out.empty() ? s.send(request.cdb, request.in, target)
                                                 : s.send_out(request.cdb, request.out, target);
    // The result is printed before its status is tested, so a failed command still shows its full
    // record, and the exception then tells the caller that it failed.
    if (s.options().json)
        print_json(request_record(1, target, request.cdb, r));
    else
        print(request_text(request.cdb, r));
    if (!r.ok())
        throw DeviceError("the command failed: " + describe_failure(r));
}

}  // namespace kova::cli
