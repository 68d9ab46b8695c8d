// OpenThreadStatus: the status family of the OpenThread subsystem.
#pragma once

namespace ulx::open_thread {

enum OpenThreadStatus : int {
    STATUS_SUCCESS = 0,
    STATUS_WRONG_LEN = 1,
    STATUS_NOT_ASK = 2,
    STATUS_UNKNOWN_CMD = 3,
    STATUS_INVALID_CRC = 4,
    STATUS_TIMEOUT = 5,
    STATUS_NO_CMP_KEY = 6,
    STATUS_WRONG_LEN_PAYLOAD = 7,
    STATUS_DECODE_KEY = 8,
    STATUS_PAYLOAD_NONE = 9,
    STATUS_DECODE_CMD = 10,
    STATUS_LAST_STATUS = 11,
    STATUS_CPC = 12,
};

}  // namespace ulx::open_thread
