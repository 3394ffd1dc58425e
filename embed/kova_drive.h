/* kova_drive: the kova CD-ROM drive (a double-speed drive of the early nineties with a
 * register-level ISA interface) and the cards that host it, as a library for PC emulators.
 *
 * The host emulator owns time: every call that touches the drive takes the host's present
 * time in nanoseconds, and the library never reads a clock of its own. The host calls
 * kova_drive_advance before each access (the access calls do it themselves too) and keeps a
 * timer at kova_drive_next_event. docs/embedding.md describes the interface, the options and
 * the wiring of ports and interrupt line.
 *
 * A kova_drive is not thread-safe; distinct ones are independent. No function throws, none
 * aborts on bad input: a bad argument gives an error (with a message in err where there is
 * one), a harmless default (0xFF, 0) or nothing. Added to, never renamed. */
#ifndef KOVA_DRIVE_H
#define KOVA_DRIVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header: kova_drive_version() returns the library's, same encoding
 * (major << 16 | minor << 8 | patch). A host built against major M works with any M.x. */
#define KOVA_DRIVE_VERSION_MAJOR 1
#define KOVA_DRIVE_VERSION_MINOR 1
#define KOVA_DRIVE_VERSION_PATCH 0
#define KOVA_DRIVE_VERSION \
    ((KOVA_DRIVE_VERSION_MAJOR << 16) | (KOVA_DRIVE_VERSION_MINOR << 8) | KOVA_DRIVE_VERSION_PATCH)

/* Register numbers for kova_drive_read/write. 0..3 are the first drive's four registers
 * (wherever the card has put them), 4..7 the second drive's. */
#define KOVA_DRIVE_STATUS 0  /* read: STATUS, write: COMMAND */
#define KOVA_DRIVE_RESULT 1  /* read: RESULT, write: PARAM */
#define KOVA_DRIVE_DATA 2    /* read: DATA */
#define KOVA_DRIVE_CONTROL 3 /* read: FIFO STATUS, write: CONTROL */
#define KOVA_DRIVE_SECOND 4  /* add to reach the second drive's register */
/* Any port of the card's own ISA space (a sound card's registers; the interface itself at
 * its port), by absolute port number: kova_drive_read(d, KOVA_DRIVE_PORT(0x224), now). */
#define KOVA_DRIVE_PORT(port) (0x10000u | ((unsigned)(port)&0xFFFFu))

/* Marks the library's entry points; everything else in it stays hidden. */
#if defined(__GNUC__) || defined(__clang__)
#define KOVA_DRIVE_API __attribute__((visibility("default")))
#else
#define KOVA_DRIVE_API
#endif

typedef struct kova_drive kova_drive;

/* The interrupt line's level, 0 or 1, told on every change. */
typedef void (*kova_irq_fn)(void* ctx, int level);

KOVA_DRIVE_API unsigned kova_drive_version(void);

/* image: a disc image path (.iso, .cue, .toc, .nrg), "demo" (the built-in demo disc) or
 * "none" (an empty drive). options: NULL, "" or a comma-separated key=value list
 * (docs/embedding.md). On failure returns NULL with a message in err (err may be NULL;
 * the message is cut to errlen - 1 bytes and always terminated). */
KOVA_DRIVE_API kova_drive* kova_drive_create(const char* image, const char* options, char* err,
                                             size_t errlen);
KOVA_DRIVE_API void kova_drive_destroy(kova_drive*);

/* fn NULL: no callback. The present level is told at once. */
KOVA_DRIVE_API void kova_drive_set_irq(kova_drive*, kova_irq_fn fn, void* ctx);

/* One byte access at time now_ns. reg: 0..7 or KOVA_DRIVE_PORT(p); anything that does not
 * answer reads 0xFF and ignores writes, as an empty ISA port does. A DATA register read takes
 * its byte straight from the drive's buffer where it can, so an emulator that sees a REP INSB
 * as single reads may pass them one by one (kova_drive_read_data still moves a block faster). */
KOVA_DRIVE_API uint8_t kova_drive_read(kova_drive*, unsigned reg, uint64_t now_ns);
KOVA_DRIVE_API void kova_drive_write(kova_drive*, unsigned reg, uint8_t v, uint64_t now_ns);

/* n reads of the first drive's DATA register into buf (a host's REP INSB). Returns how many
 * bytes came from blocks the drive presented; it stops there and fills the rest of buf with
 * 0x00, which is what the register reads while no block is presented. */
KOVA_DRIVE_API size_t kova_drive_read_data(kova_drive*, uint8_t* buf, size_t n, uint64_t now_ns);
/* The same for either drive: reg is KOVA_DRIVE_DATA or KOVA_DRIVE_SECOND + KOVA_DRIVE_DATA.
 * Any other reg (or a second drive that is not there) reads 0xFF throughout and returns 0.
 * Since 1.1. */
KOVA_DRIVE_API size_t kova_drive_read_data_at(kova_drive*, unsigned reg, uint8_t* buf, size_t n,
                                              uint64_t now_ns);

/* Runs every drive event due by now_ns. Time never goes back: an earlier now_ns than a
 * previous call's is taken as that call's time. */
KOVA_DRIVE_API void kova_drive_advance(kova_drive*, uint64_t now_ns);
/* When the next drive event is due (host time, ns); UINT64_MAX if none is scheduled. */
KOVA_DRIVE_API uint64_t kova_drive_next_event(kova_drive*);

/* The user's hands on the first drive, at the time of the last call that took one.
 * insert: image as for create ("none" takes the disc out); 0, or -1 with a message in err,
 * the drive untouched. remove: takes the disc out, even while the host locks it.
 * press_eject: the front-panel button (ignored while locked). */
KOVA_DRIVE_API int kova_drive_insert(kova_drive*, const char* image, char* err, size_t errlen);
KOVA_DRIVE_API void kova_drive_remove(kova_drive*);
KOVA_DRIVE_API void kova_drive_press_eject(kova_drive*);

/* The first drive's analog output after routing and volume: interleaved 16-bit stereo
 * frames at 44.1 kHz, count frames per call, as played. fn NULL: none. 0, or -1 for a bad
 * argument. The sink must not call into the library. */
KOVA_DRIVE_API int kova_drive_set_pcm_sink(
    kova_drive*, void (*fn)(void* ctx, const int16_t* frames, size_t count), void* ctx);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_DRIVE_H */
