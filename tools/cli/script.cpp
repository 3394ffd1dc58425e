/*
 * Turns a text with one step per line into checked steps, then plays them in order on one machine.
 * parse_script reads the whole text and hands each line's words to parse_step, so a mistyped last
 * line is reported before the first step runs. Runner numbers each request it submits, holds it in
 * pending_ until the machine is done with it, then moves it to finished_, where expect looks
 * results up. Results enter finished_ through collect alone, so an expect on a sent request needs
 * a step that collects, such as wait or settle, in between.
 */
#include "tools/cli/script.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include "miniport/kova.h"
#include "tools/cli/command.h"
#include "tools/cli/output.h"
#include "tools/sense.h"

namespace kova::cli {

namespace {

// parse_step and parse_expect look their verb up here with at(), so a verb that reports its usage
// needs an entry, or the user gets std::out_of_range in place of a usage message.
const std::map<std::string, std::string> kUsage = {
    {"cdb", "cdb HEX... [in=N] [out=HEX]"},
    {"send", "send HEX... [in=N] [out=HEX]"},
    {"abort", "abort [ID]"},
    {"reset-device", "reset-device"},
    {"reset-bus", "reset-bus"},
    {"target", "target N"},
    {"insert", "insert PATH|demo"},
    {"remove", "remove"},
    {"press-eject", "press-eject"},
    {"fault", "fault NAME [ARGS]"},
    {"wait", "wait SECONDS"},
    {"settle", "settle"},
    {"autosense", "autosense on|off"},
    {"expect", "expect [id=N] ok | sense K/AA/QQ | srb HEX | data HEX..."},
};

// Arguments each fault takes: minimum and maximum count.
const std::map<std::string, std::pair<std::size_t, std::size_t>> kFaults = {
    {"fail-next", {2, 2}},                  // COUNT CODE
    {"fail-opcode", {2, 3}},                // OPCODE CODE [COUNT]
    {"fail-randomly", {2, 3}},              // ONE_IN CODE [SEED]
    {"lose-next", {1, 1}},                  // COUNT
    {"lose-results-of", {1, 2}},            // OPCODE [COUNT]
    {"reset-attention-missing", {1, 1}},    // on|off
    {"reset-attention-delay", {1, 1}},      // SECONDS
    {"spurious-attention", {1, 2}},         // CODE [SECONDS]
    {"stuck-attention", {1, 1}},            // on|off
    {"medium-change-during-read", {1, 2}},  // AFTER_BLOCKS [PATH]
    {"drive-gone", {1, 1}},                 // on|off
    {"cut-block", {2, 2}},                  // INDEX BYTES
    {"refuse-double-speed", {1, 1}},        // on|off
    {"clear", {0, 0}},
};

// Marks a usage error whose text already carries the script name and line. It is still a
// UsageError to outer handlers, while Runner::run can tell it apart and not add a second prefix.
struct LineError : UsageError {
    using UsageError::UsageError;
};

// The match is exact, and anything else throws instead of counting as off, so a typing mistake
// cannot silently flip a setting.
bool on_off(const std::string& word) {
    if (word == "on")
        return true;
    if (word == "off")
        return false;
    throw UsageError("'" + word + "' is neither on nor off");
}

double parse_seconds(const std::string& word) {
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    // strtod stops at the first character it cannot use, so "0.5" passes while "5s" leaves end on
    // the "s" and is refused. The test is !(v >= 0) because a NaN fails every ordered comparison
    // and would slip past v < 0; infinity is caught by the upper limit.
    if (word.empty() || *end != 0 || !(v >= 0) || v > 1e6)
        throw UsageError("'" + word + "' is not a number of seconds (0 to 1000000)");
    return v;
}

// Rounds instead of truncating, since a decimal fraction is rarely exact in binary: 0.0015 gives
// 1500000. The largest value parse_seconds lets through, 1000000 seconds, becomes 10^15, which
// fits the 64-bit result of llround.
platform::Nanos nanos(double seconds) {
    return static_cast<platform::Nanos>(std::llround(seconds * 1e9));
}

unsigned parse_count(const std::string& word, const char* what) {
    const std::uint64_t v = parse_number(word, what);
    // The range is tested while the value is still 64 bits wide. With a 32-bit unsigned,
    // 4294967296 would otherwise wrap to 0 in the cast and pass for a valid count.
    if (v > std::numeric_limits<unsigned>::max())
        throw UsageError(fmt::format("{} '{}' is too large", what, word));
    return static_cast<unsigned>(v);
}

std::uint8_t parse_byte(const std::string& word, const char* what) {
    const std::uint64_t v = parse_number(word, what, true);
    // Tested before narrowing for the same reason as in parse_count: 256 would turn into 0.
    if (v > 0xFF)
        throw UsageError(fmt::format("{} '{}' is not a byte", what, word));
    return static_cast<std::uint8_t>(v);
}

// The hex words of a request, then in=N and out=HEX.
void parse_request(ScriptStep& step) {
    std::vector<std::string> hex;
    // Set by the first in= or out=. From then on a plain word is an error, so a stray byte after
    // the options cannot be taken for part of the CDB.
    bool options = false;
    for (const std::string& w : step.words) {
        if (w.rfind("in=", 0) == 0) {
            const std::uint64_t in = parse_number(w.substr(3), "in=");
            // Compared as 64 bits before the cast to 32, so a huge number is refused and does not
            // wrap to a small length.
            if (in > 0x100000)
                throw UsageError("in= is at most 1048576 bytes");
            step.in = static_cast<std::uint32_t>(in);
            options = true;
        } else if (w.rfind("out=", 0) == 0) {
            step.out = parse_hex({w.substr(4)}, "out=");
            if (step.out.size() > 0x100000)
                throw UsageError("out= is at most 1048576 bytes");
            options = true;
        } else if (options) {
            throw UsageError("CDB bytes come before in= and out=");
        } else {
            hex.push_back(w);
        }
    }
    step.cdb = parse_hex(hex, "the CDB");
    // Counts the parsed bytes, not the words. These are the lengths of the SCSI group 0, groups 1
    // and 2, and group 5 commands; the opcode itself is not checked against the length.
    if (step.cdb.size() != 6 && step.cdb.size() != 10 && step.cdb.size() != 12)
        throw UsageError(fmt::format("a CDB is 6, 10 or 12 bytes, not {}", step.cdb.size()));
    // in=0 means the same as no in= at all, so it may stand next to out=. execute_request relies
    // on at most one of the two being set.
    if (step.in && !step.out.empty())
        throw UsageError("in= and out= cannot go together (one data phase)");
}

using Faults = devices::CdromDrive::Faults;
using Loader = std::function<devices::DiscPtr(const std::string&)>;

// Every fault's arguments, checked here; the action only applies them.
FaultAction parse_fault(const std::vector<std::string>& w) {
    // w[0] is the fault's name and must exist; parse_step refuses an empty list before calling.
    auto f = kFaults.find(w[0]);
    if (f == kFaults.end()) {
        std::string names;
        for (const auto& [name, _] : kFaults)
            names += (names.empty() ? "" : ", ") + name;
        throw UsageError("unknown fault '" + w[0] + "' (faults: " + names + ")");
    }
    // The name takes one word, so "fail-opcode 28 2" has 3 - 1 = 2 arguments and fits its range of
    // 2 to 3. This check is what keeps the w[1], w[2] and w[3] accesses below within the vector; a
    // changed range in kFaults must be matched by the branch that reads the words.
    if (w.size() - 1 < f->second.first || w.size() - 1 > f->second.second)
        throw UsageError(fmt::format("fault {} takes {} to {} arguments", w[0], f->second.first,
                                     f->second.second));
    const std::string& name = w[0];
    // These tell whether an optional argument is present. The name counts as a word, so a second
    // argument needs more than 2 words and a third more than 3.
    const bool third = w.size() > 3, second = w.size() > 2;
    if (name == "fail-next") {
        const unsigned count = parse_count(w[1], "the count");
        const std::uint8_t code = parse_byte(w[2], "the error code");
        // The actions capture by copy because they run long after this function has returned, when
        // its locals no longer exist.
        return [=](Faults& x, std::uint64_t, const Loader&) { x.fail_next_commands(count, code); };
    }
    if (name == "fail-opcode") {
        const std::uint8_t opcode = parse_byte(w[1], "the opcode"),
                           code = parse_byte(w[2], "the error code");
        const unsigned count = third ? parse_count(w[3], "the count") : Faults::kAlways;
        return [=](Faults& x, std::uint64_t, const Loader&) { x.fail_opcode(opcode, code, count); };
    }
    if (name == "fail-randomly") {
        const unsigned one_in = parse_count(w[1], "one in");
        // A chance of one in zero has no meaning, so it is refused here while the script line can
        // still be named.
        if (one_in == 0)
            throw UsageError("fail-randomly needs one in N with N at least 1");
        const std::uint8_t code = parse_byte(w[2], "the error code");
        std::optional<std::uint64_t> seed;
        if (third)
            seed = parse_number(w[3], "the seed");
        // The session's seed is known only when the step runs, so it arrives as a parameter and is
        // used when the script gave none.
        return [=](Faults& x, std::uint64_t default_seed, const Loader&) {
            x.fail_randomly(seed.value_or(default_seed), one_in, code);
        };
    }
    if (name == "lose-next") {
        const unsigned count = parse_count(w[1], "the count");
        return [=](Faults& x, std::uint64_t, const Loader&) { x.lose_next_results(count); };
    }
    if (name == "lose-results-of") {
        const std::uint8_t opcode = parse_byte(w[1], "the opcode");
        const unsigned count = second ? parse_count(w[2], "the count") : Faults::kAlways;
        return [=](Faults& x, std::uint64_t, const Loader&) { x.lose_results_of(opcode, count); };
    }
    if (name == "reset-attention-delay") {
        const platform::Nanos delay = nanos(parse_seconds(w[1]));
        return [=](Faults& x, std::uint64_t, const Loader&) { x.set_reset_attention_delay(delay); };
    }
    if (name == "spurious-attention") {
        const std::uint8_t code = parse_byte(w[1], "the attention code");
        const platform::Nanos delay = second ? nanos(parse_seconds(w[2])) : 0;
        return [=](Faults& x, std::uint64_t, const Loader&) {
            x.raise_spurious_attention(code, delay);
        };
    }
    if (name == "medium-change-during-read") {
        const unsigned after = parse_count(w[1], "the block count");
        const std::string path = second ? w[2] : std::string();
        // The disc is loaded when the step runs, not while the script is parsed, so a bad image is
        // reported at that point. Without a path the drive's fault gets a null disc.
        return [=](Faults& x, std::uint64_t, const Loader& load) {
            x.change_medium_during_read(after, path.empty() ? nullptr : load(path));
        };
    }
    if (name == "cut-block") {
        const unsigned index = parse_count(w[1], "the block index"),
                       bytes = parse_count(w[2], "the byte count");
        return [=](Faults& x, std::uint64_t, const Loader&) { x.cut_block_short(index, bytes); };
    }
    if (name == "clear")
        return [](Faults& x, std::uint64_t, const Loader&) { x.clear(); };
    // The on|off switches.
    const bool on = on_off(w[1]);
    // Whatever reaches this point is treated as a switch with one on|off word. A fault added to
    // kFaults needs either a branch above or an entry here; with neither, at() throws
    // std::out_of_range.
    static const std::map<std::string, void (Faults::*)(bool)> switches = {
        {"reset-attention-missing", &Faults::set_reset_attention_missing},
        {"stuck-attention", &Faults::set_stuck_attention},
        {"drive-gone", &Faults::set_drive_gone},
        {"refuse-double-speed", &Faults::set_refuse_double_speed},
    };
    const auto set = switches.at(name);
    return [=](Faults& x, std::uint64_t, const Loader&) { (x.*set)(on); };
}

// K/AA/QQ in hex: a sense key (0 to F), ASC and ASCQ.
bool parse_sense(const std::string& text, Expectation& e) {
    // Works through the three parts in order, with at as the start of the next one. For "6/28/00"
    // the parts begin at 0, 2 and 5 and give key 6, ASC 0x28 and ASCQ 0. The last part runs to the
    // end of the text, so a fourth "/" part makes it too long and fails. On failure e may be
    // partly filled; parse_expect then throws and drops it.
    std::uint8_t* fields[] = {&e.key, &e.asc, &e.ascq};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? text.find('/', at) : text.size();
        if (end == std::string::npos)
            return false;
        const std::string part = text.substr(at, end - at);
        if (part.empty() || part.size() > 2 || !std::all_of(part.begin(), part.end(), ::isxdigit))
            return false;
        *fields[i] = static_cast<std::uint8_t>(std::stoul(part, nullptr, 16));
        // Two hex digits can hold up to FF, but a sense key has four bits, so "1F/00/00" is
        // refused here.
        if (i == 0 && e.key > 0xF)
            return false;
        at = end + 1;
    }
    return true;
}

// Skips an optional leading id=, then checks the word after it and the number of words left. For
// "id=5 sense 6/28/00", at is 1 and args is 3 - 1 - 1 = 1. Without id= the id stays unset, and
// Runner::expect takes the last completed request.
Expectation parse_expect(const std::vector<std::string>& w) {
    Expectation e;
    const std::string usage = "usage: " + kUsage.at("expect");
    std::size_t at = 0;
    if (!w.empty() && w[0].rfind("id=", 0) == 0) {
        e.id = parse_number(w[0].substr(3), "id=");
        at = 1;
    }
    if (at >= w.size())
        throw UsageError(usage);
    const std::string& what = w[at];
    const std::size_t args = w.size() - at - 1;
    if (what == "ok") {
        if (args != 0)
            throw UsageError(usage);
        e.kind = Expectation::Kind::Ok;
    } else if (what == "sense") {
        if (args != 1)
            throw UsageError(usage);
        e.kind = Expectation::Kind::Sense;
        if (!parse_sense(w[at + 1], e))
            throw UsageError("sense is written K/AA/QQ in hex, e.g. 6/28/00, not '" + w[at + 1] +
                             "'");
    } else if (what == "srb") {
        if (args != 1)
            throw UsageError(usage);
        e.kind = Expectation::Kind::Srb;
        e.srb = parse_byte(w[at + 1], "the SRB status");
    } else if (what == "data") {
        e.kind = Expectation::Kind::Data;
        e.data =
            parse_hex(std::vector<std::string>(w.begin() + long(at) + 1, w.end()), "expected data");
        // An empty list would match any result, so "expect data" needs at least one byte.
        if (e.data.empty())
            throw UsageError(usage);
    } else {
        throw UsageError(usage);
    }
    return e;
}

// Fills in the fields its verb uses and leaves the others at their defaults. Runner::execute has a
// matching chain of verbs and ignores one it does not know, so a new verb has to be added in both
// places.
void parse_step(ScriptStep& step) {
    const auto& w = step.words;
    // Checks the number of words before a branch touches w[0]; the message comes from the verb's
    // entry in kUsage.
    auto count = [&](std::size_t lo, std::size_t hi) {
        if (w.size() < lo || w.size() > hi)
            throw UsageError("usage: " + kUsage.at(step.verb));
    };
    const std::string& v = step.verb;
    if (v == "cdb" || v == "send") {
        parse_request(step);
    } else if (v == "abort") {
        count(0, 1);
        if (!w.empty())
            step.id = parse_number(w[0], "the request id");
    } else if (v == "reset-device" || v == "reset-bus" || v == "remove" || v == "press-eject" ||
               v == "settle") {
        count(0, 0);
    } else if (v == "target") {
        count(1, 1);
        const std::uint64_t t = parse_number(w[0], "the target");
        if (t > 7)
            throw UsageError("a target is 0 to 7");
        step.target = static_cast<std::uint8_t>(t);
    } else if (v == "insert") {
        count(1, 1);
    } else if (v == "wait") {
        count(1, 1);
        step.duration = nanos(parse_seconds(w[0]));
    } else if (v == "autosense") {
        count(1, 1);
        step.on = on_off(w[0]);
    } else if (v == "fault") {
        if (w.empty())
            throw UsageError("usage: " + kUsage.at(v));
        step.fault = parse_fault(w);
    } else if (v == "expect") {
        step.expect = parse_expect(w);
    } else {
        throw UsageError("unknown step '" + v +
                         "' (steps: cdb, send, abort, reset-device, reset-bus, target, "
                         "insert, remove, press-eject, fault, wait, settle, autosense, expect)");
    }
}

// A submitted request that collect has not yet reported. id is the script's own number, the one
// shown to the user and accepted by abort and expect; machine_id is the machine's handle for the
// same request. function points to a string literal, so it needs no owner.
struct Outstanding {
    std::uint64_t id;
    platform::RequestId machine_id;
    std::uint8_t target;
    std::vector<std::uint8_t> cdb;
    const char* function;  // null for EXECUTE SCSI
};

// A finished request with its result copied out of the machine. collect sorts these, reports them
// and stores them under id for later expect steps.
struct Done {
    std::uint64_t id;
    std::uint8_t target;
    std::vector<std::uint8_t> cdb;
    const char* function;
    platform::ScsiResult result;
};

// Plays one script on a session. It holds references to both, so they must outlive it.
class Runner {
  public:
    Runner(Session& s, const Script& script) : s_(s), script_(script), target_(s.target()) {
        // Paths in a script file are taken relative to that file's directory. A script from stdin
        // has no directory, so base_ stays empty and resolve leaves its paths as they are.
        if (script.name != "stdin")
            base_ = std::filesystem::path(script.name).parent_path();
    }

    // Runs the steps in order and puts the script name and line in front of an error, keeping its
    // type so that callers can still tell the kinds apart. The first error ends the script, and
    // the final collect is then skipped.
    void run() {
        for (const ScriptStep& step : script_.steps) {
            line_ = step.line;
            try {
                execute(step);
            } catch (const LineError&) {
                // This handler has to precede the one for UsageError, its base class, which would
                // otherwise catch it and add the prefix again.
                throw;
            } catch (const UsageError& e) {
                throw LineError(where() + e.what());
            } catch (const DeviceError& e) {
                throw DeviceError(where() + e.what());
            } catch (const ImageError& e) {
                throw ImageError(where() + e.what());
            }
        }
        // Reports what has completed since the last collecting step. Requests still outstanding
        // are not waited for; a script that wants them ends with settle.
        collect();
    }

  private:
    std::string where() const { return fmt::format("{} line {}: ", script_.name, line_); }

    devices::CdromDrive& drive() {
        // parse_step accepts targets 0 to 7 whatever the rig holds, so the check against the real
        // number of drives comes here, when a step touches the drive directly.
        if (target_ >= s_.rig().drive_count())
            throw UsageError(fmt::format("there is no drive {}", target_));
        return s_.rig().drive(target_);
    }

    // With a script at "tests/a.txt", "discs/b.iso" becomes "tests/discs/b.iso". The words "demo"
    // and "none" are passed on untouched, so a file of that name needs a path such as "./demo".
    std::string resolve(const std::string& path) const {
        if (path == "demo" || path == "none" || std::filesystem::path(path).is_absolute() ||
            base_.empty())
            return path;
        return (base_ / path).string();
    }

    // Hands a request to the machine and records it in pending_ under the next script number.
    // Resets and aborts pass a function name and skip the limit, so a script with 64 requests
    // outstanding can still abort one.
    std::uint64_t submit(platform::ScsiRequest request, const char* function) {
        if (!function) {
            std::size_t outstanding = 0;
            // pending_ may still list requests that have finished but are not yet collected, so
            // the machine is asked about each one instead of trusting the vector's size.
            for (const Outstanding& o : pending_)
                outstanding += !o.function && s_.machine().outstanding(o.machine_id);
            if (outstanding >= kMaxOutstanding)
                throw UsageError(fmt::format(
                    "{} requests are outstanding, the most a script may have at once; let some "
                    "complete first (cdb, wait or settle)",
                    outstanding));
        }
        request.target = target_;
        const std::uint64_t id = next_id_++;
        const platform::RequestId mid = s_.machine().submit(request);
        pending_.push_back({id, mid, target_, request.cdb, function});
        return id;
    }

    // Builds the request for cdb and send. The direction follows from which of out and in is set;
    // with neither, it keeps the request's default and no length is given.
    platform::ScsiRequest execute_request(const ScriptStep& step) const {
        platform::ScsiRequest r;
        r.cdb = step.cdb;
        if (!step.out.empty()) {
            r.direction = platform::DataDirection::Out;
            r.out_data = step.out;
            r.length = static_cast<std::uint32_t>(step.out.size());
        } else if (step.in) {
            r.direction = platform::DataDirection::In;
            r.length = step.in;
        }
        return r;
    }

    void wait_for(std::uint64_t id) {
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [id](const Outstanding& o) { return o.id == id; });
        // No entry means the request was already collected, so there is nothing to wait for.
        if (it == pending_.end()) {
            collect();
            return;
        }
        // The machine's id is read from the entry before collect, which may erase that entry and
        // leave the iterator invalid. Collecting also comes before the timeout error, so other
        // requests that finished meanwhile are still reported.
        platform::ScsiResult r = s_.machine().wait(it->machine_id, 120 * platform::kSecond);
        collect();
        if (!r.completed)
            throw DeviceError(fmt::format("request {} did not complete within 120 s", id));
    }

    // Reports every request that has completed, in the order of completion.
    void collect() {
        std::vector<Done> done;
        // erase returns the entry after the removed one, so the iterator is advanced by hand only
        // when an entry stays.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (s_.machine().outstanding(it->machine_id)) {
                ++it;
                continue;
            }
            done.push_back(
                {it->id, it->target, it->cdb, it->function, s_.machine().result(it->machine_id)});
            it = pending_.erase(it);
        }
        // pending_ is in order of submission, and a stable sort keeps that order for requests that
        // completed at the same moment. The last one in this order becomes the default for expect.
        std::stable_sort(done.begin(), done.end(), [](const Done& a, const Done& b) {
            return a.result.completed_at < b.result.completed_at;
        });
        for (Done& d : done) {
            report(d);
            last_ = d.id;
            // Only what an expect can compare is kept (and a few bytes to show beyond it).
            std::vector<std::uint8_t>& data = d.result.data;
            // report has already seen the full data. With a longest expected run of 4 bytes, a
            // 2048-byte result is cut to 12; a 6-byte one stays at 6, as min keeps resize from
            // growing it. shrink_to_fit then asks for the spare memory back.
            data.resize(std::min(data.size(), script_.longest_expected_data + 8));
            data.shrink_to_fit();
            finished_[d.id] = std::move(d);
        }
    }

    void report(const Done& d) {
        const platform::ScsiResult& r = d.result;
        if (s_.options().json) {
            Json j = request_record(d.id, d.target, d.cdb, r);
            if (d.function)
                j["function"] = d.function;
            std::printf("%s\n", j.dump().c_str());
            return;
        }
        std::string what = d.function ? std::string(d.function) : hex_spaced(d.cdb);
        std::string text =
            fmt::format("#{} t={:.3f}ms target {} [{}] {}", d.id, virtual_ms(r.completed_at),
                        d.target, what, rig::srb_status_name(r.srb_status));
        if (r.scsi_status != SCSISTAT_GOOD)
            text += ", " + scsi_status_name(r.scsi_status);
        if (const std::string sense = sense_text(r.sense); !sense.empty())
            text += " " + sense;
        // transferred may be more than the buffer holds, so the smaller of the two bounds what is
        // printed. Data is shown for successful CDB requests only, and at most 16 bytes of it.
        const std::size_t n = std::min<std::size_t>(r.transferred, r.data.size());
        if (n && !d.cdb.empty() && r.ok()) {
            text += fmt::format(", {} bytes: {}", n,
                                hex_spaced(r.data.data(), std::min<std::size_t>(n, 16)));
            if (n > 16)
                text += " ...";
        }
        std::printf("%s\n", text.c_str());
    }

    // Carries out one parsed step. cdb, abort and the resets wait for their own request to finish;
    // send returns at once and leaves the request in pending_.
    void execute(const ScriptStep& step) {
        const std::string& v = step.verb;
        if (v == "cdb") {
            wait_for(submit(execute_request(step), nullptr));
        } else if (v == "send") {
            const std::uint64_t id = submit(execute_request(step), nullptr);
            if (!s_.options().json)
                std::printf("sent #%llu\n", static_cast<unsigned long long>(id));
        } else if (v == "abort") {
            const Outstanding* victim = nullptr;
            // Without an id the loop runs to the end and keeps the last match, so the most
            // recently submitted CDB is the victim. Aborts and resets are passed over.
            if (!step.id) {
                for (const Outstanding& o : pending_)
                    if (!o.function)
                        victim = &o;
                if (!victim)
                    throw UsageError("no request is outstanding to abort");
            } else {
                for (const Outstanding& o : pending_)
                    if (o.id == *step.id)
                        victim = &o;
                if (!victim)
                    throw UsageError(fmt::format("request {} is not outstanding", *step.id));
            }
            platform::ScsiRequest r;
            r.function = SRB_FUNCTION_ABORT_COMMAND;
            r.abort_target = victim->machine_id;
            // submit addresses a request to target_, so it is switched to the victim's target for
            // this one call and then put back to the script's own choice. What is needed from
            // victim is copied before submit, whose push_back may move the elements of pending_
            // and leave the pointer dangling.
            const std::uint8_t saved = target_;
            target_ = victim->target;
            const std::uint64_t id = submit(r, "ABORT COMMAND");
            target_ = saved;
            wait_for(id);
        } else if (v == "reset-device" || v == "reset-bus") {
            platform::ScsiRequest r;
            r.function = v == "reset-bus" ? SRB_FUNCTION_RESET_BUS : SRB_FUNCTION_RESET_DEVICE;
            wait_for(submit(r, v == "reset-bus" ? "RESET BUS" : "RESET DEVICE"));
        } else if (v == "target") {
            target_ = step.target;
        } else if (v == "insert") {
            drive().insert(load_disc(resolve(step.words[0])));
        } else if (v == "remove") {
            drive().remove();
        } else if (v == "press-eject") {
            drive().press_eject();
        } else if (v == "fault") {
            // The loader resolves a path as insert does, so both steps name discs relative to the
            // script.
            step.fault(drive().faults(), s_.options().seed,
                       [this](const std::string& path) { return load_disc(resolve(path)); });
        } else if (v == "wait") {
            s_.machine().run_for(step.duration);
            collect();
        } else if (v == "settle") {
            s_.machine().run_until_idle(600 * platform::kSecond);
            collect();
        } else if (v == "autosense") {
            s_.machine().set_auto_sense(step.on);
        } else if (v == "expect") {
            expect(step.expect);
        }
    }

    // A check on a completed request; a failed one stops the script with exit status 1.
    void expect(const Expectation& e) {
        // last_ is 0 until something has been collected, and request numbers start at 1, so a
        // lookup of 0 finds nothing and gets its own message.
        const std::uint64_t id = e.id.value_or(last_);
        auto it = finished_.find(id);
        if (it == finished_.end())
            throw DeviceError(
                id ? fmt::format("expected request {} to have completed; it has not", id)
                   : "expect: no request has completed yet");
        const platform::ScsiResult& r = it->second.result;
        const std::string got = describe_failure(r);
        switch (e.kind) {
            case Expectation::Kind::Ok:
                if (!r.ok())
                    throw DeviceError(
                        fmt::format("expected request {} to succeed, got {}", id, got));
                break;
            case Expectation::Kind::Srb:
                if (r.status() != e.srb)
                    throw DeviceError(
                        fmt::format("expected request {} to end with SRB status 0x{:02X}, got {}",
                                    id, e.srb, got));
                break;
            case Expectation::Kind::Sense: {
                const auto f = sense::fields(r.sense);
                // A result from which no sense fields can be read fails the check too, and f is
                // tested first so that it is not dereferenced when empty.
                if (!f || f->key != e.key || f->asc != e.asc || f->ascq != e.ascq)
                    throw DeviceError(fmt::format(
                        "expected request {} to end with sense {:X}/{:02X}/{:02X}, got {}", id,
                        e.key, e.asc, e.ascq, got));
                break;
            }
            case Expectation::Kind::Data: {
                // collect may have cut the data while transferred still holds the full count, so
                // the smaller one is used. The length test comes before std::equal, which would
                // otherwise read past a short result. Bytes after the expected ones are not
                // compared.
                const std::size_t n = std::min<std::size_t>(r.transferred, r.data.size());
                if (n < e.data.size() || !std::equal(e.data.begin(), e.data.end(), r.data.begin()))
                    throw DeviceError(fmt::format(
                        "expected request {} data to start {}, got {}", id, hex_spaced(e.data),
                        hex_spaced(r.data.data(), std::min(n, e.data.size() + 8))));
                break;
            }
        }
    }

    Session& s_;
    const Script& script_;
    std::filesystem::path base_;
    std::uint8_t target_;
    int line_ = 0;
    std::uint64_t next_id_ = 1, last_ = 0;
    std::vector<Outstanding> pending_;
    std::map<std::uint64_t, Done> finished_;
};

}  // namespace

namespace {

// The whole text of a script, refusing what is not one (a directory) and what is too large
// to be one (a device that never ends, a file of gigabytes). A FIFO is read as it comes: that
// is how `kova script <(...)` hands one over.
std::string read_script(std::istream& in, const std::string& name) {
    std::string text;
    char buf[65536];
    // A last read shorter than the buffer sets the fail bit but still delivers bytes, so gcount is
    // tested as well. On the next pass nothing is read, gcount is 0 and the loop ends.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        // Tested after each chunk, so an endless input is stopped at most one 64 KiB buffer past
        // the limit.
        if (text.size() > kMaxScriptBytes)
            throw UsageError(
                fmt::format("the script '{}' is larger than {} MiB", name, kMaxScriptBytes >> 20));
    }
    if (in.bad())
        throw UsageError("cannot read the script '" + name + "'");
    return text;
}

}  // namespace

Script parse_script(const std::string& path) {
    Script script;
    std::string text;
    if (path == "-") {
        script.name = "stdin";
        text = read_script(std::cin, "stdin");
    } else {
        script.name = path;
        std::error_code ec;
        // With an error code the test returns false for a missing path and does not throw, and the
        // open below reports it. Directories need their own test because some platforms let a
        // stream open one.
        if (std::filesystem::is_directory(path, ec))
            throw UsageError("'" + path + "' is a directory, not a script");
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw UsageError("cannot read the script '" + path + "'");
        text = read_script(in, path);
    }
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    std::uint64_t data = 0;  // the data buffers of the requests so far
    while (std::getline(lines, line)) {
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the one an editor shows.
        ++number;
        // A '#' starts a comment wherever it stands, even inside a word, so a path in a script
        // cannot contain one.
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        ScriptStep step;
        step.line = number;
        if (!(words >> step.verb))
            continue;
        for (std::string w; words >> w;)
            step.words.push_back(w);
        try {
            parse_step(step);
            // Adds up over the whole script, since buffers are not given back between steps. Steps
            // other than cdb and send add 0. The message rounds up, so one byte over the limit
            // reads as 257 MiB and not as 256.
            data += step.in + step.out.size();
            if (data > kMaxScriptData)
                throw UsageError(fmt::format(
                    "the requests up to here ask for {} MiB of data buffers; a script may hold "
                    "at most {} MiB (the machine keeps every request's buffer to the end)",
                    (data + (1 << 20) - 1) >> 20, kMaxScriptData >> 20));
        } catch (const UsageError& e) {
            throw UsageError(fmt::format("{} line {}: {}", script.name, number, e.what()));
        }
        // Taken over all expect steps before the script runs, because collect must know how much
        // data to keep before it reaches the expect that compares it.
        if (step.verb == "expect")
            script.longest_expected_data =
                std::max(script.longest_expected_data, step.expect.data.size());
        script.steps.push_back(std::move(step));
    }
    return script;
}

void run_script(Session& s, const Script& script) {
    Runner(s, script).run();
    // report prints through stdio, whose buffer could otherwise come out after text the caller
    // writes by another route.
    std::fflush(stdout);
}

namespace {

struct ScriptOptions {
    std::string file;
    Script parsed;  // by the check, before the machine
};

void add_script(Commands& c) {
    Subcommand script = c.add("script", "run a session of steps from a file ('-' for stdin)");
    // Shared by the option and both callbacks, which outlive this function: the option fills in
    // file, the check turns it into parsed, and the run reads parsed. Runner refers to that Script
    // without copying it.
    auto o = std::make_shared<ScriptOptions>();
    script.option("FILE", o->file, "the script", kRequired);
    script.runs([o](Session& s) { run_script(s, o->parsed); },
                [o] { o->parsed = parse_script(o->file); });
}

const CommandRegistration registration{130, add_script};

}  // namespace

}  // namespace kova::cli
