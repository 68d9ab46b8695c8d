// Who may start a handshake with the bridge, and who must wait after failed tokens. Kept apart
// from the authenticated clients (--max-clients): a connection that has not shown a token must
// never take a token holder's place.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace ulx::bridge {

using Clock = std::chrono::steady_clock;

// The source a connection is counted against: an IPv4 address (also when mapped into IPv6), or
// the /64 network of an IPv6 address, which one host usually has to itself.
std::string sourceOf(const boost::asio::ip::address& address);

// Handshakes in progress (TLS, then the HTTP upgrade, up to authentication): at most
// per_source from one source and in_all together. When all are taken, a connection from a
// source with fewer handshakes in progress than the busiest source takes the place of that
// source's oldest one, so that many connections from a few sources cannot shut out another.
class HandshakeLimit {
  public:
    HandshakeLimit(size_t per_source, size_t in_all) : per_source_(per_source), in_all_(in_all) {}

    struct Admitted {
        bool admitted = false;
        std::optional<uint64_t> evicted;  // the handshake to end to make room
    };
    Admitted begin(uint64_t id, const std::string& source);
    // The handshake is over (authenticated, refused or gone); unknown ids are ignored.
    void end(uint64_t id);
    size_t inProgress() const { return by_id_.size(); }
    size_t inProgress(const std::string& source) const;

  private:
    const size_t per_source_, in_all_;
    std::map<uint64_t, std::string> by_id_;  // ids rise with time: oldest first
    std::unordered_map<std::string, std::list<uint64_t>> by_source_;  // oldest first
};

// Failed authentications per source: from the second failure on, the source is turned away
// for a while, doubling up to the longest. The table keeps the most recently failed sources
// and forgets the one that failed longest ago when it is full, or a source after a quiet while.
class AuthBackoff {
  public:
    struct Limits {
        std::chrono::milliseconds first = std::chrono::seconds(1);
        std::chrono::milliseconds longest = std::chrono::seconds(8);
        std::chrono::minutes forget = std::chrono::minutes(10);
        size_t sources = 4096;
    };
    AuthBackoff() : AuthBackoff(Limits{}) {}
    explicit AuthBackoff(const Limits& limits) : limits_(limits) {}

    // How long the source must still wait; zero when it may try.
    std::chrono::milliseconds remaining(const std::string& source, Clock::time_point now) const;
    // A failure: how long the source must now wait.
    std::chrono::milliseconds failed(const std::string& source, Clock::time_point now);
    void succeeded(const std::string& source);
    size_t size() const { return table_.size(); }

  private:
    struct Entry {
        std::string source;
        unsigned count = 0;
        Clock::time_point last, until;
    };
    void forgetQuiet(Clock::time_point now);

    const Limits limits_;
    std::list<Entry> order_;  // least recently failed first
    std::unordered_map<std::string, std::list<Entry>::iterator> table_;
};

}  // namespace ulx::bridge
