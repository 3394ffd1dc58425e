/*
 * Collects events from the simulated machine as Chrome trace-event JSON objects, kept in memory in
 * the order they arrive, and builds one document from them on request. New events pass through
 * add(), which also ends any run of identical port reads; port_access() then opens a new run after
 * a single read, or stretches the last event when the same read comes again. Port names come from
 * the registered decoders at the moment of the access, so a decoder added later does not rename
 * earlier events.
 */
#include "trace.h"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

namespace kova::platform {

namespace {

// Chrome trace timestamps are microseconds; keep the nanoseconds as a fraction.
double micros(Nanos t) {
    return static_cast<double>(t) / 1000.0;
}

const char* track_name(int track) {
    switch (track) {
        case Trace::kBus:
            return "I/O bus";
        case Trace::kInterrupt:
            return "interrupt line";
        case Trace::kMiniport:
            return "miniport routines";
        case Trace::kRequests:
            return "requests";
        case Trace::kDevices:
            return "devices";
    }
    return "other";
}

}  // namespace

void Trace::add_port_decoder(Port first, unsigned count, PortDecoder decoder) {
    decoders_.push_back({first, count, std::move(decoder)});
}

// Clearing the flag here lets an event on any track, not just the bus, end a run of reads. While
// the flag is set, events_.back() is therefore the run's own event.
void Trace::add(nlohmann::json event) {
    event["pid"] = 1;
    events_.push_back(std::move(event));
    last_is_read_ = false;
}

void Trace::port_access(const BusAccess& access) {
    const bool write = access.is_write();
    if (access.kind == BusAccess::ReadRun) {
        // One slice for the run, from its first byte's access to its last.
        add({{"ph", "X"},
             {"tid", kBus},
             {"ts", micros(access.first_time)},
             {"dur", micros(access.time - access.first_time)},
             {"name", fmt::format("insb {:#06x} x{}", access.port, access.count)},
             {"args", {{"port", access.port}, {"count", access.count}, {"write", false}}}});
        return;
    }
    const bool wide = access.kind == BusAccess::Read16 || access.kind == BusAccess::Write16;
    // The kind must match too, so reads of different widths never share a slice, and a changed
    // value starts a new event.
    if (!write && last_is_read_ && access.kind == last_read_.kind &&
        access.port == last_read_.port && access.value == last_read_.value) {
        nlohmann::json& slice = events_.back();
        ++read_repeats_;
        // The first repeat turns the instant into a slice with a duration; the scope "s" applies
        // to instants only, so it goes.
        slice["ph"] = "X";
        slice.erase("s");
        // last_read_ stays at the run's first read, so the duration spans the whole run: reads at
        // 1000, 3000 and 6000 ns end as 5 µs with 3 repeats.
        slice["dur"] = micros(access.time - last_read_.time);
        slice["args"]["repeats"] = read_repeats_;
        return;
    }
    std::string name;
    for (const Decoder& d : decoders_) {
        // The range is half-open: first 0x340 with count 4 covers 0x340 to 0x343. The first match
        // in registration order decides, and if it answers with an empty name no later decoder is
        // asked.
        if (access.port >= d.first && access.port < d.first + d.count) {
            name = d.decode(access);
            break;
        }
    }
    // The width counts the "0x" prefix: 4 gives 0x41, 6 gives 0x0041.
    if (name.empty())
        name = fmt::format("{} {:#06x} {:#0{}x}", write ? "out" : "in", access.port, access.value,
                           wide ? 6 : 4);
    add({{"ph", "i"},
         {"s", "t"},
         {"tid", kBus},
         {"ts", micros(access.time)},
         {"name", name},
         {"args", {{"port", access.port}, {"value", access.value}, {"write", write}}}});
    // Must come after add(), which has just cleared the flag. Writes leave it cleared.
    if (!write) {
        last_is_read_ = true;
        last_read_ = access;
        read_repeats_ = 1;
    }
}

void Trace::instant(Track track, std::string name, Nanos time, nlohmann::json args) {
    nlohmann::json e{{"ph", "i"}, {"s", "t"}, {"tid", track}, {"ts", micros(time)}, {"name", name}};
    if (!args.is_null())
        e["args"] = std::move(args);
    add(std::move(e));
}

void Trace::begin(Track track, std::string name, Nanos time, nlohmann::json args) {
    nlohmann::json e{{"ph", "B"}, {"tid", track}, {"ts", micros(time)}, {"name", name}};
    if (!args.is_null())
        e["args"] = std::move(args);
    add(std::move(e));
}

// Carries no name: the viewer closes the latest open begin() on the same track, so spans on one
// track must nest.
void Trace::end(Track track, Nanos time) {
    add({{"ph", "E"}, {"tid", track}, {"ts", micros(time)}});
}

namespace {

// One end of a request's span on the requests track; `phase` is "b" or "e".
nlohmann::json request_event(const char* phase, std::uint64_t id, const std::string& name,
                             Nanos time, nlohmann::json args) {
    // The viewer pairs the two ends by category and id, so requests may overlap on their one
    // track.
    return {{"ph", phase},
            {"cat", "srb"},
            {"id", id},
            {"tid", Trace::kRequests},
            {"ts", micros(time)},
            {"name", name},
            {"args", std::move(args)}};
}

}  // namespace

void Trace::request_begin(std::uint64_t id, std::string name, Nanos time, nlohmann::json args) {
    add(request_event("b", id, name, time, std::move(args)));
}

void Trace::request_end(std::uint64_t id, std::string name, Nanos time, nlohmann::json args) {
    add(request_event("e", id, name, time, std::move(args)));
}

nlohmann::json Trace::to_json() const {
    nlohmann::json events = nlohmann::json::array();
    // The names are attached by pid and tid, so the pid must equal the one add() stamps. A new
    // track needs an entry here and in track_name().
    for (int track : {kBus, kInterrupt, kMiniport, kRequests, kDevices})
        events.push_back({{"ph", "M"},
                          {"pid", 1},
                          {"tid", track},
                          {"name", "thread_name"},
                          {"args", {{"name", track_name(track)}}}});
    for (const auto& e : events_)
        events.push_back(e);
    return {{"traceEvents", std::move(events)}, {"displayTimeUnit", "ns"}};
}

void Trace::write(const std::string& path) const {
    std::ofstream out(path);
    if (!out)
        throw std::runtime_error("cannot write trace to " + path);
    out << to_json().dump() << '\n';
    if (!out)
        throw std::runtime_error("error writing trace to " + path);
}

}  // namespace kova::platform
