// Included first in every Windows compile (-include): windows.h once, then its macros that
// collide with this system's own names are taken back. A later include of windows.h (through
// Asio, in any order a unity batch puts the files) is then a no-op and cannot bring them back.
#pragma once

#include <winsock2.h>
#include <windows.h>

#undef STATUS_TIMEOUT  // cpc::CpcStatus, OpenThreadStatus, ZigbeeStatus
