#include "support/bridge_support.h"

#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace ulx::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// process_ is built from log_, so log_ has to be declared before it in the class: members are
// initialised in declaration order.
BridgeProgram::BridgeProgram(const std::vector<std::string>& options)
    : process_(
          [&] {
              std::vector<std::string> argv{binPath("ulx_bridge")};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }(),
          log_.file("log")) {
    process_.readUntil("\n", 10);
    const std::string& line = process_.out();
    // Takes the address only from a complete line. If none came in time, address_ stays empty.
    if (line.find('\n') != std::string::npos) address_ = line.substr(0, line.find('\n'));
    process_.closeOutput();
}

BridgeProgram::~BridgeProgram() { process_.stop(5); }

int BridgeProgram::wait(double timeout_s) { return process_.wait(timeout_s); }

int BridgeProgram::signalAndWait(int signal, double timeout_s) {
    // Signalling pid 0 or -1 would reach the whole process group or every process the user may
    // signal, tests included.
    if (process_.pid() <= 0) return -1;
    process_.signal(signal);
    return wait(timeout_s);
}

// Polls the log every 10 ms. The text is looked for before the clock is checked, so even a zero
// timeout looks once.
bool BridgeProgram::waitForLog(const std::string& text, double timeout_s) const {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    while (log().find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

long BridgeProgram::residentKiB() const {
    const std::string status = readFile("/proc/" + std::to_string(process_.pid()) + "/status");
    const size_t at = status.find("VmRSS:");
    // Skips the six characters of "VmRSS:"; strtol then passes over the blanks and stops before
    // the unit. Without such a line the result is 0.
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// ---------------------------------------------------------------------------------------

struct WsClient::Impl {
    // Declared before ws, which is built on it and has to be destroyed first.
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    // True while a read is outstanding. A WebSocket stream allows only one at a time.
    bool reading = false;
    bool have = false;
    // Stays set once a read has failed, and no further read is started after that.
    beast::error_code read_error;
    std::string message;

    // Runs the loop until done() or the time is up.
    template <class Done>
    bool runUntil(Done done, double timeout_s) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            // A loop that has run out of work counts as stopped and would return at once without
            // this restart. The 20 ms slices below let the deadline be checked while nothing
            // happens.
            io.restart();
            io.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void startRead() {
        if (reading || read_error) return;
        reading = true;
        ws.async_read(buffer, [this](const beast::error_code& ec, size_t) {
            reading = false;
            if (ec) {
                read_error = ec;
                return;
            }
            message = beast::buffers_to_string(buffer.data());
            // Without this the next message would be appended to the one just taken.
            buffer.consume(buffer.size());
            have = true;
        });
    }
};

WsClient::WsClient(const std::string& address, const std::string& origin,
                   const std::string& authorization, const std::string& source)
    : impl_(std::make_unique<Impl>()) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return;
    tcp::resolver resolver(impl_->io);
    beast::error_code ec;
    const auto results = resolver.resolve(address.substr(0, colon), address.substr(colon + 1), ec);
    if (ec || results.empty()) return;
    bool done = false;
    beast::error_code result;
    websocket::response_type response;
    const auto upgrade = [&](const beast::error_code& e) {
        if (e) {
            result = e;
            done = true;
            return;
        }
        beast::error_code ignored;
        impl_->ws.next_layer().socket().set_option(tcp::no_delay(true), ignored);
        impl_->ws.set_option(
            websocket::stream_base::decorator([origin, authorization](websocket::request_type& req) {
                if (!origin.empty()) req.set(http::field::origin, origin);
                if (!authorization.empty()) req.set(http::field::authorization, authorization);
            }));
        impl_->ws.async_handshake(response, address, "/", [&](const beast::error_code& h) {
            result = h;
            done = true;
        });
    };
    if (source.empty()) {
        impl_->ws.next_layer().async_connect(
            results, [&](const beast::error_code& e, const tcp::endpoint&) { upgrade(e); });
    } else {
        const tcp::endpoint target = *results.begin();
        auto& socket = impl_->ws.next_layer().socket();
        socket.open(target.protocol(), ec);
        if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
        if (ec) return;
        impl_->ws.next_layer().async_connect(target, upgrade);
    }
    if (!impl_->runUntil([&] { return done; }, 10)) return;
    if (result) {
        refused_status_ = response.result_int();
        const auto retry = response.find(http::field::retry_after);
        if (retry != response.end()) retry_after_ = std::string(retry->value());
        return;
    }
    connected_ = true;
}

WsClient::~WsClient() { close(); }

bool WsClient::send(const std::string& text, double timeout_s) {
    if (!connected_) return false;
    bool done = false;
    beast::error_code result;
    impl_->ws.text(true);
    impl_->ws.async_write(asio::buffer(text), [&](const beast::error_code& ec, size_t) {
        result = ec;
        done = true;
    });
    if (!impl_->runUntil([&] { return done; }, timeout_s)) {
        // A write left pending cannot be taken back: the connection is of no further use.
        beast::error_code ignored;
        impl_->ws.next_layer().socket().close(ignored);
        // Closing the socket makes the pending write finish with an error. Its handler has to run
        // before this call returns, because it writes to the locals above.
        impl_->runUntil([&] { return done; }, 5);
        connected_ = false;
        return false;
    }
    return !result;
}

std::optional<std::string> WsClient::receive(double timeout_s) {
    if (!connected_) return std::nullopt;
    impl_->startRead();
    // On a timeout the read stays pending and a later call takes up its message, so nothing is
    // lost.
    impl_->runUntil([&] { return impl_->have || impl_->read_error; }, timeout_s);
    if (!impl_->have) return std::nullopt;
    impl_->have = false;
    return std::move(impl_->message);
}

std::optional<std::string> WsClient::request(const std::string& text, double timeout_s) {
    // The time covers the request's own sending too: a large one takes a while to go out.
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    if (!send(text, timeout_s)) return std::nullopt;
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        auto m = receive(left);
        if (!m) return std::nullopt;
        const auto j = nlohmann::json::parse(*m, nullptr, false);
        // Messages without a "response" field, or that aren't JSON objects, are dropped while
        // waiting for the answer.
        if (j.is_object() && j.contains("response")) return m;
    }
}

bool WsClient::waitClosed(double timeout_s) {
    if (!connected_) return true;
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    while (!impl_->read_error) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // A closed connection shows only as a failed read, so messages still arriving are read and
        // thrown away.
        receive(left);
    }
    return true;
}

void WsClient::close() {
    if (!connected_) return;
    // Cleared first, so a second call, such as the destructor's after an explicit close, does
    // nothing.
    connected_ = false;
    bool done = false;
    impl_->ws.async_close(websocket::close_code::normal,
                          [&](const beast::error_code&) { done = true; });
    // Waits for the pending read as well as the close, since its handler still writes to Impl.
    impl_->runUntil([&] { return done && !impl_->reading; }, 5);
    beast::error_code ignored;
    impl_->ws.next_layer().socket().close(ignored);
}

}  // namespace ulx::testing
