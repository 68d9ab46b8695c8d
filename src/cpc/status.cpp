/*
 * Turns a link status into its constant's name by table lookup.
 */
#include "cpc/status.h"

namespace ulx::cpc {

const char* cpcStatusName(CpcStatus status) {
    // Indexed by the enum's numeric value, so a new status needs its name at the same position.
    static const char* const kNames[] = {
        "STATUS_SUCCESS",
        "STATUS_WRONG_LEN",
        "STATUS_NOT_ASK",
        "STATUS_UNKNOWN_EVENT",
        "STATUS_INVALID_CRC",
        "STATUS_TIMEOUT",
        "STATUS_NO_CMP_KEY",
        "STATUS_WRONG_LEN_PAYLOAD",
        "STATUS_DECODE_KEY",
        "STATUS_PAYLOAD_NONE",
        "STATUS_DECODE_CMD",
        "STATUS_LAST_STATUS",
        "STATUS_INVALID_NUM",
        "STATUS_INVALID_CRC_HEADER",
        "STATUS_INVALID_ENDPOINT",
        "STATUS_INVALID_SEQ",
        "STATUS_INVALID_ASK",
        "STATUS_INVALID_RESPONCE",
        "STATUS_INVALID_STATUS",
        "STATUS_INVALID_SECURITY_TAG",
        "STATUS_INVALID_SECURITY_AES",
    };
    // Both bounds are tested because the enum's int can hold any value: 5 gives "STATUS_TIMEOUT",
    // 21 falls through.
    const int value = static_cast<int>(status);
    if (value >= 0 && value < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])))
        return kNames[value];
    return "STATUS_UNKNOWN";
}

}  // namespace ulx::cpc
