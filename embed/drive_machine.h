// What a kova_drive handle holds: a private clock, ISA bus and interrupt line, one or two
// drives of devices/ on a plain card or behind a sound card, and the glue that runs them on
// the host emulator's time. C++ only; kova_drive.cpp puts the C interface over it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/cdrom_drive.h"
#include "devices/disc.h"
#include "devices/echo_speech_board.h"
#include "devices/media_vision_board.h"
#include "embed/options.h"
#include "platform/bus.h"
#include "platform/clock.h"

namespace kova::embed {

// "demo" is the built-in demo disc, "none" no disc (null), anything else an image path.
// Throws std::exception with a message naming the file and the problem.
devices::DiscPtr load_medium(const std::string& image);

class DriveMachine {
  public:
    using IrqSink = std::function<void(bool level)>;

    // Throws on a bad option or image, with a message for the host.
    DriveMachine(const std::string& image, const char* options);
    ~DriveMachine();
    DriveMachine(const DriveMachine&) = delete;
    DriveMachine& operator=(const DriveMachine&) = delete;

    // Each first runs the drives up to `now`; register numbers as in kova_drive.h.
    std::uint8_t read(unsigned reg, platform::Nanos now);
    void write(unsigned reg, std::uint8_t value, platform::Nanos now);
    // `count` reads of the DATA register of drive `drive` (0 the first, 1 the second, which
    // must be there).
    std::size_t read_data(unsigned drive, std::uint8_t* buffer, std::size_t count,
                          platform::Nanos now);
    void advance(platform::Nanos now);
    platform::Nanos next_event() const;  // UINT64_MAX when none

    void insert(devices::DiscPtr disc);  // null: take the disc out
    void remove();
    void press_eject();

    // False when called from inside the model (a PCM sink calling back in).
    bool set_irq_sink(IrqSink sink);
    bool set_pcm_sink(devices::PcmSink sink);

    std::size_t drive_count() const { return drives_.size(); }

  private:
    // Where register `reg` of the interface answers on the private bus, if it does now.
    bool interface_port(unsigned reg, platform::Port* port) const;
    // After the model has run: the line's level to the host, the next event's time noted.
    void after_model();
    // The line as the host sees it: the drives' output where the card routes it.
    bool routed_level() const;
    void tell_irq();

    Options options_;
    platform::Clock clock_;
    platform::IoBus bus_{clock_};
    platform::InterruptLine line_;
    std::vector<std::unique_ptr<devices::CdromDrive>> drives_;
    // Declared after the drives: a board goes before the drives it hosts.
    std::unique_ptr<devices::EchoSpeechBoard> echo_;
    std::unique_ptr<devices::MediaVisionBoard> media_vision_;
    IrqSink irq_sink_;
    bool told_level_ = false;
    // When the next event is due (max: none), as of the model's last step: only the model
    // schedules events, so a host's advance or data-byte read in between needs no look at the
    // clock's queue.
    platform::Nanos due_ = 0;
    // Set while the model runs: a sink that calls back in then is refused, not obeyed.
    bool in_model_ = false;
};

}  // namespace kova::embed
