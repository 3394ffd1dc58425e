/* kova_ports: runs inside a Linux guest of QEMU and talks to the kova drive at its I/O ports
 * as a driver does: sets the sound card up, probes, resets (the attention and its interrupt at
 * the PIC), reads the configuration, spins the disc up, reads the table of contents and every
 * block of the disc (compared byte for byte with its image), reads at the lead-out (the
 * drive's error), and, as asked, a second drive, a disc change by the host, CD audio, and a
 * power cycle by system_reset. Built statically with the host's compiler; needs iopl(3).
 *
 * Prints "kova-guest: ..." progress lines and ends with "kova-guest: PASS: ..." or
 * "kova-guest: FAIL: ...". Exit status 0 on PASS. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <time.h>
#include <unistd.h>

/* Status, FIFO status and control bits; drive opcodes; attention codes. */
enum { ST_ATTN = 0x01, ST_RESULT = 0x02, ST_DATA = 0x04, ST_AVAIL = 0x40, ST_BUSY = 0x80 };
/* CTL_PRE contains the bits of CTL_DATA and CTL_RES besides 0x40, but not CTL_ATTN, so writing it
   before a command leaves a pending attention alone. */
enum { CTL_RESET = 0x80, CTL_PRE = 0x46, CTL_DATA = 0x04, CTL_RES = 0x02, CTL_ATTN = 0x01 };
/* The enables share the control byte with the action bits and overlap none of them: EN_ATTN with
   CTL_RESET, for example, is written as 0x88. */
enum { EN_ATTN = 0x08, EN_RESULT = 0x10, EN_DATA = 0x20 };
enum {
    OP_CONFIG = 0x00,
    OP_MECH = 0x03,
    OP_SET_PARAM = 0x10,
    OP_TOC = 0x20,
    OP_READ_TOC = 0x30,
    OP_READ = 0x32,
    OP_PLAY = 0x40,
    OP_SPIN_UP = 0x51,
    OP_SPIN_DOWN = 0x52
};
enum {
    AT_SPINNING = 0x24,
    AT_STOPPED = 0x27,
    AT_REMOVED = 0x28,
    AT_TOC = 0x62,
    AT_CHANGED = 0x80,
    AT_PLAY_END = 0x90
};
enum { ERR_ADDRESS = 0x24 };
enum { BLOCK = 2048 };

/* CMOS bytes that say "the host was asked for a power cycle" across system_reset. */
enum { CMOS_MARK = 0x6E, MARK0 = 0x4B, MARK1 = 0x56 };

/* Does not return. Callers depend on that: they go on to use results, pointers and counts without
   a further check after a failed test. */
static void fail(const char* fmt, ...) {
    va_list ap;
    printf("kova-guest: FAIL: ");
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);
    exit(1);
}

/* Flushed line by line because the host acts on some of these lines while the guest is still
   running, and buffered text would be lost in a system_reset. */
static void step(const char* fmt, ...) {
    va_list ap;
    printf("kova-guest: ");
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);
}

/* The monotonic clock keeps every deadline and duration here independent of changes to the guest's
   wall time. */
static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* nanosleep writes the time left back into t, so an interrupted sleep resumes for the remainder
   instead of starting over. */
static void sleep_ms(unsigned ms) {
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* ---- one drive at its four ports -------------------------------------------------------- */

typedef struct {
    /* First of four ports: base gives status and takes opcodes, base + 1 gives results and
       attention codes and takes parameters, base + 2 gives block data, base + 3 gives FIFO status
       and takes control bits. */
    unsigned base;
    /* Kept in memory because reading base + 3 returns the FIFO status, not the enables last
       written. */
    uint8_t enables;
    /* A log in order of arrival, from which codes are never removed. Callers remember nattn as a
       mark and look only at the entries after it. */
    uint8_t attn[64];
    int nattn;
} drive;

static uint8_t status(drive* d) {
    return inb(d->base);
}
/* Each write to the control port carries the enables too, so an acknowledgement does not switch
   the drive's interrupts off by leaving those bits zero. */
static void control(drive* d, uint8_t actions) {
    outb((uint8_t)(d->enables | actions), d->base + 3);
}
static void set_enables(drive* d, uint8_t enables) {
    d->enables = enables;
    control(d, 0);
}

/* Reads each code before acknowledging it. The limit of 32 ends the loop if the status bit never
   clears; once the log holds 64 codes, further ones are still acknowledged but dropped. */
static void take_attentions(drive* d) {
    int limit = 32;
    while ((status(d) & ST_ATTN) && limit-- > 0) {
        uint8_t code = inb(d->base + 1);
        control(d, CTL_ATTN);
        if (d->nattn < (int)sizeof d->attn)
            d->attn[d->nattn++] = code;
    }
}

static int seen(const drive* d, int from, uint8_t code) {
    for (int i = from; i < d->nattn; ++i)
        if (d->attn[i] == code)
            return 1;
    return 0;
}

/* Drains and searches before looking at the clock, so a code that is already logged or pending is
   found whatever the timeout. The code stays in the log, and a later wait with the same mark finds
   it again. */
static int wait_attention(drive* d, int from, uint8_t code, double seconds) {
    double until = now_s() + seconds;
    for (;;) {
        take_attentions(d);
        if (seen(d, from, code))
            return 1;
        if (now_s() > until)
            return 0;
        sleep_ms(1);
    }
}

/* Polls without sleeping. The wanted value is tested first, so attentions are taken only while it
   has not yet come; they go to the log, where a caller's earlier mark still covers them. */
static int wait_status(drive* d, uint8_t mask, uint8_t value, double seconds) {
    double until = now_s() + seconds;
    while (now_s() < until) {
        uint8_t s = status(d);
        if ((s & mask) == value)
            return 1;
        if (s & ST_ATTN)
            take_attentions(d);
    }
    return 0;
}

/* With an error in the high nibble of status, code is the error code and n stays 0. Otherwise n
   counts the bytes taken from the drive, of which data keeps at most the first 1024. */
typedef struct {
    uint8_t status, code;
    uint8_t data[1024];
    size_t n;
} result;

static void send(drive* d, uint8_t op, const uint8_t* params, size_t n) {
    take_attentions(d);
    if (!wait_status(d, ST_BUSY, 0, 5))
        fail("drive at 0x%x stays busy before command 0x%02X", d->base, op);
    /* Clears data and result conditions left from an earlier command, so that the next wait for
       ST_RESULT cannot be met by an old one. */
    control(d, CTL_PRE);
    for (size_t i = 0; i < n; ++i)
        outb(params[i], d->base + 1);
    /* The opcode goes last, after its parameters are in the FIFO, since the drive needs them when
       the command starts. */
    outb(op, d->base);
}

/* The result in its batches: status and count (or error code), then the data. */
static result read_result(drive* d, uint8_t op, double seconds) {
    result r;
    memset(&r, 0, sizeof r);
    if (!wait_status(d, ST_RESULT, ST_RESULT, seconds) || !wait_status(d, ST_BUSY, 0, seconds))
        fail("no result for command 0x%02X (status 0x%02X)", op, status(d));
    /* Acknowledged before the bytes are read, here and for each later batch, so that the next
       ST_RESULT seen belongs to the next batch. */
    control(d, CTL_RES);
    r.status = inb(d->base + 1);
    r.code = inb(d->base + 1);
    if (r.status & 0xF0)
        return r; /* an error: status 0x20 and the error code, nothing more */
    /* A 12-bit length: status 0x01 with code 0x2C means 0x12C, that is 300 bytes. */
    size_t want = (size_t)(r.status & 0x0F) << 8 | r.code;
    /* The first batch holds ten bytes, two of them status and code, so at most eight are data.
       Later batches bring up to ten: the 34 bytes of the configuration arrive as 8, 10, 10 and 6. */
    while (r.n < want && r.n < 8)
        r.data[r.n++] = inb(d->base + 1);
    while (r.n < want) {
        if (!wait_status(d, ST_RESULT, ST_RESULT, seconds))
            fail("result of 0x%02X stops after %zu of %zu bytes", op, r.n, want);
        control(d, CTL_RES);
        for (int k = 0; k < 10 && r.n < want; ++k) {
            uint8_t b = inb(d->base + 1);
            /* Bytes beyond the buffer are still read from the port and counted, so the drive's
               FIFO is emptied and the batches stay in step. */
            if (r.n < sizeof r.data)
                r.data[r.n] = b;
            ++r.n;
        }
    }
    return r;
}

/* Leaves an error status for the caller to judge, as the read at the lead-out needs; must() ends
   the run on one. */
static result command(drive* d, uint8_t op, const uint8_t* params, size_t n) {
    send(d, op, params, n);
    return read_result(d, op, 5);
}

static result must(drive* d, uint8_t op, const uint8_t* params, size_t n) {
    result r = command(d, op, params, n);
    if (r.status & 0xF0)
        fail("command 0x%02X at 0x%x failed: %02X %02X", op, d->base, r.status, r.code);
    return r;
}

/* The detection handshake a driver runs at a port block. */
static int probe(drive* d) {
    /* Remembered so that the port can be given its old value if what answers here is not a drive. */
    uint8_t kept = inb(d->base + 3);
    /* Written directly rather than through control(), so no interrupt enable is set during the
       handshake. */
    outb(CTL_RESET, d->base + 3);
    sleep_ms(1000);
    /* Clears whatever the reset left pending, one condition a round. The codes read here are
       thrown away and do not enter the attention log. */
    for (int i = 0; i < 7; ++i) {
        uint8_t s = status(d);
        if (s & ST_ATTN) {
            (void)inb(d->base + 1);
            outb(CTL_ATTN, d->base + 3);
        } else if (s & ST_RESULT) {
            (void)inb(d->base + 1);
            (void)inb(d->base + 1);
            outb(CTL_RES, d->base + 3);
        } else if (s & ST_DATA) {
            outb(CTL_DATA, d->base + 3);
        }
    }
    /* The FIFO flags must follow the bytes written: 0xF3 when empty, 0xF5 or 0xF1 (bit 1 clear)
       after one byte, and 0xF4 or 0xF0 (bit 0 clear as well) after ten. Ports with no drive behind
       them do not follow this sequence. */
    uint8_t f = inb(d->base + 3);
    int found = f == 0xF3;
    if (found) {
        outb(0x55, d->base + 1);
        f = inb(d->base + 3);
        found = f == 0xF5 || f == 0xF1;
    }
    if (found) {
        for (int i = 0; i < 9; ++i)
            outb(0x55, d->base + 1);
        f = inb(d->base + 3);
        found = f == 0xF4 || f == 0xF0;
    }
    /* A drive that was found is reset again, to get rid of the ten filler bytes in its parameter
       FIFO. */
    outb(found ? CTL_RESET : kept, d->base + 3);
    return found;
}

/* ---- the interrupt as the PIC sees it ---------------------------------------------------- */
/* The input is put in level mode (ELCR), so its request bit follows the line both ways. */
static unsigned irq_line;

static void pic_level_mode(void) {
    /* Each ELCR register covers eight inputs, so level 10 is bit 2 of 0x4D1. The read keeps the
       modes of the other inputs. */
    unsigned elcr = irq_line < 8 ? 0x4D0 : 0x4D1;
    outb((uint8_t)(inb(elcr) | 1u << (irq_line % 8)), elcr);
}

static int pic_requested(void) {
    /* The request register shows an input even while it is masked, so the line can be checked
       without an interrupt handler in the guest. */
    unsigned pic = irq_line < 8 ? 0x20 : 0xA0;
    outb(0x0A, pic); /* OCW3: read the interrupt request register */
    return (inb(pic) >> (irq_line % 8)) & 1;
}

/* ---- the cards ---------------------------------------------------------------------------- */

static void setup_echo(unsigned base) {
    /* Indexed by level minus 3. Levels 4, 6 and 8 have no bits of their own and add 0, the same as
       a level outside 3 to 12. */
    static const uint16_t irq_bits[] = {0x08, 0, 0x10, 0, 0x18, 0, 0x20, 0x28, 0x30, 0x38};
    uint16_t sig = inw(0x224);
    if (sig >> 8 != 0x45 || (sig & 0xFF) == 0)
        fail("no Echo Speech signature at 0x224 (0x%04X)", sig);
    /* The port address is shifted up by four bits and the level bits are added below it: base
       0x340 with level 5 gives 0x3400 + 0x10 = 0x3410. */
    uint16_t word = (uint16_t)(base * 16);
    if (irq_line >= 3 && irq_line <= 12)
        word = (uint16_t)(word + irq_bits[irq_line - 3]);
    outw(word, 0x236);
    step("Echo Speech card (signature 0x%04X) set to 0x%x, level %u", sig, base, irq_line);
}

static unsigned setup_media_vision(unsigned p) {
    static const uint8_t keys[] = {0xBC, 0xBD, 0xBE, 0xBF};
    /* Ports where nothing answers all read alike, so a difference among these four means that some
       device is already there. */
    for (int i = 1; i < 4; ++i)
        if (inb(p + i) != inb(p))
            fail("something answers at 0x%x before the Media Vision card is woken", p);
    int awake = 0;
    /* Tries one key after another until the card answers. Each is sent 20 times, paired with the
       wanted address divided by four, which is 0xD0 for 0x340. */
    for (size_t k = 0; k < sizeof keys && !awake; ++k) {
        for (int i = 0; i < 20; ++i) {
            outb(keys[k], p + 0x9679);
            outb((uint8_t)(p >> 2), p + 0x9679);
        }
        uint8_t b = inb(p + 0x803);
        if (b == 0xFF || (b & 0xE0) != 0x20)
            continue;
        /* The top three bits are written inverted and must read back unchanged, as a fixed
           identification would. If they changed, this is an ordinary writable register: its old
           value is put back and the next key is tried. */
        outb(b ^ 0xE0, p + 0x803);
        if ((inb(p + 0x803) ^ b) & 0xE0) {
            outb(b, p + 0x803);
            continue;
        }
        awake = !(inb(p + 0x8000) & 0x80) && (inb(p + 0xEC03) & 0x03) == 0x03;
    }
    if (!awake)
        fail("the Media Vision card at 0x%x did not wake", p);
    /* Maps the interrupt level to the card's code, which goes into the high nibble at p + 0x8002:
       level 5 has code 4 and adds 0x40. Levels not listed give 0. */
    static const uint8_t codes[16] = {
        [2] = 1, [3] = 2, [4] = 3, [5] = 4, [6] = 5, [7] = 6, [10] = 7, [11] = 8, [12] = 9};
    outb(inb(p + 0x8003) | 0x04, p + 0x8003);
    outb(inb(p + 0x8003) | 0x20, p + 0x8003);
    outb(inb(p + 0x8003) & 0x0F, p + 0x8002);
    outb((uint8_t)(inb(p + 0x8002) | codes[irq_line] << 4), p + 0x8002);
    step("Media Vision card woken at 0x%x, level %u; drives at 0x%x", p, irq_line, p + 0x1C00);
    /* The drives sit at an offset from the card's own address, 0x1F40 for a card at 0x340, so the
       caller must use this value as the drive's base. */
    return p + 0x1C00;
}

/* ---- a disc image and its blocks ---------------------------------------------------------- */

typedef struct {
    const char* path;
    uint8_t* bytes;
    long blocks;
} image;

static image load_image(const char* path) {
    image im = {path, NULL, 0};
    FILE* f = fopen(path, "rb");
    if (!f || fseek(f, 0, SEEK_END) != 0)
        fail("cannot read %s", path);
    long size = ftell(f);
    rewind(f);
    /* Whole blocks are required because the lead-out is compared with the block count and each
       block is compared over its full 2048 bytes. */
    if (size <= 0 || size % BLOCK)
        fail("%s: %ld bytes, not whole blocks", path, size);
    im.bytes = malloc((size_t)size);
    if (!im.bytes || fread(im.bytes, 1, (size_t)size, f) != (size_t)size)
        fail("cannot read %s", path);
    fclose(f);
    im.blocks = size / BLOCK;
    return im;
}

/* Valid for 0 to 99: 59 becomes 5 * 16 + 9 = 0x59. */
static uint8_t bcd(long v) {
    return (uint8_t)(v / 10 * 16 + v % 10);
}
static long from_bcd(uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}
/* Adds the 150 frames that lie before block 0, then splits at 75 frames a second. Block 450 is
   frame 600 and becomes 00 08 00; block 0 is 00 02 00. */
static void msf(long lba, uint8_t* out) {
    long f = lba + 150;
    out[0] = bcd(f / 4500);
    out[1] = bcd(f / 75 % 60);
    out[2] = bcd(f % 75);
}

/* The plain table of contents: the lead-out's block and the first track's. */
static long toc_lead_out(drive* d, long* first_track_lba) {
    result r = must(d, OP_TOC, NULL, 0);
    /* Stays negative if no entry for the lead-out turns up, which is an error below.
       first_track_lba is likewise untouched without a track 1, so callers preset it. */
    long lead_out = -1;
    /* Entries are five bytes long: byte 1 is the track number, or 0xA2 for the lead-out, and bytes
       2 to 4 are its address in BCD. An address of 00 10 00 is 10 * 75 - 150 = block 600. */
    for (size_t i = 0; i + 5 <= r.n; i += 5) {
        if (r.data[i + 1] == 0xA2)
            lead_out = (from_bcd(r.data[i + 2]) * 60 + from_bcd(r.data[i + 3])) * 75 +
                       from_bcd(r.data[i + 4]) - 150;
        if (r.data[i + 1] == 0x01 && first_track_lba)
            *first_track_lba = (from_bcd(r.data[i + 2]) * 60 + from_bcd(r.data[i + 3])) * 75 +
                               from_bcd(r.data[i + 4]) - 150;
    }
    if (lead_out < 0)
        fail("no lead-out in a TOC of %zu bytes", r.n);
    return lead_out;
}

/* Parameter 5, drive flags: removal allowed, double speed. */
static void set_double_speed(drive* d) {
    static const uint8_t p[] = {5, 0x07};
    must(d, OP_SET_PARAM, p, sizeof p);
}

/* Spin-up and lead-in, waited for by their attentions. */
static double spin_up_and_read_toc(drive* d) {
    /* The mark is taken before the command because must() itself logs attentions while it waits;
       one that arrives before the result is then still found. */
    int mark = d->nattn;
    double start = now_s();
    must(d, OP_SPIN_UP, NULL, 0);
    if (!wait_attention(d, mark, AT_SPINNING, 5))
        fail("no spin-up attention (0x24)");
    double spin = now_s() - start;
    mark = d->nattn;
    must(d, OP_READ_TOC, NULL, 0);
    if (!wait_attention(d, mark, AT_TOC, 5))
        fail("no lead-in attention (0x62)");
    return spin;
}

/* Time spent in REP INSB of blocks, for the cost of a data byte through QEMU and the drive. */
static double insb_seconds;
/* Neither total is reset between discs, so the time a byte printed for a second or changed disc is
   an average over all blocks read so far. */
static long insb_bytes;

/* Reads blocks [first, first + count) of the disc and compares them with the image: each
 * block on its data-ready condition, moved by REP INSB as a driver's buffer read does. The
 * first block's interrupt is checked at the PIC. */
static void read_and_compare(drive* d, const image* im, long first, long count) {
    uint8_t p[6];
    msf(first, p);
    /* The count follows the start address as three bytes, highest first: 300 blocks are 00 01 2C. */
    p[3] = (uint8_t)(count >> 16);
    p[4] = (uint8_t)(count >> 8);
    p[5] = (uint8_t)count;
    /* The data enable is what lets the first block raise the interrupt line; without it the PIC
       check below would see no request. */
    set_enables(d, EN_ATTN | EN_RESULT | EN_DATA);
    send(d, OP_READ, p, sizeof p);
    static uint8_t block[BLOCK];
    for (long b = 0; b < count; ++b) {
        double until = now_s() + 5;
        uint8_t s;
        while (((s = status(d)) & (ST_DATA | ST_AVAIL)) != (ST_DATA | ST_AVAIL)) {
            /* A result while blocks are still due means the drive gave up the read, so its error
               is reported at once instead of after the timeout. */
            if (s & ST_RESULT) {
                result r = read_result(d, OP_READ, 1);
                fail("read of block %ld ended with %02X %02X", first + b, r.status, r.code);
            }
            if (now_s() > until)
                fail("block %ld never came (status 0x%02X)", first + b, s);
        }
        if (b == 0 && !pic_requested())
            fail("data ready with its enable set, but no request at the PIC (level %u)", irq_line);
        /* Acknowledged before the block is moved, so that this write cannot clear the data-ready
           condition of the block after it. It must also drop the line, which the next check
           confirms. */
        control(d, CTL_DATA);
        if (b == 0 && pic_requested())
            fail("the PIC still sees the request after data ready was acknowledged");
        double t = now_s();
        insb(d->base + 2, block, BLOCK);
        insb_seconds += now_s() - t;
        insb_bytes += BLOCK;
        if (memcmp(block, im->bytes + (size_t)(first + b) * BLOCK, BLOCK) != 0)
            fail("block %ld of %s differs from the image", first + b, im->path);
    }
    /* The result comes only after the last block. Success here is a zero status with a zero
       length, so both bytes must be 0. */
    result r = read_result(d, OP_READ, 5);
    if (r.status != 0 || r.code != 0)
        fail("read result %02X %02X after %ld blocks", r.status, r.code, count);
    set_enables(d, EN_ATTN);
}

/* The whole disc, then a read at the lead-out, which the drive refuses. */
static void check_disc(drive* d, const image* im) {
    /* An impossible block number, so a table without track 1 fails the test below instead of
       passing for a track at block 0. */
    long first = -1;
    long lead_out = toc_lead_out(d, &first);
    if (first != 0 || lead_out != im->blocks)
        fail("TOC: track 1 at %ld, lead-out at %ld; %s has %ld blocks", first, lead_out, im->path,
             im->blocks);
    double start = now_s();
    read_and_compare(d, im, 0, im->blocks);
    double took = now_s() - start;
    step(
        "read %ld blocks of %s, all equal to the image, in %.2f s (%.0f blocks/s; REP INSB "
        "%.0f ns a byte)",
        im->blocks, im->path, took, (double)im->blocks / took, insb_seconds * 1e9 / insb_bytes);
    /* msf() replaces the first three bytes, leaving a count of one block. Since blocks are
       numbered from 0, the lead-out's number is the first one past the data. */
    uint8_t p[6] = {0, 0, 0, 0, 0, 1};
    msf(lead_out, p);
    result r = command(d, OP_READ, p, sizeof p);
    if (r.status != 0x20 || r.code != ERR_ADDRESS)
        fail("read at the lead-out answered %02X %02X, not 20 %02X", r.status, r.code, ERR_ADDRESS);
    step("read at the lead-out refused: 20 %02X", r.code);
}

/* Probe, reset with its attention interrupt, configuration. */
static void bring_up_drive(drive* d, const char* what) {
    if (!probe(d))
        fail("%s: no drive answers the handshake at 0x%x", what, d->base);
    /* Set without a write of its own; the next line sends it together with the reset, so the
       attention that ends the reset can raise the interrupt. */
    d->enables = EN_ATTN;
    control(d, CTL_RESET);
    double until = now_s() + 2;
    /* Polls the status directly, because wait_attention() would acknowledge the attention before
       the PIC could be looked at. For the same reason the code is read by hand below and never
       enters the log. */
    while (!(status(d) & ST_ATTN))
        if (now_s() > until)
            fail("%s: no attention after the reset", what);
    if (!pic_requested())
        fail("%s: the reset's attention reached no request at the PIC (level %u)", what, irq_line);
    uint8_t code = inb(d->base + 1);
    control(d, CTL_ATTN);
    if (pic_requested())
        fail("%s: the PIC still sees the request after the acknowledgement", what);
    if (code != AT_CHANGED)
        fail("%s: reset ended with 0x%02X, not 0x80 (a disc in the drive)", what, code);
    result cfg = must(d, OP_CONFIG, NULL, 0);
    if (cfg.n != 34 || memcmp(cfg.data, "KOVA", 4) != 0)
        fail("%s: configuration of %zu bytes: %.8s", what, cfg.n, (const char*)cfg.data);
    /* The precisions split the 34 bytes into fields at offsets 0, 8 and 24 and bound each one,
       since the text from the drive need not end in a zero byte. */
    step("%s at 0x%x: reset 0x80 with its interrupt at the PIC; %.8s %.16s %.4s", what, d->base,
         (const char*)cfg.data, (const char*)cfg.data + 8, (const char*)cfg.data + 24);
}

/* ---- the scenarios -------------------------------------------------------------------------- */

static void cmos_write(uint8_t index, uint8_t v) {
    /* The first port selects the byte that the second then reads or writes, so the two accesses
       must stay together and in this order. */
    outb(index, 0x70);
    outb(v, 0x71);
}
static uint8_t cmos_read(uint8_t index) {
    outb(index, 0x70);
    return inb(0x71);
}

/* After system_reset: the drive is as a switched-on one, with nothing asked of it yet. */
static void after_power_cycle(drive* d) {
    /* The mark is cleared before any check, so that a failure below does not make the next run
       take itself for one after a power cycle. */
    cmos_write(CMOS_MARK, 0);
    cmos_write(CMOS_MARK + 1, 0);
    /* Before the cycle the disc was spun down with its attention left pending; a power-on
     * drive loads the disc by itself and says only that. */
    if (!wait_attention(d, 0, AT_TOC, 10))
        fail("after system_reset: the drive did not load its disc by itself");
    result m = must(d, OP_MECH, NULL, 0);
    /* Exactly two codes are allowed, 0x24 and then 0x62. A spin-down attention that survived the
       reset would show up as an additional code and fail here. */
    if ((m.data[0] & 0x19) != 0x19 || d->nattn != 2 || d->attn[0] != AT_SPINNING)
        fail("after system_reset: mechanical status %02X, %d codes (first %02X)", m.data[0],
             d->nattn, d->attn[0]);
    step("after system_reset the drive loaded its disc by itself: codes %02X %02X, status %02X",
         d->attn[0], d->attn[1], m.data[0]);
}

static void play_second_track(drive* d) {
    long first = -1;
    (void)toc_lead_out(d, &first);
    /* Track 2 of the demo disc: after its 300-block data track and a 2 s gap. */
    uint8_t p[7] = {0x03};
    msf(450, p + 1);
    /* The end address is 75 blocks, one second, after the start: 00 08 00 to 00 09 00. */
    msf(450 + 75, p + 4);
    int mark = d->nattn;
    must(d, OP_PLAY, p, sizeof p);
    if (!wait_attention(d, mark, AT_PLAY_END, 5))
        fail("the play of one second did not end");
    step("played one second of track 2: 0x90");
}

/* Base 0 lets strtoul take both 0x340 and 832. The whole string must be used, and the limit of
   0xFFFF is the highest I/O port. */
static unsigned number(const char* s) {
    char* end;
    unsigned long v = strtoul(s, &end, 0);
    if (*s == 0 || *end != 0 || v > 0xFFFF)
        fail("bad number '%s'", s);
    return (unsigned)v;
}

int main(int argc, char** argv) {
    const char *board = "plain", *disc = NULL, *second = NULL, *change = NULL;
    unsigned base = 0x340;
    double spin_up_max = 0;
    int audio = 0, power_cycle = 0;
    irq_line = 5;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        /* The two switches without a value are tested first, so they may stand last on the command
           line; any other word in last place gets the usage text. */
        if (!strcmp(a, "--audio"))
            audio = 1;
        else if (!strcmp(a, "--power-cycle"))
            power_cycle = 1;
        else if (!v)
            fail(
                "usage: %s [--board B] [--base P] [--irq N] [--disc F] [--second F] "
                "[--change F] [--spin-up-max S] [--audio] [--power-cycle]",
                argv[0]);
        else if (!strcmp(a, "--board"))
            board = argv[++i];
        else if (!strcmp(a, "--base"))
            base = number(argv[++i]);
        else if (!strcmp(a, "--irq"))
            irq_line = number(argv[++i]);
        else if (!strcmp(a, "--disc"))
            disc = argv[++i];
        else if (!strcmp(a, "--second"))
            second = argv[++i];
        else if (!strcmp(a, "--change"))
            change = argv[++i];
        else if (!strcmp(a, "--spin-up-max"))
            spin_up_max = atof(argv[++i]);
        else
            fail("unknown argument %s", a);
    }
    /* Also keeps the level inside the 16-entry table used for the Media Vision card. */
    if (irq_line < 2 || irq_line > 15)
        fail("interrupt level %u", irq_line);
    /* Must come before the first port access, which would otherwise kill the process. It opens the
       whole port range, including the high ports of the Media Vision card. */
    if (iopl(3) != 0)
        fail("iopl: %s", strerror(errno));
    pic_level_mode();

    drive d = {0};
    d.base = base;
    /* Tested before any card setup, probe or reset, because those would disturb the freshly
       started drive whose own behaviour is to be checked. */
    if (power_cycle && cmos_read(CMOS_MARK) == MARK0 && cmos_read(CMOS_MARK + 1) == MARK1) {
        after_power_cycle(&d);
        printf("kova-guest: PASS: power cycle by system_reset\n");
        return 0;
    }
    if (!strcmp(board, "echo"))
        setup_echo(base);
    else if (!strcmp(board, "mediavision"))
        d.base = setup_media_vision(base);
    else if (strcmp(board, "plain"))
        fail("board %s", board);

    bring_up_drive(&d, "drive 0");
    set_double_speed(&d);
    double spin = spin_up_and_read_toc(&d);
    /* A limit of 0, the default, means the spin-up time is only reported. */
    if (spin_up_max > 0 && spin > spin_up_max)
        fail("spin-up took %.2f s: the drive's options were not taken", spin);
    step("spin-up %.2f s, lead-in read", spin);
    if (disc) {
        image im = load_image(disc);
        check_disc(&d, &im);
    }
    if (audio)
        play_second_track(&d);

    if (second) {
        drive d2 = {0};
        /* The second drive's four ports follow the first's directly: 0x344 when drive 0 is at
           0x340. */
        d2.base = d.base + 4;
        image im2 = load_image(second);
        bring_up_drive(&d2, "drive 1");
        set_double_speed(&d2);
        (void)spin_up_and_read_toc(&d2);
        check_disc(&d2, &im2);
    }

    if (change) {
        image next = load_image(change);
        /* Taken before the request is printed, since the host may act on that line at once. The
           three waits share this mark, so a code that arrives during an earlier wait still counts
           for a later one. */
        int mark = d.nattn;
        step("CHANGE-DISC %s", change);
        if (!wait_attention(&d, mark, AT_REMOVED, 30))
            fail("the host's disc change never took the disc out (no 0x28)");
        if (!wait_attention(&d, mark, AT_CHANGED, 10))
            fail("no medium change (0x80) after the disc went out");
        if (!wait_attention(&d, mark, AT_TOC, 10))
            fail("the new disc was not loaded by the drive (no 0x62)");
        step("disc change seen: 0x28, 0x80, then the drive loaded the new disc");
        /* No spin-up or lead-in command is sent here, as the drive has done both by itself. The
           table of contents is fetched anew and must match the new image. */
        check_disc(&d, &next);
    }

    if (power_cycle) {
        must(&d, OP_SPIN_DOWN, NULL, 0);
        /* With the enables off, the spin-down attention stays pending at the drive without holding
           the interrupt line up. */
        set_enables(&d, 0);
        sleep_ms(1500);
        /* Only the status is read. Taking the attention would leave nothing pending across the
           reset, and that is the state the second run is meant to start from. */
        if (!(status(&d) & ST_ATTN))
            fail("no attention after the spin-down");
        /* Written last, just before the host is asked for the reset, so a run that fails earlier
           leaves no mark behind. */
        cmos_write(CMOS_MARK, MARK0);
        cmos_write(CMOS_MARK + 1, MARK1);
        step("RESET-ME");
        /* The reset is expected to end the program during this sleep; getting past it means that
           the host did not respond within a minute. */
        sleep_ms(60000);
        fail("no system_reset came");
    }
    printf("kova-guest: PASS: %s card at 0x%x, level %u%s%s%s\n", board, base, irq_line,
           second ? ", two drives" : "", change ? ", disc change" : "", audio ? ", audio" : "");
    return 0;
}
