// The drive's internal state, shared by the files of the model. Each part of the drive owns
// its own group of members and defines its functions in its own file:
//   cdrom_drive_registers.cpp  the four ports, the interrupt output, result batches, reset
//   cdrom_drive_commands.cpp   the command latch and the command set
//   cdrom_drive_read.cpp       the read pipeline: head, read-ahead buffer, data port
//   cdrom_drive_mechanics.cpp  tray, spindle, access times, inactivity timer, the user's hands
//   cdrom_drive_audio.cpp      audio play and the sub-channel answers
//   cdrom_drive.cpp            the public class and its fault switches
// Nothing outside devices/cdrom_drive*.cpp includes this header.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "devices/cdrom_drive.h"
#include "devices/drive_format.h"

namespace kova::devices {

namespace drive_hw {

// The drive's protocol values as the drive knows them. The driver defines the same values
// again (miniport/kova_protocol.h), on purpose: each side is written from the drive's
// description on its own, so a value one of them gets wrong fails the tests instead of being
// shared.

// Opcodes.
constexpr std::uint8_t kOpRequestConfig = 0x00, kOpRequestParameter = 0x02,
                       kOpRequestMechStatus = 0x03, kOpSetParameter = 0x10, kOpRequestToc = 0x20,
                       kOpRequestSubcode = 0x21, kOpRequestUpc = 0x22, kOpRequestIsrc = 0x23,
                       kOpRequestSessionToc = 0x24, kOpReadToc = 0x30, kOpSeek = 0x31,
                       kOpRead = 0x32, kOpReadSessionToc = 0x36, kOpAudioPlay = 0x40,
                       kOpAudioStop = 0x41, kOpEject = 0x50, kOpSpinUp = 0x51, kOpSpinDown = 0x52;

// Parameter 0 bits, parameter 5 bits.
constexpr std::uint8_t kReadMode2048 = 0x08, kReadModeLayeredEcc = 0x04;
constexpr std::uint8_t kFlagRemovalAllowed = 0x02, kFlagDoubleSpeed = 0x04;

}  // namespace drive_hw

struct CdromDrive::State {
    CdromDrive& self;
    platform::IoBus& bus;
    platform::Clock& clock;
    platform::InterruptLine& irq;
    platform::InterruptLine::Source source;
    platform::Port base;
    DriveConfig config;
    Faults faults;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::mt19937_64 rng;
    PcmSink pcm_sink;
    std::function<void(const std::string&)> event_sink;

    State(CdromDrive& s, platform::IoBus& b, platform::InterruptLine& i, platform::Port p,
          DriveConfig c);

    // ---- scheduling -------------------------------------------------------------------
    // The events that come again and again have fixed slots on the clock (add_timer, made
    // by the constructor; CdromDrive disarms them when it goes): the next block, the next
    // audio frame, the inactivity timer. The rest are scheduled as they come.
    platform::Clock::Timer timer(void (State::*fn)());
    template <typename F>
    platform::Clock::EventId after(platform::Nanos delay, F fn) {
        std::weak_ptr<int> token = alive;
        return clock.schedule_in(delay, [token, this, fn = std::move(fn)]() mutable {
            if (token.expired())
                return;
            fn();
            update_irq();
        });
    }
    // An event that belongs to the command running now; dropped if another command or a
    // reset came in meanwhile.
    template <typename F>
    void after_cmd(platform::Nanos delay, F fn) {
        std::uint64_t epoch = command_epoch;
        after(delay, [this, epoch, fn = std::move(fn)]() mutable {
            if (epoch == command_epoch)
                fn();
        });
    }

    // ---- registers, results, reset (cdrom_drive_registers.cpp) -------------------------
    std::uint8_t enables = 0;
    std::vector<std::uint8_t> params;
    bool param_overflow = false;
    // The batch being read, held in place: a first batch (status, count and up to 8 data
    // bytes) or a later one (up to 10 data bytes) is never longer than kBytes.
    struct Released {
        static constexpr std::size_t kBytes = 10;
        std::array<std::uint8_t, kBytes> bytes{};
        std::uint8_t next = 0, size = 0;
        bool empty() const { return next == size; }
        std::uint8_t take() { return bytes[next++]; }
        void clear() { next = size = 0; }
        void assign(const std::uint8_t* batch, std::size_t n) {
            size = static_cast<std::uint8_t>(std::min(n, kBytes));
            std::copy_n(batch, size, bytes.begin());
            next = 0;
        }
    };
    // The batches not yet released, oldest first, in one queue of bytes rather than one
    // allocation each (a result of a few hundred bytes is some thirty batches).
    struct Batches {
        std::vector<std::uint8_t> bytes;
        std::vector<std::size_t> ends;  // where each batch ends in `bytes`
        std::size_t next = 0;           // the oldest batch not yet released
        bool empty() const { return next == ends.size(); }
        void push(const std::uint8_t* batch, std::size_t n) {
            bytes.insert(bytes.end(), batch, batch + n);
            ends.push_back(bytes.size());
        }
        void release_oldest_into(Released& to) {
            const std::size_t begin = next ? ends[next - 1] : 0;
            to.assign(bytes.data() + begin, ends[next] - begin);
            if (++next == ends.size())
                clear();
        }
        void clear() {
            bytes.clear();
            ends.clear();
            next = 0;
        }
    };
    Batches batches;
    Released released;
    bool result_ready = false;
    std::deque<std::uint8_t> attention;
    bool attention_shown = false;  // the oldest code has been read at RESULT
    bool busy = false;
    bool resetting = false;
    std::uint64_t command_epoch = 0;  // bumps on every command and reset: stale events drop
    std::uint64_t reset_epoch = 0;

    bool result_pending() const { return !batches.empty() || !released.empty() || result_ready; }
    bool attention_visible() const { return !attention.empty() && !result_pending(); }
    std::uint8_t status() const;
    std::uint8_t fifo_status() const;
    bool irq_output() const;
    // Puts the interrupt output on the line and refreshes the steady registers; called after
    // every access, every event and every change from outside.
    void update_irq();
    // The status and FIFO status registers as a read returns them (0xFF with the drive gone),
    // kept current by update_irq: the bus reads them straight (steady_register).
    std::uint8_t status_reg = 0, fifo_reg = 0;
    std::uint8_t read8(platform::Port offset);
    std::size_t read_run(platform::Port offset, std::uint8_t* out, std::size_t max);
    void write8(platform::Port offset, std::uint8_t value);
    std::uint8_t read_result_byte();
    void control(std::uint8_t value);
    void raise_attention(std::uint8_t c);
    bool result_lost(std::uint8_t opcode);
    void post_result(std::uint8_t status_byte, const std::vector<std::uint8_t>& data,
                     std::uint8_t opcode);
    void good(std::uint8_t opcode, const std::vector<std::uint8_t>& data = {});
    void error(std::uint8_t opcode, std::uint8_t err);
    void flush_results();
    void reset();

    // ---- command set (cdrom_drive_commands.cpp) ----------------------------------------
    // The command whose answer still waits on the disc (a seek, a play's access, a session
    // lead-in access, a command held for the spin-up): losing the disc fails it with 0x2D.
    std::optional<std::uint8_t> disc_op;
    std::uint8_t read_mode = drive_hw::kReadMode2048 | drive_hw::kReadModeLayeredEcc;
    std::uint8_t parm1 = 0, buffer_offset = 0, routing = 0x09, volume0 = 255, volume1 = 255;
    std::uint8_t drive_flags = 0x03, inactivity = 0;
    bool toc_read = false;
    bool toc_busy = false;  // reading the lead-in
    std::uint64_t lead_in_epoch = 0;

    void command(std::uint8_t opcode);
    std::optional<std::uint8_t> injected_failure(std::uint8_t opcode);
    std::optional<std::uint8_t> need_spinning(std::uint8_t opcode,
                                              const std::vector<std::uint8_t>& p);
    void execute(std::uint8_t op, const std::vector<std::uint8_t>& p);
    std::vector<std::uint8_t> config_data() const;
    std::vector<std::uint8_t> mech_status() const;
    void request_parameter(std::uint8_t id);
    void set_parameter(const std::vector<std::uint8_t>& p);
    void request_toc(std::uint8_t op, const std::vector<std::uint8_t>& p);
    void read_toc();
    void read_lead_in();
    void read_session_toc(std::uint8_t session);
    void seek(const std::vector<std::uint8_t>& p);
    void spin_up_cmd();
    void eject();

    // ---- read pipeline (cdrom_drive_read.cpp) ------------------------------------------
    // The data read in progress and the read-ahead buffer: frames of consecutive blocks from
    // buffer_first on (an empty frame: a block the disc could not supply); while streaming
    // the head is at buffer_first + buffer.size(). Other parts enter the pipeline through
    // start_read, stop_read, drop_read_ahead, reschedule_fetch, read_data_byte and the
    // data-port state below.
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
    // A block as the head read it; the EDC and parity of a disc that computes them are added
    // only if the block goes to the host whole (2340-byte reads).
    struct Frame {
        std::vector<std::uint8_t> bytes;
        bool without_parity = false;
    };
    std::deque<Frame> buffer;
    // The storage of frames the host has passed, for the head's next blocks: a stream of
    // requests then reads without allocating.
    std::vector<std::vector<std::uint8_t>> spare_frames;
    std::int32_t buffer_first = 0;
    bool streaming = false;              // head tracking at the buffer's end
    platform::Clock::Timer fetch_timer;  // the head's next block
    platform::Nanos next_fetch_time = 0;
    // Data port: the block presented to the host, read from its frame in the read-ahead
    // buffer where it lies (block presented_block, bytes presented_offset on). The frame stays
    // there while it is presented: it is the block read.next, which the head does not reuse
    // until the host has taken it, and everything that empties the buffer ends the read first.
    std::int32_t presented_block = 0;
    std::size_t presented_offset = 0;
    std::size_t presented_size = 0;  // 0: nothing presented
    std::size_t presented_pos = 0;
    bool data_ready = false;

    bool data_available() const { return presented_pos < presented_size; }
    const std::uint8_t* presented_bytes() const {
        return buffer[static_cast<std::size_t>(presented_block - buffer_first)].bytes.data() +
               presented_offset;
    }
    void clear_presented() {
        presented_size = 0;
        presented_pos = 0;
    }
    void start_read(const std::vector<std::uint8_t>& p);
    std::optional<std::uint8_t> block_error(std::int32_t lba) const;
    void stop_read();        // ends the read and empties the data port
    void drop_read_ahead();  // the head leaves the buffer: its blocks are forgotten
    std::size_t undelivered_in_buffer() const;
    bool want_fetch() const;
    void reschedule_fetch();
    void fetch_one();
    void present_next();
    std::uint8_t read_data_byte();
    std::size_t read_data_run(std::uint8_t* out, std::size_t max);
    void swap_disc_now(DiscPtr next);

    // ---- mechanics (cdrom_drive_mechanics.cpp) -----------------------------------------
    DiscPtr disc;  // in the tray (loaded when the tray is closed)
    bool tray_open = false;
    bool tray_moving = false;
    std::uint64_t tray_epoch = 0;  // bumps with every movement: a superseded one drops
    enum class Spin { Stopped, SpinningUp, Spinning, SpinningDown } spin = Spin::Stopped;
    bool loading = false;  // spinning up and reading the lead-in of a disc just arrived
    // Commands that wait for the disc: for the spin-up, and during a load for the lead-in.
    std::vector<std::function<void()>> held;
    std::int32_t head = 0;
    platform::Clock::Timer inactivity_timer;

    bool loaded() const { return disc && !tray_open && !tray_moving; }
    bool spinning() const { return loaded() && spin == Spin::Spinning; }
    const DiscLayout* layout() const { return loaded() ? &disc->layout() : nullptr; }
    unsigned media_rate() const;
    platform::Nanos access_time(std::int32_t from, std::int32_t to) const;
    void start_spin_up();
    void release_held();
    void start_spin_down(bool announce);
    void stop_spindle_and_forget();
    void lose_disc(bool announce);
    platform::Nanos inactivity_period() const;
    void cancel_inactivity();
    void touch();
    void inactivity_expired();
    void close_tray();
    void disc_arrived();
    void look_for_disc();
    platform::Nanos tray_open_time() const;
    void open_tray(platform::Nanos t, std::function<void()> then);
    void insert(DiscPtr d);
    void power_on_with(DiscPtr d);
    void remove();
    void press_eject();

    // ---- audio and sub-channel (cdrom_drive_audio.cpp) ---------------------------------
    enum class Audio { Idle, Playing, Paused } audio = Audio::Idle;
    std::int32_t play_pos = 0, play_end = 0;
    std::optional<std::int32_t> paused_at;
    platform::Nanos play_origin = 0;
    std::int64_t play_origin_pos = 0;
    platform::Clock::Timer play_timer;  // the next audio frame

    void request_subcode();
    void request_upc();
    void request_isrc();
    void play(const std::vector<std::uint8_t>& p);
    void begin_play(std::int32_t from, std::int32_t to);
    void schedule_play_tick();
    void play_tick();
    void finish_play(std::uint8_t attn);
    void end_play();
    void stop_audio(bool pause);
};

}  // namespace kova::devices
