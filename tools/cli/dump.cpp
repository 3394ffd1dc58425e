// `kova dump`: every data block of the disc to a file, with a progress bar on a terminal.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/cdb.h"
#include "tools/cli/command.h"
#include "tools/cli/commands.h"
#include "tools/cli/output.h"
#include "tools/cli/scsi.h"

namespace kova::cli {

namespace {

void cmd_dump(Session& s, OutputFile& out, std::uint32_t block) {
    const std::string& file = out.path();
    const std::uint8_t target = s.target();
    s.start_unit(target);
    Toc toc = read_toc(s, target);
    std::vector<const TocTrack*> data;
    std::uint64_t total = 0;
    for (const TocTrack& t : toc.tracks)
        if (t.is_data()) {
            data.push_back(&t);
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
            if (end - b > kLongestGap || end == toc.leadout)
                throw DeviceError(fmt::format("READ(10) at LBA {} of track {} failed: {}", b,
                                              t->number, describe_failure(one)));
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

struct DumpOptions {
    std::string file;
    std::uint32_t block = 2048;
    std::unique_ptr<OutputFile> output;  // created by the check, before the machine
};

void add_dump(Commands& c) {
    Subcommand dump =
        c.add("dump", "every data block of the disc to a file, with a progress bar on a terminal");
    auto o = std::make_shared<DumpOptions>();
    dump.option("-o,--output", o->file, "output file ('-' for stdout)", kRequired)
        .option("--block", o->block, "block size: 2048, 2340 or 2352", kShowDefault);
    dump.runs([o](Session& s) { cmd_dump(s, *o->output, o->block); },
              [o] {
                  check_block(o->block);
                  o->output = std::make_unique<OutputFile>(o->file);
              });
}

const CommandRegistration registration{80, add_dump};

}  // namespace

}  // namespace kova::cli
