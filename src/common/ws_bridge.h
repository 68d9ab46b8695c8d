// The websocket side of a bridged Port: the connection to the bridge server that owns the
// device, run by a worker thread, and the three queues through which the caller's thread
// meets it (received bytes, requests to send, responses). Every wait wakes as soon as its
// condition holds; only its time-out is fixed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace ulx {

// JSON as the bridge protocol writes it: ", " between items, ": " after keys, true/false,
// non-ASCII characters escaped as \uXXXX.
std::string bridgeJsonText(const nlohmann::ordered_json& value);
// {"action": <action>, "params": <params>}
std::string bridgeRequestText(const std::string& action, const nlohmann::ordered_json& params);

// A bridge address ("host", "host:port", "[v6]:port", optionally with a path) as a ws:// URI.
struct BridgeAddress {
    std::string host;         // name or address, without brackets
    std::string port = "80";  // TCP port (ws:// default when none is given)
    std::string host_field;   // the Host header: the address text as given
    std::string target = "/";
    bool valid = false;
};
BridgeAddress parseBridgeAddress(const std::string& text);

// One message from the bridge server, taken apart: the whole message when it answers a
// request ("response"), the bytes it carries when it brings received data ("action" with
// "params"/"buff"), and, when it is unusable, why. A response is kept even when the data part
// of the same message is unusable.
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

class WsBridge {
  public:
    static constexpr double kSocketWait = 3.0;   // websocket up, before a request
    static constexpr double kInfoTimeout = 3.0;  // connection and answer of a host info query
    static constexpr size_t kMaxMessage = 16 * 1024 * 1024;

    WsBridge(std::string device, std::string address);
    ~WsBridge();
    WsBridge(const WsBridge&) = delete;
    WsBridge& operator=(const WsBridge&) = delete;

    // Starts the worker when none runs; it connects at once.
    void startWorker();
    // Ends the worker (closing the websocket) and forgets it. Returns once the thread ended.
    void stopWorker();
    bool workerRunning() const { return worker_ != nullptr; }
    bool socketUp() const { return up_.load(); }

    // Sends one request and waits for the next response. `shown` is the text the logs show
    // (the request with any secret masked).
    BridgeOutcome request(const std::string& text, const std::string& shown,
                          double response_timeout);

    size_t receivedSize() const;
    // Waits until at least n bytes are queued (at most timeout seconds), then takes them and
    // up to max in all of what has arrived. Nothing on time-out; the queue is left as it was.
    std::optional<Bytes> takeReceived(size_t n, size_t max, double timeout);

    // The bridge's list of port records (the value of "info"), on a connection of its own.
    static std::optional<nlohmann::json> hostInfo(const std::string& address);

    const std::string& device() const { return device_; }
    const std::string& address() const { return address_; }

  private:
    struct Worker;
    friend struct Worker;
    struct Pending {
        std::string text;
        std::string shown;
    };

    void setUp(bool up);
    std::optional<Pending> popRequest();

    const std::string device_;
    const std::string address_;

    std::atomic<bool> up_{false};
    std::atomic<bool> stop_{false};
    std::mutex up_mutex_;
    std::condition_variable up_cv_;

    mutable std::mutex received_mutex_;
    std::condition_variable received_cv_;
    std::deque<uint8_t> received_;

    std::mutex requests_mutex_;
    std::deque<Pending> requests_;

    std::mutex responses_mutex_;
    std::condition_variable responses_cv_;
    std::deque<nlohmann::json> responses_;

    std::unique_ptr<Worker> worker_;
};

}  // namespace ulx
