// The kova commands. Each prints its answer (text, or one JSON document with --json) on
// stdout and throws UsageError, DeviceError or ImageError for the exit statuses 2, 1 and 3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/session.h"

namespace kova::cli {

void cmd_info(Session& s);
void cmd_toc(Session& s, bool msf, bool sessions);
void cmd_capacity(Session& s);
void cmd_inquiry(Session& s);
void cmd_modes(Session& s, const std::string& page, unsigned page_control);
void cmd_read(Session& s, std::uint32_t lba, std::uint32_t count, std::uint32_t block,
              const std::string& file);
void cmd_dump(Session& s, const std::string& file, std::uint32_t block);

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
void cmd_play(Session& s, const PlayOptions& o);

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
