// Optional recorder of what happens on the simulated machine: port accesses, interrupts,
// the miniport's routines and deferred calls, and request lifecycles. Written as Chrome
// trace-event JSON, which Perfetto and chrome://tracing open. Timestamps are virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus.h"
#include "clock.h"

namespace kova::platform {

class Trace {
  public:
    // Tracks (Chrome "threads") the events are drawn on.
    enum Track : int { kBus = 1, kInterrupt = 2, kMiniport = 3, kRequests = 4, kDevices = 5 };

    // Turns a port access into a readable name ("STATUS_REG read 0x41: ST_ATTENTION"); devices
    // register one for the ports they claim. Empty answers fall back to the raw port.
    using PortDecoder = std::function<std::string(const BusAccess& access)>;
    void add_port_decoder(Port first, unsigned count, PortDecoder decoder);

    void port_access(const BusAccess& access);
    void instant(Track track, std::string name, Nanos time, nlohmann::json args = nullptr);
    void begin(Track track, std::string name, Nanos time, nlohmann::json args = nullptr);
    void end(Track track, Nanos time);
    // A request from submission to completion, drawn as an async slice keyed by `id`.
    void request_begin(std::uint64_t id, std::string name, Nanos time, nlohmann::json args);
    void request_end(std::uint64_t id, std::string name, Nanos time, nlohmann::json args);

    std::size_t event_count() const { return events_.size(); }
    const std::vector<nlohmann::json>& events() const { return events_; }
    nlohmann::json to_json() const;
    // Throws std::runtime_error when the file cannot be written.
    void write(const std::string& path) const;

  private:
    struct Decoder {
        Port first;
        unsigned count;
        PortDecoder decode;
    };
    void add(nlohmann::json event);
    std::vector<Decoder> decoders_;
    std::vector<nlohmann::json> events_;
    // The last event recorded, when it is a port read: the driver polls a status register up
    // to a million times a wait, so a run of identical reads of one port is kept as one slice
    // with its count instead of one event each.
    bool last_is_read_ = false;
    BusAccess last_read_{};
    std::uint64_t read_repeats_ = 0;
};

}  // namespace kova::platform
