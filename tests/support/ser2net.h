// Debian's ser2net in the background, serving one device on free loopback ports: telnet with
// RFC 2217 on one, raw TCP on the other, as a user's configuration would. Started with a
// configuration and a pid file of its own in a scratch folder, stopped by its process id.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace ulx::testing {

class Ser2net {
  public:
    // Serves device at 115200n81; extra lines go into each connection's options.
    explicit Ser2net(const std::string& device, const std::vector<std::string>& options = {});
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // True when ser2net exists on this machine (the tests skip without it).
    static bool available();

    // "rfc2217://127.0.0.1:<port>" and "tcp://127.0.0.1:<port>"; empty when it did not start
    // listening.
    const std::string& rfc2217() const { return rfc2217_; }
    const std::string& tcp() const { return tcp_; }
    // Its standard error.
    std::string log() const { return readFile(dir_.file("log")); }
    // SIGTERM (SIGKILL after a grace time), by its process id.
    void stop() { process_->stop(); }
    void kill();
    bool running() { return process_->running(); }
    // Waits (bounded) until ser2net holds the device no more: it closes it a while after a
    // client goes, and refuses a client that comes before.
    void waitReleased(double timeout_s = 10);

  private:
    TempDir dir_;
    std::unique_ptr<Background> process_;
    std::string device_;
    std::string rfc2217_, tcp_;
};

}  // namespace ulx::testing
