// Connections that hold a bridge's door without ever getting in, kept open (each one made again
// as soon as the bridge lets it go) from loopback addresses other than 127.0.0.1, until the
// flood is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace ulx::testing {

struct FloodMix {
    size_t idle = 0;         // connect, then send nothing
    size_t slow_header = 0;  // a request line, then one header line every half second
    size_t wrong_token = 0;  // a whole upgrade with a wrong token, again and again
    bool tls = false;        // the bridge speaks TLS (the idle ones never start it)
    // Connection i comes from 127.<first_octet>.(i / 250).(i % 250 + 2).
    int first_octet = 0;
};

class BridgeFlood {
  public:
    // Floods "host:port" until destroyed.
    BridgeFlood(const std::string& address, const FloodMix& mix);
    ~BridgeFlood();
    BridgeFlood(const BridgeFlood&) = delete;
    BridgeFlood& operator=(const BridgeFlood&) = delete;

    // Waits (at most timeout_s) until every connection has been made at least once.
    bool waitAllConnected(double timeout_s = 10) const;
    // Connections made so far, and upgrades answered with a refusal.
    size_t connections() const;
    size_t refusals() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ulx::testing
