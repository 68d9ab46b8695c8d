// The fields both layouts of the board information record end with (the Zigbee one big-endian,
// the OpenThread one little-endian). Each group is there only when the board sent all of it.
#pragma once

#include "base/board_info.h"
#include "base/byte_reader.h"

namespace ulx {

// Reads, in order and each only when the one before it was complete: the staging window and
// page size, the family and chip codes, the key-update CRC and the user-data flags.
void readBoardInfoTail(ByteReader& reader, ByteOrder order, BoardInfo& info);

}  // namespace ulx
