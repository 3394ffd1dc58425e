/*
 * kova-isa: the kova CD-ROM drive (a double-speed drive of the early nineties with a
 * register-level ISA interface) on its plain interface card, or behind the CD-ROM port of an
 * Echo Speech or Media Vision sound card, for PC guests such as Windows NT 3.51/4.0 with
 * kova.sys. The drive itself is libkova_drive; this file wires its ports, interrupt line,
 * time, disc changes and analog output into QEMU.
 *
 * Not migratable: the drive's state lives in the library, which has no saved form for it.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "qemu/osdep.h"
#include "qemu/module.h"
#include "qemu/timer.h"
#include "qemu/error-report.h"
#include "qapi/error.h"
#include "hw/isa/isa.h"
#include "hw/irq.h"
#include "hw/qdev-properties.h"
#include "migration/vmstate.h"
#include "audio/audio.h"
#include "qom/object.h"

#include <kova_drive.h>

#define TYPE_KOVA_ISA "kova-isa"
OBJECT_DECLARE_SIMPLE_TYPE(KovaIsaState, KOVA_ISA)

/* The most port ranges a card claims (the Media Vision board's six). */
#define KOVA_MAX_RANGES 8
/* Buffered analog output for QEMU's audio backend: half a second of 16-bit stereo. */
#define KOVA_PCM_RATE 44100
#define KOVA_FRAME_BYTES 4
#define KOVA_RING_BYTES (KOVA_PCM_RATE / 2 * KOVA_FRAME_BYTES)
/* Where the Media Vision board puts its registers, from its base. */
#define MV_DRIVES 0x1C00
#define MV_IDENTITY 0x803
#define MV_STATUS 0x8000
#define MV_FEATURES 0xEC03
#define MV_WAKEUP 0x9679
/* The Echo Speech configuration word sits this far above the signature port. */
#define ECHO_CONFIG 0x12

typedef struct KovaPorts {
    KovaIsaState *s;
    uint32_t base;
    uint32_t size;
    MemoryRegion io;
} KovaPorts;

struct KovaIsaState {
    ISADevice parent_obj;

    /* Properties. */
    uint32_t iobase;
    uint32_t irq;
    uint32_t echo_port;
    char *image;
    char *image2;
    char *board;
    char *options;
    char *trace;
    char *wav;
    QEMUSoundCard card;

    kova_drive *drive;
    char *disc;         /* the first drive's medium now: kept across a power cycle */
    char *lib_options;  /* the library's option string, built at realize */
    uint16_t block;     /* where the interface's registers are */
    int drives;
    int64_t t0;         /* QEMU_CLOCK_VIRTUAL at the drive's time 0 (its power-on) */
    bool fresh;         /* created and not touched since: the first reset needs no cycle */
    QEMUTimer *timer;
    int64_t armed;      /* the timer's deadline; -1: not armed */
    qemu_irq pic;
    KovaPorts ports[KOVA_MAX_RANGES];
    int nports;

    bool card_registered;
    SWVoiceOut *voice;
    uint8_t ring[KOVA_RING_BYTES];
    size_t ring_head;
    size_t ring_len;
    int64_t last_pcm;
    FILE *wav_file;
    uint32_t wav_bytes;

    FILE *trace_file;
    /* A run of reads traced as one line: a DATA port's, or one port read again and again
     * with the same value (a driver's polling loop). */
    uint16_t run_port;
    uint8_t run_value;
    bool run_data;
    uint32_t run_count;
    uint64_t run_start;
};

/* ---- time ------------------------------------------------------------------------------ */

static uint64_t kova_now(KovaIsaState *s)
{
    int64_t t = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL) - s->t0;
    return t > 0 ? (uint64_t)t : 0;
}

/* After every call into the library: one timer at the drive's next event. */
static void kova_rearm(KovaIsaState *s)
{
    uint64_t next = kova_drive_next_event(s->drive);
    int64_t deadline = next > (uint64_t)(INT64_MAX - s->t0) ? -1 : s->t0 + (int64_t)next;

    if (deadline == s->armed) {
        return;
    }
    s->armed = deadline;
    if (deadline < 0) {
        timer_del(s->timer);
    } else {
        timer_mod(s->timer, deadline);
    }
}

static void kova_timer(void *opaque)
{
    KovaIsaState *s = opaque;

    s->armed = -1;
    s->fresh = false;
    kova_drive_advance(s->drive, kova_now(s));
    kova_rearm(s);
}

/* ---- trace ----------------------------------------------------------------------------- */

static void kova_trace_flush_run(KovaIsaState *s)
{
    if (!s->run_count) {
        return;
    }
    fprintf(s->trace_file, "%" PRIu64 ".%09" PRIu64 " in  0x%04x", s->run_start / 1000000000,
            s->run_start % 1000000000, s->run_port);
    if (s->run_data) {
        fprintf(s->trace_file, " x%" PRIu32 " (data)\n", s->run_count);
    } else if (s->run_count > 1) {
        fprintf(s->trace_file, " = 0x%02x x%" PRIu32 "\n", s->run_value, s->run_count);
    } else {
        fprintf(s->trace_file, " = 0x%02x\n", s->run_value);
    }
    s->run_count = 0;
}

static void G_GNUC_PRINTF(2, 3) kova_trace(KovaIsaState *s, const char *fmt, ...)
{
    uint64_t t;
    va_list ap;

    if (!s->trace_file) {
        return;
    }
    kova_trace_flush_run(s);
    t = kova_now(s);
    fprintf(s->trace_file, "%" PRIu64 ".%09" PRIu64 " ", t / 1000000000, t % 1000000000);
    va_start(ap, fmt);
    vfprintf(s->trace_file, fmt, ap);
    va_end(ap);
    fputc('\n', s->trace_file);
    fflush(s->trace_file);
}

static bool kova_is_data_port(KovaIsaState *s, uint16_t port)
{
    unsigned offset = (uint16_t)(port - s->block);

    return offset % 4 == KOVA_DRIVE_DATA && offset / 4 < (unsigned)s->drives;
}

static void kova_trace_read(KovaIsaState *s, uint16_t port, uint8_t v)
{
    bool data;

    if (!s->trace_file) {
        return;
    }
    /* A REP INSB of a block is two thousand reads, a wait for a status bit as many: one
     * line each. */
    data = kova_is_data_port(s, port);
    if (s->run_count && s->run_port == port && (data || s->run_value == v)) {
        s->run_count++;
        return;
    }
    kova_trace_flush_run(s);
    s->run_port = port;
    s->run_value = v;
    s->run_data = data;
    s->run_count = 1;
    s->run_start = kova_now(s);
}

/* ---- ports ----------------------------------------------------------------------------- */

static uint64_t kova_port_read(void *opaque, hwaddr addr, unsigned size)
{
    KovaPorts *p = opaque;
    KovaIsaState *s = p->s;
    uint16_t port = p->base + addr;
    uint8_t v;

    s->fresh = false;
    v = kova_drive_read(s->drive, KOVA_DRIVE_PORT(port), kova_now(s));
    kova_rearm(s);
    kova_trace_read(s, port, v);
    return v;
}

static void kova_port_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    KovaPorts *p = opaque;
    KovaIsaState *s = p->s;
    uint16_t port = p->base + addr;

    s->fresh = false;
    kova_trace(s, "out 0x%04x <- 0x%02x", port, (unsigned)(val & 0xFF));
    kova_drive_write(s->drive, KOVA_DRIVE_PORT(port), val, kova_now(s));
    kova_rearm(s);
}

/* Byte ports: QEMU splits word accesses low byte first, as the ISA bus does. */
static const MemoryRegionOps kova_port_ops = {
    .read = kova_port_read,
    .write = kova_port_write,
    .impl = {
        .min_access_size = 1,
        .max_access_size = 1,
    },
    .endianness = DEVICE_LITTLE_ENDIAN,
};

static void kova_add_range(KovaIsaState *s, uint32_t base, uint32_t size)
{
    assert(s->nports < KOVA_MAX_RANGES);
    s->ports[s->nports].base = base;
    s->ports[s->nports].size = size;
    s->nports++;
}

/* The card's own ports as the guest's driver reaches them, and the drives' block where that
 * driver puts it (the BASE it is given). */
static bool kova_plan_ports(KovaIsaState *s, Error **errp)
{
    uint32_t drives = 4 * s->drives;
    int i;

    if (!strcmp(s->board, "echo")) {
        s->block = s->iobase;
        kova_add_range(s, s->echo_port, 2);
        kova_add_range(s, s->echo_port + ECHO_CONFIG, 2);
        kova_add_range(s, s->iobase, drives);
    } else if (!strcmp(s->board, "mediavision")) {
        s->block = s->iobase + MV_DRIVES;
        kova_add_range(s, s->iobase, 4);
        kova_add_range(s, s->iobase + MV_IDENTITY, 1);
        kova_add_range(s, s->iobase + MV_STATUS, 4);
        kova_add_range(s, s->iobase + MV_FEATURES, 1);
        kova_add_range(s, s->iobase + MV_WAKEUP, 1);
        kova_add_range(s, s->iobase + MV_DRIVES, drives);
    } else {
        s->block = s->iobase;
        kova_add_range(s, s->iobase, drives);
    }
    for (i = 0; i < s->nports; i++) {
        KovaPorts *p = &s->ports[i];
        if (p->base + p->size > 0x10000) {
            error_setg(errp, "kova-isa: ports 0x%" PRIx32 "..0x%" PRIx32 " lie beyond the "
                       "ISA I/O space", p->base, p->base + p->size - 1);
            return false;
        }
    }
    return true;
}

static void kova_claim_ports(KovaIsaState *s)
{
    int i;

    for (i = 0; i < s->nports; i++) {
        KovaPorts *p = &s->ports[i];
        p->s = s;
        memory_region_init_io(&p->io, OBJECT(s), &kova_port_ops, p, "kova-isa", p->size);
        isa_register_ioport(ISA_DEVICE(s), &p->io, p->base);
    }
}

/* ---- interrupt line and analog output -------------------------------------------------- */

static void kova_irq(void *ctx, int level)
{
    KovaIsaState *s = ctx;

    kova_trace(s, "irq %d", level);
    qemu_set_irq(s->pic, level);
}

static void kova_wav_header(KovaIsaState *s)
{
    uint8_t h[44];

    memcpy(h, "RIFF", 4);
    stl_le_p(h + 4, 36 + s->wav_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    stl_le_p(h + 16, 16);
    stw_le_p(h + 20, 1);  /* PCM */
    stw_le_p(h + 22, 2);
    stl_le_p(h + 24, KOVA_PCM_RATE);
    stl_le_p(h + 28, KOVA_PCM_RATE * KOVA_FRAME_BYTES);
    stw_le_p(h + 32, KOVA_FRAME_BYTES);
    stw_le_p(h + 34, 16);
    memcpy(h + 36, "data", 4);
    stl_le_p(h + 40, s->wav_bytes);
    if (fseek(s->wav_file, 0, SEEK_SET) == 0) {
        fwrite(h, 1, sizeof h, s->wav_file);
    }
}

/* The file stays a whole WAV after every frame, so a guest that is killed leaves one. */
static void kova_wav_append(KovaIsaState *s, const int16_t *frames, size_t count)
{
    uint8_t buf[588 * KOVA_FRAME_BYTES];
    size_t i, n;

    if (fseek(s->wav_file, 44 + (long)s->wav_bytes, SEEK_SET) != 0) {
        return;
    }
    while (count) {
        n = MIN(count, sizeof buf / KOVA_FRAME_BYTES);
        for (i = 0; i < 2 * n; i++) {
            stw_le_p(buf + 2 * i, frames[i]);
        }
        if (fwrite(buf, 1, n * KOVA_FRAME_BYTES, s->wav_file) != n * KOVA_FRAME_BYTES) {
            break;
        }
        s->wav_bytes += n * KOVA_FRAME_BYTES;
        frames += 2 * n;
        count -= n;
    }
    kova_wav_header(s);
    fflush(s->wav_file);
}

static void kova_pcm(void *ctx, const int16_t *frames, size_t count)
{
    KovaIsaState *s = ctx;
    size_t bytes = count * KOVA_FRAME_BYTES;
    const uint8_t *src = (const uint8_t *)frames;

    if (s->wav_file) {
        kova_wav_append(s, frames, count);
    }
    if (!s->voice) {
        return;
    }
    /* What the backend has not taken within half a second is dropped, newest first. */
    bytes = MIN(bytes, KOVA_RING_BYTES - s->ring_len);
    while (bytes) {
        size_t at = (s->ring_head + s->ring_len) % KOVA_RING_BYTES;
        size_t n = MIN(bytes, KOVA_RING_BYTES - at);
        memcpy(s->ring + at, src, n);
        s->ring_len += n;
        src += n;
        bytes -= n;
    }
    s->last_pcm = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
    AUD_set_active_out(s->voice, 1);
}

/* QEMU's audio backend asks for up to `avail` bytes. */
static void kova_audio_out(void *opaque, int avail)
{
    KovaIsaState *s = opaque;

    while (avail > 0 && s->ring_len) {
        size_t n = MIN((size_t)avail, MIN(s->ring_len, KOVA_RING_BYTES - s->ring_head));
        n = AUD_write(s->voice, s->ring + s->ring_head, n);
        if (!n) {
            break;
        }
        s->ring_head = (s->ring_head + n) % KOVA_RING_BYTES;
        s->ring_len -= n;
        avail -= n;
    }
    /* Silent for a while (play stopped or ended): the voice rests until the next frame. */
    if (!s->ring_len &&
        qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL) - s->last_pcm > 200 * SCALE_MS) {
        AUD_set_active_out(s->voice, 0);
    }
}

/* ---- the drive ------------------------------------------------------------------------- */

static kova_drive *kova_create(KovaIsaState *s, const char *image, Error **errp)
{
    char err[512];
    kova_drive *d = kova_drive_create(image, s->lib_options, err, sizeof err);

    if (!d) {
        error_setg(errp, "kova-isa: %s", err);
        return NULL;
    }
    kova_drive_set_irq(d, kova_irq, s);
    kova_drive_set_pcm_sink(d, kova_pcm, s);
    return d;
}

/* A power cycle: a new drive with the disc that is in it now, at time 0 again. */
static void kova_power_cycle(KovaIsaState *s)
{
    Error *err = NULL;

    kova_drive_destroy(s->drive);
    timer_del(s->timer);
    s->armed = -1;
    qemu_set_irq(s->pic, 0);
    s->ring_len = 0;
    s->t0 = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
    s->drive = kova_create(s, s->disc, &err);
    if (!s->drive && strcmp(s->disc, "none")) {
        /* The disc's file went away meanwhile: the drive comes up empty. */
        warn_report_err(err);
        err = NULL;
        g_free(s->disc);
        s->disc = g_strdup("none");
        s->drive = kova_create(s, s->disc, &err);
    }
    if (!s->drive) {
        /* Without a drive every port reads 0xFF, as an empty slot does. */
        error_report_err(err);
    }
    s->fresh = true;
    kova_trace(s, "power cycle, disc %s", s->disc);
    kova_rearm(s);
}

static void kova_reset(DeviceState *dev)
{
    KovaIsaState *s = KOVA_ISA(dev);

    if (!s->fresh) {
        kova_power_cycle(s);
    }
}

/* ---- the disc property: disc changes while the guest runs ------------------------------ */

static char *kova_get_disc(Object *obj, Error **errp)
{
    KovaIsaState *s = KOVA_ISA(obj);

    return g_strdup(DEVICE(obj)->realized ? s->disc : (s->image ? s->image : "none"));
}

static void kova_set_disc(Object *obj, const char *value, Error **errp)
{
    KovaIsaState *s = KOVA_ISA(obj);
    char err[512];

    if (!DEVICE(obj)->realized) {
        g_free(s->image);
        s->image = g_strdup(value);
        return;
    }
    /* The library's hands act at the time of its last timed call: make that now. */
    kova_drive_advance(s->drive, kova_now(s));
    if (kova_drive_insert(s->drive, value, err, sizeof err) != 0) {
        error_setg(errp, "kova-isa: %s", err);
        return;
    }
    g_free(s->disc);
    s->disc = g_strdup(value);
    s->fresh = false;
    kova_trace(s, "disc %s", value);
    kova_rearm(s);
}

/* ---- realize --------------------------------------------------------------------------- */

/* Keys the device sets from its own properties. */
static bool kova_options_ok(const char *options, Error **errp)
{
    static const char *const own[] = { "board", "port", "irq", "image2" };
    g_auto(GStrv) items = g_strsplit(options, ",", -1);
    size_t i, k;

    for (i = 0; items[i]; i++) {
        g_autofree char *key = g_strstrip(g_strdup(items[i]));
        char *eq = strchr(key, '=');
        if (eq) {
            *eq = '\0';
            g_strstrip(key);
        }
        for (k = 0; k < ARRAY_SIZE(own); k++) {
            if (!strcmp(key, own[k])) {
                error_setg(errp, "kova-isa: options=%s: give %s as a property of its own "
                           "(kova-isa,%s=...)", options, own[k],
                           !strcmp(own[k], "port") ? "iobase" : own[k]);
                return false;
            }
        }
    }
    return true;
}

static void kova_unrealize(DeviceState *dev);

static void kova_realize(DeviceState *dev, Error **errp)
{
    KovaIsaState *s = KOVA_ISA(dev);
    GString *opts;
    uint32_t port;

    if (!s->board) {
        s->board = g_strdup("plain");
    }
    if (strcmp(s->board, "plain") && strcmp(s->board, "echo") &&
        strcmp(s->board, "mediavision")) {
        error_setg(errp, "kova-isa: board=%s: expected plain, echo or mediavision", s->board);
        return;
    }
    if (s->irq < 2 || s->irq > 15) {
        error_setg(errp, "kova-isa: irq=%" PRIu32 ": an ISA interrupt level from 2 to 15",
                   s->irq);
        return;
    }
    if (!strcmp(s->board, "echo") && (s->iobase % 4 || s->iobase > 0xFFC)) {
        error_setg(errp, "kova-isa: iobase=0x%" PRIx32 ": the Echo Speech card puts the "
                   "drives only at a multiple of 4 up to 0xFFC", s->iobase);
        return;
    }
    if (!strcmp(s->board, "echo") && s->echo_port != 0x224 && s->echo_port != 0x244) {
        error_setg(errp, "kova-isa: echo-port=0x%" PRIx32 ": the Echo Speech card's "
                   "signature port is 0x224 or 0x244", s->echo_port);
        return;
    }
    if (!strcmp(s->board, "mediavision") && (s->iobase % 4 || s->iobase > 0x3FC)) {
        error_setg(errp, "kova-isa: iobase=0x%" PRIx32 ": the Media Vision card's base is a "
                   "multiple of 4 up to 0x3FC (the driver's BASE, usually 0x388)", s->iobase);
        return;
    }
    if (s->image2 && strchr(s->image2, ',')) {
        error_setg(errp, "kova-isa: image2=%s: the path may not hold a comma", s->image2);
        return;
    }
    if (s->options && !kova_options_ok(s->options, errp)) {
        return;
    }

    port = !strcmp(s->board, "echo") ? s->echo_port : s->iobase;
    opts = g_string_new(NULL);
    g_string_printf(opts, "board=%s,port=0x%" PRIx32 ",irq=%" PRIu32, s->board, port, s->irq);
    if (s->image2) {
        g_string_append_printf(opts, ",image2=%s", s->image2);
    }
    if (s->options && *s->options) {
        g_string_append_printf(opts, ",%s", s->options);
    }
    s->lib_options = g_string_free(opts, false);
    s->drives = s->image2 ? 2 : 1;
    s->disc = g_strdup(s->image ? s->image : "none");
    if (!kova_plan_ports(s, errp)) {
        return;
    }

    if (s->wav) {
        s->wav_file = fopen(s->wav, "wb");
        if (!s->wav_file) {
            error_setg_errno(errp, errno, "kova-isa: cannot write wav=%s", s->wav);
            goto fail;
        }
        kova_wav_header(s);
    }
    if (s->trace) {
        s->trace_file = fopen(s->trace, "w");
        if (!s->trace_file) {
            error_setg_errno(errp, errno, "kova-isa: cannot write trace=%s", s->trace);
            goto fail;
        }
    }
    s->pic = isa_get_irq(ISA_DEVICE(dev), s->irq);
    s->timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, kova_timer, s);
    s->armed = -1;
    s->t0 = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
    s->drive = kova_create(s, s->disc, errp);
    if (!s->drive) {
        goto fail;
    }
    if (s->card.state) {
        struct audsettings as = { KOVA_PCM_RATE, 2, AUDIO_FORMAT_S16, AUDIO_HOST_ENDIANNESS };
        AUD_register_card("kova-isa", &s->card);
        s->card_registered = true;
        s->voice = AUD_open_out(&s->card, NULL, "kova-isa", s, kova_audio_out, &as);
        if (!s->voice) {
            error_setg(errp, "kova-isa: the audio backend has no 44.1 kHz stereo output");
            goto fail;
        }
    }
    kova_claim_ports(s);
    s->fresh = true;
    kova_trace(s, "power on, disc %s, options %s", s->disc, s->lib_options);
    kova_rearm(s);
    return;

fail:
    kova_unrealize(dev);
}

static void kova_unrealize(DeviceState *dev)
{
    KovaIsaState *s = KOVA_ISA(dev);

    kova_drive_destroy(s->drive);
    s->drive = NULL;
    if (s->timer) {
        timer_free(s->timer);
        s->timer = NULL;
    }
    if (s->voice) {
        AUD_close_out(&s->card, s->voice);
        s->voice = NULL;
    }
    if (s->card_registered) {
        AUD_remove_card(&s->card);
        s->card_registered = false;
    }
    if (s->wav_file) {
        fclose(s->wav_file);
        s->wav_file = NULL;
    }
    if (s->trace_file) {
        kova_trace_flush_run(s);
        fclose(s->trace_file);
        s->trace_file = NULL;
    }
    g_free(s->disc);
    s->disc = NULL;
    g_free(s->lib_options);
    s->lib_options = NULL;
}

static const VMStateDescription vmstate_kova_isa = {
    .name = TYPE_KOVA_ISA,
    .unmigratable = 1,
};

static Property kova_properties[] = {
    DEFINE_PROP_UINT32("iobase", KovaIsaState, iobase, 0x340),
    DEFINE_PROP_UINT32("irq", KovaIsaState, irq, 5),
    DEFINE_PROP_STRING("image", KovaIsaState, image),
    DEFINE_PROP_STRING("image2", KovaIsaState, image2),
    DEFINE_PROP_STRING("board", KovaIsaState, board),
    DEFINE_PROP_UINT32("echo-port", KovaIsaState, echo_port, 0x224),
    DEFINE_PROP_STRING("options", KovaIsaState, options),
    DEFINE_PROP_STRING("trace", KovaIsaState, trace),
    DEFINE_PROP_STRING("wav", KovaIsaState, wav),
    DEFINE_AUDIO_PROPERTIES(KovaIsaState, card),
    DEFINE_PROP_END_OF_LIST(),
};

static void kova_class_init(ObjectClass *klass, void *data)
{
    static const char *const help[][2] = {
        { "iobase", "the BASE the guest's driver is given: the drives' registers (plain, "
                    "echo) or the card's base (mediavision)" },
        { "irq", "ISA interrupt level, 2 to 15" },
        { "image", "the first drive's disc at power-on: an image path, demo or none" },
        { "image2", "a second drive, four ports up, with this disc" },
        { "board", "plain, echo (Echo Speech) or mediavision (Media Vision)" },
        { "echo-port", "the Echo Speech card's signature port, 0x224 or 0x244" },
        { "options", "the drive library's options, commas doubled: "
                     "spin_up_time=300ms,,speed=1" },
        { "trace", "a file of every port access, interrupt and disc change" },
        { "wav", "a WAV file for the drive's analog output" },
        { "disc", "the first drive's disc now: set it while the guest runs to change it" },
    };
    DeviceClass *dc = DEVICE_CLASS(klass);
    size_t i;

    dc->realize = kova_realize;
    dc->unrealize = kova_unrealize;
    dc->reset = kova_reset;
    dc->vmsd = &vmstate_kova_isa;
    dc->desc = "kova CD-ROM drive on its ISA interface card or a sound card's CD-ROM port";
    set_bit(DEVICE_CATEGORY_STORAGE, dc->categories);
    device_class_set_props(dc, kova_properties);
    object_class_property_add_str(klass, "disc", kova_get_disc, kova_set_disc);
    for (i = 0; i < ARRAY_SIZE(help); i++) {
        object_class_property_set_description(klass, help[i][0], help[i][1]);
    }
}

static const TypeInfo kova_isa_info = {
    .name = TYPE_KOVA_ISA,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(KovaIsaState),
    .class_init = kova_class_init,
};

static void kova_register_types(void)
{
    type_register_static(&kova_isa_info);
}

type_init(kova_register_types)
