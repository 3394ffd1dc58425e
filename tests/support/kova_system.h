// System-test support: a rig (port driver, drives, discs, the driver loaded through
// DriverEntry) plus the checks every system test makes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/disc.h"
#include "miniport/kova.h"
#include "tests/support/port_faults.h"
#include "tools/cdb.h"
#include "tools/rig.h"

namespace kova::test {

// A rig with one drive holding `disc` (null: empty drive) at 0x340.
inline rig::RigOptions one_drive(devices::DiscPtr disc) {
    rig::RigOptions o;
    o.discs = {std::move(disc)};
    return o;
}

inline rig::RigOptions two_drives(devices::DiscPtr first, devices::DiscPtr second) {
    rig::RigOptions o;
    o.discs = {std::move(first), std::move(second)};
    return o;
}

// The driver's records inside the simulated port driver.
inline ADAPTER_EXTENSION* adapter_of(rig::Rig& r) {
    return static_cast<ADAPTER_EXTENSION*>(r.machine().device_extension(0));
}
inline UNIT_EXTENSION* unit_of(rig::Rig& r, std::uint8_t target = 0) {
    return static_cast<UNIT_EXTENSION*>(r.machine().unit_extension(0, target));
}

// The drive set up and the power-on medium change reported: TEST UNIT READY until it passes.
inline bool ready(rig::Rig& r, std::uint8_t target = 0) {
    for (int i = 0; i < 3; ++i)
        if (r.execute(cdb::test_unit_ready(), 0, target).ok())
            return true;
    return false;
}

// A request of SRB function `function` (abort, resets) for `target`, without a CDB.
inline platform::ScsiRequest srb_function(std::uint8_t function, std::uint8_t target = 0) {
    platform::ScsiRequest r;
    r.function = function;
    r.target = target;
    return r;
}

// What the disc holds for `count` blocks from `lba`, in blocks of `block_size` bytes as the
// drive returns them: 2048 (user data), 2340 (the frame after its sync) or 2352 (the frame).
inline std::vector<std::uint8_t> expected_data(const devices::Disc& disc, std::int32_t lba,
                                               unsigned count, std::uint32_t block_size = 2048) {
    std::vector<std::uint8_t> out(std::size_t(count) * block_size);
    for (unsigned i = 0; i < count; ++i) {
        std::uint8_t* to = out.data() + std::size_t(i) * block_size;
        const std::int32_t block = lba + std::int32_t(i);
        if (block_size == 2048) {
            EXPECT_TRUE(disc.read_user_data(block, to)) << "block " << block;
        } else if (block_size == 2340) {
            EXPECT_TRUE(disc.read_raw_no_sync(block, to)) << "block " << block;
        } else {
            EXPECT_EQ(block_size, 2352u);
            EXPECT_TRUE(disc.read_frame(block, to)) << "block " << block;
        }
    }
    return out;
}

// Common CDBs.
using cdb::inquiry;
using cdb::read10;
using cdb::request_sense;
using cdb::test_unit_ready;

}  // namespace kova::test

// Sense data the port driver fetched for a CHECK CONDITION.
#define EXPECT_SENSE(result, key, asc_, ascq_)               \
    do {                                                     \
        const auto& r_ = (result);                           \
        EXPECT_EQ(r_.scsi_status, SCSISTAT_CHECK_CONDITION); \
        EXPECT_EQ(r_.sense_key(), (key));                    \
        EXPECT_EQ(r_.asc(), (asc_));                         \
        EXPECT_EQ(r_.ascq(), (ascq_));                       \
    } while (0)

#define EXPECT_NO_FAULTS(rig_) EXPECT_NO_THROW((rig_).machine().expect_no_faults())
