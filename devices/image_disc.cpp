#include "devices/image_disc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "devices/sector.h"
#include "devices/synthetic_disc.h"
#include "platform/copy.h"

namespace kova::devices {
namespace {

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
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return {};
    }
    return lower(path.substr(dot + 1));
}

std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Every address and length is held to what a disc can hold: MSF 00:00:00 to 99:59:74. Counts
// from files (sizes, offsets, sample counts) are checked against it before they are narrowed.
constexpr std::uint64_t kDiscBlocks = 100 * 60 * kFramesPerSecond;  // 450000
const std::string kDiscRange = "99:59:74, 450000 blocks";

// `n` blocks as a block count, or an error naming `what` when no disc could hold them.
std::int32_t disc_blocks(const std::string& where, std::uint64_t n, const std::string& what) {
    if (n > kDiscBlocks) {
        fail(where, what + " is " + std::to_string(n) + " blocks, more than a disc holds (" +
                        kDiscRange + ")");
    }
    return static_cast<std::int32_t>(n);
}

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
        const ImageTrack& it = tracks_[static_cast<std::size_t>(t->number - 1)];
        const auto size = static_cast<std::size_t>(it.block_size);
        std::uint8_t* data = out + place_in_frame(it);
        std::int32_t b = lba - (t->start - t->pregap);
        bool read_from_file = false;
        for (const Segment& s : it.segments) {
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
            std::memset(data, 0, size);  // pregap or silence
        }
        return complete_frame(it, lba, out, lazy);
    }

    // Where a block of the file lies in its 2352-byte frame.
    static std::size_t place_in_frame(const ImageTrack& it) {
        if (it.mode == TrackMode::Audio || it.block_size == kFrameSize) {
            return 0;
        }
        if (it.block_size == 2336) {
            return 16;  // mode 2 without sync and header
        }
        return it.mode == TrackMode::Mode1 && it.block_size != sector::kForm2UserSize
                   ? sector::kMode1DataOffset
                   : sector::kMode2DataOffset;
    }

    // Files are read in aligned pieces, of which the last is kept: reading a disc in order
    // takes one system call per piece, and the memory stays that of one piece.
    static constexpr std::size_t kPiece = 128 * 1024;
    struct Piece {
        int file = -1;
        std::uint64_t at = 0;
        std::size_t size = 0;
        // 64-byte aligned: the kernel copies into a buffer 16 bytes off a 32-byte boundary
        // about four times slower on this machine's processors.
        std::vector<std::uint8_t> storage;
        std::uint8_t* bytes = nullptr;
    };

    bool read_file(int file, std::uint64_t at, std::uint8_t* out, std::size_t n) const {
        std::lock_guard<std::mutex> lock(mutex_);
        while (n > 0) {
            Piece& p = piece_;
            if (p.file != file || at < p.at || at >= p.at + p.size) {
                if (!fill_piece(file, at - at % kPiece)) {
                    return false;
                }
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

    bool fill_piece(int file, std::uint64_t at) const {
        Piece& p = piece_;
        p.file = -1;
        if (!p.bytes) {
            p.storage.resize(kPiece + 64);
            const auto base = reinterpret_cast<std::uintptr_t>(p.storage.data());
            p.bytes = p.storage.data() + ((64 - base % 64) % 64);
        }
        const int fd = files_[static_cast<std::size_t>(file)].fd;
        std::size_t done = 0;
        while (done < kPiece) {
            const ssize_t n =
                ::pread(fd, p.bytes + done, kPiece - done, static_cast<off_t>(at + done));
            if (n == 0) {
                break;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        p.file = file;
        p.at = at;
        p.size = done;
        return true;
    }

    // The rest of the frame around the block's bytes, which lie where place_in_frame put them.
    static FrameRead complete_frame(const ImageTrack& it, std::int32_t lba, std::uint8_t* out,
                                    bool lazy) {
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
        if (it.block_size == 2336) {
            sector::write_sync(out);
            sector::write_header(out, lba, 2);
            return FrameRead::Whole;
        }
        const TrackMode mode =
            it.block_size == sector::kForm2UserSize ? TrackMode::Mode2Form2 : it.mode;
        const std::uint8_t* user = out + place_in_frame(it);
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
    mutable Piece piece_;
};

// Opens `path` for reading without ever blocking: a FIFO or a device would hang a plain open
// (a FIFO until a writer comes) or stream forever, so anything but a regular file is refused
// after a non-blocking open, before a byte is read.
OpenFile open_file(const std::string& sheet, const std::string& path) {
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
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f.fd);
        fail(sheet, "'" + path + "' is not a regular file");
    }
    f.size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

// The whole of a text sheet (.cue, .toc), opened as open_file opens images. Sheets are a few
// kilobytes; anything past kMaxSheet is not one.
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
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSheet) {
        ::close(fd);
        fail(path, "is " + std::to_string(st.st_size) + " bytes, too large for a sheet (at most " +
                       std::to_string(kMaxSheet) + ")");
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int e = n < 0 ? errno : 0;
            ::close(fd);
            fail(path, e ? std::string("cannot read: ") + std::strerror(e)
                         : std::string("the file shrank while it was read"));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return text;
}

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
            t.start = t.pregap - kPregapFrames;
        } else if (first_of_session) {
            if (it.session != tracks[i - 1].session + 1) {
                fail(path, "sessions are out of order at track " + std::to_string(t.number));
            }
            layout.sessions.back().leadout = pos;
            const int gap = layout.sessions.size() == 1 ? kSecondSessionGap : kLaterSessionGap;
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
        layout.sessions.back().last_track = t.number;
        xa = xa || t.mode == TrackMode::Mode2Form1 || t.mode == TrackMode::Mode2Form2;
        pos = t.start + t.length;
        layout.tracks.push_back(t);
    }
    layout.sessions.back().leadout = pos;
    layout.disc_type = disc_type ? *disc_type : (layout.sessions.size() > 1 || xa ? 0x20 : 0x00);
    if (std::string e = check_layout(layout); !e.empty()) {
        fail(path, e);
    }
    return std::make_shared<FileDisc>(std::move(layout), std::move(tracks), files.release(), path);
}

std::int32_t whole_blocks(const std::string& sheet, const OpenFile& f, std::uint64_t from,
                          int block_size) {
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

// --- .iso ---

bool has_sync(int fd) {
    std::uint8_t b[12];
    static const std::uint8_t sync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    return ::pread(fd, b, 12, 0) == 12 && std::memcmp(b, sync, 12) == 0;
}

// --- .cue ---

struct CueLine {
    int number = 0;
    std::vector<std::string> words;  // quoted strings arrive unquoted
};

std::vector<std::string> split_words(const std::string& line, bool& bad_quote) {
    std::vector<std::string> w;
    std::size_t i = 0;
    bad_quote = false;
    while (i < line.size()) {
        if (std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        if (line[i] == '"') {
            const auto end = line.find('"', i + 1);
            if (end == std::string::npos) {
                bad_quote = true;
                return w;
            }
            w.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) {
            ++j;
        }
        w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

std::optional<int> parse_int(const std::string& s) {
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit)) {
        return std::nullopt;
    }
    return std::stoi(s);
}

// MM:SS:FF as a block count; minutes run to 99, as on a disc, so the result always fits.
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

const char* const kMsfForm = " (MM:SS:FF, at most 99:59:74)";

struct CueTrack {
    ImageTrack track;
    int file = -1;
    int line = 0;
    std::optional<std::int32_t> index0, index1;  // positions in the file, in blocks
    std::int32_t pregap_zeros = 0, postgap_zeros = 0;
};

using ModeWords = std::map<std::string, std::pair<TrackMode, int>>;

// The track mode and stored block size that a sheet's mode word `m` names.
bool look_up_mode(const ModeWords& modes, const std::string& m, TrackMode& mode, int& size) {
    auto it = modes.find(m);
    if (it == modes.end()) {
        return false;
    }
    mode = it->second.first;
    size = it->second.second;
    return true;
}

bool cue_mode(const std::string& m, TrackMode& mode, int& size) {
    static const ModeWords modes = {{"AUDIO", {TrackMode::Audio, 2352}},
                                    {"MODE1/2048", {TrackMode::Mode1, 2048}},
                                    {"MODE1/2352", {TrackMode::Mode1, 2352}},
                                    {"MODE2/2048", {TrackMode::Mode2Form1, 2048}},
                                    {"MODE2/2324", {TrackMode::Mode2Form2, 2324}},
                                    {"MODE2/2336", {TrackMode::Mode2Form1, 2336}},
                                    {"MODE2/2352", {TrackMode::Mode2Form1, 2352}}};
    return look_up_mode(modes, m, mode, size);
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
    t.block_size = (of.size % kFrameSize == 0 && has_sync(of.fd)) ? kFrameSize : kUserSize;
    t.segments.push_back({f, 0, whole_blocks(path, of, 0, t.block_size)});
    std::vector<ImageTrack> tracks{t};
    return assemble(path, std::move(tracks), "", std::nullopt, files);
}

DiscPtr load_cue_sheet(const std::string& path) {
    std::istringstream in(read_sheet(path));
    FileSet files;
    std::vector<CueTrack> tracks;
    std::string mcn;
    int file = -1;
    bool motorola = false;  // the current FILE holds big-endian audio
    int session = 1;
    std::string text;
    int line_no = 0;
    auto where = [&](int n) { return path + " line " + std::to_string(n); };
    auto bad = [&](const std::string& problem) -> void {
        throw DiscImageError(where(line_no) + ": " + problem);
    };
    while (std::getline(in, text)) {
        ++line_no;
        if (line_no == 1 && text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            text.erase(0, 3);  // UTF-8 byte order mark
        }
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        bool bad_quote = false;
        std::vector<std::string> w = split_words(text, bad_quote);
        if (bad_quote) {
            bad("unterminated quoted string");
        }
        if (w.empty()) {
            continue;
        }
        const std::string cmd = w[0];
        auto need = [&](std::size_t n) {
            if (w.size() < n + 1) {
                bad(cmd + " needs " + std::to_string(n) + " argument(s)");
            }
        };
        if (cmd == "REM") {
            if (w.size() >= 3 && w[1] == "SESSION") {
                auto n = parse_int(w[2]);
                if (!n || *n < 1) {
                    bad("bad session number '" + w[2] + "'");
                }
                if (*n != session && !(tracks.empty() && *n == 1)) {
                    if (*n != session + 1) {
                        bad("sessions are out of order: session " + w[2] + " after session " +
                            std::to_string(session));
                    }
                }
                session = *n;
            }
        } else if (cmd == "CATALOG") {
            need(1);
            if (std::string e = check_mcn(w[1]); !e.empty()) {
                bad(e);
            }
            mcn = w[1];
        } else if (cmd == "FILE") {
            need(2);
            const std::string type = w.back();
            if (type != "BINARY" && type != "MOTOROLA") {
                bad("file type '" + type + "' is not supported (only BINARY raw data)");
            }
            const std::string name = w[1][0] == '/' ? w[1] : directory_of(path) + w[1];
            file = files.add(where(line_no), name);
            motorola = type == "MOTOROLA";
        } else if (cmd == "TRACK") {
            need(2);
            if (file < 0) {
                bad("TRACK before any FILE");
            }
            CueTrack t;
            auto n = parse_int(w[1]);
            if (!n || *n < 1 || *n > 99) {
                bad("bad track number '" + w[1] + "' (1 to 99)");
            }
            const int expected = tracks.empty() ? 1 : tracks.back().track.number + 1;
            if (*n != expected) {
                bad("tracks are out of order: track " + w[1] + " where track " +
                    std::to_string(expected) + " should come");
            }
            if (!cue_mode(w[2], t.track.mode, t.track.block_size)) {
                bad("unknown or unsupported track mode '" + w[2] + "'");
            }
            t.track.number = *n;
            t.track.session = session;
            t.track.control = t.track.mode == TrackMode::Audio ? 0 : kControlData;
            t.file = file;
            t.track.big_endian = motorola && t.track.mode == TrackMode::Audio;
            t.line = line_no;
            tracks.push_back(t);
        } else if (cmd == "INDEX") {
            need(2);
            if (tracks.empty()) {
                bad("INDEX before any TRACK");
            }
            CueTrack& t = tracks.back();
            if (t.file != file) {
                bad("INDEX in a different FILE than its TRACK is not supported");
            }
            auto n = parse_int(w[1]);
            auto at = parse_msf(w[2]);
            if (!n || *n > 99 || !at) {
                bad("bad INDEX '" + w[1] + " " + w[2] + "'" + kMsfForm);
            }
            std::optional<std::int32_t> prev = t.index1 ? t.index1 : t.index0;
            if (!prev && tracks.size() >= 2 && tracks[tracks.size() - 2].file == file) {
                const CueTrack& p = tracks[tracks.size() - 2];
                prev = p.index1;
            }
            if (prev && *at < *prev) {
                bad("INDEX " + w[1] + " at " + w[2] + " lies before the index before it");
            }
            if (*n == 0) {
                if (t.index1) {
                    bad("INDEX 00 after INDEX 01");
                }
                t.index0 = *at;
            } else if (*n == 1) {
                t.index1 = *at;
            }  // later indexes do not change the layout
        } else if (cmd == "PREGAP" || cmd == "POSTGAP") {
            need(1);
            if (tracks.empty()) {
                bad(cmd + " before any TRACK");
            }
            auto len = parse_msf(w[1]);
            if (!len) {
                bad("bad " + cmd + " length '" + w[1] + "'" + kMsfForm);
            }
            (cmd == "PREGAP" ? tracks.back().pregap_zeros : tracks.back().postgap_zeros) = *len;
        } else if (cmd == "ISRC") {
            need(1);
            if (tracks.empty()) {
                bad("ISRC before any TRACK");
            }
            if (std::string e = check_isrc(w[1]); !e.empty()) {
                bad(e);
            }
            tracks.back().track.isrc = w[1];
        } else if (cmd == "FLAGS") {
            if (tracks.empty()) {
                bad("FLAGS before any TRACK");
            }
            std::uint8_t c = tracks.back().track.mode == TrackMode::Audio ? 0 : kControlData;
            for (std::size_t i = 1; i < w.size(); ++i) {
                if (w[i] == "DCP") {
                    c |= kControlCopyPermitted;
                } else if (w[i] == "PRE") {
                    c |= kControlPreEmphasis;
                } else if (w[i] == "4CH") {
                    c |= kControlFourChannel;
                } else if (w[i] != "SCMS") {
                    bad("unknown flag '" + w[i] + "'");
                }
            }
            tracks.back().track.control = c;
        } else if (cmd == "TITLE" || cmd == "PERFORMER" || cmd == "SONGWRITER" ||
                   cmd == "CDTEXTFILE") {
            // CD-Text: not part of what the drive reports.
        } else {
            bad("unknown command '" + cmd + "'");
        }
    }
    if (tracks.empty()) {
        fail(path, "the cue sheet has no tracks");
    }
    std::vector<ImageTrack> out;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        CueTrack& t = tracks[i];
        const std::string at = where(t.line) + ": track " + std::to_string(t.track.number);
        if (!t.index1) {
            throw DiscImageError(at + " has no INDEX 01");
        }
        const OpenFile& f = files.files[static_cast<std::size_t>(t.file)];
        const std::int32_t begin = t.index0 ? *t.index0 : *t.index1;
        std::int32_t end;
        if (i + 1 < tracks.size() && tracks[i + 1].file == t.file) {
            const CueTrack& n = tracks[i + 1];
            if (n.track.block_size != t.track.block_size) {
                throw DiscImageError(
                    at + ": tracks of different block sizes in one FILE are not supported");
            }
            end = n.index0 ? *n.index0 : n.index1.value_or(begin);
            const std::uint64_t need_bytes = static_cast<std::uint64_t>(end) * t.track.block_size;
            if (f.size < need_bytes) {
                throw DiscImageError(at + ": '" + f.path + "' is shorter than the sheet says (" +
                                     std::to_string(f.size) +
                                     " bytes; the next track starts at byte " +
                                     std::to_string(need_bytes) + ")");
            }
        } else {
            end = whole_blocks(at, f, 0, t.track.block_size);
            if (end <= *t.index1) {
                throw DiscImageError(
                    at + ": '" + f.path + "' is shorter than the sheet says (" +
                    std::to_string(f.size) + " bytes; the track starts at byte " +
                    std::to_string(static_cast<std::uint64_t>(*t.index1) * t.track.block_size) +
                    ")");
            }
        }
        ImageTrack it = t.track;
        if (t.pregap_zeros > 0) {
            it.add(at, {-1, 0, t.pregap_zeros});
        }
        it.add(at, {t.file, static_cast<std::uint64_t>(begin) * t.track.block_size, end - begin});
        if (t.postgap_zeros > 0) {
            it.add(at, {-1, 0, t.postgap_zeros});
        }
        it.pregap = t.pregap_zeros + (*t.index1 - begin);
        out.push_back(std::move(it));
    }
    return assemble(path, std::move(out), mcn, std::nullopt, files);
}

namespace {

// --- cdrdao .toc ---

struct Token {
    std::string text;
    bool quoted = false;
    int line = 0;
};

std::vector<Token> toc_tokens(const std::string& path, std::istream& in) {
    std::vector<Token> out;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        std::size_t i = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i;
            } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
                break;
            } else if (c == '"') {
                std::string s;
                ++i;
                while (i < text.size() && text[i] != '"') {
                    if (text[i] == '\\' && i + 1 < text.size()) {
                        ++i;
                    }
                    s += text[i++];
                }
                if (i >= text.size()) {
                    fail(path + " line " + std::to_string(line), "unterminated quoted string");
                }
                ++i;
                out.push_back({s, true, line});
            } else if (c == '{' || c == '}' || c == ',') {
                out.push_back({std::string(1, c), false, line});
                ++i;
            } else {
                std::size_t j = i;
                while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) &&
                       text[j] != '{' && text[j] != '}' && text[j] != '"' && text[j] != ',') {
                    ++j;
                }
                out.push_back({text.substr(i, j - i), false, line});
                i = j;
            }
        }
    }
    return out;
}

bool toc_mode(const std::string& m, TrackMode& mode, int& size) {
    static const ModeWords modes = {{"AUDIO", {TrackMode::Audio, 2352}},
                                    {"MODE1", {TrackMode::Mode1, 2048}},
                                    {"MODE1_RAW", {TrackMode::Mode1, 2352}},
                                    {"MODE2", {TrackMode::Mode2Form1, 2336}},
                                    {"MODE2_FORM1", {TrackMode::Mode2Form1, 2048}},
                                    {"MODE2_FORM2", {TrackMode::Mode2Form2, 2324}},
                                    {"MODE2_FORM_MIX", {TrackMode::Mode2Form1, 2336}},
                                    {"MODE2_RAW", {TrackMode::Mode2Form1, 2352}}};
    return look_up_mode(modes, m, mode, size);
}

}  // namespace

DiscPtr load_cdrdao_toc(const std::string& path) {
    std::istringstream in(read_sheet(path));
    const std::vector<Token> tok = toc_tokens(path, in);
    FileSet files;
    std::vector<ImageTrack> tracks;
    std::vector<std::optional<std::int32_t>> starts;  // START position within each track
    std::string mcn;
    std::optional<std::uint8_t> disc_type;
    std::size_t i = 0;
    auto line_of = [&](std::size_t k) { return tok[std::min(k, tok.size() - 1)].line; };
    auto here = [&] { return path + " line " + std::to_string(tok.empty() ? 0 : line_of(i)); };
    auto bad = [&](const std::string& problem) -> void {
        throw DiscImageError(here() + ": " + problem);
    };
    auto next = [&]() -> const Token& {
        if (i >= tok.size()) {
            bad("unexpected end of file");
        }
        return tok[i++];
    };
    auto peek = [&](const char* s) { return i < tok.size() && !tok[i].quoted && tok[i].text == s; };
    auto in_track = [&](const std::string& what) -> ImageTrack& {
        if (tracks.empty()) {
            bad(what + " before any TRACK");
        }
        return tracks.back();
    };
    // A length or position: MM:SS:FF, or a plain number of audio samples (588 a block).
    auto blocks_of = [&](const Token& t, int block_size, bool allow_samples) -> std::int32_t {
        if (auto msf = parse_msf(t.text)) {
            return *msf;
        }
        if (auto n = parse_int(t.text); n && allow_samples) {
            if (block_size != kFrameSize || *n % 588 != 0) {
                bad("length '" + t.text + "' is not a whole number of blocks");
            }
            return disc_blocks(here(), static_cast<std::uint64_t>(*n / 588),
                               "'" + t.text + "' samples");
        }
        bad("bad time '" + t.text + "'" + kMsfForm);
        return 0;
    };
    auto skip_block = [&]() {
        int depth = 0;
        do {
            const Token& t = next();
            if (!t.quoted && t.text == "{") {
                ++depth;
            } else if (!t.quoted && t.text == "}") {
                --depth;
            }
        } while (depth > 0);
    };
    while (i < tok.size()) {
        const Token& t = next();
        const std::string& w = t.text;
        if (t.quoted) {
            bad("unexpected string \"" + w + "\"");
        } else if (w == "CD_DA" || w == "CD_ROM") {
            disc_type = 0x00;
        } else if (w == "CD_ROM_XA") {
            disc_type = 0x20;
        } else if (w == "CD_TEXT") {
            skip_block();
        } else if (w == "CATALOG") {
            const Token& v = next();
            if (std::string e = check_mcn(v.text); !e.empty()) {
                bad(e);
            }
            mcn = v.text;
        } else if (w == "TRACK") {
            ImageTrack tr;
            const Token& m = next();
            if (!toc_mode(m.text, tr.mode, tr.block_size)) {
                bad("unknown or unsupported track mode '" + m.text + "'");
            }
            if (peek("RW") || peek("RW_RAW")) {
                bad("tracks with sub-channel data are not supported");
            }
            tr.number = static_cast<int>(tracks.size()) + 1;
            if (tr.number > 99) {
                bad("more than 99 tracks");
            }
            tr.control = tr.mode == TrackMode::Audio ? 0 : kControlData;
            tracks.push_back(tr);
            starts.push_back(std::nullopt);
        } else if (w == "NO") {
            const Token& what = next();
            ImageTrack& tr = in_track("NO " + what.text);
            if (what.text == "COPY") {
                tr.control &= static_cast<std::uint8_t>(~kControlCopyPermitted);
            } else if (what.text == "PRE_EMPHASIS") {
                tr.control &= static_cast<std::uint8_t>(~kControlPreEmphasis);
            } else {
                bad("unknown flag 'NO " + what.text + "'");
            }
        } else if (w == "COPY") {
            in_track(w).control |= kControlCopyPermitted;
        } else if (w == "PRE_EMPHASIS") {
            in_track(w).control |= kControlPreEmphasis;
        } else if (w == "TWO_CHANNEL_AUDIO") {
            in_track(w).control &= static_cast<std::uint8_t>(~kControlFourChannel);
        } else if (w == "FOUR_CHANNEL_AUDIO") {
            in_track(w).control |= kControlFourChannel;
        } else if (w == "ISRC") {
            ImageTrack& tr = in_track(w);
            const Token& v = next();
            if (std::string e = check_isrc(v.text); !e.empty()) {
                bad(e);
            }
            tr.isrc = v.text;
        } else if (w == "SILENCE" || w == "ZERO") {
            ImageTrack& tr = in_track(w);
            if (w == "ZERO" && i < tok.size() && parse_msf(tok[i].text) == std::nullopt &&
                !parse_int(tok[i].text)) {
                ++i;  // optional data mode
            }
            const std::int32_t n = blocks_of(next(), tr.block_size, true);
            tr.add(here(), {-1, 0, n});
        } else if (w == "PREGAP") {
            ImageTrack& tr = in_track(w);
            const std::int32_t n = blocks_of(next(), tr.block_size, false);
            tr.add(here(), {-1, 0, n});
            starts.back() = tr.blocks();
        } else if (w == "START") {
            ImageTrack& tr = in_track(w);
            if (i < tok.size() && parse_msf(tok[i].text)) {
                starts.back() = blocks_of(next(), tr.block_size, false);
            } else {
                starts.back() = tr.blocks();
            }
        } else if (w == "INDEX") {
            in_track(w);
            next();  // later indexes do not change the layout
        } else if (w == "FILE" || w == "AUDIOFILE" || w == "DATAFILE") {
            ImageTrack& tr = in_track(w);
            const Token& name = next();
            if (!name.quoted) {
                bad(w + " needs a quoted file name");
            }
            const std::string full =
                name.text[0] == '/' ? name.text : directory_of(path) + name.text;
            const int f = files.add(path + " line " + std::to_string(name.line), full);
            const OpenFile& of = files.files[static_cast<std::size_t>(f)];
            std::uint64_t offset = 0;
            if (i < tok.size() && !tok[i].quoted && !tok[i].text.empty() && tok[i].text[0] == '#') {
                auto n = parse_int(next().text.substr(1));
                if (!n) {
                    bad("bad byte offset");
                }
                offset = static_cast<std::uint64_t>(*n);
            }
            if (w != "DATAFILE") {
                const Token& st = next();
                offset +=
                    static_cast<std::uint64_t>(blocks_of(st, tr.block_size, true)) * tr.block_size;
            }
            std::int32_t len = -1;
            if (i < tok.size() && !tok[i].quoted &&
                (parse_msf(tok[i].text) || parse_int(tok[i].text))) {
                len = blocks_of(next(), tr.block_size, true);
            }
            if (len < 0) {
                len = whole_blocks(path, of, offset, tr.block_size);
            } else if (of.size < offset + static_cast<std::uint64_t>(len) * tr.block_size) {
                bad("'" + of.path + "' is shorter than the sheet says (" + std::to_string(of.size) +
                    " bytes; needs " +
                    std::to_string(offset + static_cast<std::uint64_t>(len) * tr.block_size) + ")");
            }
            if (len == 0) {
                bad("'" + of.path + "' holds no blocks for track " + std::to_string(tr.number));
            }
            tr.add(here(), {f, offset, len});
        } else {
            bad("unknown keyword '" + w + "'");
        }
    }
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        tracks[k].pregap = starts[k].value_or(0);
        if (tracks[k].pregap > tracks[k].blocks()) {
            fail(path, "track " + std::to_string(k + 1) + " START lies beyond its data");
        }
    }
    return assemble(path, std::move(tracks), mcn, disc_type, files);
}

// --- Nero .nrg ---
//
// The file holds the tracks' blocks, then a chain of chunks (a 4-letter id, a 32-bit
// big-endian payload size, the payload), then a footer that points at the first chunk:
// "NER5" and a 64-bit offset (version 2) or "NERO" and a 32-bit offset (version 1). All
// numbers are big-endian. Chunks read here (version 2 / version 1 names):
//   DAOX / DAOI  disc-at-once session: 4 bytes size, 13 bytes catalogue number, 1 pad,
//                2 bytes TOC type, first and last track; then per track 12 bytes ISRC,
//                2 bytes block size, 1 byte mode, 3 bytes unused, and the file offsets of
//                index 0, index 1 and the track's end (8 bytes each / 4 bytes each): 42 / 30
//                bytes a track
//   ETN2 / ETNF  track-at-once session: per track the file offset and byte length (8 / 4
//                bytes each), mode (4 bytes), start LBA and 4 unused bytes (ETN2: 8 unused)
//   CUEX / CUES  per index: control and ADR, track (BCD), index (BCD), 0, address; only the
//                control nibble of each track's index 1 is taken
//   SINF         tracks in the session just described (4 bytes)
//   END!         the last chunk
// Other chunks (MTYP, CDTX, AFNM, ...) are skipped. Every offset and size is checked against
// the file before it is used.

namespace {

std::uint64_t be(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

int from_bcd(std::uint8_t b) {
    return (b >> 4) <= 9 && (b & 0x0F) <= 9 ? (b >> 4) * 10 + (b & 0x0F) : -1;
}

// Block size and mode of a Nero track mode byte; false for modes the drive cannot hold.
bool nrg_mode(std::uint8_t code, TrackMode& mode, int& size) {
    static const std::map<std::uint8_t, std::pair<TrackMode, int>> modes = {
        {0x00, {TrackMode::Mode1, 2048}},      {0x02, {TrackMode::Mode2Form1, 2048}},
        {0x03, {TrackMode::Mode2Form1, 2336}}, {0x05, {TrackMode::Mode1, 2352}},
        {0x06, {TrackMode::Mode2Form1, 2352}}, {0x07, {TrackMode::Audio, 2352}}};
    auto it = modes.find(code);
    if (it == modes.end()) {
        return false;
    }
    mode = it->second.first;
    size = it->second.second;
    return true;
}

class NrgReader {
  public:
    explicit NrgReader(std::string path) : path_(std::move(path)) {}

    DiscPtr load() {
        file_ = files_.add(path_, path_);
        const OpenFile& f = files_.files[0];
        if (f.size == 0) {
            fail(path_, "the image is empty");
        }
        std::uint64_t at = find_chunks(f);
        for (int n = 0;; ++n) {
            if (n == kMaxChunks) {
                fail(path_, "more than " + std::to_string(kMaxChunks) + " chunks");
            }
            if (at + 8 > footer_) {
                fail(path_, "the chunk list has no END! chunk (it runs into the footer at byte " +
                                std::to_string(at) + ")");
            }
            std::uint8_t head[8];
            read(at, head, 8);
            const std::string id(reinterpret_cast<const char*>(head), 4);
            const std::uint64_t size = be(head + 4, 4);
            for (char c : id) {
                if (!std::isupper(static_cast<unsigned char>(c)) &&
                    !std::isdigit(static_cast<unsigned char>(c)) && c != '!') {
                    fail(path_, "bad chunk id at byte " + std::to_string(at));
                }
            }
            if (size > footer_ - at - 8) {
                fail(path_, "chunk " + id + " at byte " + std::to_string(at) + " claims " +
                                std::to_string(size) + " bytes; the file has " +
                                std::to_string(footer_ - at - 8) + " left before its footer");
            }
            where_ = path_ + ": chunk " + id + " at byte " + std::to_string(at);
            if (id == "END!") {
                break;
            }
            chunk(id, at + 8, size);
            at += 8 + size;
        }
        if (tracks_.size() > session_start_) {
            close_session(tracks_.size() - session_start_);  // no SINF: one session
        }
        if (tracks_.empty()) {
            fail(path_, "the image describes no tracks");
        }
        for (ImageTrack& t : tracks_) {
            if (auto c = controls_.find(t.number); c != controls_.end()) {
                const bool data = (c->second & kControlData) != 0;
                if (data != (t.mode != TrackMode::Audio)) {
                    fail(path_, "track " + std::to_string(t.number) +
                                    ": its cue entry and its mode disagree on audio or data");
                }
                t.control = c->second;
            }
        }
        return assemble(path_, std::move(tracks_), mcn_, std::nullopt, files_);
    }

  private:
    static constexpr int kMaxChunks = 1024;
    static constexpr std::uint64_t kMaxChunkRead = 64 << 10;

    void read(std::uint64_t at, std::uint8_t* out, std::size_t n) const {
        const OpenFile& f = files_.files[0];
        std::size_t done = 0;
        while (done < n) {
            const ssize_t r = ::pread(f.fd, out + done, n - done, static_cast<off_t>(at + done));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                fail(path_,
                     "cannot read " + std::to_string(n) + " bytes at byte " + std::to_string(at));
            }
            done += static_cast<std::size_t>(r);
        }
    }

    // The footer's offset of the first chunk; the chunks lie between it and the footer.
    std::uint64_t find_chunks(const OpenFile& f) {
        std::uint8_t tail[12] = {};
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(f.size, 12));
        read(f.size - n, tail + 12 - n, n);
        std::uint64_t first = 0;
        if (n == 12 && std::memcmp(tail, "NER5", 4) == 0) {
            footer_ = f.size - 12;
            first = be(tail + 4, 8);
        } else if (n >= 8 && std::memcmp(tail + 4, "NERO", 4) == 0) {
            footer_ = f.size - 8;
            first = be(tail + 8, 4);
        } else {
            fail(path_, "not a Nero image: no NER5 or NERO footer at its end");
        }
        if (first >= footer_) {
            fail(path_, "the footer points at byte " + std::to_string(first) +
                            ", past the chunks (the footer starts at byte " +
                            std::to_string(footer_) + ")");
        }
        data_end_ = first;
        return first;
    }

    std::vector<std::uint8_t> payload(std::uint64_t at, std::uint64_t size) const {
        if (size > kMaxChunkRead) {
            fail(where_, std::to_string(size) + " bytes is too large for this chunk");
        }
        std::vector<std::uint8_t> p(static_cast<std::size_t>(size));
        read(at, p.data(), p.size());
        return p;
    }

    void chunk(const std::string& id, std::uint64_t at, std::uint64_t size) {
        if (id == "DAOX" || id == "DAOI") {
            dao(payload(at, size), id == "DAOX" ? 8 : 4);
        } else if (id == "ETN2" || id == "ETNF") {
            etn(payload(at, size), id == "ETN2");
        } else if (id == "CUEX" || id == "CUES") {
            cue(payload(at, size));
        } else if (id == "SINF") {
            const std::vector<std::uint8_t> p = payload(at, size);
            if (p.size() != 4) {
                fail(where_, "is " + std::to_string(p.size()) + " bytes, not 4");
            }
            close_session(be(p.data(), 4));
        }
    }

    // The tracks added since the last SINF form the next session.
    void close_session(std::uint64_t count) {
        const std::size_t added = tracks_.size() - session_start_;
        if (count != added) {
            fail(where_, "counts " + std::to_string(count) + " tracks in session " +
                             std::to_string(session_) + "; its chunks describe " +
                             std::to_string(added));
        }
        if (added == 0) {
            fail(where_, "session " + std::to_string(session_) + " has no tracks");
        }
        for (std::size_t i = session_start_; i < tracks_.size(); ++i) {
            tracks_[i].session = session_;
        }
        session_start_ = tracks_.size();
        ++session_;
    }

    // The next track: `bytes` of the file from offset `from`, the first `pregap_bytes` of them
    // index 0. `block_size` 0 takes the mode's.
    void add_track(std::uint8_t code, int block_size, const std::string& isrc, std::uint64_t from,
                   std::uint64_t pregap_bytes, std::uint64_t bytes) {
        const int number = static_cast<int>(tracks_.size()) + 1;
        const std::string name = "track " + std::to_string(number);
        if (number > 99) {
            fail(where_, "describes more than 99 tracks");
        }
        ImageTrack t;
        t.number = number;
        if (code == 0x0F || code == 0x10 || code == 0x11) {
            fail(where_, name + ": tracks with sub-channel data are not supported");
        }
        int size = 0;
        if (!nrg_mode(code, t.mode, size)) {
            fail(where_, name + ": unknown track mode 0x" + fmt_hex(code));
        }
        if (block_size != 0 && block_size != size) {
            fail(where_, name + ": " + std::to_string(block_size) +
                             "-byte blocks do not fit its mode 0x" + fmt_hex(code) + " (" +
                             std::to_string(size) + " bytes)");
        }
        t.block_size = size;
        t.control = t.mode == TrackMode::Audio ? 0 : kControlData;
        if (check_isrc(isrc).empty()) {
            t.isrc = isrc;
        }
        if (from > data_end_ || bytes > data_end_ - from) {
            fail(where_, name + ": its data (" + std::to_string(bytes) + " bytes at byte " +
                             std::to_string(from) +
                             ") runs past the image's data, which ends at byte " +
                             std::to_string(data_end_));
        }
        if (bytes % static_cast<std::uint64_t>(size) != 0 ||
            pregap_bytes % static_cast<std::uint64_t>(size) != 0) {
            fail(where_, name + ": its length is not a whole number of " + std::to_string(size) +
                             "-byte blocks");
        }
        if (bytes <= pregap_bytes) {
            fail(where_, name + " has no blocks after its pregap");
        }
        t.add(where_,
              {file_, from, disc_blocks(where_, bytes / static_cast<std::uint64_t>(size), name)});
        t.pregap = static_cast<std::int32_t>(pregap_bytes / static_cast<std::uint64_t>(size));
        tracks_.push_back(std::move(t));
    }

    static std::string fmt_hex(std::uint8_t b) {
        static const char digits[] = "0123456789ABCDEF";
        return {digits[b >> 4], digits[b & 0x0F]};
    }

    void dao(const std::vector<std::uint8_t>& p, int width) {
        constexpr std::size_t kHeader = 22;
        const std::size_t entry = 18 + 3 * static_cast<std::size_t>(width);
        if (p.size() < kHeader) {
            fail(where_, "is " + std::to_string(p.size()) + " bytes, shorter than its header");
        }
        const int first = p[20], last = p[21];
        const int expected = static_cast<int>(tracks_.size()) + 1;
        if (first != expected || last < first || last > 99) {
            fail(where_, "lists tracks " + std::to_string(first) + " to " + std::to_string(last) +
                             "; track " + std::to_string(expected) + " should come next");
        }
        const std::size_t count = static_cast<std::size_t>(last - first) + 1;
        if (p.size() != kHeader + count * entry) {
            fail(where_, "is " + std::to_string(p.size()) + " bytes; " + std::to_string(count) +
                             " tracks take " + std::to_string(kHeader + count * entry));
        }
        const std::string mcn(reinterpret_cast<const char*>(p.data() + 4), 13);
        if (check_mcn(mcn).empty()) {
            mcn_ = mcn;
        }
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint8_t* e = p.data() + kHeader + k * entry;
            const std::string isrc(reinterpret_cast<const char*>(e), 12);
            const int block_size = static_cast<int>(be(e + 12, 2));
            const std::uint64_t index0 = be(e + 18, width), index1 = be(e + 18 + width, width),
                                end = be(e + 18 + 2 * width, width);
            if (index0 > index1 || index1 > end) {
                fail(where_, "track " + std::to_string(expected + static_cast<int>(k)) +
                                 ": its offsets are out of order (index 0 at " +
                                 std::to_string(index0) + ", index 1 at " + std::to_string(index1) +
                                 ", end at " + std::to_string(end) + ")");
            }
            add_track(e[14], block_size, isrc, index0, index1 - index0, end - index0);
        }
    }

    void etn(const std::vector<std::uint8_t>& p, bool wide) {
        const std::size_t entry = wide ? 32 : 20;
        const int width = wide ? 8 : 4;
        if (p.empty() || p.size() % entry != 0) {
            fail(where_, "is " + std::to_string(p.size()) + " bytes, not a whole number of " +
                             std::to_string(entry) + "-byte track entries");
        }
        for (std::size_t at = 0; at < p.size(); at += entry) {
            const std::uint8_t* e = p.data() + at;
            const std::uint64_t offset = be(e, width), bytes = be(e + width, width);
            const std::uint64_t mode = be(e + 2 * width, 4);
            if (mode > 0xFF) {
                fail(where_,
                     "track " + std::to_string(tracks_.size() + 1) + ": unknown track mode");
            }
            add_track(static_cast<std::uint8_t>(mode), 0, "", offset, 0, bytes);
        }
    }

    void cue(const std::vector<std::uint8_t>& p) {
        if (p.size() % 8 != 0) {
            fail(where_,
                 "is " + std::to_string(p.size()) + " bytes, not a whole number of entries");
        }
        for (std::size_t at = 0; at < p.size(); at += 8) {
            const int track = from_bcd(p[at + 1]), index = from_bcd(p[at + 2]);
            if (p[at + 1] == 0xAA || track == 0) {
                continue;  // lead-out, lead-in
            }
            if (track < 0 || index < 0) {
                fail(where_,
                     "entry " + std::to_string(at / 8) + " has a track or index that is not BCD");
            }
            if (index == 1) {
                controls_[track] = static_cast<std::uint8_t>(p[at] >> 4);
            }
        }
    }

    std::string path_, where_;
    FileSet files_;
    int file_ = -1;
    std::uint64_t footer_ = 0, data_end_ = 0;  // where the footer and the chunks begin
    std::vector<ImageTrack> tracks_;
    std::size_t session_start_ = 0;
    int session_ = 1;
    std::string mcn_;
    std::map<int, std::uint8_t> controls_;
};

}  // namespace

DiscPtr load_nrg_image(const std::string& path) {
    return NrgReader(path).load();
}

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
    if (ext == "bin" || ext == "img") {
        const std::string cue = path.substr(0, path.size() - ext.size()) + "cue";
        if (::access(cue.c_str(), R_OK) == 0) {
            return load_cue_sheet(cue);
        }
        fail(path, "a ." + ext + " image needs its .cue sheet next to it (" + cue + ")");
    }
    fail(path, "unknown image kind '." + ext + "' (expected .iso, .cue, .toc or .nrg)");
}

}  // namespace kova::devices
