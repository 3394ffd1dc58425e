// `kova capacity`: the last block and the block length (READ CAPACITY).
#include <fmt/format.h>

#include <cstdint>

#include "tools/cli/command.h"
#include "tools/cli/commands.h"
#include "tools/cli/scsi.h"

namespace kova::cli {

namespace {

// Starts the unit before asking for its capacity, then derives both totals from the one answer, so
// the JSON and the text forms agree.
void cmd_capacity(Session& s) {
    s.start_unit(s.target());
    Capacity c = read_capacity(s, s.target());
    // Blocks count from 0, so a last address of 299 means 300 blocks and, at 2048 bytes each,
    // 614400 bytes (0.59 MiB). Widening comes before the addition: in 32 bits, 0xFFFFFFFF plus one
    // would wrap to 0.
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

void add_capacity(Commands& c) {
    c.add("capacity", "last block and block length (READ CAPACITY)").runs(cmd_capacity);
}

const CommandRegistration registration{40, add_capacity};

}  // namespace

}  // namespace kova::cli
