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

struct CueTrack {
    ImageTrack track;
    int file = -1;
    int line = 0;
    std::optional<std::int32_t> index0, index1;  // positions in the file, in blocks
    std::int32_t pregap_zeros = 0, postgap_zeros = 0;
};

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

}  // namespace kova::devices
