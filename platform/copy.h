// Byte copies for the buffers the simulation moves data through.
#pragma once

#include <cstddef>
#include <cstring>

namespace kova::platform {

// Copies in pieces of at most kCopyPiece bytes. glibc copies larger blocks with `rep movsb`, which
// the AMD processors this runs on take some twenty times longer over when source and destination
// lie 16 bytes apart modulo 32, as two heap buffers often do; smaller pieces take its vector
// loop, which does not care.
constexpr std::size_t kCopyPiece = 2048;

inline void copy_bytes(void* dst, const void* src, std::size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    for (; n > kCopyPiece; n -= kCopyPiece, d += kCopyPiece, s += kCopyPiece)
        std::memcpy(d, s, kCopyPiece);
    std::memcpy(d, s, n);
}

}  // namespace kova::platform
