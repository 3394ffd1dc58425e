// The drive's analog output stage: two output channels, each fed by either or both disc
// channels (a mono mix when both are routed), scaled by the output's volume (0-255).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova::devices {

// Routing bits: which disc channel feeds which output.
constexpr std::uint8_t kRouteCh0Out0 = 0x08;
constexpr std::uint8_t kRouteCh1Out0 = 0x04;
constexpr std::uint8_t kRouteCh0Out1 = 0x02;
constexpr std::uint8_t kRouteCh1Out1 = 0x01;

// `in` holds `frames` interleaved stereo samples as read from the disc (channel 0 first);
// `out` receives the two outputs, interleaved the same way. `out` may be `in`.
void render_output(const std::int16_t* in, std::int16_t* out, std::size_t frames,
                   std::uint8_t routing, std::uint8_t volume0, std::uint8_t volume1);

}  // namespace kova::devices
