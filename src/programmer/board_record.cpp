/*
 * Decodes the shared end of a board information record group by group, stopping at the first
 * incomplete one.
 */
#include "programmer/board_record.h"

#include "programmer/sign.h"

namespace ulx {

void readBoardInfoTail(ByteReader& r, ByteOrder order, BoardInfo& info) {
    // Two 32-bit addresses and a 16-bit page size; testing first keeps a cut-off group from being
    // half stored.
    if (!r.has(10)) return;
    info.image_base_min = r.u32(order);
    info.image_base_max = r.u32(order);
    info.page_size = r.u16(order);

    if (!r.has(2)) return;
    const uint8_t family = r.u8().value_or(0);
    const uint8_t chip = r.u8().value_or(0);
    info.family_code = family;
    info.chip_code = chip;
    info.family_name = ULXProgSign::familyName(family);
    // Chip names are looked up within a known family; the raw codes are stored regardless.
    if (info.family_name) info.chip_name = ULXProgSign::chipName(family, chip);

    if (!r.has(5)) return;
    info.crc32_key_update = r.u32(order);
    const uint8_t flags = r.u8().value_or(0);
    if (flags & 0x01) info.b_user_data_valid = true;
    if (flags & 0x02) info.b_user_data_pin_valid = true;
}

}  // namespace ulx
