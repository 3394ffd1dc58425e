// MSF/LBA conversion and the BCD tables.
#include <gtest/gtest.h>

#include <array>
#include <climits>

#include "miniport/kova.h"

namespace {

// Checks conversion between minute, second, frame addresses and block numbers, and between binary
// and packed decimal. Each MsfCase goes through disc_red_to_hsg and its block number back through
// hsg_to_disc_red, so the two must undo each other on valid addresses. The other tests cover
// refused fields, block numbers past the largest address and bytes without a decimal form.
struct MsfCase {
    std::array<UCHAR, 3> msf;
    LONG lba;
};

class MsfToLba : public ::testing::TestWithParam<MsfCase> {};

TEST_P(MsfToLba, ConvertsBothWays) {
    const MsfCase& c = GetParam();
    // Differs from the expected results, so a conversion that reports success without storing is
    // caught.
    LONG lba = 12345;
    ASSERT_TRUE(disc_red_to_hsg(c.msf.data(), &lba));
    EXPECT_EQ(lba, c.lba);
    std::array<UCHAR, 3> back{0xEE, 0xEE, 0xEE};
    ASSERT_TRUE(hsg_to_disc_red(&c.lba, back.data()));
    EXPECT_EQ(back, c.msf);
}

// A block number is (minute * 60 + second) * 75 + frame - 150: 1:00:00 gives 4500 - 150 = 4350,
// and 0:00:00 gives -150.
INSTANTIATE_TEST_SUITE_P(Addresses, MsfToLba,
                         ::testing::Values(MsfCase{{0, 2, 0}, 0}, MsfCase{{0, 0, 0}, -150},
                                           MsfCase{{0, 2, 74}, 74}, MsfCase{{1, 0, 0}, 4350},
                                           MsfCase{{74, 33, 12}, (74 * 60 + 33) * 75 + 12 - 150},
                                           MsfCase{{99, 59, 74}, (99 * 60 + 59) * 75 + 74 - 150}));

TEST(MsfToLbaRange, RefusesOutOfRangeFieldsAndLeavesOutputAlone) {
    const std::array<std::array<UCHAR, 3>, 5> bad{
        {{0, 60, 0}, {0, 0, 75}, {100, 0, 0}, {0xFF, 0, 0}, {0, 0xFF, 0xFF}}};
    for (const auto& msf : bad) {
        LONG lba = 777;
        EXPECT_FALSE(disc_red_to_hsg(msf.data(), &lba)) << int(msf[0]) << ":" << int(msf[1]);
        EXPECT_EQ(lba, 777);
    }
}

TEST(LbaToMsf, OnePastTheLargestAddressGivesMinute100WhichHasNoBcd) {
    // This is 449850. Adding 150 gives 450000 frames, exactly 100 minutes of 60 * 75.
    LONG lba = (99 * 60 + 59) * 75 + 74 - 150 + 1;
    std::array<UCHAR, 3> msf{};
    ASSERT_TRUE(hsg_to_disc_red(&lba, msf.data()));
    EXPECT_EQ(msf, (std::array<UCHAR, 3>{100, 0, 0}));
    EXPECT_EQ(bin_to_bcd(msf[0]), 0);
}

// INT_MAX - 149 is the smallest block number whose sum with 150 no longer fits in 32 signed bits.
TEST(LbaToMsf, ExtremeBlockNumbersDoNotOverflow) {
    // Wraps in 32 bits like the drive's arithmetic; the point is no undefined behaviour.
    for (LONG lba : {LONG(INT_MAX), LONG(INT_MAX - 149), LONG(INT_MIN)}) {
        std::array<UCHAR, 3> msf{};
        EXPECT_TRUE(hsg_to_disc_red(&lba, msf.data()));
    }
}

TEST(Bcd, TablesMatchPackedDecimal) {
    for (int n = 0; n < 100; ++n) {
        // The tens digit goes in the high half: 59 becomes 0x59.
        UCHAR bcd = UCHAR((n / 10) << 4 | (n % 10));
        EXPECT_EQ(bin_to_bcd_table[n], bcd) << n;
        EXPECT_EQ(bin_to_bcd(UCHAR(n)), bcd) << n;
        EXPECT_EQ(bcd_to_bin_table[bcd], n) << n;
        EXPECT_EQ(bcd_to_bin(bcd), n) << n;
    }
    EXPECT_EQ(bcd_to_bin_table[0x00], 0);
    EXPECT_EQ(bcd_to_bin_table[0x59], 59);
    EXPECT_EQ(bcd_to_bin_table[0x99], 99);
}

TEST(Bcd, ValuesWithoutBcdFormConvertToZero) {
    for (int b = 0; b < 256; ++b) {
        // Both halves must be decimal digits; 0x1A fails because its low half is 10.
        bool valid = (b >> 4) <= 9 && (b & 0x0F) <= 9;
        if (!valid) {
            EXPECT_EQ(bcd_to_bin_table[b], 0) << std::hex << b;
            EXPECT_EQ(bcd_to_bin(UCHAR(b)), 0) << std::hex << b;
        }
    }
    for (int n = 100; n < 256; ++n) {
        EXPECT_EQ(bin_to_bcd(UCHAR(n)), 0) << n;
    }
}

}  // namespace
