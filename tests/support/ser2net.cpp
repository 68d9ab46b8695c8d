/*
 * Runs ser2net on a generated configuration with two connections to the same device, one telnet
 * with RFC 2217 and one raw TCP. The constructor picks two ports, writes the file, starts the
 * process and waits until both ports listen; only then are the two URLs set. Readiness and the
 * release of the device are read from /proc, so the checks do not disturb the server.
 */
#include "support/ser2net.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace ulx::testing {
namespace {

constexpr const char* kProgram = "/usr/sbin/ser2net";

// Port 0 lets the kernel choose. The port is free at this moment but not reserved for later.
unsigned freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const unsigned port = a.local_endpoint().port();
    a.close();
    return port;
}

// Whether something listens on 127.0.0.1:port, from the kernel's table: a probing connection
// would make ser2net open the device.
bool listening(unsigned port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is LISTEN; a connection from the same local port has another state and does not
        // count.
        if (local == want && state == "0A") return true;
    }
    return false;
}

}  // namespace

bool Ser2net::available() { return ::access(kProgram, X_OK) == 0; }

Ser2net::Ser2net(const std::string& device, const std::vector<std::string>& options)
    : device_(device) {
    const unsigned telnet_port = freePort();
    // The first port was released before this call, so the kernel may hand out the same one again.
    unsigned raw_port = freePort();
    while (raw_port == telnet_port) raw_port = freePort();
    {
        // The enclosing scope closes the file, so the configuration is complete before ser2net
        // starts.
        std::ofstream config(dir_.file("ser2net.yaml"));
        const auto connection = [&](const char* name, const std::string& accepter) {
            config << "connection: &" << name << "\n"
                   << "  accepter: " << accepter << "\n"
                   << "  connector: serialdev," << device << ",115200n81,local\n";
            // The options key is written only when there are lines to put under it; their
            // indentation makes them its YAML children.
            if (!options.empty()) {
                config << "  options:\n";
                for (const auto& o : options) config << "    " << o << "\n";
            }
        };
        connection("rfc2217", "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(telnet_port));
        connection("raw", "tcp,127.0.0.1," + std::to_string(raw_port));
    }
    // -n: in the foreground; -u: no UUCP lock files; -P: the pid file here, not in /run.
    process_ = std::make_unique<Background>(
        std::vector<std::string>{kProgram, "-n", "-u", "-c", dir_.file("ser2net.yaml"), "-P",
                                 dir_.file("ser2net.pid")},
        dir_.file("log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // running() ends the wait early when ser2net exits, for instance over its configuration. The
    // URLs then stay empty.
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
        if (listening(telnet_port) && listening(raw_port)) {
            rfc2217_ = "rfc2217://127.0.0.1:" + std::to_string(telnet_port);
            tcp_ = "tcp://127.0.0.1:" + std::to_string(raw_port);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Ser2net::~Ser2net() { process_->stop(); }

void Ser2net::waitReleased(double timeout_s) {
    char resolved[PATH_MAX];
    // The links in /proc name the real path, so a symbolic link to the device has to be resolved
    // before comparing. A device that no longer exists ends the wait.
    if (!::realpath(device_.c_str(), resolved)) return;
    const std::string fds = "/proc/" + std::to_string(process_->pid()) + "/fd";
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        bool held = false;
        // When the process is gone the folder cannot be opened, held stays false and the wait
        // ends.
        if (DIR* dir = ::opendir(fds.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                char target[PATH_MAX];
                const std::string link = fds + "/" + entry->d_name;
                // readlink adds no terminator, so the length n bounds the string. Entries that are
                // not links, such as "." and "..", fail and are skipped.
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
                if (n > 0 && std::string(target, static_cast<size_t>(n)) == resolved) held = true;
            }
            ::closedir(dir);
        }
        if (!held) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Ser2net::kill() {
    process_->signal(SIGKILL);
    // Reaps the process, so running() is false afterwards and the destructor's stop() has nothing
    // left to do.
    process_->wait(10);
}

}  // namespace ulx::testing
