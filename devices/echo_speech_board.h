// The Echo Speech sound card as a host of the drive interface. The board identifies itself
// with a signature word ('E' in the high byte, its revision in the low byte) at 0x224, or at
// 0x244 when jumpered to its second address. Until it is configured the drive interface is
// off the bus; the configuration word, written 0x12 ports above the signature, places it:
//   bits 15..6  interface port bits 11..2 (the port times 16)
//   bits  5..3  interrupt: 1 -> 3, 2 -> 5, 3 -> 7, 4 -> 9, 5 -> 10, 6 -> 11, 7 -> 12, 0 none
//   bits  2..0  unused
// A later word moves the interface. The board passes the hosted drives' register accesses
// through unchanged; their interrupt output is the line the word selects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/cdrom_drive.h"
#include "platform/bus.h"

namespace kova::devices {

class EchoSpeechBoard : public platform::IoDevice {
  public:
    static constexpr platform::Port kPrimarySignaturePort = 0x224;
    static constexpr platform::Port kSecondarySignaturePort = 0x244;
    static constexpr platform::Port kConfigOffset = 0x12;

    EchoSpeechBoard(platform::IoBus& bus, platform::Port signature_port = kPrimarySignaturePort,
                    std::uint8_t revision = 0x01);
    ~EchoSpeechBoard() override;
    EchoSpeechBoard(const EchoSpeechBoard&) = delete;
    EchoSpeechBoard& operator=(const EchoSpeechBoard&) = delete;

    // Puts `drive` behind the board (at most two; the second sits four ports above the first).
    // The drive leaves the bus until the board is configured.
    void host(CdromDrive& drive);

    platform::Port signature_port() const { return signature_port_; }
    platform::Port config_port() const { return signature_port_ + kConfigOffset; }
    std::uint16_t signature() const { return static_cast<std::uint16_t>(0x4500 | revision_); }
    // The last configuration word written, if any.
    std::optional<std::uint16_t> config_word() const { return config_word_; }
    // Where the drive interface answers, once configured (and its ports were free).
    std::optional<platform::Port> interface_port() const { return interface_port_; }
    // The interrupt level the word selected; 0 when none.
    unsigned interrupt_level() const;

    std::uint8_t read8(platform::Port port) override;
    std::size_t read_run(platform::Port port, std::uint8_t* out, std::size_t max) override;
    void write8(platform::Port port, std::uint8_t value) override;
    std::uint16_t read16(platform::Port port) override;
    void write16(platform::Port port, std::uint16_t value) override;
    std::string name() const override { return "Echo Speech board"; }

  private:
    void configure(std::uint16_t word);
    void claim_ports();
    CdromDrive* drive_for(platform::Port port, platform::Port* drive_port) const;

    platform::IoBus& bus_;
    platform::Port signature_port_;
    std::uint8_t revision_;
    std::vector<CdromDrive*> drives_;
    std::optional<std::uint16_t> config_word_;
    std::optional<std::uint8_t> low_byte_;  // a word written as two bytes: low byte first
    std::optional<platform::Port> interface_port_;
};

}  // namespace kova::devices
