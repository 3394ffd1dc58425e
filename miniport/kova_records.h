// The driver's records: the ADAPTER_EXTENSION with a DRIVE_INFO per drive and one
// UNIT_EXTENSION per drive, which the port driver allocates zero-filled and hands back on every
// call, the names of their fields' values, and the command table's entries.
#pragma once

#include "kova_sense.h"
#include "scsiport.h"

#define KOVA_MAX_DRIVES 2

// attention_state
#define ATTN_STATE_DOWN 0
#define ATTN_STATE_NORMAL 1
#define ATTN_STATE_NOT_READY 2
// The drive's answer to a reset (power-on or the driver's) with a disc loaded, not reported
// to the host yet: a unit attention like a medium change, with its own sense (6/29/00).
#define ATTN_STATE_RESET 3
#define ATTN_STATE_MEDIA_CHANGED 4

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

// The drive's register block and record for the current drive.
#define CURRENT_DRIVE(adapter) (&(adapter)->drive[(adapter)->current_drive])
#define CURRENT_PORT(adapter, reg) ((adapter)->drive_port[(adapter)->current_drive] + (reg))
