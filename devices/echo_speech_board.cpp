/*
 * Places up to two CD-ROM drives behind a sound card's ports and forwards their register accesses.
 * A configuration word sets the interface port, after which claim_ports takes the board off the
 * bus and attaches its ranges again. Each access is first tried against the drive window, then
 * against the board's own signature or configuration ports. Drives are held by plain pointer, so
 * they must outlive their use through the board.
 */
#include "devices/echo_speech_board.h"

#include <stdexcept>

namespace kova::devices {

namespace {

constexpr unsigned kLevelOfCode[8] = {0, 3, 5, 7, 9, 10, 11, 12};

}  // namespace

EchoSpeechBoard::EchoSpeechBoard(platform::IoBus& bus, platform::Port signature_port,
                                 std::uint8_t revision)
    : bus_(bus), signature_port_(signature_port), revision_(revision) {
    claim_ports();
}

EchoSpeechBoard::~EchoSpeechBoard() {
    bus_.detach(this);
}

void EchoSpeechBoard::host(CdromDrive& drive) {
    if (drives_.size() == 2)
        throw std::logic_error("the Echo Speech board hosts two drives");
    bus_.detach(&drive);
    drives_.push_back(&drive);
    claim_ports();
}

unsigned EchoSpeechBoard::interrupt_level() const {
    // The code is read from the stored word, so the level remains available even when the
    // interface ports could not be claimed.
    return config_word_ ? kLevelOfCode[(*config_word_ >> 3) & 7] : 0;
}

void EchoSpeechBoard::claim_ports() {
    // Dropping the old ranges first lets this run again after every change without the board
    // colliding with itself.
    bus_.detach(this);
    bus_.attach(signature_port_, 2, this);
    bus_.attach(config_port(), 2, this);
    if (!interface_port_ || drives_.empty())
        return;
    try {
        // Each drive takes four ports, so the window grows from 4 to 8 when a second one is
        // hosted.
        bus_.attach(*interface_port_, static_cast<unsigned>(4 * drives_.size()), this);
    } catch (const std::logic_error&) {
        // Another device holds those ports: the interface stays off the bus.
        interface_port_.reset();
    }
}

void EchoSpeechBoard::configure(std::uint16_t word) {
    config_word_ = word;
    // Word 0x3008 places the interface at port 0x300, and its bits 5..3 hold code 1, interrupt
    // level 3.
    interface_port_ = static_cast<platform::Port>((word & 0xFFC0) >> 4);
    claim_ports();
}

// With the interface at 0x300 and two drives, port 0x306 maps to the second drive's base plus 2.
// drive_port is written only when a drive is returned.
CdromDrive* EchoSpeechBoard::drive_for(platform::Port port, platform::Port* drive_port) const {
    if (!interface_port_ || port < *interface_port_)
        return nullptr;
    std::size_t index = (port - *interface_port_) / 4;
    if (index >= drives_.size())
        return nullptr;
    *drive_port =
        static_cast<platform::Port>(drives_[index]->base() + (port - *interface_port_) % 4);
    return drives_[index];
}

// Buffer reads of a hosted drive's registers pass through as they are.
std::size_t EchoSpeechBoard::read_run(platform::Port port, std::uint8_t* out, std::size_t max) {
    platform::Port drive_port;
    if (CdromDrive* drive = drive_for(port, &drive_port))
        return drive->read_run(drive_port, out, max);
    return 0;
}

std::uint8_t EchoSpeechBoard::read8(platform::Port port) {
    platform::Port drive_port;
    if (CdromDrive* drive = drive_for(port, &drive_port))
        return drive->read8(drive_port);
    // The signature reads low byte first: revision 1 gives 0x01 here and 0x45 at the next port.
    if (port == signature_port_)
        return static_cast<std::uint8_t>(signature());
    if (port == signature_port_ + 1)
        return static_cast<std::uint8_t>(signature() >> 8);
    return 0xFF;  // the configuration port is write-only
}

void EchoSpeechBoard::write8(platform::Port port, std::uint8_t value) {
    platform::Port drive_port;
    if (CdromDrive* drive = drive_for(port, &drive_port))
        return drive->write8(drive_port, value);
    if (port == config_port()) {
        low_byte_ = value;
    } else if (port == config_port() + 1 && low_byte_) {
        std::uint16_t word = static_cast<std::uint16_t>(*low_byte_ | (value << 8));
        low_byte_.reset();
        configure(word);
    }
}

std::uint16_t EchoSpeechBoard::read16(platform::Port port) {
    if (port == signature_port_)
        return signature();
    return IoDevice::read16(port);
}

void EchoSpeechBoard::write16(platform::Port port, std::uint16_t value) {
    if (port == config_port()) {
        // A full word discards a pending low byte, so a later high-byte write cannot combine with
        // stale data.
        low_byte_.reset();
        configure(value);
        return;
    }
    IoDevice::write16(port, value);
}

}  // namespace kova::devices
