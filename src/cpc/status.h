// CpcStatus: the status codes of the CPC link, returned in the status field of every CPC
// result record.
#pragma once

namespace ulx::cpc {

enum class CpcStatus : int {
    STATUS_SUCCESS = 0,
    STATUS_WRONG_LEN = 1,
    STATUS_NOT_ASK = 2,
    STATUS_UNKNOWN_EVENT = 3,
    STATUS_INVALID_CRC = 4,
    STATUS_TIMEOUT = 5,
    STATUS_NO_CMP_KEY = 6,
    STATUS_WRONG_LEN_PAYLOAD = 7,
    STATUS_DECODE_KEY = 8,
    STATUS_PAYLOAD_NONE = 9,
    STATUS_DECODE_CMD = 10,
    STATUS_LAST_STATUS = 11,
    STATUS_INVALID_NUM = 12,
    STATUS_INVALID_CRC_HEADER = 13,
    STATUS_INVALID_ENDPOINT = 14,
    STATUS_INVALID_SEQ = 15,
    STATUS_INVALID_ASK = 16,
    STATUS_INVALID_RESPONCE = 17,
    STATUS_INVALID_STATUS = 18,
    STATUS_INVALID_SECURITY_TAG = 19,
    STATUS_INVALID_SECURITY_AES = 20,
};

// The constant's name ("STATUS_TIMEOUT"), or "STATUS_UNKNOWN" for a value outside the family.
const char* cpcStatusName(CpcStatus status);

}  // namespace ulx::cpc
