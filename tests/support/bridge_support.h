// ulx_bridge in the background, and a plain websocket client to talk to it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace ulx::testing {

// ulx_bridge with the given options; its first output line (the address it listens on) is
// read at start, its log goes to a file.
class BridgeProgram {
  public:
    explicit BridgeProgram(const std::vector<std::string>& options);
    ~BridgeProgram();
    BridgeProgram(const BridgeProgram&) = delete;
    BridgeProgram& operator=(const BridgeProgram&) = delete;

    // "127.0.0.1:<port>", or empty when the program did not start listening.
    const std::string& address() const { return address_; }
    std::string log() const { return readFile(log_.file("log")); }
    // Sends the signal and waits (at most timeout_s) for the exit: its status, 128 + signal
    // when killed, -1 when it did not end in time.
    int signalAndWait(int signal, double timeout_s = 10);
    // Waits for the exit without signalling.
    int wait(double timeout_s = 10);
    // Waits until the log contains the text.
    bool waitForLog(const std::string& text, double timeout_s = 10) const;
    // The program's resident memory in KiB (0 when it cannot be read).
    long residentKiB() const;

  private:
    TempDir log_;  // made before the program starts: its standard error goes there
    Background process_;
    std::string address_;
};

// A websocket client on loopback with a time-out on every step.
class WsClient {
  public:
    // Connects to "host:port" (from the source address, when one is given); origin and
    // authorization, when not empty, are sent as the Origin and Authorization headers.
    explicit WsClient(const std::string& address, const std::string& origin = "",
                      const std::string& authorization = "", const std::string& source = "");
    ~WsClient();
    bool connected() const { return connected_; }
    // The HTTP status of a refused upgrade (0 when none was read).
    int refusedStatus() const { return refused_status_; }
    // The Retry-After header of a refused upgrade (empty when none came).
    const std::string& retryAfter() const { return retry_after_; }
    bool send(const std::string& text, double timeout_s = 10);
    // The next message, or nothing when none comes in time or the connection ends.
    std::optional<std::string> receive(double timeout_s = 5);
    // Sends a request and returns the next message that is a response, both within the time.
    std::optional<std::string> request(const std::string& text, double timeout_s = 5);
    // True when the server ends the connection (close handshake or not) within the time.
    bool waitClosed(double timeout_s = 5);
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool connected_ = false;
    int refused_status_ = 0;
    std::string retry_after_;
};

}  // namespace ulx::testing
