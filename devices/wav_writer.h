// Writes the drive's rendered analog output to a 16-bit stereo 44.1 kHz WAV file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/cdrom_drive.h"

namespace kova::devices {

class WavWriter {
  public:
    // Opens (truncates) `path`; throws std::runtime_error when the file cannot be created.
    explicit WavWriter(const std::string& path);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void write(const std::int16_t* samples, std::size_t frames);
    std::size_t frames_written() const { return frames_; }
    // A sink that appends to this writer; the writer must outlive the drive's use of it.
    PcmSink sink();
    // Finishes the file; false when any write or the close failed (a full disk).
    bool close();

  private:
    void flush();
    void* file_ = nullptr;  // SNDFILE*
    int fd_ = -1;           // its file, closed after it
    std::size_t frames_ = 0;
    bool failed_ = false;
    // Samples gathered for one large write: the drive hands over one block (588 frames) at a
    // time, and a write call per block would cost more than the rest of the play. A megabyte
    // a write: the kernel puts it in large page-cache folios, cheaper per byte than 128 KiB.
    static constexpr std::size_t kPendingFrames = 262144;
    std::vector<std::int16_t> storage_;  // room for kPendingFrames, once the first come
    std::int16_t* pending_ = nullptr;    // in storage_, aligned
    std::size_t pending_frames_ = 0;
};

}  // namespace kova::devices
