// .iso images: one data track of 2048-byte blocks, or of raw 2352-byte frames.
#include <cstring>
#include <vector>

#include "devices/image_common.h"
#include "devices/image_disc.h"

namespace kova::devices {

using namespace image;

namespace {

// Turns one file into a single-track disc: it opens the file through a FileSet, picks the block
// size from its length and first 12 bytes, and hands the track to assemble.
bool has_sync(int fd) {
    std::uint8_t b[12];
    static const std::uint8_t sync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    return ::pread(fd, b, 12, 0) == 12 && std::memcmp(b, sync, 12) == 0;
}

}  // namespace

DiscPtr load_iso_image(const std::string& path) {
    FileSet files;
    const int f = files.add(path, path);
    const OpenFile& of = files.files[static_cast<std::size_t>(f)];
    if (of.size == 0) {
        fail(path, "the image is empty");
    }
    ImageTrack t;
    t.number = 1;
    t.mode = TrackMode::Mode1;
    t.control = kControlData;
    // Both tests are needed: 301056 bytes is 128 frames of 2352 but also 147 blocks of 2048, so
    // the leading sync pattern has to decide.
    t.block_size = (of.size % kFrameSize == 0 && has_sync(of.fd)) ? kFrameSize : kUserSize;
    t.segments.push_back({f, 0, whole_blocks(path, of, 0, t.block_size)});
    std::vector<ImageTrack> tracks{t};
    return assemble(path, std::move(tracks), "", std::nullopt, files);
}

}  // namespace kova::devices
