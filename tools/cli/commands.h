// The kova commands. Each prints its answer (text, or one JSON document with --json) on
// stdout and throws UsageError, DeviceError, ImageError or WriteError for the exit statuses
// 2, 1, 3 and 4.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/wav_writer.h"
#include "tools/cli/output_file.h"
#include "tools/cli/session.h"

namespace kova::cli {

void cmd_info(Session& s);
void cmd_toc(Session& s, bool msf, bool sessions);
void cmd_capacity(Session& s);
void cmd_inquiry(Session& s);
void cmd_modes(Session& s, const std::string& page, unsigned page_control);
// Usage checks made before the machine is built; they throw UsageError.
void check_block(std::uint32_t block);
void check_read(std::uint32_t lba, std::uint32_t count, std::uint32_t block);

// `out` is created before the machine is built and committed only when every block is in it.
void cmd_read(Session& s, std::uint32_t lba, std::uint32_t count, std::uint32_t block,
              OutputFile& out);
void cmd_dump(Session& s, OutputFile& out, std::uint32_t block);

// A WAV writer on `file`'s scratch path, and its end: WriteError when the data did not all
// reach the file, else `file` is committed.
std::unique_ptr<devices::WavWriter> open_wav(OutputFile& file);
void close_wav(devices::WavWriter& wav, OutputFile& file);

struct PlayOptions {
    std::optional<int> track;
    std::string msf;  // "MM:SS:FF-MM:SS:FF"
    std::string lba;  // "START+COUNT"
    std::string wav;
    std::string volume;  // "L,R"
    bool swap = false;
    bool realtime = false;
};
void check_play_options(const PlayOptions& o);
// `wav` (Use::ByName) receives the drive's output when --wav was given.
void cmd_play(Session& s, const PlayOptions& o, OutputFile* wav);

void cmd_subchannel(Session& s, bool msf, const std::string& format, std::optional<int> track);
// eject, load, lock, unlock.
void cmd_unit(Session& s, const std::string& action);

struct RawRequest {
    std::vector<std::uint8_t> cdb;
    std::uint32_t in = 0;
    std::vector<std::uint8_t> out;
};
RawRequest parse_raw(const std::vector<std::string>& cdb_words, std::optional<std::uint32_t> in,
                     const std::string& out_hex);
void cmd_raw(Session& s, const RawRequest& request);

}  // namespace kova::cli
