/*
 * Hides whether a connection is plain or under TLS behind a virtual interface, so that calling
 * code needs no stream type. The constructor chosen fixes the kind for the object's life, and each
 * public call then goes through impl_ to a template written over the concrete stream. Because
 * virtual functions cannot be templates, buffers arrive as vectors and completion handlers as
 * move-only wrappers.
 */
#include "transport/byte_stream.h"

#include <boost/asio/post.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace ulx {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct ByteStream::Impl {
    virtual ~Impl() = default;
    virtual beast::tcp_stream& tcp() = 0;
    virtual SSL* tlsHandle() = 0;
    virtual void handshake(asio::ssl::stream_base::handshake_type type, Done done) = 0;
    virtual void readSome(std::vector<asio::mutable_buffer> buffers, Transferred done) = 0;
    virtual void writeSome(std::vector<asio::const_buffer> buffers, Transferred done) = 0;
    virtual void asyncTeardown(beast::role_type role, Done done) = 0;
    virtual void teardown(beast::role_type role, ErrorCode& ec) = 0;
};

// One body serves both streams; where they differ, if constexpr drops the branch that would not
// compile for the other type.
template <class Stream>
struct ByteStream::Kind : ByteStream::Impl {
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    template <class... Args>
    explicit Kind(Args&&... args) : stream(std::forward<Args>(args)...) {}

    beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream); }
    SSL* tlsHandle() override {
        if constexpr (kTls)
            return stream.native_handle();
        else
            return nullptr;
    }
    void handshake(asio::ssl::stream_base::handshake_type type, Done done) override {
        if constexpr (kTls) {
            stream.async_handshake(type, std::move(done));
        } else {
            // Posted instead of called here, so the handler does not run before the starting call
            // returns, just as with a real handshake.
            asio::post(stream.get_executor(),
                       [done = std::move(done)]() mutable { done(ErrorCode{}); });
        }
    }
    // The vector holds only pointers and sizes; the memory behind it must stay valid until done
    // runs.
    void readSome(std::vector<asio::mutable_buffer> buffers, Transferred done) override {
        stream.async_read_some(buffers, std::move(done));
    }
    void writeSome(std::vector<asio::const_buffer> buffers, Transferred done) override {
        stream.async_write_some(buffers, std::move(done));
    }
    void asyncTeardown(beast::role_type role, Done done) override {
        if (role == beast::role_type::client) {
            // The client does not wait for the server to end the connection: after a close
            // handshake nothing more is wanted, and after a protocol fault a server that stays
            // silent would hold the client until a keep-alive gave up.
            ErrorCode ignored;
            // Shutdown fails if the peer has already gone; the error changes nothing, as the
            // socket is closed next.
            tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            tcp().close();
            return asio::post(stream.get_executor(),
                              [done = std::move(done)]() mutable { done(ErrorCode{}); });
        }
        using beast::websocket::async_teardown;
        // The call is unqualified so that argument-dependent lookup can add the overload for the
        // stream's own type.
        async_teardown(role, stream, std::move(done));
    }
    void teardown(beast::role_type role, ErrorCode& ec) override {
        using beast::websocket::teardown;
        // Without the using-declaration, the name would resolve to this member itself and stop the
        // lookup of the free functions. Both roles come here; the client shortcut above exists
        // only in the asynchronous form.
        teardown(role, stream, ec);
    }

    Stream stream;
};

ByteStream::ByteStream(asio::ip::tcp::socket socket)
    : impl_(std::make_unique<Kind<beast::tcp_stream>>(std::move(socket))) {}

ByteStream::ByteStream(asio::ip::tcp::socket socket, asio::ssl::context& tls)
    : impl_(std::make_unique<Kind<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), tls)) {}

// Defaulted here because destroying impl_ needs the complete Impl. A moved-from object has a null
// impl_, so calling its other methods is not allowed.
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream::executor_type ByteStream::get_executor() noexcept { return impl_->tcp().get_executor(); }
beast::tcp_stream& ByteStream::tcp() { return impl_->tcp(); }
SSL* ByteStream::tlsHandle() { return impl_->tlsHandle(); }

void ByteStream::asyncHandshake(asio::ssl::stream_base::handshake_type type, Done done) {
    impl_->handshake(type, std::move(done));
}
void ByteStream::readSome(std::vector<asio::mutable_buffer> buffers, Transferred done) {
    impl_->readSome(std::move(buffers), std::move(done));
}
void ByteStream::writeSome(std::vector<asio::const_buffer> buffers, Transferred done) {
    impl_->writeSome(std::move(buffers), std::move(done));
}
void ByteStream::asyncTeardown(beast::role_type role, Done done) {
    impl_->asyncTeardown(role, std::move(done));
}
void ByteStream::teardown(beast::role_type role, ErrorCode& ec) { impl_->teardown(role, ec); }

}  // namespace ulx
