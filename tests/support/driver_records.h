// The driver's records for a routine run on its own, outside the port driver.
#pragma once

#include <cstring>

#include "miniport/kova.h"

namespace kova::test {

// As discovery leaves them for one drive whose register block starts at `port`: zero-filled,
// one drive, and the second drive's block after the first.
inline void one_drive_records(ADAPTER_EXTENSION& adapter, UNIT_EXTENSION& unit, PUCHAR port) {
    std::memset(&adapter, 0, sizeof adapter);
    std::memset(&unit, 0, sizeof unit);
    adapter.drive_count = 1;
    adapter.drive_port[0] = port;
    adapter.drive_port[1] = port + 4;
}

}  // namespace kova::test
