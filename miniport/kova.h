// The driver's records, constants and routines. Everything the driver keeps lives in the two
// records the port driver allocates zero-filled: ADAPTER_EXTENSION (with a DRIVE_INFO per
// drive) and one UNIT_EXTENSION per drive. Drive i is PathId 0, TargetId i, Lun 0.
//
// Freestanding: no standard library, no heap, no exceptions, no static constructors.
#pragma once

#include "scsiport.h"

#define KOVA_MAX_DRIVES 2

// ---------------------------------------------------------------------------------------------
// Error codes: 0 is success, 0x80NN selects entry NN of sense_info.
#define ERR_NONE 0x0000
#define ERR_NOT_READY 0x8002
#define ERR_INVALID_OPCODE 0x8003
#define ERR_INVALID_PARAMETER 0x8004  // a MODE SELECT parameter list field
#define ERR_RESET_OCCURRED 0x8005     // unit attention: power on or reset, same disc
#define ERR_SEEK_FAILED 0x8006
#define ERR_REMOVAL_PREVENTED 0x8007  // an eject while the host has locked the medium
#define ERR_ADDRESS_RANGE 0x8008
#define ERR_READ_FAILED 0x800B
#define ERR_HARDWARE 0x800C
#define ERR_INVALID_FIELD 0x800D
#define ERR_MEDIUM_CHANGED 0x800F
#define ERR_PARAMETER_LENGTH 0x8010
#define ERR_NOT_PLAYING 0x8011  // PAUSE/RESUME with nothing to pause: command sequence error
#define ERR_ILLEGAL_TRACK_MODE 0x8014
#define ERR_NO_MEDIUM 0x8015
#define ERR_SAVING_NOT_SUPPORTED 0x8016
#define SENSE_INFO_ENTRIES 24
#define NO_RESULT 0xFFFF  // the lowest routines' "no result came"

// ---------------------------------------------------------------------------------------------
// Drive register block, offsets from the drive's base port.
#define STATUS_REG 0       // read
#define COMMAND_REG 0      // write
#define RESULT_REG 1       // read
#define PARAM_REG 1        // write
#define DATA_REG 2         // read
#define FIFO_STATUS_REG 3  // read
#define CONTROL_REG 3      // write

// STATUS_REG
#define ST_ATTENTION 0x01
#define ST_RESULT_READY 0x02
#define ST_DATA_READY 0x04
#define ST_IRQ_ENABLES 0x38
#define ST_DATA_AVAILABLE 0x40
#define ST_BUSY 0x80

// FIFO_STATUS_REG
#define FIFO_PARAM_NOT_FULL 0x01
#define FIFO_PARAM_EMPTY 0x02
#define FIFO_RESULT_NOT_EMPTY 0x04

// CONTROL_REG
#define CTL_RESET 0x80
#define CTL_CLEAR_PARAM 0x40
#define IRQ_DATA_READY 0x20
#define IRQ_RESULT_READY 0x10
#define IRQ_ATTENTION 0x08
#define CTL_CLEAR_DATA 0x04
#define CTL_CLEAR_RESULT 0x02
#define CTL_CLEAR_ATTENTION 0x01
#define CTL_PRE_COMMAND (CTL_CLEAR_PARAM | CTL_CLEAR_DATA | CTL_CLEAR_RESULT)  // 0x46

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

// ---------------------------------------------------------------------------------------------
// Drive commands.
#define DRV_REQUEST_CONFIG 0x00
#define DRV_REQUEST_PARAMETER 0x02
#define DRV_REQUEST_MECH_STATUS 0x03
#define DRV_SET_PARAMETER 0x10
#define DRV_REQUEST_TOC 0x20
#define DRV_REQUEST_SUBCODE 0x21
#define DRV_REQUEST_UPC 0x22
#define DRV_REQUEST_ISRC 0x23
#define DRV_REQUEST_SESSION_TOC 0x24
#define DRV_READ_TOC 0x30
#define DRV_SEEK 0x31
#define DRV_READ 0x32
#define DRV_READ_SESSION_TOC 0x36
#define DRV_AUDIO_PLAY 0x40
#define DRV_AUDIO_STOP 0x41
#define DRV_EJECT 0x50
#define DRV_SPIN_UP 0x51
#define DRV_SPIN_DOWN 0x52

#define DRV_PLAY_MODE_NEW 0x03
#define DRV_PLAY_MODE_RESUME 0x02

// Error results: status byte 0x20 plus a code.
#define DRV_ERROR_STATUS 0x20
#define DRV_ERR_NO_DISC 0x21
#define DRV_ERR_DISC_STOPPED 0x22
#define DRV_ERR_DISC_LOST 0x2D
#define DRV_ERR_ILLEGAL_MODE 0x40
#define DRV_ERR_AUDIO_FIRST 0x90
#define DRV_ERR_AUDIO_LAST 0x9F

// Attention codes the driver acts on.
#define ATTN_NO_DISC 0x21
#define ATTN_SPINNING 0x24
#define ATTN_STOPPED 0x27
#define ATTN_DISC_LOST_28 0x28
#define ATTN_DISC_LOST_29 0x29
#define ATTN_NOT_READY_2C 0x2C
#define ATTN_TOC_READY 0x62
#define ATTN_MEDIA_CHANGED 0x80
#define ATTN_AUDIO_DONE_90 0x90
#define ATTN_AUDIO_DONE_94 0x94
#define ATTN_DRIVE_GONE 0xFF

// attention_state
#define ATTN_STATE_DOWN 0
#define ATTN_STATE_NORMAL 1
#define ATTN_STATE_NOT_READY 2
// The drive's answer to a reset (power-on or the driver's) with a disc loaded, not reported
// to the host yet: a unit attention like a medium change, with its own sense (6/29/00).
#define ATTN_STATE_RESET 3
#define ATTN_STATE_MEDIA_CHANGED 4

// get_data results
#define GET_DATA_DONE 0
#define GET_DATA_FAILED (-1)
#define GET_DATA_MISMATCH (-2)
#define GET_DATA_PENDING (-3)

// ---------------------------------------------------------------------------------------------
// Drive parameters.
#define PARM_READ_MODE 0
#define PARM_1 1
#define PARM_BUFFER_OFFSET 2
#define PARM_AUDIO_ROUTING 3
#define PARM_VOLUME 4
#define PARM_DRIVE_FLAGS 5
#define PARM_INACTIVITY_TIMER 6

#define READ_MODE_2048 0x08
#define READ_MODE_LAYERED_ECC 0x04

#define ROUTE_CH0_OUT0 0x08
#define ROUTE_CH1_OUT0 0x04
#define ROUTE_CH0_OUT1 0x02
#define ROUTE_CH1_OUT1 0x01

#define DRIVE_FLAG_ALWAYS 0x01
#define DRIVE_FLAG_REMOVAL_ALLOWED 0x02
#define DRIVE_FLAG_DOUBLE_SPEED 0x04

// data_mode
#define DATA_MODE_2048 0
#define DATA_MODE_2352 1
#define DATA_MODE_2340 2

// ---------------------------------------------------------------------------------------------
// Disc states, compared by order; 6 or more is ready for data, TOC and audio.
#define DISC_UNKNOWN 0
#define DISC_ABSENT 1
#define DISC_CHANGED 2
#define DISC_STOPPED 3
#define DISC_SPINNING 5
#define DISC_TOC_READY 6
#define DISC_TOC_READY_EXT 7

// Mechanical status: data byte 0 (result byte 2) and data byte 1 (result byte 3).
#define MECH_SPINNING 0x08
#define MECH_TOC_READ 0x10
#define MECH_TOC_READY_EXT 0x20
#define MECH_SPIN_BUSY 0x01
#define MECH_TOC_BUSY 0x02
#define MECH_AUDIO_PLAYING 0x10

// audio_status
#define AUDIO_NONE 0
#define AUDIO_PAUSED 1
#define AUDIO_PLAYING 2
#define AUDIO_COMPLETED 3

// ---------------------------------------------------------------------------------------------
// Records.

// Mode parameter pieces (MODE SENSE and MODE SELECT).
#define MODE_HEADER_SIZE 4
#define MODE_BLOCK_DESC_SIZE 8
#define MODE_PAGE01_SIZE 8   // read error recovery
#define MODE_PAGE0A_SIZE 8   // control
#define MODE_PAGE0D_SIZE 8   // CD parameters
#define MODE_PAGE0E_SIZE 16  // CD audio control

#define DRIVE_CMD_MAX_PARAMS 10
#define DRIVE_RESULT_SIZE 16
#define MECH_STATUS_SIZE 8
#define DRIVE_CONFIG_SIZE 36
#define TOC_BUFFER_SIZE 568
#define SENSE_DATA_SIZE 18

typedef struct _DRIVE_COMMAND {
    UCHAR length;  // 1 + number of parameter bytes
    UCHAR opcode;
    UCHAR params[DRIVE_CMD_MAX_PARAMS];
} DRIVE_COMMAND;

// Byte 0 status (0x10 or more is a failure), byte 1 the low bits of the data length or the
// error code, then data. mech_status, drive_config and toc_buffer use the same layout.
typedef struct _DRIVE_RESULT {
    UCHAR bytes[DRIVE_RESULT_SIZE];
} DRIVE_RESULT;

typedef struct _SAVED_SETUP {
    SHORT data_mode;
    SHORT layered_ecc;
    LONG audio_status;
    UCHAR play_msf[6];
    SHORT buffer_offset;
    UCHAR parm1_value;
    UCHAR drive_flags;
    UCHAR volume_left;
    UCHAR volume_right;
    UCHAR audio_routing;
} SAVED_SETUP;

typedef struct _DRIVE_INFO {
    UCHAR mech_status[MECH_STATUS_SIZE];
    LONG disc_state;
    SHORT data_mode;
    SHORT layered_ecc;
    SHORT buffer_offset;
    LONG audio_status;
    UCHAR play_msf[6];
    UCHAR toc_buffer[TOC_BUFFER_SIZE];
    ULONG toc_valid;
    UCHAR leadout_msf[3];
    ULONG leadout_lba;
    UCHAR last_msf[3];
    ULONG last_lba;
    UCHAR drive_config[DRIVE_CONFIG_SIZE];
    UCHAR parm1_value;
    UCHAR drive_flags;
    SHORT attention_state;
    USHORT initialized;
    UCHAR irq_mask;
    SAVED_SETUP saved_setup;
    SHORT speed_countdown;
    UCHAR reset_pending;
} DRIVE_INFO;

typedef struct _ADAPTER_EXTENSION {
    PUCHAR io_base;
    UCHAR drive_count;
    UCHAR next_irq_drive;
    PUCHAR drive_port[KOVA_MAX_DRIVES];
    UCHAR path_id;
    UCHAR current_drive;
    USHORT spin_mode;
    ULONG adapter_type;
    UCHAR saved_irq_mask[KOVA_MAX_DRIVES];
    DRIVE_INFO drive[KOVA_MAX_DRIVES];
    UCHAR data_ready_pending[KOVA_MAX_DRIVES];
    UCHAR result_ready_pending[KOVA_MAX_DRIVES];
} ADAPTER_EXTENSION;

// Routines handed to the port driver with CallEnableInterrupts/CallDisableInterrupts, and the
// unit's continuations, all have this form: one argument, the adapter extension.
typedef PHW_INTERRUPT KOVA_ROUTINE;

typedef struct _UNIT_EXTENSION {
    PSCSI_REQUEST_BLOCK current_srb;
    PSCSI_REQUEST_BLOCK previous_srb;
    SHORT retries_left;
    DRIVE_COMMAND cmd;
    DRIVE_RESULT result;
    UCHAR phase_done;
    UCHAR sense[SENSE_DATA_SIZE];
    UCHAR audio_routing;
    UCHAR volume_left;
    UCHAR volume_right;
    UCHAR audio_routing_sent;
    UCHAR inactivity_timer;
    // The current values of the CD audio control page (0x0E) as MODE SELECT set them; the
    // defaults from the unit's first request on.
    UCHAR audio_page[MODE_PAGE0E_SIZE];
    SHORT session_count;
    ULONG last_session_start;
    KOVA_ROUTINE on_success;
    KOVA_ROUTINE on_failure;
    const void* last_completer;  // identity of the routine that completed the last request
    USHORT failure_code;
    DRIVE_RESULT* result_ptr;
    ULONG start_lba;
    PUCHAR data_ptr;
    ULONG block_count;
} UNIT_EXTENSION;

// The routine that completed a request, for last_completer.
#define KOVA_COMPLETER(routine) ((const void*)(routine))

typedef VOID (*KOVA_HANDLER)(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                             PSCSI_REQUEST_BLOCK request);

typedef struct _COMMAND_ENTRY {
    UCHAR opcode;
    KOVA_HANDLER handler;
    UCHAR clear_sense;
    UCHAR check_ready;
    LONG required_state;
    USHORT may_bring_up;
    USHORT allowed_during_audio;
    USHORT audio_error;
} COMMAND_ENTRY;

#define LOOKUP_TABLE_ENTRIES 21
extern const COMMAND_ENTRY lookup_table[LOOKUP_TABLE_ENTRIES];
extern const UCHAR sense_info[SENSE_INFO_ENTRIES][3];
extern const UCHAR bin_to_bcd_table[100];
extern const UCHAR bcd_to_bin_table[256];
// Table lookups that cannot read out of bounds: a binary value above 99 has no BCD form and
// converts to 0, like a byte that is not BCD does.
UCHAR bin_to_bcd(UCHAR value);
UCHAR bcd_to_bin(UCHAR value);

// The drive's register block and record for the current drive.
#define CURRENT_DRIVE(adapter) (&(adapter)->drive[(adapter)->current_drive])
#define CURRENT_PORT(adapter, reg) ((adapter)->drive_port[(adapter)->current_drive] + (reg))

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

// Sense reporting.
VOID setup_sense_data(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT code);
VOID clear_sense_data(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit);
VOID request_sense_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                       PSCSI_REQUEST_BLOCK request);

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

// Discovery.
ULONG NTAPI KOVAFindAdapter(PVOID HwDeviceExtension, PVOID HwContext, PVOID BusInformation,
                            PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                            PBOOLEAN Again);
ULONG KOVADetermineInstalled(ADAPTER_EXTENSION* adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                             PULONG HwContext, PBOOLEAN Again);
ULONG KOVASetupInstalled(ADAPTER_EXTENSION* adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                         PULONG HwContext, PBOOLEAN Again);

// Candidate base ports probed when no base is configured, ending with 0.
#define ADAPTER_ADDRESS_ENTRIES 9
extern const ULONG AdapterAddresses[ADAPTER_ADDRESS_ENTRIES];

// I/O space mapped for discovery: the low ports when probing, all of it for a named base (the
// sound cards' high registers).
#define PROBE_MAPPING_BYTES 0x400
#define NAMED_BASE_MAPPING_BYTES 0xFFFF
#define DEFAULT_INTERRUPT_LEVEL 5
#define DEFAULT_SPIN_MODE 2
#define DEFAULT_BUFFER_OFFSET 8
#define ADAPTER_PLAIN 0
#define ADAPTER_ECHO_SPEECH 3
#define ADAPTER_MEDIA_VISION 4

// ---------------------------------------------------------------------------------------------
// Argument string: keyword ids and the keyword table (ends with a null keyword).
#define TOKEN_NONE 0
#define TOKEN_IRQ 1
#define TOKEN_BASE 2
#define TOKEN_DRIVES 3
#define TOKEN_DMA 4
#define TOKEN_SPIN 5
#define TOKEN_ADAPTER 6
#define TOKEN_OFFSET 7

typedef struct _REGISTRY_TOKEN {
    const CHAR* keyword;
    ULONG length;
    ULONG id;
} REGISTRY_TOKEN;

#define REGISTRY_TOKEN_KEYWORDS 7
extern const REGISTRY_TOKEN registry_tokens[REGISTRY_TOKEN_KEYWORDS + 1];

// Each returns the position to continue from, or null when `text` is null or empty.
const CHAR* ParseToken(const CHAR* text, PULONG id);
const CHAR* ParseDecValue(const CHAR* text, PULONG value);
const CHAR* ParseHexValue(const CHAR* text, PULONG value);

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

// ---------------------------------------------------------------------------------------------
// Sound-card hosted interfaces.
#define ECHO_IRQ_FIRST_LEVEL 3
#define ECHO_IRQ_LEVELS 12
#define ECHO_SIGNATURE_PORT 0x224
#define ECHO_SIGNATURE_PORT_ALT 0x244
#define ECHO_CONFIG_OFFSET 0x12
#define ECHO_SIGNATURE_HIGH 0x45

#define MV_LOWEST_BASE 0x240
#define MV_HIGHEST_BASE 0x3C0
#define MV_WAKEUP_OFFSET 0x9679
#define MV_WAKEUP_PAIRS 20
#define MV_IDENTITY_OFFSET 0x803
#define MV_STATUS_OFFSET 0x8000
#define MV_IRQ_SELECT_OFFSET 0x8002
#define MV_IRQ_CONTROL_OFFSET 0x8003
#define MV_FEATURE_OFFSET 0xEC03
#define MV_DRIVE_OFFSET 0x1C00
#define MV_IRQ_LEVELS 16

extern const USHORT echo_irq_bits[ECHO_IRQ_LEVELS];
extern const UCHAR mv_signature[5];
// Interrupt select code per level; 0 where the board has no line for the level.
extern const UCHAR mv_irq_select[MV_IRQ_LEVELS];

// Whether the card of `adapter_type` can raise interrupt level `level`: the Echo Speech board
// 3, 5, 7, 9, 10, 11 and 12; the Media Vision board 2 to 7, 10, 11, 12, 14 and 15; the plain
// card whatever it is jumpered to. A card asked for another level would never interrupt.
BOOLEAN board_raises_level(ULONG adapter_type, ULONG level);
BOOLEAN init_echo_speech_board(ADAPTER_EXTENSION* adapter, PUCHAR mapped_base, ULONG port,
                               PPORT_CONFIGURATION_INFORMATION ConfigInfo);
BOOLEAN init_media_vision_board(ADAPTER_EXTENSION* adapter, PUCHAR mapped_base, ULONG port,
                                PPORT_CONFIGURATION_INFORMATION ConfigInfo);
BOOLEAN mv_address_valid(ULONG port);
BOOLEAN mv_not_at_this_address(PUCHAR io_base);
BOOLEAN wakeup_mv_hardware(PUCHAR io_base, ULONG port);
BOOLEAN verify_mv_hardware(PUCHAR io_base);
VOID program_mv_irupt(PUCHAR io_base, ULONG level);
