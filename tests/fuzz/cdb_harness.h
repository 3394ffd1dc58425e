// What the CDB fuzz target (fuzz_cdb, tests/fuzz/fuzz_target.cpp) does with one input, shared with
// the corpus replay (tests/reliability/fuzz_replay_test.cpp). Returns an empty string when the
// input kept every promise, else what broke.
//
// The machine: the port driver, the driver and two drives on the plain card, drive 0 with a
// data + audio disc, drive 1 with a two-session disc (XA data and audio, then data). It is
// built once per process, brought up (driver loaded, both drives set up, their tables of
// contents read, the power-on unit attentions taken) and checkpointed; every input starts
// from that checkpoint (rig::Rig::checkpoint), as on a machine just brought up. The drives'
// mechanics run 1000 times faster than a real drive's (fast_drive.h); the short time steps
// (20 us and up) still fall inside their moves.
//
// An input is up to 16 steps; a step is a byte `s` and what follows it:
//   s % 8 == 0 or 7  a SCSI request, waited for: flags (bit 0 and bit 3 of `s` the target, so
//                    targets 2 and 3 have no drive; bit 1 data out; bit 2 no sense buffer;
//                    bits 3-7 the time-out, 1 + n seconds), CDB length (1 + n % 16), the CDB,
//                    buffer length (16 bits, low byte first), data-out bytes (length % 512)
//   s % 8 == 1       the same, left running (aborts, resets and later requests meet it)
//   s % 8 == 2       an SRB function, waited for: (s >> 3) % 4 selects abort of the newest
//                    running request, abort naming none, RESET DEVICE, RESET BUS; bit 5 of `s`
//                    the target (an abort goes to its victim's)
//   s % 8 == 3       a drive fault on drive (s >> 3) & 1: a byte choosing it and its parameter
//                    bytes (error results, lost results, late reset attention, spurious
//                    attention, medium change during a read, a block cut short, double speed
//                    refused, the drive gone and back, random errors, a stuck attention, all
//                    faults lifted)
//   s % 8 == 4       the user's hands on drive (s >> 3) & 1: (s >> 4) % 4 takes the disc out,
//                    puts its own disc back, puts the other drive's disc in, presses eject
//   s % 8 == 5       time passes: a byte n, (n + 1) * 2 ms below 0x80, else (n - 0x7F) * 20 us
//   s % 8 == 6       every running request completes
//
// Checked: every request completes, within its time-out plus 40 s (plus those of the requests
// running ahead of it); no port-driver fault (completion exactly once, nothing written past a
// buffer or an extension, an SRB untouched after completion, ...); no exception; a request
// never reports more bytes than its buffer; SRB SUCCESS comes with GOOD, SRB ERROR never with
// GOOD, a CHECK CONDITION with sense data; every byte a READ(6)/READ(10) reports moved (all of a
// successful one, the partial count of a failed one) is the disc's, user data or raw frames,
// and a successful one read only data blocks. At the end the faults are lifted and each
// drive's own disc is put back (in again where a fault made the drive say it holds none);
// nothing may stay outstanding, and each drive must read a block correctly within 30 s of
// TEST UNIT READY polls (comes_back). A failing input is run again from the checkpoint and
// must fail the same way.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/cdrom_drive.h"
#include "devices/synthetic_disc.h"
#include "miniport/kova.h"
#include "platform/machine.h"
#include "tests/fuzz/fast_drive.h"
#include "tests/fuzz/from_checkpoint.h"
#include "tools/rig.h"

namespace kova::fuzz {

// Reads input bytes in order; past the end every read is 0.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t word() {  // low byte first, in every compiler's order of evaluation
        const std::uint8_t low = byte();
        return std::uint16_t(low | byte() << 8);
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_, pos_ = 0;
};

namespace cdb_fuzz {

constexpr unsigned kMaxSteps = 16;
constexpr platform::Nanos kSlack = 40 * platform::kSecond;  // the port driver's reset and more
constexpr std::uint32_t kBlockFormats[] = {2048, 2340, 2352};

// The machine every input starts from.
struct Bench {
    std::vector<devices::DiscPtr> discs;
    std::unique_ptr<rig::Rig> rig;
    rig::Rig::Checkpoint start;

    Bench() {
        discs.push_back(devices::SyntheticDiscBuilder()
                            .data_track(600, devices::TrackMode::Mode1, 9)
                            .audio_track(4.0)
                            .build());
        discs.push_back(devices::SyntheticDiscBuilder()
                            .data_track(300, devices::TrackMode::Mode2Form1, 3)
                            .audio_track(2.0)
                            .new_session()
                            .data_track(200, devices::TrackMode::Mode1, 4)
                            .build());
        rig::RigOptions options;
        options.discs = discs;
        options.drive_config = fast_drive();
        rig = std::make_unique<rig::Rig>(options);
        if (!rig->adapter_found())
            throw std::runtime_error("fuzz_cdb: no adapter found");
        for (std::uint8_t t = 0; t < 2; ++t) {
            bool ready = false;
            for (int i = 0; i < 3 && !ready; ++i)
                ready = rig->execute({0x00, 0, 0, 0, 0, 0}, 0, t).ok();
            if (!ready)
                throw std::runtime_error("fuzz_cdb: a drive does not come up");
        }
        start = rig->checkpoint();
    }
};

inline Bench& bench() {
    // Never destroyed: the machine must not outlive the thread's record of machines.
    static Bench* b = new Bench();
    return *b;
}

inline std::uint8_t error_code(std::uint8_t b) {
    static const std::uint8_t codes[] = {0x30, 0x22, 0x2D, 0x24, 0x10, 0x11, 0x21,
                                         0x23, 0x25, 0x2A, 0x2B, 0x40, 0x91, 0x93};
    return b & 0x80 ? b : codes[b % std::size(codes)];
}
constexpr std::uint8_t kNoDisc = 0x21;

// Not the codes that say the disc is gone (0x21, 0x28, 0x29, 0x2C): a drive that says so with
// the disc in is believed until the disc comes out and back, which no driver can tell apart.
inline std::uint8_t attention_code(std::uint8_t b) {
    static const std::uint8_t codes[] = {0x24, 0x27, 0x62, 0x80, 0x90, 0x94};
    return b & 0x80 ? b : codes[b % std::size(codes)];
}

// Whether the bytes a read of `blocks` blocks from `lba` reported moved (the first `n` of
// `data`) are what `disc` holds there, as user data or raw frames of data tracks; the empty
// string if so. A buffer longer than the blocks is reported whole on success (the driver
// leaves the count at the buffer, docs/driver-commands.md): only the blocks' bytes count.
inline std::string check_read_bytes(const devices::Disc& disc, std::int64_t lba,
                                    std::uint32_t blocks, const std::vector<std::uint8_t>& data,
                                    std::uint32_t n) {
    std::string why;
    for (std::uint32_t size : kBlockFormats) {
        const std::size_t bytes = std::min<std::uint64_t>(n, std::uint64_t(blocks) * size);
        const std::uint32_t touched = std::uint32_t((bytes + size - 1) / size);
        std::vector<std::uint8_t> want(std::size_t(touched) * size);
        bool readable = true;
        for (std::uint32_t i = 0; i < touched && readable; ++i) {
            const std::int64_t block = lba + i;
            const devices::Track* t =
                block > 0x7FFFFFFF ? nullptr : disc.layout().track_at(std::int32_t(block));
            std::uint8_t* to = want.data() + std::size_t(i) * size;
            readable = t && !t->is_audio() && block < disc.layout().leadout() &&
                       (size == 2048   ? disc.read_user_data(std::int32_t(block), to)
                        : size == 2340 ? disc.read_raw_no_sync(std::int32_t(block), to)
                                       : disc.read_frame(std::int32_t(block), to));
            if (!readable && why.empty())
                why = fmt::format("block {} is not a data block", block);
        }
        if (!readable)
            continue;
        if (std::memcmp(want.data(), data.data(), bytes) == 0)
            return {};
        if (size == kBlockFormats[0] || why.empty()) {
            const auto end = want.begin() + std::ptrdiff_t(bytes);
            const auto diff = std::mismatch(want.begin(), end, data.begin());
            why = fmt::format("byte {} is 0x{:02X}, the disc's {}-byte blocks hold 0x{:02X}",
                              diff.second - data.begin(), *diff.second, size, *diff.first);
        }
    }
    return why;
}

class Run {
  public:
    Run(Bench& b, const std::uint8_t* data, std::size_t size)
        : b_(b), rig_(*b.rig), m_(rig_.machine()), in_(data, size) {}

    std::string go() {
        for (unsigned n = 0; n < kMaxSteps && !in_.empty() && problem_.empty(); ++n)
            step(in_.byte());
        if (problem_.empty())
            finish();
        if (problem_.empty() && !m_.faults().empty())
            fail("port-driver fault: " + m_.faults().front().what);
        return problem_.empty() ? std::string() : problem_ + "; steps:" + log_;
    }
    const std::string& steps() const { return log_; }

  private:
    struct Running {
        platform::RequestId id;
        platform::ScsiRequest request;
        const devices::Disc* disc;  // in the drive when submitted
        unsigned swaps;             // the drive's disc changes by then
        platform::Nanos allowance;
    };

    void fail(std::string what) {
        if (problem_.empty())
            problem_ = std::move(what);
    }

    devices::CdromDrive* drive_of(std::uint8_t target) {
        return target < rig_.drive_count() ? &rig_.drive(target) : nullptr;
    }

    platform::Nanos running_allowance() const {
        platform::Nanos sum = 0;
        for (const Running& r : running_)
            sum += r.allowance;
        return sum;
    }

    void step(std::uint8_t s) {
        switch (s % 8) {
            case 0:
            case 7:
                request(s, true);
                break;
            case 1:
                request(s, false);
                break;
            case 2:
                srb_function(s);
                break;
            case 3:
                drive_fault((s >> 3) & 1);
                break;
            case 4:
                hands(s);
                break;
            case 5: {
                const platform::Nanos n = in_.byte();
                const platform::Nanos t = n < 0x80 ? (n + 1) * 2 * platform::kMillisecond
                                                   : (n - 0x7F) * 20 * platform::kMicrosecond;
                log_ += fmt::format(" [{} us]", t / platform::kMicrosecond);
                m_.run_for(t);
                break;
            }
            default:
                log_ += " [wait]";
                complete_running();
                break;
        }
    }

    void request(std::uint8_t s, bool wait) {
        const std::uint8_t flags = in_.byte();
        platform::ScsiRequest r;
        r.target = std::uint8_t((flags & 1) | ((s >> 2) & 2));
        r.with_sense_buffer = !(flags & 4);
        r.timeout_seconds = 1 + (flags >> 3);
        r.cdb.resize(1 + in_.byte() % 16);
        for (auto& b : r.cdb)
            b = in_.byte();
        const std::uint32_t length = in_.word();
        if (flags & 2) {
            r.direction = platform::DataDirection::Out;
            r.out_data.resize(length % 512);
            for (auto& b : r.out_data)
                b = in_.byte();
            r.length = std::uint32_t(r.out_data.size());
        } else {
            r.direction = length ? platform::DataDirection::In : platform::DataDirection::None;
            r.length = length;
        }
        log_ += fmt::format(" [{}{} {:02X}{}]", wait ? "" : "run ", r.target, fmt::join(r.cdb, " "),
                            r.length ? fmt::format(" len {}", r.length) : "");
        submit(std::move(r), wait);
    }

    // Submits the request and notes what its drive holds by then.
    Running running(platform::ScsiRequest r, platform::Nanos allowance) {
        const std::uint8_t target = r.target;
        devices::CdromDrive* d = drive_of(target);
        const platform::RequestId id = m_.submit(r);
        return {id, std::move(r), d ? d->disc() : nullptr, d ? swaps_[target] : 0, allowance};
    }

    void submit(platform::ScsiRequest r, bool wait) {
        const platform::Nanos allowance =
            platform::Nanos(r.timeout_seconds) * platform::kSecond + kSlack;
        Running run = running(std::move(r), allowance);
        if (!wait) {
            running_.push_back(std::move(run));
            return;
        }
        run.allowance += running_allowance();
        m_.wait(run.id, run.allowance);
        if (m_.outstanding(run.id)) {
            fail("a request did not complete in time");
            return;
        }
        check(run, m_.take(run.id));
    }

    void srb_function(std::uint8_t s) {
        platform::ScsiRequest r;
        r.target = (s >> 5) & 1;
        switch ((s >> 3) % 4) {
            case 0:
                r.function = SRB_FUNCTION_ABORT_COMMAND;
                if (!running_.empty()) {
                    r.abort_target = running_.back().id;
                    r.target = running_.back().request.target;
                }
                break;
            case 1:
                r.function = SRB_FUNCTION_ABORT_COMMAND;
                break;
            case 2:
                r.function = SRB_FUNCTION_RESET_DEVICE;
                break;
            default:
                r.function = SRB_FUNCTION_RESET_BUS;
                break;
        }
        log_ += fmt::format(" [srb {:02X} {}{}]", r.function, r.target,
                            r.abort_target ? " of the newest" : "");
        submit(r, true);
    }

    void drive_fault(unsigned index) {
        devices::CdromDrive::Faults& f = rig_.drive(index).faults();
        const std::uint8_t which = in_.byte(), p = in_.byte();
        log_ += fmt::format(" [fault {} {:02X} on {}]", which % 16, p, index);
        switch (which % 16) {
            case 0:
                f.fail_next_commands(1 + p % 4, error(index));
                break;
            case 1: {
                const std::uint8_t code = error(index);
                f.fail_opcode(p, code, 1 + in_.byte() % 4);
                break;
            }
            case 2:
                f.lose_next_results(1 + p % 2);
                break;
            case 3:
                f.lose_results_of(p, 1);
                break;
            case 4:
                // 0.1 to 25.6 ms: up to where the fuzz build's driver stops polling for the
                // attention after a reset (25,000 polls, one bus access a microsecond); 0xFF
                // past the end of any build's polls, an input's slowest step.
                f.set_reset_attention_delay(p == 0xFF ? 6 * platform::kSecond
                                                      : (platform::Nanos(p) + 1) * 100 *
                                                            platform::kMicrosecond);
                break;
            case 5:
                f.raise_spurious_attention(attention_code(p),
                                           platform::Nanos(in_.byte()) * platform::kMillisecond);
                break;
            case 6:
                f.change_medium_during_read(p % 8, p & 8 ? b_.discs[1 - index] : nullptr);
                ++swaps_[index];
                break;
            case 7:
                f.cut_block_short(p % 8, std::uint32_t(in_.byte()) * 9);
                break;
            case 8:
                f.set_refuse_double_speed(p & 1);
                break;
            case 9:
                f.set_drive_gone(p & 1);
                break;
            case 10: {
                const unsigned one_in = 2 + in_.byte() % 16;
                f.fail_randomly(p, one_in, error(index));
                break;
            }
            case 11:
                f.set_stuck_attention(p & 1);
                break;
            default:
                f.clear();
                break;
        }
    }

    // An error code for drive `index` from the next input byte. A drive that answers "no disc"
    // (0x21) with the disc in is believed until the disc comes out and back, which no driver
    // can tell apart: the end puts such a drive's disc back in.
    std::uint8_t error(unsigned index) {
        const std::uint8_t code = error_code(in_.byte());
        if (code == kNoDisc)
            told_no_disc_[index] = true;
        return code;
    }

    void hands(std::uint8_t s) {
        const unsigned index = (s >> 3) & 1;
        devices::CdromDrive& d = rig_.drive(index);
        ++swaps_[index];
        switch ((s >> 4) % 4) {
            case 0:
                log_ += fmt::format(" [remove {}]", index);
                d.remove();
                break;
            case 1:
                log_ += fmt::format(" [insert own {}]", index);
                d.insert(b_.discs[index]);
                break;
            case 2:
                log_ += fmt::format(" [insert other {}]", index);
                d.insert(b_.discs[1 - index]);
                break;
            default:
                log_ += fmt::format(" [eject {}]", index);
                d.press_eject();
                break;
        }
    }

    void complete_running() {
        m_.run_until_idle(running_allowance());
        for (const Running& r : running_) {
            if (m_.outstanding(r.id)) {
                fail("a request left running never completed");
                return;
            }
            check(r, m_.take(r.id));
        }
        running_.clear();
    }

    static std::string name(const Running& run) {
        return fmt::format("request {} ({:02X})", run.id, fmt::join(run.request.cdb, " "));
    }

    void check(const Running& run, const platform::ScsiResult& res) {
        const platform::ScsiRequest& r = run.request;
        if (res.completed_at - res.submitted_at > run.allowance)
            fail(fmt::format("{} took {} ms", name(run),
                             (res.completed_at - res.submitted_at) / platform::kMillisecond));
        if (res.transferred > r.length)
            fail(fmt::format("{} moved {} bytes into {}", name(run), res.transferred, r.length));
        if (res.scsi_status == SCSISTAT_GOOD && res.status() == SRB_STATUS_ERROR)
            fail(name(run) + " failed with SRB ERROR and SCSI status GOOD");
        if (res.ok() && res.scsi_status != SCSISTAT_GOOD)
            fail(fmt::format("{} succeeded with SCSI status 0x{:02X}", name(run), res.scsi_status));
        if (res.scsi_status == SCSISTAT_CHECK_CONDITION && r.with_sense_buffer &&
            res.sense.size() < 14)
            fail(name(run) + " reported CHECK CONDITION without sense data");
        if (r.function == SRB_FUNCTION_EXECUTE_SCSI && r.direction == platform::DataDirection::In)
            check_read(run, res);
    }

    // READ(6) and READ(10): what they report moved is the disc's.
    void check_read(const Running& run, const platform::ScsiResult& res) {
        std::uint8_t c[16] = {};
        std::copy(run.request.cdb.begin(), run.request.cdb.end(), c);
        std::int64_t lba;
        std::uint32_t blocks;
        if (c[0] == 0x08) {
            lba = (c[1] & 0x1F) << 16 | c[2] << 8 | c[3];
            blocks = c[4] ? c[4] : 256;
        } else if (c[0] == 0x28) {
            lba = std::int64_t(std::uint32_t(c[2]) << 24 | c[3] << 16 | c[4] << 8 | c[5]);
            blocks = std::uint32_t(c[7] << 8 | c[8]);
        } else {
            return;
        }
        // A failed command that leaves the count at the whole buffer says nothing about what
        // moved (the driver refuses commands so); a smaller count is what it moved.
        if (!res.ok() && res.transferred >= run.request.length)
            return;
        const std::uint32_t n = std::min<std::uint32_t>(res.transferred, res.data.size());
        if (n == 0 || run.request.target >= rig_.drive_count())
            return;
        // The disc it was submitted to, or any disc that may have been in the drive since: when
        // the disc changed meanwhile, or when none was in (a disc on a closing tray arrives
        // while the request waits behind others).
        std::array<const devices::Disc*, 2> discs = {run.disc, nullptr};
        if (swaps_[run.request.target] != run.swaps || !run.disc)
            discs = {b_.discs[0].get(), b_.discs[1].get()};
        std::string e = "there was no disc";
        for (const devices::Disc* disc : discs) {
            if (!disc)
                continue;
            e = check_read_bytes(*disc, lba, blocks, res.data, n);
            if (e.empty())
                return;
        }
        fail(fmt::format("{} reported {} with {} bytes moved, not the disc's: {}", name(run),
                         rig::srb_status_name(res.srb_status), n, e));
    }

    // The faults lifted: nothing stays outstanding; then each drive's own disc back in (an
    // eject may have run last), and each drive comes back.
    void finish() {
        for (std::size_t i = 0; i < rig_.drive_count(); ++i)
            rig_.drive(i).faults().clear();
        complete_running();
        if (!problem_.empty())
            return;
        if (m_.outstanding_count()) {
            fail("requests outstanding at the end");
            return;
        }
        for (std::size_t i = 0; i < rig_.drive_count(); ++i)
            if (rig_.drive(i).disc() != b_.discs[i].get() || told_no_disc_[i])
                rig_.drive(i).insert(b_.discs[i]);
        for (std::uint8_t t = 0; t < rig_.drive_count() && problem_.empty(); ++t)
            comes_back(t);
    }

    platform::ScsiResult quick(const std::vector<std::uint8_t>& cdb, std::uint8_t target,
                               std::uint32_t in = 0, const std::vector<std::uint8_t>& out = {}) {
        platform::ScsiRequest r = rig_.request(cdb, in, target);
        if (!out.empty()) {
            r.direction = platform::DataDirection::Out;
            r.out_data = out;
            r.length = std::uint32_t(out.size());
        }
        Running run = running(std::move(r), 10 * platform::kSecond + kSlack);
        m_.wait(run.id, run.allowance);
        if (m_.outstanding(run.id)) {
            fail(fmt::format("drive {}: a request did not complete after the faults were lifted",
                             target));
            return {};
        }
        platform::ScsiResult res = m_.take(run.id);
        check(run, res);
        return res;
    }

    // As a class driver and a file system would: TEST UNIT READY every 250 ms (START UNIT
    // when it says the unit is stopped) and a read, until the read returns the disc's block.
    // TEST UNIT READY alone may keep saying "medium not present" after a failed spin-down or
    // spin-up (nothing is known of the disc then, and it does not bring the drive up); the
    // read does.
    void comes_back(std::uint8_t t) {
        static const std::vector<std::uint8_t> tur = {0x00, 0, 0, 0, 0, 0},
                                               read = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0},
                                               select = {0x15, 0x10, 0, 0, 12, 0},
                                               to_2048 = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x08, 0x00},
                                               start = {0x1B, 0, 0, 0, 0x01, 0},  // START UNIT
            pause = {0x4B, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        std::string last;
        for (int i = 0; i < 120 && problem_.empty(); ++i) {
            const platform::ScsiResult ready = quick(tur, t);
            if (ready.sense_key() == 0x02 && ready.asc() == 0x04)
                quick(start, t);
            platform::ScsiResult r = quick(read, t, 2048);
            // A host may have set raw blocks: 2048-byte blocks again, and once more.
            if (r.sense_key() == 0x05 && quick(select, t, 0, to_2048).ok())
                r = quick(read, t, 2048);
            if (r.ok() && r.transferred == 2048)
                return;
            // Reads are refused while audio plays (a play may run for minutes): a player's
            // pause ends it.
            if (ready.ok() && r.sense_key() == 0x02 && r.asc() == 0x04)
                quick(pause, t);
            last = fmt::format("TEST UNIT READY {} {:X}/{:02X}/{:02X}, READ {} {:X}/{:02X}/{:02X}",
                               rig::srb_status_name(ready.srb_status), ready.sense_key(),
                               ready.asc(), ready.ascq(), rig::srb_status_name(r.srb_status),
                               r.sense_key(), r.asc(), r.ascq());
            m_.run_for(250 * platform::kMillisecond);
        }
        fail(fmt::format("drive {} does not come back after the faults were lifted: {}", t, last));
    }

    Bench& b_;
    rig::Rig& rig_;
    platform::Machine& m_;
    Input in_;
    std::vector<Running> running_;
    unsigned swaps_[2] = {0, 0};
    bool told_no_disc_[2] = {false, false};
    std::string log_, problem_;
};

}  // namespace cdb_fuzz

inline std::string cdb_one(const std::uint8_t* data, std::size_t size) {
    cdb_fuzz::Bench& b = cdb_fuzz::bench();
    return from_checkpoint(*b.rig, b.start, [&] {
        cdb_fuzz::Run run(b, data, size);
        std::string problem = run.go();
        // KOVA_FUZZ_STEPS=1 prints what each input did (a replayed corpus file, say).
        if (std::getenv("KOVA_FUZZ_STEPS"))
            std::fprintf(stderr, "steps:%s\n", run.steps().c_str());
        return problem;
    });
}

}  // namespace kova::fuzz
