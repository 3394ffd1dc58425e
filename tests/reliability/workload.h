// Seeded random workloads against the whole stack (port driver, driver, drive models, discs)
// with faults injected into the drives on purpose. One seed reproduces one run, port access for
// port access. Every request is checked as it completes:
//   - it completes, exactly once (the port driver records a fault otherwise), within a bound
//     of virtual time (the port driver's time-out and bus reset included);
//   - a successful read returns the disc's bytes, every one of them; a failed request says so
//     with an SRB status, and a CHECK CONDITION carries sense data with a sense key;
//   - bytes a request reports as transferred are the disc's bytes even when it failed;
//   - nothing is written past a buffer (the port driver's guard zones);
//   - answers that cannot change (INQUIRY, READ CAPACITY, READ TOC, MODE SENSE of one disc)
//     do not change across faults and resets.
// At the end the faults are lifted and every drive must come back and read correctly.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/synthetic_disc.h"
#include "miniport/scsiport.h"
#include "tools/cdb.h"
#include "tools/rig.h"

namespace kova::reliability {

// splitmix64: fully defined by the seed on every platform and standard library.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    std::uint32_t below(std::uint32_t n) { return n ? std::uint32_t(next() % n) : 0; }
    std::uint32_t between(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
    bool one_in(std::uint32_t n) { return n && below(n) == 0; }
    // Index into `weights`, drawn in proportion to them.
    template <std::size_t N>
    std::size_t pick(const unsigned (&weights)[N]) {
        unsigned total = 0;
        for (unsigned w : weights)
            total += w;
        unsigned r = below(total);
        for (std::size_t i = 0; i < N; ++i) {
            if (r < weights[i])
                return i;
            r -= weights[i];
        }
        return N - 1;
    }

  private:
    std::uint64_t state_;
};

struct WorkloadOptions {
    std::uint64_t seed = 1;
    unsigned drives = 1;        // 1 or 2; with 2, requests go to both before any wait
    unsigned operations = 300;  // steps; a step is one request per drive, or a reset
    unsigned fault_one_in = 5;  // a drive fault is armed before a step with this odds; 0 none
    bool disruptions = true;    // aborts and device / bus resets
    std::uint32_t data_blocks = 3000;
    // Without faults every request must succeed, except for what the run itself provoked
    // (the unit attention after a reset, an aborted read, a read into the audio track).
    bool strict() const { return fault_one_in == 0; }
};

// What a broken promise cost the user, for counting them over many runs.
enum class Breach : std::uint8_t {
    Lost,     // a request never handed back, or a good read whose bytes did not all arrive
    Doubled,  // a request completed twice, or one completed that was not outstanding
    Corrupt,  // bytes or answers wrong (reported as moved), or written past a buffer
    Hung,     // a request past its bound, or a drive that does not come back
    Other,    // an unclear failure, or one a run without faults did not provoke
};
inline constexpr std::array<const char*, 5> kBreachNames = {"lost", "doubled", "corrupt", "hung",
                                                            "other"};

struct WorkloadReport {
    std::vector<std::string> violations;
    std::array<unsigned, kBreachNames.size()> breaches{};  // violations by Breach
    std::vector<std::string> log;  // one line per request and per injected fault
    std::uint64_t digest = 0;      // of every outcome, the final virtual time and port count
    unsigned requests = 0, succeeded = 0, failed = 0, reads_ok = 0, faults_injected = 0;
    std::map<std::string, unsigned> faults;  // injected, by kind ("error result 0x30", ...)
    unsigned aborts = 0, device_resets = 0, bus_resets = 0;  // asked for by the workload
    unsigned timeouts = 0;  // requests the port driver timed out (then reset the bus)
    std::uint64_t bytes_verified = 0;
    platform::Nanos virtual_time = 0;
    std::map<std::string, unsigned> failures;  // "READ: ERROR MEDIUM ERROR ..." -> count

    unsigned count(Breach b) const { return breaches[unsigned(b)]; }
    void add(Breach b, std::string what) {
        ++breaches[unsigned(b)];
        violations.push_back(fmt::format("{}: {}", kBreachNames[unsigned(b)], what));
    }

    // The violations with the last lines of the log and how to reproduce the run.
    std::string explain(std::uint64_t seed, std::size_t tail = 40) const {
        if (const char* t = std::getenv("KOVA_LOG_LINES"))
            tail = std::strtoul(t, nullptr, 0);
        std::string s;
        for (const auto& v : violations)
            s += "  " + v + "\n";
        s += fmt::format("last {} log lines:\n", std::min(tail, log.size()));
        for (std::size_t i = log.size() > tail ? log.size() - tail : 0; i < log.size(); ++i)
            s += "    " + log[i] + "\n";
        s += fmt::format("reproduce: KOVA_SEED={} (see docs/reliability.md)\n", seed);
        return s;
    }
};

class Workload {
  public:
    explicit Workload(WorkloadOptions options)
        : o_(options), rng_(options.seed), hands_(~options.seed) {
        rig::RigOptions ro;
        ro.discs.clear();
        for (unsigned d = 0; d < o_.drives; ++d) {
            std::uint32_t disc_seed = std::uint32_t(o_.seed * 2 + d + 1);
            disc_seeds_.push_back(disc_seed);
            discs_.push_back(
                devices::SyntheticDiscBuilder()
                    .data_track(std::int32_t(o_.data_blocks), devices::TrackMode::Mode1, disc_seed)
                    .audio_track(20.0)
                    .build());
        }
        ro.discs = discs_;
        const auto& tracks = ro.discs[0]->layout().tracks;
        audio_start_ = tracks.at(1).start;
        audio_end_ = tracks.at(1).start + tracks.at(1).length;
        rig_ = std::make_unique<rig::Rig>(std::move(ro));
        disturbed_.assign(o_.drives, true);  // the discs were just inserted
        playing_until_.assign(o_.drives, 0);
        disturbed_at_.assign(o_.drives, 0);
        set_up_.assign(o_.drives, false);
    }

    rig::Rig& rig() { return *rig_; }

    WorkloadReport run() {
        if (!rig_->adapter_found()) {
            report_.add(Breach::Other, "the driver found no adapter");
            return report_;
        }
        for (unsigned step = 0; step < o_.operations && report_.violations.size() < 5; ++step)
            run_step(step);
        recover();
        report_.virtual_time = rig_->machine().clock().now();
        mix(report_.virtual_time);
        mix(rig_->machine().bus().access_count());
        report_.digest = digest_;
        return report_;
    }

  private:
    enum class Kind : std::uint8_t {
        Read,
        ReadIntoAudio,
        TestUnitReady,
        ReadToc,
        ReadCapacity,
        SubChannel,
        Inquiry,
        ModeSense,
        PlayAudio,
        AbortRead,
        DeviceReset,
        BusReset,
    };
    static const char* name(Kind k) {
        static const char* const names[] = {"READ",     "READ into audio", "TEST UNIT READY",
                                            "READ TOC", "READ CAPACITY",   "READ SUB-CHANNEL",
                                            "INQUIRY",  "MODE SENSE",      "PLAY AUDIO MSF",
                                            "ABORT",    "RESET DEVICE",    "RESET BUS"};
        return names[unsigned(k)];
    }

    // One request in flight and what its completion must satisfy.
    struct Pending {
        Kind kind = Kind::TestUnitReady;
        std::uint8_t target = 0;
        platform::RequestId id = 0;
        std::uint32_t lba = 0, blocks = 0;
        std::uint32_t length = 0;
        std::string what;        // for the log
        std::string stable_key;  // non-empty: the answer must not change
        bool may_fail = false;   // strict runs: a failure is expected or allowed
    };

    static constexpr std::uint32_t kTimeoutSeconds = 10;
    // A request may take its time-out, then the port driver's bus reset and the drive's
    // bring-up (reset, spin-up, TOC) for the request that follows it in the queue.
    static constexpr platform::Nanos kBound =
        2 * kTimeoutSeconds * platform::kSecond + 30 * platform::kSecond;

    void mix(std::uint64_t v) {
        digest_ ^= v + 0x9E3779B97F4A7C15ull + (digest_ << 6) + (digest_ >> 2);
    }

    void log(std::string line) {
        report_.log.push_back(
            fmt::format("[{:>10.3f} ms] {}", double(rig_->machine().clock().now()) / 1e6, line));
    }

    void violation(const Pending& p, Breach b, const std::string& what) {
        report_.add(b, fmt::format("request {} ({}, target {}): {}", p.id, p.what, p.target, what));
        log("VIOLATION: " + what);
    }

    // The port driver's faults: completions of what was not outstanding, writes outside what a
    // request owns, or other broken rules of the interface.
    static Breach port_fault_breach(const std::string& what) {
        for (const char* doubled : {"already completed", "not outstanding", "never issued"})
            if (what.find(doubled) != std::string::npos)
                return Breach::Doubled;
        for (const char* corrupt : {"write past", "modified after completion", "grew from"})
            if (what.find(corrupt) != std::string::npos)
                return Breach::Corrupt;
        return Breach::Other;
    }

    // ---- building requests ----------------------------------------------------------------

    Kind choose_kind(bool solo_allowed) {
        static const unsigned weights[] = {36, 3, 8, 8, 5, 6, 4, 6, 5, 6, 3, 2};
        for (;;) {
            Kind k = Kind(rng_.pick(weights));
            bool disruptive = k == Kind::AbortRead || k == Kind::DeviceReset || k == Kind::BusReset;
            if (disruptive && (!o_.disruptions || !solo_allowed))
                continue;
            return k;
        }
    }

    static std::vector<std::uint8_t> read_cdb(bool six, std::uint32_t lba, std::uint32_t n) {
        return six ? cdb::read6(lba, std::uint8_t(n)) : cdb::read10(lba, std::uint16_t(n));
    }

    platform::ScsiRequest scsi(std::uint8_t target, std::vector<std::uint8_t> cdb,
                               std::uint32_t length) {
        platform::ScsiRequest r = rig_->request(cdb, length, target);
        r.timeout_seconds = kTimeoutSeconds;
        return r;
    }

    std::uint32_t read_length() {
        static const unsigned weights[] = {30, 30, 20, 12, 8};
        switch (rng_.pick(weights)) {
            case 0:
                return 1;
            case 1:
                return rng_.between(2, 4);
            case 2:
                return rng_.between(5, 16);
            case 3:
                return rng_.between(17, 40);
            default:
                return rng_.between(41, 64);
        }
    }

    // A request of `kind` for `target`, submitted; nullopt for the kinds that are not one SRB.
    Pending submit(Kind kind, std::uint8_t target) {
        Pending p;
        p.kind = kind;
        p.target = target;
        platform::ScsiRequest r;
        switch (kind) {
            case Kind::Read: {
                p.blocks = read_length();
                p.lba = rng_.below(o_.data_blocks - p.blocks + 1);
                p.length = p.blocks * 2048;
                // Now and then a buffer shorter than the blocks asked for.
                if (!recovering_ && rng_.one_in(12)) {
                    p.length -= rng_.between(1, 2047);
                    p.may_fail = true;
                }
                bool six = p.lba < (1u << 21) && rng_.one_in(4);
                r = scsi(target, read_cdb(six, p.lba, p.blocks), p.length);
                p.what = fmt::format("READ({}) lba {} x{} into {} bytes", six ? 6 : 10, p.lba,
                                     p.blocks, p.length);
                break;
            }
            case Kind::ReadIntoAudio: {
                p.blocks = rng_.between(2, 8);
                p.lba = o_.data_blocks - rng_.between(1, p.blocks - 1);
                p.length = p.blocks * 2048;
                p.may_fail = true;
                r = scsi(target, read_cdb(false, p.lba, p.blocks), p.length);
                p.what = fmt::format("READ(10) lba {} x{} across the end of the data track", p.lba,
                                     p.blocks);
                break;
            }
            case Kind::TestUnitReady:
                r = scsi(target, cdb::test_unit_ready(), 0);
                p.what = "TEST UNIT READY";
                break;
            case Kind::ReadToc: {
                static const std::uint32_t lengths[] = {4, 12, 20, 100, 804};
                std::uint32_t alloc = lengths[rng_.below(5)];
                bool msf = rng_.one_in(2);
                bool session = rng_.one_in(4);
                std::uint8_t start = session ? 0 : std::uint8_t(rng_.below(3));
                p.length = rng_.one_in(4) ? rng_.between(1, alloc) : alloc;
                r = scsi(target, cdb::read_toc(msf, start, std::uint16_t(alloc), session ? 1 : 0),
                         p.length);
                p.what = fmt::format("READ TOC msf {} {} start {} alloc {} into {}", msf,
                                     session ? "session" : "tracks", start, alloc, p.length);
                p.stable_key = p.what;
                break;
            }
            case Kind::ReadCapacity:
                p.length = 8;
                r = scsi(target, cdb::read_capacity(), 8);
                p.what = "READ CAPACITY";
                p.stable_key = p.what;
                break;
            case Kind::SubChannel: {
                std::uint8_t format = std::uint8_t(rng_.between(1, 3));
                // The drive's answers come in 16 or 24 bytes; any other length cuts them.
                std::uint32_t alloc = rng_.one_in(2) ? 16 : 24;
                if (rng_.one_in(8)) {
                    alloc = rng_.between(1, 48);
                }
                p.length = alloc;
                const bool msf = rng_.one_in(2);
                r = scsi(target,
                         cdb::read_sub_channel(format, std::uint16_t(alloc), msf,
                                               std::uint8_t(format == 3 ? 2 : 0)),
                         alloc);
                p.what = fmt::format("READ SUB-CHANNEL format {} alloc {}", format, alloc);
                break;
            }
            case Kind::Inquiry: {
                std::uint8_t alloc = std::uint8_t(rng_.between(5, 96));
                p.length = rng_.one_in(3) ? rng_.between(1, alloc) : alloc;
                r = scsi(target, cdb::inquiry(alloc), p.length);
                p.what = fmt::format("INQUIRY alloc {} into {}", alloc, p.length);
                p.stable_key = p.what;  // any allocation length is good, cut at the buffer
                break;
            }
            case Kind::ModeSense: {
                static const std::uint8_t pages[] = {0x01, 0x0E, 0x3F};
                std::uint8_t page = pages[rng_.below(3)];
                bool dbd = rng_.one_in(2);
                std::uint8_t alloc = std::uint8_t(rng_.between(4, 255));
                p.length = alloc;
                r = scsi(target, {0x1A, std::uint8_t(dbd ? 0x08 : 0), page, 0, alloc, 0}, alloc);
                p.what = fmt::format("MODE SENSE page 0x{:02X} dbd {} alloc {}", page, dbd, alloc);
                p.stable_key = p.what;
                break;
            }
            case Kind::PlayAudio: {
                std::int32_t start =
                    audio_start_ +
                    std::int32_t(rng_.below(std::uint32_t(audio_end_ - audio_start_ - 60)));
                std::int32_t end = start + std::int32_t(rng_.between(5, 40));
                devices::Msf s = devices::lba_to_msf(start), e = devices::lba_to_msf(end);
                r = scsi(target, cdb::play_audio_msf(s, e), 0);
                p.what = fmt::format("PLAY AUDIO MSF {}..{}", start, end);
                p.blocks = std::uint32_t(end - start);
                break;
            }
            default:
                throw std::logic_error("not a single request");
        }
        p.id = rig_->machine().submit(r);
        ++report_.requests;
        return p;
    }

    Pending submit_function(std::uint8_t function, std::uint8_t target, Kind kind,
                            platform::RequestId abort_target = 0) {
        platform::ScsiRequest r;
        r.function = function;
        r.target = target;
        r.abort_target = abort_target;
        r.timeout_seconds = kTimeoutSeconds;
        Pending p;
        p.kind = kind;
        p.target = target;
        p.what = name(kind);
        p.may_fail = true;
        p.id = rig_->machine().submit(r);
        ++report_.requests;
        return p;
    }

    // ---- faults ----------------------------------------------------------------------------

    void maybe_inject(std::uint8_t target, Kind next) {
        maybe_swap_by_hand(target);
        if (!o_.fault_one_in || !rng_.one_in(o_.fault_one_in))
            return;
        auto& f = rig_->drive(target).faults();
        bool read = next == Kind::Read || next == Kind::ReadIntoAudio || next == Kind::AbortRead;
        static const unsigned weights[] = {5, 3, 3, 3, 3, 2};
        std::string what, kind;
        switch (rng_.pick(weights)) {
            case 0: {
                static const std::uint8_t codes[] = {0x30, 0x22, 0x2D, 0x24,
                                                     0x10, 0x11, 0x21, 0x23};
                std::uint8_t code = codes[rng_.below(8)];
                f.fail_next_commands(1, code);
                what = fmt::format("error result 0x{:02X} for the next command", code);
                kind = fmt::format("error result 0x{:02X}", code);
                break;
            }
            case 1:
                f.lose_next_results(1);
                what = "the next result is lost";
                kind = "result never sent";
                break;
            case 2: {
                static const std::uint8_t codes[] = {0x24, 0x27, 0x62, 0x80, 0x90, 0x94};
                std::uint8_t code = codes[rng_.below(6)];
                platform::Nanos delay = rng_.below(300) * platform::kMillisecond;
                f.raise_spurious_attention(code, delay);
                what = fmt::format("spurious attention 0x{:02X} in {} ms", code,
                                   delay / platform::kMillisecond);
                kind = fmt::format("spurious attention 0x{:02X}", code);
                break;
            }
            case 3:
                if (!read)
                    return;
                {
                    unsigned after = rng_.below(8);
                    f.change_medium_during_read(after);
                    what = fmt::format("medium change after {} blocks of the next read", after);
                    kind = "medium change during a read";
                }
                break;
            case 4:
                if (!read)
                    return;
                {
                    unsigned block = rng_.below(8), bytes = rng_.below(2048);
                    f.cut_block_short(block, bytes);
                    what =
                        fmt::format("block {} of the next read cut after {} bytes", block, bytes);
                    kind = "block of a read cut short";
                }
                break;
            default: {
                platform::Nanos delay = rng_.below(3000) * platform::kMillisecond;
                f.set_reset_attention_delay(delay);
                what = fmt::format("reset attention {} ms late from now on", delay / 1000000);
                kind = "late reset attention";
                break;
            }
        }
        ++report_.faults_injected;
        ++report_.faults[kind];
        log(fmt::format("drive {} fault: {}", target, what));
    }

    // The user takes the disc out and puts it back: the tray closes a second later and the
    // drive loads the disc again, whatever the host is doing meanwhile. Drawn from a stream of
    // its own, so that each seed's requests and drive faults stay what they were.
    void maybe_swap_by_hand(std::uint8_t target) {
        if (!o_.fault_one_in || !hands_.one_in(12 * o_.fault_one_in))
            return;
        platform::Nanos delay = hands_.below(300) * platform::kMillisecond;
        rig_->machine().clock().schedule_in(
            delay, [this, target]() { rig_->drive(target).insert(discs_[target]); });
        ++report_.faults_injected;
        ++report_.faults["disc taken out and put back"];
        log(fmt::format("drive {} fault: disc taken out and put back by hand in {} ms", target,
                        delay / platform::kMillisecond));
    }

    // ---- checking completions ----------------------------------------------------------------

    bool bytes_match(const Pending& p, const platform::ScsiResult& r, std::uint32_t count) {
        std::uint8_t block[2048];
        for (std::uint32_t off = 0; off < count; off += 2048) {
            std::int32_t lba = std::int32_t(p.lba + off / 2048);
            if (lba >= std::int32_t(o_.data_blocks))
                return false;  // audio: never user data
            devices::synthetic_user_data(disc_seeds_[p.target], lba, block, 2048);
            std::uint32_t n = std::min<std::uint32_t>(2048, count - off);
            for (std::uint32_t i = 0; i < n; ++i)
                if (r.data[off + i] != block[i]) {
                    violation(
                        p, Breach::Corrupt,
                        fmt::format("byte {} (block {} offset {}) is 0x{:02X}, the disc "
                                    "holds 0x{:02X}{}",
                                    off + i, lba, i, r.data[off + i], block[i],
                                    r.ok() ? "" : " (failed request, in the reported transfer)"));
                    return false;
                }
        }
        report_.bytes_verified += count;
        return true;
    }

    void finish(Pending& p, const platform::ScsiResult& r) {
        platform::Machine& m = rig_->machine();
        mix(p.id);
        mix(r.srb_status);
        mix(r.scsi_status);
        mix(r.transferred);
        mix(r.sense_key() << 16 | r.asc() << 8 | r.ascq());
        mix(r.completed_at);
        std::string outcome = r.completed ? fmt::format("{} scsi 0x{:02X} moved {}",
                                                        rig::srb_status_name(r.srb_status),
                                                        r.scsi_status, r.transferred)
                                          : "NOT COMPLETE";
        if (r.completed && r.scsi_status == SCSISTAT_CHECK_CONDITION)
            outcome += ", " + rig::describe_sense(r.sense_key(), r.asc(), r.ascq());
        log(fmt::format("drive {} #{} {} -> {} (submitted {:.3f} ms, took {:.3f} ms)", p.target,
                        p.id, p.what, outcome, double(r.submitted_at) / 1e6,
                        r.completed ? double(r.completed_at - r.submitted_at) / 1e6 : -1.0));

        if (m.timeouts() > timeouts_seen_) {
            // The port driver timed a request out and reset the bus: allowed, and counted.
            report_.timeouts += unsigned(m.timeouts() - timeouts_seen_);
            timeouts_seen_ = m.timeouts();
            log(fmt::format("port driver time-out and bus reset ({} so far)", report_.timeouts));
            for (unsigned d = 0; d < o_.drives; ++d)
                disturb(d);
        }
        if (m.faults().size() > faults_seen_) {
            for (std::size_t i = faults_seen_; i < m.faults().size(); ++i)
                violation(p, port_fault_breach(m.faults()[i].what),
                          "port-driver fault: " + m.faults()[i].what);
            faults_seen_ = m.faults().size();
        }
        if (!r.completed) {
            violation(p, Breach::Hung,
                      fmt::format("not complete {} s after it was submitted",
                                  kBound / platform::kSecond));
            return;
        }
        // Any answer of the driver's own means it has set the drive up (a bus reset or a
        // time-out may hand back a request it never saw).
        if (r.status() != SRB_STATUS_NO_DEVICE && r.status() != SRB_STATUS_BUS_RESET &&
            r.status() != SRB_STATUS_TIMEOUT && r.status() != SRB_STATUS_COMMAND_TIMEOUT)
            set_up_[p.target] = true;
        if (r.completed_at - r.submitted_at > kBound)
            violation(p, Breach::Hung,
                      fmt::format("took {} ms", (r.completed_at - r.submitted_at) / 1000000));
        if (r.transferred > p.length)
            violation(p, Breach::Corrupt,
                      fmt::format("reports {} bytes moved into a {}-byte buffer", r.transferred,
                                  p.length));

        bool is_read = p.kind == Kind::Read || p.kind == Kind::ReadIntoAudio ||
                       (p.kind == Kind::AbortRead && p.blocks);
        if (r.ok()) {
            ++report_.succeeded;
            if (is_read) {
                if (p.kind == Kind::ReadIntoAudio)
                    violation(p, Breach::Corrupt,
                              "a read that runs into the audio track reported success");
                else if (r.transferred != p.length)
                    violation(p, Breach::Lost,
                              fmt::format("succeeded having moved {} of {} bytes", r.transferred,
                                          p.length));
                else if (bytes_match(p, r, r.transferred))
                    ++report_.reads_ok;
            }
            if (!p.stable_key.empty()) {
                std::string key = fmt::format("{}:{}", p.target, p.stable_key);
                std::vector<std::uint8_t> answer(r.data.begin(), r.data.begin() + r.transferred);
                auto [it, fresh] = answers_.emplace(key, answer);
                if (!fresh && it->second != answer)
                    violation(p, Breach::Corrupt,
                              "the answer differs from the one given earlier for the same disc");
            }
            if (p.kind == Kind::PlayAudio)  // the play runs on after the request, 75 frames/s
                playing_until_[p.target] =
                    r.completed_at + (p.blocks + 15) * platform::kSecond / 75;
            // INQUIRY runs with a unit attention pending and leaves it pending (as a SCSI
            // target must), so its success says nothing about one.
            if (p.kind == Kind::DeviceReset || p.kind == Kind::BusReset || p.kind == Kind::Inquiry)
                return;
            settle(p.target, r);
            return;
        }

        ++report_.failed;
        std::string reason = rig::srb_status_name(r.srb_status);
        if (r.scsi_status == SCSISTAT_CHECK_CONDITION)
            reason += " " + rig::describe_sense(r.sense_key(), r.asc(), r.ascq());
        ++report_.failures[std::string(name(p.kind)) + ": " + reason];

        switch (r.status()) {
            case SRB_STATUS_ERROR:
                if (r.scsi_status != SCSISTAT_CHECK_CONDITION)
                    violation(p, Breach::Other,
                              fmt::format("failed with SRB ERROR but SCSI status 0x{:02X}",
                                          r.scsi_status));
                else if (r.sense.empty() || r.sense_key() == 0)
                    violation(p, Breach::Other, "CHECK CONDITION without a sense key");
                break;
            case SRB_STATUS_ABORTED:
            case SRB_STATUS_ABORT_FAILED:
            case SRB_STATUS_BUS_RESET:
            case SRB_STATUS_TIMEOUT:
            case SRB_STATUS_COMMAND_TIMEOUT:
            case SRB_STATUS_INVALID_REQUEST:
                break;
            case SRB_STATUS_NO_DEVICE:
                // The driver sets a drive up at its first request and gives up when the first
                // attention after the reset is not the reset's answer (a stray one): that
                // request fails and the next one tries again. Later, or without faults, the
                // drive is there.
                if (o_.strict() || set_up_[p.target])
                    violation(p, Breach::Other, "failed with an unclear status " + reason);
                break;
            default:
                violation(p, Breach::Other, "failed with an unclear status " + reason);
        }
        // A failed read that reports part of its data as moved must have moved the disc's bytes.
        if (is_read && r.transferred && r.transferred < p.length)
            bytes_match(p, r, r.transferred);

        if (o_.strict()) {
            bool unit_attention = r.status() == SRB_STATUS_ERROR && r.sense_key() == 0x06;
            // Reads are refused while audio plays.
            bool playing = r.sense_key() == 0x02 && r.asc() == 0x04 &&
                           r.submitted_at < playing_until_[p.target];
            bool reset = r.status() == SRB_STATUS_BUS_RESET && report_.timeouts;
            bool expected =
                p.may_fail || playing || reset || (unit_attention && disturbed_[p.target]);
            if (!expected)
                violation(p, Breach::Other, "failed in a run without faults: " + reason);
        }
        if (r.sense_key() == 0x06)
            settle(p.target, r);
    }

    // A reset of the drive happened: its next command may report it as a unit attention.
    void disturb(unsigned target) {
        disturbed_[target] = true;
        disturbed_at_[target] = rig_->machine().clock().now();
    }
    // The unit attention was reported, or a command submitted after the reset succeeded.
    void settle(unsigned target, const platform::ScsiResult& r) {
        if (r.submitted_at >= disturbed_at_[target])
            disturbed_[target] = false;
    }

    // ---- steps -----------------------------------------------------------------------------

    platform::ScsiResult wait(const Pending& p) { return rig_->machine().wait(p.id, kBound); }

    void run_step(unsigned step) {
        const bool two = o_.drives == 2;
        Kind first = choose_kind(true);
        if (first == Kind::AbortRead)
            return abort_step(std::uint8_t(rng_.below(o_.drives)));
        if (first == Kind::DeviceReset || first == Kind::BusReset)
            return reset_step(first, std::uint8_t(rng_.below(o_.drives)));

        std::vector<Pending> pending;
        std::uint8_t t0 = two ? std::uint8_t(rng_.below(2)) : 0;
        maybe_inject(t0, first);
        pending.push_back(submit(first, t0));
        if (two && rng_.below(4) != 0) {
            std::uint8_t t1 = std::uint8_t(1 - t0);
            Kind second = choose_kind(false);
            maybe_inject(t1, second);
            pending.push_back(submit(second, t1));
        }
        for (auto& p : pending)
            finish(p, wait(p));
        (void)step;
    }

    // A read on a drive (and with two drives, one on the other), then an abort of the first
    // after a random part of it has moved.
    void abort_step(std::uint8_t target) {
        maybe_inject(target, Kind::AbortRead);
        std::vector<Pending> pending;
        pending.push_back(submit(Kind::Read, target));
        pending.back().kind = Kind::AbortRead;
        pending.back().may_fail = true;
        pending.back().what = "aborted " + pending.back().what;
        if (o_.drives == 2 && rng_.one_in(2))
            pending.push_back(submit(Kind::Read, 1 - target));
        rig_->machine().run_for(rng_.below(400) * platform::kMillisecond);
        Pending abort = submit_function(SRB_FUNCTION_ABORT_COMMAND, target, Kind::AbortRead,
                                        pending.front().id);
        ++report_.aborts;
        platform::ScsiResult result = wait(abort);
        finish(abort, result);
        for (auto& p : pending)
            finish(p, wait(p));
        // An abort that cancelled the read reset the drive; one that failed (the read had
        // already completed) changed nothing, so no unit attention is due from it.
        if (!result.completed || result.status() != SRB_STATUS_ABORT_FAILED)
            disturb(target);
    }

    // A reset, now and then while requests are outstanding.
    void reset_step(Kind kind, std::uint8_t target) {
        std::vector<Pending> pending;
        if (rng_.one_in(2)) {
            for (unsigned d = 0; d < o_.drives; ++d) {
                if (kind == Kind::DeviceReset && d != target)
                    continue;
                pending.push_back(submit(Kind::Read, std::uint8_t(d)));
                pending.back().may_fail = true;
            }
            rig_->machine().run_for(rng_.below(300) * platform::kMillisecond);
        }
        maybe_inject(target, kind);
        ++(kind == Kind::BusReset ? report_.bus_resets : report_.device_resets);
        Pending reset = kind == Kind::BusReset
                            ? submit_function(SRB_FUNCTION_RESET_BUS, target, kind)
                            : submit_function(SRB_FUNCTION_RESET_DEVICE, target, kind);
        finish(reset, wait(reset));
        for (auto& p : pending)
            finish(p, wait(p));
        for (unsigned d = 0; d < o_.drives; ++d)
            if (kind == Kind::BusReset || d == target)
                disturb(d);
        for (unsigned d = 0; d < o_.drives; ++d)
            rig_->drive(d).faults().set_reset_attention_delay(0);
    }

    // The faults are lifted: every drive must become ready and read correctly again.
    void recover() {
        log("faults lifted");
        recovering_ = true;
        for (unsigned d = 0; d < o_.drives; ++d)
            rig_->drive(d).faults().clear();
        rig_->machine().run_for(platform::kSecond);  // any audio play ends
        for (unsigned d = 0; d < o_.drives; ++d) {
            std::uint8_t t = std::uint8_t(d);
            // TEST UNIT READY every 250 ms, as a class driver polls: a disc put back by hand
            // may still be loading (up to 3.3 s from the swap).
            bool ready = false;
            for (int i = 0; i < 40 && !ready; ++i) {
                Pending p = submit(Kind::TestUnitReady, t);
                p.may_fail = true;
                platform::ScsiResult r = wait(p);
                finish(p, r);
                ready = r.ok();
                if (!ready)
                    rig_->machine().run_for(250 * platform::kMillisecond);
            }
            Pending read = submit(Kind::Read, t);
            platform::ScsiResult r = wait(read);
            finish(read, r);
            if (!ready || !r.ok())
                violation(read, Breach::Hung,
                          "the drive did not come back after the faults were lifted");
        }
        rig_->machine().run_until_idle(kBound);
        if (rig_->machine().outstanding_count() != 0)
            report_.add(Breach::Lost, fmt::format("{} requests still outstanding at the end",
                                                  rig_->machine().outstanding_count()));
        for (std::size_t i = faults_seen_; i < rig_->machine().faults().size(); ++i)
            report_.add(port_fault_breach(rig_->machine().faults()[i].what),
                        "port-driver fault: " + rig_->machine().faults()[i].what);
    }

    WorkloadOptions o_;
    Random rng_;
    Random hands_;  // the user's hands (disc swaps), apart from the requests and faults
    std::unique_ptr<rig::Rig> rig_;
    std::vector<std::uint32_t> disc_seeds_;
    std::vector<devices::DiscPtr> discs_;
    std::int32_t audio_start_ = 0, audio_end_ = 0;
    std::vector<bool> disturbed_;
    std::vector<bool> set_up_;  // the driver has taken a request for the drive in
    std::vector<platform::Nanos> playing_until_, disturbed_at_;
    std::map<std::string, std::vector<std::uint8_t>> answers_;
    std::size_t faults_seen_ = 0;
    std::uint64_t timeouts_seen_ = 0;
    bool recovering_ = false;
    std::uint64_t digest_ = 0;
    WorkloadReport report_;
};

// The four workloads of the suite (tests/reliability/workload_test.cpp), which the long run
// (bench/reliability_long) runs at a larger scale.
enum class Suite : std::uint8_t {
    OneDriveFaulty,
    OneDriveFaultFree,
    TwoDrivesFaulty,
    TwoDrivesFaultFree
};
struct SuiteSpec {
    const char* name;
    unsigned drives;
    bool faults;
    unsigned operations;  // steps at scale 1
};
inline constexpr std::array<SuiteSpec, 4> kSuites = {{
    {"one-drive-faulty", 1, true, 250},
    {"one-drive-fault-free", 1, false, 120},
    {"two-drives-faulty", 2, true, 150},
    {"two-drives-fault-free", 2, false, 80},
}};

inline WorkloadOptions suite_options(Suite suite, std::uint64_t seed, unsigned operations) {
    const SuiteSpec& spec = kSuites[unsigned(suite)];
    WorkloadOptions o;
    o.seed = seed;
    o.drives = spec.drives;
    o.operations = operations;
    if (!spec.faults)
        o.fault_one_in = 0;
    return o;
}

// What a whole run must show besides its per-request checks; empty when it shows it.
inline std::vector<std::string> shortfalls(Suite suite, const WorkloadOptions& o,
                                           const WorkloadReport& r) {
    std::vector<std::string> s;
    // A run that failed nearly everything would satisfy every per-request check.
    if (r.succeeded <= r.failed)
        s.push_back(fmt::format("only {} of {} requests succeeded", r.succeeded, r.requests));
    if (r.reads_ok <= r.requests / 8)
        s.push_back(fmt::format("only {} good reads in {} requests", r.reads_ok, r.requests));
    if (suite == Suite::OneDriveFaulty && r.faults_injected <= o.operations / 10)
        s.push_back(
            fmt::format("only {} faults injected in {} steps", r.faults_injected, o.operations));
    // A drive without faults never leaves the port driver waiting for a time-out.
    if (!kSuites[unsigned(suite)].faults && r.timeouts != 0)
        s.push_back(fmt::format("{} port-driver time-outs in a run without faults", r.timeouts));
    return s;
}

// The seed to explore from the environment (KOVA_SEED), if any.
inline std::optional<std::uint64_t> seed_from_environment() {
    const char* s = std::getenv("KOVA_SEED");
    if (!s || !*s)
        return std::nullopt;
    return std::strtoull(s, nullptr, 0);
}

// Operations per run: KOVA_OPERATIONS overrides `fallback` (for longer explorations).
inline unsigned operations_from_environment(unsigned fallback) {
    const char* s = std::getenv("KOVA_OPERATIONS");
    return s && *s ? unsigned(std::strtoul(s, nullptr, 0)) : fallback;
}

}  // namespace kova::reliability
