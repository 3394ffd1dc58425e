// The drive the CDB and iSCSI fuzz targets run against.
#pragma once

#include "devices/cdrom_drive.h"

namespace kova::fuzz {

// A drive whose mechanics (spin, seek, reset, table of contents, tray) run kMechanicsSpeedUp
// times faster than a real drive's. The driver waits for them by polling, one bus access per
// microsecond of virtual time, and those polls were most of an input's cost. The events the
// driver sees, and their order, stay a drive's; its answers come as soon as a real one's.
constexpr platform::Nanos kMechanicsSpeedUp = 1000;

inline devices::DriveConfig fast_drive() {
    devices::DriveConfig c;
    for (platform::Nanos* t : {&c.spin_up_time, &c.spin_down_time, &c.reset_time, &c.toc_read_time,
                               &c.min_access_time, &c.full_stroke_access_time, &c.eject_time})
        *t /= kMechanicsSpeedUp;
    return c;
}

}  // namespace kova::fuzz
