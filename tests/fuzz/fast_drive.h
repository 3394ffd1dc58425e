// The drive the CDB and iSCSI fuzz targets run against.
#pragma once

#include "devices/cdrom_drive.h"

namespace kova::fuzz {

// A drive whose mechanics (spin, seek, reset, table of contents, tray) run kMechanicsSpeedUp
// times faster than a real drive's. The driver waits for them by polling, one bus access per
// microsecond of virtual time, and those polls were most of an input's cost. The events the
// driver sees, and their order, stay a drive's; its answers come as soon as a real one's.
constexpr platform::Nanos kMechanicsSpeedUp = 1000;

// Its read-ahead is 8 blocks instead of 32: the drive reads ahead whenever it is idle after a
// read, and filling 32 frames (each generated, and with EDC and parity once raw blocks are
// asked for) after every short read of an input was a good part of its cost; reads longer
// than the buffer still stream from the disc at the media rate.
inline devices::DriveConfig fast_drive() {
    devices::DriveConfig c;
    c.read_ahead_blocks = 8;
    for (platform::Nanos* t : {&c.spin_up_time, &c.spin_down_time, &c.reset_time, &c.toc_read_time,
                               &c.min_access_time, &c.full_stroke_access_time, &c.eject_time})
        *t /= kMechanicsSpeedUp;
    return c;
}

}  // namespace kova::fuzz
