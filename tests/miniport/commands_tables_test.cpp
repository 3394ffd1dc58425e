// The command handlers' constant tables: the mode page list and page selection by page
// control, and the sub-channel character tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "miniport/kova.h"

namespace {

std::vector<UCHAR> page(const UNIT_EXTENSION& unit, USHORT index, UCHAR page_control) {
    std::vector<UCHAR> out(supported_mode_pages[index].length + 2, 0xEE);
    page_code_data_to_buffer(&unit, index, page_control, out.data(),
                             supported_mode_pages[index].length);
    return out;
}

// In ascending page order; each table carries its page code and page length.
TEST(ModeTables, ListsPages01_0A_0D_0EThenEnds) {
    const UCHAR codes[] = {0x01, 0x0A, 0x0D, 0x0E};
    const ULONG lengths[] = {8, 8, 8, 16};
    for (int i = 0; i < 4; ++i) {
        const auto& e = supported_mode_pages[i];
        EXPECT_EQ(e.page_code, codes[i]);
        EXPECT_EQ(e.length, lengths[i]);
        EXPECT_EQ(e.default_values[0], e.page_code);
        EXPECT_EQ(e.changeable_values[0], e.page_code);
        EXPECT_EQ(e.default_values[1] + 2u, e.length);  // page length byte matches the size
        // The pages a unit keeps have no shared current table.
        EXPECT_EQ(e.current_values == nullptr, e.page_code == 0x0D || e.page_code == 0x0E);
    }
    EXPECT_EQ(supported_mode_pages[4].page_code, MODE_PAGE_END);
}

TEST(ModeTables, PageControlPicksCurrentChangeableOrDefault) {
    UNIT_EXTENSION unit{};
    std::memcpy(unit.audio_page, mode_sense_page0e_default, MODE_PAGE0E_SIZE);
    unit.audio_page[9] = 0x40;  // as after a MODE SELECT
    const std::vector<UCHAR> current = page(unit, 3, 0);
    const std::vector<UCHAR> changeable = page(unit, 3, 1);
    EXPECT_EQ(current[9], 0x40);
    EXPECT_EQ(changeable[8], 0x0F);
    for (UCHAR pc : {2, 3})
        EXPECT_EQ(page(unit, 3, pc)[9], 0xFF);
    // Exactly the page's length is copied.
    EXPECT_EQ(current[16], 0xEE);
    EXPECT_EQ(current[17], 0xEE);
    // The CD parameters page's current timer is the unit's.
    unit.inactivity_timer = 5;
    EXPECT_EQ(page(unit, 2, 0)[3], 5);
    EXPECT_EQ(page(unit, 2, 2)[3], 11);
    EXPECT_EQ(page(unit, 2, 1)[3], 0x0F);
}

TEST(SubChannelTables, NibblesAndIsrcCodes) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(to_ascii), 16), "0123456789ABCDEF");
    std::string isrc;
    for (int code = 0; code < ISRC_TABLE_ENTRIES; ++code) {
        const UCHAR c = isrc_table[code];
        if (code <= 9) {
            EXPECT_EQ(c, '0' + code);
        } else if (code >= 0x11 && code <= 0x2A) {
            EXPECT_EQ(c, 'A' + code - 0x11);
        } else {
            EXPECT_EQ(c, 0) << code;  // codes 10-16 and 43-63 name no character
        }
    }
}

}  // namespace
