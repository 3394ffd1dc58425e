// MODE SENSE(6) and MODE SELECT(6): the parameter header, one block descriptor and the read
// error recovery (0x01) and CD audio control (0x0E) pages, each as current, changeable and
// default values. MODE SELECT takes a block size, the CD parameters page (0x0D: inactivity
// timer) and the audio control page (channel routing and volume).
#include "kova.h"

const UCHAR mode_sense6_parm_list[MODE_HEADER_SIZE] = {0x1B, 0x00, 0x00, 0x08};

const UCHAR mode_sense6_block_desc_current[MODE_BLOCK_DESC_SIZE] = {0x00, 0x00, 0x00, 0x00,
                                                                    0x00, 0x00, 0x08, 0x00};
const UCHAR mode_sense6_block_desc_changeable[MODE_BLOCK_DESC_SIZE] = {0x00, 0x00, 0x00, 0x00,
                                                                       0x00, 0xFF, 0xFF, 0xFF};
const UCHAR mode_sense6_block_desc_default[MODE_BLOCK_DESC_SIZE] = {0x00, 0x00, 0x00, 0x00,
                                                                    0x00, 0x00, 0x08, 0x00};

const UCHAR mode_sense_page01_current[MODE_PAGE01_SIZE] = {0x01, 0x06, 0x00, 0x05,
                                                           0x00, 0x00, 0x00, 0x00};
const UCHAR mode_sense_page01_changeable[MODE_PAGE01_SIZE] = {0x01, 0x06, 0x00, 0x00,
                                                              0x00, 0x00, 0x00, 0x00};
const UCHAR mode_sense_page01_default[MODE_PAGE01_SIZE] = {0x01, 0x06, 0x00, 0x05,
                                                           0x00, 0x00, 0x00, 0x00};

// The one table MODE SELECT rewrites (bytes 2 and 8 to 11); shared by every drive.
UCHAR mode_sense_page0e_current[MODE_PAGE0E_SIZE] = {
    0x0E, 0x0E, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x00};
const UCHAR mode_sense_page0e_changeable[MODE_PAGE0E_SIZE] = {
    0x0E, 0x0E, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xFF, 0x0F, 0xFF, 0x00, 0x00, 0x00, 0x00};
const UCHAR mode_sense_page0e_default[MODE_PAGE0E_SIZE] = {
    0x0E, 0x0E, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x00};

const MODE_PAGE_ENTRY supported_mode_pages[SUPPORTED_MODE_PAGE_ENTRIES] = {
    {0x01, mode_sense_page01_default, mode_sense_page01_changeable, mode_sense_page01_current,
     MODE_PAGE01_SIZE},
    {0x0E, mode_sense_page0e_default, mode_sense_page0e_changeable, mode_sense_page0e_current,
     MODE_PAGE0E_SIZE},
    {MODE_PAGE_END, NULL, NULL, NULL, 0},
};

namespace {

#define MODE_PAGE_ALL 0x3F
#define MODE_PAGE_CD_PARAMETERS 0x0D
#define MODE_PAGE_ERROR_RECOVERY 0x01
#define MODE_PAGE_AUDIO_CONTROL 0x0E
#define MODE_PAGE_CD_PARAMETERS_SIZE 8
#define PAGE_CONTROL_CURRENT 0
#define PAGE_CONTROL_CHANGEABLE 1
#define PAGE_CONTROL_SAVED 3

// Capability flag of the drive's configuration: data byte 33, bit 0x04. Without it the drive
// cannot mute one output on its own, so a muted port is taken out of the routing instead.
#define CONFIG_CAPABILITY_BYTE (2 + 33)
#define CONFIG_CAN_MUTE 0x04

// Index of `page_code` in supported_mode_pages, or -1.
LONG find_mode_page(UCHAR page_code) {
    for (LONG i = 0; supported_mode_pages[i].page_code != MODE_PAGE_END; ++i) {
        if (supported_mode_pages[i].page_code == page_code) {
            return i;
        }
    }
    return -1;
}

BOOLEAN all_zero(const UCHAR* p, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        if (p[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// Page 0x0E of a MODE SELECT list (16 bytes, already known to be there). FALSE when a byte
// check fails; nothing has changed then.
BOOLEAN select_audio_control_page(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                                  const UCHAR* page) {
    if (page[1] != 14 || (page[2] & ~0x04) != 0 || !all_zero(page + 3, 5) ||
        (page[8] & 0xF0) != 0 || (page[10] & 0xF0) != 0 || !all_zero(page + 12, 4)) {
        return FALSE;
    }
    UCHAR volume0 = page[9];
    UCHAR volume1 = page[11];
    mode_sense_page0e_current[2] = page[2];

    // Port 0 plays channel 0 or 1; any higher selection mutes it.
    UCHAR select0 = page[8];
    UCHAR routing;
    if (select0 > 2) {
        volume0 = 0;
        routing = ROUTE_CH0_OUT0;
        select0 = 0;
    } else if (select0 == 2) {
        routing = ROUTE_CH1_OUT0;
    } else {
        routing = ROUTE_CH0_OUT0;
    }
    mode_sense_page0e_current[8] = select0;

    UCHAR select1 = page[10];
    if (select1 > 2) {
        volume1 = 0;
        routing |= ROUTE_CH1_OUT1;
        select1 = 0;
    } else if (select1 == 1) {
        routing |= ROUTE_CH0_OUT1;
    } else {
        routing |= ROUTE_CH1_OUT1;
    }
    mode_sense_page0e_current[10] = select1;

    unit->audio_routing = routing;
    mode_sense_page0e_current[9] = volume0;
    mode_sense_page0e_current[11] = volume1;

    UCHAR send_routing = routing;
    UCHAR send_volume0 = volume0;
    UCHAR send_volume1 = volume1;
    if (!(CURRENT_DRIVE(adapter)->drive_config[CONFIG_CAPABILITY_BYTE] & CONFIG_CAN_MUTE)) {
        if (volume0 == 0) {
            send_routing &= (UCHAR) ~(ROUTE_CH0_OUT0 | ROUTE_CH1_OUT0);
            send_volume0 = volume1;
        }
        if (volume1 == 0) {
            send_routing &= (UCHAR) ~(ROUTE_CH0_OUT1 | ROUTE_CH1_OUT1);
        }
    }

    USHORT routing_result = 0;
    if (send_routing != unit->audio_routing_sent) {
        routing_result = send_new_parms(adapter, unit, PARM_AUDIO_ROUTING, &send_routing, NULL);
        unit->audio_routing_sent = send_routing;
    }
    if (routing_result == 0 &&
        (send_volume0 != unit->volume_left || send_volume1 != unit->volume_right)) {
        send_new_parms(adapter, unit, PARM_VOLUME, &send_volume0, &send_volume1);
        unit->volume_left = send_volume0;
        unit->volume_right = send_volume1;
    }
    return TRUE;
}

// Page 0x0D of a MODE SELECT list (8 bytes, already known to be there).
BOOLEAN select_cd_parameters_page(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                                  const UCHAR* page) {
    if (page[1] != 6 || page[2] != 0 || page[4] != 0 || page[5] != 60 || page[6] != 0 ||
        page[7] != 75) {
        return FALSE;
    }
    unit->inactivity_timer = page[3] & 0x0F;
    send_new_parms(adapter, unit, PARM_INACTIVITY_TIMER, &unit->inactivity_timer, NULL);
    return TRUE;
}

// Applies a MODE SELECT parameter list of `remaining` bytes; FALSE at the first part that is
// refused (what came before it stays done).
BOOLEAN apply_mode_select_list(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const UCHAR* list,
                               ULONG remaining) {
    if (remaining < MODE_HEADER_SIZE) {
        return FALSE;
    }
    if (list[0] != 0 || list[1] != 0 || list[2] != 0 ||
        (list[3] != 0 && list[3] != MODE_BLOCK_DESC_SIZE)) {
        return FALSE;
    }
    const BOOLEAN has_descriptor = list[3] == MODE_BLOCK_DESC_SIZE;
    list += MODE_HEADER_SIZE;
    remaining -= MODE_HEADER_SIZE;

    if (has_descriptor) {
        if (remaining < MODE_BLOCK_DESC_SIZE || !all_zero(list, 5)) {
            return FALSE;
        }
        const ULONG block_length = ((ULONG)list[5] << 16) | ((ULONG)list[6] << 8) | list[7];
        SHORT mode;
        if (block_length == 2048) {
            mode = DATA_MODE_2048;
        } else if (block_length == 2340) {
            mode = DATA_MODE_2340;
        } else if (block_length == 2352) {
            mode = DATA_MODE_2352;
        } else {
            return FALSE;
        }
        DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
        if (mode != drive->data_mode) {
            drive->data_mode = mode;
            set_drive_data_mode(adapter, unit, mode);
        }
        list += MODE_BLOCK_DESC_SIZE;
        remaining -= MODE_BLOCK_DESC_SIZE;
    }

    while (remaining > 0) {
        // The whole byte must match, so a page with its PS bit set is refused.
        ULONG size;
        switch (list[0]) {
            case MODE_PAGE_ERROR_RECOVERY:
                size = MODE_PAGE01_SIZE;
                break;
            case MODE_PAGE_CD_PARAMETERS:
                size = MODE_PAGE_CD_PARAMETERS_SIZE;
                break;
            case MODE_PAGE_AUDIO_CONTROL:
                size = MODE_PAGE0E_SIZE;
                break;
            default:
                return FALSE;
        }
        if (remaining < size) {
            return FALSE;
        }
        if (list[0] == MODE_PAGE_CD_PARAMETERS && !select_cd_parameters_page(adapter, unit, list)) {
            return FALSE;
        }
        if (list[0] == MODE_PAGE_AUDIO_CONTROL && !select_audio_control_page(adapter, unit, list)) {
            return FALSE;
        }
        list += size;
        remaining -= size;
    }
    return TRUE;
}

}  // namespace

VOID page_code_data_to_buffer(USHORT index, UCHAR page_control, PUCHAR destination, ULONG length) {
    const MODE_PAGE_ENTRY* entry = &supported_mode_pages[index];
    const UCHAR* table = entry->default_values;
    if (page_control == PAGE_CONTROL_CURRENT) {
        table = entry->current_values;
    } else if (page_control == PAGE_CONTROL_CHANGEABLE) {
        table = entry->changeable_values;
    }
    copy_bytes(destination, table, length);
}

VOID mode_sense_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    const UCHAR page_code = request->Cdb[2] & 0x3F;
    const UCHAR page_control = request->Cdb[2] >> 6;
    const BOOLEAN with_descriptor = (request->Cdb[1] & 0x08) == 0;  // DBD clear
    unit->data_ptr = (PUCHAR)request->DataBuffer;

    // Nothing is ever saved, so there are no saved values to report.
    if (page_control == PAGE_CONTROL_SAVED) {
        fail_request(adapter, unit, request, ERR_SAVING_NOT_SUPPORTED,
                     KOVA_COMPLETER(mode_sense_cmd));
        return;
    }
    LONG page_index = -1;
    if (page_code != MODE_PAGE_ALL) {
        page_index = find_mode_page(page_code);
        if (page_index < 0) {
            fail_request(adapter, unit, request, ERR_INVALID_FIELD, KOVA_COMPLETER(mode_sense_cmd));
            return;
        }
    }
    // The answer stops at the allocation length, and never runs past the caller's buffer
    // whatever the allocation length says.
    ULONG allocation = request->Cdb[4];
    if (allocation > request->DataTransferLength) {
        allocation = request->DataTransferLength;
    }
    if (allocation < MODE_HEADER_SIZE) {
        fail_request(adapter, unit, request, ERR_INVALID_FIELD, KOVA_COMPLETER(mode_sense_cmd));
        return;
    }

    // The header describes the whole answer, also where the allocation cuts it short, so a
    // caller that reads the header first learns how much to ask for.
    ULONG total = MODE_HEADER_SIZE + (with_descriptor ? MODE_BLOCK_DESC_SIZE : 0);
    for (USHORT i = 0; supported_mode_pages[i].page_code != MODE_PAGE_END; ++i) {
        if (page_code == MODE_PAGE_ALL || (LONG)i == page_index) {
            total += supported_mode_pages[i].length;
        }
    }
    PUCHAR out = unit->data_ptr;
    copy_bytes(out, mode_sense6_parm_list, MODE_HEADER_SIZE);
    out[0] = (UCHAR)(total - 1);
    out[3] = with_descriptor ? MODE_BLOCK_DESC_SIZE : 0;
    ULONG written = MODE_HEADER_SIZE;
    ULONG remaining = allocation - MODE_HEADER_SIZE;

    if (with_descriptor && remaining >= MODE_BLOCK_DESC_SIZE) {
        const UCHAR* descriptor = mode_sense6_block_desc_default;
        if (page_control == PAGE_CONTROL_CURRENT) {
            descriptor = mode_sense6_block_desc_current;
        } else if (page_control == PAGE_CONTROL_CHANGEABLE) {
            descriptor = mode_sense6_block_desc_changeable;
        }
        copy_bytes(out + written, descriptor, MODE_BLOCK_DESC_SIZE);
        if (page_control == PAGE_CONTROL_CURRENT) {
            // The block length in effect, as MODE SELECT chose it.
            const ULONG block_length = read_block_size(CURRENT_DRIVE(adapter));
            out[written + 5] = (UCHAR)(block_length >> 16);
            out[written + 6] = (UCHAR)(block_length >> 8);
            out[written + 7] = (UCHAR)block_length;
        }
        written += MODE_BLOCK_DESC_SIZE;
        remaining -= MODE_BLOCK_DESC_SIZE;
    } else if (with_descriptor) {
        remaining = 0;  // pages follow the descriptor: none goes out without it
    }

    for (USHORT i = 0; supported_mode_pages[i].page_code != MODE_PAGE_END; ++i) {
        if (page_code != MODE_PAGE_ALL && (LONG)i != page_index) {
            continue;
        }
        const ULONG length = supported_mode_pages[i].length;
        if (length > remaining) {
            break;
        }
        page_code_data_to_buffer(i, page_control, out + written, length);
        written += length;
        remaining -= length;
    }
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, KOVA_COMPLETER(mode_sense_cmd));
}

VOID mode_select_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                     PSCSI_REQUEST_BLOCK request) {
    unit->data_ptr = (PUCHAR)request->DataBuffer;
    const ULONG list_length = request->Cdb[4];
    // A list longer than the buffer that holds it would be read from beyond that buffer.
    if ((request->Cdb[1] & 0x01) != 0 || list_length > request->DataTransferLength) {
        fail_request(adapter, unit, request, ERR_INVALID_FIELD, KOVA_COMPLETER(mode_select_cmd));
        return;
    }
    if (list_length != 0 && !apply_mode_select_list(adapter, unit, unit->data_ptr, list_length)) {
        fail_request(adapter, unit, request, ERR_INVALID_FIELD, KOVA_COMPLETER(mode_select_cmd));
        return;
    }
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, KOVA_COMPLETER(mode_select_cmd));
}
