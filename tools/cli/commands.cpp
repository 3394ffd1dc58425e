/*
 * Wraps the output steps the commands share, turning failures into the error types that set the
 * exit status.
 */
#include "tools/cli/commands.h"

#include <fmt/format.h>

#include <stdexcept>

#include "tools/cli/scsi.h"

namespace kova::cli {

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}
void print_json(const Json& j) {
    print(j.dump() + "\n");
}

std::uint32_t blocks_per_request(std::uint32_t block) {
    // Rounds down, so a request never exceeds kMaxTransfer; `block` must not be 0.
    return kMaxTransfer / block;
}

std::FILE* message_stream(const OutputFile& out) {
    return out.is_stdout() ? stderr : stdout;
}

void check_block(std::uint32_t block) {
    if (block != 2048 && block != 2340 && block != 2352)
        throw UsageError(fmt::format("--block must be 2048, 2340 or 2352, not {}", block));
}

std::unique_ptr<devices::WavWriter> open_wav(OutputFile& file) {
    try {
        return std::make_unique<devices::WavWriter>(file.scratch_path());
    } catch (const std::runtime_error& e) {
        // Names the final path, since the scratch path would mean nothing to the user.
        throw WriteError(fmt::format("cannot write '{}': {}", file.path(), e.what()));
    }
}

void close_wav(devices::WavWriter& wav, OutputFile& file) {
    // Closing comes before the commit, so a failed write throws and leaves `file` uncommitted.
    if (!wav.close())
        throw WriteError(fmt::format("cannot write '{}': the write failed", file.path()));
    file.commit();
}

}  // namespace kova::cli
