// MODE SENSE(6) and MODE SELECT(6): the parameter header, one block descriptor and the read
// error recovery (0x01), control (0x0A), CD parameters (0x0D) and CD audio control (0x0E)
// pages, each as current, changeable and default values. MODE SELECT takes a block size, the
// CD parameters page (the inactivity timer) and the audio control page (channel routing and
// volume); pages 0x01 and 0x0A as they stand.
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

// Control: every field at its SCSI-2 default (no tagged queuing is offered anyway, nothing
// is reported asynchronously), nothing changeable.
const UCHAR mode_sense_page0a_current[MODE_PAGE0A_SIZE] = {0x0A, 0x06, 0x00, 0x00,
                                                           0x00, 0x00, 0x00, 0x00};
const UCHAR mode_sense_page0a_changeable[MODE_PAGE0A_SIZE] = {0x0A, 0x06, 0x00, 0x00,
                                                              0x00, 0x00, 0x00, 0x00};
const UCHAR mode_sense_page0a_default[MODE_PAGE0A_SIZE] = {0x0A, 0x06, 0x00, 0x00,
                                                           0x00, 0x00, 0x00, 0x00};

// CD parameters: the inactivity timer multiplier in byte 3 (the unit's current one; 11, two
// minutes, by default), 60 S units per M unit and 75 F units per S unit.
const UCHAR mode_sense_page0d_changeable[MODE_PAGE0D_SIZE] = {0x0D, 0x06, 0x00, 0x0F,
                                                              0x00, 0x00, 0x00, 0x00};
const UCHAR mode_sense_page0d_default[MODE_PAGE0D_SIZE] = {0x0D, 0x06, 0x00, 0x0B,
                                                           0x00, 0x3C, 0x00, 0x4B};

// CD audio control; each unit keeps its current values (UNIT_EXTENSION::audio_page), which
// start as these defaults.
const UCHAR mode_sense_page0e_changeable[MODE_PAGE0E_SIZE] = {
    0x0E, 0x0E, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xFF, 0x0F, 0xFF, 0x00, 0x00, 0x00, 0x00};
const UCHAR mode_sense_page0e_default[MODE_PAGE0E_SIZE] = {
    0x0E, 0x0E, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x00};

// In ascending page order, as page 0x3F reports them.
const MODE_PAGE_ENTRY supported_mode_pages[SUPPORTED_MODE_PAGE_ENTRIES] = {
    {0x01, mode_sense_page01_default, mode_sense_page01_changeable, mode_sense_page01_current,
     MODE_PAGE01_SIZE},
    {0x0A, mode_sense_page0a_default, mode_sense_page0a_changeable, mode_sense_page0a_current,
     MODE_PAGE0A_SIZE},
    {0x0D, mode_sense_page0d_default, mode_sense_page0d_changeable, NULL, MODE_PAGE0D_SIZE},
    {0x0E, mode_sense_page0e_default, mode_sense_page0e_changeable, NULL, MODE_PAGE0E_SIZE},
    {MODE_PAGE_END, NULL, NULL, NULL, 0},
};

namespace {

#define MODE_PAGE_ALL 0x3F
#define MODE_PAGE_ERROR_RECOVERY 0x01
#define MODE_PAGE_CONTROL 0x0A
#define MODE_PAGE_CD_PARAMETERS 0x0D
#define MODE_PAGE_AUDIO_CONTROL 0x0E
#define PAGE_CONTROL_CURRENT 0
#define PAGE_CONTROL_CHANGEABLE 1
#define PAGE_CONTROL_SAVED 3
#define CD_PARAMETERS_TIMER_BYTE 3

// The longest answer: header, descriptor and every page.
#define MODE_SENSE_MAX                                                               \
    (MODE_HEADER_SIZE + MODE_BLOCK_DESC_SIZE + MODE_PAGE01_SIZE + MODE_PAGE0A_SIZE + \
     MODE_PAGE0D_SIZE + MODE_PAGE0E_SIZE)

// Channel selection of an output port (SCSI-2): a bit per channel the port plays, bit 0
// channel 0 and bit 1 channel 1 (a disc has no channel 2 or 3); none set mutes the port.
#define SELECT_CHANNEL0 0x01
#define SELECT_CHANNEL1 0x02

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

BOOLEAN same_bytes(const UCHAR* a, const UCHAR* b, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

// The routing bits that feed output port `port` (0 or 1) the channels of `selection`.
UCHAR port_routing(UCHAR selection, ULONG port) {
    UCHAR routing = 0;
    if (selection & SELECT_CHANNEL0) {
        routing |= port == 0 ? ROUTE_CH0_OUT0 : ROUTE_CH0_OUT1;
    }
    if (selection & SELECT_CHANNEL1) {
        routing |= port == 0 ? ROUTE_CH1_OUT0 : ROUTE_CH1_OUT1;
    }
    return routing;
}

// Page 0x0E of a MODE SELECT list (16 bytes, already known to be there). FALSE when a field
// is refused; nothing has changed then.
BOOLEAN select_audio_control_page(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                                  const UCHAR* page) {
    if ((page[2] & ~0x04) != 0 || !all_zero(page + 3, 5) || (page[8] & 0xF0) != 0 ||
        (page[10] & 0xF0) != 0 || !all_zero(page + 12, 4)) {
        return FALSE;
    }
    // The page records what the host selected; the drive gets the routing of the channels
    // each port plays and the volume of each port, 0 for a muted one.
    UCHAR* current = unit->audio_page;
    current[2] = page[2];
    current[8] = page[8];
    current[9] = page[9];
    current[10] = page[10];
    current[11] = page[11];
    const UCHAR routing0 = port_routing(page[8], 0);
    const UCHAR routing1 = port_routing(page[10], 1);
    const UCHAR routing = (UCHAR)(routing0 | routing1);
    const UCHAR volume0 = routing0 != 0 ? page[9] : 0;
    const UCHAR volume1 = routing1 != 0 ? page[11] : 0;
    unit->audio_routing = routing;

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
    if (page[2] != 0 || page[4] != 0 || page[5] != 60 || page[6] != 0 || page[7] != 75) {
        return FALSE;
    }
    unit->inactivity_timer = page[3] & 0x0F;
    send_new_parms(adapter, unit, PARM_INACTIVITY_TIMER, &unit->inactivity_timer, NULL);
    return TRUE;
}

// Applies a MODE SELECT parameter list of `remaining` bytes. Returns 0, or at the first part
// that is refused (what came before it stays done): ERR_PARAMETER_LENGTH when the list ends
// inside the header, the descriptor or a page; ERR_INVALID_PARAMETER for a field it cannot take.
USHORT apply_mode_select_list(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const UCHAR* list,
                              ULONG remaining) {
    if (remaining < MODE_HEADER_SIZE) {
        return ERR_PARAMETER_LENGTH;
    }
    if (list[0] != 0 || list[1] != 0 || list[2] != 0 ||
        (list[3] != 0 && list[3] != MODE_BLOCK_DESC_SIZE)) {
        return ERR_INVALID_PARAMETER;
    }
    const BOOLEAN has_descriptor = list[3] == MODE_BLOCK_DESC_SIZE;
    list += MODE_HEADER_SIZE;
    remaining -= MODE_HEADER_SIZE;

    if (has_descriptor) {
        if (remaining < MODE_BLOCK_DESC_SIZE) {
            return ERR_PARAMETER_LENGTH;
        }
        if (!all_zero(list, 5)) {
            return ERR_INVALID_PARAMETER;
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
            return ERR_INVALID_PARAMETER;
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
        const LONG index = list[0] == MODE_PAGE_ALL ? -1 : find_mode_page(list[0]);
        if (index < 0) {
            return ERR_INVALID_PARAMETER;
        }
        const ULONG size = supported_mode_pages[index].length;
        if (remaining < 2) {
            return ERR_PARAMETER_LENGTH;
        }
        if (list[1] != size - 2) {
            return ERR_INVALID_PARAMETER;  // the page length is the page's
        }
        if (remaining < size) {
            return ERR_PARAMETER_LENGTH;
        }
        BOOLEAN taken = TRUE;
        switch (list[0]) {
            case MODE_PAGE_ERROR_RECOVERY:
                break;  // taken as it stands, without effect
            case MODE_PAGE_CONTROL:
                // Nothing in it can change.
                taken = same_bytes(list + 2, mode_sense_page0a_current + 2, size - 2);
                break;
            case MODE_PAGE_CD_PARAMETERS:
                taken = select_cd_parameters_page(adapter, unit, list);
                break;
            case MODE_PAGE_AUDIO_CONTROL:
                taken = select_audio_control_page(adapter, unit, list);
                break;
            default:
                taken = FALSE;
                break;
        }
        if (!taken) {
            return ERR_INVALID_PARAMETER;
        }
        list += size;
        remaining -= size;
    }
    return ERR_NONE;
}

}  // namespace

VOID page_code_data_to_buffer(const UNIT_EXTENSION* unit, USHORT index, UCHAR page_control,
                              PUCHAR destination, ULONG length) {
    const MODE_PAGE_ENTRY* entry = &supported_mode_pages[index];
    const UCHAR* table = entry->default_values;
    if (page_control == PAGE_CONTROL_CHANGEABLE) {
        table = entry->changeable_values;
    } else if (page_control == PAGE_CONTROL_CURRENT) {
        table = entry->current_values;
        if (entry->page_code == MODE_PAGE_AUDIO_CONTROL) {
            table = unit->audio_page;
        } else if (entry->page_code == MODE_PAGE_CD_PARAMETERS) {
            copy_bytes(destination, entry->default_values, length);
            if (length > CD_PARAMETERS_TIMER_BYTE) {
                destination[CD_PARAMETERS_TIMER_BYTE] = unit->inactivity_timer & 0x0F;
            }
            return;
        }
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

    // The whole answer; the header describes all of it, so a caller that reads the header
    // first learns how much to ask for.
    UCHAR answer[MODE_SENSE_MAX];
    copy_bytes(answer, mode_sense6_parm_list, MODE_HEADER_SIZE);
    answer[3] = with_descriptor ? MODE_BLOCK_DESC_SIZE : 0;
    ULONG total = MODE_HEADER_SIZE;
    if (with_descriptor) {
        const UCHAR* descriptor = mode_sense6_block_desc_default;
        if (page_control == PAGE_CONTROL_CURRENT) {
            descriptor = mode_sense6_block_desc_current;
        } else if (page_control == PAGE_CONTROL_CHANGEABLE) {
            descriptor = mode_sense6_block_desc_changeable;
        }
        copy_bytes(answer + total, descriptor, MODE_BLOCK_DESC_SIZE);
        if (page_control == PAGE_CONTROL_CURRENT) {
            // The block length in effect, as MODE SELECT chose it.
            const ULONG block_length = read_block_size(CURRENT_DRIVE(adapter));
            answer[total + 5] = (UCHAR)(block_length >> 16);
            answer[total + 6] = (UCHAR)(block_length >> 8);
            answer[total + 7] = (UCHAR)block_length;
        }
        total += MODE_BLOCK_DESC_SIZE;
    }
    for (USHORT i = 0; supported_mode_pages[i].page_code != MODE_PAGE_END; ++i) {
        if (page_code == MODE_PAGE_ALL || (LONG)i == page_index) {
            const ULONG length = supported_mode_pages[i].length;
            page_code_data_to_buffer(unit, i, page_control, answer + total, length);
            total += length;
        }
    }
    answer[0] = (UCHAR)(total - 1);

    // The answer's first bytes, as many as the allocation length asks for (none for 0) and the
    // caller's buffer holds, wherever that cuts it.
    store_answer(unit, request, answer, total, request->Cdb[4]);
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, KOVA_COMPLETER(mode_sense_cmd));
}

VOID mode_select_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                     PSCSI_REQUEST_BLOCK request) {
    unit->data_ptr = (PUCHAR)request->DataBuffer;
    const ULONG list_length = request->Cdb[4];
    // Fields of the CDB: saving pages, and a list longer than the buffer that holds it (it
    // would be read from beyond that buffer).
    if ((request->Cdb[1] & 0x01) != 0 || list_length > request->DataTransferLength ||
        (list_length != 0 && unit->data_ptr == NULL)) {
        fail_request(adapter, unit, request, ERR_INVALID_FIELD, KOVA_COMPLETER(mode_select_cmd));
        return;
    }
    const USHORT code = list_length != 0
                            ? apply_mode_select_list(adapter, unit, unit->data_ptr, list_length)
                            : ERR_NONE;
    if (code != ERR_NONE) {
        fail_request(adapter, unit, request, code, KOVA_COMPLETER(mode_select_cmd));
        return;
    }
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, KOVA_COMPLETER(mode_select_cmd));
}
