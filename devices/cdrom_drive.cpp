// The drive's public face: the CdromDrive class over its internal state, and the fault
// switches tests and the machine set on it.
#include "devices/cdrom_drive.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "devices/cdrom_drive_state.h"

namespace kova::devices {

using platform::Port;
using namespace drive_hw;

namespace {

// State binds the bus, clock and interrupt line by reference, so it is rebuilt in place rather
// than assigned. A copy that fails halfway cannot be undone: running out of memory here ends
// the process.
void rebuild(CdromDrive::State& at, const CdromDrive::State& from) noexcept {
    // The copy is built from `from` after `at` has been destroyed, so the two must be different
    // objects. The address does not change, so pointers to the state, such as `faults.state_`,
    // still hold after a rebuild.
    std::destroy_at(&at);
    std::construct_at(&at, from);
}

}  // namespace

// ---- CdromDrive -------------------------------------------------------------------------

CdromDrive::CdromDrive(platform::IoBus& bus, platform::InterruptLine& irq, platform::Port base,
                       DriveConfig config)
    : state_(std::make_unique<State>(*this, bus, irq, base, std::move(config))) {
    // The fault switches reach the state through this pointer, which is null until set here. The
    // state is complete before the bus learns of the drive, as port accesses need it.
    state_->faults.state_ = state_.get();
    bus.attach(base, 4, this);
}

// Off the bus first, then the timers are disarmed while `state_` still exists: it is destroyed
// only after this body.
CdromDrive::~CdromDrive() {
    state_->bus.detach(this);
    for (platform::Clock::Timer t :
         {state_->fetch_timer, state_->inactivity_timer, state_->play_timer})
        state_->clock.disarm(t);
}

platform::Port CdromDrive::base() const {
    return state_->base;
}
void CdromDrive::insert(DiscPtr disc) {
    state_->insert(std::move(disc));
}
void CdromDrive::remove() {
    state_->remove();
}
void CdromDrive::power_on_with(DiscPtr disc) {
    state_->power_on_with(std::move(disc));
}
void CdromDrive::press_eject() {
    state_->press_eject();
}
bool CdromDrive::has_disc() const {
    return state_->loaded();
}
const Disc* CdromDrive::disc() const {
    // `insert` stores the disc before the tray has closed, so a stored disc alone does not count
    // as one in the drive. The pointer is borrowed, not owned.
    return state_->loaded() ? state_->disc.get() : nullptr;
}
bool CdromDrive::locked() const {
    // The flag has the opposite sense: a clear bit means locked. `press_eject` obeys it, while
    // `remove` does not look at it.
    return !(state_->drive_flags & kFlagRemovalAllowed);
}
void CdromDrive::set_pcm_sink(PcmSink sink) {
    state_->pcm_sink = std::move(sink);
}
void CdromDrive::set_event_sink(std::function<void(const std::string& what)> sink) {
    state_->event_sink = std::move(sink);
}
bool CdromDrive::spinning() const {
    return state_->spinning();
}
bool CdromDrive::playing() const {
    // A paused play reports false.
    return state_->audio == State::Audio::Playing;
}
std::int32_t CdromDrive::head_position() const {
    // A seek sets this to its target when it starts, so the destination shows before the access
    // time has passed.
    return state_->head;
}
unsigned CdromDrive::media_rate() const {
    return state_->media_rate();
}
CdromDrive::Faults& CdromDrive::faults() {
    return state_->faults;
}

std::shared_ptr<const CdromDrive::State> CdromDrive::save_state() const {
    return std::make_shared<const State>(*state_);
}

void CdromDrive::restore_state(const State& saved) {
    // A state refers to its own drive's bus, clock and interrupt line, so another drive's cannot
    // be used here.
    if (&saved.self != this)
        throw std::invalid_argument("a drive's saved state is restored into that drive");
    // Restoring the live state onto itself would destroy the source before it is copied.
    if (&saved != state_.get())
        rebuild(*state_, saved);
}

std::string CdromDrive::name() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "cdrom@0x%X", state_->base);
    return buf;
}

// ---- Faults -----------------------------------------------------------------------------

void CdromDrive::Faults::fail_next_commands(unsigned count, std::uint8_t code) {
    // An empty opcode matches every command. Entries add to those already queued.
    failures.push_back({std::nullopt, code, count});
}
void CdromDrive::Faults::fail_opcode(std::uint8_t opcode, std::uint8_t code, unsigned count) {
    failures.push_back({opcode, code, count});
}
void CdromDrive::Faults::fail_randomly(std::uint64_t seed, unsigned one_in, std::uint8_t code) {
    random_seed = seed;
    random_one_in = one_in;
    random_code = code;
    // Reseeding here makes the draws start afresh with each call.
    if (state_)
        state_->rng.seed(seed);
}
void CdromDrive::Faults::lose_next_results(unsigned count) {
    losses.push_back({std::nullopt, 0, count});
}
void CdromDrive::Faults::lose_results_of(std::uint8_t opcode, unsigned count) {
    losses.push_back({opcode, 0, count});
}
void CdromDrive::Faults::set_reset_attention_missing(bool missing) {
    reset_attention_missing = missing;
}
void CdromDrive::Faults::set_reset_attention_delay(platform::Nanos delay) {
    reset_attention_delay = delay;
}
void CdromDrive::Faults::raise_spurious_attention(std::uint8_t code, platform::Nanos delay) {
    if (!state_)
        return;
    // Once scheduled, the attention still comes after `clear()`, which resets only the switches.
    State* s = state_;
    s->after(delay, [s, code]() { s->raise_attention(code); });
    s->update_irq();
}
void CdromDrive::Faults::set_stuck_attention(bool stuck) {
    stuck_attention = stuck;
}
void CdromDrive::Faults::change_medium_during_read(unsigned after_blocks, DiscPtr new_disc) {
    // `start_read` moves both values into the read it starts, so they serve one read. With 2, the
    // swap comes after two blocks are delivered, before the third is presented; with 0, before the
    // first.
    medium_change_after = after_blocks;
    medium_change_disc = std::move(new_disc);
}
void CdromDrive::Faults::set_drive_gone(bool gone) {
    drive_gone = gone;
    if (state_)
        state_->update_irq();
}
void CdromDrive::Faults::cut_block_short(unsigned block_index, unsigned bytes) {
    cut_block = block_index;
    cut_bytes = bytes;
}
void CdromDrive::Faults::set_refuse_double_speed(bool refuse) {
    refuse_double_speed = refuse;
}
void CdromDrive::Faults::clear() {
    // A fresh `Faults` has a null back pointer, so the old one is kept across the reset.
    State* s = state_;
    *this = Faults{};
    state_ = s;
    // The reset may have ended `drive_gone`, which holds the interrupt output down.
    if (s)
        s->update_irq();
}

}  // namespace kova::devices
