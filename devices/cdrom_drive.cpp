#include "devices/cdrom_drive.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>

#include "devices/drive_format.h"
#include "devices/pcm_render.h"

namespace kova::devices {

using platform::Clock;
using platform::kMillisecond;
using platform::kSecond;
using platform::Nanos;
using platform::Port;
namespace fmt = drive_format;
namespace code = drive_code;

namespace {

// Register offsets.
constexpr Port kStatusReg = 0, kResultReg = 1, kDataReg = 2, kFifoReg = 3;

// Status bits.
constexpr std::uint8_t kStAttention = 0x01, kStResultReady = 0x02, kStDataReady = 0x04;
constexpr std::uint8_t kStEnables = 0x38, kStDataAvailable = 0x40, kStBusy = 0x80;
// FIFO status bits.
constexpr std::uint8_t kFifoAlwaysOnes = 0xF0, kFifoParamNotFull = 0x01, kFifoParamEmpty = 0x02,
                       kFifoResultNotEmpty = 0x04;
// Control bits.
constexpr std::uint8_t kCtlReset = 0x80, kCtlClearParam = 0x40, kCtlClearData = 0x04,
                       kCtlClearResult = 0x02, kCtlClearAttention = 0x01;

// Opcodes.
constexpr std::uint8_t kOpRequestConfig = 0x00, kOpRequestParameter = 0x02,
                       kOpRequestMechStatus = 0x03, kOpSetParameter = 0x10, kOpRequestToc = 0x20,
                       kOpRequestSubcode = 0x21, kOpRequestUpc = 0x22, kOpRequestIsrc = 0x23,
                       kOpRequestSessionToc = 0x24, kOpReadToc = 0x30, kOpSeek = 0x31,
                       kOpRead = 0x32, kOpReadSessionToc = 0x36, kOpAudioPlay = 0x40,
                       kOpAudioStop = 0x41, kOpEject = 0x50, kOpSpinUp = 0x51, kOpSpinDown = 0x52;

constexpr std::size_t kParamQueue = 10;
constexpr std::size_t kFirstBatchData = 8;
constexpr std::size_t kBatch = 10;
constexpr std::size_t kMaxResultData = 0xFFF;

// Parameter 0 bits, parameter 5 bits.
constexpr std::uint8_t kReadMode2048 = 0x08, kReadModeLayeredEcc = 0x04;
constexpr std::uint8_t kFlagRemovalAllowed = 0x02, kFlagDoubleSpeed = 0x04;

// Mechanical status bits.
constexpr std::uint8_t kMechDiscPresent = 0x01, kMechTrayOpen = 0x02, kMechLocked = 0x04,
                       kMechSpinning = 0x08, kMechTocRead = 0x10, kMechMultisession = 0x20,
                       kMechDoubleSpeed = 0x40;
constexpr std::uint8_t kMechSpinBusy = 0x01, kMechTocBusy = 0x02, kMechSeekBusy = 0x04,
                       kMechReading = 0x08, kMechAudioPlaying = 0x10, kMechAudioPaused = 0x20;

constexpr std::int32_t kFullStrokeBlocks = 74 * 60 * 75;
constexpr std::size_t kPcmFramesPerBlock = kFrameSize / 4;

}  // namespace

struct CdromDrive::State {
    CdromDrive& self;
    platform::IoBus& bus;
    Clock& clock;
    platform::InterruptLine& irq;
    platform::InterruptLine::Source source;
    Port base;
    DriveConfig config;
    Faults faults;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::mt19937_64 rng;
    PcmSink pcm_sink;

    // Registers.
    std::uint8_t enables = 0;
    std::vector<std::uint8_t> params;
    bool param_overflow = false;
    std::deque<std::vector<std::uint8_t>> batches;  // not yet released
    std::deque<std::uint8_t> released;              // current batch, being read
    bool result_ready = false;
    std::deque<std::uint8_t> attention;
    bool attention_shown = false;  // the oldest code has been read at RESULT
    bool busy = false;
    bool resetting = false;
    // The command whose answer still waits on the disc (a seek, a play's access, a session
    // lead-in access, a command held for the spin-up): losing the disc fails it with 0x2D.
    std::optional<std::uint8_t> disc_op;
    std::uint64_t command_epoch = 0;  // bumps on every command and reset: stale events drop
    std::uint64_t reset_epoch = 0;

    // Data port.
    std::vector<std::uint8_t> presented;
    std::size_t presented_pos = 0;
    bool data_ready = false;

    // Disc and mechanics.
    DiscPtr disc;  // in the tray (loaded when the tray is closed)
    bool tray_open = false;
    bool tray_moving = false;
    enum class Spin { Stopped, SpinningUp, Spinning, SpinningDown } spin = Spin::Stopped;
    std::vector<std::function<void()>> after_spin_up;
    bool toc_read = false;
    bool toc_busy = false;
    std::int32_t head = 0;
    Clock::EventId inactivity_event = 0;

    // Parameters.
    std::uint8_t read_mode = kReadMode2048 | kReadModeLayeredEcc;
    std::uint8_t parm1 = 0, buffer_offset = 0, routing = 0x09, volume0 = 255, volume1 = 255;
    std::uint8_t drive_flags = 0x03, inactivity = 0;

    // Data read in progress and the read-ahead buffer: frames of consecutive blocks from
    // buffer_first on; the head is at buffer_first + buffer.size().
    struct Read {
        bool active = false;
        std::int32_t next = 0;  // next block for the host
        std::int32_t end = 0;
        unsigned delivered = 0;
        std::optional<unsigned> change_after;
        DiscPtr change_disc;
        std::optional<unsigned> cut_block;
        unsigned cut_bytes = 0;
        bool seeking = false;
    } read;
    std::deque<std::vector<std::uint8_t>> buffer;
    std::int32_t buffer_first = 0;
    bool streaming = false;  // head tracking at the buffer's end
    Clock::EventId fetch_event = 0;
    bool fetch_pending = false;
    Nanos next_fetch_time = 0;

    // Audio.
    enum class Audio { Idle, Playing, Paused } audio = Audio::Idle;
    std::int32_t play_pos = 0, play_end = 0;
    std::optional<std::int32_t> paused_at;
    Nanos play_origin = 0;
    std::int64_t play_origin_pos = 0;
    Clock::EventId play_event = 0;

    State(CdromDrive& s, platform::IoBus& b, platform::InterruptLine& i, Port p, DriveConfig c)
        : self(s),
          bus(b),
          clock(b.clock()),
          irq(i),
          source(i.add_source()),
          base(p),
          config(std::move(c)) {}

    // ---- scheduling -------------------------------------------------------------------
    template <typename F>
    Clock::EventId after(Nanos delay, F fn) {
        std::weak_ptr<int> token = alive;
        return clock.schedule_in(delay, [token, this, fn]() {
            if (token.expired())
                return;
            fn();
            update_irq();
        });
    }
    // An event that belongs to the command running now; dropped if another command or a
    // reset came in meanwhile.
    template <typename F>
    void after_cmd(Nanos delay, F fn) {
        std::uint64_t epoch = command_epoch;
        after(delay, [this, epoch, fn]() {
            if (epoch == command_epoch)
                fn();
        });
    }

    // ---- register view ----------------------------------------------------------------
    bool result_pending() const { return !batches.empty() || !released.empty() || result_ready; }
    bool attention_visible() const { return !attention.empty() && !result_pending(); }
    bool data_available() const { return presented_pos < presented.size(); }

    std::uint8_t status() const {
        std::uint8_t s = enables & kStEnables;
        if (attention_visible())
            s |= kStAttention;
        if (result_ready)
            s |= kStResultReady;
        if (data_ready)
            s |= kStDataReady;
        if (data_available())
            s |= kStDataAvailable;
        if (busy || resetting)
            s |= kStBusy;
        return s;
    }

    std::uint8_t fifo_status() const {
        std::uint8_t f = kFifoAlwaysOnes;
        if (params.size() < kParamQueue)
            f |= kFifoParamNotFull;
        if (params.empty())
            f |= kFifoParamEmpty;
        if (!released.empty() || attention_visible())
            f |= kFifoResultNotEmpty;
        return f;
    }

    void update_irq() {
        bool level = false;
        if (!faults.drive_gone) {
            std::uint8_t s = status();
            level = (s & (s >> 3) & 0x07) != 0;
        }
        irq.set(source, level);
    }

    std::uint8_t read8(Port offset) {
        if (faults.drive_gone)
            return 0xFF;
        switch (offset) {
            case kStatusReg:
                return status();
            case kResultReg:
                return read_result_byte();
            case kDataReg:
                return read_data_byte();
            default:
                return fifo_status();
        }
    }

    void write8(Port offset, std::uint8_t value) {
        if (faults.drive_gone)
            return;
        switch (offset) {
            case kStatusReg:
                command(value);
                break;
            case kResultReg:
                if (params.size() < kParamQueue)
                    params.push_back(value);
                else
                    param_overflow = true;
                break;
            case kDataReg:
                break;  // read only
            default:
                control(value);
                break;
        }
    }

    std::uint8_t read_result_byte() {
        if (!released.empty()) {
            std::uint8_t b = released.front();
            released.pop_front();
            if (released.empty() && !batches.empty())
                result_ready = true;  // next batch
            return b;
        }
        if (attention_visible()) {
            attention_shown = true;
            return attention.front();
        }
        return 0x00;
    }

    void control(std::uint8_t value) {
        enables = value & kStEnables;
        if (value & kCtlReset) {
            reset();
            return;
        }
        if (value & kCtlClearParam) {
            params.clear();
            param_overflow = false;
        }
        if (value & kCtlClearData)
            data_ready = false;
        if ((value & kCtlClearResult) && result_ready && !batches.empty()) {
            released.assign(batches.front().begin(), batches.front().end());
            batches.pop_front();
            result_ready = false;
        }
        // The code the host has read is acknowledged even if a result has come since.
        if ((value & kCtlClearAttention) && !attention.empty() && !faults.stuck_attention &&
            (attention_shown || !result_pending())) {
            attention.pop_front();
            attention_shown = false;
        }
    }

    void raise_attention(std::uint8_t c) { attention.push_back(c); }

    // ---- results ----------------------------------------------------------------------
    // The lost-result fault: the command ran, but its result never appears.
    bool result_lost(std::uint8_t opcode) {
        for (auto& loss : faults.losses) {
            if (loss.count && (!loss.opcode || *loss.opcode == opcode)) {
                if (loss.count != Faults::kAlways)
                    --loss.count;
                return true;
            }
        }
        return false;
    }

    void post_result(std::uint8_t status_byte, const std::vector<std::uint8_t>& data,
                     std::uint8_t opcode) {
        busy = false;
        disc_op.reset();
        if (result_lost(opcode))
            return;
        std::size_t n = std::min(data.size(), kMaxResultData);
        std::vector<std::uint8_t> first{static_cast<std::uint8_t>(status_byte | (n >> 8)),
                                        static_cast<std::uint8_t>(n & 0xFF)};
        std::size_t i = 0;
        for (; i < n && i < kFirstBatchData; ++i)
            first.push_back(data[i]);
        batches.push_back(std::move(first));
        while (i < n) {
            std::vector<std::uint8_t> b;
            for (std::size_t k = 0; k < kBatch && i < n; ++k, ++i)
                b.push_back(data[i]);
            batches.push_back(std::move(b));
        }
        if (released.empty())
            result_ready = true;
    }
    void good(std::uint8_t opcode, const std::vector<std::uint8_t>& data = {}) {
        post_result(0x00, data, opcode);
    }
    void error(std::uint8_t opcode, std::uint8_t err) {
        busy = false;
        disc_op.reset();
        if (result_lost(opcode))
            return;
        batches.push_back({code::kErrorStatus, err});
        if (released.empty())
            result_ready = true;
    }
    void flush_results() {
        batches.clear();
        released.clear();
        result_ready = false;
    }

    // ---- reset ------------------------------------------------------------------------
    void reset() {
        ++command_epoch;
        std::uint64_t epoch = ++reset_epoch;
        stop_read();
        stop_audio(false);
        audio = Audio::Idle;
        flush_results();
        attention.clear();
        attention_shown = false;
        params.clear();
        param_overflow = false;
        presented.clear();
        presented_pos = 0;
        data_ready = false;
        busy = false;
        disc_op.reset();
        resetting = true;
        // Power-on state: spindle stopped, table of contents forgotten, parameters default.
        stop_spindle_and_forget();
        read_mode = kReadMode2048 | kReadModeLayeredEcc;
        parm1 = 0;
        buffer_offset = 0;
        routing = 0x09;
        volume0 = volume1 = 255;
        drive_flags = 0x03;
        inactivity = 0;
        paused_at.reset();
        after(config.reset_time, [this, epoch]() {
            if (epoch != reset_epoch)
                return;
            resetting = false;
            if (faults.reset_attention_missing)
                return;
            std::uint8_t c = loaded() ? code::kAttnMediumChanged : code::kAttnResetNoDisc;
            if (faults.reset_attention_delay)
                after(faults.reset_attention_delay, [this, epoch, c]() {
                    if (epoch == reset_epoch)
                        raise_attention(c);
                });
            else
                raise_attention(c);
        });
    }

    // ---- disc and spindle -------------------------------------------------------------
    bool loaded() const { return disc && !tray_open && !tray_moving; }
    bool spinning() const { return loaded() && spin == Spin::Spinning; }
    const DiscLayout* layout() const { return loaded() ? &disc->layout() : nullptr; }

    unsigned media_rate() const {
        bool dbl = (drive_flags & kFlagDoubleSpeed) && config.supports_double_speed;
        return dbl ? 150 : 75;
    }

    Nanos access_time(std::int32_t from, std::int32_t to) const {
        std::int64_t dist = std::abs(static_cast<std::int64_t>(to) - from);
        if (dist == 0)
            return 0;
        dist = std::min<std::int64_t>(dist, kFullStrokeBlocks);
        Nanos span = config.full_stroke_access_time > config.min_access_time
                         ? config.full_stroke_access_time - config.min_access_time
                         : 0;
        return config.min_access_time + span * static_cast<Nanos>(dist) / kFullStrokeBlocks;
    }

    void start_spin_up() {
        if (spin == Spin::Spinning || spin == Spin::SpinningUp)
            return;
        spin = Spin::SpinningUp;
        std::uint64_t epoch = reset_epoch;
        after(config.spin_up_time, [this, epoch]() {
            if (epoch != reset_epoch || spin != Spin::SpinningUp || !loaded())
                return;
            spin = Spin::Spinning;
            raise_attention(code::kAttnSpinning);
            touch();
            auto pending = std::move(after_spin_up);
            after_spin_up.clear();
            for (auto& f : pending)
                f();
        });
    }

    void start_spin_down(bool announce) {
        stop_read();
        stop_audio(false);
        streaming = false;
        buffer.clear();
        after_spin_up.clear();
        cancel_inactivity();
        if (spin == Spin::Stopped || spin == Spin::SpinningDown)
            return;
        spin = Spin::SpinningDown;
        std::uint64_t epoch = reset_epoch;
        after(config.spin_down_time, [this, epoch, announce]() {
            if (epoch != reset_epoch || spin != Spin::SpinningDown)
                return;
            spin = Spin::Stopped;
            if (announce && loaded())
                raise_attention(code::kAttnStopped);
        });
    }

    // After a reset or with the disc gone: the spindle stopped at once, nothing waiting for it,
    // the table of contents and the buffered blocks forgotten, no inactivity timer.
    void stop_spindle_and_forget() {
        after_spin_up.clear();
        spin = Spin::Stopped;
        toc_read = false;
        toc_busy = false;
        streaming = false;
        buffer.clear();
        cancel_inactivity();
    }

    // The disc leaves the drive (tray opened by the user or by an eject).
    void lose_disc(bool announce) {
        bool was_loaded = loaded();
        if (read.active) {
            stop_read();
            error(kOpRead, code::kErrDiscLost);
        } else if (disc_op) {
            // Drops the command's pending completion (and its wait for the spin-up).
            ++command_epoch;
            error(*disc_op, code::kErrDiscLost);
        }
        if (audio == Audio::Playing)
            stop_audio(false);
        audio = Audio::Idle;
        paused_at.reset();
        stop_spindle_and_forget();
        if (announce && was_loaded)
            raise_attention(code::kAttnDiscRemoved);
    }

    // The inactivity timer restarts on every access to the disc.
    Nanos inactivity_period() const {
        if (inactivity == 0)
            return 0;  // never spin down on our own
        return 125 * kMillisecond << (inactivity - 1);
    }
    void cancel_inactivity() {
        if (inactivity_event)
            clock.cancel(inactivity_event);
        inactivity_event = 0;
    }
    void touch() {
        cancel_inactivity();
        Nanos p = inactivity_period();
        if (!p)
            return;
        inactivity_event = after(p, [this]() {
            inactivity_event = 0;
            if (spin == Spin::Spinning && audio != Audio::Playing && !read.active)
                start_spin_down(true);
        });
    }

    // ---- commands ---------------------------------------------------------------------
    void command(std::uint8_t opcode) {
        if (busy || resetting)
            return;  // not latched while the drive is working
        ++command_epoch;
        std::vector<std::uint8_t> p = std::move(params);
        params.clear();
        bool overflow = param_overflow;
        param_overflow = false;
        flush_results();
        busy = true;
        disc_op.reset();
        std::uint64_t epoch = command_epoch;
        after(config.result_latency, [this, epoch, opcode, p, overflow]() {
            if (epoch != command_epoch)
                return;
            if (auto injected = injected_failure(opcode)) {
                error(opcode, *injected);
                return;
            }
            if (overflow) {
                error(opcode, code::kErrBadParameter);
                return;
            }
            execute(opcode, p);
        });
    }

    std::optional<std::uint8_t> injected_failure(std::uint8_t opcode) {
        for (auto& f : faults.failures) {
            if (f.count && (!f.opcode || *f.opcode == opcode)) {
                if (f.count != Faults::kAlways)
                    --f.count;
                return f.code;
            }
        }
        if (faults.random_one_in && rng() % faults.random_one_in == 0)
            return faults.random_code;
        return std::nullopt;
    }

    // Commands that need the disc spinning: the reason they cannot run now, if any. A
    // command that arrives during spin-up waits for it.
    std::optional<std::uint8_t> need_spinning(std::uint8_t opcode,
                                              const std::vector<std::uint8_t>& p) {
        if (!loaded())
            return code::kErrNoDisc;
        if (spin == Spin::SpinningUp) {
            std::uint64_t epoch = command_epoch;
            after_spin_up.push_back([this, epoch, opcode, p]() {
                if (epoch == command_epoch)
                    execute(opcode, p);
            });
            disc_op = opcode;
            return 0;  // deferred
        }
        if (spin != Spin::Spinning)
            return code::kErrDiscStopped;
        return std::nullopt;
    }

    void execute(std::uint8_t op, const std::vector<std::uint8_t>& p) {
        auto params_are = [&](std::size_t n) {
            if (p.size() == n)
                return true;
            error(op, code::kErrBadParameter);
            return false;
        };
        // Commands whose disc access waits for a spin-up in progress.
        auto spin_check = [&]() {
            auto why = need_spinning(op, p);
            if (!why)
                return true;
            if (*why)
                error(op, *why);
            return false;
        };
        switch (op) {
            case kOpRequestConfig:
                if (params_are(0))
                    good(op, config_data());
                break;
            case kOpRequestParameter:
                if (params_are(1))
                    request_parameter(p[0]);
                break;
            case kOpRequestMechStatus:
                if (params_are(0))
                    good(op, mech_status());
                break;
            case kOpSetParameter:
                set_parameter(p);
                break;
            case kOpRequestToc:
            case kOpRequestSessionToc:
                request_toc(op, p);
                break;
            case kOpRequestSubcode:
                if (params_are(0) && spin_check())
                    good(op, fmt::subcode_data(*layout(), head));
                break;
            case kOpRequestUpc:
                if (params_are(0) && spin_check())
                    good(op, fmt::upc_data(*layout()));
                break;
            case kOpRequestIsrc:
                if (params_are(0) && spin_check())
                    request_isrc();
                break;
            case kOpReadToc:
                if (params_are(0) && spin_check())
                    read_toc();
                break;
            case kOpReadSessionToc:
                if (params_are(1) && spin_check())
                    read_session_toc(p[0]);
                break;
            case kOpSeek:
                if (params_are(3) && spin_check())
                    seek(p);
                break;
            case kOpRead:
                if (params_are(6) && spin_check())
                    start_read(p);
                break;
            case kOpAudioPlay:
                if (params_are(7) && spin_check())
                    play(p);
                break;
            case kOpAudioStop:
                if (params_are(0)) {
                    if (audio == Audio::Playing)
                        stop_audio(true);
                    good(op);
                }
                break;
            case kOpEject:
                if (params_are(0))
                    eject();
                break;
            case kOpSpinUp:
                if (params_are(0))
                    spin_up_cmd();
                break;
            case kOpSpinDown:
                if (params_are(0)) {
                    start_spin_down(true);
                    good(op);
                }
                break;
            default:
                error(op, code::kErrIllegalCommand);
                break;
        }
    }

    std::vector<std::uint8_t> config_data() const {
        std::vector<std::uint8_t> d(34, 0);
        auto put = [&](const std::string& s, std::size_t at, std::size_t width) {
            for (std::size_t i = 0; i < width; ++i)
                d[at + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : ' ';
        };
        put(config.vendor, 0, 8);
        put(config.product, 8, 16);
        put(config.revision, 24, 4);
        d[28] = static_cast<std::uint8_t>(config.read_ahead_blocks * kUserSize / 1024 / 4);
        d[33] = config.capability;
        return d;
    }

    std::vector<std::uint8_t> mech_status() const {
        std::uint8_t a = 0, b = 0;
        if (disc && !tray_open)
            a |= kMechDiscPresent;
        if (tray_open)
            a |= kMechTrayOpen;
        if (!(drive_flags & kFlagRemovalAllowed))
            a |= kMechLocked;
        if (spinning()) {
            a |= kMechSpinning;
            if (toc_read) {
                a |= kMechTocRead;
                if (fmt::is_multisession(disc->layout()))
                    a |= kMechMultisession;
            }
        }
        if (media_rate() == 150)
            a |= kMechDoubleSpeed;
        if (spin == Spin::SpinningUp || spin == Spin::SpinningDown || tray_moving)
            b |= kMechSpinBusy;
        if (toc_busy)
            b |= kMechTocBusy;
        if (read.seeking)
            b |= kMechSeekBusy;
        if (read.active)
            b |= kMechReading;
        if (audio == Audio::Playing)
            b |= kMechAudioPlaying;
        if (audio == Audio::Paused)
            b |= kMechAudioPaused;
        std::uint8_t track = 0;
        if (const DiscLayout* l = layout())
            if (const Track* t = fmt::track_at(*l, head))
                track = fmt::to_bcd(t->number);
        std::uint8_t sessions = layout() ? static_cast<std::uint8_t>(layout()->sessions.size()) : 0;
        return {a, b, track, sessions};
    }

    void request_parameter(std::uint8_t id) {
        switch (id) {
            case 0:
                good(kOpRequestParameter, {read_mode});
                break;
            case 1:
                good(kOpRequestParameter, {parm1});
                break;
            case 2:
                good(kOpRequestParameter, {buffer_offset});
                break;
            case 3:
                good(kOpRequestParameter, {routing});
                break;
            case 4:
                good(kOpRequestParameter, {volume0, volume1});
                break;
            case 5:
                good(kOpRequestParameter, {drive_flags});
                break;
            case 6:
                good(kOpRequestParameter, {inactivity});
                break;
            default:
                error(kOpRequestParameter, code::kErrBadParameter);
                break;
        }
    }

    void set_parameter(const std::vector<std::uint8_t>& p) {
        const std::uint8_t op = kOpSetParameter;
        if (p.empty())
            return error(op, code::kErrBadParameter);
        const std::size_t values = p[0] == 4 ? 2 : 1;
        if (p[0] > 6 || p.size() != 1 + values)
            return error(op, code::kErrBadParameter);
        std::uint8_t v = p[1];
        switch (p[0]) {
            case 0:
                read_mode = v;
                break;
            case 1:
                parm1 = v;
                break;
            case 2:
                buffer_offset = v;
                break;
            case 3:
                if (v > 0x0F)
                    return error(op, code::kErrBadParameter);
                routing = v;
                break;
            case 4:
                volume0 = v;
                volume1 = p[2];
                break;
            case 5:
                if ((v & kFlagDoubleSpeed) &&
                    (!config.supports_double_speed || faults.refuse_double_speed))
                    return error(op, code::kErrNoDoubleSpeed);
                drive_flags = v;
                reschedule_fetch();
                break;
            case 6:
                if (v > 0x0F)
                    return error(op, code::kErrBadParameter);
                inactivity = v;
                if (spin == Spin::Spinning)
                    touch();
                break;
        }
        good(op);
    }

    void request_toc(std::uint8_t op, const std::vector<std::uint8_t>& p) {
        int session = 0;
        if (op == kOpRequestSessionToc) {
            if (p.size() != 1)
                return error(op, code::kErrBadParameter);
            session = p[0];
            if (session == 0)
                return error(op, code::kErrNoSuchSession);
        } else if (!p.empty()) {
            return error(op, code::kErrBadParameter);
        }
        if (!loaded())
            return error(op, code::kErrNoDisc);
        if (!toc_read || toc_busy)
            return error(op, code::kErrTocNotRead);
        auto data = fmt::toc_data(disc->layout(), session);
        if (data.empty())
            return error(op, code::kErrNoSuchSession);
        good(op, data);
    }

    void request_isrc() {
        int track = 0;
        if (const Track* t = fmt::track_at(*layout(), head))
            track = t->number;
        if (!track && !layout()->tracks.empty())
            track = layout()->tracks.front().number;
        good(kOpRequestIsrc, fmt::isrc_data(*layout(), track));
    }

    // The drive reads the lead-in: busy on the table of contents for a while, then the
    // attention that says it is known. The command itself is answered at once.
    void read_toc() {
        stop_read();
        end_play();
        toc_busy = true;
        toc_read = false;
        good(kOpReadToc);
        std::uint64_t epoch = reset_epoch;
        DiscPtr d = disc;
        after(config.toc_read_time, [this, epoch, d]() {
            if (epoch != reset_epoch || d != disc || !spinning()) {
                toc_busy = false;
                return;
            }
            toc_busy = false;
            toc_read = true;
            head = 0;
            touch();
            raise_attention(code::kAttnTocRead);
        });
    }

    void read_session_toc(std::uint8_t session) {
        const DiscLayout& l = *layout();
        const Session* s = nullptr;
        for (const Session& x : l.sessions)
            if (x.number == session)
                s = &x;
        if (!s)
            return error(kOpReadSessionToc, code::kErrNoSuchSession);
        stop_read();
        end_play();
        // Seek to the session's lead-in and read it.
        std::int32_t target = s->number == l.sessions.front().number ? -kPregapFrames
                              : fmt::find_track(l, s->first_track)
                                  ? fmt::find_track(l, s->first_track)->start
                                  : head;
        Nanos t = access_time(head, target) + config.min_access_time;
        head = target;
        touch();
        disc_op = kOpReadSessionToc;
        after_cmd(t, [this]() { good(kOpReadSessionToc); });
    }

    void seek(const std::vector<std::uint8_t>& p) {
        auto lba = fmt::bcd_msf_to_lba(p.data());
        if (!lba)
            return error(kOpSeek, code::kErrBadParameter);
        if (*lba < -kPregapFrames || *lba >= layout()->leadout())
            return error(kOpSeek, code::kErrAddressRange);
        stop_read();
        if (audio == Audio::Playing)
            stop_audio(false);
        audio = Audio::Idle;
        paused_at.reset();
        Nanos t = access_time(head, *lba);
        streaming = false;
        buffer.clear();
        head = *lba;
        touch();
        disc_op = kOpSeek;
        after_cmd(t, [this]() { good(kOpSeek); });
    }

    void spin_up_cmd() {
        if (!loaded())
            return error(kOpSpinUp, code::kErrNoDisc);
        start_spin_up();
        good(kOpSpinUp);
    }

    void eject() {
        if (!(drive_flags & kFlagRemovalAllowed))
            return error(kOpEject, code::kErrRemovalPrevented);
        if (tray_open)
            return good(kOpEject);
        Nanos t = config.eject_time + (spin == Spin::Stopped ? 0 : config.spin_down_time);
        lose_disc(false);
        tray_moving = true;
        std::uint64_t epoch = reset_epoch;
        after(t, [this, epoch]() {
            tray_moving = false;
            tray_open = true;
            if (epoch == reset_epoch)
                good(kOpEject);
        });
    }

    // ---- data reads -------------------------------------------------------------------
    void start_read(const std::vector<std::uint8_t>& p) {
        auto start = fmt::bcd_msf_to_lba(p.data());
        if (!start)
            return error(kOpRead, code::kErrBadParameter);
        std::uint32_t count = (std::uint32_t{p[3]} << 16) | (std::uint32_t{p[4]} << 8) | p[5];
        const DiscLayout& l = *layout();
        if (*start < 0 || *start >= l.leadout())
            return error(kOpRead, code::kErrAddressRange);
        if (audio == Audio::Playing)
            stop_audio(false);
        audio = Audio::Idle;
        paused_at.reset();
        stop_read();
        touch();
        if (count == 0) {
            // A read of nothing is a seek.
            Nanos t = access_time(head, *start);
            head = *start;
            streaming = false;
            buffer.clear();
            disc_op = kOpRead;
            after_cmd(t, [this]() { good(kOpRead); });
            return;
        }
        if (auto bad = block_error(*start))
            return error(kOpRead, *bad);
        read = Read{};
        read.active = true;
        read.next = *start;
        read.end = *start + static_cast<std::int32_t>(count);
        read.change_after = faults.medium_change_after;
        read.change_disc = faults.medium_change_disc;
        faults.medium_change_after.reset();
        faults.medium_change_disc.reset();
        read.cut_block = faults.cut_block;
        read.cut_bytes = faults.cut_bytes;
        faults.cut_block.reset();

        // Blocks the buffer already holds are kept; the head carries on from its end when
        // the start lies within it, otherwise it seeks.
        std::int32_t buffer_end = buffer_first + static_cast<std::int32_t>(buffer.size());
        if (streaming && *start >= buffer_first && *start <= buffer_end) {
            while (!buffer.empty() && buffer_first < *start) {
                buffer.pop_front();
                ++buffer_first;
            }
            present_next();
            reschedule_fetch();
            return;
        }
        buffer.clear();
        streaming = true;
        Nanos t = access_time(head, *start);
        buffer_first = *start;
        head = *start;
        read.seeking = true;
        next_fetch_time = clock.now() + t + kSecond / media_rate();
        reschedule_fetch();
    }

    // Why block `lba` cannot be read as data in the mode in force, if it cannot.
    std::optional<std::uint8_t> block_error(std::int32_t lba) const {
        const Track* t = fmt::track_at(*layout(), lba);
        if (!t || lba < 0)
            return code::kErrAddressRange;
        if (t->is_audio())
            return code::kErrIllegalTrackMode;
        if ((read_mode & kReadMode2048) && t->mode == TrackMode::Mode2Form2)
            return code::kErrIllegalTrackMode;
        return std::nullopt;
    }

    void stop_read() {
        if (read.active) {
            read.active = false;
            read.seeking = false;
        }
        presented.clear();
        presented_pos = 0;
        data_ready = false;
    }

    std::size_t undelivered_in_buffer() const {
        std::int32_t buffer_end = buffer_first + static_cast<std::int32_t>(buffer.size());
        if (!read.active)
            return 0;
        return static_cast<std::size_t>(std::max(0, buffer_end - read.next));
    }

    bool want_fetch() const {
        if (!streaming || !spinning() || !layout())
            return false;
        std::int32_t headpos = buffer_first + static_cast<std::int32_t>(buffer.size());
        if (headpos >= layout()->leadout())
            return false;
        if (!fmt::track_at(*layout(), headpos))
            return false;
        std::size_t cap = std::max(1u, config.read_ahead_blocks);
        if (read.active && headpos < read.end)
            return undelivered_in_buffer() < cap;
        // A full buffer whose oldest block the host has not taken yet stops the head: that
        // block would be the one read-ahead throws away.
        if (read.active && buffer.size() >= cap && buffer_first >= read.next)
            return false;
        // Read-ahead past the last request, up to the buffer's size.
        return headpos - read.end < static_cast<std::int32_t>(cap);
    }

    void reschedule_fetch() {
        if (fetch_pending) {
            clock.cancel(fetch_event);
            fetch_pending = false;
        }
        if (!want_fetch())
            return;
        Nanos when = std::max(next_fetch_time, clock.now());
        fetch_pending = true;
        fetch_event = after(when - clock.now(), [this]() {
            fetch_pending = false;
            fetch_one();
        });
    }

    void fetch_one() {
        if (!want_fetch())
            return;
        std::int32_t lba = buffer_first + static_cast<std::int32_t>(buffer.size());
        std::vector<std::uint8_t> frame(kFrameSize, 0);
        disc->read_frame(lba, frame.data());
        std::size_t cap = std::max(1u, config.read_ahead_blocks);
        if (buffer.size() >= cap) {
            buffer.pop_front();
            ++buffer_first;
        }
        buffer.push_back(std::move(frame));
        head = lba + 1;
        read.seeking = false;
        next_fetch_time = clock.now() + kSecond / media_rate();
        touch();
        if (read.active && !data_available())
            present_next();
        reschedule_fetch();
    }

    // Puts the next block of the read at the data port, or finishes the read.
    void present_next() {
        if (!read.active || data_available())
            return;
        if (read.change_after && read.delivered >= *read.change_after) {
            DiscPtr next = read.change_disc ? read.change_disc : disc;
            swap_disc_now(next);
            return;
        }
        if (read.next >= read.end) {
            read.active = false;
            after_cmd(config.result_latency, [this]() { good(kOpRead); });
            return;
        }
        if (auto bad = block_error(read.next)) {
            read.active = false;
            busy = false;
            after_cmd(config.result_latency, [this, c = *bad]() { error(kOpRead, c); });
            return;
        }
        if (read.cut_block && read.delivered == *read.cut_block && read.cut_bytes == 0) {
            read.active = false;
            error(kOpRead, code::kErrReadError);
            return;
        }
        std::int32_t idx = read.next - buffer_first;
        if (idx < 0 || idx >= static_cast<std::int32_t>(buffer.size()))
            return;  // not read yet
        const std::vector<std::uint8_t>& frame = buffer[static_cast<std::size_t>(idx)];
        const Track* t = fmt::track_at(*layout(), read.next);
        if (read_mode & kReadMode2048) {
            std::size_t offset = (t && t->mode == TrackMode::Mode1) ? 16 : 24;
            presented.assign(frame.begin() + static_cast<std::ptrdiff_t>(offset),
                             frame.begin() + static_cast<std::ptrdiff_t>(offset + kUserSize));
        } else {
            presented.assign(frame.begin() + 12, frame.end());
        }
        presented_pos = 0;
        data_ready = true;
        busy = false;
    }

    std::uint8_t read_data_byte() {
        if (!data_available())
            return 0x00;
        std::uint8_t b = presented[presented_pos++];
        if (read.cut_block && read.delivered == *read.cut_block &&
            presented_pos >= read.cut_bytes && data_available()) {
            // The block ends here: the rest is dropped and the read fails at once.
            presented.clear();
            presented_pos = 0;
            data_ready = false;
            read.active = false;
            error(kOpRead, code::kErrReadError);
            return b;
        }
        if (!data_available()) {
            ++read.delivered;
            ++read.next;
            presented.clear();
            presented_pos = 0;
            present_next();
            reschedule_fetch();
        }
        return b;
    }

    // The medium-change fault: the disc is taken out and put back (or another put in).
    void swap_disc_now(DiscPtr next) {
        lose_disc(false);  // fails the read with 0x2D
        disc = std::move(next);
        raise_attention(code::kAttnMediumChanged);
    }

    // ---- audio ------------------------------------------------------------------------
    void play(const std::vector<std::uint8_t>& p) {
        const std::uint8_t op = kOpAudioPlay;
        const std::uint8_t mode = p[0];
        if (mode != 0x02 && mode != 0x03)
            return error(op, code::kErrBadParameter);
        auto start = fmt::bcd_msf_to_lba(&p[1]);
        auto end = fmt::bcd_msf_to_lba(&p[4]);
        if (!start || !end)
            return error(op, code::kErrBadParameter);
        const DiscLayout& l = *layout();
        std::int32_t s = *start, e = std::min(*end, l.leadout());
        if (mode == 0x02 && paused_at && *paused_at >= s && *paused_at < e)
            s = *paused_at;
        if (s < -kPregapFrames || s >= l.leadout() || s >= e)
            return error(op, code::kErrAudioAddress);
        const Track* t = fmt::track_at(l, s);
        if (t && !t->is_audio())
            return error(op, code::kErrNotAudioTrack);
        stop_read();
        streaming = false;
        buffer.clear();
        if (audio == Audio::Playing)
            stop_audio(false);
        Nanos seek = access_time(head, s);
        head = s;
        cancel_inactivity();
        disc_op = kOpAudioPlay;
        after_cmd(seek, [this, s, e]() {
            good(kOpAudioPlay);
            begin_play(s, e);
        });
    }

    void begin_play(std::int32_t from, std::int32_t to) {
        audio = Audio::Playing;
        paused_at.reset();
        play_pos = from;
        play_end = to;
        play_origin = clock.now();
        play_origin_pos = from;
        schedule_play_tick();
    }

    void schedule_play_tick() {
        std::int64_t k = play_pos - play_origin_pos + 1;
        Nanos when = play_origin + static_cast<Nanos>(k) * kSecond / kFramesPerSecond;
        play_event = after(when - clock.now(), [this]() { play_tick(); });
    }

    // One frame of the disc has gone under the head: out through the analog stage.
    void play_tick() {
        if (audio != Audio::Playing || !loaded())
            return;
        const DiscLayout& l = disc->layout();
        const Track* t = fmt::track_at(l, play_pos);
        if (t && !t->is_audio()) {
            // The head reached a data track: the drive will not play it.
            finish_play(code::kAttnPlayAborted);
            return;
        }
        if (pcm_sink) {
            std::vector<std::uint8_t> frame(kFrameSize, 0);
            if (!t || !disc->read_frame(play_pos, frame.data()))
                std::fill(frame.begin(), frame.end(), 0);
            std::int16_t in[kPcmFramesPerBlock * 2], out[kPcmFramesPerBlock * 2];
            for (std::size_t i = 0; i < kPcmFramesPerBlock * 2; ++i)
                in[i] = static_cast<std::int16_t>(frame[2 * i] | (frame[2 * i + 1] << 8));
            render_output(in, out, kPcmFramesPerBlock, routing, volume0, volume1);
            pcm_sink(out, kPcmFramesPerBlock);
        }
        ++play_pos;
        head = play_pos;
        if (play_pos >= play_end) {
            finish_play(code::kAttnPlayEnded);
            return;
        }
        schedule_play_tick();
    }

    void finish_play(std::uint8_t attn) {
        if (play_event)
            clock.cancel(play_event);
        play_event = 0;
        audio = Audio::Idle;
        paused_at.reset();
        raise_attention(attn);
        touch();
    }

    // A head movement that is not part of the play ends it, paused or not, with no attention.
    void end_play() {
        if (audio == Audio::Playing)
            stop_audio(false);
        audio = Audio::Idle;
        paused_at.reset();
    }

    // Stops a play; a pause keeps the position for a later resume.
    void stop_audio(bool pause) {
        if (play_event)
            clock.cancel(play_event);
        play_event = 0;
        if (audio == Audio::Playing) {
            audio = pause ? Audio::Paused : Audio::Idle;
            if (pause)
                paused_at = play_pos;
            touch();
        }
    }

    // ---- the user's hands -------------------------------------------------------------
    void insert(DiscPtr d) {
        if (disc && !tray_open)
            lose_disc(true);
        disc = std::move(d);
        tray_open = false;
        tray_moving = true;
        DiscPtr inserted = disc;
        after(config.eject_time, [this, inserted]() {
            if (disc != inserted)
                return;
            tray_moving = false;
            raise_attention(code::kAttnMediumChanged);
        });
        update_irq();
    }

    void remove() {
        if (!disc)
            return;
        lose_disc(true);
        disc.reset();
        tray_open = true;
        tray_moving = false;
        update_irq();
    }

    void press_eject() {
        if (!(drive_flags & kFlagRemovalAllowed))
            return;
        if (tray_open || tray_moving)
            return;
        Nanos t = config.eject_time + (spin == Spin::Stopped ? 0 : config.spin_down_time);
        lose_disc(loaded());
        tray_moving = true;
        after(t, [this]() {
            tray_moving = false;
            tray_open = true;
        });
        update_irq();
    }
};

// ---- CdromDrive -------------------------------------------------------------------------

CdromDrive::CdromDrive(platform::IoBus& bus, platform::InterruptLine& irq, platform::Port base,
                       DriveConfig config)
    : state_(std::make_unique<State>(*this, bus, irq, base, std::move(config))) {
    state_->faults.state_ = state_.get();
    bus.attach(base, 4, this);
}

CdromDrive::~CdromDrive() {
    state_->bus.detach(this);
}

platform::Port CdromDrive::base() const {
    return state_->base;
}
void CdromDrive::insert(DiscPtr disc) {
    state_->insert(std::move(disc));
}
void CdromDrive::remove() {
    state_->remove();
}
void CdromDrive::press_eject() {
    state_->press_eject();
}
bool CdromDrive::has_disc() const {
    return state_->loaded();
}
const Disc* CdromDrive::disc() const {
    return state_->loaded() ? state_->disc.get() : nullptr;
}
bool CdromDrive::locked() const {
    return !(state_->drive_flags & kFlagRemovalAllowed);
}
void CdromDrive::set_pcm_sink(PcmSink sink) {
    state_->pcm_sink = std::move(sink);
}
bool CdromDrive::spinning() const {
    return state_->spinning();
}
bool CdromDrive::playing() const {
    return state_->audio == State::Audio::Playing;
}
std::int32_t CdromDrive::head_position() const {
    return state_->head;
}
unsigned CdromDrive::media_rate() const {
    return state_->media_rate();
}
CdromDrive::Faults& CdromDrive::faults() {
    return state_->faults;
}

std::uint8_t CdromDrive::read8(platform::Port port) {
    std::uint8_t v = state_->read8(static_cast<Port>(port - state_->base));
    state_->update_irq();
    return v;
}

void CdromDrive::write8(platform::Port port, std::uint8_t value) {
    state_->write8(static_cast<Port>(port - state_->base), value);
    state_->update_irq();
}

std::string CdromDrive::name() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "cdrom@0x%X", state_->base);
    return buf;
}

// ---- Faults -----------------------------------------------------------------------------

void CdromDrive::Faults::fail_next_commands(unsigned count, std::uint8_t code) {
    failures.push_back({std::nullopt, code, count});
}
void CdromDrive::Faults::fail_opcode(std::uint8_t opcode, std::uint8_t code, unsigned count) {
    failures.push_back({opcode, code, count});
}
void CdromDrive::Faults::fail_randomly(std::uint64_t seed, unsigned one_in, std::uint8_t code) {
    random_seed = seed;
    random_one_in = one_in;
    random_code = code;
    if (state_)
        state_->rng.seed(seed);
}
void CdromDrive::Faults::lose_next_results(unsigned count) {
    losses.push_back({std::nullopt, 0, count});
}
void CdromDrive::Faults::lose_results_of(std::uint8_t opcode, unsigned count) {
    losses.push_back({opcode, 0, count});
}
void CdromDrive::Faults::set_reset_attention_missing(bool missing) {
    reset_attention_missing = missing;
}
void CdromDrive::Faults::set_reset_attention_delay(platform::Nanos delay) {
    reset_attention_delay = delay;
}
void CdromDrive::Faults::raise_spurious_attention(std::uint8_t code, platform::Nanos delay) {
    if (!state_)
        return;
    State* s = state_;
    s->after(delay, [s, code]() { s->raise_attention(code); });
    s->update_irq();
}
void CdromDrive::Faults::set_stuck_attention(bool stuck) {
    stuck_attention = stuck;
}
void CdromDrive::Faults::change_medium_during_read(unsigned after_blocks, DiscPtr new_disc) {
    medium_change_after = after_blocks;
    medium_change_disc = std::move(new_disc);
}
void CdromDrive::Faults::set_drive_gone(bool gone) {
    drive_gone = gone;
    if (state_)
        state_->update_irq();
}
void CdromDrive::Faults::cut_block_short(unsigned block_index, unsigned bytes) {
    cut_block = block_index;
    cut_bytes = bytes;
}
void CdromDrive::Faults::set_refuse_double_speed(bool refuse) {
    refuse_double_speed = refuse;
}
void CdromDrive::Faults::clear() {
    State* s = state_;
    *this = Faults{};
    state_ = s;
    if (s)
        s->update_irq();
}

}  // namespace kova::devices
