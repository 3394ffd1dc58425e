// What the image fuzz target (fuzz_image, tests/fuzz/fuzz_target.cpp) does with one input, shared
// with the corpus replay (tests/reliability/fuzz_replay_test.cpp). Returns an empty string when the
// input kept every promise, else what broke.
//
// An input is an image file as a user might hand it to `kova --image`: the first byte chooses
// its kind (% 4: .cue, .toc, .nrg, .iso), for a cue sheet or a .toc file the next two bytes
// (low first) the size of the data file beside it, "a.bin", in 588-byte units (up to 2.4 MB,
// written sparse), and the rest is the file itself. The files are written to a folder of the
// process's own under the temporary folder and loaded as the program loads them.
//
// Checked: the load either refuses the image with DiscImageError (the program's exit 3 with a
// message) or gives a disc with at least one session and one track, tracks in ascending order
// starting inside the disc, and a lead-out no further than a disc can hold (450,000 blocks);
// the first and last block of each track and the block before the lead-out can be asked for
// (ASan watches the reads). Any other exception is a fault: the program would not name the
// image's problem.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "devices/image_disc.h"

namespace kova::fuzz {

namespace image_fuzz {

// The process's own folder for the files, removed with what is in it when the process ends.
class Folder {
  public:
    Folder() {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kova-fuzz-image-XXXXXX";
        if (!mkdtemp(path_.data()))
            throw std::runtime_error("fuzz_image: cannot make a temporary folder");
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline const std::string& folder() {
    static const Folder dir;
    return dir.path();
}

inline bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size,
                       std::uint64_t length) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool good = (size == 0 || std::fwrite(data, 1, size, f) == size) && std::fflush(f) == 0 &&
                      ftruncate(fileno(f), static_cast<off_t>(length)) == 0;
    return std::fclose(f) == 0 && good;
}

inline std::string check_disc(const devices::Disc& disc) {
    const devices::DiscLayout& l = disc.layout();
    if (l.sessions.empty() || l.tracks.empty())
        return fmt::format("a disc of {} sessions and {} tracks", l.sessions.size(),
                           l.tracks.size());
    const std::int32_t leadout = l.leadout();
    if (leadout < 0 || leadout > 450000)
        return fmt::format("a lead-out at block {}", leadout);
    std::vector<std::uint8_t> frame(2352);
    for (std::size_t i = 0; i < l.tracks.size(); ++i) {
        const devices::Track& t = l.tracks[i];
        if (t.start < 0 || t.start >= leadout || t.length < 0)
            return fmt::format("track {} at block {} of {} blocks, the lead-out at {}", t.number,
                               t.start, t.length, leadout);
        if (i > 0 && (t.start <= l.tracks[i - 1].start || t.number <= l.tracks[i - 1].number))
            return fmt::format("track {} at block {} after track {} at {}", t.number, t.start,
                               l.tracks[i - 1].number, l.tracks[i - 1].start);
        (void)disc.read_frame_data(t.start, frame.data());
        if (t.length > 0)
            (void)disc.read_frame_data(t.start + t.length - 1, frame.data());
    }
    (void)disc.read_frame_data(leadout - 1, frame.data());
    return {};
}

}  // namespace image_fuzz

inline std::string image_one(const std::uint8_t* data, std::size_t size) {
    static const char* const kinds[] = {".cue", ".toc", ".nrg", ".iso"};
    if (size == 0)
        return {};
    const unsigned kind = data[0] % 4;
    std::size_t at = 1;
    try {
        const std::string& dir = image_fuzz::folder();
        if (kind < 2) {
            const std::uint64_t units = size > 2 ? data[1] | data[2] << 8 : 0;
            at = 3;
            if (!image_fuzz::write_file(dir + "/a.bin", nullptr, 0, (units % 4096) * 588))
                return "cannot write the data file";
        }
        const std::string image = dir + "/disc" + kinds[kind];
        const std::uint8_t* body = data + std::min(at, size);
        const std::size_t length = size - std::min(at, size);
        if (!image_fuzz::write_file(image, body, length, length))
            return "cannot write the image";
        devices::DiscPtr disc;
        try {
            disc = devices::load_disc_image(image);
        } catch (const devices::DiscImageError&) {
            return {};  // refused with the image's problem named
        }
        if (!disc)
            return "the load gave no disc and no error";
        return image_fuzz::check_disc(*disc);
    } catch (const std::exception& e) {
        return std::string("exception other than DiscImageError: ") + e.what();
    }
}

}  // namespace kova::fuzz
