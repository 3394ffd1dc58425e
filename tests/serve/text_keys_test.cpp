// The text-key parser and the value forms the login reads: what is refused, and the numbers
// and binary values (hex and base64, as CHAP answers come) it decodes.
#include <gtest/gtest.h>

#include <string>

#include "tools/serve/text.h"

namespace kova::serve {
namespace {

std::optional<std::vector<KeyValue>> parse(const std::string& text, std::string* why = nullptr) {
    return parse_text(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), why);
}

TEST(TextKeys, PairsAndTheirRefusals) {
    auto ok = parse(std::string("A=1\0B.c-d+e@f_g=x=y\0SendTargets=\0\0\0", 33));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 3u);
    EXPECT_EQ((*ok)[1].key, "B.c-d+e@f_g");
    EXPECT_EQ((*ok)[1].value, "x=y");  // the first '=' ends the name
    EXPECT_EQ((*ok)[2].value, "");
    // The last pair may lack its NUL (the segment's end closes it).
    ok = parse("Last=1");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at(0).value, "1");

    struct Bad {
        std::string text, why;
    };
    const Bad bad[] = {
        {std::string("NoEquals\0", 9), "without '='"},
        {std::string("=v\0", 3), "key name of 0"},
        {std::string(64, 'K') + "=v", "key name of 64"},
        {std::string("Bad Key=v\0", 10), "characters keys cannot hold"},
        {"K=" + std::string(8193, 'v'), "a value of 8193"},
        {std::string("K=1\0K=2\0", 8), "given twice"},
    };
    for (const Bad& b : bad) {
        std::string why;
        EXPECT_FALSE(parse(b.text, &why)) << b.why;
        EXPECT_NE(why.find(b.why), std::string::npos) << why;
    }
    std::string many;
    for (int i = 0; i < 257; ++i) {
        many.append("K").append(std::to_string(i)).append("=1");
        many.push_back('\0');
    }
    EXPECT_FALSE(parse(many));
}

TEST(TextKeys, NumbersAndBinaryValues) {
    EXPECT_EQ(parse_key_number("262144"), 262144u);
    EXPECT_EQ(parse_key_number("0x10"), 16u);
    EXPECT_EQ(parse_key_number("4294967295"), 4294967295u);
    for (const char* bad : {"", "4294967296", "0x100000000", "12a", "-1", "0x"})
        EXPECT_EQ(parse_key_number(bad), std::nullopt) << bad;

    EXPECT_EQ(parse_key_binary("0x0aFf"), (Bytes{0x0A, 0xFF}));
    EXPECT_EQ(parse_key_binary("0xabc"), (Bytes{0x0A, 0xBC}));  // odd: a leading zero implied
    EXPECT_EQ(parse_key_binary("0bAQID"), (Bytes{1, 2, 3}));
    EXPECT_EQ(parse_key_binary("0bAQI="), (Bytes{1, 2}));
    EXPECT_EQ(parse_key_binary("0bAQ=="), (Bytes{1}));
    for (const char* bad : {"0x", "0xg0", "abc", "0bAQ", "0bA===", "0bAQ=A", "0b+/+"})
        EXPECT_EQ(parse_key_binary(bad), std::nullopt) << bad;
    EXPECT_EQ(hex_value({0x00, 0x9F}), "0x009f");
}

}  // namespace
}  // namespace kova::serve
