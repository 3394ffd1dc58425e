// The drive's command set: the command latch (parameters taken, injected failures), each
// opcode's checks and answer, the parameters, the table of contents and the seek.
#include <algorithm>

#include "devices/cdrom_drive_state.h"

namespace kova::devices {

using platform::Nanos;
using namespace drive_hw;
namespace fmt = drive_format;
namespace code = drive_code;

namespace {

// Mechanical status bits.
constexpr std::uint8_t kMechDiscPresent = 0x01, kMechTrayOpen = 0x02, kMechLocked = 0x04,
                       kMechSpinning = 0x08, kMechTocRead = 0x10, kMechMultisession = 0x20,
                       kMechDoubleSpeed = 0x40;
// These bits share values with the set above because mech_status() puts them in its second byte.
constexpr std::uint8_t kMechSpinBusy = 0x01, kMechTocBusy = 0x02, kMechSeekBusy = 0x04,
                       kMechReading = 0x08, kMechAudioPlaying = 0x10, kMechAudioPaused = 0x20;

}  // namespace

// Takes a command in two stages. The parameters and the overflow flag are captured now, and the
// checks and the work run after `result_latency`, when injected failures come first, then the
// overflow, then execute().
void CdromDrive::State::command(std::uint8_t opcode) {
    // The return comes before anything is cleared, so the queued parameters and the overflow flag
    // stay for the next opcode that is accepted.
    if (busy || resetting)
        return;  // not latched while the drive is working
    // Delayed work compares the number it captured with this one. If a command was latched as 7
    // and the counter has since moved to 8, its callback does nothing.
    ++command_epoch;
    // A copy, not a move: the queue keeps its storage for the next command's parameters.
    std::vector<std::uint8_t> p(params.begin(), params.end());
    params.clear();
    bool overflow = param_overflow;
    param_overflow = false;
    flush_results();
    busy = true;
    // lose_disc() and read_lead_in() send an error for whatever `disc_op` names, so a value left
    // from the previous command would draw an answer nobody waits for.
    disc_op.reset();
    std::uint64_t epoch = command_epoch;
    after(config.result_latency, [this, epoch, opcode, p = std::move(p), overflow]() {
        if (epoch != command_epoch)
            return;
        // An injected failure replaces the whole command: its parameters are used up, but
        // execute() never sees it.
        if (auto injected = injected_failure(opcode)) {
            error(opcode, *injected);
            return;
        }
        if (overflow) {
            error(opcode, code::kErrBadParameter);
            return;
        }
        execute(opcode, p);
    });
}

// The first entry in list order that matches and still has a count wins. An entry without an
// opcode matches every command. A count of 2 fails two matching commands and is then passed over
// at 0, while kAlways is not counted down.
std::optional<std::uint8_t> CdromDrive::State::injected_failure(std::uint8_t opcode) {
    for (auto& f : faults.failures) {
        if (f.count && (!f.opcode || *f.opcode == opcode)) {
            if (f.count != Faults::kAlways)
                --f.count;
            return f.code;
        }
    }
    // Zero turns random failures off and also keeps the modulo from dividing by zero. With 8,
    // about one command in eight that got past the list fails.
    if (faults.random_one_in && rng() % faults.random_one_in == 0)
        return faults.random_code;
    return std::nullopt;
}

// Commands that need the disc spinning: the reason they cannot run now, if any. A
// command that arrives during a spin-up waits for it; while the drive loads a disc by
// itself, it waits until the lead-in has been read.
std::optional<std::uint8_t> CdromDrive::State::need_spinning(std::uint8_t opcode,
                                                             const std::vector<std::uint8_t>& p) {
    if (!loaded())
        return code::kErrNoDisc;
    if (spin == Spin::SpinningUp || loading) {
        std::uint64_t epoch = command_epoch;
        // The closure needs its own copy of `p`, as it outlives the call that holds the original.
        // When released it goes through execute() from the start, so every check is made again
        // against the drive's state at that moment.
        held.push_back([this, epoch, opcode, p]() {
            if (epoch == command_epoch)
                execute(opcode, p);
        });
        // Naming the waiting command lets lose_disc() refuse it with kErrDiscLost if the disc goes
        // before the spin-up ends.
        disc_op = opcode;
        return 0;  // deferred
    }
    // Stopped or spinning down: the command is refused and does not start the spindle by itself.
    if (spin != Spin::Spinning)
        return code::kErrDiscStopped;
    return std::nullopt;
}

// Runs a latched command, and runs it again when it was held for a spin-up. The parameter count is
// tested before the spindle, so a malformed command is refused at once instead of being held.
void CdromDrive::State::execute(std::uint8_t op, const std::vector<std::uint8_t>& p) {
    auto params_are = [&](std::size_t n) {
        if (p.size() == n)
            return true;
        error(op, code::kErrBadParameter);
        return false;
    };
    // Commands whose disc access waits for a spin-up in progress.
    auto spin_check = [&]() {
        auto why = need_spinning(op, p);
        if (!why)
            return true;
        // Zero means the command was held: nothing is sent now, and the answer comes when the held
        // closure runs or the wait is dropped with an error.
        if (*why)
            error(op, *why);
        return false;
    };
    switch (op) {
        case kOpRequestConfig:
            if (params_are(0))
                good(op, config_data());
            break;
        case kOpRequestParameter:
            if (params_are(1))
                request_parameter(p[0]);
            break;
        case kOpRequestMechStatus:
            if (params_are(0))
                good(op, mech_status());
            break;
        // This command and the two table requests below check their own parameter count, because
        // it depends on the parameter number or on the opcode.
        case kOpSetParameter:
            set_parameter(p);
            break;
        case kOpRequestToc:
        case kOpRequestSessionToc:
            request_toc(op, p);
            break;
        case kOpRequestSubcode:
            if (params_are(0) && spin_check())
                request_subcode();
            break;
        case kOpRequestUpc:
            if (params_are(0) && spin_check())
                request_upc();
            break;
        case kOpRequestIsrc:
            if (params_are(0) && spin_check())
                request_isrc();
            break;
        case kOpReadToc:
            // A drive loading a disc reads the lead-in anyway: it says yes and goes on.
            if (params_are(0) && loading && loaded())
                good(op);
            else if (params_are(0) && spin_check())
                read_toc();
            break;
        case kOpReadSessionToc:
            if (params_are(1) && spin_check())
                read_session_toc(p[0]);
            break;
        case kOpSeek:
            if (params_are(3) && spin_check())
                seek(p);
            break;
        case kOpRead:
            if (params_are(6) && spin_check())
                start_read(p);
            break;
        case kOpAudioPlay:
            if (params_are(7) && spin_check())
                play(p);
            break;
        case kOpAudioStop:
            if (params_are(0)) {
                // The pause keeps `play_pos`, so a later play with mode 0x02 whose range contains
                // it resumes there. With nothing playing the command still succeeds and changes
                // nothing.
                if (audio == Audio::Playing)
                    stop_audio(true);
                good(op);
            }
            break;
        case kOpEject:
            if (params_are(0))
                eject();
            break;
        case kOpSpinUp:
            if (params_are(0))
                spin_up_cmd();
            break;
        case kOpSpinDown:
            if (params_are(0)) {
                // The answer does not wait for the disc to stop; the attention follows after
                // `spin_down_time`. On a spindle already stopped, no attention follows.
                start_spin_down(true);
                good(op);
            }
            break;
        default:
            error(op, code::kErrIllegalCommand);
            break;
    }
}

// The answer is 34 bytes: text in 0 to 27, the buffer size in 28, the capability in 33, and zeros
// in between.
std::vector<std::uint8_t> CdromDrive::State::config_data() const {
    std::vector<std::uint8_t> d(34, 0);
    // Text fields have a fixed width and no terminator. "ABC" in a field of 8 becomes ABC and five
    // spaces, and longer text is cut.
    auto put = [&](const std::string& s, std::size_t at, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i)
            d[at + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : ' ';
    };
    put(config.vendor, 0, 8);
    put(config.product, 8, 16);
    put(config.revision, 24, 4);
    // The buffer size is in units of 4 KiB, rounded down: 65536 bytes give 65536 / 1024 / 4 = 16.
    // One byte can express at most 255 units.
    d[28] = static_cast<std::uint8_t>(config.read_ahead_blocks * kUserSize / 1024 / 4);
    d[33] = config.capability;
    return d;
}

std::vector<std::uint8_t> CdromDrive::State::mech_status() const {
    std::uint8_t a = 0, b = 0;
    if (loaded())
        a |= kMechDiscPresent;
    if (tray_open)
        a |= kMechTrayOpen;
    // The locked bit is the inverse of the flag that allows removal.
    if (!(drive_flags & kFlagRemovalAllowed))
        a |= kMechLocked;
    if (spinning()) {
        a |= kMechSpinning;
        if (toc_read) {
            a |= kMechTocRead;
            if (fmt::is_multisession(disc->layout()))
                a |= kMechMultisession;
        }
    }
    // media_rate() gives 150 only if the flag is set and the drive supports it, so this shows the
    // rate in effect and not just the flag.
    if (media_rate() == 150)
        a |= kMechDoubleSpeed;
    if (spin == Spin::SpinningUp || spin == Spin::SpinningDown || tray_moving)
        b |= kMechSpinBusy;
    if (toc_busy)
        b |= kMechTocBusy;
    if (read.seeking)
        b |= kMechSeekBusy;
    if (read.active)
        b |= kMechReading;
    if (audio == Audio::Playing)
        b |= kMechAudioPlaying;
    if (audio == Audio::Paused)
        b |= kMechAudioPaused;
    // The track stays 0 without a disc layout or with the head outside any track. It is BCD, so
    // track 12 reads as 0x12, while the session count below is plain binary.
    std::uint8_t track = 0;
    if (const DiscLayout* l = layout())
        if (const Track* t = fmt::track_at(*l, head))
            track = fmt::to_bcd(t->number);
    std::uint8_t sessions = layout() ? static_cast<std::uint8_t>(layout()->sessions.size()) : 0;
    return {a, b, track, sessions};
}

void CdromDrive::State::request_parameter(std::uint8_t id) {
    switch (id) {
        case 0:
            good(kOpRequestParameter, {read_mode});
            break;
        case 1:
            good(kOpRequestParameter, {parm1});
            break;
        case 2:
            good(kOpRequestParameter, {buffer_offset});
            break;
        case 3:
            good(kOpRequestParameter, {routing});
            break;
        case 4:
            good(kOpRequestParameter, {volume0, volume1});
            break;
        case 5:
            good(kOpRequestParameter, {drive_flags});
            break;
        case 6:
            good(kOpRequestParameter, {inactivity});
            break;
        default:
            error(kOpRequestParameter, code::kErrBadParameter);
            break;
    }
}

void CdromDrive::State::set_parameter(const std::vector<std::uint8_t>& p) {
    const std::uint8_t op = kOpSetParameter;
    if (p.empty())
        return error(op, code::kErrBadParameter);
    // Parameter 4 carries both volumes, so it needs three bytes in all, such as {4, 128, 64}; the
    // others need two.
    const std::size_t values = p[0] == 4 ? 2 : 1;
    if (p[0] > 6 || p.size() != 1 + values)
        return error(op, code::kErrBadParameter);
    std::uint8_t v = p[1];
    switch (p[0]) {
        case 0:
            read_mode = v;
            break;
        case 1:
            parm1 = v;
            break;
        case 2:
            buffer_offset = v;
            break;
        case 3:
            if (v > 0x0F)
                return error(op, code::kErrBadParameter);
            routing = v;
            break;
        case 4:
            volume0 = v;
            volume1 = p[2];
            break;
        case 5:
            // A refusal here leaves the whole flags byte as it was, including the other bits sent
            // with it.
            if ((v & kFlagDoubleSpeed) &&
                (!config.supports_double_speed || faults.refuse_double_speed))
                return error(op, code::kErrNoDoubleSpeed);
            drive_flags = v;
            reschedule_fetch();
            break;
        case 6:
            // The limit bounds the shift in inactivity_period(): 1 gives 125 ms, 4 gives 1 s, 15
            // gives 2048 s, and 0 turns the timer off.
            if (v > 0x0F)
                return error(op, code::kErrBadParameter);
            inactivity = v;
            // Restarts the running timer with the new period, or cancels it for 0. A stopped disc
            // needs none, as the end of the spin-up calls touch() itself.
            if (spin == Spin::Spinning)
                touch();
            break;
    }
    good(op);
}

void CdromDrive::State::request_toc(std::uint8_t op, const std::vector<std::uint8_t>& p) {
    int session = 0;
    if (op == kOpRequestSessionToc) {
        if (p.size() != 1)
            return error(op, code::kErrBadParameter);
        session = p[0];
        // Session 0 is what the plain table request passes to toc_data(), so it cannot be accepted
        // as a session number.
        if (session == 0)
            return error(op, code::kErrNoSuchSession);
    } else if (!p.empty()) {
        return error(op, code::kErrBadParameter);
    }
    if (!loaded())
        return error(op, code::kErrNoDisc);
    // The table is answered from what the drive has already read, so it stays available after a
    // spin-down, but not while the lead-in is being read again.
    if (!toc_read || toc_busy)
        return error(op, code::kErrTocNotRead);
    auto data = fmt::toc_data(disc->layout(), session);
    if (data.empty())
        return error(op, code::kErrNoSuchSession);
    good(op, data);
}

// READ TOC: the drive reads the lead-in again. The command is answered at once; the reading
// is a busy period that ends with an attention.
void CdromDrive::State::read_toc() {
    stop_read();
    end_play();
    good(kOpReadToc);
    read_lead_in();
}

// Reading the lead-in: the mechanical status shows it for `toc_read_time`, then 0x62 says
// the table of contents is known. A disc without a readable lead-in (nothing recorded on it)
// ends it with 0x2C instead, and the drive stops the disc. Commands held for a load are
// carried out (or, on a disc that cannot be read, refused with 0x30) when it ends.
void CdromDrive::State::read_lead_in() {
    toc_busy = true;
    toc_read = false;
    std::uint64_t epoch = reset_epoch, reading = ++lead_in_epoch;
    DiscPtr d = disc;
    after(config.toc_read_time, [this, epoch, reading, d]() {
        // An older reading must leave before it clears `toc_busy`, which by now belongs to the
        // newer one.
        if (reading != lead_in_epoch)
            return;  // read again since
        // Cleared even if the disc was swapped or stopped meanwhile; otherwise the status would
        // stay busy and the inactivity timer would not spin the disc down.
        toc_busy = false;
        if (epoch != reset_epoch || d != disc || !spinning())
            return;
        const DiscLayout& l = disc->layout();
        if (l.sessions.empty() || l.tracks.empty()) {
            if (disc_op) {
                ++command_epoch;  // drops the held command's wait
                error(*disc_op, code::kErrReadError);
            }
            // This also empties the held list and ends the load. No stopped attention is asked
            // for, since the not-ready one reports the outcome.
            start_spin_down(false);
            raise_attention(code::kAttnNotReady);
            return;
        }
        toc_read = true;
        head = 0;
        touch();
        raise_attention(code::kAttnTocRead);
        if (loading) {
            // Must be cleared before the release: need_spinning() holds commands while `loading`
            // is set, so they would be queued again.
            loading = false;
            release_held();
        }
    });
}

void CdromDrive::State::read_session_toc(std::uint8_t session) {
    const DiscLayout& l = *layout();
    const Session* s = nullptr;
    for (const Session& x : l.sessions)
        if (x.number == session)
            s = &x;
    if (!s)
        return error(kOpReadSessionToc, code::kErrNoSuchSession);
    stop_read();
    end_play();
    // Seek to the session's lead-in and read it.
    std::int32_t target = s->number == l.sessions.front().number ? -kPregapFrames
                          : fmt::find_track(l, s->first_track)
                              ? fmt::find_track(l, s->first_track)->start
                              : head;
    // access_time() is 0 when the head does not move, so the added minimum keeps the command from
    // finishing at once. With a minimum of 100 ms and a full stroke of 400 ms, half a stroke takes
    // 100 + 150 + 100 = 350 ms.
    Nanos t = access_time(head, target) + config.min_access_time;
    head = target;
    touch();
    disc_op = kOpReadSessionToc;
    after_cmd(t, [this]() { good(kOpReadSessionToc); });
}

void CdromDrive::State::seek(const std::vector<std::uint8_t>& p) {
    auto lba = fmt::bcd_msf_to_lba(p.data());
    if (!lba)
        return error(kOpSeek, code::kErrBadParameter);
    // The pregap counts as reachable and the lead-out does not. Both checks come before anything
    // is stopped, so a refused seek leaves a running read or play alone.
    if (*lba < -kPregapFrames || *lba >= layout()->leadout())
        return error(kOpSeek, code::kErrAddressRange);
    stop_read();
    if (audio == Audio::Playing)
        stop_audio(false);
    audio = Audio::Idle;
    paused_at.reset();
    // The time depends on the old head position, so it is taken before `head` changes.
    Nanos t = access_time(head, *lba);
    drop_read_ahead();
    head = *lba;
    touch();
    disc_op = kOpSeek;
    after_cmd(t, [this]() { good(kOpSeek); });
}

void CdromDrive::State::spin_up_cmd() {
    if (!loaded())
        return error(kOpSpinUp, code::kErrNoDisc);
    // Does nothing if the disc already turns or is speeding up. During a spin-down it changes the
    // state, which makes the pending stop callback drop out.
    start_spin_up();
    good(kOpSpinUp);
}

void CdromDrive::State::eject() {
    if (!(drive_flags & kFlagRemovalAllowed))
        return error(kOpEject, code::kErrRemovalPrevented);
    if (tray_open)
        return good(kOpEject);
    // Taken before lose_disc(), which marks the spindle stopped and would so remove the spin-down
    // time from the sum.
    Nanos t = tray_open_time();
    // Ends a running read with kErrDiscLost, without a removal attention. `disc` itself is kept,
    // so closing the tray again finds it.
    lose_disc(false);
    std::uint64_t epoch = reset_epoch;
    open_tray(t, [this, epoch]() {
        // After a reset in the meantime the tray still opens, but the eject is no longer answered.
        if (epoch == reset_epoch)
            good(kOpEject);
    });
}

}  // namespace kova::devices
