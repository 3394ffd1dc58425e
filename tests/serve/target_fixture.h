// The iSCSI front end in-process, in virtual time: a rig with two drives (the demo disc and a
// synthetic data disc), a Target, and sessions that log in and send commands as PDUs through
// Target::receive, reading the answers from Target::output. No socket, no wall clock.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/demo_disc.h"
#include "devices/synthetic_disc.h"
#include "tools/cdb.h"
#include "tools/rig.h"
#include "tools/serve/pdu.h"
#include "tools/serve/target.h"
#include "tools/serve/text.h"

namespace kova::test {

using Bytes = std::vector<std::uint8_t>;

// What came back for one command.
struct Reply {
    bool answered = false;
    // The 0xFF default keeps an unanswered command from looking like GOOD, which is status 0;
    // `ready` relies on that.
    std::uint8_t response = 0, status = 0xFF;
    // All three stay -1 unless a SCSI Response carries enough sense bytes to hold them.
    int key = -1, asc = -1, ascq = -1;  // sense, when there is some
    Bytes data;
    std::uint8_t residual_flags = 0;  // 0x02 underflow, 0x04 overflow
    std::uint32_t residual = 0;
    platform::Nanos virtual_time = 0;  // when the answer was complete
    bool underflow() const { return residual_flags & 0x02; }
    bool overflow() const { return residual_flags & 0x04; }
};

class FrontEnd {
  public:
    explicit FrontEnd(serve::TargetOptions options = {}, devices::DriveConfig config = {}) {
        rig::RigOptions o;
        o.discs = {devices::make_demo_disc(),
                   devices::SyntheticDiscBuilder().data_track(2000).build()};
        o.drive_config = config;
        rig_ = std::make_unique<rig::Rig>(o);
        // Replaces any log callback the caller put in `options`. It captures `this`, so a FrontEnd
        // must stay at one address while its target lives.
        options.log = [this](const std::string& line) { log_ += line + "\n"; };
        target_ = std::make_unique<serve::Target>(*rig_, std::move(options));
    }
    rig::Rig& rig() { return *rig_; }
    serve::Target& target() { return *target_; }
    const std::string& log() const { return log_; }
    platform::Nanos now() { return rig_->machine().clock().now(); }

    class Session {
      public:
        Session(FrontEnd& fe, serve::ConnectionId id) : fe_(fe), id_(id) {}
        serve::ConnectionId id() const { return id_; }
        bool closed() { return fe_.target().finished(id_); }

        // Sends a SCSI command (data-in of `expected` bytes, or data-out `out`); the ITT.
        std::uint32_t send(unsigned lun, Bytes cdb, std::uint32_t expected, const Bytes& out = {}) {
            serve::Pdu p(serve::op::kScsiCommand);
            // Final bit, then read (0x40) or write (0x20), then the simple task attribute. A TEST
            // UNIT READY gives 0x81, a read 0xC1, a write 0xA1. When `out` has bytes it wins, and
            // `expected` is ignored here and in the length below.
            p.bhs[1] = 0x80 | (out.empty() ? (expected ? 0x40 : 0) : 0x20) | 1;
            // Only the low byte of the LUN field is set, so a LUN above 255 would wrap.
            p.bhs[9] = std::uint8_t(lun);
            const std::uint32_t itt = next_itt_++;
            p.set_itt(itt);
            p.set_u32(20, out.empty() ? expected : std::uint32_t(out.size()));
            p.set_u32(24, cmd_sn_++);
            // The CDB field is a fixed 16 bytes: a 6-byte command gains ten zeros, and anything
            // longer than 16 is cut.
            cdb.resize(16, 0);
            std::copy(cdb.begin(), cdb.end(), p.bhs.begin() + 32);
            // Data-out travels whole as immediate data in the command PDU; the session never sends
            // separate Data-Out PDUs.
            p.data = out;
            raw(p);
            return itt;
        }
        // Only delivers the bytes. The caller must still collect the answer with `wait` or
        // `read_output`.
        void raw(serve::Pdu& p) {
            Bytes b;
            serve::append_pdu(b, p);
            fe_.target().receive(id_, b.data(), b.size());
        }
        std::uint32_t cmd_sn() const { return cmd_sn_; }
        // Runs the target until `itt` is answered (or `limit` rounds pass).
        Reply wait(std::uint32_t itt, int limit = 200000) {
            // Replies are stored by ITT, so several commands can be sent first and waited for in
            // any order. One already answered returns without running the target; on a closed
            // connection or spent limit the result has `answered` false.
            for (int i = 0; i < limit && !replies_[itt].answered && !closed(); ++i) {
                fe_.target().run();
                read_output();
            }
            return replies_[itt];
        }
        Reply command(unsigned lun, Bytes cdb, std::uint32_t expected, const Bytes& out = {}) {
            return wait(send(lun, std::move(cdb), expected, out));
        }
        // Task management: the response code (-1 when none came).
        int task_management(std::uint8_t function, unsigned lun, std::uint32_t referenced,
                            std::uint32_t ref_cmd_sn) {
            // 0x40 marks the request immediate, so it takes no CmdSN: `cmd_sn_` is sent but not
            // advanced, and the next command carries the same number.
            serve::Pdu p(serve::op::kTaskRequest | 0x40);
            p.bhs[1] = 0x80 | function;
            p.bhs[9] = std::uint8_t(lun);
            const std::uint32_t itt = next_itt_++;
            p.set_itt(itt);
            p.set_u32(20, referenced);
            p.set_u32(24, cmd_sn_);
            p.set_u32(32, ref_cmd_sn);
            raw(p);
            for (int i = 0; i < 100000 && !tmf_.count(itt) && !closed(); ++i) {
                fe_.target().run();
                read_output();
            }
            // Looks the entry up before indexing, because `[]` would insert 0, the code for
            // "function complete".
            return tmf_.count(itt) ? tmf_[itt] : -1;
        }
        // Every PDU the target sent so far, by opcode.
        std::map<std::uint8_t, int> seen;
        // Kept in arrival order and not answered; a test that wants to reply does so through
        // `raw`.
        std::vector<serve::Pdu> nop_ins;

        void read_output() {
            auto out = fe_.target().output(id_);
            // Copied into the session's own buffer before `sent` tells the target the bytes are
            // gone.
            reader_bytes_.insert(reader_bytes_.end(), out.begin(), out.end());
            fe_.target().sent(id_, out.size());
            std::size_t at = 0;
            while (at < reader_bytes_.size()) {
                // One output may hold several PDUs or end inside one. `feed` returns how much it
                // used, and the reader keeps a partial PDU for the next call.
                at += reader_.feed(reader_bytes_.data() + at, reader_bytes_.size() - at);
                if (!reader_.ready())
                    break;
                on_pdu(reader_.take());
            }
            reader_bytes_.erase(reader_bytes_.begin(), reader_bytes_.begin() + long(at));
        }

      private:
        void on_pdu(const serve::Pdu& p) {
            ++seen[p.opcode()];
            Reply& r = replies_[p.itt()];
            if (p.opcode() == serve::op::kDataIn) {
                // Appended in arrival order; the buffer offset in the PDU is not checked.
                r.data.insert(r.data.end(), p.data.begin(), p.data.end());
                // The status bit: the last Data-In can carry the status itself, and then no SCSI
                // Response follows. Without it the command stays unanswered until that response
                // comes.
                if (p.flags() & 0x01) {
                    r.answered = true;
                    r.status = p.bhs[3];
                    r.residual_flags = p.flags() & 0x06;
                    r.residual = p.u32(44);
                    r.virtual_time = fe_.now();
                }
            } else if (p.opcode() == serve::op::kScsiResponse) {
                r.answered = true;
                r.response = p.bhs[2];
                r.status = p.bhs[3];
                r.residual_flags = p.flags() & 0x06;
                r.residual = p.u32(44);
                r.virtual_time = fe_.now();
                // The data segment starts with a 2-byte sense length. In fixed-format sense the
                // key is in byte 2 and ASC/ASCQ in bytes 12 and 13, so 16 bytes are needed in all.
                if (p.data.size() >= 2 + 14) {
                    r.key = p.data[2 + 2] & 0x0F;
                    r.asc = p.data[2 + 12];
                    r.ascq = p.data[2 + 13];
                }
            } else if (p.opcode() == serve::op::kTaskResponse) {
                tmf_[p.itt()] = p.bhs[2];
            } else if (p.opcode() == serve::op::kNopIn) {
                nop_ins.push_back(p);
            }
        }
        FrontEnd& fe_;
        serve::ConnectionId id_;
        // ITTs start above the login's 1 and are shared by commands and task requests, so answers
        // cannot be confused. CmdSN starts at the login's own value, since an immediate login does
        // not use it up.
        std::uint32_t next_itt_ = 0x100, cmd_sn_ = 1;
        std::map<std::uint32_t, Reply> replies_;
        std::map<std::uint32_t, int> tmf_;
        serve::PduReader reader_{1 << 24};
        Bytes reader_bytes_;
    };

    // A normal session, logged in (the login answered); null when the target refused it.
    std::unique_ptr<Session> login(const std::string& initiator = "iqn.2026-01.invalid.kova:t") {
        const serve::ConnectionId id = target_->open("127.0.0.1:3260");
        auto s = std::make_unique<Session>(*this, id);
        serve::Pdu p(serve::op::kLoginRequest | 0x40);
        // Makes 0x87: transit from the operational stage (1) straight to full feature (3), with no
        // security stage.
        p.bhs[1] = 0x80 | 1 << 2 | 3;
        p.bhs[8] = 0x40;
        // Varies the ISID per connection, so a second login under the same initiator name is a
        // separate session rather than a reinstatement of the first. Only the low byte of the id
        // counts.
        p.bhs[13] = std::uint8_t(id);
        p.set_itt(1);
        p.set_u32(24, 1);
        serve::append_key(p.data, "InitiatorName", initiator);
        serve::append_key(p.data, "TargetName", target_->options().name);
        serve::append_key(p.data, "MaxRecvDataSegmentLength", "65536");
        s->raw(p);
        // There is no `run` before this, so the login must be answered within `receive`.
        s->read_output();
        if (!target_->logged_in(id))
            return nullptr;
        return s;
    }

  private:
    // Declared before `target_`, which refers to the rig, so that the target is destroyed first.
    std::unique_ptr<rig::Rig> rig_;
    std::unique_ptr<serve::Target> target_;
    std::string log_;
};

inline Bytes tur() {
    return cdb::test_unit_ready();
}
using cdb::be16;
using cdb::be32;
using cdb::read10;

// TEST UNIT READY until GOOD (the unit attention and a spin-up on the way).
inline ::testing::AssertionResult ready(FrontEnd::Session& s, unsigned lun) {
    Reply r;
    // No delay between tries: virtual time can only move while `command` runs the target. The last
    // reply supplies the failure text, with status 255 and sense -1/-1/-1 if no answer came.
    for (int i = 0; i < 20; ++i) {
        r = s.command(lun, tur(), 0);
        if (r.status == 0)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "LUN " << lun << " not ready: status " << int(r.status)
                                         << " sense " << r.key << "/" << r.asc << "/" << r.ascq;
}

}  // namespace kova::test
