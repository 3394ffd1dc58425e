// The current-position answer built from drive results a disc rarely gives (an index above 9,
// a pregap's count-down, the lead-out), by the completion routine on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "miniport/kova.h"
#include "platform/machine.h"

namespace {

struct Position {
    UCHAR track, index;         // as the drive reports them, BCD
    UCHAR relative[3];          // BCD
    std::uint8_t track_out;     // answer byte 6
    std::uint8_t index_out;     // answer byte 7
    std::int32_t relative_out;  // answer bytes 12-15, block form
};

TEST(SubChannelAnswer, TrackAndIndexAreBinaryAndTheRelativeBlockCountsFromIndexOne) {
    const Position cases[] = {
        {0x02, 0x01, {0x00, 0x00, 0x00}, 2, 1, 0},
        {0x02, 0x01, {0x00, 0x01, 0x05}, 2, 1, 80},
        {0x12, 0x12, {0x00, 0x00, 0x10}, 12, 12, 10},
        {0x02, 0x00, {0x00, 0x00, 0x10}, 2, 0, -10},  // a pregap counts down to index 1
        {0x02, 0x00, {0x00, 0x02, 0x00}, 2, 0, -150},
        {0xAA, 0x01, {0x00, 0x00, 0x20}, 0xAA, 1, 20},  // the lead-out keeps its 0xAA
    };
    kova::platform::Machine machine;
    for (const Position& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.track) << "/" << int(c.index));
        ADAPTER_EXTENSION adapter{};  // no drive to write enables to
        UNIT_EXTENSION unit{};
        SCSI_REQUEST_BLOCK srb{};
        std::vector<UCHAR> buffer(16, 0xEE);
        machine.set_unit_extension(&adapter, 0, 0, 0, &unit);
        srb.Cdb[0] = 0x42;
        srb.Cdb[2] = 0x40;
        srb.Cdb[3] = 1;
        srb.Cdb[8] = 16;
        srb.DataBuffer = buffer.data();
        srb.DataTransferLength = 16;
        unit.current_srb = &srb;
        unit.data_ptr = buffer.data();
        unit.result_ptr = &unit.result;
        const UCHAR result[] = {0x00,          0x0A,          0x01, c.track, c.index, c.relative[0],
                                c.relative[1], c.relative[2], 0,    0x00,    0x02,    0x00};
        std::memcpy(unit.result.bytes, result, sizeof result);

        EXPECT_TRUE(read_sub_channel_completion(&adapter));
        EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(buffer[6], c.track_out);
        EXPECT_EQ(buffer[7], c.index_out);
        const std::int32_t relative =
            std::int32_t((std::uint32_t(buffer[12]) << 24) | (std::uint32_t(buffer[13]) << 16) |
                         (std::uint32_t(buffer[14]) << 8) | buffer[15]);
        EXPECT_EQ(relative, c.relative_out);
    }
}

}  // namespace
