// The option string of kova_drive_create: a comma-separated key=value list naming the drive's
// timing and speed, a second drive, and the card the drives sit on with its port and
// interrupt. docs/embedding.md lists every key.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "devices/cdrom_drive.h"
#include "platform/bus.h"

namespace kova::embed {

enum class Board : std::uint8_t { Plain, EchoSpeech, MediaVision };

struct Options {
    devices::DriveConfig drive;
    Board board = Board::Plain;
    // Plain card: the interface's port (default 0x340). Echo Speech: the board's signature
    // port, 0x224 (default) or 0x244. Media Vision: the base the driver wakes it at (default
    // 0x388; the board listens at base + 0x9679).
    platform::Port port = 0x340;
    // The level the host wires the interrupt callback to; unset: whatever a card selects.
    std::optional<unsigned> irq;
    // The second drive's medium ("none", "demo" or an image path); unset: one drive.
    std::optional<std::string> image2;
};

// A bad option: the message names the key and what it accepts.
class OptionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Null or empty text gives the defaults. Throws OptionError.
Options parse_options(const char* text);

// Where a Media Vision board meant to be woken at `base` listens for its wake-up bytes.
platform::Port media_vision_wakeup_port(platform::Port base);

}  // namespace kova::embed
