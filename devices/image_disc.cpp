/*
 * Picks a loader by the path's extension, gives the loaders their file and parsing helpers, and
 * turns the tracks they describe into a disc whose 2352-byte frames are built from the files on
 * demand. A loader opens files and lists each track's runs of blocks; assemble then fixes the
 * start addresses and hands tracks and descriptors to the disc. A frame read goes from LBA to
 * track, to run, to byte offset, through one cached piece of file shared under a mutex, and the
 * frame is then completed around the block. Problems in an image throw while it is loaded, whereas
 * a block that cannot be read later is only reported as missing.
 */
#include "devices/image_disc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "devices/image_common.h"
#include "devices/sector.h"
#include "devices/synthetic_disc.h"
#include "platform/copy.h"

namespace kova::devices {
namespace image {

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
    throw DiscImageError(path + ": " + problem);
}

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string extension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: /a.b/disc has no extension, while
    // /a.b/Disc.CUE gives cue.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return {};
    }
    return lower(path.substr(dot + 1));
}

// The slash is kept so that a file name can be appended directly; a path without one gives an
// empty string, which leaves the name relative to the working directory.
std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Text for messages, to be kept in step with kDiscBlocks: 100 * 60 * 75 = 450000 blocks, the last
// of them at 99:59:74.
const std::string kDiscRange = "99:59:74, 450000 blocks";

// `n` blocks as a block count, or an error naming `what` when no disc could hold them.
std::int32_t disc_blocks(const std::string& where, std::uint64_t n, const std::string& what) {
    if (n > kDiscBlocks) {
        fail(where, what + " is " + std::to_string(n) + " blocks, more than a disc holds (" +
                        kDiscRange + ")");
    }
    return static_cast<std::int32_t>(n);
}

namespace {

// Owns the descriptors it is given and closes them when destroyed. `tracks_` runs parallel to the
// layout's tracks, with track n at n - 1, an order assemble enforces.
class FileDisc : public Disc {
  public:
    FileDisc(DiscLayout layout, std::vector<ImageTrack> tracks, std::vector<OpenFile> files,
             std::string description)
        : layout_(std::move(layout)),
          tracks_(std::move(tracks)),
          files_(std::move(files)),
          description_(std::move(description)) {}
    ~FileDisc() override {
        for (const OpenFile& f : files_) {
            if (f.fd >= 0) {
                ::close(f.fd);
            }
        }
    }
    const DiscLayout& layout() const override { return layout_; }
    std::string description() const override { return description_; }

    bool read_frame(std::int32_t lba, std::uint8_t* out) const override {
        return read(lba, out, false) != FrameRead::Missing;
    }
    // May answer WithoutParity, in which case the frame's EDC and parity are not filled in;
    // read_frame has them computed.
    FrameRead read_frame_data(std::int32_t lba, std::uint8_t* out) const override {
        return read(lba, out, true);
    }

  private:
    // With `lazy`, a frame synthesised from user data comes without its EDC and parity. The
    // block's bytes go from the file straight to their place in the frame, which is then
    // completed around them.
    FrameRead read(std::int32_t lba, std::uint8_t* out, bool lazy) const {
        const Track* t = layout_.track_at(lba);
        if (t == nullptr) {
            return FrameRead::Missing;
        }
        // Holds because assemble refuses tracks that are not numbered 1, 2, 3 in order.
        const ImageTrack& it = tracks_[static_cast<std::size_t>(t->number - 1)];
        const auto size = static_cast<std::size_t>(it.block_size);
        std::uint8_t* data = out + place_in_frame(it);
        // Counted from the start of the pregap, since the segments include it. For track 1 with a
        // start of 0 and a pregap of 150, LBA -10 is block 140.
        std::int32_t b = lba - (t->start - t->pregap);
        bool read_from_file = false;
        for (const Segment& s : it.segments) {
            // Steps over whole runs until `b` falls inside one: with 150 zero blocks before a file
            // run, block 160 is block 10 of the file run.
            if (b >= s.blocks) {
                b -= s.blocks;
                continue;
            }
            if (s.file >= 0) {
                if (!read_file(s.file, s.offset + static_cast<std::uint64_t>(b) * size, data,
                               size)) {
                    return FrameRead::Missing;  // the file shrank under us: an unreadable block
                }
                read_from_file = true;
            }
            break;
        }
        if (!read_from_file) {
            // Only the block's own bytes are cleared; complete_frame still adds what surrounds
            // them, just as for a block from the file.
            std::memset(data, 0, size);  // pregap or silence
        }
        return complete_frame(it, lba, out, lazy);
    }

    // Where a block of the file lies in its 2352-byte frame.
    static std::size_t place_in_frame(const ImageTrack& it) {
        // Audio and whole frames fill the frame from its first byte.
        if (it.mode == TrackMode::Audio || it.block_size == kFrameSize) {
            return 0;
        }
        if (it.block_size == 2336) {
            return 16;  // mode 2 without sync and header
        }
        // The block size outranks the mode here: a block of kForm2UserSize bytes goes to the mode
        // 2 position whatever mode the track names, matching the choice in complete_frame.
        return it.mode == TrackMode::Mode1 && it.block_size != sector::kForm2UserSize
                   ? sector::kMode1DataOffset
                   : sector::kMode2DataOffset;
    }

    // Files are read in aligned pieces, of which the last is kept: reading a disc in order
    // takes one system call per piece, and the memory stays that of one piece.
    static constexpr std::size_t kPiece = 128 * 1024;
    // A `file` of -1 marks the piece as empty. `size` is below kPiece when the file ends inside
    // the piece.
    struct Piece {
        int file = -1;
        std::uint64_t at = 0;
        std::size_t size = 0;
        // 64-byte aligned: the kernel copies into a buffer 16 bytes off a 32-byte boundary
        // about four times slower on this machine's processors.
        std::vector<std::uint8_t> storage;
        // The aligned start inside `storage`, set once by fill_piece. Resizing the storage or
        // copying the struct would leave it pointing at the wrong buffer.
        std::uint8_t* bytes = nullptr;
    };

    // The lock covers the copy as well as the refill, since another reader could replace the piece
    // in between. A block may span two pieces: block 55 of a 2352-byte image starts at 129360, so
    // 1712 bytes come from the first piece of 131072 and 640 from the next.
    bool read_file(int file, std::uint64_t at, std::uint8_t* out, std::size_t n) const {
        std::lock_guard<std::mutex> lock(mutex_);
        while (n > 0) {
            Piece& p = piece_;
            if (p.file != file || at < p.at || at >= p.at + p.size) {
                if (!fill_piece(file, at - at % kPiece)) {
                    return false;
                }
                // Needed after a short or empty refill: without it the subtraction below would
                // wrap around and copy far beyond the piece.
                if (at >= p.at + p.size) {
                    return false;  // past the end of the file
                }
            }
            const std::size_t k = std::min<std::size_t>(n, p.at + p.size - at);
            platform::copy_bytes(out, p.bytes + (at - p.at), k);
            out += k;
            at += k;
            n -= k;
        }
        return true;
    }

    // The caller must hold mutex_, and `at` must be a multiple of kPiece.
    bool fill_piece(int file, std::uint64_t at) const {
        Piece& p = piece_;
        // Emptied before the read, so that a failure cannot leave overwritten bytes labelled as
        // the old piece.
        p.file = -1;
        if (!p.bytes) {
            // The 64 spare bytes leave room for the shift: an address 16 past a boundary moves up
            // by 48, and the outer modulo turns a shift of 64 into 0.
            p.storage.resize(kPiece + 64);
            const auto base = reinterpret_cast<std::uintptr_t>(p.storage.data());
            p.bytes = p.storage.data() + ((64 - base % 64) % 64);
        }
        const ssize_t n = read_at(files_[static_cast<std::size_t>(file)].fd, at, p.bytes, kPiece);
        if (n < 0) {
            return false;
        }
        p.file = file;
        p.at = at;
        p.size = static_cast<std::size_t>(n);
        return true;
    }

    // The rest of the frame around the block's bytes, which lie where place_in_frame put them.
    static FrameRead complete_frame(const ImageTrack& it, std::int32_t lba, std::uint8_t* out,
                                    bool lazy) {
        // The swap comes before the whole-frame return below, or 2352-byte audio would leave with
        // its sample bytes in file order.
        if (it.mode == TrackMode::Audio && it.big_endian) {
            for (int i = 0; i < it.block_size; i += 2) {
                std::swap(out[i], out[i + 1]);
            }
        }
        if (it.block_size == kFrameSize) {
            return FrameRead::Whole;  // raw images pass through unchanged
        }
        if (it.mode == TrackMode::Audio) {
            std::memset(out + it.block_size, 0,
                        static_cast<std::size_t>(kFrameSize - it.block_size));
            return FrameRead::Whole;
        }
        // The file holds everything from byte 16 on, so just the sync and header in front are
        // written.
        if (it.block_size == 2336) {
            sector::write_sync(out);
            sector::write_header(out, lba, 2);
            return FrameRead::Whole;
        }
        const TrackMode mode =
            it.block_size == sector::kForm2UserSize ? TrackMode::Mode2Form2 : it.mode;
        // Points into `out` itself, so the encoder's input and output overlap, with the user data
        // already in its final place.
        const std::uint8_t* user = out + place_in_frame(it);
        // A false result means there is no parity left to add, so the frame is whole even for a
        // lazy read.
        if (!encode_data_frame_without_parity(mode, lba, user, out)) {
            return FrameRead::Whole;
        }
        if (!lazy) {
            sector::add_parity(out);
            return FrameRead::Whole;
        }
        return FrameRead::WithoutParity;
    }

    DiscLayout layout_;
    std::vector<ImageTrack> tracks_;
    std::vector<OpenFile> files_;
    std::string description_;
    mutable std::mutex mutex_;  // the piece is shared by every reader of the disc
    // Mutable because frames are read through const methods; mutex_ must be held to touch it.
    mutable Piece piece_;
};

}  // namespace

OpenFile open_file(const std::string& sheet, const std::string& path) {
    // c_str() would end at the NUL, and a different, shorter name would be opened.
    if (path.find('\0') != std::string::npos) {
        fail(sheet, "a file name holds a NUL byte ('" + path.substr(0, path.find('\0')) + "...')");
    }
    OpenFile f;
    f.path = path;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f.fd < 0) {
        fail(sheet, "cannot open '" + path + "': " + std::strerror(errno));
    }
    struct stat st {};
    // Checks the opened descriptor rather than the path, so the answer is about the very file that
    // will be read. It is closed by hand because no FileSet holds it yet.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f.fd);
        fail(sheet, "'" + path + "' is not a regular file");
    }
    // The size at opening is what loaders check track lengths against. A file that shrinks later
    // shows up as missing frames.
    f.size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

ssize_t read_at(int fd, std::uint64_t at, void* out, std::size_t n) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    while (done < n) {
        // pread takes its own offset and leaves the descriptor's position alone, so no seek is
        // needed between calls.
        const ssize_t r = ::pread(fd, bytes + done, n - done, static_cast<off_t>(at + done));
        if (r == 0) {
            break;
        }
        if (r < 0) {
            // A signal before any data came is no failure; the loop goes on with what is already
            // done.
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

std::string read_sheet(const std::string& path) {
    constexpr std::uint64_t kMaxSheet = 4 << 20;
    if (path.find('\0') != std::string::npos) {
        fail(path, "the file name holds a NUL byte");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fail(path, std::string("cannot open: ") + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(path, "not a regular file");
    }
    // Checked before the buffer is allocated, so a huge file costs no memory. The limit is 4 << 20
    // = 4194304 bytes.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSheet) {
        ::close(fd);
        fail(path, "is " + std::to_string(st.st_size) + " bytes, too large for a sheet (at most " +
                       std::to_string(kMaxSheet) + ")");
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t n = read_at(fd, 0, text.data(), text.size());
    // Saved at once, since close may overwrite errno.
    const int e = n < 0 ? errno : 0;
    ::close(fd);
    // Catches both a failed read (-1) and a short one; `e` is 0 for the short one, which selects
    // the message about shrinking.
    if (n != static_cast<ssize_t>(text.size())) {
        fail(path, e ? std::string("cannot read: ") + std::strerror(e)
                     : std::string("the file shrank while it was read"));
    }
    return text;
}

// Walks the tracks once, with `pos` as the first LBA after the track just placed. Descriptors
// leave `files` only in the last statement, so any failure before that lets the FileSet close
// them.
DiscPtr assemble(const std::string& path, std::vector<ImageTrack> tracks, std::string mcn,
                 std::optional<std::uint8_t> disc_type, FileSet& files) {
    if (tracks.empty()) {
        fail(path, "the image has no tracks");
    }
    if (tracks.size() > 99) {
        fail(path,
             "the image has " + std::to_string(tracks.size()) + " tracks; a disc holds at most 99");
    }
    DiscLayout layout;
    layout.mcn = std::move(mcn);
    std::int32_t pos = 0;
    bool xa = false;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        ImageTrack& it = tracks[i];
        if (it.number != static_cast<int>(i) + 1) {
            fail(path, "tracks are out of order: track " + std::to_string(it.number) +
                           " comes in place " + std::to_string(i + 1));
        }
        const bool first_of_session = i == 0 || it.session != tracks[i - 1].session;
        // The missing part is put in front as zeros: a pregap of 100 gets 50 more. Segments and
        // pregap grow by the same amount, so the track's length stays the same.
        if (first_of_session && it.pregap < kPregapFrames) {
            // The two-second pregap a disc always has before its first track is not in the file.
            it.segments.insert(it.segments.begin(), Segment{-1, 0, kPregapFrames - it.pregap});
            it.pregap = kPregapFrames;
        }
        Track t;
        t.number = it.number;
        t.session = it.session;
        t.control = it.control;
        t.mode = it.mode;
        t.isrc = it.isrc;
        t.pregap = it.pregap;
        t.length = it.blocks() - it.pregap;
        if (t.length <= 0) {
            fail(path, "track " + std::to_string(t.number) + " has no blocks after its pregap");
        }
        if (i == 0) {
            // Puts the start of track 1's pregap at LBA -150 whatever its length: a pregap of 150
            // starts the track at 0, one of 300 at 150.
            t.start = t.pregap - kPregapFrames;
        } else if (first_of_session) {
            if (it.session != tracks[i - 1].session + 1) {
                fail(path, "sessions are out of order at track " + std::to_string(t.number));
            }
            // Must come before the new session is pushed, while back() is still the one that just
            // ended.
            layout.sessions.back().leadout = pos;
            // With one session so far, the track opens the second; any later session gets the
            // other gap.
            const int gap = layout.sessions.size() == 1 ? kSecondSessionGap : kLaterSessionGap;
            // The gap already counts a 150-block pregap, so with exactly that the track starts at
            // pos + gap, and a longer pregap moves it further by the excess.
            t.start = pos + gap - kPregapFrames + t.pregap;
        } else {
            t.start = pos + t.pregap;
        }
        if (first_of_session) {
            Session s;
            s.number = it.session;
            s.first_track = t.number;
            layout.sessions.push_back(s);
        }
        // Set again for each track, so the session's last one remains.
        layout.sessions.back().last_track = t.number;
        xa = xa || t.mode == TrackMode::Mode2Form1 || t.mode == TrackMode::Mode2Form2;
        pos = t.start + t.length;
        layout.tracks.push_back(t);
    }
    // No later session follows to close the last one inside the loop.
    layout.sessions.back().leadout = pos;
    // A type given by the loader wins. Otherwise a second session or one mode 2 track is enough
    // for 0x20.
    layout.disc_type = disc_type ? *disc_type : (layout.sessions.size() > 1 || xa ? 0x20 : 0x00);
    if (std::string e = check_layout(layout); !e.empty()) {
        fail(path, e);
    }
    return std::make_shared<FileDisc>(std::move(layout), std::move(tracks), files.release(), path);
}

std::int32_t whole_blocks(const std::string& sheet, const OpenFile& f, std::uint64_t from,
                          int block_size) {
    // Must come first, or the unsigned subtraction below would wrap. A file ending exactly at
    // `from` passes and gives 0 blocks, which is left to the caller to judge.
    if (f.size < from) {
        fail(sheet, "'" + f.path + "' is shorter than the sheet says (" + std::to_string(f.size) +
                        " bytes, a track starts at byte " + std::to_string(from) + ")");
    }
    const std::uint64_t bytes = f.size - from;
    if (bytes % static_cast<std::uint64_t>(block_size) != 0) {
        fail(sheet, "'" + f.path + "' is truncated: it ends inside a " +
                        std::to_string(block_size) + "-byte block");
    }
    return disc_blocks(sheet, bytes / static_cast<std::uint64_t>(block_size),
                       "'" + f.path + "' from byte " + std::to_string(from));
}

std::optional<int> parse_int(const std::string& s) {
    // Digits only, so the result is never negative, and at most nine of them, so 999999999 still
    // fits an int. Leading zeros are fine: 01 is 1.
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit)) {
        return std::nullopt;
    }
    return std::stoi(s);
}

// A plain count without the disc's 150-block offset: 03:12:40 is (3 * 60 + 12) * 75 + 40 = 14440.
// Field widths are free, and a third colon fails because it lands in the frame field.
std::optional<std::int32_t> parse_msf(const std::string& s) {
    const auto c1 = s.find(':');
    const auto c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
    if (c2 == std::string::npos) {
        return std::nullopt;
    }
    const auto m = parse_int(s.substr(0, c1)), sec = parse_int(s.substr(c1 + 1, c2 - c1 - 1)),
               f = parse_int(s.substr(c2 + 1));
    if (!m || !sec || !f || *m > 99 || *sec > 59 || *f > 74) {
        return std::nullopt;
    }
    return (*m * 60 + *sec) * kFramesPerSecond + *f;
}

}  // namespace image

using namespace image;

// The extension alone decides, in any letter case; the content is left to the loader.
DiscPtr load_disc_image(const std::string& path) {
    const std::string ext = extension(path);
    if (ext == "iso") {
        return load_iso_image(path);
    }
    if (ext == "cue") {
        return load_cue_sheet(path);
    }
    if (ext == "toc") {
        return load_cdrdao_toc(path);
    }
    if (ext == "nrg") {
        return load_nrg_image(path);
    }
    // Raw blocks say nothing about tracks, so the sheet of the same name is loaded instead and
    // itself names the files to open.
    if (ext == "bin" || ext == "img") {
        // Cutting off just the extension keeps the dot: disc.BIN leads to disc.cue.
        const std::string cue = path.substr(0, path.size() - ext.size()) + "cue";
        if (::access(cue.c_str(), R_OK) == 0) {
            return load_cue_sheet(cue);
        }
        fail(path, "a ." + ext + " image needs its .cue sheet next to it (" + cue + ")");
    }
    fail(path, "unknown image kind '." + ext + "' (expected .iso, .cue, .toc or .nrg)");
}

}  // namespace kova::devices
