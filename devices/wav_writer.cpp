#include "devices/wav_writer.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/copy.h"

namespace kova::devices {

WavWriter::WavWriter(const std::string& path) {
    // Truncated only if there is something to cut: ext4 takes an open with O_TRUNC (which
    // sf_open uses) as a file being replaced, and writes all of it out at close.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_size > 0 && ::ftruncate(fd, 0) != 0)) {
        const int e = errno;
        ::close(fd);
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(e));
    }
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!f) {
        ::close(fd);
        throw std::runtime_error("cannot create " + path + ": " + sf_strerror(nullptr));
    }
    file_ = f;
    fd_ = fd;
}

WavWriter::~WavWriter() {
    close();
}

void WavWriter::write(const std::int16_t* samples, std::size_t frames) {
    if (!file_)
        return;
    frames_ += frames;
    while (frames > 0) {
        if (!pending_) {
            // 64-byte aligned: the kernel copies out of a buffer 16 bytes off a 32-byte
            // boundary several times slower on this machine's processors.
            storage_.resize(2 * kPendingFrames + 32);
            const auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
            pending_ = storage_.data() + (64 - base % 64) % 64 / sizeof *pending_;
        }
        const std::size_t n = std::min(frames, kPendingFrames - pending_frames_);
        platform::copy_bytes(pending_ + 2 * pending_frames_, samples, 2 * n * sizeof *samples);
        pending_frames_ += n;
        samples += 2 * n;
        frames -= n;
        if (pending_frames_ == kPendingFrames)
            flush();
    }
}

void WavWriter::flush() {
    if (file_ && pending_frames_ > 0) {
        const auto frames = static_cast<sf_count_t>(pending_frames_);
        failed_ =
            failed_ || sf_writef_short(static_cast<SNDFILE*>(file_), pending_, frames) != frames;
    }
    pending_frames_ = 0;
}

PcmSink WavWriter::sink() {
    return [this](const std::int16_t* samples, std::size_t frames) { write(samples, frames); };
}

bool WavWriter::close() {
    flush();
    if (file_)
        failed_ = sf_close(static_cast<SNDFILE*>(file_)) != 0 || failed_;
    file_ = nullptr;
    if (fd_ >= 0)
        failed_ = ::close(fd_) != 0 || failed_;
    fd_ = -1;
    return !failed_;
}

}  // namespace kova::devices
