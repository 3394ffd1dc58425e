#include "devices/pcm_render.h"

#include "platform/copy.h"

namespace kova::devices {

namespace {

std::int16_t mix(std::int32_t ch0, std::int32_t ch1, bool use0, bool use1, std::uint8_t volume) {
    std::int32_t v = 0;
    if (use0 && use1)
        v = (ch0 + ch1) / 2;
    else if (use0)
        v = ch0;
    else if (use1)
        v = ch1;
    return static_cast<std::int16_t>(v * volume / 255);
}

}  // namespace

void render_output(const std::int16_t* in, std::int16_t* out, std::size_t frames,
                   std::uint8_t routing, std::uint8_t volume0, std::uint8_t volume1) {
    // Each disc channel to its own output at full volume: the samples pass unchanged.
    if (routing == (kRouteCh0Out0 | kRouteCh1Out1) && volume0 == 255 && volume1 == 255) {
        if (out != in)
            platform::copy_bytes(out, in, 2 * frames * sizeof *in);
        return;
    }
    // Both samples of a frame are read before either output is written: in place works.
    for (std::size_t i = 0; i < frames; ++i) {
        std::int32_t ch0 = in[2 * i], ch1 = in[2 * i + 1];
        out[2 * i] = mix(ch0, ch1, routing & kRouteCh0Out0, routing & kRouteCh1Out0, volume0);
        out[2 * i + 1] = mix(ch0, ch1, routing & kRouteCh0Out1, routing & kRouteCh1Out1, volume1);
    }
}

}  // namespace kova::devices
