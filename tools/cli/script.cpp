#include "tools/cli/script.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "miniport/kova.h"
#include "tools/cli/output.h"

namespace kova::cli {

namespace {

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

struct LineError : UsageError {
    using UsageError::UsageError;
};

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
    if (word.empty() || *end != 0 || !(v >= 0) || v > 1e6)
        throw UsageError("'" + word + "' is not a number of seconds");
    return v;
}

platform::Nanos nanos(double seconds) {
    return static_cast<platform::Nanos>(std::llround(seconds * 1e9));
}

// The hex words of a request, then in=N and out=HEX.
void parse_request(ScriptStep& step) {
    std::vector<std::string> hex;
    bool options = false;
    for (const std::string& w : step.words) {
        if (w.rfind("in=", 0) == 0) {
            step.in = static_cast<std::uint32_t>(parse_number(w.substr(3), "in="));
            if (step.in > 0x100000)
                throw UsageError("in= is at most 1048576 bytes");
            options = true;
        } else if (w.rfind("out=", 0) == 0) {
            step.out = parse_hex({w.substr(4)}, "out=");
            options = true;
        } else if (options) {
            throw UsageError("CDB bytes come before in= and out=");
        } else {
            hex.push_back(w);
        }
    }
    step.cdb = parse_hex(hex, "the CDB");
    if (step.cdb.size() != 6 && step.cdb.size() != 10 && step.cdb.size() != 12)
        throw UsageError(fmt::format("a CDB is 6, 10 or 12 bytes, not {}", step.cdb.size()));
    if (step.in && !step.out.empty())
        throw UsageError("in= and out= cannot go together (one data phase)");
}

void check_step(ScriptStep& step) {
    const auto& w = step.words;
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
            parse_number(w[0], "the request id");
    } else if (v == "reset-device" || v == "reset-bus" || v == "remove" || v == "press-eject" ||
               v == "settle") {
        count(0, 0);
    } else if (v == "target") {
        count(1, 1);
        if (parse_number(w[0], "the target") > 7)
            throw UsageError("a target is 0 to 7");
    } else if (v == "insert") {
        count(1, 1);
    } else if (v == "wait") {
        count(1, 1);
        parse_seconds(w[0]);
    } else if (v == "autosense") {
        count(1, 1);
        on_off(w[0]);
    } else if (v == "fault") {
        if (w.empty())
            throw UsageError("usage: " + kUsage.at(v));
        auto f = kFaults.find(w[0]);
        if (f == kFaults.end()) {
            std::string names;
            for (const auto& [name, _] : kFaults)
                names += (names.empty() ? "" : ", ") + name;
            throw UsageError("unknown fault '" + w[0] + "' (faults: " + names + ")");
        }
        if (w.size() - 1 < f->second.first || w.size() - 1 > f->second.second)
            throw UsageError(fmt::format("fault {} takes {} to {} arguments", w[0], f->second.first,
                                         f->second.second));
    } else if (v == "expect") {
        std::size_t at = 0;
        if (!w.empty() && w[0].rfind("id=", 0) == 0) {
            parse_number(w[0].substr(3), "id=");
            at = 1;
        }
        if (at >= w.size())
            throw UsageError("usage: " + kUsage.at(v));
        const std::string& what = w[at];
        if (what == "ok") {
            if (w.size() != at + 1)
                throw UsageError("usage: " + kUsage.at(v));
        } else if (what == "sense" || what == "srb") {
            if (w.size() != at + 2)
                throw UsageError("usage: " + kUsage.at(v));
        } else if (what == "data") {
            parse_hex(std::vector<std::string>(w.begin() + long(at) + 1, w.end()), "expected data");
        } else {
            throw UsageError("usage: " + kUsage.at(v));
        }
    } else {
        throw UsageError("unknown step '" + v +
                         "' (steps: cdb, send, abort, reset-device, reset-bus, target, "
                         "insert, remove, press-eject, fault, wait, settle, autosense, expect)");
    }
}

struct Outstanding {
    std::uint64_t id;
    platform::RequestId machine_id;
    std::uint8_t target;
    std::vector<std::uint8_t> cdb;
    const char* function;  // null for EXECUTE SCSI
};

struct Done {
    std::uint64_t id;
    std::uint8_t target;
    std::vector<std::uint8_t> cdb;
    const char* function;
    platform::ScsiResult result;
};

class Runner {
  public:
    Runner(Session& s, const Script& script) : s_(s), script_(script), target_(s.target()) {
        if (script.name != "stdin")
            base_ = std::filesystem::path(script.name).parent_path();
    }

    void run() {
        for (const ScriptStep& step : script_.steps) {
            line_ = step.line;
            try {
                execute(step);
            } catch (const LineError&) {
                throw;
            } catch (const UsageError& e) {
                throw LineError(where() + e.what());
            } catch (const DeviceError& e) {
                throw DeviceError(where() + e.what());
            } catch (const ImageError& e) {
                throw ImageError(where() + e.what());
            }
        }
        collect();
    }

  private:
    std::string where() const { return fmt::format("{} line {}: ", script_.name, line_); }

    devices::CdromDrive& drive() {
        if (target_ >= s_.rig().drive_count())
            throw UsageError(fmt::format("there is no drive {}", target_));
        return s_.rig().drive(target_);
    }

    std::string resolve(const std::string& path) const {
        if (path == "demo" || path == "none" || std::filesystem::path(path).is_absolute() ||
            base_.empty())
            return path;
        return (base_ / path).string();
    }

    std::uint64_t submit(platform::ScsiRequest request, const char* function) {
        request.target = target_;
        const std::uint64_t id = next_id_++;
        const platform::RequestId mid = s_.machine().submit(request);
        pending_.push_back({id, mid, target_, request.cdb, function});
        return id;
    }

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
        if (it == pending_.end()) {
            collect();
            return;
        }
        platform::ScsiResult r = s_.machine().wait(it->machine_id, 120 * platform::kSecond);
        collect();
        if (!r.completed)
            throw DeviceError(fmt::format("request {} did not complete within 120 s", id));
    }

    // Reports every request that has completed, in the order of completion.
    void collect() {
        std::vector<Done> done;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (s_.machine().outstanding(it->machine_id)) {
                ++it;
                continue;
            }
            done.push_back(
                {it->id, it->target, it->cdb, it->function, s_.machine().result(it->machine_id)});
            it = pending_.erase(it);
        }
        std::stable_sort(done.begin(), done.end(), [](const Done& a, const Done& b) {
            return a.result.completed_at < b.result.completed_at;
        });
        for (Done& d : done) {
            report(d);
            last_ = d.id;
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
        if (r.sense.size() >= 14)
            text += fmt::format(" {:X}/{:02X}/{:02X} {}", r.sense_key(), r.asc(), r.ascq(),
                                rig::describe_sense(r.sense_key(), r.asc(), r.ascq()));
        const std::size_t n = std::min<std::size_t>(r.transferred, r.data.size());
        if (n && !d.cdb.empty() && r.ok()) {
            text += fmt::format(", {} bytes: {}", n,
                                hex_spaced(r.data.data(), std::min<std::size_t>(n, 16)));
            if (n > 16)
                text += " ...";
        }
        std::printf("%s\n", text.c_str());
    }

    void execute(const ScriptStep& step) {
        const std::string& v = step.verb;
        const auto& w = step.words;
        if (v == "cdb") {
            wait_for(submit(execute_request(step), nullptr));
        } else if (v == "send") {
            const std::uint64_t id = submit(execute_request(step), nullptr);
            if (!s_.options().json)
                std::printf("sent #%llu\n", static_cast<unsigned long long>(id));
        } else if (v == "abort") {
            const Outstanding* victim = nullptr;
            if (w.empty()) {
                for (const Outstanding& o : pending_)
                    if (!o.function)
                        victim = &o;
                if (!victim)
                    throw UsageError("no request is outstanding to abort");
            } else {
                const std::uint64_t id = parse_number(w[0], "the request id");
                for (const Outstanding& o : pending_)
                    if (o.id == id)
                        victim = &o;
                if (!victim)
                    throw UsageError(fmt::format("request {} is not outstanding", id));
            }
            platform::ScsiRequest r;
            r.function = SRB_FUNCTION_ABORT_COMMAND;
            r.abort_target = victim->machine_id;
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
            target_ = static_cast<std::uint8_t>(parse_number(w[0], "the target"));
        } else if (v == "insert") {
            drive().insert(load_disc(resolve(w[0])));
        } else if (v == "remove") {
            drive().remove();
        } else if (v == "press-eject") {
            drive().press_eject();
        } else if (v == "fault") {
            fault(w);
        } else if (v == "wait") {
            s_.machine().run_for(nanos(parse_seconds(w[0])));
            collect();
        } else if (v == "settle") {
            s_.machine().run_until_idle(600 * platform::kSecond);
            collect();
        } else if (v == "autosense") {
            s_.machine().set_auto_sense(on_off(w[0]));
        } else if (v == "expect") {
            expect(w);
        }
    }

    void fault(const std::vector<std::string>& w) {
        auto& f = drive().faults();
        const std::string& name = w[0];
        auto num = [&](std::size_t i, const char* what) { return parse_number(w.at(i), what); };
        auto hex = [&](std::size_t i, const char* what) {
            const std::uint64_t v = parse_number(w.at(i), what, true);
            if (v > 0xFF)
                throw UsageError(fmt::format("{} '{}' is not a byte", what, w.at(i)));
            return static_cast<std::uint8_t>(v);
        };
        auto count_or_always = [&](std::size_t i) {
            return w.size() > i ? static_cast<unsigned>(num(i, "the count"))
                                : devices::CdromDrive::Faults::kAlways;
        };
        if (name == "fail-next") {
            f.fail_next_commands(static_cast<unsigned>(num(1, "the count")),
                                 hex(2, "the error code"));
        } else if (name == "fail-opcode") {
            f.fail_opcode(hex(1, "the opcode"), hex(2, "the error code"), count_or_always(3));
        } else if (name == "fail-randomly") {
            const auto one_in = static_cast<unsigned>(num(1, "one in"));
            if (one_in == 0)
                throw UsageError("fail-randomly needs one in N with N at least 1");
            f.fail_randomly(w.size() > 3 ? num(3, "the seed") : s_.options().seed, one_in,
                            hex(2, "the error code"));
        } else if (name == "lose-next") {
            f.lose_next_results(static_cast<unsigned>(num(1, "the count")));
        } else if (name == "lose-results-of") {
            f.lose_results_of(hex(1, "the opcode"), count_or_always(2));
        } else if (name == "reset-attention-missing") {
            f.set_reset_attention_missing(on_off(w[1]));
        } else if (name == "reset-attention-delay") {
            f.set_reset_attention_delay(nanos(parse_seconds(w[1])));
        } else if (name == "spurious-attention") {
            f.raise_spurious_attention(hex(1, "the attention code"),
                                       w.size() > 2 ? nanos(parse_seconds(w[2])) : 0);
        } else if (name == "stuck-attention") {
            f.set_stuck_attention(on_off(w[1]));
        } else if (name == "medium-change-during-read") {
            f.change_medium_during_read(static_cast<unsigned>(num(1, "the block count")),
                                        w.size() > 2 ? load_disc(resolve(w[2])) : nullptr);
        } else if (name == "drive-gone") {
            f.set_drive_gone(on_off(w[1]));
        } else if (name == "cut-block") {
            f.cut_block_short(static_cast<unsigned>(num(1, "the block index")),
                              static_cast<unsigned>(num(2, "the byte count")));
        } else if (name == "refuse-double-speed") {
            f.set_refuse_double_speed(on_off(w[1]));
        } else if (name == "clear") {
            f.clear();
        }
    }

    // A check on a completed request; a failed one stops the script with exit status 1.
    void expect(const std::vector<std::string>& w) {
        std::size_t at = 0;
        std::uint64_t id = last_;
        if (w[0].rfind("id=", 0) == 0) {
            id = parse_number(w[0].substr(3), "id=");
            at = 1;
        }
        auto it = finished_.find(id);
        if (it == finished_.end())
            throw DeviceError(
                id ? fmt::format("expected request {} to have completed; it has not", id)
                   : "expect: no request has completed yet");
        const platform::ScsiResult& r = it->second.result;
        const std::string got = describe_failure(r);
        const std::string& what = w[at];
        if (what == "ok") {
            if (!r.ok())
                throw DeviceError(fmt::format("expected request {} to succeed, got {}", id, got));
        } else if (what == "srb") {
            const std::uint64_t want = parse_number(w[at + 1], "the SRB status", true);
            if (r.status() != want)
                throw DeviceError(fmt::format(
                    "expected request {} to end with SRB status 0x{:02X}, got {}", id, want, got));
        } else if (what == "sense") {
            unsigned key = 0, asc = 0, ascq = 0;
            char tail = 0;
            if (std::sscanf(w[at + 1].c_str(), "%x/%x/%x%c", &key, &asc, &ascq, &tail) != 3)
                throw UsageError("sense is written K/AA/QQ in hex, e.g. 6/28/00");
            if (r.sense.size() < 14 || r.sense_key() != key || r.asc() != asc || r.ascq() != ascq)
                throw DeviceError(
                    fmt::format("expected request {} to end with sense {:X}/{:02X}/{:02X}, got {}",
                                id, key, asc, ascq, got));
        } else {
            const std::vector<std::uint8_t> want = parse_hex(
                std::vector<std::string>(w.begin() + long(at) + 1, w.end()), "expected data");
            const std::size_t n = std::min<std::size_t>(r.transferred, r.data.size());
            if (n < want.size() || !std::equal(want.begin(), want.end(), r.data.begin()))
                throw DeviceError(fmt::format(
                    "expected request {} data to start {}, got {}", id, hex_spaced(want),
                    hex_spaced(r.data.data(), std::min(n, want.size() + 8))));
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

Script parse_script(const std::string& path) {
    Script script;
    std::string text;
    if (path == "-") {
        script.name = "stdin";
        std::ostringstream all;
        all << std::cin.rdbuf();
        text = all.str();
    } else {
        script.name = path;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw UsageError("cannot read the script '" + path + "'");
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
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
            check_step(step);
        } catch (const UsageError& e) {
            throw UsageError(fmt::format("{} line {}: {}", script.name, number, e.what()));
        }
        script.steps.push_back(std::move(step));
    }
    return script;
}

void run_script(Session& s, const Script& script) {
    Runner(s, script).run();
    std::fflush(stdout);
}

}  // namespace kova::cli
