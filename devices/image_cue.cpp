// .cue sheets and the .bin files they name.
#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "devices/image_common.h"
#include "devices/image_disc.h"
#include "devices/synthetic_disc.h"

namespace kova::devices {

using namespace image;

namespace {

// Words are taken from left to right. A quote counts only at the start of a word and runs to the
// next quote, with no escapes, so FILE "a b.bin" BINARY gives three words: FILE, a b.bin and
// BINARY. A quote in the middle of a word is an ordinary character.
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
            // Both quotes are dropped: with the opening one at 5 and the closing one at 13, the
            // seven characters from 6 to 12 are kept. An empty pair gives an empty word rather
            // than none, so the words after it keep their places.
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

// A line of the sheet split into words; a line with an unterminated quote keeps the words
// before it and is refused when its turn comes, after the lines before it.
struct CueLine {
    int number = 0;
    std::vector<std::string> words;  // quoted strings arrive unquoted
    bool bad_quote = false;
};

// The sheet's lines, blank ones left out, without a UTF-8 byte order mark or CR line ends.
std::vector<CueLine> cue_lines(const std::string& path) {
    std::istringstream in(read_sheet(path));
    std::vector<CueLine> lines;
    std::string text;
    int line_no = 0;
    while (std::getline(in, text)) {
        // Counted before blank lines are dropped, so that messages name the line as it stands in
        // the file.
        ++line_no;
        // Left in place, the mark would stick to the first word and make the first command
        // unknown.
        if (line_no == 1 && text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            text.erase(0, 3);  // UTF-8 byte order mark
        }
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        CueLine line;
        line.number = line_no;
        line.words = split_words(text, line.bad_quote);
        // An open quote at the first word leaves no words, yet the line is kept so that read() can
        // refuse it. A kept line therefore has at least one word or bad_quote set.
        if (line.bad_quote || !line.words.empty()) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// A track while the sheet is still being read. `track` has no segments yet: cue_image_tracks makes
// them once the next track, and with it this one's end, is known.
struct CueTrack {
    ImageTrack track;
    // Index into FileSet::files of the FILE in force when the TRACK line came.
    int file = -1;
    int line = 0;
    std::optional<std::int32_t> index0, index1;  // positions in the file, in blocks
    // Blocks of zeros asked for by PREGAP and POSTGAP. They are not in the file, so the index
    // positions do not count them.
    std::int32_t pregap_zeros = 0, postgap_zeros = 0;
};

// The word must match exactly, case included; otherwise the outputs stay as they were and track()
// refuses the line.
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

std::string line_of(const std::string& path, int n) {
    return path + " line " + std::to_string(n);
}

// The tracks as the sheet's commands describe them, line by line: each FILE opened as it comes
// and each TRACK, INDEX, gap, ISRC and FLAGS checked against what came before.
class CueSheetReader {
  public:
    // Both references are kept, so the path and the file set must outlive the reader.
    CueSheetReader(const std::string& path, FileSet& files) : path_(path), files_(files) {}

    // Lines must come in sheet order, since a command is judged against the state the earlier ones
    // left. The first wrong line throws.
    void read(const CueLine& line) {
        line_no_ = line.number;
        if (line.bad_quote) {
            bad("unterminated quoted string");
        }
        w_ = &line.words;
        // cue_lines drops a line that has neither words nor an open quote, and the open quote was
        // refused above, so a first word exists here.
        const std::string& cmd = words()[0];
        // Of the remarks, only REM SESSION has an effect.
        if (cmd == "REM") {
            session();
        } else if (cmd == "CATALOG") {
            need(1);
            // check_mcn answers with the problem as text, empty when there is none; check_isrc
            // below works the same way.
            if (std::string e = check_mcn(words()[1]); !e.empty()) {
                bad(e);
            }
            mcn_ = words()[1];
        } else if (cmd == "FILE") {
            file();
        } else if (cmd == "TRACK") {
            track();
        } else if (cmd == "INDEX") {
            index();
        } else if (cmd == "PREGAP" || cmd == "POSTGAP") {
            gap();
        } else if (cmd == "ISRC") {
            need(1);
            CueTrack& t = current_track();
            if (std::string e = check_isrc(words()[1]); !e.empty()) {
                bad(e);
            }
            t.track.isrc = words()[1];
        } else if (cmd == "FLAGS") {
            flags();
        } else if (cmd == "TITLE" || cmd == "PERFORMER" || cmd == "SONGWRITER" ||
                   cmd == "CDTEXTFILE") {
            // CD-Text: not part of what the drive reports.
        } else {
            bad("unknown command '" + cmd + "'");
        }
    }

    std::vector<CueTrack>& tracks() { return tracks_; }
    const std::string& mcn() const { return mcn_; }

  private:
    const std::vector<std::string>& words() const { return *w_; }

    [[noreturn]] void bad(const std::string& problem) const {
        throw DiscImageError(line_of(path_, line_no_) + ": " + problem);
    }

    // `n` leaves out the command itself, so need(2) wants three words. It has to run before
    // words()[n] is used; surplus words are let through.
    void need(std::size_t n) const {
        if (words().size() < n + 1) {
            bad(words()[0] + " needs " + std::to_string(n) + " argument(s)");
        }
    }

    // Gap, ISRC and FLAGS commands act on the last TRACK read. The reference holds only until
    // track() appends another, which may move the vector's elements.
    CueTrack& current_track() {
        if (tracks_.empty()) {
            bad(words()[0] + " before any TRACK");
        }
        return tracks_.back();
    }

    void session() {
        const std::vector<std::string>& w = words();
        if (w.size() >= 3 && w[1] == "SESSION") {
            auto n = parse_int(w[2]);
            if (!n || *n < 1) {
                bad("bad session number '" + w[2] + "'");
            }
            // Accepted are the current number, the next one and, before the first track, 1. After
            // session 1, REM SESSION 02 passes and REM SESSION 03 is refused.
            if (*n != session_ && !(tracks_.empty() && *n == 1)) {
                if (*n != session_ + 1) {
                    bad("sessions are out of order: session " + w[2] + " after session " +
                        std::to_string(session_));
                }
            }
            // Applies to the tracks that follow, which copy it in track(); tracks already read
            // keep theirs.
            session_ = *n;
        }
    }

    void file() {
        const std::vector<std::string>& w = words();
        need(2);
        const std::string type = w.back();
        // Blocks are addressed as raw bytes from the start of the file, so a type with a header of
        // its own, such as WAVE, cannot be taken.
        if (type != "BINARY" && type != "MOTOROLA") {
            bad("file type '" + type + "' is not supported (only BINARY raw data)");
        }
        // A relative name is looked up beside the sheet, not in the working directory: sets/a.cue
        // naming a.bin opens sets/a.bin.
        const std::string name = w[1][0] == '/' ? w[1] : directory_of(path_) + w[1];
        // The same path named again gets its earlier index back, so comparing indexes is enough to
        // tell whether two tracks share a file.
        file_ = files_.add(line_of(path_, line_no_), name);
        motorola_ = type == "MOTOROLA";
    }

    void track() {
        const std::vector<std::string>& w = words();
        need(2);
        if (file_ < 0) {
            bad("TRACK before any FILE");
        }
        CueTrack t;
        auto n = parse_int(w[1]);
        if (!n || *n < 1 || *n > 99) {
            bad("bad track number '" + w[1] + "' (1 to 99)");
        }
        // Numbers must run 1, 2, 3 without a hole; FileDisc later finds a track's description by
        // its number.
        const int expected = tracks_.empty() ? 1 : tracks_.back().track.number + 1;
        if (*n != expected) {
            bad("tracks are out of order: track " + w[1] + " where track " +
                std::to_string(expected) + " should come");
        }
        if (!cue_mode(w[2], t.track.mode, t.track.block_size)) {
            bad("unknown or unsupported track mode '" + w[2] + "'");
        }
        t.track.number = *n;
        t.track.session = session_;
        // The default for the mode, which stands unless a FLAGS line follows.
        t.track.control = t.track.mode == TrackMode::Audio ? 0 : kControlData;
        t.file = file_;
        // Only audio is swapped; data tracks in a MOTOROLA file are taken as stored.
        t.track.big_endian = motorola_ && t.track.mode == TrackMode::Audio;
        t.line = line_no_;
        tracks_.push_back(t);
    }

    void index() {
        const std::vector<std::string>& w = words();
        need(2);
        if (tracks_.empty()) {
            bad("INDEX before any TRACK");
        }
        CueTrack& t = tracks_.back();
        // Positions count blocks of the track's own file, so one given after a new FILE line could
        // not be tied to it.
        if (t.file != file_) {
            bad("INDEX in a different FILE than its TRACK is not supported");
        }
        auto n = parse_int(w[1]);
        auto at = parse_msf(w[2]);
        if (!n || *n > 99 || !at) {
            bad("bad INDEX '" + w[1] + " " + w[2] + "'" + kMsfForm);
        }
        // A position may equal the one before it but not precede it. The comparison uses this
        // track's index 1 or 0 and, for its first index, index 1 of the track before in the same
        // file. With that at 03:00:00 (block 13500), INDEX 00 at 02:59:74 (13499) is refused. This
        // keeps the run lengths in cue_image_tracks from going negative.
        std::optional<std::int32_t> prev = t.index1 ? t.index1 : t.index0;
        if (!prev && tracks_.size() >= 2 && tracks_[tracks_.size() - 2].file == file_) {
            const CueTrack& p = tracks_[tracks_.size() - 2];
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
    }

    // A repeated command replaces the earlier length, and 00:00:00 adds no run.
    void gap() {
        const std::vector<std::string>& w = words();
        const std::string& cmd = w[0];
        need(1);
        CueTrack& t = current_track();
        auto len = parse_msf(w[1]);
        if (!len) {
            bad("bad " + cmd + " length '" + w[1] + "'" + kMsfForm);
        }
        (cmd == "PREGAP" ? t.pregap_zeros : t.postgap_zeros) = *len;
    }

    // The control bits are rebuilt from the mode's default, so the last FLAGS line wins and
    // nothing adds up across lines.
    void flags() {
        const std::vector<std::string>& w = words();
        CueTrack& t = current_track();
        std::uint8_t c = t.track.mode == TrackMode::Audio ? 0 : kControlData;
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (w[i] == "DCP") {
                c |= kControlCopyPermitted;
            } else if (w[i] == "PRE") {
                c |= kControlPreEmphasis;
            } else if (w[i] == "4CH") {
                // SCMS is accepted but sets no bit.
                c |= kControlFourChannel;
            } else if (w[i] != "SCMS") {
                bad("unknown flag '" + w[i] + "'");
            }
        }
        t.track.control = c;
    }

    const std::string& path_;
    FileSet& files_;
    std::vector<CueTrack> tracks_;
    std::string mcn_;
    int file_ = -1;
    bool motorola_ = false;  // the current FILE holds big-endian audio
    int session_ = 1;
    int line_no_ = 0;
    // Points into the line given to read(), so it is good only during that call.
    const std::vector<std::string>* w_ = nullptr;
};

// Each track's runs of blocks: an index 1 on every track, and the files long enough for what
// the sheet places in them.
std::vector<ImageTrack> cue_image_tracks(const std::string& path, std::vector<CueTrack>& tracks,
                                         const FileSet& files) {
    std::vector<ImageTrack> out;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        CueTrack& t = tracks[i];
        const std::string at = line_of(path, t.line) + ": track " + std::to_string(t.track.number);
        if (!t.index1) {
            throw DiscImageError(at + " has no INDEX 01");
        }
        const OpenFile& f = files.files[static_cast<std::size_t>(t.file)];
        // A pregap stored in the file starts at index 0 and is taken along; without one the run
        // starts at index 1.
        const std::int32_t begin = t.index0 ? *t.index0 : *t.index1;
        std::int32_t end;
        if (i + 1 < tracks.size() && tracks[i + 1].file == t.file) {
            const CueTrack& n = tracks[i + 1];
            // Positions become byte offsets by multiplying with one block size from the start of
            // the file, which fails once sizes are mixed.
            if (n.track.block_size != t.track.block_size) {
                throw DiscImageError(
                    at + ": tracks of different block sizes in one FILE are not supported");
            }
            // The track ends where the next one's first index lies. If the next track has no index
            // at all, `begin` makes this run empty, and the next turn of the loop refuses that
            // track.
            end = n.index0 ? *n.index0 : n.index1.value_or(begin);
            const std::uint64_t need_bytes = static_cast<std::uint64_t>(end) * t.track.block_size;
            if (f.size < need_bytes) {
                throw DiscImageError(at + ": '" + f.path + "' is shorter than the sheet says (" +
                                     std::to_string(f.size) +
                                     " bytes; the next track starts at byte " +
                                     std::to_string(need_bytes) + ")");
            }
        } else {
            // With no later track to bound it, the run goes to the end of the file. It is measured
            // from byte 0 because index positions count from there.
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
        // The runs are added in disc order: zeros from PREGAP, the file's blocks, zeros from
        // POSTGAP.
        if (t.pregap_zeros > 0) {
            it.add(at, {-1, 0, t.pregap_zeros});
        }
        it.add(at, {t.file, static_cast<std::uint64_t>(begin) * t.track.block_size, end - begin});
        if (t.postgap_zeros > 0) {
            it.add(at, {-1, 0, t.postgap_zeros});
        }
        // Both kinds of pregap count: PREGAP 00:02:00 with INDEX 00 at block 1000 and INDEX 01 at
        // 1150 gives 150 + 150 = 300.
        it.pregap = t.pregap_zeros + (*t.index1 - begin);
        out.push_back(std::move(it));
    }
    return out;
}

}  // namespace

// `files` is declared before the reader, which refers to it, and closes what was opened if a later
// step throws. On success assemble moves the descriptors into the disc.
DiscPtr load_cue_sheet(const std::string& path) {
    const std::vector<CueLine> lines = cue_lines(path);
    FileSet files;
    CueSheetReader sheet(path, files);
    for (const CueLine& line : lines) {
        sheet.read(line);
    }
    if (sheet.tracks().empty()) {
        fail(path, "the cue sheet has no tracks");
    }
    std::vector<ImageTrack> tracks = cue_image_tracks(path, sheet.tracks(), files);
    return assemble(path, std::move(tracks), sheet.mcn(), std::nullopt, files);
}

}  // namespace kova::devices
