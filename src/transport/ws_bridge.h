// The websocket side of a bridged Port: the connection to the bridge server that owns the
// device, and what the caller meets there (received bytes, requests to send, the answer
// awaited). The connection's event loop runs on the caller's own thread while it waits for
// something of the bridge, so that an exchange costs no hand-over between threads; while the
// caller is away, a keeper thread serves the loop now and then (keep-alive pings, data that
// comes). Every wait ends as soon as its condition holds or the connection ends; only its
// time-out is fixed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/bounded_json.h"
#include "base/bytes.h"

namespace ulx {

// JSON as the bridge protocol writes it: ", " between items, ": " after keys, true/false,
// non-ASCII characters escaped as \uXXXX.
std::string bridgeJsonText(const nlohmann::ordered_json& value);
// {"action": <action>, "params": <params>}
std::string bridgeRequestText(const std::string& action, const nlohmann::ordered_json& params);
// The write request of the bytes to the device, as bridgeRequestText writes it, made without a
// tree: it goes out for every write. `device` is the name as bridgeJsonText writes it (quoted);
// the bytes from redact_offset on (redact_len of them) are written as "**".
std::string bridgeWriteText(const std::string& device, const Bytes& data, size_t redact_offset = 0,
                            size_t redact_len = 0);

// A bridge address ("host", "host:port", "[v6]:port", optionally with a path, optionally
// after "ws://" or "wss://"). Without a scheme it is plain ws://.
struct BridgeAddress {
    std::string host;         // name or address, without brackets
    std::string port = "80";  // TCP port (the scheme's default when none is given)
    std::string host_field;   // the Host header: the address text as given
    std::string target = "/";
    bool tls = false;  // wss://
    bool valid = false;
    std::string problem;  // why it is not valid, in words
};
BridgeAddress parseBridgeAddress(const std::string& text);
// The URI the logs show: the address as given when it has a scheme, else "ws://" + it.
std::string bridgeUri(const std::string& address);

// What every bridge connection of this process presents and trusts: the token sent as
// "Authorization: Bearer <token>" on the upgrade (none when empty), and the certificates a
// wss:// bridge must be signed by (a PEM file; the system's trust store when empty). Returns
// why the certificate file cannot be used, or empty.
std::string setBridgeCredentials(const std::string& token, const std::string& ca_file);

// One message from the bridge server, taken apart: the whole message when it answers a
// request ("response"), the bytes it carries when it brings received data ("action" with
// "params"/"buff"), and, when it is unusable, why. A response is kept even when the data part
// of the same message is unusable. A message nested deeper than the protocol ever is
// is refused before any of it is built.
struct BridgeMessage {
    std::optional<nlohmann::json> response;
    Bytes received;
    std::string error;  // empty when the message is usable
};
BridgeMessage parseBridgeMessage(const std::string& text);

struct BridgeOutcome {
    bool done = false;
    std::optional<nlohmann::json> response;
};

// The answer of a host info query: the port list, or why there is none (a refusal, an
// unusable answer, no connection, no answer in time).
struct BridgeHostInfo {
    std::optional<nlohmann::json> info;
    std::string refused;
};

class WsBridge {
  public:
    static constexpr double kSocketWait = 3.0;   // websocket up, before a request
    static constexpr double kInfoTimeout = 3.0;  // connection and answer of a host info query
    // A bridge quiet this long is pinged; one quiet for twice this is given up.
    static constexpr double kKeepAlive = 20.0;
    // What a bridge sends at most: a data message carries one device read (4 KiB, some 20 KiB
    // of text), a host info answer one record per served port.
    static constexpr size_t kMaxMessage = 64 * 1024;
    // Nesting of a bridge message: {"info": [{...}]} is three levels.
    static constexpr int kMaxDepth = kBridgeMessageMaxDepth;
    // Received bytes nobody reads, and answers to no request, end the connection beyond these.
    static constexpr size_t kMaxReceived = 4 * 1024 * 1024;
    static constexpr size_t kMaxUnsolicited = 64;

    WsBridge(std::string device, std::string address);
    ~WsBridge();
    WsBridge(const WsBridge&) = delete;
    WsBridge& operator=(const WsBridge&) = delete;

    // Starts the worker when none runs; it starts connecting at once.
    void startWorker();
    // Ends the worker (closing the websocket) and forgets it. Returns once its loop and its
    // keeper ended.
    void stopWorker();
    bool workerRunning() const { return worker_ != nullptr; }
    bool socketUp() const { return up_.load(); }

    // Sends one request and waits for its answer. Answers come in the order of the requests:
    // one that comes after its request gave up is dropped. `shown` is the text the logs show
    // (the request with any secret masked).
    BridgeOutcome request(const std::string& action, const std::string& text,
                          const std::string& shown, double response_timeout);

    // What has arrived by now (the loop is served first, without waiting).
    size_t receivedSize();
    // Waits until at least n bytes are queued (at most timeout seconds), then takes them and
    // up to max in all of what has arrived. Nothing on time-out, or when the connection ends
    // while the wait is under way; the queue is left as it was.
    std::optional<Bytes> takeReceived(size_t n, size_t max, double timeout);

    // The bridge's list of port records (the value of "info"), on a connection of its own.
    static std::optional<nlohmann::json> hostInfo(const std::string& address);
    static BridgeHostInfo queryHostInfo(const std::string& address);

    // Tests shorten the keep-alive time (for every connection of the process).
    static void setKeepAliveForTests(double seconds);

    const std::string& device() const { return device_; }
    const std::string& address() const { return address_; }

  private:
    struct Worker;
    friend struct Worker;
    struct Pending {
        uint64_t id;
        std::string action;
        std::string text;
        std::string shown;
    };

    void setUp();
    // The worker's connection is over: every wait ends.
    void connectionEnded();
    std::optional<Pending> popRequest();
    // Serves the event loop on this thread until `done` holds (true) or the deadline passes
    // (false). Once the loop is over, a condition that does not hold takes the time left, as
    // a wait on a quiet line does. loop_mutex_ is held.
    template <class Condition>
    bool serveUntil(std::chrono::steady_clock::time_point deadline, Condition done);
    void keep();
    void stopKeeper();

    const std::string device_;
    const std::string address_;

    std::atomic<bool> up_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> stop_{false};

    // Held by whichever thread serves the event loop; everything below it is touched only
    // under it.
    std::mutex loop_mutex_;
    std::deque<uint8_t> received_;
    std::deque<Pending> requests_;
    uint64_t last_id_ = 0;
    // The request whose caller waits (0: none), and its answer once it came.
    uint64_t waiting_ = 0;
    std::optional<nlohmann::json> answer_;
    std::unique_ptr<Worker> worker_;

    // The keeper: wakes now and then and serves the loop when nobody else does.
    std::mutex keeper_mutex_;
    std::condition_variable keeper_cv_;
    bool keeper_stop_ = false;
    std::thread keeper_;
};

}  // namespace ulx
