// Real-time pacing: virtual time held to the wall clock, scaled by a factor (1 = real time),
// for front ends that face real programs. The machine never sleeps: it tells the front end's
// event loop how long until its next work is due, and the loop waits on its own sockets for
// that long. The wall clock is an interface so tests drive pacing with a fake one.
#pragma once

#include <cstdint>

#include "clock.h"

namespace kova::platform {

class WallClock {
  public:
    virtual ~WallClock() = default;
    // Monotonic nanoseconds from any fixed origin.
    virtual Nanos now() = 0;
};

// The host's monotonic clock (std::chrono::steady_clock).
WallClock& steady_wall_clock();

// The mapping between wall and virtual time: from its start, virtual time may run `factor`
// times as fast as the wall clock, no faster.
class Pacing {
  public:
    // Starts now: `virtual_start` is the virtual time that corresponds to the wall clock's
    // present. `factor` must be positive and finite (std::invalid_argument otherwise).
    Pacing(WallClock& wall, double factor, Nanos virtual_start);

    double factor() const { return factor_; }
    // The latest virtual instant the wall clock has reached.
    Nanos virtual_limit() const;
    // Wall time until virtual instant `when` is due; 0 when it already is.
    Nanos wall_until(Nanos when) const;

  private:
    WallClock* wall_;
    double factor_;
    Nanos wall_start_, virtual_start_;
};

}  // namespace kova::platform
