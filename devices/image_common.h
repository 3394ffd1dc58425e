// What the image loaders share (image_iso.cpp, image_cue.cpp, image_toc.cpp, image_nrg.cpp,
// each loading one format): the errors, what a disc can hold, the tracks as an image describes
// them, opening the image's files, and placing the tracks on the disc (image_disc.cpp, which
// also reads the blocks). Not for use outside devices/: image_disc.h is the loaders' interface.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/disc.h"
#include "devices/image_disc.h"

namespace kova::devices::image {

[[noreturn]] void fail(const std::string& path, const std::string& problem);

std::string lower(std::string s);
std::string extension(const std::string& path);
std::string directory_of(const std::string& path);

// Every address and length is held to what a disc can hold: MSF 00:00:00 to 99:59:74. Counts
// from files (sizes, offsets, sample counts) are checked against it before they are narrowed.
constexpr std::uint64_t kDiscBlocks = 100 * 60 * kFramesPerSecond;  // 450000
extern const std::string kDiscRange;

// `n` blocks as a block count, or an error naming `what` when no disc could hold them.
std::int32_t disc_blocks(const std::string& where, std::uint64_t n, const std::string& what);

// One run of a track's blocks: from a file, or zeros (pregap, silence) when `file` is -1.
struct Segment {
    int file = -1;
    std::uint64_t offset = 0;  // byte offset of the run's first block
    std::int32_t blocks = 0;
};

// A track as an image describes it, before it is placed on the disc.
struct ImageTrack {
    int number = 0;
    int session = 1;
    TrackMode mode = TrackMode::Mode1;
    int block_size = kUserSize;  // bytes per block in the file: 2048, 2324, 2336 or 2352
    std::uint8_t control = 0;
    std::string isrc;
    std::int32_t pregap = 0;  // leading blocks of `segments` that are index 0
    bool big_endian = false;  // audio stored with the high byte of each sample first
    std::vector<Segment> segments;
    std::int32_t blocks() const {
        std::int32_t n = 0;
        for (const Segment& s : segments) {
            n += s.blocks;
        }
        return n;
    }
    // Appends a run; a track never grows past what a disc holds, so blocks() cannot overflow.
    void add(const std::string& where, Segment s) {
        disc_blocks(where,
                    static_cast<std::uint64_t>(blocks()) + static_cast<std::uint64_t>(s.blocks),
                    "track " + std::to_string(number));
        segments.push_back(s);
    }
};

struct OpenFile {
    std::string path;
    int fd = -1;
    std::uint64_t size = 0;
};

// Opens `path` for reading without ever blocking: a FIFO or a device would hang a plain open
// (a FIFO until a writer comes) or stream forever, so anything but a regular file is refused
// after a non-blocking open, before a byte is read.
OpenFile open_file(const std::string& sheet, const std::string& path);

// Up to `n` bytes of the file at byte `at`, read on across short reads and interruptions
// until the file ends: how many were read, or -1 (errno set) when a read fails.
ssize_t read_at(int fd, std::uint64_t at, void* out, std::size_t n);

// The whole of a text sheet (.cue, .toc), opened as open_file opens images. Sheets are a few
// kilobytes; anything past kMaxSheet is not one.
std::string read_sheet(const std::string& path);

// Closes the files if a loader throws before the disc owns them.
struct FileSet {
    std::vector<OpenFile> files;
    std::map<std::string, int> index;
    ~FileSet() {
        for (const OpenFile& f : files) {
            if (f.fd >= 0) {
                ::close(f.fd);
            }
        }
    }
    int add(const std::string& sheet, const std::string& path) {
        if (auto it = index.find(path); it != index.end()) {
            return it->second;
        }
        files.push_back(open_file(sheet, path));
        return index[path] = static_cast<int>(files.size()) - 1;
    }
    std::vector<OpenFile> release() {
        std::vector<OpenFile> out = std::move(files);
        files.clear();
        return out;
    }
};

// Places the tracks on the disc: track 1 at LBA 0 after its 150-block pregap, each track
// after the one before it, each later session after the real gap.
DiscPtr assemble(const std::string& path, std::vector<ImageTrack> tracks, std::string mcn,
                 std::optional<std::uint8_t> disc_type, FileSet& files);

std::int32_t whole_blocks(const std::string& sheet, const OpenFile& f, std::uint64_t from,
                          int block_size);

std::optional<int> parse_int(const std::string& s);
// MM:SS:FF as a block count; minutes run to 99, as on a disc, so the result always fits.
std::optional<std::int32_t> parse_msf(const std::string& s);
inline constexpr const char* kMsfForm = " (MM:SS:FF, at most 99:59:74)";

// An image's names for its track modes (a sheet's words, a Nero mode byte): the mode and the
// block size stored in the file.
template <class Key>
using ModeTable = std::map<Key, std::pair<TrackMode, int>>;
using ModeWords = ModeTable<std::string>;

// The track mode and stored block size that `m` names in `modes`; false for none.
template <class Key>
bool look_up_mode(const ModeTable<Key>& modes, const Key& m, TrackMode& mode, int& size) {
    auto it = modes.find(m);
    if (it == modes.end()) {
        return false;
    }
    mode = it->second.first;
    size = it->second.second;
    return true;
}

}  // namespace kova::devices::image
