// Discs the tests build in code.
#pragma once

#include <cstdint>

#include "devices/synthetic_disc.h"

namespace kova::test {

// One mode 1 data track of `blocks` blocks, its user data drawn from `seed`.
inline devices::DiscPtr data_disc(std::int32_t blocks, std::uint32_t seed) {
    return devices::SyntheticDiscBuilder()
        .data_track(blocks, devices::TrackMode::Mode1, seed)
        .build();
}

}  // namespace kova::test
