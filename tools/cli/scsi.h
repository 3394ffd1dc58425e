// SCSI-2 CD-ROM commands sent as the class driver sends them (tools/cdb.h builds them), and
// the answers decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/disc.h"
#include "tools/cdb.h"
#include "tools/cli/session.h"

namespace kova::cli {

using Bytes = std::vector<std::uint8_t>;

// The class driver's largest transfer is what the driver told the port driver.
constexpr std::uint32_t kMaxTransfer = 0xC000;

using cdb::be16;
using cdb::be32;
std::string msf_text(devices::Msf m);  // "MM:SS:FF"
// "MM:SS:FF", with a clear usage error otherwise.
devices::Msf parse_msf(const std::string& text);

struct TocTrack {
    int number = 0;
    std::uint8_t adr = 0, control = 0;
    std::int32_t lba = 0;
    devices::Msf msf;
    bool is_data() const { return (control & devices::kControlData) != 0; }
};

struct Toc {
    int first = 0, last = 0;
    std::vector<TocTrack> tracks;
    std::int32_t leadout = 0;
    std::uint8_t leadout_point = 0;
    devices::Msf leadout_msf;
    const TocTrack* track(int number) const;
    // First block after track `number` (the next track's start, or the lead-out).
    std::int32_t end_of(int number) const;
};

struct SessionInfo {
    int first = 0, last = 0;
    int last_first_track = 0;
    std::uint8_t adr = 0, control = 0;
    std::int32_t last_start = 0;
};

struct Inquiry {
    std::uint8_t device_type = 0, qualifier = 0, version = 0, format = 0, additional = 0;
    bool removable = false;
    std::string vendor, product, revision;
    Bytes raw;
};

struct Capacity {
    std::uint32_t last_lba = 0, block_length = 0;
};

struct Position {
    std::uint8_t audio_status = 0;
    std::uint8_t adr = 0, control = 0, track = 0, index = 0;
    std::int32_t absolute = 0, relative = 0;  // block form
    devices::Msf absolute_msf, relative_msf;  // MSF form
};

// Reading the disc description through the driver; each throws DeviceError on failure.
// In MSF form the addresses are the drive's minutes, seconds and frames (and `lba` follows
// from them); in block form the block numbers (and `msf` follows).
Toc read_toc(Session& s, std::uint8_t target = 0, bool msf = false);
SessionInfo read_sessions(Session& s, std::uint8_t target = 0);
Inquiry read_inquiry(Session& s, std::uint8_t target = 0);
Capacity read_capacity(Session& s, std::uint8_t target = 0);
Position read_position(Session& s, bool msf, std::uint8_t target = 0);
std::optional<std::string> read_mcn(Session& s, std::uint8_t target = 0);
struct Isrc {
    int track = 0;
    std::optional<std::string> code;
};
Isrc read_isrc(Session& s, std::uint8_t track, std::uint8_t target = 0);

// Block size through MODE SELECT (a header and a block descriptor), as the class driver sets
// it for raw reads.
void set_block_size(Session& s, std::uint32_t block, std::uint8_t target = 0);
// Output routing and volume through MODE SELECT of page 0x0E, starting from the current page.
void set_audio_control(Session& s, bool swap, std::uint8_t left, std::uint8_t right,
                       std::uint8_t target = 0);

std::string audio_status_name(std::uint8_t status);
std::string device_type_name(std::uint8_t type);

}  // namespace kova::cli
