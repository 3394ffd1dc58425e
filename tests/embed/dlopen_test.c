/* A C program that loads the shared library at run time, as an emulator's plug-in loader
 * does: every entry point resolves, and a drive comes up and ends its reset with an
 * interrupt. Usage: embed_dlopen_test <libkova_drive.so>. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kova_drive.h"

static const char* const names[] = {
    "kova_drive_version",      "kova_drive_create",  "kova_drive_destroy",
    "kova_drive_set_irq",      "kova_drive_read",    "kova_drive_write",
    "kova_drive_read_data",    "kova_drive_advance", "kova_drive_next_event",
    "kova_drive_insert",       "kova_drive_remove",  "kova_drive_press_eject",
    "kova_drive_set_pcm_sink",
};

static void on_irq(void* ctx, int level) {
    *(int*)ctx = level;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <libkova_drive.so>\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if (!dlsym(lib, names[i])) {
            fprintf(stderr, "%s does not resolve\n", names[i]);
            return 1;
        }
    }
    /* Object pointers to function pointers go through memcpy: ISO C has no cast for it. */
    unsigned (*version)(void);
    kova_drive* (*create)(const char*, const char*, char*, size_t);
    void (*destroy)(kova_drive*);
    void (*set_irq)(kova_drive*, kova_irq_fn, void*);
    void (*write)(kova_drive*, unsigned, uint8_t, uint64_t);
    uint8_t (*read)(kova_drive*, unsigned, uint64_t);
    void (*advance)(kova_drive*, uint64_t);
    uint64_t (*next_event)(kova_drive*);
    void* p;
#define RESOLVE(fn, name) (p = dlsym(lib, name), memcpy(&(fn), &p, sizeof p))
    RESOLVE(version, "kova_drive_version");
    RESOLVE(create, "kova_drive_create");
    RESOLVE(destroy, "kova_drive_destroy");
    RESOLVE(set_irq, "kova_drive_set_irq");
    RESOLVE(write, "kova_drive_write");
    RESOLVE(read, "kova_drive_read");
    RESOLVE(advance, "kova_drive_advance");
    RESOLVE(next_event, "kova_drive_next_event");

    if (version() >> 16 != KOVA_DRIVE_VERSION_MAJOR) {
        fprintf(stderr, "version %06X\n", version());
        return 1;
    }
    char err[128];
    kova_drive* d = create("demo", "", err, sizeof err);
    if (!d) {
        fprintf(stderr, "create: %s\n", err);
        return 1;
    }
    int level = 0;
    set_irq(d, on_irq, &level);
    uint64_t now = 2000000000u;              /* the tray has closed over the disc by now */
    write(d, KOVA_DRIVE_CONTROL, 0x88, now); /* reset, attention interrupt on */
    while (!level && next_event(d) != UINT64_MAX) {
        now = next_event(d);
        advance(d, now);
    }
    uint8_t code = read(d, KOVA_DRIVE_RESULT, now);
    destroy(d);
    dlclose(lib);
    if (!level || code != 0x80) {
        fprintf(stderr, "reset ended with line %d, code %02X\n", level, code);
        return 1;
    }
    printf("dlopen ok\n");
    return 0;
}
