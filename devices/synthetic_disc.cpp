/*
 * Builds discs whose blocks are computed on demand instead of being stored as whole frames.
 * SyntheticDiscBuilder collects tracks per session, each paired with a TrackSource, and build()
 * gives them numbers and positions, has check_layout verify the result and returns a SourcedDisc.
 * A read finds the track that holds the LBA and asks the source at the same index for the frame.
 * Data sources fill in user data only and leave the EDC and parity to a separate step, so a reader
 * that needs just the data can skip that cost.
 */
#include "devices/synthetic_disc.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "devices/sector.h"

namespace kova::devices {
namespace {

// The LBA of address 99:59:74. At 75 frames per second that is frame 449999 counted from 00:00:00,
// and taking off the 150 pregap frames gives 449849.
constexpr std::int32_t kMaxLeadout = (99 * 60 + 59) * kFramesPerSecond + 74 - kPregapFrames;

// The SplitMix64 step. The addition, the xor-shifts and the odd multipliers can each be undone, so
// two different inputs never give the same output.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Hashes seed, block and word index into eight pattern bytes, with no state kept between calls, so
// blocks can be read in any order. The LBA goes through uint32_t because a negative one would
// otherwise be sign-extended over the seed in the upper half.
std::uint64_t block_word(std::uint32_t seed, std::int32_t lba, std::size_t word) {
    const std::uint64_t key =
        (static_cast<std::uint64_t>(seed) << 32) | static_cast<std::uint32_t>(lba);
    // The word index is hashed before the XOR. Used raw, LBA 1 with word 2 and LBA 2 with word 1
    // would both give 3 in the low bits and so the same data.
    return mix64(key ^ mix64(word));
}

std::size_t user_size(TrackMode mode) {
    return mode == TrackMode::Mode2Form2 ? sector::kForm2UserSize : kUserSize;
}

// Sources of data tracks encode user data; the parity is added only when the whole frame is
// asked for.
class UserDataSource : public TrackSource {
  public:
    void frame(const Track& track, std::int32_t lba, std::uint8_t* out) const override {
        if (frame_without_parity(track, lba, out)) {
            sector::add_parity(out);
        }
    }
    bool frame_without_parity(const Track& track, std::int32_t lba,
                              std::uint8_t* out) const override {
        // Zeroed and sized for the largest user area: pregap blocks are sent as they are, and a
        // source may fill only part of the buffer.
        std::uint8_t user[sector::kForm2UserSize] = {};
        if (lba >= track.start) {
            user_data(track, lba, user);
        }
        return encode_data_frame_without_parity(track.mode, lba, user, out);
    }

  private:
    // Called only for blocks at or after track.start, with a zeroed buffer of kForm2UserSize
    // bytes. An implementation may leave the tail unwritten, and it then reads as zeros.
    virtual void user_data(const Track& track, std::int32_t lba, std::uint8_t* user) const = 0;
};

class PatternSource : public UserDataSource {
  public:
    explicit PatternSource(std::uint32_t seed) : seed_(seed) {}
    void user_data(const Track& track, std::int32_t lba, std::uint8_t* user) const override {
        synthetic_user_data(seed_, lba, user, user_size(track.mode));
    }

  private:
    std::uint32_t seed_;
};

// Serves a byte image in 2048-byte steps from the track's start. For a 3000-byte image, block 1
// starts at offset 2048 and copies the 952 bytes left; the rest of the block stays zero.
class ImageSource : public UserDataSource {
  public:
    explicit ImageSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    void user_data(const Track& track, std::int32_t lba, std::uint8_t* user) const override {
        const std::size_t at = static_cast<std::size_t>(lba - track.start) * kUserSize;
        // Blocks wholly past the end of the image copy nothing, which also keeps the subtraction
        // below from wrapping.
        if (at < bytes_.size()) {
            std::memcpy(user, bytes_.data() + at,
                        std::min<std::size_t>(kUserSize, bytes_.size() - at));
        }
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

// Gives silence in the pregap and the tone from the track's start. Blocks are counted from
// track.start, so the waveform begins at phase zero wherever the track lies on the disc.
class ToneSource : public TrackSource {
  public:
    explicit ToneSource(Tone tone) : tone_(tone) {}
    void frame(const Track& track, std::int32_t lba, std::uint8_t* out) const override {
        if (lba < track.start) {
            std::memset(out, 0, kFrameSize);
        } else {
            synthetic_audio_block(tone_, lba - track.start, out);
        }
    }

  private:
    Tone tone_;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_upper_alnum(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z');
}

}  // namespace

void synthetic_user_data(std::uint32_t seed, std::int32_t lba, std::uint8_t* out, std::size_t n) {
    // synthetic_byte for each offset, with each word of the hash computed once.
    for (std::size_t i = 0; i < n && i < 8; ++i) {
        out[i] = synthetic_byte(seed, lba, i);
    }
    // Starts at word 1 because the bytes of word 0 hold the LBA and seed. The byte order must
    // match synthetic_byte, low byte first. The inner limit on n handles a partial last word: with
    // n = 2324, word 290 supplies only 4 bytes.
    for (std::size_t w = 1; w * 8 < n; ++w) {
        const std::uint64_t word = block_word(seed, lba, w);
        for (std::size_t k = 0; k < 8 && w * 8 + k < n; ++k) {
            out[w * 8 + k] = static_cast<std::uint8_t>(word >> (8 * k));
        }
    }
}

// Gives one byte of the pattern: four bytes of LBA, four bytes of seed, both high byte first, then
// hashed data. The leading fields let a reader tell from the data alone which block of which
// pattern it got. For LBA 0x112, offset 2 shifts by 8 and gives 0x01.
std::uint8_t synthetic_byte(std::uint32_t seed, std::int32_t lba, std::size_t offset) {
    if (offset < 4) {
        return static_cast<std::uint8_t>(static_cast<std::uint32_t>(lba) >> (24 - 8 * offset));
    }
    if (offset < 8) {
        return static_cast<std::uint8_t>(seed >> (24 - 8 * (offset - 4)));
    }
    // Offset 13 is byte 5 of word 1, so the word is shifted right by 40 bits.
    return static_cast<std::uint8_t>(block_word(seed, lba, offset / 8) >> (8 * (offset % 8)));
}

void synthetic_audio_block(const Tone& tone, std::int32_t block, std::uint8_t* out) {
    // Four bytes hold one left and right pair, so a 2352-byte block carries 588 pairs.
    constexpr int kSamplesPerBlock = kFrameSize / 4;
    for (int i = 0; i < kSamplesPerBlock; ++i) {
        // The sample number counts from the start of the tone, not of the block, so the wave runs
        // on smoothly from one block to the next even though each is computed alone. Using double
        // also avoids integer overflow in the product.
        const double k = static_cast<double>(block) * kSamplesPerBlock + i;
        const double w = 2.0 * std::numbers::pi * k / 44100.0;
        const auto left =
            static_cast<std::int16_t>(std::lround(tone.amplitude * std::sin(w * tone.left_hz)));
        const auto right =
            static_cast<std::int16_t>(std::lround(tone.amplitude * std::sin(w * tone.right_hz)));
        // Samples are stored low byte first whatever the host's byte order: -2 is 0xFFFE and is
        // written as FE FF.
        out[4 * i + 0] = static_cast<std::uint8_t>(left);
        out[4 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(left) >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(right);
        out[4 * i + 3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(right) >> 8);
    }
}

void encode_data_frame(TrackMode mode, std::int32_t lba, const std::uint8_t* user,
                       std::uint8_t* out) {
    if (encode_data_frame_without_parity(mode, lba, user, out)) {
        sector::add_parity(out);
    }
}

// Returns true when the EDC and parity are still to be added; those bytes of `out` are then left
// as they were. False after the audio case means the frame is already complete.
bool encode_data_frame_without_parity(TrackMode mode, std::int32_t lba, const std::uint8_t* user,
                                      std::uint8_t* out) {
    switch (mode) {
        case TrackMode::Mode1:
            sector::encode_mode1_without_parity(lba, user, out);
            return true;
        case TrackMode::Mode2Form1:
            // The empty braces give the default subheader, marked as data. The form 2 bit is
            // cleared here and set in the next case by the encoders themselves, and add_parity
            // later relies on it.
            sector::encode_mode2_form1_without_parity(lba, {}, user, out);
            return true;
        case TrackMode::Mode2Form2:
            sector::encode_mode2_form2_without_parity(lba, {}, user, out);
            return true;
        case TrackMode::Audio:
            // Only kUserSize bytes are taken from `user`, and the rest of the raw frame is filled
            // with zeros.
            std::memcpy(out, user, kUserSize);
            std::memset(out + kUserSize, 0, kFrameSize - kUserSize);
            return false;
    }
    return false;
}

// The fallback for sources with no cheaper path, such as ToneSource: it produces the whole frame
// and reports that nothing is left to add.
bool TrackSource::frame_without_parity(const Track& track, std::int32_t lba,
                                       std::uint8_t* out2352) const {
    frame(track, lba, out2352);
    return false;
}

std::string check_isrc(const std::string& isrc) {
    // CC-XXX-YY-NNNNN: country and owner letters or digits, year and serial digits.
    if (isrc.size() != 12) {
        return "ISRC '" + isrc + "' is not 12 characters";
    }
    for (std::size_t i = 0; i < 12; ++i) {
        // The first five characters may be letters or digits, the other seven only digits. The
        // message counts from 1, so a letter at index 5 is reported as position 6.
        const bool ok = i < 5 ? is_upper_alnum(isrc[i]) : is_digit(isrc[i]);
        if (!ok) {
            return "ISRC '" + isrc + "' has a bad character at position " + std::to_string(i + 1);
        }
    }
    return {};
}

std::string check_mcn(const std::string& mcn) {
    if (mcn.size() != 13) {
        return "catalogue number '" + mcn + "' is not 13 digits";
    }
    for (char c : mcn) {
        if (!is_digit(c)) {
            return "catalogue number '" + mcn + "' is not all digits";
        }
    }
    return {};
}

// Returns the first problem found, or an empty string for a valid layout. Tracks are checked
// before sessions because the session loop uses track numbers as indexes, which works only once
// they are known to run 1, 2, 3 and so on.
std::string check_layout(const DiscLayout& l) {
    if (l.tracks.empty()) {
        return "the disc has no tracks";
    }
    if (l.tracks.size() > 99) {
        return "the disc has " + std::to_string(l.tracks.size()) +
               " tracks; a disc holds at most 99";
    }
    // The end of the space used so far, exclusive. It starts at -kPregapFrames, so track 1's
    // pregap may reach back before LBA 0.
    std::int32_t end = -kPregapFrames;
    for (std::size_t i = 0; i < l.tracks.size(); ++i) {
        const Track& t = l.tracks[i];
        const std::string name = "track " + std::to_string(t.number);
        if (t.number != static_cast<int>(i) + 1) {
            return "tracks are out of order: track " + std::to_string(t.number) + " is in place " +
                   std::to_string(i + 1);
        }
        if (t.length <= 0) {
            return name + " has no blocks";
        }
        // The pregap belongs to its track, so it is the pregap's first block that must not fall
        // before `end`. A gap between tracks is accepted.
        if (t.pregap < 0 || t.start - t.pregap < end) {
            return name + " overlaps the track before it";
        }
        if (!t.isrc.empty()) {
            if (std::string e = check_isrc(t.isrc); !e.empty()) {
                return name + ": " + e;
            }
        }
        end = t.start + t.length;
    }
    if (end > kMaxLeadout + 1) {
        return "the disc is longer than 99:59:74";
    }
    if (!l.mcn.empty()) {
        if (std::string e = check_mcn(l.mcn); !e.empty()) {
            return e;
        }
    }
    if (l.sessions.empty()) {
        return "the disc has no sessions";
    }
    int next_track = 1;
    std::int32_t prev_leadout = -kPregapFrames;
    for (const Session& s : l.sessions) {
        const std::string name = "session " + std::to_string(s.number);
        // The last_track bound must be tested before the lookups below, which index the track list
        // with it.
        if (s.first_track != next_track || s.last_track < s.first_track ||
            s.last_track > static_cast<int>(l.tracks.size())) {
            return name + " does not hold the tracks that follow the session before it";
        }
        const Track& first = l.tracks[s.first_track - 1];
        const Track& last = l.tracks[s.last_track - 1];
        if (first.start - first.pregap < prev_leadout) {
            return name + " starts before the lead-out of the session before it";
        }
        // The lead-out is the first block after the last track: a track at 1000 with 500 blocks
        // needs a lead-out of 1500.
        if (s.leadout != last.start + last.length) {
            return name + " lead-out does not follow its last track";
        }
        for (int n = s.first_track; n <= s.last_track; ++n) {
            if (l.tracks[n - 1].session != s.number) {
                return "track " + std::to_string(n) + " names the wrong session";
            }
        }
        prev_leadout = s.leadout;
        next_track = s.last_track + 1;
    }
    // With five tracks and a single session holding 1 to 3, next_track ends at 4 instead of 6, so
    // tracks 4 and 5 belong to no session.
    if (next_track != static_cast<int>(l.tracks.size()) + 1) {
        return "tracks after the last session";
    }
    return {};
}

// Starts with one empty session, so tracks can be added at once and sessions_.back() is always
// valid.
SyntheticDiscBuilder::SyntheticDiscBuilder() : sessions_(1) {}

// The other track methods end up here. Lengths are not checked until build(), which rejects a
// track with no blocks.
SyntheticDiscBuilder& SyntheticDiscBuilder::custom_track(
    std::int32_t blocks, TrackMode mode, std::shared_ptr<const TrackSource> source) {
    Pending p;
    p.track.mode = mode;
    p.track.length = blocks;
    p.track.control = mode == TrackMode::Audio ? 0 : kControlData;
    p.source = std::move(source);
    p.extra_pregap = next_pregap_;
    // A pregap applies to one track only; -1 marks it as not given, and build() then uses the
    // minimum.
    next_pregap_ = -1;
    sessions_.back().push_back(std::move(p));
    return *this;
}

SyntheticDiscBuilder& SyntheticDiscBuilder::data_track(std::int32_t blocks, TrackMode mode,
                                                       std::uint32_t seed) {
    if (mode == TrackMode::Audio) {
        throw std::invalid_argument("data_track needs a data mode");
    }
    return custom_track(blocks, mode, std::make_shared<PatternSource>(seed));
}

SyntheticDiscBuilder& SyntheticDiscBuilder::data_track_image(std::vector<std::uint8_t> user_data,
                                                             TrackMode mode) {
    // ImageSource supplies 2048 bytes per block, so form 2 with its larger user area is refused
    // along with audio.
    if (mode == TrackMode::Audio || mode == TrackMode::Mode2Form2) {
        throw std::invalid_argument("data_track_image needs mode 1 or XA form 1");
    }
    // Rounds up, so 3000 bytes take two blocks. An empty image gives zero blocks, which build()
    // refuses. The count must be taken before user_data is moved from.
    const auto blocks = static_cast<std::int32_t>((user_data.size() + kUserSize - 1) / kUserSize);
    return custom_track(blocks, mode, std::make_shared<ImageSource>(std::move(user_data)));
}

SyntheticDiscBuilder& SyntheticDiscBuilder::audio_track(double seconds, Tone tone) {
    // Rounds to the nearest block: 2.5 seconds is 187.5 blocks and becomes 188.
    return audio_track_blocks(static_cast<std::int32_t>(std::lround(seconds * kFramesPerSecond)),
                              tone);
}

SyntheticDiscBuilder& SyntheticDiscBuilder::audio_track_blocks(std::int32_t blocks, Tone tone) {
    return custom_track(blocks, TrackMode::Audio, std::make_shared<ToneSource>(tone));
}

// Sets the pregap of the next track added, even if new_session() is called in between. Calling it
// again before that track replaces the value.
SyntheticDiscBuilder& SyntheticDiscBuilder::pregap(std::int32_t blocks) {
    if (blocks < 0) {
        throw std::invalid_argument("negative pregap");
    }
    next_pregap_ = blocks;
    return *this;
}

SyntheticDiscBuilder& SyntheticDiscBuilder::control(std::uint8_t control) {
    if (sessions_.back().empty()) {
        throw std::invalid_argument("control() before any track of the session");
    }
    // Changes the track added last and replaces the whole value custom_track chose from the mode,
    // data flag included. Only the low four bits are kept.
    sessions_.back().back().track.control = control & 0x0F;
    return *this;
}

// The code is only noted here and matched to its track in build(), so it may be given before the
// track is added. If a track is named twice, the later code wins.
SyntheticDiscBuilder& SyntheticDiscBuilder::isrc(int track, std::string isrc) {
    isrcs_.emplace_back(track, std::move(isrc));
    return *this;
}

SyntheticDiscBuilder& SyntheticDiscBuilder::mcn(std::string mcn) {
    mcn_ = std::move(mcn);
    return *this;
}

// Later tracks go into the new session. build() throws if a session is left empty.
SyntheticDiscBuilder& SyntheticDiscBuilder::new_session() {
    sessions_.emplace_back();
    return *this;
}

SyntheticDiscBuilder& SyntheticDiscBuilder::disc_type(std::uint8_t type) {
    disc_type_ = type;
    return *this;
}

SyntheticDiscBuilder& SyntheticDiscBuilder::description(std::string text) {
    description_ = std::move(text);
    return *this;
}

// Lays the tracks out from left to right, with `pos` carrying the end of one track to the next.
// The builder itself is not changed, so it can be extended and built again; the discs then share
// their track sources.
DiscPtr SyntheticDiscBuilder::build() const {
    DiscLayout layout;
    std::vector<std::shared_ptr<const TrackSource>> sources;
    std::int32_t pos = 0;  // first block after the previous track (or lead-out)
    bool xa = false;
    for (std::size_t s = 0; s < sessions_.size(); ++s) {
        const auto& tracks = sessions_[s];
        if (tracks.empty()) {
            throw std::invalid_argument("session " + std::to_string(s + 1) + " has no tracks");
        }
        Session session;
        session.number = static_cast<int>(s) + 1;
        session.first_track = static_cast<int>(layout.tracks.size()) + 1;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            Track t = tracks[i].track;
            t.number = static_cast<int>(layout.tracks.size()) + 1;
            t.session = session.number;
            if (i == 0) {
                // Track 1's and each session's first pregap is at least two seconds; for later
                // sessions it is part of the gap after the previous lead-out.
                t.pregap = std::max<std::int32_t>(kPregapFrames, tracks[i].extra_pregap);
                if (s == 0) {
                    // Track 1's pregap thus begins at -kPregapFrames whatever its length: 150
                    // blocks put the start at LBA 0, 225 put it at 75.
                    t.start = t.pregap - kPregapFrames;
                } else {
                    const int gap = s == 1 ? kSecondSessionGap : kLaterSessionGap;
                    // With the minimum pregap the track starts exactly `gap` blocks after the last
                    // lead-out. A longer pregap moves the start later by the extra blocks, while
                    // the pregap's own first block stays put.
                    t.start = pos + gap - kPregapFrames + t.pregap;
                }
            } else {
                t.pregap = std::max<std::int32_t>(0, tracks[i].extra_pregap);
                t.start = pos + t.pregap;
            }
            if (t.length <= 0) {
                throw std::invalid_argument("track " + std::to_string(t.number) + " has no blocks");
            }
            xa = xa || t.mode == TrackMode::Mode2Form1 || t.mode == TrackMode::Mode2Form2;
            pos = t.start + t.length;
            layout.tracks.push_back(t);
            // Pushed in step with layout.tracks, since SourcedDisc finds a source by track number
            // minus one.
            sources.push_back(tracks[i].source);
        }
        session.last_track = static_cast<int>(layout.tracks.size());
        session.leadout = pos;
        layout.sessions.push_back(session);
    }
    for (const auto& [number, code] : isrcs_) {
        if (number < 1 || number > static_cast<int>(layout.tracks.size())) {
            throw std::invalid_argument("ISRC for track " + std::to_string(number) +
                                        ", which the disc does not have");
        }
        layout.tracks[number - 1].isrc = code;
    }
    layout.mcn = mcn_;
    // A negative disc_type_ means none was chosen. The type is then 0x20 for a disc with several
    // sessions or any mode 2 track, and 0x00 otherwise.
    layout.disc_type = disc_type_ >= 0 ? static_cast<std::uint8_t>(disc_type_)
                                       : (layout.sessions.size() > 1 || xa ? 0x20 : 0x00);
    // Catches what the loop above does not test, such as a malformed ISRC or catalogue number, or
    // a disc that is too long.
    if (std::string e = check_layout(layout); !e.empty()) {
        throw std::invalid_argument(description_ + ": " + e);
    }
    return std::make_shared<SourcedDisc>(std::move(layout), std::move(sources), description_);
}

// Expects one source per track, in track order; the reads below index the list without checking
// it.
SourcedDisc::SourcedDisc(DiscLayout layout, std::vector<std::shared_ptr<const TrackSource>> sources,
                         std::string description)
    : layout_(std::move(layout)),
      sources_(std::move(sources)),
      description_(std::move(description)) {}

// Gives the complete frame, parity included for data tracks. Where no track holds the LBA it
// returns false and leaves the buffer untouched.
bool SourcedDisc::read_frame(std::int32_t lba, std::uint8_t* out2352) const {
    const Track* t = layout_.track_at(lba);
    if (t == nullptr) {
        return false;
    }
    sources_[static_cast<std::size_t>(t->number - 1)]->frame(*t, lba, out2352);
    return true;
}

// The cheaper read: WithoutParity tells the caller that sector::add_parity must still run on the
// buffer before its EDC and parity bytes mean anything.
Disc::FrameRead SourcedDisc::read_frame_data(std::int32_t lba, std::uint8_t* out2352) const {
    const Track* t = layout_.track_at(lba);
    if (t == nullptr) {
        return FrameRead::Missing;
    }
    return sources_[static_cast<std::size_t>(t->number - 1)]->frame_without_parity(*t, lba, out2352)
               ? FrameRead::WithoutParity
               : FrameRead::Whole;
}

}  // namespace kova::devices
