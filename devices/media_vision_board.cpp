/*
 * Answers bus accesses for a sound card that sleeps until its wake-up port receives the key byte
 * and then a base. write8 runs that two-byte exchange and passes the base to wake_at, which has
 * claim attach the port ranges and records the base only if they could be attached. Once the board
 * is awake, drive_for picks out the ports of the drive window, which go to a hosted CdromDrive;
 * other ports reach the board's own registers.
 */
#include "devices/media_vision_board.h"

#include <stdexcept>

namespace kova::devices {

namespace {

constexpr unsigned kLevelOfCode[16] = {0, 2, 3, 4, 5, 6, 7, 10, 11, 12, 14, 15, 0, 0, 0, 0};
constexpr std::uint8_t kFixedIdentityBits = 0xE0;
constexpr std::uint8_t kIdentity = 0x20;
constexpr std::uint8_t kInterruptEnable = 0x24;

}  // namespace

MediaVisionBoard::MediaVisionBoard(platform::IoBus& bus, MediaVisionConfig config)
    : bus_(bus),
      config_(config),
      identity_(static_cast<std::uint8_t>((config.identity & ~kFixedIdentityBits) | kIdentity)),
      control_(config.interrupt_control),
      select_(config.interrupt_select) {
    bus_.attach(config_.wakeup_port, 1, this);
}

MediaVisionBoard::~MediaVisionBoard() {
    bus_.detach(this);
}

void MediaVisionBoard::host(CdromDrive& drive) {
    if (drives_.size() == 2)
        throw std::logic_error("the Media Vision board hosts two drives");
    // The drive gives up its own ports first, so that it is reached through the board's window
    // instead.
    bus_.detach(&drive);
    drives_.push_back(&drive);
    // The window takes four ports per drive, so an awake board must claim its ranges again to
    // cover the new one.
    if (base_)
        claim(*base_);
}

unsigned MediaVisionBoard::interrupt_level() const {
    // Both bits must be set. The default control value 0x01 has neither, so the level starts at 0.
    if ((control_ & kInterruptEnable) != kInterruptEnable)
        return 0;
    // A select value of 0x70 gives code 7, hence level 10.
    return kLevelOfCode[select_ >> 4];
}

bool MediaVisionBoard::claim(platform::Port base) {
    // Dropping the board's ranges first lets host() claim the current base a second time.
    bus_.detach(this);
    bus_.attach(config_.wakeup_port, 1, this);
    try {
        bus_.attach(base, 4, this);
        bus_.attach(static_cast<platform::Port>(base + kIdentityOffset), 1, this);
        bus_.attach(static_cast<platform::Port>(base + kStatusOffset), 4, this);
        bus_.attach(static_cast<platform::Port>(base + kFeatureOffset), 1, this);
        if (!drives_.empty())
            bus_.attach(static_cast<platform::Port>(base + kDriveOffset),
                        static_cast<unsigned>(4 * drives_.size()), this);
    } catch (const std::logic_error&) {
        // Another device holds one of those ports: the board cannot decode there and sleeps.
        bus_.detach(this);
        bus_.attach(config_.wakeup_port, 1, this);
        return false;
    }
    return true;
}

void MediaVisionBoard::wake_at(platform::Port base) {
    if (base_ == base)
        return;
    if (claim(base)) {
        base_ = base;
    } else {
        // The failed claim has already dropped the old base's ports, so the board sleeps rather
        // than staying where it was.
        base_.reset();
    }
}

CdromDrive* MediaVisionBoard::drive_for(platform::Port port, platform::Port* drive_port) const {
    if (!base_)
        return nullptr;
    platform::Port first = static_cast<platform::Port>(*base_ + kDriveOffset);
    if (port < first)
        return nullptr;
    // At base 0x388 the window starts at 0x1F88, so port 0x1F8D is 5 ports in: drive 1, register
    // 1.
    std::size_t index = (port - first) / 4;
    if (index >= drives_.size())
        return nullptr;
    *drive_port = static_cast<platform::Port>(drives_[index]->base() + (port - first) % 4);
    return drives_[index];
}

// Buffer reads of a hosted drive's registers pass through as they are.
std::size_t MediaVisionBoard::read_run(platform::Port port, std::uint8_t* out, std::size_t max) {
    if (port == config_.wakeup_port)
        return 0;
    platform::Port drive_port;
    if (CdromDrive* drive = drive_for(port, &drive_port))
        return drive->read_run(drive_port, out, max);
    return 0;
}

std::uint8_t MediaVisionBoard::read8(platform::Port port) {
    if (port == config_.wakeup_port)
        return 0xFF;  // write-only
    platform::Port drive_port;
    if (CdromDrive* drive = drive_for(port, &drive_port))
        return drive->read8(drive_port);
    // base_ is set here, because a sleeping board has only the wake-up port attached and that was
    // handled above.
    const platform::Port p = *base_;
    if (port == p)
        return 0x06;  // synthesizer status
    if (port > p && port < p + 4)
        return 0x00;
    if (port == p + kIdentityOffset)
        return identity_;
    if (port == p + kStatusOffset)
        return config_.status;
    if (port == p + kInterruptSelectOffset)
        return select_;
    if (port == p + kInterruptControlOffset)
        return control_;
    if (port == p + kFeatureOffset)
        return config_.features;
    // Port p + 0x8001 ends here: it is claimed with the status range but has no register.
    return 0xFF;
}

void MediaVisionBoard::write8(platform::Port port, std::uint8_t value) {
    if (port == config_.wakeup_port) {
        ++wakeup_writes_;
        // The byte after the key is taken as a base whatever its value: 0xE2 gives 0xE2 * 4 =
        // 0x388.
        if (key_seen_) {
            key_seen_ = false;
            wake_at(static_cast<platform::Port>(value * 4));
        } else {
            key_seen_ = value == config_.key;
        }
        return;
    }
    platform::Port drive_port;
    if (CdromDrive* drive = drive_for(port, &drive_port))
        return drive->write8(drive_port, value);
    const platform::Port p = *base_;
    if (port == p + kIdentityOffset) {
        // Writing 0xFF over 0x25 stores 0x3F: the top bits keep 001 and the low five are replaced.
        identity_ = static_cast<std::uint8_t>((identity_ & kFixedIdentityBits) |
                                              (value & ~kFixedIdentityBits));
    } else if (port == p + kInterruptSelectOffset) {
        select_ = value;
    } else if (port == p + kInterruptControlOffset) {
        control_ = value;
    }
}

}  // namespace kova::devices
