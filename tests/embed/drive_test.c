/* The drive library driven as an emulator drives it, from C and through kova_drive.h alone:
 * a guest's register conversation at the host's times, a timer at the next drive event, an
 * interrupt line told through the callback. Usage: embed_drive_test <scratch directory>. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kova_drive.h"

/* Counts failed checks over the whole run. REQUIRE and main compare it before and after a step to
   see whether that step failed. */
static int failures;

/* Reports a failure and carries on, so one run can show several. The arguments after the condition
   are a printf format with its values, and the loop makes the macro a single statement that is
   valid after an if without braces. */
#define CHECK(cond, ...)                                               \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                              \
            fputc('\n', stderr);                                       \
            ++failures;                                                \
        }                                                              \
    } while (0)
/* As CHECK, and leaves the test (its cleanup follows the label `done`). */
#define REQUIRE(cond, ...)        \
    do {                          \
        int before_ = failures;   \
        CHECK(cond, __VA_ARGS__); \
        if (failures != before_)  \
            goto done;            \
    } while (0)

/* Times are in nanoseconds. The ull suffix keeps the products 64 bits wide: 5 * SEC is 5000000000,
   which does not fit in 32 bits. */
#define US 1000ull
#define MS 1000000ull
#define SEC 1000000000ull

/* Registers and bits of the drive interface. */
enum {
    ST_ATTENTION = 0x01,
    ST_RESULT_READY = 0x02,
    ST_DATA_READY = 0x04,
    /* Differs from ST_DATA_READY, which CTL_CLEAR_DATA acknowledges. This bit has to be clear once
       the last block has been read out. */
    ST_DATA_AVAIL = 0x40,
    ST_BUSY = 0x80
};
enum {
    CTL_RESET = 0x80,
    /* Contains the bits of CTL_CLEAR_DATA and CTL_CLEAR_RESULT but not of CTL_CLEAR_ATTENTION, so
       send() has to take pending attentions separately. */
    CTL_PRE_COMMAND = 0x46,
    CTL_CLEAR_DATA = 0x04,
    CTL_CLEAR_RESULT = 0x02,
    CTL_CLEAR_ATTENTION = 0x01
};
/* These share the control register with the CTL_ actions but overlap none of their bits. A control
   write replaces the enables, so every write that should keep them has to repeat them. */
enum { IRQ_ATTENTION = 0x08, IRQ_RESULT = 0x10, IRQ_DATA = 0x20 };
enum {
    OP_SET_PARAMETER = 0x10,
    OP_MECH_STATUS = 0x03,
    OP_REQUEST_CONFIG = 0x00,
    OP_REQUEST_TOC = 0x20,
    OP_READ_TOC = 0x30,
    OP_READ = 0x32,
    OP_PLAY = 0x40,
    OP_EJECT = 0x50,
    OP_SPIN_UP = 0x51
};
/* Codes read from the result register while ST_ATTENTION is set. They report events and are not
   answers to a command. */
enum {
    ATTN_SPINNING = 0x24,
    ATTN_DISC_REMOVED = 0x28,
    ATTN_RESET_NO_DISC = 0x29,
    ATTN_TOC_READ = 0x62,
    ATTN_MEDIUM_CHANGED = 0x80,
    ATTN_PLAY_ENDED = 0x90
};

/* ---- the host ------------------------------------------------------------------------ */

typedef struct {
    kova_drive* d;
    unsigned base; /* 0 for the first drive's registers, KOVA_DRIVE_SECOND for the second */
    /* The host's clock in nanoseconds, handed to the library with each access. It moves only when
       a helper or a test moves it, so no real time is spent waiting. */
    uint64_t now;
    /* The enables that control() adds to each action. A direct out() to the control register
       changes the drive's enables but not this copy. */
    uint8_t enables;
    int level; /* the interrupt line as last told */
    /* Counts changes from low to high only. Being told a high level again does not add to it. */
    int rises;
    uint64_t rose_at;
    /* Log of the codes in the order they were taken. Tests note nattn as a mark and then look only
       at the codes added after it. */
    uint8_t attn[64];
    int nattn;
} host;

typedef struct {
    /* Zero when the command could not be sent or a batch did not come in time. Both ok() and
       failed_with() are then false. */
    int arrived;
    uint8_t status, code;
    uint8_t data[1024];
    /* The number of data bytes the drive announced. It can exceed the size of data, because
       read_result() counts the bytes it has no room for. */
    size_t n;
} result;

/* The library calls this from inside other calls and passes no time along. The helpers therefore
   set h->now before they call the library, or rose_at would hold the time of an earlier step. */
static void on_irq(void* ctx, int level) {
    host* h = ctx;
    if (level && !h->level) {
        ++h->rises;
        h->rose_at = h->now;
    }
    h->level = level;
}

/* Zeroing the structure selects the first drive, time 0 and no enables, so a test sets base and
   now after this call. The callback keeps the address of h, which therefore has to stay in place
   until the drive is destroyed. */
static int host_open(host* h, const char* image, const char* options) {
    char err[256];
    memset(h, 0, sizeof *h);
    h->d = kova_drive_create(image, options, err, sizeof err);
    if (!h->d) {
        fprintf(stderr, "kova_drive_create(%s, %s): %s\n", image, options ? options : "", err);
        return 0;
    }
    kova_drive_set_irq(h->d, on_irq, h);
    return 1;
}

static uint8_t in(host* h, unsigned reg) {
    return kova_drive_read(h->d, h->base + reg, h->now);
}
static void out(host* h, unsigned reg, uint8_t v) {
    kova_drive_write(h->d, h->base + reg, v, h->now);
}
/* Performs the actions without losing the enables: with IRQ_ATTENTION on, CTL_CLEAR_RESULT is
   written as 0x0A. */
static void control(host* h, uint8_t actions) {
    out(h, KOVA_DRIVE_CONTROL, (uint8_t)(h->enables | actions));
}
static void set_enables(host* h, uint8_t enables) {
    h->enables = enables;
    out(h, KOVA_DRIVE_CONTROL, enables);
}
/* Time is moved before the drive is advanced, so that an interrupt raised on the way is stamped
   with the new time. */
static void pass(host* h, uint64_t ns) {
    h->now += ns;
    kova_drive_advance(h->d, h->now);
}

/* Sleeps on the timer: jumps from drive event to drive event until the line rises or
 * `timeout` has passed. */
static int wait_irq(host* h, uint64_t timeout) {
    uint64_t until = h->now + timeout;
    while (!h->level) {
        /* For example, with one second allowed and a reset ending after 400 ms, the loop jumps
           straight to 400 ms and finds the line high. */
        uint64_t next = kova_drive_next_event(h->d);
        /* This also covers a drive with no event left, which answers UINT64_MAX. Time then goes to
           the deadline, and the level is read again because that last advance may still raise the
           line. */
        if (next > until) {
            h->now = until;
            kova_drive_advance(h->d, h->now);
            return h->level;
        }
        /* An event that is already due must not take the clock back, so in that case only the
           drive is advanced. */
        if (next > h->now)
            h->now = next;
        kova_drive_advance(h->d, h->now);
    }
    return 1;
}

/* Looks from the mark up to the newest entry. A code that another helper took and logged since the
   mark therefore counts too. */
static int seen(const host* h, int from, uint8_t code) {
    for (int i = from; i < h->nattn; ++i)
        if (h->attn[i] == code)
            return 1;
    return 0;
}

/* Reads and acknowledges codes until none is pending. The limit of 16 ends the loop even if the
   attention flag never goes away, and no time passes here. */
static void take_attentions(host* h) {
    int limit = 16;
    while ((in(h, KOVA_DRIVE_STATUS) & ST_ATTENTION) && limit-- > 0) {
        uint8_t code = in(h, KOVA_DRIVE_RESULT);
        control(h, CTL_CLEAR_ATTENTION);
        /* Once the log holds 64 codes, further ones are still acknowledged but no longer recorded. */
        if (h->nattn < (int)sizeof h->attn)
            h->attn[h->nattn++] = code;
    }
}

/* Polls STATUS every 50 us until (status & mask) == value, taking attention codes. */
static int wait_status(host* h, uint8_t mask, uint8_t value, uint64_t timeout) {
    uint64_t until = h->now + timeout;
    /* The comparison includes the deadline itself, so the status is polled at least once even with
       a timeout of 0. */
    while (h->now <= until) {
        uint8_t s = in(h, KOVA_DRIVE_STATUS);
        if ((s & mask) == value)
            return 1;
        /* An attention is taken without letting time pass, and the status is then read afresh. Its
           code goes into the log, so a later wait_attention() can still find it. */
        if (s & ST_ATTENTION)
            take_attentions(h);
        else
            pass(h, 50 * US);
    }
    return 0;
}

/* Lets time pass, taking attention codes, until `code` has come since mark `from`. */
static int wait_attention(host* h, int from, uint8_t code, uint64_t timeout) {
    uint64_t until = h->now + timeout;
    for (;;) {
        /* The codes are taken before the deadline is tested, so one that arrives in the last step
           is still found. Time moves in steps of 1 ms, which limits how exactly a caller can
           measure an arrival. */
        take_attentions(h);
        if (seen(h, from, code))
            return 1;
        if (h->now >= until)
            return 0;
        pass(h, 1 * MS);
    }
}

/* Parameters go to the result address and the opcode to the status address, since these registers
   mean something else when written. The opcode comes last because it starts the command. Returns 0
   if the drive stays busy for five seconds. */
static int send(host* h, uint8_t op, const uint8_t* params, size_t n) {
    take_attentions(h);
    /* A command written while the drive is busy is ignored, so the drive has to be idle first. */
    if (!wait_status(h, ST_BUSY, 0, 5 * SEC))
        return 0;
    control(h, CTL_PRE_COMMAND);
    for (size_t i = 0; i < n; ++i)
        out(h, KOVA_DRIVE_RESULT, params[i]);
    out(h, KOVA_DRIVE_STATUS, op);
    return 1;
}

static result read_result(host* h) {
    result r;
    memset(&r, 0, sizeof r);
    /* Waits for the result and then for the end of busy. If either takes longer than five seconds,
       the zeroed result goes back with arrived still 0. */
    if (!wait_status(h, ST_RESULT_READY, ST_RESULT_READY, 5 * SEC) ||
        !wait_status(h, ST_BUSY, 0, 5 * SEC))
        return r;
    /* Nothing can be read before this write, which acknowledges the flag and releases the first
       batch. */
    control(h, CTL_CLEAR_RESULT);
    r.arrived = 1;
    r.status = in(h, KOVA_DRIVE_RESULT);
    r.code = in(h, KOVA_DRIVE_RESULT);
    /* Any of the high four status bits marks an error. The second byte is then the error code
       instead of part of a length, and no data follows. */
    if (r.status & 0xF0)
        return r;
    /* A 12-bit length: the low half of the status is the upper part and the code the lower. Status
       0x01 with code 0x02 means 258 bytes. */
    size_t want = (size_t)(r.status & 0x0F) << 8 | r.code;
    /* The first batch holds ten bytes, and status and code have used two of them. Later batches
       carry ten data bytes each and need their own wait and release. */
    while (r.n < want && r.n < 8)
        r.data[r.n++] = in(h, KOVA_DRIVE_RESULT);
    while (r.n < want) {
        if (!wait_status(h, ST_RESULT_READY, ST_RESULT_READY, 5 * SEC)) {
            /* A result cut short counts as not arrived, so ok() cannot accept it on the strength
               of its good status byte. */
            r.arrived = 0;
            return r;
        }
        control(h, CTL_CLEAR_RESULT);
        for (int k = 0; k < 10 && r.n < want; ++k) {
            uint8_t b = in(h, KOVA_DRIVE_RESULT);
            /* A byte beyond the array is still read from the drive, so the batches stay in step,
               but it is not stored. */
            if (r.n < sizeof r.data)
                r.data[r.n] = b;
            ++r.n;
        }
    }
    return r;
}

/* If the command cannot be sent, the zeroed result is returned and counts neither as success nor
   as failure with a code. */
static result command(host* h, uint8_t op, const uint8_t* params, size_t n) {
    result r;
    memset(&r, 0, sizeof r);
    if (send(h, op, params, n))
        r = read_result(h);
    return r;
}

static int ok(const result* r) {
    return r->arrived && (r->status & 0xF0) == 0;
}
/* The status has to be exactly 0x20. Tests use this to insist on a particular refusal, where a
   missing answer would not do. */
static int failed_with(const result* r, uint8_t code) {
    return r->arrived && r->status == 0x20 && r->code == code;
}

/* Puts the tens in the upper and the units in the lower half of the byte: 45 becomes 0x45. It
   holds for 0 to 99. */
static uint8_t bcd(int v) {
    return (uint8_t)(v / 10 * 16 + v % 10);
}
/* Block 0 lies two seconds, or 150 frames, into the disc. Block 100 is thus frame 250, that is 3
   seconds and 25 frames, written as 0x00 0x03 0x25. */
static void msf(int32_t lba, uint8_t* out3) {
    int32_t f = lba + 150;
    out3[0] = bcd(f / 4500);
    out3[1] = bcd(f / 75 % 60);
    out3[2] = bcd(f % 75);
}

/* The tests read these bits of byte 0: 0x01 disc in place, 0x02 tray open, 0x04 locked, 0x10 table
   of contents read. In byte 1 the low two bits are set while the drive is still on its way to a
   new state. */
static result mech(host* h) {
    return command(h, OP_MECH_STATUS, NULL, 0);
}

/* The detection handshake a driver runs at a port block it probes. */
static int probe(host* h) {
    /* Reading the control address gives the FIFO state, not the byte last written. The value is
       kept so that it can be written back if the handshake fails. */
    uint8_t kept = in(h, KOVA_DRIVE_CONTROL);
    /* Written with out(), so all interrupts are off during the handshake whatever h->enables says. */
    out(h, KOVA_DRIVE_CONTROL, CTL_RESET);
    /* Longer than the 400 ms a reset takes by default, so that its attention is pending when the
       loop starts. */
    pass(h, 1 * SEC);
    for (int i = 0; i < 7; ++i) {
        uint8_t s = in(h, KOVA_DRIVE_STATUS);
        if (s & ST_ATTENTION) {
            (void)in(h, KOVA_DRIVE_RESULT);
            out(h, KOVA_DRIVE_CONTROL, CTL_CLEAR_ATTENTION);
        } else if (s & ST_RESULT_READY) {
            (void)in(h, KOVA_DRIVE_RESULT);
            (void)in(h, KOVA_DRIVE_RESULT);
            out(h, KOVA_DRIVE_CONTROL, CTL_CLEAR_RESULT);
        } else if (s & ST_DATA_READY) {
            out(h, KOVA_DRIVE_CONTROL, CTL_CLEAR_DATA);
        }
    }
    /* An empty FIFO reads 0xF3. One parameter byte clears bit 1 (0xF1) and ten also clear bit 0
       (0xF0), with bit 2 allowed to be set in both cases. */
    int found = in(h, KOVA_DRIVE_CONTROL) == 0xF3;
    if (found) {
        out(h, KOVA_DRIVE_RESULT, 0x55);
        uint8_t f = in(h, KOVA_DRIVE_CONTROL);
        found = f == 0xF5 || f == 0xF1;
    }
    if (found) {
        for (int i = 0; i < 9; ++i)
            out(h, KOVA_DRIVE_RESULT, 0x55);
        uint8_t f = in(h, KOVA_DRIVE_CONTROL);
        found = f == 0xF4 || f == 0xF0;
    }
    /* A drive that was found is left with a new reset running. Callers go on with
       reset_with_interrupt(), and the last part of test_bad_arguments() needs this reset as its
       pending event. */
    out(h, KOVA_DRIVE_CONTROL, found ? CTL_RESET : kept);
    return found;
}

/* Reset with the attention interrupt enabled; the code that ends it, or -1 with no
 * interrupt within a second. */
static int reset_with_interrupt(host* h, uint64_t* took) {
    uint64_t start = h->now;
    int rises = h->rises;
    /* Set directly instead of through set_enables(), so that the enable and the reset go out in
       the same write, as 0x88. An attention still pending cannot raise the line beforehand. */
    h->enables = IRQ_ATTENTION;
    control(h, CTL_RESET);
    /* Exactly one rise is accepted. On this path the time is not stored and the attention is left
       pending, which test_probe_and_reset() looks at when the card is on another level. */
    if (!wait_irq(h, 1 * SEC) || h->rises != rises + 1)
        return -1;
    *took = h->rose_at - start;
    if (!(in(h, KOVA_DRIVE_STATUS) & ST_ATTENTION))
        return -1;
    /* The code is returned to the caller and not logged, so nattn does not change and the tests
       can count only what comes after the reset. */
    int code = in(h, KOVA_DRIVE_RESULT);
    control(h, CTL_CLEAR_ATTENTION);
    return code;
}

/* Spins the disc up and has the drive read its table of contents. A drive that loads a
 * disc by itself may have done either already; both ways end with the table read. */
static int bring_up(host* h) {
    result r = command(h, OP_SPIN_UP, NULL, 0);
    if (!ok(&r))
        return 0;
    /* Allows up to 500 steps of 10 ms, or 5 seconds, for the drive to settle before the table bit
       is looked at. */
    for (int i = 0; i < 500; ++i) {
        r = mech(h);
        if (!ok(&r) || r.n < 2)
            return 0;
        if (!(r.data[1] & 0x03))
            break;
        pass(h, 10 * MS);
    }
    if (r.data[0] & 0x10)
        return 1; /* table already read */
    /* The mark is set before the command, so the attention counts even if it is taken while the
       command's own result is being read. */
    int mark = h->nattn;
    r = command(h, OP_READ_TOC, NULL, 0);
    return ok(&r) && wait_attention(h, mark, ATTN_TOC_READ, 5 * SEC);
}

/* ---- fixtures ------------------------------------------------------------------------ */

enum { IMAGE_BLOCKS = 600 };
/* Filled in by write_image() and used by most tests as the disc to load. The process id in the
   name keeps runs in the same directory apart. */
static char image_path[512];

/* The two shifted terms keep the pattern from repeating: i * 13 alone would start again every 256
   bytes, and block * 7 every 256 blocks. Data from a wrong offset or block therefore shows up.
   Block 100 begins with 700 modulo 256, which is 188. */
static uint8_t pattern(int32_t block, int i) {
    return (uint8_t)(block * 7 + i * 13 + (i >> 8) + (block >> 8));
}

static int write_image(const char* dir) {
    snprintf(image_path, sizeof image_path, "%s/embed_drive_test_%ld.iso", dir, (long)getpid());
    FILE* f = fopen(image_path, "wb");
    if (!f)
        return 0;
    uint8_t block[2048];
    for (int32_t b = 0; b < IMAGE_BLOCKS; ++b) {
        for (int i = 0; i < 2048; ++i)
            block[i] = pattern(b, i);
        if (fwrite(block, 1, sizeof block, f) != sizeof block) {
            fclose(f);
            return 0;
        }
    }
    /* Buffered data may be written only at this point, so the result of closing decides whether
       the image is complete. */
    return fclose(f) == 0;
}

/* ---- tests --------------------------------------------------------------------------- */

/* How a guest makes each card show the interface (with the interrupt on level 5). */
static void show_plain(host* h) {
    (void)h;
}
/* These accesses use absolute card ports and ignore h->base, because the drive interface is not on
   the bus yet. The signature is put together with the byte at 0x224 as its low half. */
static void show_echo(host* h) {
    uint16_t sig = (uint16_t)(kova_drive_read(h->d, KOVA_DRIVE_PORT(0x224), h->now) |
                              kova_drive_read(h->d, KOVA_DRIVE_PORT(0x225), h->now) << 8);
    CHECK(sig >> 8 == 0x45 && (sig & 0xFF) != 0, "Echo Speech signature %04X", sig);
    uint16_t word = 0x340 * 16 + 0x10; /* interface at 0x340, interrupt level 5 */
    /* The word is 0x3410 and goes out as 0x10 to port 0x236 and 0x34 to port 0x237. */
    kova_drive_write(h->d, KOVA_DRIVE_PORT(0x236), (uint8_t)word, h->now);
    kova_drive_write(h->d, KOVA_DRIVE_PORT(0x237), (uint8_t)(word >> 8), h->now);
}
/* The card's ports are found by adding offsets to its base 0x388. The base itself is sent divided
   by 4, as 0xE2, which fits in a byte and needs a base that is a multiple of 4. */
static void show_media_vision(host* h) {
    unsigned p = 0x388;
    for (int i = 0; i < 20; ++i) {
        kova_drive_write(h->d, KOVA_DRIVE_PORT(p + 0x9679), 0xBC, h->now);
        kova_drive_write(h->d, KOVA_DRIVE_PORT(p + 0x9679), (uint8_t)(p / 4), h->now);
    }
    uint8_t id = kova_drive_read(h->d, KOVA_DRIVE_PORT(p + 0x803), h->now);
    CHECK((id & 0xE0) == 0x20, "Media Vision identity %02X", id);
    /* Reads the register first and adds the two bits, so that the other settings of the card stay
       as they are. */
    uint8_t c = kova_drive_read(h->d, KOVA_DRIVE_PORT(p + 0x8003), h->now);
    kova_drive_write(h->d, KOVA_DRIVE_PORT(p + 0x8003), (uint8_t)(c | 0x24), h->now);
    kova_drive_write(h->d, KOVA_DRIVE_PORT(p + 0x8002), 4 << 4, h->now); /* level 5 */
}

static void test_probe_and_reset(void) {
    static const struct {
        const char* name;
        const char* options;
        void (*show)(host*);
        /* Where the options do not set it, this is the default of 400 ms. The check accepts up to
           10 ms more. */
        uint64_t reset_time;
        int hidden_before; /* the interface is off the bus until the guest sets the card up */
        int interrupts;    /* the card routes the line to the level the host wired */
    } cases[] = {
        {"plain", "reset_time=50ms", show_plain, 50 * MS, 0, 1},
        {"plain at 0x230", "board=plain, port=0x230", show_plain, 400 * MS, 0, 1},
        {"echo", "board=echo,irq=5", show_echo, 400 * MS, 1, 1},
        {"echo on another level", "board=echo,irq=7", show_echo, 400 * MS, 1, 0},
        {"mediavision", "board=mediavision,port=0x388,irq=5", show_media_vision, 400 * MS, 1, 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        host h;
        if (!host_open(&h, image_path, cases[i].options)) {
            ++failures;
            continue;
        }
        pass(&h, 100 * MS);
        if (cases[i].hidden_before)
            CHECK(in(&h, KOVA_DRIVE_STATUS) == 0xFF && in(&h, KOVA_DRIVE_CONTROL) == 0xFF,
                  "%s: the interface answers before the card is set up", cases[i].name);
        /* Has to come before the probe: until the guest has set up such a card, the drive's
           registers read 0xFF and the handshake would fail. */
        cases[i].show(&h);
        CHECK(probe(&h), "%s: probe handshake failed", cases[i].name);
        uint64_t took = 0;
        int code = reset_with_interrupt(&h, &took);
        if (cases[i].interrupts) {
            CHECK(code == ATTN_MEDIUM_CHANGED, "%s: reset ended with %d", cases[i].name, code);
            CHECK(took >= cases[i].reset_time && took < cases[i].reset_time + 10 * MS,
                  "%s: reset attention after %llu ns", cases[i].name, (unsigned long long)took);
            CHECK(h.level == 0, "%s: the line stays high after the acknowledgement", cases[i].name);
        } else {
            /* Here the guest chooses level 5 while the host wired level 7. The reset still ends,
               as the pending attention shows, but no interrupt may reach the host. */
            CHECK(code == -1 && h.rises == 0, "%s: an interrupt reached the host's level",
                  cases[i].name);
            CHECK(in(&h, KOVA_DRIVE_STATUS) & ST_ATTENTION, "%s: no attention after reset",
                  cases[i].name);
        }
        kova_drive_destroy(h.d);
    }

    /* An empty drive ends its reset with its own code. */
    host h;
    if (host_open(&h, "none", NULL)) {
        uint64_t took;
        CHECK(probe(&h), "empty drive: probe failed");
        int code = reset_with_interrupt(&h, &took);
        CHECK(code == ATTN_RESET_NO_DISC, "empty drive: reset ended with %d", code);
        kova_drive_destroy(h.d);
    }
}

static void test_toc_and_read(void) {
    host h;
    uint64_t took;
    if (!host_open(&h, image_path, NULL)) {
        ++failures;
        return;
    }
    REQUIRE(probe(&h) && reset_with_interrupt(&h, &took) == ATTN_MEDIUM_CHANGED, "no drive");
    REQUIRE(bring_up(&h), "spin-up and table of contents failed");

    result toc = command(&h, OP_REQUEST_TOC, NULL, 0);
    REQUIRE(ok(&toc), "TOC request failed: %02X %02X", toc.status, toc.code);
    /* first track, last track, lead-out after 600 blocks (00:10:00), track 1 at 00:02:00 */
    static const uint8_t want[] = {0x41, 0xA0, 0x01, 0x00, 0x00, 0x41, 0xA1, 0x01, 0x00, 0x00,
                                   0x41, 0xA2, 0x00, 0x10, 0x00, 0x41, 0x01, 0x00, 0x02, 0x00};
    /* Each entry has five bytes, so a disc with one track gives three header entries and one track
       entry, 20 bytes in all. */
    CHECK(toc.n == sizeof want && memcmp(toc.data, want, sizeof want) == 0,
          "TOC of %zu bytes differs", toc.n);

    /* 24 blocks from block 100, each taken on its data-ready interrupt. */
    set_enables(&h, IRQ_ATTENTION | IRQ_RESULT | IRQ_DATA);
    /* Three bytes of start position and three of block count, highest byte first. msf() then
       overwrites the first three with 0x00 0x03 0x25 for block 100. */
    uint8_t p[6] = {0, 0, 0, 0, 0, 24};
    msf(100, p);
    REQUIRE(send(&h, OP_READ, p, sizeof p), "read not sent");
    for (int32_t b = 0; b < 24; ++b) {
        REQUIRE(wait_irq(&h, 2 * SEC), "no interrupt for block %d", (int)b);
        uint8_t s = in(&h, KOVA_DRIVE_STATUS);
        REQUIRE((s & (ST_DATA_READY | ST_DATA_AVAIL)) == (ST_DATA_READY | ST_DATA_AVAIL),
                "block %d: status %02X", (int)b, s);
        /* Acknowledging makes the line fall before the data is read. Without it the next
           wait_irq() would return at once on the old level, and no new interrupt would be proved. */
        control(&h, CTL_CLEAR_DATA);
        CHECK(h.level == 0, "block %d: line high after data ready was acknowledged", (int)b);
        uint8_t block[2048];
        size_t got = kova_drive_read_data(h.d, block, sizeof block, h.now);
        REQUIRE(got == sizeof block, "block %d: %zu bytes", (int)b, got);
        int same = 1;
        for (int i = 0; i < 2048; ++i)
            same = same && block[i] == pattern(100 + b, i);
        CHECK(same, "block %d differs from the image", (int)(100 + b));
    }
    /* Filled with 0xAA first, so zeros afterwards show that the library wrote the buffer although
       it reports 0 bytes. */
    uint8_t after[16];
    memset(after, 0xAA, sizeof after);
    CHECK(kova_drive_read_data(h.d, after, sizeof after, h.now) == 0 && after[0] == 0 &&
              after[15] == 0,
          "data past the last block");
    /* The read's result comes after its last block and has an interrupt of its own, which is why
       IRQ_RESULT is enabled above. */
    REQUIRE(wait_irq(&h, 2 * SEC), "no result interrupt");
    result r = read_result(&h);
    CHECK(ok(&r) && r.n == 0, "read result %02X %02X", r.status, r.code);
done:
    kova_drive_destroy(h.d);
}

/* A PC switched on with a disc in the drive: the tray is closed over it from time 0. A reset
 * in the first second ends with 0x80 (nothing of a tray that travels); left alone, a drive
 * that loads by itself spins the disc up and reads its lead-in, raising nothing else. */
static void test_power_on_with_disc(void) {
    static const struct {
        const char* name;
        const char* image;
        const char* options;
        unsigned base;
        int reset_code; /* after a reset at 1 ms */
        int loads;      /* left alone: 0x24 and 0x62 come by themselves */
    } cases[] = {
        {"image", NULL, NULL, 0, ATTN_MEDIUM_CHANGED, 1},
        {"demo", "demo", NULL, 0, ATTN_MEDIUM_CHANGED, 1},
        {"second drive", "none", "image2=demo", KOVA_DRIVE_SECOND, ATTN_MEDIUM_CHANGED, 1},
        {"waits to be told", NULL, "loads_by_itself=0", 0, ATTN_MEDIUM_CHANGED, 0},
        {"empty", "none", NULL, 0, ATTN_RESET_NO_DISC, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const char* image = cases[i].image ? cases[i].image : image_path;
        host h;
        uint64_t took;
        /* Each case gets two fresh drives: the first is left alone, and the second is reset at 1
           ms. */
        for (int reset = 0; reset < 2; ++reset) {
            if (!host_open(&h, image, cases[i].options)) {
                ++failures;
                break;
            }
            /* host_open() has zeroed the structure, so the base and the time can only be chosen
               after it. */
            h.base = cases[i].base;
            h.now = 1 * MS;
            CHECK(!(in(&h, KOVA_DRIVE_STATUS) & ST_ATTENTION), "%s: an attention at power-on",
                  cases[i].name);
            if (reset) {
                int code = reset_with_interrupt(&h, &took);
                CHECK(code == cases[i].reset_code, "%s: reset at 1 ms ended with %d", cases[i].name,
                      code);
                /* Five seconds is enough for a drive that loads by itself to raise its codes, so
                   an empty log shows that it stays quiet after this reset. */
                pass(&h, 5 * SEC);
                take_attentions(&h);
                CHECK(h.nattn == 0, "%s: %d codes after the reset's (first %02X)", cases[i].name,
                      h.nattn, h.attn[0]);
            } else {
                result r = mech(&h);
                int disc = cases[i].reset_code == ATTN_MEDIUM_CHANGED;
                CHECK(ok(&r) && (r.data[0] & 0x03) == (disc ? 0x01 : 0x00),
                      "%s: mechanical status %02X at power-on", cases[i].name, r.data[0]);
                /* The return value is not needed. For a drive that does not load by itself this
                   just lets five seconds pass, and the log is judged below. */
                wait_attention(&h, 0, ATTN_TOC_READ, 5 * SEC);
                pass(&h, 2 * SEC);
                take_attentions(&h);
                /* Both the number and the order count: spinning first, then the table read, and
                   nothing after them. The other drives must raise no code. */
                CHECK(cases[i].loads
                          ? h.nattn == 2 && h.attn[0] == ATTN_SPINNING && h.attn[1] == ATTN_TOC_READ
                          : h.nattn == 0,
                      "%s: %d codes by itself (first %02X)", cases[i].name, h.nattn, h.attn[0]);
                if (cases[i].loads) {
                    result toc = command(&h, OP_REQUEST_TOC, NULL, 0);
                    CHECK(ok(&toc), "%s: TOC after the power-on load: %02X %02X", cases[i].name,
                          toc.status, toc.code);
                }
            }
            kova_drive_destroy(h.d);
        }
    }

    /* A disc put in later still rides the tray in: no disc until it has closed. */
    host h;
    char err[256];
    if (!host_open(&h, "none", NULL)) {
        ++failures;
        return;
    }
    pass(&h, 1 * MS);
    REQUIRE(kova_drive_insert(h.d, image_path, err, sizeof err) == 0, "insert: %s", err);
    result r = mech(&h);
    /* While the tray is closing, the disc bit is still clear and bit 0 of the second status byte
       is set. */
    CHECK(ok(&r) && !(r.data[0] & 0x01) && (r.data[1] & 0x01), "inserted disc there at once: %02X",
          r.data[0]);
    /* The clock is noted after mech(), which may have used some polling time since the insertion.
       The check below therefore allows 1 ms less than the full second. */
    uint64_t inserted = h.now;
    CHECK(wait_attention(&h, 0, ATTN_MEDIUM_CHANGED, 3 * SEC) &&
              h.now - inserted >= 1000 * MS - 1 * MS,
          "0x80 after %llu ns", (unsigned long long)(h.now - inserted));
done:
    kova_drive_destroy(h.d);
}

/* What emulators do with a REP INSB: one kova_drive_read per byte. It must hand over exactly
 * what the bulk path does, block boundaries and the data-ready interrupt included, on the
 * plain card, through the card's absolute port, on the second drive and behind a sound card;
 * each block is read partly one way and partly the other. */
static void test_data_paths(void) {
    static const struct {
        const char* name;
        const char* options; /* image2 (the same image) is added for the second drive */
        void (*show)(host*);
        /* May also be an absolute port, because the helpers just add the register number to it.
           For the last card the block starts at 0x388 + 0x1C00, which is 0x1F88. */
        unsigned base;
        unsigned single_reg; /* the DATA register as the host names it */
    } cases[] = {
        {"plain", "", show_plain, 0, KOVA_DRIVE_DATA},
        {"plain, absolute port", "", show_plain, 0, KOVA_DRIVE_PORT(0x342)},
        {"second drive", "", show_plain, KOVA_DRIVE_SECOND, KOVA_DRIVE_SECOND + KOVA_DRIVE_DATA},
        {"echo, absolute port", "board=echo,irq=5,", show_echo, 0, KOVA_DRIVE_PORT(0x342)},
        /* The card's drive block lies away from the drive's own registers (0x340). */
        {"mediavision, absolute port", "board=mediavision,port=0x388,irq=5,", show_media_vision,
         KOVA_DRIVE_PORT(0x388 + 0x1C00), KOVA_DRIVE_PORT(0x388 + 0x1C02)},
    };
    enum { BLOCKS = 24, FIRST = 100 };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        host h;
        uint64_t took;
        char options[700];
        /* The options in the table are empty or end in a comma, so image2 can be appended to
           either. */
        snprintf(options, sizeof options, "%simage2=%s", cases[c].options, image_path);
        if (!host_open(&h, image_path, options)) {
            ++failures;
            continue;
        }
        cases[c].show(&h);
        /* Only set once the card has been shown, since its registers do not answer at this base
           before that. */
        h.base = cases[c].base;
        /* kova_drive_read_data_at names the drive, not a port. */
        const unsigned bulk_reg =
            (h.base == KOVA_DRIVE_SECOND ? KOVA_DRIVE_SECOND : 0) + KOVA_DRIVE_DATA;
        REQUIRE(reset_with_interrupt(&h, &took) == ATTN_MEDIUM_CHANGED, "%s: no drive",
                cases[c].name);
        REQUIRE(bring_up(&h), "%s: no disc", cases[c].name);
        set_enables(&h, IRQ_ATTENTION | IRQ_DATA);
        uint8_t p[6] = {0, 0, 0, 0, 0, BLOCKS};
        msf(FIRST, p);
        REQUIRE(send(&h, OP_READ, p, sizeof p), "%s: read not sent", cases[c].name);
        /* With all 24 blocks buffered, reading the last byte of one can present the next without
           any time passing. The line check at the end of the loop depends on this. */
        pass(&h, 1 * SEC); /* every block in the drive's buffer */
        for (int b = 0; b < BLOCKS; ++b) {
            uint8_t s = in(&h, KOVA_DRIVE_STATUS);
            REQUIRE(
                (s & (ST_DATA_READY | ST_DATA_AVAIL)) == (ST_DATA_READY | ST_DATA_AVAIL) && h.level,
                "%s: block %d: status %02X, line %d", cases[c].name, b, s, h.level);
            control(&h, CTL_CLEAR_DATA);
            uint8_t block[2048];
            /* Blocks 0, 3, 6 and so on are read byte by byte, blocks 1, 4, 7 in bulk, and the
               others as 1000 single bytes followed by 1048 in bulk. The last kind shows that both
               paths share one read position. */
            size_t split = b % 3 == 0 ? 2048 : b % 3 == 1 ? 0 : 1000; /* bulk from here on */
            size_t i = 0;
            for (; i < split; ++i) {
                /* Each single read comes 100 ns after the one before, so a whole block takes about
                   205 microseconds of host time. */
                h.now += 100;
                block[i] = kova_drive_read(h.d, cases[c].single_reg, h.now);
                if (i == 0)
                    CHECK(h.level == 0, "%s: block %d: line high after data ready cleared",
                          cases[c].name, b);
            }
            if (i < sizeof block)
                CHECK(kova_drive_read_data_at(h.d, bulk_reg, block + i, sizeof block - i, h.now) ==
                          sizeof block - i,
                      "%s: block %d: bulk part short", cases[c].name, b);
            int same = 1;
            for (int k = 0; k < 2048; ++k)
                same = same && block[k] == pattern(FIRST + b, k);
            CHECK(same, "%s: block %d differs from the image", cases[c].name, FIRST + b);
            /* The block's last byte presents the next one at once, with its interrupt. */
            CHECK(h.level == (b + 1 < BLOCKS), "%s: after block %d the line is %d", cases[c].name,
                  b, h.level);
        }
        /* Past the end a drive that is there gives 0x00, whereas a port where nothing answers
           gives 0xFF. */
        CHECK(kova_drive_read(h.d, cases[c].single_reg, h.now) == 0x00 &&
                  !(in(&h, KOVA_DRIVE_STATUS) & ST_DATA_AVAIL),
              "%s: data past the last block", cases[c].name);
        result r = read_result(&h);
        CHECK(ok(&r) && r.n == 0, "%s: read result %02X %02X", cases[c].name, r.status, r.code);
    /* The label is inside the loop, so a failed REQUIRE ends this case only and the next one still
       runs. Code after the loop has to use CHECK, as a REQUIRE there would jump back in. */
    done:
        kova_drive_destroy(h.d);
    }

    /* read_data_at names a DATA register of a drive that is there, or reads an empty port. */
    host h;
    if (!host_open(&h, "demo", NULL)) {
        ++failures;
        return;
    }
    /* In turn: a register other than DATA, a second drive that was not configured, a port where a
       drive is expected, and a number beyond both drives. */
    static const unsigned bad[] = {KOVA_DRIVE_STATUS, KOVA_DRIVE_SECOND + KOVA_DRIVE_DATA,
                                   KOVA_DRIVE_PORT(0x342), 9};
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        uint8_t buf[8];
        memset(buf, 0x11, sizeof buf);
        CHECK(kova_drive_read_data_at(h.d, bad[i], buf, sizeof buf, h.now) == 0 && buf[0] == 0xFF &&
                  buf[7] == 0xFF,
              "read_data_at(reg %#x) answered", bad[i]);
    }
    uint8_t buf[4];
    CHECK(kova_drive_read_data_at(NULL, KOVA_DRIVE_DATA, buf, sizeof buf, 0) == 0 &&
              kova_drive_read_data_at(h.d, KOVA_DRIVE_DATA, NULL, 4, 0) == 0,
          "read_data_at on null");
    kova_drive_destroy(h.d);
}

static void test_eject_locked(void) {
    host h;
    uint64_t took;
    if (!host_open(&h, image_path, NULL)) {
        ++failures;
        return;
    }
    REQUIRE(probe(&h) && reset_with_interrupt(&h, &took) == ATTN_MEDIUM_CHANGED, "no drive");
    REQUIRE(bring_up(&h), "no disc");
    /* Parameter 5 with 0x03 is the value after a reset. Without bit 0x02 the disc is locked in. */
    static const uint8_t lock[] = {5, 0x01}, unlock[] = {5, 0x03};
    result r = command(&h, OP_SET_PARAMETER, lock, sizeof lock);
    REQUIRE(ok(&r), "lock refused");

    r = command(&h, OP_EJECT, NULL, 0);
    CHECK(failed_with(&r, 0x2A), "eject while locked: %02X %02X", r.status, r.code);
    /* Taken after the refused command, so that only the button can account for a code found from
       here on. */
    int mark = h.nattn;
    kova_drive_press_eject(h.d);
    CHECK(!wait_attention(&h, mark, ATTN_DISC_REMOVED, 3 * SEC),
          "the button ejected a locked disc");
    r = mech(&h);
    /* Of the three bits compared, 0x01 (disc in place) and 0x04 (locked) must be set and 0x02
       (tray open) clear. */
    CHECK(ok(&r) && (r.data[0] & 0x07) == 0x05, "mechanical status %02X", r.data[0]);

    r = command(&h, OP_SET_PARAMETER, unlock, sizeof unlock);
    REQUIRE(ok(&r), "unlock refused");
    r = command(&h, OP_EJECT, NULL, 0);
    CHECK(ok(&r), "eject refused: %02X %02X", r.status, r.code);
    r = mech(&h);
    CHECK(ok(&r) && (r.data[0] & 0x03) == 0x02, "tray not open after eject: %02X", r.data[0]);
done:
    kova_drive_destroy(h.d);
}

static void test_medium_change(void) {
    host h;
    uint64_t took;
    char err[256];
    if (!host_open(&h, image_path, NULL)) {
        ++failures;
        return;
    }
    REQUIRE(probe(&h) && reset_with_interrupt(&h, &took) == ATTN_MEDIUM_CHANGED, "no drive");
    REQUIRE(bring_up(&h), "no disc");

    /* A bad image is refused and the disc in the drive stays. */
    int mark = h.nattn;
    CHECK(kova_drive_insert(h.d, "/nonexistent/disc.cue", err, sizeof err) == -1 &&
              strstr(err, "/nonexistent/disc.cue"),
          "bad image: '%s'", err);
    /* If the drive had begun to let the old disc go, its codes would appear within these two
       seconds. */
    pass(&h, 2 * SEC);
    take_attentions(&h);
    CHECK(h.nattn == mark, "a refused image disturbed the drive");

    /* The demo disc replaces the image: the old disc leaves, the new one is loaded. */
    set_enables(&h, IRQ_ATTENTION);
    int rises = h.rises;
    REQUIRE(kova_drive_insert(h.d, "demo", err, sizeof err) == 0, "demo refused: %s", err);
    CHECK(err[0] == 0, "message on success: %s", err);
    CHECK(wait_attention(&h, mark, ATTN_DISC_REMOVED, 1 * SEC), "no 0x28 for the old disc");
    /* Uses the same mark as the check before it, so it still finds the code if both had already
       been taken together. */
    CHECK(wait_attention(&h, mark, ATTN_MEDIUM_CHANGED, 3 * SEC), "no 0x80 for the new disc");
    CHECK(h.rises > rises, "the medium change raised no interrupt");
    REQUIRE(bring_up(&h), "demo disc not readable");
    result toc = command(&h, OP_REQUEST_TOC, NULL, 0);
    /* With five bytes to an entry, byte 2 is the first track number and byte 7 the last. The
       length is checked first, because byte 7 means nothing in a shorter table. */
    CHECK(ok(&toc) && toc.n >= 8 && toc.data[2] == 0x01 && toc.data[7] == 0x04,
          "demo TOC: tracks %02X..%02X", toc.data[2], toc.data[7]);

    /* Taken out by hand: no disc any more. */
    mark = h.nattn;
    kova_drive_remove(h.d);
    CHECK(wait_attention(&h, mark, ATTN_DISC_REMOVED, 1 * SEC), "no 0x28 after remove");
    result r = command(&h, OP_READ_TOC, NULL, 0);
    CHECK(failed_with(&r, 0x21), "TOC read without a disc: %02X %02X", r.status, r.code);
done:
    kova_drive_destroy(h.d);
}

static void test_second_drive(void) {
    host h;
    uint64_t took;
    if (!host_open(&h, image_path, "image2=demo")) {
        ++failures;
        return;
    }
    h.base = KOVA_DRIVE_SECOND;
    CHECK(probe(&h), "second drive: probe failed");
    CHECK(reset_with_interrupt(&h, &took) == ATTN_MEDIUM_CHANGED, "second drive: reset");
    result cfg = command(&h, OP_REQUEST_CONFIG, NULL, 0);
    CHECK(ok(&cfg) && cfg.n == 34 && memcmp(cfg.data, "KOVA", 4) == 0, "second drive config");
    /* The two drives take registers 0 to 7, so 8 would be the first register of a third. */
    CHECK(kova_drive_read(h.d, 8, h.now) == 0xFF, "a third drive answers");
    kova_drive_destroy(h.d);

    /* Uses h again for a new drive, which is possible because the first has just been destroyed.
       If opening fails, h.d is null, and destroying null is allowed. */
    REQUIRE(host_open(&h, image_path, NULL), "single drive");
    CHECK(kova_drive_read(h.d, KOVA_DRIVE_SECOND + KOVA_DRIVE_CONTROL, h.now) == 0xFF,
          "a second drive answers without image2");
done:
    kova_drive_destroy(h.d);
}

/* Global because the sink is registered without a context. Nothing sets these back to zero, so the
   expected total holds for a single play in the run. */
static size_t pcm_frames;
static int pcm_loud;
static void on_pcm(void* ctx, const int16_t* frames, size_t count) {
    (void)ctx;
    pcm_frames += count;
    /* A frame is one left and one right sample, so count frames hold 2 * count values. One value
       beyond 1000 either way is enough to tell sound from silence. */
    for (size_t i = 0; i < 2 * count; ++i)
        pcm_loud = pcm_loud || frames[i] > 1000 || frames[i] < -1000;
}

static void test_audio_and_speed(void) {
    host h;
    uint64_t took;
    if (!host_open(&h, "demo", "speed=1")) {
        ++failures;
        return;
    }
    REQUIRE(probe(&h) && reset_with_interrupt(&h, &took) == ATTN_MEDIUM_CHANGED, "no drive");
    REQUIRE(bring_up(&h), "demo disc not readable");
    /* 0x07 is the default 0x03 with bit 0x04 added, so the request differs from the normal setting
       only in speed. */
    static const uint8_t double_speed[] = {5, 0x07};
    result r = command(&h, OP_SET_PARAMETER, double_speed, sizeof double_speed);
    CHECK(failed_with(&r, 0x2B), "a single-speed drive took double speed: %02X %02X", r.status,
          r.code);

    /* One second of track 2 (block 450: after the 300-block data track and a 2 s gap). */
    CHECK(kova_drive_set_pcm_sink(h.d, on_pcm, NULL) == 0, "sink refused");
    /* After the first byte come the start and end positions, three bytes each: block 450 is
       00:08:00 and block 525 is 00:09:00. */
    uint8_t p[7] = {0x03};
    msf(450, p + 1);
    msf(450 + 75, p + 4);
    int mark = h.nattn;
    r = command(&h, OP_PLAY, p, sizeof p);
    REQUIRE(ok(&r), "play refused: %02X %02X", r.status, r.code);
    CHECK(wait_attention(&h, mark, ATTN_PLAY_ENDED, 3 * SEC), "the play did not end");
    /* One second is 75 blocks of 588 stereo frames, 44100 in all. A repeated or dropped block
       would change the sum. */
    CHECK(pcm_frames == 75 * 588 && pcm_loud, "%zu frames heard", pcm_frames);
    CHECK(kova_drive_set_pcm_sink(h.d, NULL, NULL) == 0, "sink not removed");
done:
    kova_drive_destroy(h.d);
}

/* With loads_by_itself=1 (the default) a disc put in is spun up and its lead-in read by the
 * drive alone: 0x80, 0x24, 0x62 with no command sent. With 0 the drive raises 0x80 and waits. */
static void test_loading(void) {
    static const struct {
        const char* options;
        int by_itself;
    } cases[] = {{NULL, 1}, {"loads_by_itself=1", 1}, {"loads_by_itself=0", 0}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        host h;
        uint64_t took;
        char err[256];
        if (!host_open(&h, "none", cases[i].options)) {
            ++failures;
            continue;
        }
        REQUIRE(probe(&h) && reset_with_interrupt(&h, &took) == ATTN_RESET_NO_DISC, "no drive");
        int mark = h.nattn;
        REQUIRE(kova_drive_insert(h.d, "demo", err, sizeof err) == 0, "demo refused: %s", err);
        CHECK(wait_attention(&h, mark, ATTN_MEDIUM_CHANGED, 3 * SEC), "%s: no 0x80",
              cases[i].options);
        /* Waits for the last code of the sequence and ignores the outcome. With loads_by_itself=0
           the full ten seconds pass, which gives an unwanted load time to show. */
        wait_attention(&h, mark, ATTN_TOC_READ, 10 * SEC);
        CHECK(seen(&h, mark, ATTN_SPINNING) == cases[i].by_itself &&
                  seen(&h, mark, ATTN_TOC_READ) == cases[i].by_itself,
              "%s: spin-up %d, lead-in %d", cases[i].options, seen(&h, mark, ATTN_SPINNING),
              seen(&h, mark, ATTN_TOC_READ));
    done:
        kova_drive_destroy(h.d);
    }
}

static void test_bad_arguments(void) {
    /* Each row has one fault, and the message has to name it. For instance, eight ports from
       0xFFFC would run to 0x10003, past the last port 0xFFFF. */
    static const struct {
        const char* image;
        const char* options;
        const char* says; /* a word the message must hold */
    } cases[] = {
        {NULL, NULL, "image"},
        {"", NULL, "image"},
        {"/nonexistent.iso", NULL, "/nonexistent.iso"},
        {"disc.xyz", NULL, "xyz"},
        {"none", "colour=blue", "colour"},
        {"none", "speed", "key=value"},
        {"none", "speed=3", "speed"},
        {"none", "speed=1,speed=2", "twice"},
        {"none", "loads_by_itself=yes", "loads_by_itself"},
        {"none", "board=soundblaster", "plain, echo or mediavision"},
        {"none", "board=echo,port=0x230", "0x224"},
        {"none", "board=mediavision,port=0x38A", "multiple of 4"},
        {"none", "port=0xFFFC", "8 ports"},
        {"none", "irq=16", "irq"},
        {"none", "spin_up_time=1500", "unit"},
        {"none", "reset_time=2h", "unit"},
        {"none", "eject_time=4000s", "3600s"},
        {"none", "read_ahead_blocks=0", "at least 1"},
        {"none", "read_ahead_blocks=600", "510"},
        {"none", "min_access_time=500ms", "full_stroke_access_time"},
        {"none", "image2=/nonexistent2.iso", "/nonexistent2.iso"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* Starts with a text that holds none of the expected words, so a refusal that leaves no
           message fails the check. */
        char err[256] = "untouched";
        kova_drive* d = kova_drive_create(cases[i].image, cases[i].options, err, sizeof err);
        CHECK(!d && strstr(err, cases[i].says), "%s / %s: '%s'",
              cases[i].image ? cases[i].image : "(null)", cases[i].options, err);
        /* Normally d is null here, which destroy accepts. If a bad option was taken after all,
           this releases the drive. */
        kova_drive_destroy(d);
    }

    /* Every option at once, spaced and with an empty item, is taken. */
    char err[256];
    kova_drive* d = kova_drive_create(
        "none",
        " speed = 2 ,spin_up_time=1s, spin_down_time=100ms,reset_time=200000us,"
        "toc_read_time=1s,min_access_time=10ms,full_stroke_access_time=1s,"
        "result_latency=100us,eject_time=500ms,read_ahead_blocks=64,,board=plain,port=0x300,"
        "irq=10,image2=none,loads_by_itself=0",
        err, sizeof err);
    CHECK(d != NULL, "all options: %s", err);
    kova_drive_destroy(d);

    /* A short buffer gets a cut, terminated message; no buffer is fine. */
    char small[8];
    /* With the buffer full of x, a length of 7 shows both that the message was cut to fit and that
       the library wrote the terminator. */
    memset(small, 'x', sizeof small);
    CHECK(!kova_drive_create("none", "bogus=1", small, sizeof small) &&
              strlen(small) == sizeof small - 1,
          "short message buffer");
    CHECK(!kova_drive_create("none", "bogus=1", NULL, 0), "no message buffer");

    /* A null handle is harmless everywhere. */
    uint8_t buf[4];
    CHECK(kova_drive_read(NULL, 0, 0) == 0xFF, "read on null");
    kova_drive_write(NULL, 0, 0, 0);
    kova_drive_advance(NULL, 0);
    CHECK(kova_drive_read_data(NULL, buf, sizeof buf, 0) == 0, "read_data on null");
    CHECK(kova_drive_next_event(NULL) == UINT64_MAX, "next_event on null");
    /* A null handle still gets a message, so a caller can print err after any failed insert. */
    CHECK(kova_drive_insert(NULL, "demo", err, sizeof err) == -1 && err[0], "insert on null");
    CHECK(kova_drive_set_pcm_sink(NULL, on_pcm, NULL) == -1, "sink on null");
    kova_drive_remove(NULL);
    kova_drive_press_eject(NULL);
    kova_drive_set_irq(NULL, on_irq, NULL);
    kova_drive_destroy(NULL);

    /* Registers nothing answers at, and time that goes back, on a live drive. */
    host h;
    REQUIRE(host_open(&h, "none", NULL), "empty drive");
    CHECK(kova_drive_read(h.d, 0x1234, 0) == 0xFF, "an unknown register answers");
    /* 0x80 would be a reset in the control register. Here it goes to a register that nothing
       answers at. */
    kova_drive_write(h.d, 0x1234, 0x80, 0);
    CHECK(kova_drive_read_data(h.d, NULL, 16, 0) == 0, "read_data into null");
    CHECK(kova_drive_insert(h.d, NULL, err, sizeof err) == -1 && strstr(err, "image"),
          "insert null: %s", err);
    h.now = 5 * SEC;
    /* On success probe() leaves a reset running, and its end is the pending event read next. */
    CHECK(probe(&h), "probe");
    uint64_t next = kova_drive_next_event(h.d);
    CHECK(next > h.now && next != UINT64_MAX, "no reset event pending");
    /* The drive is already past 6 seconds at this point. An earlier time must change nothing: the
       FIFO still reads as empty and the reset still ends at the same moment. */
    kova_drive_advance(h.d, 1 * SEC);
    CHECK(in(&h, KOVA_DRIVE_CONTROL) == 0xF3 && kova_drive_next_event(h.d) == next,
          "time went back");
done:
    kova_drive_destroy(h.d);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <scratch directory>\n", argv[0]);
        return 2;
    }
    /* The major version is above the low 16 bits. Only that part has to match the header, so a
       library with another minor version is accepted. */
    if (kova_drive_version() >> 16 != KOVA_DRIVE_VERSION_MAJOR) {
        fprintf(stderr, "library version %06X, header %06X\n", kova_drive_version(),
                KOVA_DRIVE_VERSION);
        return 1;
    }
    if (!write_image(argv[1])) {
        fprintf(stderr, "cannot write %s\n", image_path);
        return 1;
    }
    static const struct {
        const char* name;
        void (*run)(void);
    } tests[] = {
        {"probe and reset", test_probe_and_reset},
        {"power-on with a disc", test_power_on_with_disc},
        {"TOC and read", test_toc_and_read},
        {"data paths", test_data_paths},
        {"eject while locked", test_eject_locked},
        {"medium change", test_medium_change},
        {"second drive", test_second_drive},
        {"audio and speed", test_audio_and_speed},
        {"loading", test_loading},
        {"bad arguments", test_bad_arguments},
    };
    for (size_t i = 0; i < sizeof tests / sizeof tests[0]; ++i) {
        /* The tests return nothing, so a rise in the counter decides between ok and FAILED. A
           failed test does not stop the ones after it. */
        int before = failures;
        tests[i].run();
        printf("%-20s %s\n", tests[i].name, failures == before ? "ok" : "FAILED");
    }
    remove(image_path);
    return failures ? 1 : 0;
}
