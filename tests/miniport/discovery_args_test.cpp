// The argument string's tokenizer, number parsers and character classes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "miniport/kova.h"

namespace {

struct Setting {
    ULONG id;
    ULONG value;
    bool operator==(const Setting&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Setting& s) {
    return os << "{" << s.id << ", 0x" << std::hex << s.value << std::dec << "}";
}

// Walks the string the way discovery does: a keyword's value is read by its parser, and the
// walk goes on from where that parser stopped.
std::vector<Setting> settings(const char* text) {
    std::vector<Setting> out;
    ULONG id;
    const CHAR* p = text;
    while ((p = ParseToken(p, &id)) != nullptr) {
        if (id == TOKEN_NONE || id > TOKEN_OFFSET)
            continue;
        ULONG value;
        p = id == TOKEN_BASE ? ParseHexValue(p, &value) : ParseDecValue(p, &value);
        out.push_back({id, value});
        if (p == nullptr)
            break;
    }
    return out;
}

struct Case {
    const char* text;
    std::vector<Setting> expected;
};

TEST(DiscoveryArgs, StringsGiveTheirSettings) {
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"  irq = 7", {{TOKEN_IRQ, 7}}},
        {"IRQ = 10 BASE = 340 DRIVES = 2",
         {{TOKEN_IRQ, 10}, {TOKEN_BASE, 0x340}, {TOKEN_DRIVES, 2}}},
        {"IRQ =10 BASE =340 DRIVES =2", {{TOKEN_IRQ, 10}, {TOKEN_BASE, 0x340}, {TOKEN_DRIVES, 2}}},
        {"IRQ\t=\t9\tBASE\t=\t300", {{TOKEN_IRQ, 9}, {TOKEN_BASE, 0x300}}},
        {"irqx = 7", {{TOKEN_IRQ, 7}}},
        {"IR = 7", {}},
        {"DMA = 3 SPIN = 1", {{TOKEN_DMA, 3}, {TOKEN_SPIN, 1}}},
        {"adapter = 4 offset = 70000", {{TOKEN_ADAPTER, 4}, {TOKEN_OFFSET, 70000}}},
        {"BASE = 0x340", {{TOKEN_BASE, 0}}},
        {"BASE = 1E0", {{TOKEN_BASE, 0x1E0}}},
        {"BASE = 1e0", {{TOKEN_BASE, 0x1E0}}},
        {"BASE = 12G4", {{TOKEN_BASE, 0x12}}},
        {"FOO = 12 IRQ = 9", {{TOKEN_IRQ, 9}}},
        {"IRQ = 5 IRQ = 11", {{TOKEN_IRQ, 5}, {TOKEN_IRQ, 11}}},
        {"IRQ = 4294967301", {{TOKEN_IRQ, 5}}},  // 2^32 + 5: wraps
        {"BASE = 100000340", {{TOKEN_BASE, 0x340}}},
        // A keyword against its '=' takes the number of its own word.
        {"IRQ=5 BASE=340", {{TOKEN_IRQ, 5}, {TOKEN_BASE, 0x340}}},
        {"IRQ=5", {{TOKEN_IRQ, 5}}},
        {"IRQ= 5 DRIVES=2", {{TOKEN_IRQ, 5}, {TOKEN_DRIVES, 2}}},
        {"IRQ=", {{TOKEN_IRQ, 0}}},
        // An unknown word is consumed whole, '=' and letters included.
        {"FOO=IRQ SPIN = 1", {{TOKEN_SPIN, 1}}},
        // No number: 0, and the rest of the string is still read.
        {"IRQ", {{TOKEN_IRQ, 0}}},
        {"IRQ = x DRIVES = 2", {{TOKEN_IRQ, 2}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settings(c.text), c.expected) << '"' << c.text << '"';
}

TEST(DiscoveryArgs, ParsersReportPositions) {
    ULONG id = 99, value = 99;
    EXPECT_EQ(ParseToken(nullptr, &id), nullptr);
    EXPECT_EQ(id, TOKEN_NONE);
    const char empty[] = "";
    EXPECT_EQ(ParseToken(empty, &id), nullptr);
    EXPECT_EQ(ParseDecValue(nullptr, &value), nullptr);
    EXPECT_EQ(value, 0u);
    value = 99;
    EXPECT_EQ(ParseHexValue(empty, &value), nullptr);
    EXPECT_EQ(value, 0u);

    const char blanks[] = "  1 ";
    EXPECT_EQ(ParseToken(blanks, &id), blanks + 4);  // no keyword: the end of the string
    EXPECT_EQ(id, TOKEN_NONE);

    const char spaced[] = "OFFSETS = 12 X";
    EXPECT_EQ(ParseToken(spaced, &id), spaced + 7);  // the whole word
    EXPECT_EQ(id, TOKEN_OFFSET);
    EXPECT_EQ(ParseDecValue(spaced + 7, &value), spaced + 12);
    EXPECT_EQ(value, 12u);

    const char joined[] = "DRIVES=2x y";
    EXPECT_EQ(ParseToken(joined, &id), joined + 6);  // stops at its '='
    EXPECT_EQ(ParseDecValue(joined + 6, &value), joined + 9);
    EXPECT_EQ(value, 2u);

    const char unknown[] = "FOO=12 X";
    EXPECT_EQ(ParseToken(unknown, &id), unknown + 6);
    EXPECT_EQ(id, TOKEN_NONE);

    const char no_equals[] = " 5 6";
    EXPECT_EQ(ParseDecValue(no_equals, &value), no_equals + 4);
    EXPECT_EQ(value, 0u);
}

TEST(DiscoveryArgs, ParsersStopAtTheEndOfTheString) {
    // Digits after the terminating NUL must never be read.
    const char text[] =
        "IRQ = 5\0"
        "99";
    const char hex[] =
        "BASE = 3\0"
        "4F";
    EXPECT_EQ(settings(text), (std::vector<Setting>{{TOKEN_IRQ, 5}}));
    EXPECT_EQ(settings(hex), (std::vector<Setting>{{TOKEN_BASE, 3}}));
    const char tail[] =
        "IRQ =\0"
        "7";
    EXPECT_EQ(settings(tail), (std::vector<Setting>{{TOKEN_IRQ, 0}}));
}

TEST(DiscoveryArgs, KeywordTableIsTheSevenKeywordsInOrder) {
    const char* names[] = {"IRQ", "BASE", "DRIVES", "DMA", "SPIN", "ADAPTER", "OFFSET"};
    for (ULONG i = 0; i < REGISTRY_TOKEN_KEYWORDS; ++i) {
        EXPECT_STREQ(registry_tokens[i].keyword, names[i]);
        EXPECT_EQ(registry_tokens[i].length, std::strlen(names[i]));
        EXPECT_EQ(registry_tokens[i].id, i + 1);
    }
    EXPECT_EQ(registry_tokens[REGISTRY_TOKEN_KEYWORDS].keyword, nullptr);
}

TEST(DiscoveryChars, ClassesAndCase) {
    // Always qualified: unqualified, an int argument would pick the C library's function.
    namespace kc = kova_chars;
    for (int c = 1; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
        const bool digit = c >= '0' && c <= '9';
        const bool hex = digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        EXPECT_EQ(kc::isalpha(ch), upper || lower) << c;
        EXPECT_EQ(kc::isupper(ch), upper) << c;
        EXPECT_EQ(kc::isdigit(ch), digit) << c;
        EXPECT_EQ(kc::isxdigit(ch), hex) << c;
        EXPECT_EQ(kc::toupper(ch), lower ? static_cast<char>(c - 32) : ch) << c;
    }
    // The terminating NUL of each table is searched too.
    EXPECT_TRUE(kc::isalpha(0) && kc::isupper(0) && kc::isdigit(0) && kc::isxdigit(0));
    EXPECT_EQ(kc::toupper(0), 0);
}

TEST(DiscoveryChars, StrniequComparesWithoutCase) {
    using kova_chars::strniequ;
    EXPECT_TRUE(strniequ("ADAPTER", "adapter = 3", 7));
    EXPECT_TRUE(strniequ("Base", "bASE", 4));
    EXPECT_FALSE(strniequ("IRQ", "IR", 3));
    EXPECT_FALSE(strniequ("IRQ", "IRX", 3));
    EXPECT_TRUE(strniequ("IRQ", "IRX", 2));
    EXPECT_TRUE(strniequ("abc", "xyz", 0));
    EXPECT_TRUE(strniequ("ab", "AB", 5));  // both end together
    EXPECT_FALSE(strniequ("[", "{", 1));   // not letters: compared as they are
}

}  // namespace
