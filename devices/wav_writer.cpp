#include "devices/wav_writer.h"

#include <sndfile.h>

#include <stdexcept>

#include "platform/copy.h"

namespace kova::devices {

WavWriter::WavWriter(const std::string& path) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw std::runtime_error("cannot create " + path + ": " + sf_strerror(nullptr));
    file_ = f;
}

WavWriter::~WavWriter() {
    close();
}

namespace {
constexpr std::size_t kPendingFrames = 32768;
}

void WavWriter::write(const std::int16_t* samples, std::size_t frames) {
    if (!file_)
        return;
    const std::size_t at = pending_.size();
    pending_.resize(at + 2 * frames);
    platform::copy_bytes(pending_.data() + at, samples, 2 * frames * sizeof *samples);
    frames_ += frames;
    if (pending_.size() >= 2 * kPendingFrames)
        flush();
}

void WavWriter::flush() {
    if (file_ && !pending_.empty()) {
        const auto frames = static_cast<sf_count_t>(pending_.size() / 2);
        failed_ = failed_ || sf_writef_short(static_cast<SNDFILE*>(file_), pending_.data(),
                                             frames) != frames;
    }
    pending_.clear();
}

PcmSink WavWriter::sink() {
    return [this](const std::int16_t* samples, std::size_t frames) { write(samples, frames); };
}

bool WavWriter::close() {
    flush();
    if (file_)
        failed_ = sf_close(static_cast<SNDFILE*>(file_)) != 0 || failed_;
    file_ = nullptr;
    return !failed_;
}

}  // namespace kova::devices
