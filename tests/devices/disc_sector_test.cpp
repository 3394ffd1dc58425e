// Synthesised sectors against checks written here, independently of the encoder: the EDC as a
// bit-serial division by the product of its two factors, and the P and Q parity as syndromes
// over GF(2^8) computed with carry-less multiplication.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "devices/disc.h"
#include "devices/image_disc.h"
#include "devices/sector.h"
#include "devices/synthetic_disc.h"
#include "tests/support/scratch_dir.h"

namespace kova::devices {
namespace {

using Frame = std::vector<std::uint8_t>;

// Carry-less polynomial product over GF(2).
std::uint64_t clmul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i) {
        if (b >> i & 1) {
            r ^= a << i;
        }
    }
    return r;
}

// Bit-serial CRC, least significant bit of each byte first, with the generator given as a
// normal polynomial of degree 32.
std::uint32_t crc_lsb_first(const std::uint8_t* p, std::size_t n) {
    const std::uint64_t gen = clmul(0x18005, 0x10007);  // (x16+x15+x2+1)(x16+x2+x+1)
    std::uint32_t reflected = 0;
    for (int i = 0; i < 32; ++i) {
        if (gen >> i & 1) {
            reflected |= 1u << (31 - i);
        }
    }
    std::uint32_t r = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (int b = 0; b < 8; ++b) {
            const bool in = ((p[i] >> b) & 1) ^ (r & 1);
            r >>= 1;
            if (in) {
                r ^= reflected;
            }
        }
    }
    return r;
}

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if (b >> i & 1) {
            r ^= x;
        }
        x <<= 1;
        if (x & 0x100) {
            x ^= 0x11D;  // x^8+x^4+x^3+x^2+1
        }
    }
    return static_cast<std::uint8_t>(r);
}

std::uint8_t alpha_pow(int n) {
    std::uint8_t v = 1;
    for (int i = 0; i < n; ++i) {
        v = gf_mul(v, 2);
    }
    return v;
}

// Syndromes of one codeword: sum of symbols and sum of alpha^(n-1-i) * symbol i.
std::pair<std::uint8_t, std::uint8_t> syndromes(const std::vector<std::uint8_t>& v) {
    std::uint8_t s0 = 0, s1 = 0;
    const int n = static_cast<int>(v.size());
    for (int i = 0; i < n; ++i) {
        s0 ^= v[i];
        s1 ^= gf_mul(v[i], alpha_pow(n - 1 - i));
    }
    return {s0, s1};
}

// Number of P and Q codewords with a nonzero syndrome. The 2340 bytes from the header on are
// 1170 16-bit words; each byte plane of the words forms its own codewords.
int bad_codewords(const Frame& f, bool zero_header) {
    std::vector<std::uint8_t> b(f.begin() + 12, f.end());
    if (zero_header) {
        std::memset(b.data(), 0, 4);
    }
    auto word_byte = [&](int word, int plane) { return b[2 * word + plane]; };
    int bad = 0;
    for (int plane = 0; plane < 2; ++plane) {
        for (int np = 0; np < 43; ++np) {
            std::vector<std::uint8_t> v;
            for (int mp = 0; mp < 26; ++mp) {
                v.push_back(word_byte(43 * mp + np, plane));
            }
            bad += syndromes(v) != std::pair<std::uint8_t, std::uint8_t>{0, 0};
        }
        for (int nq = 0; nq < 26; ++nq) {
            std::vector<std::uint8_t> v;
            for (int mq = 0; mq < 43; ++mq) {
                v.push_back(word_byte((44 * mq + 43 * nq) % 1118, plane));
            }
            v.push_back(word_byte(43 * 26 + nq, plane));
            v.push_back(word_byte(44 * 26 + nq, plane));
            bad += syndromes(v) != std::pair<std::uint8_t, std::uint8_t>{0, 0};
        }
    }
    return bad;
}

Frame user_pattern(std::int32_t lba, std::size_t n) {
    Frame u(n);
    synthetic_user_data(99, lba, u.data(), n);
    return u;
}

TEST(Sector, Mode1FrameLayoutEdcAndParity) {
    const std::uint8_t sync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    struct Case {
        std::int32_t lba;
        std::uint8_t header[4];
    };
    for (const Case& c :
         {Case{0, {0x00, 0x02, 0x00, 0x01}}, Case{16, {0x00, 0x02, 0x16, 0x01}},
          Case{4349, {0x00, 0x59, 0x74, 0x01}}, Case{449849, {0x99, 0x59, 0x74, 0x01}}}) {
        SCOPED_TRACE(c.lba);
        const Frame u = user_pattern(c.lba, 2048);
        Frame f(kFrameSize);
        sector::encode_mode1(c.lba, u.data(), f.data());
        EXPECT_EQ(0, std::memcmp(f.data(), sync, 12));
        EXPECT_EQ(0, std::memcmp(f.data() + 12, c.header, 4));
        EXPECT_EQ(0, std::memcmp(f.data() + 16, u.data(), 2048));
        EXPECT_EQ(Frame(8, 0), Frame(f.begin() + 2068, f.begin() + 2076));
        // A correct codeword followed by its CRC leaves no remainder.
        EXPECT_EQ(0u, crc_lsb_first(f.data(), 2068));
        EXPECT_EQ(0, bad_codewords(f, false));
    }
}

TEST(Sector, FlippedByteIsDetected) {
    const Frame u = user_pattern(1234, 2048);
    Frame good(kFrameSize);
    sector::encode_mode1(1234, u.data(), good.data());
    for (int at : {12, 15, 16, 1000, 2063, 2064, 2100, 2300, 2351}) {
        SCOPED_TRACE(at);
        Frame f = good;
        f[at] ^= 0x10;
        const bool edc_bad = crc_lsb_first(f.data(), 2068) != 0;
        EXPECT_TRUE(edc_bad || at >= 2068);  // the EDC covers bytes 0..2067
        // A single wrong symbol breaks at least its P and its Q codeword (one only when it
        // is itself a Q parity byte).
        EXPECT_GE(bad_codewords(f, false), at >= 2248 ? 1 : 2);
    }
}

TEST(Sector, Mode2Form1HasSubheaderAndHeaderFreeParity) {
    const Frame u = user_pattern(500, 2048);
    Frame f(kFrameSize);
    sector::Subheader sh{1, 2, sector::kSubmodeData | sector::kSubmodeEor, 0};
    sector::encode_mode2_form1(500, sh, u.data(), f.data());
    const std::uint8_t header[4] = {0x00, 0x08, 0x50, 0x02};  // LBA 500 = 00:08:50
    EXPECT_EQ(0, std::memcmp(f.data() + 12, header, 4));
    const std::uint8_t sub[8] = {1, 2, 0x09, 0, 1, 2, 0x09, 0};
    EXPECT_EQ(0, std::memcmp(f.data() + 16, sub, 8));
    EXPECT_EQ(0, std::memcmp(f.data() + 24, u.data(), 2048));
    EXPECT_EQ(0u, crc_lsb_first(f.data() + 16, 2072 - 16 + 4));
    EXPECT_EQ(0, bad_codewords(f, true));
    EXPECT_GT(bad_codewords(f, false), 0);  // the real header is not part of the parity
}

TEST(Sector, Mode2Form2HasEdcOnly) {
    const Frame u = user_pattern(700, 2324);
    Frame f(kFrameSize);
    sector::encode_mode2_form2(700, {}, u.data(), f.data());
    EXPECT_EQ(2, f[15]);
    EXPECT_TRUE(f[18] & sector::kSubmodeForm2);
    EXPECT_EQ(0, std::memcmp(f.data() + 24, u.data(), 2324));
    EXPECT_EQ(0u, crc_lsb_first(f.data() + 16, 2348 - 16 + 4));
    f[1000] ^= 1;
    EXPECT_NE(0u, crc_lsb_first(f.data() + 16, 2348 - 16 + 4));
}

// A frame read for its user data, with the parity added afterwards, is the whole frame, on
// every kind of block a disc synthesises; audio and a mode 0 block come whole at once.
TEST(Sector, FramesReadWithoutParityCompleteToTheWholeFrame) {
    const test::ScratchDir dir;
    const std::string iso = dir.path("user.iso");
    {
        std::vector<std::uint8_t> bytes(40 * 2048);
        synthetic_user_data(5, 0, bytes.data(), bytes.size());
        std::ofstream(iso, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const DiscPtr synthetic = SyntheticDiscBuilder()
                                  .data_track(300, TrackMode::Mode1, 3)
                                  .data_track(300, TrackMode::Mode2Form1, 4)
                                  .data_track(300, TrackMode::Mode2Form2, 5)
                                  .audio_track_blocks(300)
                                  .build();
    const DiscPtr image = load_disc_image(iso);
    struct Case {
        const char* what;
        const Disc* disc;
        std::int32_t lba;
        bool parity_left_out;
    };
    const auto& t = synthetic->layout().tracks;
    for (const Case& c : {Case{"mode 1", synthetic.get(), 20, true},
                          Case{"mode 1 pregap", synthetic.get(), -3, true},
                          Case{"form 1", synthetic.get(), t[1].start + 7, true},
                          Case{"form 2", synthetic.get(), t[2].start + 7, true},
                          Case{"audio", synthetic.get(), t[3].start + 7, false},
                          Case{"iso image", image.get(), 33, true}}) {
        SCOPED_TRACE(c.what);
        Frame whole(kFrameSize), lazy(kFrameSize, 0xEE);
        ASSERT_TRUE(c.disc->read_frame(c.lba, whole.data()));
        const Disc::FrameRead got = c.disc->read_frame_data(c.lba, lazy.data());
        EXPECT_EQ(got, c.parity_left_out ? Disc::FrameRead::WithoutParity : Disc::FrameRead::Whole);
        EXPECT_EQ(0, std::memcmp(lazy.data(), whole.data(), 2064)) << "all before any EDC";
        if (got == Disc::FrameRead::WithoutParity) {
            sector::add_parity(lazy.data());
        }
        EXPECT_EQ(lazy, whole);
    }
    EXPECT_EQ(synthetic->read_frame_data(synthetic->layout().leadout(), Frame(kFrameSize).data()),
              Disc::FrameRead::Missing);
}

TEST(Sector, Bcd) {
    EXPECT_EQ(0x59, sector::to_bcd(59));
    EXPECT_EQ(99, sector::from_bcd(0x99));
    EXPECT_EQ(-1, sector::from_bcd(0x1A));
}

}  // namespace
}  // namespace kova::devices
