// The drive's mechanics: the tray and the disc in it, the spindle (spin-up, spin-down), the
// head's access time, the inactivity timer, and the user's hands (insert, remove, eject
// button).
#include <algorithm>
#include <cstdlib>

#include "devices/cdrom_drive_state.h"

namespace kova::devices {

using platform::kMillisecond;
using platform::Nanos;
using namespace drive_hw;
namespace code = drive_code;

namespace {

constexpr std::int32_t kFullStrokeBlocks = 74 * 60 * 75;

}  // namespace

unsigned CdromDrive::State::media_rate() const {
    bool dbl = (drive_flags & kFlagDoubleSpeed) && config.supports_double_speed;
    return dbl ? 150 : 75;
}

Nanos CdromDrive::State::access_time(std::int32_t from, std::int32_t to) const {
    std::int64_t dist = std::abs(static_cast<std::int64_t>(to) - from);
    if (dist == 0)
        return 0;
    dist = std::min<std::int64_t>(dist, kFullStrokeBlocks);
    Nanos span = config.full_stroke_access_time > config.min_access_time
                     ? config.full_stroke_access_time - config.min_access_time
                     : 0;
    return config.min_access_time + span * static_cast<Nanos>(dist) / kFullStrokeBlocks;
}

void CdromDrive::State::start_spin_up() {
    if (spin == Spin::Spinning || spin == Spin::SpinningUp)
        return;
    spin = Spin::SpinningUp;
    std::uint64_t epoch = reset_epoch;
    after(config.spin_up_time, [this, epoch]() {
        if (epoch != reset_epoch || spin != Spin::SpinningUp || !loaded())
            return;
        spin = Spin::Spinning;
        raise_attention(code::kAttnSpinning);
        touch();
        if (loading)
            read_lead_in();  // the commands held wait for the lead-in too
        else
            release_held();
    });
}

void CdromDrive::State::release_held() {
    auto pending = std::move(held);
    held.clear();
    for (auto& f : pending)
        f();
}

void CdromDrive::State::start_spin_down(bool announce) {
    stop_read();
    stop_audio(false);
    drop_read_ahead();
    held.clear();
    loading = false;
    cancel_inactivity();
    if (spin == Spin::Stopped || spin == Spin::SpinningDown)
        return;
    spin = Spin::SpinningDown;
    std::uint64_t epoch = reset_epoch;
    after(config.spin_down_time, [this, epoch, announce]() {
        if (epoch != reset_epoch || spin != Spin::SpinningDown)
            return;
        spin = Spin::Stopped;
        if (announce && loaded())
            raise_attention(code::kAttnStopped);
    });
}

// After a reset or with the disc gone: the spindle stopped at once, nothing waiting for it,
// the table of contents and the buffered blocks forgotten, no inactivity timer.
void CdromDrive::State::stop_spindle_and_forget() {
    held.clear();
    loading = false;
    spin = Spin::Stopped;
    toc_read = false;
    toc_busy = false;
    drop_read_ahead();
    cancel_inactivity();
}

// The disc leaves the drive (tray opened by the user or by an eject).
void CdromDrive::State::lose_disc(bool announce) {
    bool was_loaded = loaded();
    if (read.active) {
        stop_read();
        error(kOpRead, code::kErrDiscLost);
    } else if (disc_op) {
        // Drops the command's pending completion (and its wait for the spin-up).
        ++command_epoch;
        error(*disc_op, code::kErrDiscLost);
    }
    if (audio == Audio::Playing)
        stop_audio(false);
    audio = Audio::Idle;
    paused_at.reset();
    stop_spindle_and_forget();
    if (announce && was_loaded)
        raise_attention(code::kAttnDiscRemoved);
}

// The inactivity timer restarts on every access to the disc.
Nanos CdromDrive::State::inactivity_period() const {
    if (inactivity == 0)
        return 0;  // never spin down on our own
    return 125 * kMillisecond << (inactivity - 1);
}
void CdromDrive::State::cancel_inactivity() {
    clock.disarm(inactivity_timer);
}
void CdromDrive::State::touch() {
    cancel_inactivity();
    if (Nanos p = inactivity_period())
        clock.arm_in(inactivity_timer, p);
}
void CdromDrive::State::inactivity_expired() {
    if (spin == Spin::Spinning && audio != Audio::Playing && !read.active && !toc_busy)
        start_spin_down(true);
}
// ---- the tray -----------------------------------------------------------------------
// The tray closes over `eject_time`. Until it is in, the drive knows of no disc: nothing on
// the tray can be read, and commands that need a disc fail with 0x21.
void CdromDrive::State::close_tray() {
    tray_open = false;
    tray_moving = true;
    std::uint64_t epoch = ++tray_epoch;
    after(config.eject_time, [this, epoch]() {
        if (epoch != tray_epoch)
            return;
        tray_moving = false;
        if (disc)
            disc_arrived();
        else if (config.loads_by_itself)
            look_for_disc();
    });
}

// A disc is in the closed drive, new as far as the drive knows: the medium-changed
// attention, then (for a drive that loads by itself) spin-up and the lead-in read.
void CdromDrive::State::disc_arrived() {
    raise_attention(code::kAttnMediumChanged);
    if (!config.loads_by_itself)
        return;
    loading = true;
    start_spin_up();
}

// The tray closed empty: the drive tries to spin a disc up for as long as a spin-up takes,
// finds none, and says so.
void CdromDrive::State::look_for_disc() {
    std::uint64_t epoch = tray_epoch, reset = reset_epoch;
    after(config.spin_up_time, [this, epoch, reset]() {
        if (epoch == tray_epoch && reset == reset_epoch && !disc && !tray_open && !tray_moving)
            raise_attention(code::kAttnNoDisc);
    });
}

// Opening takes `eject_time`, after a spin-down when the disc turns.
Nanos CdromDrive::State::tray_open_time() const {
    return config.eject_time + (spin == Spin::Stopped ? 0 : config.spin_down_time);
}

// `then` runs when the tray is out, also when the user has pushed it back in meanwhile (an
// eject command is answered either way).
void CdromDrive::State::open_tray(Nanos t, std::function<void()> then) {
    tray_moving = true;
    std::uint64_t epoch = ++tray_epoch;
    after(t, [this, epoch, then]() {
        if (epoch == tray_epoch) {
            tray_moving = false;
            tray_open = true;
        }
        if (then)
            then();
    });
}

// ---- the user's hands -------------------------------------------------------------
void CdromDrive::State::insert(DiscPtr d) {
    if (disc && !tray_open)
        lose_disc(true);
    disc = std::move(d);
    close_tray();
    update_irq();
}

// Switched on with the disc in: no tray travel and no medium change, only the load a
// drive that loads by itself does at power-on.
void CdromDrive::State::power_on_with(DiscPtr d) {
    disc = std::move(d);
    tray_open = false;
    tray_moving = false;
    if (disc && config.loads_by_itself) {
        loading = true;
        start_spin_up();
    }
    update_irq();
}

void CdromDrive::State::remove() {
    if (!disc)
        return;
    lose_disc(true);
    disc.reset();
    ++tray_epoch;  // a tray on its way in stays out
    tray_open = true;
    tray_moving = false;
    update_irq();
}

// The button opens a closed tray (unless removal is prevented) and closes an open one.
void CdromDrive::State::press_eject() {
    if (tray_moving)
        return;
    if (tray_open) {
        close_tray();
    } else {
        if (!(drive_flags & kFlagRemovalAllowed))
            return;
        Nanos t = tray_open_time();
        lose_disc(loaded());
        open_tray(t, nullptr);
    }
    update_irq();
}

}  // namespace kova::devices
