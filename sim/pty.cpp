/*
 * Runs a pseudo-terminal pair as a serial line and tracks when the host opens and closes its end.
 * open() creates the pair and must succeed before makeLink(), which publishes the slave's path
 * under a chosen name. Board output is written to the master and becomes the slave's input, which
 * is why unread data and the host's baud rate are looked up on the slave descriptor. An inotify
 * watch feeds the count of host descriptors, and the destructor removes the link and closes what
 * was opened.
 */
#include "pty.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Pairs a termios speed constant with its rate, since the two need not be the same number.
struct SpeedEntry {
    speed_t speed;
    uint32_t baud;
};

const SpeedEntry kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

// Returns 0 for a constant outside the table, B0 included, so callers can treat 0 as unknown.
uint32_t baudFromSpeed(unsigned speed) {
    for (const auto& e : kSpeeds)
        if (e.speed == speed) return e.baud;
    return 0;
}

unsigned speedFromBaud(uint32_t baud) {
    for (const auto& e : kSpeeds)
        if (e.baud == baud) return e.speed;
    return 0;
}

Pty::~Pty() {
    if (!link_.empty()) {
        // Remove the link only while it still points at this simulator's device.
        char target[PATH_MAX];
        // readlink() does not terminate the string, so the comparison uses the returned length.
        // This runs before the descriptors are closed, while the device name still belongs to this
        // object and cannot have passed to another pair.
        const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == slave_path_)
            ::unlink(link_.c_str());
    }
    if (watch_ >= 0) ::close(watch_);
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

// On failure, descriptors already opened stay in the members and are closed by the destructor.
// Missing inotify support is not a failure.
bool Pty::open(uint32_t baud, bool raw, std::string& error) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[PATH_MAX];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    slave_path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        error = "cannot open " + slave_path_ + ": " + std::strerror(errno);
        return false;
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);

    if (raw) {
        // A serial line carries bytes, nothing else: no echo, no line editing, no translation.
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        // CLOCAL ignores modem control lines, which a pseudo-terminal does not have, and CREAD
        // enables reception.
        tio.c_cflag |= CLOCAL | CREAD;
        const unsigned speed = speedFromBaud(baud);
        // A rate without a constant leaves the speed unchanged; writing 0 would select B0, which
        // means hang up.
        if (speed != 0) {
            ::cfsetispeed(&tio, speed);
            ::cfsetospeed(&tio, speed);
        }
        ::tcsetattr(slave_, TCSANOW, &tio);
    }

    // Added only after the simulator has opened its own slave descriptor, so that open is not
    // counted as the host's.
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && ::inotify_add_watch(watch_, slave_path_.c_str(),
                                           IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        ::close(watch_);
        // Without a watch, takeOpenCloseEvents() reports nothing and hostHolds() stays false.
        watch_ = -1;
    }
    return true;
}

bool Pty::makeLink(const std::string& link, std::string& error) {
    struct stat st {};
    // lstat() looks at the link itself, so a dangling symlink is still recognised as one and
    // replaced. If nothing exists there, the check is passed.
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = link + " exists and is not a symbolic link";
            return false;
        }
    }
    // Made beside the target name and renamed over it, so the name never dangles.
    const std::string tmp = link + ".tmp" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(slave_path_.c_str(), tmp.c_str()) != 0) {
        error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
        error = "cannot create " + link + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // Recorded only once the rename has succeeded, so the destructor never considers a name that
    // was not set here.
    link_ = link;
    return true;
}

// A boundary is noted at each passage through zero, not from the final count. If the host held one
// descriptor and the queue has a close followed by an open, holders_ goes 1, 0, 1 and the result
// is still true, with one open and one close.
bool Pty::takeOpenCloseEvents(int& opened, int& closed) {
    opened = closed = 0;
    bool boundary = false;
    if (watch_ < 0) return false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(watch_, buf, sizeof buf);
        // The watch is non-blocking, so an empty queue ends the loop with an error return instead
        // of waiting.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            if (ev->mask & IN_OPEN) {
                ++opened;
                if (holders_++ == 0) boundary = true;
            }
            if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                ++closed;
                // The guard keeps a close without a counted open from driving the count below
                // zero.
                if (holders_ > 0 && --holders_ == 0) boundary = true;
            }
            // Records vary in length: a name of ev->len bytes may follow the fixed part, and one
            // read can return several records.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return boundary;
}

long Pty::read(uint8_t* buf, size_t size) {
    const ssize_t n = ::read(master_, buf, size);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EINTR) return 0;
    // EIO: no slave is open (cannot happen while the simulator holds its own).
    if (errno == EIO) return 0;
    return -1;
}

// The master is non-blocking, so a full line ends the loop early. The caller must compare the
// result with the size to notice bytes that were not sent.
size_t Pty::write(const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // the host does not read and the line is full
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

// What is written to the master waits in the slave's input queue, hence an input flush on the
// slave.
void Pty::discardUnread() { ::tcflush(slave_, TCIFLUSH); }

size_t Pty::unread() const {
    int n = 0;
    if (::ioctl(slave_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

uint32_t Pty::hostBaud() const {
    termios tio{};
    if (::tcgetattr(slave_, &tio) != 0) return 0;
    // An input speed of 0 means the same as the output speed in termios, so the output speed is
    // used then. The settings belong to the device, so changes the host makes through its own
    // descriptor are visible here.
    return baudFromSpeed(::cfgetispeed(&tio) ? ::cfgetispeed(&tio) : ::cfgetospeed(&tio));
}

}  // namespace sim
