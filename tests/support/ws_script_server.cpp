/*
 * Accepts websocket connections on a loopback port and answers them through a callback supplied by
 * the test. One acceptor thread gives each connection its own thread, which does the handshake,
 * then reads a message, records it and calls the script, until a read fails or the script ends the
 * connection. Counters, messages, socket numbers and thread handles sit in one shared State under
 * its mutex, which is released before the script runs. The destructor shuts the sockets down to
 * wake the blocked calls, then joins the acceptor before the connection threads.
 */
#include "support/ws_script_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

namespace ulx::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct ScriptedBridge::State {
    OnMessage on_message;
    asio::io_context io;
    // Built from io, so it has to stay declared after it.
    tcp::acceptor acceptor{io};
    uint16_t port = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> messages;
    std::vector<int> fds;  // connections, to unblock their reads at the end
    std::vector<std::thread> threads;
    // Counts TCP accepts, so a client whose websocket handshake then fails is included, here and
    // in ended.
    int accepted = 0;
    int ended = 0;
    int pings = 0;
    int pongs = 0;
    bool stopping = false;
};

namespace {

class Connection : public ScriptedBridge::Conn {
  public:
    Connection(ScriptedBridge::State& state, tcp::socket socket)
        : state_(state), ws_(std::move(socket)) {}
    websocket::stream<tcp::socket>& ws() { return ws_; }
    bool gone() const { return gone_; }

    void send(const std::string& text) override {
        if (gone_) return;
        beast::error_code ec;
        ws_.text(true);
        ws_.write(asio::buffer(text), ec);
        if (ec) gone_ = true;
    }
    // Messages that arrive while the closing read loop runs are discarded: they reach neither
    // messages nor the script. The loop ends on the read error that also reports a completed
    // handshake.
    void close() override {
        if (gone_) return;
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
        // Wait for the client's side of the handshake.
        beast::flat_buffer b;
        while (!ec) ws_.read(b, ec);
        gone_ = true;
    }
    void sendRaw(const std::string& bytes) override {
        if (gone_) return;
        beast::error_code ec;
        asio::write(ws_.next_layer(), asio::buffer(bytes), ec);
        if (ec) gone_ = true;
    }
    void ping() override {
        if (gone_) return;
        beast::error_code ec;
        ws_.ping({}, ec);
        if (ec) gone_ = true;
    }
    // Tests closed_ rather than gone_, because a connection that failed or was closed politely
    // still has a socket to release. The connection's thread calls this again after a script did,
    // and the second call does nothing.
    void drop() override {
        if (closed_) return;
        closed_ = true;
        {
            // Forgotten before it is closed: its number may be reused at once.
            std::lock_guard<std::mutex> lock(state_.mutex);
            auto& fds = state_.fds;
            fds.erase(std::remove(fds.begin(), fds.end(), ws_.next_layer().native_handle()),
                      fds.end());
        }
        beast::error_code ec;
        // With a linger time of zero, the close resets the connection instead of ending it in
        // TCP's orderly way.
        ws_.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
        ws_.next_layer().close(ec);
        gone_ = true;
    }

  private:
    ScriptedBridge::State& state_;
    websocket::stream<tcp::socket> ws_;
    bool gone_ = false;
    bool closed_ = false;
};

}  // namespace

ScriptedBridge::ScriptedBridge(OnMessage on_message) : state_(std::make_shared<State>()) {
    state_->on_message = std::move(on_message);
    // Port 0 lets the kernel pick a free port, which is read back below before the thread starts,
    // so port needs no lock.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    acceptor_thread_ = std::thread([s = state_] {
        for (;;) {
            tcp::socket socket(s->io);
            beast::error_code ec;
            s->acceptor.accept(socket, ec);
            // Taken before stopping is tested: either the socket is in fds before the destructor
            // walks that list, or the destructor came first and the socket is given up here. No
            // connection thread can be left blocked in a read.
            std::lock_guard<std::mutex> lock(s->mutex);
            if (ec || s->stopping) return;
            ++s->accepted;
            s->fds.push_back(socket.native_handle());
            s->threads.emplace_back([s, sock = std::move(socket)]() mutable {
                Connection conn(*s, std::move(sock));
                beast::error_code e;
                // Runs inside a read on this connection's thread and takes the mutex, so no read
                // may be made with the mutex held.
                conn.ws().control_callback([s](websocket::frame_type kind, beast::string_view) {
                    std::lock_guard<std::mutex> lock(s->mutex);
                    if (kind == websocket::frame_type::ping) ++s->pings;
                    if (kind == websocket::frame_type::pong) ++s->pongs;
                });
                conn.ws().accept(e);
                while (!e && !conn.gone()) {
                    beast::flat_buffer buffer;
                    conn.ws().read(buffer, e);
                    if (e) break;
                    const std::string text = beast::buffers_to_string(buffer.data());
                    {
                        std::lock_guard<std::mutex> lock(s->mutex);
                        s->messages.push_back(text);
                    }
                    // Called without the lock, since drop() takes the same mutex. The message is
                    // already recorded, so a test that sees the answer also finds the request in
                    // messages().
                    s->on_message(conn, text);
                }
                // Comes before the count, so that waitEnded() returning true means the sockets of
                // the counted connections are closed.
                conn.drop();
                std::lock_guard<std::mutex> lock(s->mutex);
                ++s->ended;
                s->cv.notify_all();
            });
        }
    });
}

ScriptedBridge::~ScriptedBridge() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
        for (int fd : state_->fds) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_thread_.join();
    {
        // The acceptor has ended, so no thread can be added now. The joins happen outside the lock
        // because each ending thread needs it.
        std::lock_guard<std::mutex> lock(state_->mutex);
        threads.swap(state_->threads);
    }
    for (auto& t : threads) t.join();
}

std::string ScriptedBridge::address() const { return "127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> ScriptedBridge::messages() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->messages;
}

int ScriptedBridge::accepted() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->accepted;
}

int ScriptedBridge::pings() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->pings;
}

int ScriptedBridge::pongs() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->pongs;
}

// n counts from the server's start, not from this call, so a total already reached returns at
// once.
bool ScriptedBridge::waitEnded(int n, double timeout_s) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                               [&] { return state_->ended >= n; });
}

std::string ScriptedBridge::response(const std::string& action, bool done) {
    return "{\"response\": \"" + action + "\", \"done\": " + (done ? "true" : "false") + "}";
}

std::string ScriptedBridge::data(const std::vector<int>& values) {
    std::string list;
    for (int v : values) list += (list.empty() ? "" : ", ") + std::to_string(v);
    return "{\"action\": \"data\", \"params\": {\"buff\": [" + list + "]}}";
}

// A mask must be four bytes, and the payload at most 65535, as the longer length form is not
// written. frame(1, "hi") gives 81 02 68 69; a 200-byte payload has the length bytes 7E 00 C8.
std::string ScriptedBridge::frame(int opcode, const std::string& payload, const std::string& mask) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    const char masked = mask.empty() ? 0 : static_cast<char>(0x80);
    if (payload.size() < 126) {
        out += static_cast<char>(masked | static_cast<char>(payload.size()));
    } else {
        out += static_cast<char>(masked | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    out += mask;
    for (size_t i = 0; i < payload.size(); ++i)
        out += mask.empty() ? payload[i] : static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

std::string ScriptedBridge::actionOf(const std::string& message) {
    // Parsing without exceptions turns bad JSON into a value that is not an object, so it ends in
    // "" below.
    const auto j = nlohmann::json::parse(message, nullptr, false);
    if (!j.is_object() || !j.contains("action") || !j["action"].is_string()) return "";
    return j["action"].get<std::string>();
}

}  // namespace ulx::testing
