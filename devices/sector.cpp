#include "devices/sector.h"

#include <array>
#include <cstring>

#include "devices/disc.h"

namespace kova::devices::sector {
namespace {

// Reflected form of x^32+x^31+x^16+x^15+x^4+x^3+x+1, the product of the two EDC factors.
constexpr std::uint32_t kEdcPolyReflected = 0xD8018001u;

constexpr std::array<std::uint32_t, 256> make_edc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int b = 0; b < 8; ++b) {
            r = (r & 1u) ? (r >> 1) ^ kEdcPolyReflected : r >> 1;
        }
        t[i] = r;
    }
    return t;
}
constexpr auto kEdcTable = make_edc_table();

// GF(2^8) with the field polynomial x^8+x^4+x^3+x^2+1; alpha = x.
struct Gf {
    std::array<std::uint8_t, 256> exp{};
    std::array<std::uint8_t, 256> log{};
    constexpr Gf() {
        unsigned v = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = static_cast<std::uint8_t>(v);
            log[v] = static_cast<std::uint8_t>(i);
            v <<= 1;
            if (v & 0x100) {
                v ^= 0x11D;
            }
        }
        exp[255] = exp[0];
    }
    constexpr std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
        if (a == 0 || b == 0) {
            return 0;
        }
        return exp[(log[a] + log[b]) % 255];
    }
    constexpr std::uint8_t div(std::uint8_t a, std::uint8_t b) const {
        if (a == 0) {
            return 0;
        }
        return exp[(log[a] + 255 - log[b]) % 255];
    }
    constexpr std::uint8_t pow_alpha(int n) const { return exp[n % 255]; }
};
constexpr Gf kGf;

// Two parity symbols for a codeword of `count` symbols (data then the two parities) with
// check matrix rows [1 ... 1] and [alpha^(count-1) ... alpha^0]. `at(i)` gives symbol i.
template <typename At>
void rspc_parity(int count, At at) {
    std::uint8_t s0 = 0, s1 = 0;
    for (int i = 0; i < count - 2; ++i) {
        const std::uint8_t d = *at(i);
        s0 ^= d;
        s1 ^= kGf.mul(d, kGf.pow_alpha(count - 1 - i));
    }
    // p0 + p1 = s0 and alpha*p0 + p1 = s1.
    const std::uint8_t p0 = kGf.div(static_cast<std::uint8_t>(s0 ^ s1), kGf.exp[1] ^ 1);
    *at(count - 2) = p0;
    *at(count - 1) = static_cast<std::uint8_t>(s0 ^ p0);
}

}  // namespace

std::uint8_t to_bcd(int value) {
    return static_cast<std::uint8_t>((value / 10) << 4 | value % 10);
}

int from_bcd(std::uint8_t value) {
    if ((value & 0x0F) > 9 || (value >> 4) > 9) {
        return -1;
    }
    return (value >> 4) * 10 + (value & 0x0F);
}

std::uint32_t edc(const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = (crc >> 8) ^ kEdcTable[(crc ^ data[i]) & 0xFF];
    }
    return crc;
}

void write_sync(std::uint8_t* frame) {
    frame[0] = 0x00;
    std::memset(frame + 1, 0xFF, 10);
    frame[11] = 0x00;
}

void write_header(std::uint8_t* frame, std::int32_t lba, std::uint8_t mode) {
    const Msf msf = lba_to_msf(lba);
    frame[kHeaderOffset + 0] = to_bcd(msf.minute);
    frame[kHeaderOffset + 1] = to_bcd(msf.second);
    frame[kHeaderOffset + 2] = to_bcd(msf.frame);
    frame[kHeaderOffset + 3] = mode;
}

void write_ecc(std::uint8_t* frame) {
    std::uint8_t* base = frame + kHeaderOffset;  // 2064 data bytes, then P, then Q
    // P: 86 codewords (43 word columns, two byte planes) of 24 data bytes + 2 parity, taken
    // down the columns of the 24 x 43 word matrix.
    for (int major = 0; major < 86; ++major) {
        rspc_parity(26, [&](int minor) { return base + major + 86 * minor; });
    }
    // Q: 26 codewords of 43 data bytes + 2 parity along the diagonals of the 26 x 43 matrix
    // that now includes the P parity.
    for (int major = 0; major < 52; ++major) {
        const int nq = major >> 1;
        const int plane = major & 1;
        rspc_parity(45, [&](int minor) -> std::uint8_t* {
            if (minor < 43) {
                return base + 2 * ((44 * minor + 43 * nq) % 1118) + plane;
            }
            return base + 2236 + major + (minor - 43) * 52;
        });
    }
}

// The user data may already lie in its place in the frame (an image read straight into it).
static void copy_user_data(std::uint8_t* to, const std::uint8_t* user, std::size_t n) {
    if (to != user) {
        std::memcpy(to, user, n);
    }
}

static void put_edc(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v >> 16);
    at[3] = static_cast<std::uint8_t>(v >> 24);
}

void encode_mode1_without_parity(std::int32_t lba, const std::uint8_t* user2048,
                                 std::uint8_t* frame) {
    write_sync(frame);
    write_header(frame, lba, 1);
    copy_user_data(frame + kMode1DataOffset, user2048, kUserSize);
}

static void write_subheader(std::uint8_t* frame, Subheader sh) {
    const std::uint8_t b[4] = {sh.file, sh.channel, sh.submode, sh.coding};
    std::memcpy(frame + kSubheaderOffset, b, 4);
    std::memcpy(frame + kSubheaderOffset + 4, b, 4);
}

void encode_mode2_form1_without_parity(std::int32_t lba, Subheader sh, const std::uint8_t* user2048,
                                       std::uint8_t* frame) {
    write_sync(frame);
    write_header(frame, lba, 2);
    sh.submode = static_cast<std::uint8_t>(sh.submode & ~kSubmodeForm2);
    write_subheader(frame, sh);
    copy_user_data(frame + kMode2DataOffset, user2048, kUserSize);
}

void encode_mode2_form2_without_parity(std::int32_t lba, Subheader sh, const std::uint8_t* user2324,
                                       std::uint8_t* frame) {
    write_sync(frame);
    write_header(frame, lba, 2);
    sh.submode |= kSubmodeForm2;
    write_subheader(frame, sh);
    copy_user_data(frame + kMode2DataOffset, user2324, kForm2UserSize);
}

void add_parity(std::uint8_t* frame) {
    const std::uint8_t mode = frame[kHeaderOffset + 3];
    if (mode == 1) {
        put_edc(frame + kMode1EdcOffset, edc(frame, kMode1EdcOffset));
        std::memset(frame + kMode1ZeroOffset, 0, 8);
        write_ecc(frame);
    } else if (mode == 2 && (frame[kSubheaderOffset + 2] & kSubmodeForm2)) {
        put_edc(frame + kForm2EdcOffset, edc(frame + kSubheaderOffset, kForm2EdcOffset - 16));
    } else if (mode == 2) {
        put_edc(frame + kForm1EdcOffset, edc(frame + kSubheaderOffset, kForm1EdcOffset - 16));
        // The header takes no part in form 1 parity: it is computed with the header as zeros.
        std::uint8_t header[4];
        std::memcpy(header, frame + kHeaderOffset, 4);
        std::memset(frame + kHeaderOffset, 0, 4);
        write_ecc(frame);
        std::memcpy(frame + kHeaderOffset, header, 4);
    }
}

void encode_mode1(std::int32_t lba, const std::uint8_t* user2048, std::uint8_t* frame) {
    encode_mode1_without_parity(lba, user2048, frame);
    add_parity(frame);
}

void encode_mode2_form1(std::int32_t lba, Subheader sh, const std::uint8_t* user2048,
                        std::uint8_t* frame) {
    encode_mode2_form1_without_parity(lba, sh, user2048, frame);
    add_parity(frame);
}

void encode_mode2_form2(std::int32_t lba, Subheader sh, const std::uint8_t* user2324,
                        std::uint8_t* frame) {
    encode_mode2_form2_without_parity(lba, sh, user2324, frame);
    add_parity(frame);
}

void encode_mode0(std::int32_t lba, std::uint8_t* frame) {
    write_sync(frame);
    write_header(frame, lba, 0);
    std::memset(frame + 16, 0, kFrameSize - 16);
}

}  // namespace kova::devices::sector
