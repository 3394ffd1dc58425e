// The disc model: what a drive can learn from the disc in it. A disc is a layout (sessions,
// tracks, lead-outs, catalogue number, ISRCs) plus a sector source that serves any block as
// 2048 bytes of user data, the 2340 bytes after the sync field, or the whole 2352-byte frame,
// and the sub-channel Q of any block.
//
// Addresses are LBAs: block 0 is at MSF 00:02:00. Negative LBAs down to -150 are the first
// track's pregap.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kova::devices {

constexpr int kFrameSize = 2352;
constexpr int kUserSize = 2048;
constexpr int kRawNoSyncSize = 2340;
constexpr int kFramesPerSecond = 75;
constexpr int kPregapFrames = 150;  // LBA 0 is MSF 00:02:00
// Multi-session layout: a session's lead-out, the next session's lead-in and that session's
// first pregap lie between one program area and the next.
constexpr int kLeadInFrames = 4500;        // 1 min
constexpr int kFirstLeadOutFrames = 6750;  // 1 min 30 s, after the first session
constexpr int kLaterLeadOutFrames = 2250;  // 30 s, after every later session
constexpr int kSecondSessionGap = kFirstLeadOutFrames + kLeadInFrames + kPregapFrames;  // 11400
constexpr int kLaterSessionGap = kLaterLeadOutFrames + kLeadInFrames + kPregapFrames;   // 6900
constexpr std::uint8_t kLeadOutTrack = 0xAA;  // track number the Q channel carries in a lead-out

struct Msf {
    std::uint8_t minute = 0, second = 0, frame = 0;
    friend bool operator==(const Msf&, const Msf&) = default;
};
Msf lba_to_msf(std::int32_t lba);  // absolute: lba + 150 frames
std::int32_t msf_to_lba(Msf msf);
// Plain frame count as MSF (no 150 offset), for track-relative times.
Msf frames_to_msf(std::int32_t frames);

enum class TrackMode : std::uint8_t {
    Audio,       // 2352 bytes of 16-bit little-endian stereo PCM
    Mode1,       // 2048 user bytes, EDC + ECC
    Mode2Form1,  // XA: subheader, 2048 user bytes, EDC + ECC
    Mode2Form2,  // XA: subheader, 2324 user bytes, EDC
};

// Control nibble bits (Q sub-channel, ECMA-130).
constexpr std::uint8_t kControlPreEmphasis = 0x1;
constexpr std::uint8_t kControlCopyPermitted = 0x2;
constexpr std::uint8_t kControlData = 0x4;
constexpr std::uint8_t kControlFourChannel = 0x8;

struct Track {
    int number = 1;            // 1..99
    int session = 1;           // 1-based
    std::uint8_t control = 0;  // high nibble of the control/ADR byte
    std::uint8_t adr = 1;
    std::int32_t start = 0;   // LBA of index 1
    std::int32_t length = 0;  // blocks from index 1 to the next track's index 0 / lead-out
    std::int32_t pregap = 0;  // index 0 blocks just before `start`
    TrackMode mode = TrackMode::Mode1;
    std::string isrc;  // 12 characters, or empty when the track has none
    bool is_audio() const { return mode == TrackMode::Audio; }
};

struct Session {
    int number = 1;
    int first_track = 1;
    int last_track = 1;
    std::int32_t leadout = 0;  // LBA of this session's lead-out
};

struct DiscLayout {
    std::vector<Session> sessions;
    std::vector<Track> tracks;  // ascending number, contiguous
    std::string mcn;            // 13 digits, or empty
    // Disc type as a drive reports it in its TOC: 0x00 CD-DA/CD-ROM, 0x10 CD-i, 0x20 XA or
    // a disc that may hold several sessions.
    std::uint8_t disc_type = 0x00;

    std::int32_t leadout() const { return sessions.empty() ? 0 : sessions.back().leadout; }
    const Track* track(int number) const;
    // Track holding `lba` (pregap counts to the track it precedes); null outside any track.
    const Track* track_at(std::int32_t lba) const;
    // Session whose lead-in, program area or lead-out holds `lba` (the first for anything
    // before it); null when there are no sessions.
    const Session* session_of(std::int32_t lba) const;
};

// Sub-channel Q of one block, as decoded values (binary, not BCD).
struct SubQ {
    std::uint8_t control = 0;
    std::uint8_t adr = 1;
    std::uint8_t track = 0;
    std::uint8_t index = 1;
    Msf relative;  // counts down through a pregap (index 0)
    Msf absolute;
};

class Disc {
  public:
    virtual ~Disc() = default;
    virtual const DiscLayout& layout() const = 0;

    // The whole 2352-byte frame of block `lba`: for data tracks sync, header, user data, EDC and
    // ECC as recorded (synthesised where the image holds user data only); for audio the PCM.
    // Returns false when `lba` is outside every track (lead-in, lead-out, gaps).
    virtual bool read_frame(std::int32_t lba, std::uint8_t* out2352) const = 0;

    // The same frame for a read that delivers only the user data: a disc that computes the EDC
    // and parity (of a track it holds as user data) may leave them out and say so; the reader
    // adds them with sector::add_parity if it then wants the frame whole. Default: read_frame.
    enum class FrameRead : std::uint8_t { Missing, Whole, WithoutParity };
    virtual FrameRead read_frame_data(std::int32_t lba, std::uint8_t* out2352) const;

    // Helpers built on read_frame.
    bool read_user_data(std::int32_t lba, std::uint8_t* out2048) const;  // mode 1 / form 1
    bool read_raw_no_sync(std::int32_t lba, std::uint8_t* out2340) const;
    SubQ subq(std::int32_t lba) const;

    // Human-readable origin ("built-in demo disc", a file path), for messages.
    virtual std::string description() const = 0;
};

using DiscPtr = std::shared_ptr<const Disc>;

}  // namespace kova::devices
