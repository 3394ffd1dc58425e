#include "tools/serve/jobs.h"

#include <algorithm>

#include "miniport/scsiport.h"
#include "tools/cdb.h"
#include "tools/sense.h"
#include "tools/serve/connection.h"
#include "tools/serve/mmc.h"
#include "tools/serve/scsi.h"

namespace kova::serve {

namespace {

using cdb::be16;
using cdb::be32;
using platform::DataDirection;
using platform::Nanos;
using platform::ScsiRequest;
using platform::ScsiResult;

ScsiRequest request(unsigned lun, std::vector<std::uint8_t> cdb, std::uint32_t length) {
    ScsiRequest r;
    r.target = std::uint8_t(lun);
    r.cdb = std::move(cdb);
    r.length = length;
    r.direction = length ? DataDirection::In : DataDirection::None;
    // Room for the transfer at single speed on top of a spin-up and retries.
    r.timeout_seconds = 20 + length / (2048 * 75);
    return r;
}

Answer refuse(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    Answer a;
    a.status = kStatusCheckCondition;
    a.sense = sense::fixed(key, asc, ascq);
    return a;
}

// The answer's first `allocation` bytes, as much of them as the initiator takes.
Answer data_answer(const std::uint8_t* data, std::size_t size, std::uint32_t allocation,
                   const Task& task) {
    Answer a;
    a.produced = std::uint32_t(std::min<std::size_t>(size, allocation));
    a.data.assign(data, data + std::min(a.produced, task.expected_length));
    return a;
}
Answer data_answer(const Bytes& data, std::uint32_t allocation, const Task& task) {
    return data_answer(data.data(), data.size(), allocation, task);
}

bool sense_is(const ScsiResult& r, std::uint8_t key, std::uint8_t asc) {
    return r.srb_status && r.scsi_status == kStatusCheckCondition && r.sense_key() == key &&
           (asc == 0xFF || r.asc() == asc);
}

// --- one request, as it came ----------------------------------------------------------------

// The allocation the unit gets: the most its answer can hold, so it is cut where the
// initiator asked, not where the unit would stop.
std::optional<std::uint32_t> whole_answer(std::vector<std::uint8_t>& cdb) {
    switch (cdb[0]) {
        case 0x03:  // REQUEST SENSE
            if (cdb[4])
                cdb[4] = 18;
            return cdb[4];
        case 0x43:  // READ TOC: 100 tracks and the lead-out
            if (be16(cdb, 7))
                cdb[7] = 804 >> 8, cdb[8] = 804 & 0xFF;
            return be16(cdb, 7);
        case 0x42: {  // READ SUB-CHANNEL: 16 bytes of position, 24 of a number
            const std::uint32_t n = (cdb[2] & 0x40) && cdb[3] != 1 ? 24 : 16;
            if (be16(cdb, 7))
                cdb[7] = 0, cdb[8] = std::uint8_t(n);
            return be16(cdb, 7);
        }
        case 0x44:  // READ HEADER
            if (be16(cdb, 7))
                cdb[7] = 0, cdb[8] = 8;
            return be16(cdb, 7);
        default:
            return std::nullopt;
    }
}

class PassJob : public Job {
  public:
    std::optional<ScsiRequest> step(Target& target, Task& task, ScsiResult* last) override {
        if (!last) {
            std::vector<std::uint8_t> cdb = task.cdb;
            const std::optional<std::uint32_t> asked = allocation_length(task.cdb.data());
            std::uint32_t length = 0;
            if (std::optional<std::uint32_t> whole = whole_answer(cdb))
                length = *whole;
            else if (task.direction == DataDirection::In)
                length = std::min(std::max(task.expected_length, asked.value_or(0)),
                                  target.options().max_transfer);
            ScsiRequest r = request(task.lun, std::move(cdb), length);
            if (task.direction == DataDirection::Out) {
                r.direction = DataDirection::Out;
                r.out_data = task.out_data;
                r.length = std::uint32_t(r.out_data.size());
            }
            return r;
        }
        if (!good(*last)) {
            answer = answer_of_failure(*last);
            return std::nullopt;
        }
        if (task.direction != DataDirection::In) {
            answer = {};
            if (task.direction == DataDirection::Out)
                answer.produced = last->transferred;
            return std::nullopt;
        }
        // The unit reports its whole buffer as moved on short answers: their own length
        // fields say how much is answer.
        const std::uint32_t moved =
            std::min<std::uint32_t>(last->transferred, std::uint32_t(last->data.size()));
        const std::uint32_t natural = answer_length(task.cdb.data(), last->data).value_or(moved);
        const std::uint32_t asked = allocation_length(task.cdb.data()).value_or(moved);
        answer = data_answer(last->data.data(), std::min(moved, natural), asked, task);
        return std::nullopt;
    }
};

// --- START STOP UNIT ---------------------------------------------------------------------

class StartStopJob : public PassJob {
  public:
    std::optional<ScsiRequest> step(Target& target, Task& task, ScsiResult* last) override {
        const std::uint8_t power = task.cdb[4] >> 4;
        const bool load_eject = task.cdb[4] & 0x02, start = task.cdb[4] & 0x01;
        UnitState& unit = target.unit_state(task.lun);
        devices::CdromDrive& drive = target.drive(task.lun);
        if (!last) {
            if (power != 0) {
                // A power condition: LoEj and Start are ignored, and this drive has no power
                // states to go to.
                answer = {};
                return std::nullopt;
            }
            if (load_eject && start)
                return begin_load(target, task);
            return PassJob::step(target, task, nullptr);
        }
        if (loading_)
            return poll_load(target, task, *last);
        PassJob::step(target, task, last);
        // (A load with the tray in came here as a START UNIT: the tray stays in.)
        const bool eject = load_eject && !start;
        if (good(*last))
            unit.stopped = !start && !load_eject;
        if (good(*last) && eject) {
            unit.tray_open = true;
            target.post_media_event(task.lun, 3);  // media removal
        } else if (sense_is(*last, 0x04, 0x00)) {
            // The drive refuses the command; say why as SCSI does.
            if (eject && drive.locked())
                answer = refuse(0x05, 0x53, 0x02);  // MEDIUM REMOVAL PREVENTED
            else if (!load_eject && start && !drive.has_disc())
                answer = refuse(0x02, 0x3A, 0x00);  // MEDIUM NOT PRESENT
        }
        return std::nullopt;
    }

  private:
    // The drive has no command that closes its tray, but its button does: a load does what a
    // person pushing the tray in does, and waits until the drive has read the disc.
    std::optional<ScsiRequest> begin_load(Target& target, Task& task) {
        UnitState& unit = target.unit_state(task.lun);
        const Nanos now = target.machine().clock().now();
        const devices::DriveConfig& config = target.rig().options().drive_config;
        limit_ = now + config.eject_time + config.spin_up_time + config.toc_read_time +
                 10 * platform::kSecond;
        if (!unit.tray_open) {
            // Closed: spin up what is there.
            return request(task.lun, cdb::start_stop_unit(true, false), 0);
        }
        target.drive(task.lun).press_eject();
        unit.tray_open = false;
        loading_ = true;
        caused_attention = true;
        empty_after_ = now + config.eject_time + config.spin_up_time + 200 * platform::kMillisecond;
        wake_at = now + config.eject_time;
        return tur(task);
    }
    std::optional<ScsiRequest> poll_load(Target& target, Task& task, const ScsiResult& r) {
        const Nanos now = target.machine().clock().now();
        if (good(r)) {
            answer = {};
            return std::nullopt;
        }
        // The tray closed on nothing: loaded, and there is no disc.
        if (sense_is(r, 0x02, 0x3A) && now >= empty_after_ && !target.drive(task.lun).has_disc()) {
            answer = {};
            return std::nullopt;
        }
        if (now >= limit_ || !(sense_is(r, 0x02, 0x04) || sense_is(r, 0x02, 0x3A))) {
            answer = answer_of_failure(r);
            return std::nullopt;
        }
        wake_at = now + 100 * platform::kMillisecond;
        return tur(task);
    }
    static ScsiRequest tur(const Task& task) {
        return request(task.lun, cdb::test_unit_ready(), 0);
    }

    bool loading_ = false;
    Nanos limit_ = 0, empty_after_ = 0;
};

// --- TEST UNIT READY ---------------------------------------------------------------------

// An MMC drive that an initiator stopped is in standby: it holds its disc, is ready, and spins
// up for the next command that reads. This unit spins the disc up on TEST UNIT READY and says
// NOT READY until it has; that spin-up is waited out here, as a read would wait it out.
class TestUnitReadyJob : public PassJob {
  public:
    std::optional<ScsiRequest> step(Target& target, Task& task, ScsiResult* last) override {
        UnitState& unit = target.unit_state(task.lun);
        const Nanos now = target.machine().clock().now();
        if (!last) {
            limit_ = now + target.rig().options().drive_config.spin_up_time +
                     target.rig().options().drive_config.toc_read_time + 10 * platform::kSecond;
            return PassJob::step(target, task, nullptr);
        }
        if (unit.stopped && sense_is(*last, 0x02, 0x04) && now < limit_) {
            wake_at = now + 100 * platform::kMillisecond;
            return request(task.lun, cdb::test_unit_ready(), 0);
        }
        unit.stopped = false;
        return PassJob::step(target, task, last);
    }

  private:
    Nanos limit_ = 0;
};

// --- MODE SELECT: the block length in force ------------------------------------------------

class ModeSelectJob : public PassJob {
  public:
    std::optional<ScsiRequest> step(Target& target, Task& task, ScsiResult* last) override {
        auto next = PassJob::step(target, task, last);
        const Bytes& list = task.out_data;
        if (last && good(*last) && list.size() >= 12 && list[3] >= 8) {
            const std::uint32_t length = be32(list, 8) & 0xFFFFFF;
            if (length == 2048 || length == 2340 || length == 2352)
                target.unit_state(task.lun).block_length = length;
        }
        return next;
    }
};

// --- reads, in pieces ------------------------------------------------------------------------

// READ(6), READ(10), READ(12) and VERIFY(10), as READ(10)s of one piece each: between two
// pieces the unit serves other sessions. A verify reads and compares (BYTCHK) or only reads.
class ReadJob : public Job {
  public:
    std::optional<ScsiRequest> step(Target& target, Task& task, ScsiResult* last) override {
        if (!last) {
            const std::vector<std::uint8_t>& c = task.cdb;
            switch (c[0]) {
                case 0x08:
                    lba_ = std::uint32_t(c[1] & 0x1F) << 16 | be16(c, 2);
                    blocks_ = c[4] ? c[4] : 256;
                    break;
                case 0xA8:
                    lba_ = be32(c, 2);
                    blocks_ = be32(c, 6);
                    break;
                default:  // 0x28, 0x2F
                    lba_ = be32(c, 2);
                    blocks_ = be16(c, 7);
                    break;
            }
            verify_ = c[0] == 0x2F;
            compare_ = verify_ && (c[1] & 0x02);
            block_ = target.unit_state(task.lun).block_length;
            const std::uint64_t total = std::uint64_t(blocks_) * block_;
            if (!verify_ && total > target.options().max_transfer)
                return refuse_now(0x05, 0x24, 0x00);
            if (compare_ && task.out_data.size() < total)
                return refuse_now(0x05, 0x24, 0x00);
            piece_ = std::max<std::uint32_t>(1, target.options().piece / block_);
            total_ = std::uint32_t(total);
            // A read of more than one piece (or a verify) is checked against the disc's end
            // first, so it fails before any piece goes, as one request to the unit would.
            if (blocks_ > piece_ || verify_) {
                checking_ = true;
                return request(task.lun, cdb::read_capacity(), 8);
            }
            return next_piece(task);
        }
        if (checking_) {
            checking_ = false;
            if (!good(*last) || last->data.size() < 8) {
                answer = answer_of_failure(*last);
                return std::nullopt;
            }
            const std::uint64_t last_lba = be32(last->data, 0);
            if (blocks_ && std::uint64_t(lba_) + blocks_ - 1 > last_lba)
                return refuse_now(0x05, 0x21, 0x00);  // LOGICAL BLOCK ADDRESS OUT OF RANGE
            return next_piece(task);
        }
        if (!good(*last)) {
            answer = answer_of_failure(*last);
            return std::nullopt;
        }
        const std::uint32_t n = std::min(piece_, blocks_ - done_);
        const std::uint32_t bytes =
            std::min<std::uint32_t>(n * block_, std::uint32_t(last->data.size()));
        if (compare_ &&
            !std::equal(last->data.begin(), last->data.begin() + bytes,
                        task.out_data.begin() + std::ptrdiff_t(std::uint64_t(done_) * block_)))
            return refuse_now(0x0E, 0x1D, 0x00);  // MISCOMPARE DURING VERIFY OPERATION
        done_ += n;
        if (!verify_) {
            // The piece goes out now, as far as the initiator takes data, from the request's
            // own buffer.
            const std::uint32_t at = (done_ - n) * block_;
            const std::uint32_t wanted = std::min(total_, task.expected_length);
            const std::uint32_t keep = at < wanted ? std::min(bytes, wanted - at) : 0;
            if (keep)
                if (Connection* c = target.connection(task.connection))
                    c->stream_data_in(task, std::make_shared<const Bytes>(std::move(last->data)),
                                      keep);
        }
        if (done_ < blocks_)
            return next_piece(task);
        answer.produced = verify_ ? 0 : total_;
        return std::nullopt;
    }

  private:
    std::optional<ScsiRequest> refuse_now(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
        answer = refuse(key, asc, ascq);
        return std::nullopt;
    }
    ScsiRequest next_piece(const Task& task) const {
        const std::uint32_t n = std::min(piece_, blocks_ - done_);
        return request(task.lun, cdb::read10(lba_ + done_, std::uint16_t(n)), n * block_);
    }

    std::uint32_t lba_ = 0, blocks_ = 0, done_ = 0, piece_ = 32, block_ = 2048, total_ = 0;
    bool verify_ = false, compare_ = false, checking_ = false;
};

// --- what the front end builds from the unit's answers --------------------------------------

// A job of a few fixed requests, then an answer made of their results.
class GatherJob : public Job {
  public:
    using Build = std::function<Answer(Target&, Task&, std::vector<ScsiResult>&)>;
    GatherJob(std::vector<std::vector<std::uint8_t>> cdbs, std::vector<std::uint32_t> lengths,
              Build build)
        : cdbs_(std::move(cdbs)), lengths_(std::move(lengths)), build_(std::move(build)) {}
    std::optional<ScsiRequest> step(Target& target, Task& task, ScsiResult* last) override {
        if (last)
            results_.push_back(*last);
        if (results_.size() < cdbs_.size())
            return request(task.lun, cdbs_[results_.size()], lengths_[results_.size()]);
        answer = build_(target, task, results_);
        return std::nullopt;
    }

  private:
    std::vector<std::vector<std::uint8_t>> cdbs_;
    std::vector<std::uint32_t> lengths_;
    Build build_;
    std::vector<ScsiResult> results_;
};

// What the drive is and whether the unit has a disc: ready, or becoming ready.
DriveFacts facts_of(Target& target, unsigned lun, const ScsiResult* ready) {
    DriveFacts f;
    const rig::RigOptions& o = target.rig().options();
    f.double_speed = o.drive_config.supports_double_speed;
    f.current_double = f.double_speed && o.spin.value_or(2) == 2;
    f.locked = target.drive(lun).locked();
    f.buffer_kib = o.drive_config.read_ahead_blocks * 2;
    if (ready)
        f.media_present = good(*ready) || (sense_is(*ready, 0x02, 0xFF) && ready->asc() != 0x3A);
    f.tray_open = target.unit_state(lun).tray_open && !f.media_present;
    return f;
}

std::unique_ptr<Job> inquiry_job(const Task& task) {
    const bool evpd = task.cdb[1] & 0x01;
    const std::uint8_t page = task.cdb[2];
    const std::uint32_t allocation = be16(task.cdb, 3);
    // A page code without EVPD, or CmdDt (obsolete): INVALID FIELD IN CDB.
    const bool invalid = (!evpd && page != 0) || (task.cdb[1] & 0x02);
    auto job = std::make_unique<GatherJob>(
        std::vector<std::vector<std::uint8_t>>{cdb::inquiry(36)}, std::vector<std::uint32_t>{36},
        [=](Target& target, Task& t, std::vector<ScsiResult>& r) {
            if (invalid)
                return refuse(0x05, 0x24, 0x00);
            if (!good(r[0]))
                return answer_of_failure(r[0]);
            const Bytes standard = standard_inquiry(r[0].data);
            if (!evpd)
                return data_answer(standard, allocation, t);
            const std::string vendor_product(standard.begin() + 8, standard.begin() + 32);
            std::optional<Bytes> vpd =
                vpd_page(page, standard[0], vendor_product, target.options().name, t.lun);
            if (!vpd)
                return refuse(0x05, 0x24, 0x00);
            return data_answer(*vpd, allocation, t);
        });
    job->passes_attention = true;
    return job;
}

// MODE SENSE(6) and (10): the unit's pages; the capabilities page from the front end.
std::unique_ptr<Job> mode_sense_job(const Task& task) {
    const bool ten = task.cdb[0] == 0x5A;
    const std::uint8_t page = task.cdb[2] & 0x3F, control = task.cdb[2] >> 6;
    const std::uint32_t allocation = ten ? be16(task.cdb, 7) : task.cdb[4];
    auto capabilities = [control](Target& target, unsigned lun) {
        Bytes p = capabilities_page(facts_of(target, lun, nullptr));
        if (control == 1)
            std::fill(p.begin() + 2, p.end(), 0);  // nothing in it can be changed
        return p;
    };
    if (page == 0x2A) {
        return std::make_unique<GatherJob>(
            std::vector<std::vector<std::uint8_t>>{}, std::vector<std::uint32_t>{},
            [=](Target& target, Task& t, std::vector<ScsiResult>&) {
                if (control == 3)
                    return refuse(0x05, 0x39, 0x00);  // SAVING PARAMETERS NOT SUPPORTED
                return data_answer(mode_answer(capabilities(target, t.lun), ten), allocation, t);
            });
    }
    std::vector<std::uint8_t> six = {0x1A, std::uint8_t(task.cdb[1] & 0x08), task.cdb[2], 0, 255,
                                     0};
    return std::make_unique<GatherJob>(
        std::vector<std::vector<std::uint8_t>>{six}, std::vector<std::uint32_t>{255},
        [=](Target& target, Task& t, std::vector<ScsiResult>& r) {
            if (!good(r[0]))
                return answer_of_failure(r[0]);
            const std::size_t n = std::min<std::size_t>(
                r[0].data.size(), answer_length(six.data(), r[0].data).value_or(0));
            Bytes d(r[0].data.begin(), r[0].data.begin() + static_cast<std::ptrdiff_t>(n));
            if (page == 0x3F)
                d = append_page(d, capabilities(target, t.lun));
            if (ten)
                d = mode_sense10_from6(d);
            return data_answer(d, allocation, t);
        });
}

std::unique_ptr<Job> configuration_job(const Task& task) {
    const std::uint8_t type = task.cdb[1] & 0x03;
    const std::uint16_t start = std::uint16_t(be16(task.cdb, 2));
    const std::uint32_t allocation = be16(task.cdb, 7);
    auto job = std::make_unique<GatherJob>(
        std::vector<std::vector<std::uint8_t>>{cdb::test_unit_ready()},
        std::vector<std::uint32_t>{0}, [=](Target& target, Task& t, std::vector<ScsiResult>& r) {
            if (type == 3)
                return refuse(0x05, 0x24, 0x00);
            return data_answer(configuration(type, start, facts_of(target, t.lun, &r[0])),
                               allocation, t);
        });
    job->passes_attention = true;
    return job;
}

std::unique_ptr<Job> event_status_job(const Task& task) {
    const bool polled = task.cdb[1] & 0x01;
    const std::uint8_t classes = task.cdb[4];
    const std::uint32_t allocation = be16(task.cdb, 7);
    auto job = std::make_unique<GatherJob>(
        std::vector<std::vector<std::uint8_t>>{cdb::test_unit_ready()},
        std::vector<std::uint32_t>{0}, [=](Target& target, Task& t, std::vector<ScsiResult>& r) {
            if (!polled)
                return refuse(0x05, 0x24, 0x00);  // only polling is offered (no async events)
            std::uint8_t event = 0;
            if (classes & 0x10)
                if (Connection* c = target.connection(t.connection))
                    event = c->take_media_event(t.lun);
            return data_answer(event_status(classes, event, facts_of(target, t.lun, &r[0])),
                               allocation, t);
        });
    job->passes_attention = true;
    return job;
}

// READ DISC INFORMATION and READ TRACK INFORMATION, from the two forms of READ TOC.
std::unique_ptr<Job> toc_job(const Task& task) {
    const bool disc = task.cdb[0] == 0x51;
    const std::uint32_t allocation = be16(task.cdb, 7);
    const std::uint8_t type = task.cdb[1] & (disc ? 0x07 : 0x03);
    const std::uint32_t number = be32(task.cdb, 2);
    return std::make_unique<GatherJob>(
        std::vector<std::vector<std::uint8_t>>{cdb::read_toc(false, 0, 804),
                                               {0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0}},
        std::vector<std::uint32_t>{804, 12}, [=](Target&, Task& t, std::vector<ScsiResult>& r) {
            for (const ScsiResult& one : r)
                if (!good(one))
                    return answer_of_failure(one);
            if (disc && type != 0)
                return refuse(0x05, 0x24, 0x00);  // only the disc information block itself
            std::optional<Toc> toc = parse_toc(r[0].data, r[1].data);
            if (!toc)
                return refuse(0x03, 0x57, 0x00);  // UNABLE TO RECOVER TABLE-OF-CONTENTS
            if (disc)
                return data_answer(disc_information(*toc), allocation, t);
            std::optional<Bytes> info = track_information(*toc, type, number);
            if (!info)
                return refuse(0x05, 0x24, 0x00);
            return data_answer(*info, allocation, t);
        });
}

}  // namespace

bool good(const platform::ScsiResult& r) {
    const std::uint8_t s = r.status();
    return s == SRB_STATUS_SUCCESS || s == SRB_STATUS_DATA_OVERRUN;
}

Answer answer_of_failure(const platform::ScsiResult& r) {
    Answer a;
    const std::uint8_t srb = r.status();
    if (srb == SRB_STATUS_ERROR && r.scsi_status != kStatusGood) {
        a.status = r.scsi_status;
        if (a.status == kStatusCheckCondition && !r.sense.empty()) {
            std::size_t n = r.sense.size();
            if (n > sense::kAdditionalLengthByte)
                n = std::min<std::size_t>(
                    n, sense::kAdditionalLengthByte + 1 + r.sense[sense::kAdditionalLengthByte]);
            a.sense.assign(r.sense.begin(), r.sense.begin() + static_cast<long>(n));
        }
    } else if (srb == SRB_STATUS_BUS_RESET || srb == SRB_STATUS_ABORTED) {
        a.status = kStatusTaskAborted;  // another session's reset or abort ended it
    } else {
        a.response = 0x01;  // target failure: the port driver gave no SCSI outcome
    }
    return a;
}

std::unique_ptr<Job> make_job(Target&, const Task& task) {
    std::unique_ptr<Job> job;
    switch (task.cdb[0]) {
        case 0x03: {  // REQUEST SENSE: a pending unit attention is its data
            job = std::make_unique<PassJob>();
            job->passes_attention = true;
            job->reports_attention = true;
            return job;
        }
        case 0x12:
            return inquiry_job(task);
        case 0x1A:
        case 0x5A:
            return mode_sense_job(task);
        case 0x15:
            return std::make_unique<ModeSelectJob>();
        case 0x00:
            return std::make_unique<TestUnitReadyJob>();
        case 0x1B:
            return std::make_unique<StartStopJob>();
        case 0x08:
        case 0x28:
        case 0xA8:
        case 0x2F:
            return std::make_unique<ReadJob>();
        case 0x46:
            return configuration_job(task);
        case 0x4A:
            return event_status_job(task);
        case 0x51:
        case 0x52:
            return toc_job(task);
        default:
            return std::make_unique<PassJob>();
    }
}

}  // namespace kova::serve
