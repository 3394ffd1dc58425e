// `kova read`: blocks to a file (READ(10)), in any of the three block sizes.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/cdb.h"
#include "tools/cli/command.h"
#include "tools/cli/commands.h"
#include "tools/cli/output.h"
#include "tools/cli/scsi.h"

namespace kova::cli {

namespace {

// Copies a run of blocks from the disc to a file or stdout, in requests of limited size. The check
// validates the numbers and opens the output; cmd_read then sets the block size, loops over
// READ(10), and commits the output once the last block is written. An exception on the way leaves
// the output uncommitted, so a regular target file keeps its old contents.
void check_read(std::uint32_t lba, std::uint32_t count, std::uint32_t block) {
    check_block(block);
    if (count == 0)
        throw UsageError("COUNT must be at least 1");
    // Added in 64 bits, as a 32-bit sum would wrap. LBA 0xFFFFFFFF with COUNT 1 gives exactly
    // 0x100000000 and passes; COUNT 2 is refused.
    if (std::uint64_t(lba) + count > 0x100000000ull)
        throw UsageError(
            fmt::format("LBA {} + COUNT {} runs past the last address READ(10) "
                        "can carry (0xFFFFFFFF)",
                        lba, count));
}

void cmd_read(Session& s, std::uint32_t lba, std::uint32_t count, std::uint32_t block,
              OutputFile& out) {
    const std::string& file = out.path();
    const std::uint8_t target = s.target();
    s.start_unit(target);
    // For 2048 no block size is set: the drive is taken to be at that size already.
    if (block != 2048)
        set_block_size(s, block, target);
    Progress progress("read", std::uint64_t(count) * block);
    const std::uint32_t step = blocks_per_request(block);
    for (std::uint32_t done = 0; done < count;) {
        // The last request takes what is left: with a step of 20, COUNT 50 is read as 20, 20 and
        // 10.
        const std::uint32_t n = std::min(step, count - done);
        platform::ScsiResult r =
            s.must(fmt::format("READ(10) of {} blocks at LBA {}", n, lba + done),
                   cdb::read10(lba + done, std::uint16_t(n)), n * block, target);
        out.write(r.data.data(), std::size_t(n) * block);
        done += n;
        progress.update(std::uint64_t(done) * block);
    }
    progress.finish();
    // Committed before the message, so success is reported only once the data is in place.
    out.commit();
    // Needs 64 bits: 2,000,000 blocks of 2352 bytes are 4,704,000,000 bytes.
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

struct ReadOptions {
    std::uint32_t lba = 0;
    std::uint32_t count = 0;
    std::uint32_t block = 2048;
    std::string file;
    std::unique_ptr<OutputFile> output;  // created by the check, before the machine
};

void add_read(Commands& c) {
    Subcommand read = c.add("read", "read blocks to a file (READ(10))");
    auto o = std::make_shared<ReadOptions>();
    read.option("LBA", o->lba, "first block", kRequired)
        .option("COUNT", o->count, "number of blocks", kRequired)
        .option("--block", o->block, "block size: 2048, 2340 or 2352 (set through MODE SELECT)",
                kShowDefault)
        .option("-o,--output", o->file, "output file ('-' for stdout)", kRequired);
    read.runs([o](Session& s) { cmd_read(s, o->lba, o->count, o->block, *o->output); },
              [o] {
                  // Bad numbers throw here before the output exists, so they leave no temporary
                  // file. The command dereferences `output`, which this check must have set.
                  check_read(o->lba, o->count, o->block);
                  o->output = std::make_unique<OutputFile>(o->file);
              });
}

const CommandRegistration registration{70, add_read};

}  // namespace

}  // namespace kova::cli
