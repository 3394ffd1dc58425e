// The few routines the compiler may call on its own for block copies and clears. A kernel
// driver links no C library, so the image carries its own, built so that they cannot turn
// back into calls to themselves.
typedef unsigned int size_t_;

extern "C" {

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memcpy(void* d, const void* s,
                                                                           size_t_ n) {
    unsigned char* dp = static_cast<unsigned char*>(d);
    const unsigned char* sp = static_cast<const unsigned char*>(s);
    while (n--)
        *dp++ = *sp++;
    return d;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memmove(void* d, const void* s,
                                                                            size_t_ n) {
    unsigned char* dp = static_cast<unsigned char*>(d);
    const unsigned char* sp = static_cast<const unsigned char*>(s);
    if (dp < sp) {
        while (n--)
            *dp++ = *sp++;
    } else {
        while (n--)
            dp[n] = sp[n];
    }
    return d;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memset(void* d, int c,
                                                                           size_t_ n) {
    unsigned char* dp = static_cast<unsigned char*>(d);
    while (n--)
        *dp++ = static_cast<unsigned char>(c);
    return d;
}

int memcmp(const void* a, const void* b, size_t_ n) {
    const unsigned char* ap = static_cast<const unsigned char*>(a);
    const unsigned char* bp = static_cast<const unsigned char*>(b);
    for (; n; --n, ++ap, ++bp)
        if (*ap != *bp)
            return *ap < *bp ? -1 : 1;
    return 0;
}
}
