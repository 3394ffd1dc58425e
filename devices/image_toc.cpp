// cdrdao .toc files and the files they name.
#include <algorithm>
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

// Turns a cdrdao sheet into tracks in two passes: toc_tokens cuts the text into words, quoted
// strings and punctuation with their line numbers, then TocReader walks that list with one cursor,
// each keyword taking its own arguments. TRACK opens a track, and the track keywords after it
// change that last one, adding segments in sheet order. START positions are kept in a list beside
// the tracks and become pregaps in place_starts, which must run after read() and before assemble.
// Quoted tokens are marked so that a string spelled like a keyword is not taken for one.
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
                // Drops the rest of the line. A // inside quotes does not get here, since the
                // string branch has already read up to the closing quote.
                break;
            } else if (c == '"') {
                std::string s;
                ++i;
                // A backslash makes the next character literal, so a\"b yields a"b. One at the end
                // of the line has nothing to escape, and the string then fails as unterminated
                // because strings cannot span lines.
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
                // The first character is already known not to be a stopping one, so j moves at
                // least one place and the outer loop advances. A quote ends the word: FILE"a.bin"
                // gives two tokens.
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
    // The sizes are those of the blocks in the data file, and file() multiplies by them to get
    // byte offsets. MODE2 and MODE2_FORM_MIX give the same result, so later code cannot tell them
    // apart.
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

// The tracks as the file's keywords describe them, keyword by keyword: each file opened as it
// is named, each length and position checked against the track it belongs to.
class TocReader {
  public:
    // The path, tokens and file set are held by reference and must outlive the reader.
    TocReader(const std::string& path, const std::vector<Token>& tokens, FileSet& files)
        : path_(path), tok_(tokens), files_(files) {}

    void read() {
        while (i_ < tok_.size()) {
            // Each keyword must consume its own arguments: a number left over would be read here
            // as the next keyword and reported as unknown.
            keyword(next());
        }
    }

    std::vector<ImageTrack>& tracks() { return tracks_; }
    // START position within each track, if it has one.
    const std::vector<std::optional<std::int32_t>>& starts() const { return starts_; }
    const std::string& mcn() const { return mcn_; }
    std::optional<std::uint8_t> disc_type() const { return disc_type_; }

  private:
    // Clamped to the last token, so an error at the end of the sheet still has a line. here()
    // deals with an empty list itself, as size() - 1 would wrap.
    int line_of(std::size_t k) const { return tok_[std::min(k, tok_.size() - 1)].line; }
    std::string here() const {
        return path_ + " line " + std::to_string(tok_.empty() ? 0 : line_of(i_));
    }
    [[noreturn]] void bad(const std::string& problem) const {
        throw DiscImageError(here() + ": " + problem);
    }
    // The reference stays valid while the cursor moves on, because the token list does not change
    // during reading.
    const Token& next() {
        if (i_ >= tok_.size()) {
            bad("unexpected end of file");
        }
        return tok_[i_++];
    }
    bool peek(const char* s) const {
        return i_ < tok_.size() && !tok_[i_].quoted && tok_[i_].text == s;
    }
    // The returned reference holds until the next TRACK, when growing tracks_ may move its
    // elements.
    ImageTrack& in_track(const std::string& what) {
        if (tracks_.empty()) {
            bad(what + " before any TRACK");
        }
        return tracks_.back();
    }

    // A length or position: MM:SS:FF, or a plain number of audio samples (588 a block).
    std::int32_t blocks_of(const Token& t, int block_size, bool allow_samples) {
        // Tried first and accepted for any block size: 00:02:00 is 2 * 75 = 150 blocks.
        if (auto msf = parse_msf(t.text)) {
            return *msf;
        }
        if (auto n = parse_int(t.text); n && allow_samples) {
            // Samples count only with 2352-byte blocks: 44100 gives 75 blocks, while 44101 is an
            // error. Where samples are not allowed, a plain number falls through to the bad time
            // error.
            if (block_size != kFrameSize || *n % 588 != 0) {
                bad("length '" + t.text + "' is not a whole number of blocks");
            }
            return disc_blocks(here(), static_cast<std::uint64_t>(*n / 588),
                               "'" + t.text + "' samples");
        }
        bad("bad time '" + t.text + "'" + kMsfForm);
    }

    void skip_block() {
        int depth = 0;
        // The body must run once before the test, as depth is 0 until the first brace is read. For
        // { a { b } } it goes 1, 2, 1, 0 and stops at the outer brace. Braces inside strings are
        // not counted, and a block left open ends with the error in next().
        do {
            const Token& t = next();
            if (!t.quoted && t.text == "{") {
                ++depth;
            } else if (!t.quoted && t.text == "}") {
                --depth;
            }
        } while (depth > 0);
    }

    void keyword(const Token& t) {
        const std::string& w = t.text;
        if (t.quoted) {
            bad("unexpected string \"" + w + "\"");
        } else if (w == "CD_DA" || w == "CD_ROM") {
            disc_type_ = 0x00;
        } else if (w == "CD_ROM_XA") {
            disc_type_ = 0x20;
        } else if (w == "CD_TEXT") {
            skip_block();
        } else if (w == "CATALOG") {
            const Token& v = next();
            // The check returns the problem as text, empty when there is none, so a bad CATALOG
            // stops the load with that text.
            if (std::string e = check_mcn(v.text); !e.empty()) {
                bad(e);
            }
            mcn_ = v.text;
        } else if (w == "TRACK") {
            track();
        } else if (w == "NO" || w == "COPY" || w == "PRE_EMPHASIS" || w == "TWO_CHANNEL_AUDIO" ||
                   w == "FOUR_CHANNEL_AUDIO") {
            flag(w);
        } else if (w == "ISRC") {
            ImageTrack& tr = in_track(w);
            const Token& v = next();
            if (std::string e = check_isrc(v.text); !e.empty()) {
                bad(e);
            }
            tr.isrc = v.text;
        } else if (w == "SILENCE" || w == "ZERO" || w == "PREGAP" || w == "START" || w == "INDEX") {
            position(w);
        } else if (w == "FILE" || w == "AUDIOFILE" || w == "DATAFILE") {
            file(w);
        } else {
            // An unknown word cannot be skipped, because the reader does not know how many
            // arguments belong to it.
            bad("unknown keyword '" + w + "'");
        }
    }

    void track() {
        ImageTrack tr;
        const Token& m = next();
        if (!toc_mode(m.text, tr.mode, tr.block_size)) {
            bad("unknown or unsupported track mode '" + m.text + "'");
        }
        // Without this test the sub-channel word would be left for keyword() and reported as
        // unknown.
        if (peek("RW") || peek("RW_RAW")) {
            bad("tracks with sub-channel data are not supported");
        }
        tr.number = static_cast<int>(tracks_.size()) + 1;
        if (tr.number > 99) {
            bad("more than 99 tracks");
        }
        tr.control = tr.mode == TrackMode::Audio ? 0 : kControlData;
        tracks_.push_back(tr);
        // Added together with the track, so starts_[k] belongs to tracks_[k]; place_starts relies
        // on the two lists having equal length.
        starts_.push_back(std::nullopt);
    }

    // The control flags: COPY, PRE_EMPHASIS and the channel count, and NO before the first two.
    void flag(const std::string& w) {
        if (w == "NO") {
            const Token& what = next();
            ImageTrack& tr = in_track("NO " + what.text);
            if (what.text == "COPY") {
                // The complement is computed as an int, so the cast brings the mask back to 8
                // bits. The other control bits stay as they were.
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
        } else {
            in_track(w).control |= kControlFourChannel;
        }
    }

    // Blocks of zeros (SILENCE, ZERO, PREGAP) and the positions START and INDEX.
    void position(const std::string& w) {
        ImageTrack& tr = in_track(w);
        if (w == "SILENCE" || w == "ZERO") {
            // A token that is neither a time nor a number cannot be the length, so in ZERO MODE1
            // 00:02:00 the first word is passed over and 150 blocks are added.
            if (w == "ZERO" && i_ < tok_.size() && parse_msf(tok_[i_].text) == std::nullopt &&
                !parse_int(tok_[i_].text)) {
                ++i_;  // optional data mode
            }
            const std::int32_t n = blocks_of(next(), tr.block_size, true);
            // File index -1 marks a segment with no file behind it.
            tr.add(here(), {-1, 0, n});
        } else if (w == "PREGAP") {
            const std::int32_t n = blocks_of(next(), tr.block_size, false);
            tr.add(here(), {-1, 0, n});
            // Taken after the add, so index 1 falls right behind the pregap: PREGAP 00:02:00 at
            // the start of a track gives 150.
            starts_.back() = tr.blocks();
        } else if (w == "START") {
            // The position is optional and must be in MM:SS:FF form; another token is left for
            // read() to treat as the next keyword.
            if (i_ < tok_.size() && parse_msf(tok_[i_].text)) {
                starts_.back() = blocks_of(next(), tr.block_size, false);
            } else {
                // With no position given, index 1 goes at the end of what the track holds so far,
                // so the blocks listed before START become its pregap.
                starts_.back() = tr.blocks();
            }
        } else {
            // The argument must still be consumed, or read() would take it for a keyword.
            next();  // later indexes do not change the layout
        }
    }

    void file(const std::string& w) {
        ImageTrack& tr = in_track(w);
        const Token& name = next();
        if (!name.quoted) {
            bad(w + " needs a quoted file name");
        }
        const std::string full = name.text[0] == '/' ? name.text : directory_of(path_) + name.text;
        // Uses the name's own line, as the cursor has already moved past it and may be on a later
        // one.
        const int f = files_.add(path_ + " line " + std::to_string(name.line), full);
        const OpenFile& of = files_.files[static_cast<std::size_t>(f)];
        std::uint64_t offset = 0;
        if (i_ < tok_.size() && !tok_[i_].quoted && !tok_[i_].text.empty() &&
            tok_[i_].text[0] == '#') {
            auto n = parse_int(next().text.substr(1));
            if (!n) {
                bad("bad byte offset");
            }
            offset = static_cast<std::uint64_t>(*n);
        }
        if (w != "DATAFILE") {
            const Token& st = next();
            // The start is required except for DATAFILE, and counts from the # offset. On an AUDIO
            // track, #2352 00:00:10 gives 2352 + 10 * 2352 = 25872.
            offset +=
                static_cast<std::uint64_t>(blocks_of(st, tr.block_size, true)) * tr.block_size;
        }
        // -1 means that the sheet gives no length, and the segment then runs to the end of the
        // file.
        std::int32_t len = -1;
        if (i_ < tok_.size() && !tok_[i_].quoted &&
            (parse_msf(tok_[i_].text) || parse_int(tok_[i_].text))) {
            len = blocks_of(next(), tr.block_size, true);
        }
        if (len < 0) {
            len = whole_blocks(path_, of, offset, tr.block_size);
        } else if (of.size < offset + static_cast<std::uint64_t>(len) * tr.block_size) {
            bad("'" + of.path + "' is shorter than the sheet says (" + std::to_string(of.size) +
                " bytes; needs " +
                std::to_string(offset + static_cast<std::uint64_t>(len) * tr.block_size) + ")");
        }
        // Covers a zero length written in the sheet as well as one worked out from the file.
        if (len == 0) {
            bad("'" + of.path + "' holds no blocks for track " + std::to_string(tr.number));
        }
        tr.add(here(), {f, offset, len});
    }

    const std::string& path_;
    const std::vector<Token>& tok_;
    FileSet& files_;
    std::vector<ImageTrack> tracks_;
    std::vector<std::optional<std::int32_t>> starts_;
    std::string mcn_;
    std::optional<std::uint8_t> disc_type_;
    // Index of the next unread token. next() advances it, and position() does so directly to pass
    // over the mode word of ZERO.
    std::size_t i_ = 0;
};

// Each track's index 1 where its START puts it, within the track's blocks.
void place_starts(const std::string& path, std::vector<ImageTrack>& tracks,
                  const std::vector<std::optional<std::int32_t>>& starts) {
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        // A track with no START gets 0. The comparison has to wait until the sheet is read,
        // because START may come before the files that fill the track.
        tracks[k].pregap = starts[k].value_or(0);
        if (tracks[k].pregap > tracks[k].blocks()) {
            fail(path, "track " + std::to_string(k + 1) + " START lies beyond its data");
        }
    }
}

}  // namespace

DiscPtr load_cdrdao_toc(const std::string& path) {
    std::istringstream in(read_sheet(path));
    const std::vector<Token> tokens = toc_tokens(path, in);
    FileSet files;
    TocReader toc(path, tokens, files);
    toc.read();
    place_starts(path, toc.tracks(), toc.starts());
    // The tracks are moved out of the reader, so this must be the last use of them.
    return assemble(path, std::move(toc.tracks()), toc.mcn(), toc.disc_type(), files);
}

}  // namespace kova::devices
