// The one header the driver's files include. Everything the driver keeps lives in the two
// records the port driver allocates zero-filled: ADAPTER_EXTENSION (with a DRIVE_INFO per
// drive) and one UNIT_EXTENSION per drive. Drive i is PathId 0, TargetId i, Lun 0.
//
// Freestanding: no standard library, no heap, no exceptions, no static constructors.
#pragma once

#include "kova_boards.h"    // discovery, the argument string, the sound cards
#include "kova_protocol.h"  // the drive's registers, commands and codes
#include "kova_records.h"   // the adapter, drive and unit records
#include "kova_routines.h"  // every routine and its tables
#include "kova_sense.h"     // error codes and sense data
#include "scsiport.h"       // the NT types and ScsiPort* services
