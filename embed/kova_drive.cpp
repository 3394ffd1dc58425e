// The C interface: every entry point checks its arguments and stops every exception at the
// boundary, so a host written in C (or built without exceptions) never sees one.
#include "embed/kova_drive.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>

#include "embed/drive_machine.h"

// The handle a C host holds is a heap object around one DriveMachine, made by kova_drive_create
// and freed by kova_drive_destroy. Calls on it pass a null check where one is needed and then,
// apart from simple queries, run a lambda under guard or guard_void that forwards to the machine.
// Callbacks go the other way: a C function pointer and its ctx are captured in a std::function
// handed to the machine, so ctx must stay valid while that callback is set. No lock is taken here,
// so calls on one handle must not overlap.
struct kova_drive {
    explicit kova_drive(const std::string& image, const char* options) : machine(image, options) {}
    kova::embed::DriveMachine machine;
};

namespace {

// With errlen 8, "no drive" is stored as "no driv" and the terminator.
void set_error(char* err, std::size_t errlen, const char* message) {
    if (err && errlen)
        std::snprintf(err, errlen, "%s", message);
}

void clear_error(char* err, std::size_t errlen) {
    set_error(err, errlen, "");
}

// Runs `f`, turning any exception into `fallback` and, where the call has one, a message.
template <typename R, typename F>
R guard(R fallback, char* err, std::size_t errlen, F&& f) {
    // bad_alloc is caught ahead of std::exception, its base, or its fixed message would never be
    // chosen.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        set_error(err, errlen, "out of memory");
    } catch (const std::exception& e) {
        set_error(err, errlen, e.what());
    } catch (...) {
        set_error(err, errlen, "unexpected failure inside the drive model");
    }
    return fallback;
}

template <typename F>
void guard_void(F&& f) {
    // guard must return something, so the lambda yields a dummy 0; with no err buffer, a failure
    // here is silent.
    guard(0, nullptr, 0, [&] {
        f();
        return 0;
    });
}

}  // namespace

extern "C" KOVA_DRIVE_API unsigned kova_drive_version(void) {
    return KOVA_DRIVE_VERSION;
}

extern "C" KOVA_DRIVE_API kova_drive* kova_drive_create(const char* image, const char* options,
                                                        char* err, size_t errlen) {
    clear_error(err, errlen);
    if (!image) {
        set_error(err, errlen, "no image: give a path, \"demo\" or \"none\"");
        return nullptr;
    }
    // The type is spelled out because nullptr alone would deduce std::nullptr_t. If the
    // constructor throws, new releases the memory itself.
    return guard<kova_drive*>(nullptr, err, errlen, [&] { return new kova_drive(image, options); });
}

extern "C" KOVA_DRIVE_API void kova_drive_destroy(kova_drive* d) {
    // Deleting null does nothing, so no check is needed.
    guard_void([&] { delete d; });
}

extern "C" KOVA_DRIVE_API void kova_drive_set_irq(kova_drive* d, kova_irq_fn fn, void* ctx) {
    if (!d)
        return;
    guard_void([&] {
        kova::embed::DriveMachine::IrqSink sink;
        // A null fn leaves the sink empty, which the machine tests before calling; a lambda around
        // null would pass that test and crash.
        if (fn)
            sink = [fn, ctx](bool level) { fn(ctx, level ? 1 : 0); };
        d->machine.set_irq_sink(std::move(sink));
    });
}

extern "C" KOVA_DRIVE_API uint8_t kova_drive_read(kova_drive* d, unsigned reg, uint64_t now_ns) {
    if (!d)
        return 0xFF;
    return guard<uint8_t>(0xFF, nullptr, 0, [&] { return d->machine.read(reg, now_ns); });
}

extern "C" KOVA_DRIVE_API void kova_drive_write(kova_drive* d, unsigned reg, uint8_t v,
                                                uint64_t now_ns) {
    if (!d)
        return;
    guard_void([&] { d->machine.write(reg, v, now_ns); });
}

extern "C" KOVA_DRIVE_API size_t kova_drive_read_data(kova_drive* d, uint8_t* buf, size_t n,
                                                      uint64_t now_ns) {
    if (!d || !buf)
        return 0;
    return guard<size_t>(0, nullptr, 0, [&] { return d->machine.read_data(0, buf, n, now_ns); });
}

extern "C" KOVA_DRIVE_API size_t kova_drive_read_data_at(kova_drive* d, unsigned reg, uint8_t* buf,
                                                         size_t n, uint64_t now_ns) {
    if (!buf)
        return 0;
    // Registers other than 2 also give 1 here; the next test lets only 2 and 6 (4 + 2) through.
    const unsigned drive = reg == KOVA_DRIVE_DATA ? 0 : 1;
    if (!d || (reg != KOVA_DRIVE_DATA && reg != KOVA_DRIVE_SECOND + KOVA_DRIVE_DATA) ||
        drive >= d->machine.drive_count()) {
        std::memset(buf, 0xFF, n);
        return 0;
    }
    return guard<size_t>(0, nullptr, 0,
                         [&] { return d->machine.read_data(drive, buf, n, now_ns); });
}

extern "C" KOVA_DRIVE_API void kova_drive_advance(kova_drive* d, uint64_t now_ns) {
    if (!d)
        return;
    guard_void([&] { d->machine.advance(now_ns); });
}

extern "C" KOVA_DRIVE_API uint64_t kova_drive_next_event(kova_drive* d) {
    if (!d)
        return std::numeric_limits<uint64_t>::max();
    // Unguarded because it only returns a stored time, which cannot throw.
    return d->machine.next_event();
}

extern "C" KOVA_DRIVE_API int kova_drive_insert(kova_drive* d, const char* image, char* err,
                                                size_t errlen) {
    clear_error(err, errlen);
    if (!d || !image) {
        set_error(err, errlen, !d ? "no drive" : "no image: give a path, \"demo\" or \"none\"");
        return -1;
    }
    return guard(-1, err, errlen, [&] {
        // Loaded before anything is touched: a bad image leaves the drive as it was.
        d->machine.insert(kova::embed::load_medium(image));
        // "none" loads as a null disc, which the machine's insert turns into a remove.
        return 0;
    });
}

extern "C" KOVA_DRIVE_API void kova_drive_remove(kova_drive* d) {
    if (!d)
        return;
    guard_void([&] { d->machine.remove(); });
}

extern "C" KOVA_DRIVE_API void kova_drive_press_eject(kova_drive* d) {
    if (!d)
        return;
    guard_void([&] { d->machine.press_eject(); });
}

extern "C" KOVA_DRIVE_API int kova_drive_set_pcm_sink(
    kova_drive* d, void (*fn)(void* ctx, const int16_t* frames, size_t count), void* ctx) {
    if (!d)
        return -1;
    return guard(-1, nullptr, 0, [&] {
        kova::devices::PcmSink sink;
        if (fn)
            sink = [fn, ctx](const std::int16_t* frames, std::size_t count) {
                // count is in stereo frames, so 588 frames mean 1176 samples at this pointer.
                fn(ctx, frames, count);
            };
        // The machine refuses a new sink while the model runs, which becomes -1 here.
        return d->machine.set_pcm_sink(std::move(sink)) ? 0 : -1;
    });
}
