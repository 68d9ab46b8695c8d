/*
 * Takes a device node's identity from a path or an open descriptor, in one form so that the two
 * can be compared, and opens such nodes.
 */
#include "platform/device_node.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ulx::platform {
namespace {

DeviceNode nodeFrom(const struct stat& st) {
    DeviceNode node;
    node.character = S_ISCHR(st.st_mode);
    node.dev = st.st_dev;
    node.ino = st.st_ino;
    node.rdev = st.st_rdev;
    // The change time tells a recreated node from the old one even when its inode number is
    // reused.
    node.ctime_s = st.st_ctim.tv_sec;
    node.ctime_ns = st.st_ctim.tv_nsec;
    return node;
}

}  // namespace

std::optional<DeviceNode> nodeAt(const std::string& path, std::string& why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    return nodeFrom(st);
}

std::optional<DeviceNode> nodeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return nodeFrom(st);
}

int openDeviceNode(const std::string& path, std::string& why) {
    // O_NOFOLLOW makes a link as the last part fail. O_NONBLOCK keeps the open from waiting for a
    // modem's carrier, and stays set on the descriptor.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) why = std::strerror(errno);
    return fd;
}

}  // namespace ulx::platform
