#include "platform/device_node.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "platform/windows/win_text.h"

namespace ulx::platform {
namespace {

std::optional<DeviceNode> nodeOfHandle(HANDLE h) {
    DeviceNode node;
    node.character = GetFileType(h) == FILE_TYPE_CHAR;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info)) {
        node.dev = info.dwVolumeSerialNumber;
        node.ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        node.ctime_s = (static_cast<int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                       info.ftLastWriteTime.dwLowDateTime;
    } else if (!node.character) {
        return std::nullopt;
    }
    return node;
}

}  // namespace

std::optional<DeviceNode> nodeAt(const std::string& path, std::string& why) {
    // Attributes only: no access to the device is asked for, and a link is not followed.
    const win::Handle h(CreateFileW(win::wide(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
    if (!h) {
        why = win::lastErrorText();
        return std::nullopt;
    }
    return nodeOfHandle(h.get());
}

std::optional<DeviceNode> nodeOf(int fd) {
    const intptr_t h = _get_osfhandle(fd);
    if (h == -1) return std::nullopt;
    return nodeOfHandle(reinterpret_cast<HANDLE>(h));
}

int openDeviceNode(const std::string& path, std::string& why) {
    // Overlapped, as Asio's serial port wants its handle; nobody else may open it meanwhile.
    HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = win::lastErrorText();
        return -1;
    }
    return win::descriptorFor(h, 0);
}

}  // namespace ulx::platform
