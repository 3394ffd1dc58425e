// Nero .nrg images.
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
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devices/image_common.h"
#include "devices/image_disc.h"
#include "devices/sector.h"
#include "devices/synthetic_disc.h"

namespace kova::devices {

using namespace image;

namespace {

// Walks the chunk chain of a Nero image from the offset its footer gives, and gathers tracks,
// sessions, control bits and a catalogue number for assemble. NrgReader holds that state for one
// load: load() finds the chain and passes its chunks to chunk(), which sends the payloads to dao,
// etn, cue or close_session; dao and etn both end in add_track. Track numbers come from the count
// of tracks so far, so chunk order sets track order. Control bits are kept aside by track number
// and applied once the whole chain has been read.
std::uint64_t be(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Block size and mode of a Nero track mode byte; false for modes the drive cannot hold.
bool nrg_mode(std::uint8_t code, TrackMode& mode, int& size) {
    // The mode fixes the block size, so add_track can compare it with the size a disc-at-once
    // entry states.
    static const ModeTable<std::uint8_t> modes = {
        {0x00, {TrackMode::Mode1, 2048}},      {0x02, {TrackMode::Mode2Form1, 2048}},
        {0x03, {TrackMode::Mode2Form1, 2336}}, {0x05, {TrackMode::Mode1, 2352}},
        {0x06, {TrackMode::Mode2Form1, 2352}}, {0x07, {TrackMode::Audio, 2352}}};
    return look_up_mode(modes, code, mode, size);
}

// One reader serves one load(): tracks, session number and offsets build up in the members and are
// not reset, and load() moves the tracks out at its end.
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
            // Tested before the next header is read, so END! must be among the first 1024 chunks.
            // This bounds the work on a file made of many tiny chunks.
            if (n == kMaxChunks) {
                fail(path_, "more than " + std::to_string(kMaxChunks) + " chunks");
            }
            // An 8-byte chunk header must fit before the footer. Passing this test also means that
            // footer_ - at - 8 below cannot wrap.
            if (at + 8 > footer_) {
                fail(path_, "the chunk list has no END! chunk (it runs into the footer at byte " +
                                std::to_string(at) + ")");
            }
            std::uint8_t head[8];
            read(at, head, 8);
            const std::string id(reinterpret_cast<const char*>(head), 4);
            const std::uint64_t size = be(head + 4, 4);
            // Stops the walk when it lands on something other than a chunk header, and keeps raw
            // bytes out of the later messages that print the id.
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
            // Set before chunk() runs, because the methods it calls put this text in front of
            // their errors. After the loop it still names END!, which is what the close_session
            // call below would report.
            where_ = path_ + ": chunk " + id + " at byte " + std::to_string(at);
            if (id == "END!") {
                break;
            }
            chunk(id, at + 8, size);
            // Steps over the header and payload: a chunk at byte 1000 with a size of 4 puts the
            // next one at 1012. Chunks that chunk() ignores are passed in the same way.
            at += 8 + size;
        }
        // A SINF leaves session_start_ equal to the track count, so this runs just when tracks
        // were added after the last one. Passing their own count makes the comparison in
        // close_session hold.
        if (tracks_.size() > session_start_) {
            close_session(tracks_.size() - session_start_);  // no SINF: one session
        }
        if (tracks_.empty()) {
            fail(path_, "the image describes no tracks");
        }
        // Done after the walk because a cue chunk may come before the chunk that describes its
        // tracks. A track with no entry keeps the control that add_track took from its mode.
        for (ImageTrack& t : tracks_) {
            if (auto c = controls_.find(t.number); c != controls_.end()) {
                const bool data = (c->second & kControlData) != 0;
                // The two values come from different chunks, so a data bit on an Audio track, or
                // none on a Mode1 track, is an error rather than a case where one quietly wins.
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
    // 65536 bytes, applied in payload() alone, so a skipped chunk may be larger. A DAOX chunk for
    // 99 tracks needs 22 + 99 * 42 = 4180 bytes, well below it.
    static constexpr std::uint64_t kMaxChunkRead = 64 << 10;

    void read(std::uint64_t at, std::uint8_t* out, std::size_t n) const {
        // A short read counts as a failure too, so callers can use the whole buffer without
        // checking a length.
        if (read_at(files_.files[0].fd, at, out, n) != static_cast<ssize_t>(n)) {
            fail(path_,
                 "cannot read " + std::to_string(n) + " bytes at byte " + std::to_string(at));
        }
    }

    // The footer's offset of the first chunk; the chunks lie between it and the footer.
    std::uint64_t find_chunks(const OpenFile& f) {
        // The file's last bytes go at the end of the buffer, so an 8-byte file fills tail[4] to
        // tail[11]. The shorter footer is therefore found at tail + 4 whatever the file's size.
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
        // The first chunk must start before the footer; an offset equal to footer_ would mean an
        // empty chain and fails as well.
        if (first >= footer_) {
            fail(path_, "the footer points at byte " + std::to_string(first) +
                            ", past the chunks (the footer starts at byte " +
                            std::to_string(footer_) + ")");
        }
        // Track data has to end where the chunk chain starts. add_track measures each track
        // against this value, so it must be set before a chunk is handled.
        data_end_ = first;
        return first;
    }

    std::vector<std::uint8_t> payload(std::uint64_t at, std::uint64_t size) const {
        // Checked before the buffer is allocated, so a large claimed size costs no memory.
        if (size > kMaxChunkRead) {
            fail(where_, std::to_string(size) + " bytes is too large for this chunk");
        }
        std::vector<std::uint8_t> p(static_cast<std::size_t>(size));
        read(at, p.data(), p.size());
        return p;
    }

    // The two names of a pair share one parser. The DAO and ETN parsers are told which field width
    // to use, 8 bytes or 4; cue entries are 8 bytes under both names. An id without a branch does
    // nothing here.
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
        // With tracks 1 to 3 already closed and 5 tracks known, added is 2: SINF must say 2, and
        // tracks 4 and 5 get the current session number.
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
        // nrg_mode would turn these codes down as unknown; testing them first gives a more exact
        // message.
        if (code == 0x0F || code == 0x10 || code == 0x11) {
            fail(where_, name + ": tracks with sub-channel data are not supported");
        }
        int size = 0;
        if (!nrg_mode(code, t.mode, size)) {
            fail(where_, name + ": unknown track mode 0x" + fmt_hex(code));
        }
        // A disc-at-once entry that states 2048 for mode 0x05 (2352) fails here, since a wrong
        // block size would misplace the blocks after the first.
        if (block_size != 0 && block_size != size) {
            fail(where_, name + ": " + std::to_string(block_size) +
                             "-byte blocks do not fit its mode 0x" + fmt_hex(code) + " (" +
                             std::to_string(size) + " bytes)");
        }
        t.block_size = size;
        t.control = t.mode == TrackMode::Audio ? 0 : kControlData;
        // An ISRC that does not pass the check is dropped without an error, so the track still
        // loads.
        if (check_isrc(isrc).empty()) {
            t.isrc = isrc;
        }
        // Compares with the room left instead of adding from and bytes, since a sum of two 64-bit
        // values from the file could overflow. The first test must come first: it keeps the
        // subtraction from wrapping.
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
        // This also turns down empty tracks: ETN2 and ETNF entries pass a pregap of 0, so 0 bytes
        // fails.
        if (bytes <= pregap_bytes) {
            fail(where_, name + " has no blocks after its pregap");
        }
        // The segment starts at index 0 and includes the pregap, which is then a block count
        // within it. For 1058400 bytes of 2352-byte blocks with 352800 of pregap, that is 450
        // blocks with index 1 at block 150.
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
        // Numbering runs on across sessions: after 3 tracks the next chunk must start at 4. These
        // tests also keep count between 1 and 99.
        if (first != expected || last < first || last > 99) {
            fail(where_, "lists tracks " + std::to_string(first) + " to " + std::to_string(last) +
                             "; track " + std::to_string(expected) + " should come next");
        }
        const std::size_t count = static_cast<std::size_t>(last - first) + 1;
        // The match must be exact, which keeps each entry read in the loop inside the payload. Two
        // DAOI tracks need 22 + 2 * 30 = 82 bytes.
        if (p.size() != kHeader + count * entry) {
            fail(where_, "is " + std::to_string(p.size()) + " bytes; " + std::to_string(count) +
                             " tracks take " + std::to_string(kHeader + count * entry));
        }
        const std::string mcn(reinterpret_cast<const char*>(p.data() + 4), 13);
        // A number that does not pass is ignored and the one already held stays; a later session's
        // valid number replaces it.
        if (check_mcn(mcn).empty()) {
            mcn_ = mcn;
        }
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint8_t* e = p.data() + kHeader + k * entry;
            const std::string isrc(reinterpret_cast<const char*>(e), 12);
            const int block_size = static_cast<int>(be(e + 12, 2));
            const std::uint64_t index0 = be(e + 18, width), index1 = be(e + 18 + width, width),
                                end = be(e + 18 + 2 * width, width);
            // This order keeps the two subtractions passed to add_track from wrapping, as the
            // offsets are unsigned.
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
            // Tested at full width before the cast below, or 0x102 would be cut to 0x02 and pass
            // as a known mode.
            if (mode > 0xFF) {
                fail(where_,
                     "track " + std::to_string(tracks_.size() + 1) + ": unknown track mode");
            }
            // These entries carry no index 0, ISRC or block size, so the pregap is 0 and the mode
            // alone sets the size. The start LBA is not read.
            add_track(static_cast<std::uint8_t>(mode), 0, "", offset, 0, bytes);
        }
    }

    void cue(const std::vector<std::uint8_t>& p) {
        if (p.size() % 8 != 0) {
            fail(where_,
                 "is " + std::to_string(p.size()) + " bytes, not a whole number of entries");
        }
        for (std::size_t at = 0; at < p.size(); at += 8) {
            const int track = sector::from_bcd(p[at + 1]), index = sector::from_bcd(p[at + 2]);
            // 0xAA is compared as a raw byte because its digits are not BCD. It must be skipped
            // before the test below, which rejects such bytes.
            if (p[at + 1] == 0xAA || track == 0) {
                continue;  // lead-out, lead-in
            }
            if (track < 0 || index < 0) {
                fail(where_,
                     "entry " + std::to_string(at / 8) + " has a track or index that is not BCD");
            }
            if (index == 1) {
                // The high nibble is the control: 0x41 gives 4. A second index 1 entry for the
                // same track replaces the first.
                controls_[track] = static_cast<std::uint8_t>(p[at] >> 4);
            }
        }
    }

    std::string path_, where_;
    FileSet files_;
    int file_ = -1;
    std::uint64_t footer_ = 0, data_end_ = 0;  // where the footer and the chunks begin
    std::vector<ImageTrack> tracks_;
    // Index in tracks_ of the first track not yet given to a closed session.
    std::size_t session_start_ = 0;
    int session_ = 1;
    std::string mcn_;
    // Control nibbles by track number, filled by cue() and read by load() after the walk.
    std::map<int, std::uint8_t> controls_;
};

}  // namespace

DiscPtr load_nrg_image(const std::string& path) {
    return NrgReader(path).load();
}

}  // namespace kova::devices
