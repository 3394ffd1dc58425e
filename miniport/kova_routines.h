// Every routine of the driver, by subsystem, and the constant tables they use.
#pragma once

#include "kova_records.h"

#define NO_RESULT 0xFFFF  // the lowest routines' "no result came"

// Waits on the drive are bounded by time, counted as the ISA bus runs: one port read is about
// 1 us (ISA_READ_US). A register wait lasts what POLL_LIMIT samples of two reads take there
// (2 s); the wait for the answer to a drive reset what RESET_POLL_LIMIT reads take (5 s),
// several times what a drive takes to come back from a reset (set-up and the reset paths wait
// the same, so a drive they accept after a reset is also set up). The first WAIT_FAST_US of a
// wait poll back to back, as fast as the bus goes; after that each poll comes after a stall of
// WAIT_STALL_US (ScsiPortStallExecution), so a wait that spans the drive's mechanics (a
// command held for a spin-up, a reset) lasts its time however fast the bus runs (an emulator
// reads a port in some 0.3 us). On a real bus the bounds are what counts of polls gave.
// A build for a drive whose mechanics run faster than a real one's (the fuzz targets') may
// define smaller bounds.
#ifndef POLL_LIMIT
#define POLL_LIMIT 1000000
#endif
#ifndef RESET_POLL_LIMIT
#define RESET_POLL_LIMIT 5000000
#endif
#define ISA_READ_US 1
#define WAIT_FAST_US 20000
#define WAIT_STALL_US 50
#define REGISTER_WAIT_US (2 * ISA_READ_US * (ULONG)POLL_LIMIT)
#define RESET_WAIT_US (ISA_READ_US * (ULONG)RESET_POLL_LIMIT)

// The time a wait has used, charged as the bus runs: ISA_READ_US a port read, and every stall.
typedef struct _WAIT_CLOCK {
    ULONG elapsed_us;
    ULONG limit_us;
} WAIT_CLOCK;

// get_data results
#define GET_DATA_DONE 0
#define GET_DATA_FAILED (-1)
#define GET_DATA_MISMATCH (-2)
#define GET_DATA_PENDING (-3)

// ---------------------------------------------------------------------------------------------
// Byte helpers (the driver links no C library).
VOID copy_bytes(PVOID destination, const VOID* source, ULONG count);
VOID fill_bytes(PVOID destination, UCHAR value, ULONG count);

// ---------------------------------------------------------------------------------------------
// Entry and registration.
extern "C" NTSTATUS NTAPI DriverEntry(PVOID DriverObject, PVOID RegistryPath);
ULONG KOVAEntry(PVOID DriverObject, PVOID RegistryPath);
BOOLEAN NTAPI KOVAHwInitialize(PVOID HwDeviceExtension);
BOOLEAN NTAPI KOVAAdapterState(PVOID HwDeviceExtension, PVOID Context, BOOLEAN SaveState);

// Request intake and dispatch.
BOOLEAN NTAPI KOVAStartIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK request);
BOOLEAN validDevice(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);
VOID ExecuteKOVAcommand(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                        PSCSI_REQUEST_BLOCK request);
LONG find_cmd(const COMMAND_ENTRY* table, UCHAR opcode, LONG count);
USHORT cmd_state_ok(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const COMMAND_ENTRY* entry);
VOID NonSupportedSrbFunction(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                             PSCSI_REQUEST_BLOCK request);
VOID unsupported_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);

// Units and the end of requests.
// Drives the adapter serves, never more than the records hold.
UCHAR drive_count_of(const ADAPTER_EXTENSION* adapter);
// The unit of `drive` on `path`, as the port driver keeps it; null when it has none.
UNIT_EXTENSION* unit_of_drive(ADAPTER_EXTENSION* adapter, UCHAR path, UCHAR drive);
// The unit of the current drive on the path of the last request taken in.
UNIT_EXTENSION* current_unit(ADAPTER_EXTENSION* adapter);
// The current drive's unit while a request of its own is outstanding; null otherwise (the
// request was handed back or aborted before the drive's answer came: nothing to answer).
UNIT_EXTENSION* waiting_unit(ADAPTER_EXTENSION* adapter);
// Where KOVACompleteIo reads the drive's result to: the unit's own buffer unless set.
DRIVE_RESULT* result_of(UNIT_EXTENSION* unit);
// Stores the first bytes of an answer of `size` bytes: no more than the allocation length,
// nor than the caller's buffer (DataTransferLength) holds; nothing without a buffer.
VOID store_answer(UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request, const UCHAR* answer,
                  ULONG size, ULONG allocation);
// Completing a request (status, completer, unit idle, RequestComplete) and failing it with an
// error code (sense data, CHECK CONDITION, ERROR, then completing it).
VOID complete_request(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request,
                      UCHAR srb_status, const void* completer);
VOID fail_request(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request,
                  USHORT code, const void* completer);
// The same for the unit's current request; nothing when there is none.
VOID complete_unit_request(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR srb_status,
                           const void* completer);
VOID fail_unit_request(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT code,
                       const void* completer);
// End of deferred work from a serialised routine: the current drive keeps the enables it now
// has (irq_mask) and every other drive gets back what it had when the interrupt came.
VOID reenable_drives(ADAPTER_EXTENSION* adapter);
// What a result routine does with the request waiting for the drive's result.
typedef VOID (*RESULT_STEP)(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                            PSCSI_REQUEST_BLOCK request);
// The body of a result routine run through CallDisableInterrupts: `step` for the waiting
// request, if one still waits, then reenable_drives. Returns TRUE.
BOOLEAN finish_result(PVOID HwDeviceExtension, RESULT_STEP step);

// Sense reporting.
VOID setup_sense_data(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT code);
VOID clear_sense_data(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
VOID request_sense_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                       PSCSI_REQUEST_BLOCK request);
// The drive's audio status as SCSI reports it (AUDIO_STATUS_*); a completed play is reported
// once, then forgotten.
UCHAR report_audio_status(DRIVE_INFO* drive);

// Interrupt masks.
BOOLEAN NTAPI DisableAllKOVAInterrupts(PVOID HwDeviceExtension);
BOOLEAN NTAPI ReEnableAllKOVAInterrupts(PVOID HwDeviceExtension);
VOID EnableAttnInterruptOnly(ADAPTER_EXTENSION* adapter);
VOID EnableResultReadyInterrupt(ADAPTER_EXTENSION* adapter);
VOID EnableDataandReadyInterrupt(ADAPTER_EXTENSION* adapter);

// A bounded wait: start it with its limit, and call wait_clock_tick before each poll after the
// first with the port reads the last poll made. FALSE once the limit is reached (poll no more).
VOID wait_clock_start(WAIT_CLOCK* clock, ULONG limit_us);
BOOLEAN wait_clock_tick(WAIT_CLOCK* clock, ULONG reads);

// Command and result exchange.
BOOLEAN WaitForStatusBit(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR mask, UCHAR value);
BOOLEAN WaitForReadStatusBit(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
BOOLEAN WaitForAnyStatusBitSet(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR mask);
BOOLEAN WaitForFifoStatusBit(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR mask,
                             UCHAR value);
BOOLEAN send_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const DRIVE_COMMAND* command);
// `size` is the buffer's size: bytes the drive sends beyond it are read and dropped.
BOOLEAN read_result(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PUCHAR buffer, ULONG size);

// Sector data transfer.
LONG get_data(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
VOID sync_data(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);

// Detection, reset and attention.
BOOLEAN check_for_drive(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
VOID reset_drive(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
BOOLEAN drive_reset_delay(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
// TRUE when it stopped at its bound with the drive still showing attention (a code that
// never clears); FALSE once nothing is pending.
BOOLEAN handle_attention(ADAPTER_EXTENSION* adapter);
// TRUE while a unit attention waits to be reported: a medium change or a reset's answer.
BOOLEAN media_changed_attn_code(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
VOID clr_media_changed_attn_code(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
// The error code that reports the pending unit attention: ERR_MEDIUM_CHANGED (6/28/00) for a
// medium change, ERR_RESET_OCCURRED (6/29/00) for a reset that found the disc loaded; 0 when
// none is pending.
USHORT unit_attention_code(ADAPTER_EXTENSION* adapter);

// Drive parameters and set-up.
USHORT get_current_parms(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR parameter,
                         PUCHAR result, ULONG size);
USHORT send_new_parms(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR parameter,
                      const UCHAR* value, const UCHAR* second_value);
USHORT set_drive_data_mode(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, SHORT mode);
USHORT set_layered_ecc(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, SHORT on);
USHORT set_buffer_offset(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, SHORT offset);
USHORT read_drive_config(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
VOID save_drive_setup(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
VOID restore_drive_setup(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
// After a drive reset and the restore of its setup: the reset stopped any play, so a play
// the saved setup still calls running or paused is over (AUDIO_NONE, no play range).
VOID end_play_after_reset(ADAPTER_EXTENSION* adapter);
BOOLEAN initialize_drive(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);

// The disc state. Every change of disc_state goes through set_disc_state.
VOID set_disc_state(DRIVE_INFO* drive, LONG state);
// What an attention code says of the disc, its play and the unit attention; `after_reset`:
// the code is the first the drive raised since it was reset.
VOID apply_attention_code(DRIVE_INFO* drive, UCHAR code, BOOLEAN after_reset);
// What the last mechanical status (mech_status) says of the disc.
VOID apply_mechanical_status(DRIVE_INFO* drive);
// No play, and none to report: AUDIO_NONE and no play range.
VOID clear_play(DRIVE_INFO* drive);

// Disc state machine.
USHORT request_mechanical_status(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
USHORT spin_up(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
USHORT spin_down(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
USHORT update_disc_state(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
// The drive's last mechanical status shows it spinning a disc up or reading its lead-in.
BOOLEAN drive_spinning_up(const DRIVE_INFO* drive);
USHORT bring_to_state(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, LONG state);

// Table of contents and address validation.
USHORT read_current_toc(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT session);
USHORT get_current_toc(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT session);
USHORT get_toc(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
PUCHAR start_of_toc_entries(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
// The driver's copy of the table, loaded again when a reset or a medium change made it stale
// (the disc state may be ready all the same: the drive reads the table and says so itself).
USHORT load_toc_if_invalid(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
BOOLEAN valid_start_addr(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const ULONG* lba);
// Data mode of the track that holds block `lba`, from the loaded table: 0 audio, 1 a data
// track of a CD-ROM, 2 a data track of a CD-ROM XA (or CD-I) disc.
UCHAR block_data_mode(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, ULONG lba);

// Disc addresses and BCD. MSF triples are minute, second, frame in binary.
extern const UCHAR bin_to_bcd_table[100];
extern const UCHAR bcd_to_bin_table[256];
// Table lookups that cannot read out of bounds: a binary value above 99 has no BCD form and
// converts to 0, like a byte that is not BCD does.
UCHAR bin_to_bcd(UCHAR value);
UCHAR bcd_to_bin(UCHAR value);
BOOLEAN disc_red_to_hsg(const UCHAR* msf, LONG* lba);
BOOLEAN hsg_to_disc_red(const LONG* lba, UCHAR* msf);

// Interrupt service and deferred work.
BOOLEAN NTAPI KOVAInterrupt(PVOID HwDeviceExtension);
BOOLEAN NTAPI KOVAGetData(PVOID HwDeviceExtension);
BOOLEAN NTAPI KOVACompleteIo(PVOID HwDeviceExtension);

// Completion routines and read retry.
BOOLEAN NTAPI cmd_operation_done(PVOID HwDeviceExtension);
BOOLEAN NTAPI report_result_codes_no_retry(PVOID HwDeviceExtension);
BOOLEAN NTAPI read_operation_done(PVOID HwDeviceExtension);
BOOLEAN NTAPI read_retry(PVOID HwDeviceExtension);
VOID cmd_failed_completion(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT code,
                           const void* routine);

// Read, seek and rezero.
VOID read_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);
VOID seek_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);
VOID rezero_unit_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);
BOOLEAN issue_read_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
BOOLEAN issue_seek_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
// First block and block count of a READ(6)/READ(10) CDB; READ(6) count 0 means 256.
VOID read_cdb_range(const SCSI_REQUEST_BLOCK* request, ULONG* start_lba, ULONG* block_count);
// Bytes a block occupies in the caller's buffer for the drive's data_mode.
ULONG read_block_size(const DRIVE_INFO* drive);

// Unit status and description.
VOID test_unit_ready_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                         PSCSI_REQUEST_BLOCK request);
VOID inquiry_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);
VOID read_cd_rom_capacity_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                              PSCSI_REQUEST_BLOCK request);
VOID read_header_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);
VOID prevent_allow_medium_removal_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                                      PSCSI_REQUEST_BLOCK request);
VOID start_stop_unit_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                         PSCSI_REQUEST_BLOCK request);
VOID do_spin_down(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
BOOLEAN NTAPI do_eject_disc(PVOID HwDeviceExtension);
BOOLEAN NTAPI eject_done(PVOID HwDeviceExtension);

// Mode pages.
VOID mode_sense_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);
VOID mode_select_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);
// Copies `length` bytes of page `index` of supported_mode_pages for `page_control` (0 current,
// 1 changeable, anything else default); the current values of the pages a unit keeps (CD
// parameters and audio control) are `unit`'s.
VOID page_code_data_to_buffer(const UNIT_EXTENSION* unit, USHORT index, UCHAR page_control,
                              PUCHAR destination, ULONG length);

// Mode tables in SCSI-2 layout. The current values of the CD parameters page (the inactivity
// timer) and of the audio control page (routing and volume) are each unit's own
// (UNIT_EXTENSION); every other table is constant and shared.
#define MODE_PAGE_END 0xFF
typedef struct _MODE_PAGE_ENTRY {
    UCHAR page_code;  // MODE_PAGE_END ends the list
    const UCHAR* default_values;
    const UCHAR* changeable_values;
    const UCHAR* current_values;  // null: the unit's own
    ULONG length;
} MODE_PAGE_ENTRY;
#define SUPPORTED_MODE_PAGE_ENTRIES 5
extern const MODE_PAGE_ENTRY supported_mode_pages[SUPPORTED_MODE_PAGE_ENTRIES];
extern const UCHAR mode_sense6_parm_list[MODE_HEADER_SIZE];
extern const UCHAR mode_sense6_block_desc_current[MODE_BLOCK_DESC_SIZE];
extern const UCHAR mode_sense6_block_desc_changeable[MODE_BLOCK_DESC_SIZE];
extern const UCHAR mode_sense6_block_desc_default[MODE_BLOCK_DESC_SIZE];
extern const UCHAR mode_sense_page01_current[MODE_PAGE01_SIZE];
extern const UCHAR mode_sense_page01_changeable[MODE_PAGE01_SIZE];
extern const UCHAR mode_sense_page01_default[MODE_PAGE01_SIZE];
extern const UCHAR mode_sense_page0a_current[MODE_PAGE0A_SIZE];
extern const UCHAR mode_sense_page0a_changeable[MODE_PAGE0A_SIZE];
extern const UCHAR mode_sense_page0a_default[MODE_PAGE0A_SIZE];
extern const UCHAR mode_sense_page0d_changeable[MODE_PAGE0D_SIZE];
extern const UCHAR mode_sense_page0d_default[MODE_PAGE0D_SIZE];
extern const UCHAR mode_sense_page0e_changeable[MODE_PAGE0E_SIZE];
extern const UCHAR mode_sense_page0e_default[MODE_PAGE0E_SIZE];

// READ TOC.
VOID read_toc_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);

// Audio.
VOID play_audio_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);
VOID play_audio_msf_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                        PSCSI_REQUEST_BLOCK request);
VOID pause_resume_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                      PSCSI_REQUEST_BLOCK request);
VOID stop_play_scan_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                        PSCSI_REQUEST_BLOCK request);
USHORT stop_audio_play(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);

// Sub-channel.
VOID read_sub_channel_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                          PSCSI_REQUEST_BLOCK request);
BOOLEAN NTAPI read_sub_channel_completion(PVOID HwDeviceExtension);
BOOLEAN NTAPI read_upc_completion(PVOID HwDeviceExtension);
BOOLEAN NTAPI read_isrc_completion(PVOID HwDeviceExtension);
// Nibble to character, and 6-bit ISRC character code to character (0 where a code names none).
#define ISRC_TABLE_ENTRIES 64
extern const UCHAR to_ascii[16];
extern const UCHAR isrc_table[ISRC_TABLE_ENTRIES];

// Reset and abort.
BOOLEAN NTAPI KOVAResetBus(PVOID HwDeviceExtension, ULONG PathId);
VOID ResetKOVAbus(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);
VOID ResetKOVAdevice(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);
VOID AbortKOVA(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request);

// The driver's own character classes, in a namespace of their own so that they never meet the
// C library's functions of the same names in the host build. Each table is searched with its
// terminating NUL, so NUL is in every class: callers test for the end of the string first.
namespace kova_chars {
extern const CHAR lower_alpha_characters[27];
extern const CHAR upper_alpha_characters[27];
extern const CHAR hex_digits[23];
extern const CHAR dec_digits[11];
BOOLEAN isalpha(CHAR c);
BOOLEAN isupper(CHAR c);
BOOLEAN isxdigit(CHAR c);
BOOLEAN isdigit(CHAR c);
CHAR toupper(CHAR c);
BOOLEAN strniequ(const CHAR* a, const CHAR* b, ULONG n);
}  // namespace kova_chars
