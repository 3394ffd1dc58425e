// System-test support: a rig (port driver, drives, discs, the driver loaded through
// DriverEntry) plus the checks every system test makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "devices/disc.h"
#include "miniport/kova.h"
#include "tests/support/port_faults.h"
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

// Common CDBs.
inline std::vector<std::uint8_t> read10(std::uint32_t lba, std::uint16_t blocks) {
    return {0x28, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8),
            std::uint8_t(lba), 0, std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
}
inline std::vector<std::uint8_t> test_unit_ready() { return {0x00, 0, 0, 0, 0, 0}; }
inline std::vector<std::uint8_t> inquiry(std::uint8_t allocation) {
    return {0x12, 0, 0, 0, allocation, 0};
}
inline std::vector<std::uint8_t> request_sense(std::uint8_t allocation = 18) {
    return {0x03, 0, 0, 0, allocation, 0};
}

}  // namespace kova::test

// Sense data the port driver fetched for a CHECK CONDITION.
#define EXPECT_SENSE(result, key, asc_, ascq_)                                         \
    do {                                                                               \
        const auto& r_ = (result);                                                     \
        EXPECT_EQ(r_.scsi_status, SCSISTAT_CHECK_CONDITION);                           \
        EXPECT_EQ(r_.sense_key(), (key));                                              \
        EXPECT_EQ(r_.asc(), (asc_));                                                   \
        EXPECT_EQ(r_.ascq(), (ascq_));                                                 \
    } while (0)

#define EXPECT_NO_FAULTS(rig_) EXPECT_NO_THROW((rig_).machine().expect_no_faults())
