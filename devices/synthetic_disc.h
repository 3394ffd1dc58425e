// Discs built in code, for tests and the demo. Every byte a synthetic disc serves is a known
// function of where it is, so a test can compute what any read must return:
//   - data tracks: synthetic_user_data(seed, lba, ...) for the user bytes of block `lba`,
//     wrapped into a full frame by the sector encoder (sync, header, EDC, P/Q parity);
//   - audio tracks: synthetic_audio_block(tone, block, ...), a different sine tone on each
//     channel (so swapped channels show), silence in pregaps;
//   - image data tracks: the bytes given, padded with zeros to whole blocks.
//
//   DiscPtr d = SyntheticDiscBuilder()
//                   .data_track(1000, TrackMode::Mode1, 7)
//                   .audio_track(4.0, {440, 660})
//                   .mcn("0123456789012")
//                   .isrc(2, "USKOV9400001")
//                   .new_session()
//                   .data_track(300, TrackMode::Mode2Form1)
//                   .build();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/disc.h"

namespace kova::devices {

// User data of block `lba` of a synthetic data track: `n` bytes (2048, or 2324 for XA form 2).
// Bytes 0-3 hold the LBA and 4-7 the seed (big-endian), so a misplaced block is easy to name;
// the rest is a hash of (seed, lba, offset).
void synthetic_user_data(std::uint32_t seed, std::int32_t lba, std::uint8_t* out, std::size_t n);
std::uint8_t synthetic_byte(std::uint32_t seed, std::int32_t lba, std::size_t offset);

struct Tone {
    double left_hz = 440.0;
    double right_hz = 660.0;
    std::int16_t amplitude = 8000;
};
// PCM of the `block`-th block after the track's index 1 (588 stereo 16-bit little-endian
// samples, left first). Sample k of the track is amplitude * sin(2 pi hz k / 44100), rounded.
void synthetic_audio_block(const Tone& tone, std::int32_t block, std::uint8_t* out2352);

// Content of one track; `block` counts from the track's index 1 (negative in its pregap).
class TrackSource {
  public:
    virtual ~TrackSource() = default;
    // Fills the whole 2352-byte frame of `lba`.
    virtual void frame(const Track& track, std::int32_t lba, std::uint8_t* out2352) const = 0;
    // The frame without its EDC and parity, where the source computes them; returns whether
    // it left them out (Disc::read_frame_data). Default: the whole frame.
    virtual bool frame_without_parity(const Track& track, std::int32_t lba,
                                      std::uint8_t* out2352) const;
};

class SyntheticDiscBuilder {
  public:
    SyntheticDiscBuilder();

    // Appends a track to the current session. Blocks count from index 1.
    SyntheticDiscBuilder& data_track(std::int32_t blocks, TrackMode mode = TrackMode::Mode1,
                                     std::uint32_t seed = 0);
    // A data track holding `user_data` (2048 bytes a block; zero-padded), e.g. a file system.
    SyntheticDiscBuilder& data_track_image(std::vector<std::uint8_t> user_data,
                                           TrackMode mode = TrackMode::Mode1);
    SyntheticDiscBuilder& audio_track(double seconds, Tone tone = {});
    SyntheticDiscBuilder& audio_track_blocks(std::int32_t blocks, Tone tone = {});
    // A track with content from any source (e.g. a fault-injecting wrapper in a test).
    SyntheticDiscBuilder& custom_track(std::int32_t blocks, TrackMode mode,
                                       std::shared_ptr<const TrackSource> source);

    // Index 0 blocks before the next track added (track 1 and every session's first track
    // always have 150; setting it there makes it longer).
    SyntheticDiscBuilder& pregap(std::int32_t blocks);
    // Control nibble of the last track added (default: kControlData for data, 0 for audio).
    SyntheticDiscBuilder& control(std::uint8_t control);
    SyntheticDiscBuilder& isrc(int track, std::string isrc);
    SyntheticDiscBuilder& mcn(std::string mcn);
    // Ends the current session; the next track starts the next one with the real gap
    // (lead-out, lead-in and pregap: 11,400 frames after the first session, 6,900 after later).
    SyntheticDiscBuilder& new_session();
    // Overrides the disc type (default 0x20 for several sessions or any XA track, else 0x00).
    SyntheticDiscBuilder& disc_type(std::uint8_t type);
    SyntheticDiscBuilder& description(std::string text);

    // Throws std::invalid_argument for a disc no drive could hold: no tracks, more than 99,
    // an empty session, a track of no blocks, an ISRC that is not 12 characters of A-Z/0-9
    // in the right places, an MCN that is not 13 digits, an ISRC for a missing track, or a
    // lead-out beyond 99:59:74.
    DiscPtr build() const;

  private:
    struct Pending {
        Track track;
        std::shared_ptr<const TrackSource> source;
        std::int32_t extra_pregap = -1;  // -1: default
    };
    std::vector<std::vector<Pending>> sessions_;
    std::vector<std::pair<int, std::string>> isrcs_;
    std::string mcn_;
    std::string description_ = "synthetic disc";
    std::int32_t next_pregap_ = -1;
    int disc_type_ = -1;
};

// A disc made of a layout and one source per track; what the builder and the demo disc return.
class SourcedDisc : public Disc {
  public:
    SourcedDisc(DiscLayout layout, std::vector<std::shared_ptr<const TrackSource>> sources,
                std::string description);
    const DiscLayout& layout() const override { return layout_; }
    bool read_frame(std::int32_t lba, std::uint8_t* out2352) const override;
    FrameRead read_frame_data(std::int32_t lba, std::uint8_t* out2352) const override;
    std::string description() const override { return description_; }

  private:
    DiscLayout layout_;
    std::vector<std::shared_ptr<const TrackSource>> sources_;  // parallel to layout_.tracks
    std::string description_;
};

// Validation shared with the image loaders; empty string when fine, else the problem.
std::string check_isrc(const std::string& isrc);
std::string check_mcn(const std::string& mcn);
// Checks numbering, order, overlap, session gaps and sizes of a whole layout.
std::string check_layout(const DiscLayout& layout);

// Encodes user data of a data track's block into a whole frame for the track's mode.
void encode_data_frame(TrackMode mode, std::int32_t lba, const std::uint8_t* user,
                       std::uint8_t* out2352);
// The same but for the EDC and parity (sector::add_parity); returns whether it left them out
// (an audio block has none).
bool encode_data_frame_without_parity(TrackMode mode, std::int32_t lba, const std::uint8_t* user,
                                      std::uint8_t* out2352);

}  // namespace kova::devices
