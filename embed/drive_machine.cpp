#include "embed/drive_machine.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "devices/demo_disc.h"
#include "devices/image_disc.h"

namespace kova::embed {

namespace {

using platform::Nanos;
using platform::Port;

constexpr unsigned kRegsPerDrive = 4;
// A register number from here up is a raw port on the private bus: 0x10220 reaches port 0x220,
// whatever card is fitted.
constexpr unsigned kPortReg = 0x10000;  // KOVA_DRIVE_PORT(p)
constexpr std::uint8_t kStatusReg = 0, kDataReg = 2;
constexpr std::uint8_t kStDataAvailable = 0x40;
constexpr std::uint8_t kFloatingBus = 0xFF;

// Runs `f` with `flag` set, clearing it however `f` ends.
template <typename F>
auto guarded(bool& flag, F&& f) {
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{flag};
    flag = true;
    return f();
}

}  // namespace

devices::DiscPtr load_medium(const std::string& image) {
    if (image == "demo")
        return devices::make_demo_disc();
    if (image == "none")
        return nullptr;
    if (image.empty())
        throw std::invalid_argument("no image named (a path, \"demo\" or \"none\")");
    try {
        return devices::load_disc_image(image);
    } catch (const devices::DiscImageError&) {
        throw;
    } catch (const std::invalid_argument& e) {
        // A layout no drive could hold (the disc builder's checks).
        throw std::invalid_argument(image + ": " + e.what());
    }
}

DriveMachine::DriveMachine(const std::string& image, const char* options)
    : options_(parse_options(options)) {
    // Port accesses take no time of their own: the host's clock says when each happens.
    bus_.set_cycle(0);

    std::vector<devices::DiscPtr> discs{load_medium(image)};
    if (options_.image2)
        discs.push_back(load_medium(*options_.image2));

    // A hosted drive's own base only names it; the card decides where it answers.
    const Port first = options_.board == Board::Plain ? options_.port : Port{0x340};
    for (std::size_t i = 0; i < discs.size(); ++i) {
        drives_.push_back(std::make_unique<devices::CdromDrive>(
            bus_, line_, static_cast<Port>(first + kRegsPerDrive * i), options_.drive));
    }
    if (options_.board == Board::EchoSpeech) {
        echo_ = std::make_unique<devices::EchoSpeechBoard>(bus_, options_.port);
        for (auto& d : drives_)
            echo_->host(*d);
    } else if (options_.board == Board::MediaVision) {
        devices::MediaVisionConfig mv;
        mv.wakeup_port = media_vision_wakeup_port(options_.port);
        media_vision_ = std::make_unique<devices::MediaVisionBoard>(bus_, mv);
        for (auto& d : drives_)
            media_vision_->host(*d);
    }
    // The discs are in their drives at power-on, the trays closed.
    for (std::size_t i = 0; i < discs.size(); ++i)
        if (discs[i])
            drives_[i]->power_on_with(discs[i]);
    after_model();
}

DriveMachine::~DriveMachine() = default;

// Register 6 is register 2 of the second drive; on a plain card at 0x340 it answers at 0x346.
// Boards are asked on each call, since they may have no address at the moment. On false, *port is
// left unset.
bool DriveMachine::interface_port(unsigned reg, Port* port) const {
    const unsigned drive = reg / kRegsPerDrive;
    if (drive >= drives_.size())
        return false;
    Port block;
    if (echo_) {
        if (!echo_->interface_port())
            return false;
        block = *echo_->interface_port();
    } else if (media_vision_) {
        if (!media_vision_->base())
            return false;
        block = static_cast<Port>(*media_vision_->base() + devices::MediaVisionBoard::kDriveOffset);
    } else {
        block = options_.port;
    }
    *port = static_cast<Port>(block + reg);
    return true;
}

bool DriveMachine::routed_level() const {
    if (!line_.level())
        return false;
    unsigned level = 0;
    if (echo_)
        level = echo_->interrupt_level();
    else if (media_vision_)
        level = media_vision_->awake() ? media_vision_->interrupt_level() : 0;
    else
        return true;  // the plain card's jumper is wherever the host wired the callback
    // Level 0 means the board routes the line nowhere. If the host named an IRQ, a board set to
    // another level stays silent: with 7 named and the board on 5, the host hears nothing.
    return level != 0 && (!options_.irq || *options_.irq == level);
}

void DriveMachine::after_model() {
    tell_irq();
    std::optional<Nanos> next = clock_.next_event_time();
    due_ = next ? *next : std::numeric_limits<Nanos>::max();
}

void DriveMachine::tell_irq() {
    bool level = routed_level();
    if (level == told_level_)
        return;
    // Stored before the sink runs, so a call back in from the sink doesn't report the same change
    // again.
    told_level_ = level;
    // A copy: the sink may set a new sink while it runs.
    if (IrqSink sink = irq_sink_)
        sink(level);
}

void DriveMachine::advance(Nanos now) {
    if (in_model_)
        return;
    // Nothing falls due: time alone changes nothing the host can see (every access has told
    // the line's level already). The common case: an emulator advances before every access.
    if (now < due_) {
        clock_.advance_to(now);
        return;
    }
    // Instant by instant, so the host hears each change of the line in order.
    for (;;) {
        std::optional<Nanos> next = clock_.next_event_time();
        if (!next || *next > now)
            break;
        guarded(in_model_, [&] { clock_.advance_to(*next); });
        tell_irq();
    }
    guarded(in_model_, [&] { clock_.advance_to(now); });
    after_model();
}

Nanos DriveMachine::next_event() const {
    return due_;
}

std::uint8_t DriveMachine::read(unsigned reg, Nanos now) {
    if (in_model_)
        return kFloatingBus;
    advance(now);
    Port port;
    if (reg >= kPortReg && reg <= kPortReg + 0xFFFF)
        port = static_cast<Port>(reg - kPortReg);
    else if (!interface_port(reg, &port))
        return kFloatingBus;
    // Emulators see a REP INSB as single reads, so a block's bytes come here one by one: those
    // that change nothing else come straight from the bulk path of the device at the port (the
    // drive, or the sound card that passes them on to it), past the bus.
    std::uint8_t v;
    if (platform::IoDevice* d = bus_.device_at(port); d && d->read_run(port, &v, 1))
        return v;
    v = guarded(in_model_, [&] { return bus_.read8(port); });
    after_model();
    return v;
}

void DriveMachine::write(unsigned reg, std::uint8_t value, Nanos now) {
    if (in_model_)
        return;
    advance(now);
    Port port;
    if (reg >= kPortReg && reg <= kPortReg + 0xFFFF)
        port = static_cast<Port>(reg - kPortReg);
    else if (!interface_port(reg, &port))
        return;
    guarded(in_model_, [&] { bus_.write8(port, value); });
    after_model();
}

// The data-port loop, as long as a block is presented: the bytes that change nothing else in
// runs from the drive, the rest (a block's last byte presents the next) through the bus.
std::size_t DriveMachine::read_data(unsigned drive, std::uint8_t* buffer, std::size_t count,
                                    Nanos now) {
    if (in_model_)
        return 0;
    advance(now);
    std::size_t done = 0;
    Port status, data;
    const unsigned first = drive * kRegsPerDrive;
    if (interface_port(first + kStatusReg, &status) && interface_port(first + kDataReg, &data)) {
        guarded(in_model_, [&] {
            while (done < count && (bus_.read8(status) & kStDataAvailable)) {
                platform::IoDevice* d = bus_.device_at(data);
                const std::size_t run = d ? d->read_run(data, buffer + done, count - done) : 0;
                done += run;
                if (run == 0)
                    buffer[done++] = bus_.read8(data);
            }
        });
    }
    std::memset(buffer + done, 0, count - done);
    after_model();
    return done;
}

void DriveMachine::insert(devices::DiscPtr disc) {
    if (in_model_)
        return;
    if (!disc)
        return remove();
    guarded(in_model_, [&] { drives_.front()->insert(std::move(disc)); });
    after_model();
}

void DriveMachine::remove() {
    if (in_model_)
        return;
    guarded(in_model_, [&] { drives_.front()->remove(); });
    after_model();
}

void DriveMachine::press_eject() {
    if (in_model_)
        return;
    guarded(in_model_, [&] { drives_.front()->press_eject(); });
    after_model();
}

bool DriveMachine::set_irq_sink(IrqSink sink) {
    if (in_model_)
        return false;
    irq_sink_ = std::move(sink);
    // A new sink hears the current level at once, changed or not, so it starts in step with
    // told_level_; later calls come only on changes.
    told_level_ = routed_level();
    if (IrqSink now = irq_sink_)
        now(told_level_);
    return true;
}

bool DriveMachine::set_pcm_sink(devices::PcmSink sink) {
    // Refusing here keeps a running PCM sink from replacing itself in mid-call.
    if (in_model_)
        return false;
    drives_.front()->set_pcm_sink(std::move(sink));
    return true;
}

}  // namespace kova::embed
