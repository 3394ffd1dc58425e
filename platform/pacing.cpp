/*
 * Converts between wall and virtual time from a pair of start instants taken at construction. Each
 * query works from the total elapsed wall time, so rounding does not build up from call to call.
 */
#include "pacing.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kova::platform {

namespace {

class SteadyWallClock : public WallClock {
  public:
    Nanos now() override {
        return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
    }
};

// A product or quotient in double, saturated to the Nanos range.
Nanos saturate(double value) {
    // Written as !(value > 0) so NaN also gives 0. The comparison with >= matters because the
    // maximum may round up as a double, and casting a value beyond the range is undefined.
    constexpr double kMax = static_cast<double>(std::numeric_limits<Nanos>::max());
    if (!(value > 0))
        return 0;
    if (value >= kMax)
        return std::numeric_limits<Nanos>::max();
    return static_cast<Nanos>(value);
}

}  // namespace

WallClock& steady_wall_clock() {
    static SteadyWallClock clock;
    return clock;
}

Pacing::Pacing(WallClock& wall, double factor, Nanos virtual_start)
    : wall_(&wall), factor_(factor), wall_start_(wall.now()), virtual_start_(virtual_start) {
    // The negated test also rejects NaN.
    if (!(factor > 0) || !std::isfinite(factor))
        throw std::invalid_argument("pacing factor must be a positive number");
}

Nanos Pacing::virtual_limit() const {
    const Nanos wall = wall_->now();
    const Nanos elapsed = wall > wall_start_ ? wall - wall_start_ : 0;
    // With factor 2 and 300 ns elapsed since virtual 500, the limit is 1100.
    const Nanos ahead = saturate(static_cast<double>(elapsed) * factor_);
    return ahead > std::numeric_limits<Nanos>::max() - virtual_start_
               ? std::numeric_limits<Nanos>::max()
               : virtual_start_ + ahead;
}

// With the limit at 1100 and factor 2, instant 1101 is half a nanosecond away and gives 1, not 0.
Nanos Pacing::wall_until(Nanos when) const {
    const Nanos limit = virtual_limit();
    if (when <= limit)
        return 0;
    // Rounded up, so the loop never wakes a hair before the instant is due.
    return saturate(std::ceil(static_cast<double>(when - limit) / factor_));
}

}  // namespace kova::platform
