// The Media Vision sound card as a host of the drive interface. At power-on the board is
// asleep: only its wake-up port listens. Writing the board's key byte there, followed by its
// base port divided by 4, wakes it at that base p (a later key and byte move it). Awake, it
// answers at:
//   p + 0 .. p + 3   its synthesizer (the status byte at p differs from the others)
//   p + 0x803        identity: the top three bits read 001 and ignore writes, the rest store
//   p + 0x8000       status: bit 0x80 clear
//   p + 0x8002       interrupt select: the line's code in the high four bits
//   p + 0x8003       interrupt control: bits 0x04 and 0x20 enable the selected line
//   p + 0xEC03       features: bits 0x03 set (the drive interface is fitted)
//   p + 0x1C00       the hosted drives' register blocks, passed through unchanged
// Select codes: 1 -> 2, 2 -> 3, 3 -> 4, 4 -> 5, 5 -> 6, 6 -> 7, 7 -> 10, 8 -> 11, 9 -> 12,
// 10 -> 14, 11 -> 15; other codes select no line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/cdrom_drive.h"
#include "platform/bus.h"

namespace kova::devices {

struct MediaVisionConfig {
    // Where the board listens while asleep. Drivers look for it at base + 0x9679, so 0x9A01
    // is the port of a board meant to be woken at its usual base, 0x388.
    platform::Port wakeup_port = 0x9A01;
    std::uint8_t key = 0xBC;       // the wake-up byte this board answers to
    std::uint8_t identity = 0x25;  // initial identity register (top bits always 001)
    std::uint8_t status = 0x00;    // p + 0x8000
    std::uint8_t features = 0x0B;  // p + 0xEC03
    std::uint8_t interrupt_control = 0x01;
    std::uint8_t interrupt_select = 0x00;
};

class MediaVisionBoard : public platform::IoDevice {
  public:
    static constexpr platform::Port kIdentityOffset = 0x803;
    static constexpr platform::Port kStatusOffset = 0x8000;
    static constexpr platform::Port kInterruptSelectOffset = 0x8002;
    static constexpr platform::Port kInterruptControlOffset = 0x8003;
    static constexpr platform::Port kFeatureOffset = 0xEC03;
    static constexpr platform::Port kDriveOffset = 0x1C00;

    explicit MediaVisionBoard(platform::IoBus& bus, MediaVisionConfig config = {});
    ~MediaVisionBoard() override;
    MediaVisionBoard(const MediaVisionBoard&) = delete;
    MediaVisionBoard& operator=(const MediaVisionBoard&) = delete;

    // Puts `drive` behind the board (at most two, four ports apart). The drive leaves the bus;
    // it answers at base + 0x1C00 once the board is awake.
    void host(CdromDrive& drive);

    bool awake() const { return base_.has_value(); }
    std::optional<platform::Port> base() const { return base_; }
    std::uint8_t interrupt_select() const { return select_; }
    std::uint8_t interrupt_control() const { return control_; }
    std::uint8_t identity() const { return identity_; }
    // The enabled interrupt level; 0 while none is.
    unsigned interrupt_level() const;
    // Bytes written to the wake-up port so far.
    std::size_t wakeup_writes() const { return wakeup_writes_; }

    std::uint8_t read8(platform::Port port) override;
    std::size_t read_run(platform::Port port, std::uint8_t* out, std::size_t max) override;
    void write8(platform::Port port, std::uint8_t value) override;
    std::string name() const override { return "Media Vision board"; }

  private:
    void wake_at(platform::Port base);
    bool claim(platform::Port base);
    CdromDrive* drive_for(platform::Port port, platform::Port* drive_port) const;

    platform::IoBus& bus_;
    MediaVisionConfig config_;
    std::vector<CdromDrive*> drives_;
    std::optional<platform::Port> base_;
    bool key_seen_ = false;
    std::uint8_t identity_;
    std::uint8_t control_;
    std::uint8_t select_;
    std::size_t wakeup_writes_ = 0;
};

}  // namespace kova::devices
