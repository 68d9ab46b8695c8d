// A TCP connection, plain or under TLS, behind one stream type. The websocket layer stacked on
// it is compiled once for both kinds of connection, and the TLS layer's operations once for the
// whole program, instead of a full websocket stack per kind in every file that holds one.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace ulx {

class ByteStream {
  public:
    using executor_type = boost::asio::any_io_executor;
    using ErrorCode = boost::system::error_code;

    // A completion handler behind one type. Like the handlers the websocket layer passes down,
    // it can be moved but not copied; it is called at most once.
    template <class... Args>
    class Handler {
      public:
        Handler() = default;
        template <class H, class = std::enable_if_t<!std::is_same_v<std::decay_t<H>, Handler>>>
        Handler(H&& h) : call_(std::make_unique<Held<std::decay_t<H>>>(std::forward<H>(h))) {}
        void operator()(Args... args) {
            auto call = std::move(call_);
            call->invoke(args...);
        }

      private:
        struct Call {
            virtual ~Call() = default;
            virtual void invoke(Args... args) = 0;
        };
        template <class H>
        struct Held : Call {
            explicit Held(H&& h) : handler(std::move(h)) {}
            explicit Held(const H& h) : handler(h) {}
            void invoke(Args... args) override { std::move(handler)(args...); }
            H handler;
        };
        std::unique_ptr<Call> call_;
    };
    using Transferred = Handler<const ErrorCode&, std::size_t>;
    using Done = Handler<const ErrorCode&>;

    // A connection over the socket, plain or under TLS with the context.
    explicit ByteStream(boost::asio::ip::tcp::socket socket);
    ByteStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);
    ByteStream(ByteStream&&) noexcept;
    ~ByteStream();

    executor_type get_executor() noexcept;
    // The TCP stream at the bottom: its socket, its time limits.
    boost::beast::tcp_stream& tcp();
    // The TLS connection, or nullptr for a plain one.
    SSL* tlsHandle();
    // The TLS handshake; a plain connection completes at once.
    void asyncHandshake(boost::asio::ssl::stream_base::handshake_type type, Done done);

    template <class Buffers, class H>
    void async_read_some(const Buffers& buffers, H&& handler) {
        readSome(sequence<boost::asio::mutable_buffer>(buffers), Transferred(std::forward<H>(handler)));
    }
    template <class Buffers, class H>
    void async_write_some(const Buffers& buffers, H&& handler) {
        writeSome(sequence<boost::asio::const_buffer>(buffers), Transferred(std::forward<H>(handler)));
    }

    // Ends the connection under a closed websocket (TLS close notify, then the socket).
    void asyncTeardown(boost::beast::role_type role, Done done);
    void teardown(boost::beast::role_type role, ErrorCode& ec);

  private:
    template <class Buffer, class Buffers>
    static std::vector<Buffer> sequence(const Buffers& buffers) {
        std::vector<Buffer> out;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it)
            out.push_back(Buffer(*it));
        return out;
    }
    void readSome(std::vector<boost::asio::mutable_buffer> buffers, Transferred done);
    void writeSome(std::vector<boost::asio::const_buffer> buffers, Transferred done);

    struct Impl;
    template <class Stream>
    struct Kind;
    std::unique_ptr<Impl> impl_;
};

// Found by the websocket layer when it closes the connection.
template <class H>
void async_teardown(boost::beast::role_type role, ByteStream& stream, H&& handler) {
    stream.asyncTeardown(role, ByteStream::Done(std::forward<H>(handler)));
}
inline void teardown(boost::beast::role_type role, ByteStream& stream,
                     boost::system::error_code& ec) {
    stream.teardown(role, ec);
}
// Found by the websocket layer when a time limit ends the connection.
inline void beast_close_socket(ByteStream& stream) { stream.tcp().close(); }

}  // namespace ulx
