// Character classes for the argument string. The driver links no C library, so it carries
// its own; they live in namespace kova_chars so the host build's C library never meets them.
//
// Each class is a table searched up to and including its terminating NUL. NUL therefore
// belongs to every class; every caller checks for the end of the string before it asks.
#include "kova.h"

namespace kova_chars {

const CHAR lower_alpha_characters[27] = "abcdefghijklmnopqrstuvwxyz";
const CHAR upper_alpha_characters[27] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const CHAR hex_digits[23] = "ABCDEFabcdef0123456789";
const CHAR dec_digits[11] = "0123456789";

// Index of `c` in `table` (searched over `entries` bytes, NUL included), or -1.
static LONG table_index(const CHAR* table, ULONG entries, CHAR c) {
    for (ULONG i = 0; i < entries; ++i) {
        if (table[i] == c)
            return (LONG)i;
    }
    return -1;
}

BOOLEAN isupper(CHAR c) {
    return table_index(upper_alpha_characters, sizeof upper_alpha_characters, c) >= 0;
}

BOOLEAN isalpha(CHAR c) {
    return table_index(lower_alpha_characters, sizeof lower_alpha_characters, c) >= 0 || isupper(c);
}

BOOLEAN isxdigit(CHAR c) {
    return table_index(hex_digits, sizeof hex_digits, c) >= 0;
}

BOOLEAN isdigit(CHAR c) {
    return table_index(dec_digits, sizeof dec_digits, c) >= 0;
}

CHAR toupper(CHAR c) {
    LONG i = table_index(lower_alpha_characters, sizeof lower_alpha_characters, c);
    return i >= 0 ? upper_alpha_characters[i] : c;
}

BOOLEAN strniequ(const CHAR* a, const CHAR* b, ULONG n) {
    for (ULONG i = 0; i < n; ++i) {
        if (toupper(a[i]) != toupper(b[i]))
            return FALSE;
        if (a[i] == 0 || b[i] == 0)
            return TRUE;
    }
    return TRUE;
}

}  // namespace kova_chars
