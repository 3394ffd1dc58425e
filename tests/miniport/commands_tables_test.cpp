// The command handlers' constant tables: the mode page list and page selection by page
// control, and the sub-channel character tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "miniport/kova.h"

namespace {

std::vector<UCHAR> page(USHORT index, UCHAR page_control) {
    std::vector<UCHAR> out(supported_mode_pages[index].length + 2, 0xEE);
    page_code_data_to_buffer(index, page_control, out.data(), supported_mode_pages[index].length);
    return out;
}

TEST(ModeTables, ListsPages01And0EThenEnds) {
    EXPECT_EQ(supported_mode_pages[0].page_code, 0x01);
    EXPECT_EQ(supported_mode_pages[0].length, 8u);
    EXPECT_EQ(supported_mode_pages[1].page_code, 0x0E);
    EXPECT_EQ(supported_mode_pages[1].length, 16u);
    EXPECT_EQ(supported_mode_pages[2].page_code, MODE_PAGE_END);
    for (int i = 0; i < 2; ++i) {
        const auto& e = supported_mode_pages[i];
        EXPECT_EQ(e.current_values[0], e.page_code);
        EXPECT_EQ(e.default_values[1] + 2u, e.length);  // page length byte matches the size
    }
}

TEST(ModeTables, PageControlPicksCurrentChangeableOrDefault) {
    std::memcpy(mode_sense_page0e_current, mode_sense_page0e_default, MODE_PAGE0E_SIZE);
    mode_sense_page0e_current[9] = 0x40;  // as after a MODE SELECT
    const std::vector<UCHAR> current = page(1, 0);
    const std::vector<UCHAR> changeable = page(1, 1);
    EXPECT_EQ(current[9], 0x40);
    EXPECT_EQ(changeable[8], 0x0F);
    for (UCHAR pc : {2, 3})
        EXPECT_EQ(page(1, pc)[9], 0xFF);
    // Exactly the page's length is copied.
    EXPECT_EQ(current[16], 0xEE);
    EXPECT_EQ(current[17], 0xEE);
    std::memcpy(mode_sense_page0e_current, mode_sense_page0e_default, MODE_PAGE0E_SIZE);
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
