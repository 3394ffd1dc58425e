// The argument string: blank- or tab-separated words, a keyword word followed by '=' and a
// number, e.g. "IRQ = 10 BASE = 340 DRIVES = 2". Keywords match case-insensitively as the
// prefix of their word; anything that is not a keyword is passed over. Nothing in the string
// is an error and the string is never written.
#include "kova.h"

using kova_chars::isalpha;
using kova_chars::isdigit;
using kova_chars::isupper;
using kova_chars::isxdigit;
using kova_chars::strniequ;
using kova_chars::toupper;

const REGISTRY_TOKEN registry_tokens[REGISTRY_TOKEN_KEYWORDS + 1] = {
    {"IRQ", 3, TOKEN_IRQ},       {"BASE", 4, TOKEN_BASE}, {"DRIVES", 6, TOKEN_DRIVES},
    {"DMA", 3, TOKEN_DMA},       {"SPIN", 4, TOKEN_SPIN}, {"ADAPTER", 7, TOKEN_ADAPTER},
    {"OFFSET", 6, TOKEN_OFFSET}, {NULL, 0, TOKEN_NONE},
};

static BOOLEAN is_word_end(CHAR c) {
    return c == 0 || c == ' ' || c == '\t';
}

static const CHAR* skip_to_word_end(const CHAR* p) {
    while (!is_word_end(*p))
        ++p;
    return p;
}

const CHAR* ParseToken(const CHAR* text, PULONG id) {
    *id = TOKEN_NONE;
    if (text == NULL || *text == 0)
        return NULL;

    const CHAR* p = text;
    while (*p != 0 && !isalpha(*p))
        ++p;
    if (*p == 0)
        return p;

    for (ULONG i = 0; i < REGISTRY_TOKEN_KEYWORDS; ++i) {
        if (strniequ(registry_tokens[i].keyword, p, registry_tokens[i].length)) {
            *id = registry_tokens[i].id;
            break;
        }
    }

    // The whole word is consumed. A keyword written against its '=' ("IRQ=5") stops at the
    // '=', so that the value parser reads the number of this word and not of a later one.
    while (!is_word_end(*p) && !(*id != TOKEN_NONE && *p == '='))
        ++p;
    return p;
}

// Moves past the next '=' and whatever precedes the number; null-safe like the parsers.
static const CHAR* find_number(const CHAR* p, BOOLEAN hex) {
    while (*p != 0 && *p != '=')
        ++p;
    if (*p == 0)
        return p;
    ++p;
    while (*p != 0 && !(hex ? isxdigit(*p) : isdigit(*p)))
        ++p;
    return p;
}

const CHAR* ParseDecValue(const CHAR* text, PULONG value) {
    *value = 0;
    if (text == NULL || *text == 0)
        return NULL;

    const CHAR* p = find_number(text, FALSE);
    if (*p == 0)
        return p;
    ULONG number = 0;
    while (*p != 0 && isdigit(*p)) {
        number = number * 10 + (ULONG)(*p - '0');
        ++p;
    }
    *value = number;
    return skip_to_word_end(p);
}

const CHAR* ParseHexValue(const CHAR* text, PULONG value) {
    *value = 0;
    if (text == NULL || *text == 0)
        return NULL;

    const CHAR* p = find_number(text, TRUE);
    if (*p == 0)
        return p;
    ULONG number = 0;
    while (*p != 0 && isxdigit(*p)) {
        CHAR c = toupper(*p);
        ULONG digit = isupper(c) ? (ULONG)(c - 'A' + 10) : (ULONG)(c - '0');
        number = number * 16 + digit;
        ++p;
    }
    *value = number;
    return skip_to_word_end(p);
}
