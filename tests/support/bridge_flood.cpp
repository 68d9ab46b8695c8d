#include "support/bridge_flood.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace ulx::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

enum class Kind { idle, slow_header, wrong_token };

// Made again this long after the bridge let it go: a loop, not a spin.
constexpr auto kAgain = std::chrono::milliseconds(50);
constexpr auto kHeaderPace = std::chrono::milliseconds(500);

struct Counters {
    std::atomic<size_t> connections{0}, refusals{0};
    std::vector<std::atomic<bool>> made;
    explicit Counters(size_t n) : made(n) {}
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(asio::io_context& io, ssl::context* tls, tcp::endpoint target,
               asio::ip::address source, Kind kind, size_t index, Counters& counters)
        : io_(io),
          tls_ctx_(tls),
          target_(target),
          source_(source),
          kind_(kind),
          index_(index),
          counters_(counters),
          timer_(io) {}

    void start() {
        ++round_;
        tls_.reset();
        socket_.emplace(io_);
        error_code ec;
        socket_->open(tcp::v4(), ec);
        if (!ec) socket_->bind(tcp::endpoint(source_, 0), ec);
        if (ec) return again();
        socket_->async_connect(target_, [self = shared_from_this(), r = round_](error_code e) {
            if (r != self->round_) return;
            if (e) return self->again();
            self->connected();
        });
    }

  private:
    void connected() {
        ++counters_.connections;
        counters_.made[index_] = true;
        if (kind_ == Kind::idle) return waitForEnd();
        if (!tls_ctx_) return speak();
        tls_.emplace(std::move(*socket_), *tls_ctx_);
        tls_->async_handshake(ssl::stream_base::client,
                              [self = shared_from_this(), r = round_](error_code e) {
                                  if (r != self->round_) return;
                                  if (e) return self->again();
                                  self->speak();
                              });
    }

    template <class Handler>
    void write(std::string text, Handler handler) {
        auto buffer = std::make_shared<std::string>(std::move(text));
        auto done = [buffer, handler](error_code e, size_t) { handler(e); };
        if (tls_) return asio::async_write(*tls_, asio::buffer(*buffer), done);
        asio::async_write(*socket_, asio::buffer(*buffer), done);
    }

    template <class Handler>
    void readSome(Handler handler) {
        auto done = [handler](error_code e, size_t n) { handler(e, n); };
        if (tls_) return tls_->async_read_some(asio::buffer(in_), done);
        socket_->async_read_some(asio::buffer(in_), done);
    }

    void speak() {
        std::string request = "GET / HTTP/1.1\r\nHost: bridge\r\n";
        if (kind_ == Kind::wrong_token) {
            request +=
                "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Authorization: Bearer not-the-token\r\n\r\n";
        }
        answer_.clear();
        write(request, [self = shared_from_this(), r = round_](error_code e) {
            if (r != self->round_) return;
            if (e) return self->again();
            if (self->kind_ == Kind::slow_header) self->nextHeader();
            self->waitForEnd();
        });
    }

    void nextHeader() {
        timer_.expires_after(kHeaderPace);
        timer_.async_wait([self = shared_from_this(), r = round_](error_code e) {
            if (e || r != self->round_) return;
            self->write("X-Slow: 1\r\n", [self, r](error_code e2) {
                if (r != self->round_) return;
                if (e2) return self->again();
                self->nextHeader();
            });
        });
    }

    // Reads what the bridge says until it ends the connection; then again.
    void waitForEnd() {
        readSome([self = shared_from_this(), r = round_](error_code e, size_t n) {
            if (r != self->round_) return;
            if (self->answer_.size() < 64) self->answer_.append(self->in_.data(), n);
            if (!e) return self->waitForEnd();
            if (self->answer_.rfind("HTTP/1.1 4", 0) == 0 ||
                self->answer_.rfind("HTTP/1.1 5", 0) == 0)
                ++self->counters_.refusals;
            self->again();
        });
    }

    void again() {
        const uint64_t r = ++round_;
        timer_.cancel();
        error_code ignored;
        if (tls_) tls_->next_layer().close(ignored);
        if (socket_) socket_->close(ignored);
        timer_.expires_after(kAgain);
        timer_.async_wait([self = shared_from_this(), r](error_code e) {
            if (e || r != self->round_) return;
            self->start();
        });
    }

    asio::io_context& io_;
    ssl::context* tls_ctx_;
    const tcp::endpoint target_;
    const asio::ip::address source_;
    const Kind kind_;
    const size_t index_;
    Counters& counters_;
    std::optional<tcp::socket> socket_;
    std::optional<ssl::stream<tcp::socket>> tls_;
    asio::steady_timer timer_;
    std::array<char, 512> in_{};
    std::string answer_;
    uint64_t round_ = 0;
};

}  // namespace

struct BridgeFlood::Impl {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    Counters counters;
    std::vector<std::shared_ptr<Connection>> connections;
    std::thread thread;
    explicit Impl(size_t n) : counters(n) {}
};

BridgeFlood::BridgeFlood(const std::string& address, const FloodMix& mix)
    : impl_(std::make_unique<Impl>(mix.idle + mix.slow_header + mix.wrong_token)) {
    const size_t colon = address.rfind(':');
    const tcp::endpoint target(asio::ip::make_address(address.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
    impl_->tls.set_verify_mode(ssl::verify_none);
    size_t index = 0;
    const auto add = [&](Kind kind, size_t count) {
        for (size_t i = 0; i < count; ++i, ++index) {
            const asio::ip::address_v4 source(
                asio::ip::address_v4::bytes_type{127, static_cast<unsigned char>(mix.first_octet),
                                                 static_cast<unsigned char>(index / 250),
                                                 static_cast<unsigned char>(index % 250 + 2)});
            impl_->connections.push_back(
                std::make_shared<Connection>(impl_->io, mix.tls ? &impl_->tls : nullptr, target,
                                             source, kind, index, impl_->counters));
        }
    };
    add(Kind::idle, mix.idle);
    add(Kind::slow_header, mix.slow_header);
    add(Kind::wrong_token, mix.wrong_token);
    impl_->work.emplace(impl_->io.get_executor());
    for (auto& c : impl_->connections) asio::post(impl_->io, [c] { c->start(); });
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

BridgeFlood::~BridgeFlood() {
    impl_->io.stop();
    impl_->thread.join();
}

bool BridgeFlood::waitAllConnected(double timeout_s) const {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        bool all = true;
        for (const auto& m : impl_->counters.made) all = all && m;
        if (all) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

size_t BridgeFlood::connections() const { return impl_->counters.connections; }
size_t BridgeFlood::refusals() const { return impl_->counters.refusals; }

}  // namespace ulx::testing
