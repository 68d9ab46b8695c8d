// ulx_bridge: serves this machine's serial devices to ulx_cpc over websocket
// (ulx_cpc ... -d <device>@<host>:<port>).
#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <iostream>
#include <optional>

#include "bridge_server.h"
#include "console/logging.h"
#include "platform/interrupts.h"
#include "platform/secret_file.h"

namespace {

namespace asio = boost::asio;

// Longest wait for clients after a stop signal, counted from the signal itself: one that arrives
// at 10 s ends the loop at the first check from 13 s on, whoever is still connected.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

// Only settleAccess and the option parser see these; the server gets the outcome as options.token.
struct AccessOptions {
    std::string token_file;
    bool no_auth = false;
};

// Takes a literal address only: a host name such as "localhost" does not parse and counts as not
// loopback, so main warns about it like any outside address.
bool isLoopback(const std::string& address) {
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

// Reads the token and checks that the listen address and the access options agree; false with
// the reason when the bridge must not start.
bool settleAccess(ulx::bridge::Options& options, const AccessOptions& access, std::string& why) {
    // Tested first, because the token branch below returns before no_auth would be looked at.
    if (!access.token_file.empty() && access.no_auth) {
        why = "--token-file and --no-auth exclude each other";
        return false;
    }
    if (!access.token_file.empty()) {
        const auto token = ulx::readTokenFile(access.token_file, "token file", &why);
        if (!token) return false;
        options.token = *token;
        return true;
    }
    boost::system::error_code ec;
    asio::ip::make_address(options.listen, ec);
    // An address that cannot be used at all is reported when it is listened on.
    if (!ec && !isLoopback(options.listen) && !access.no_auth) {
        why = "listening on " + options.listen +
              " offers the served devices to other hosts: give --token-file FILE (or --no-auth "
              "to serve them to anyone)";
        return false;
    }
    // options.token stays empty here, which means that no client is asked for one.
    return true;
}

struct LogOptions {
    std::string level = "INFO";
    std::string file;
    std::string format = ulx::log::kDefaultFormat;
};

// Binds each option to a field by reference, so the three structs must outlive app.parse(). A
// field whose option is not given keeps its initializer as the default.
void addOptions(CLI::App& app, ulx::bridge::Options& options, AccessOptions& access,
                LogOptions& log) {
    app.add_option("--listen", options.listen,
                   "Address to listen on (default 127.0.0.1: this machine only)");
    app.add_option("--port", options.port, "TCP port (default 8765; 0 picks a free one)");
    app.add_option("--allow", options.allow,
                   "Also serve this device (e.g. a pseudo-terminal); repeatable. Without it "
                   "only the devices that serial-port enumeration lists are served");
    app.add_option("--allow-origin", options.allow_origin,
                   "Let web pages of this origin connect (e.g. http://localhost:3000); "
                   "repeatable. Connections with any other Origin header are refused");
    app.add_option("--max-clients", options.max_clients, "Clients connected at once (default 8)")
        ->check(CLI::Range(1, 1024));
    app.add_option("--max-message", options.max_message,
                   "Largest request accepted, in bytes (default 65536)")
        ->check(CLI::Range(256, 16 * 1024 * 1024));
    app.add_option("--token-file", access.token_file,
                   "Require every client to present the token kept in this file "
                   "(Authorization: Bearer); the file must not be readable by others");
    app.add_flag("--no-auth", access.no_auth,
                 "Serve clients without a token on an address other hosts reach");
    auto* cert = app.add_option("--tls-cert", options.tls_cert,
                                "Serve wss:// (TLS 1.2 or later) with this PEM certificate "
                                "(chain)");
    auto* key = app.add_option("--tls-key", options.tls_key, "The PEM private key of --tls-cert");
    // Each needs the other, so giving one alone is a parse error and main ends with status 2
    // before any server is made.
    cert->needs(key);
    key->needs(cert);
    app.add_option("--debug", log.level, "Log level (default INFO)")
        ->check(CLI::IsMember(
            {"CRITICAL", "FATAL", "ERROR", "WARN", "WARNING", "INFO", "DEBUG", "NOTSET"}));
    app.add_option("--debug_filename", log.file, "Append the log to this file (default stderr)");
    app.add_option("--debug_format", log.format, "Log record format");
}

// Runs the server until SIGINT or SIGTERM; then it stops taking requests and the loop ends once
// every client is idle, or after the grace time.
void serveUntilSignalled(asio::io_context& io, ulx::bridge::Server& server) {
    asio::signal_set signals(io, ulx::platform::interruptSignal(),
                             ulx::platform::terminateSignal());
    asio::steady_timer ticker(io);
    // Has no meaningful value until the signal handler sets it, which it does before the first
    // waitIdle().
    std::chrono::steady_clock::time_point deadline;
    // A named std::function, so that the timer's handler can call it again. It captures locals by
    // reference, which holds because handlers run only inside io.run() below.
    std::function<void()> waitIdle = [&] {
        // Checked every 20 ms. io.stop() makes run() return even with work still pending, such as
        // a connection that did not close in time.
        if (server.idle() || std::chrono::steady_clock::now() >= deadline) return io.stop();
        ticker.expires_after(std::chrono::milliseconds(20));
        ticker.async_wait([&](const boost::system::error_code&) { waitIdle(); });
    };
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        // An error means that the wait was cancelled, not that a signal came.
        if (ec) return;
        ulx::log::info("signal %d: stopping", signal);
        deadline = std::chrono::steady_clock::now() + kShutdownGrace;
        // Comes before the first idle check, so that no new client is accepted while the old ones
        // finish. The wait is not renewed: a second signal does not shorten the grace time.
        server.shutdown();
        waitIdle();
    });
    ulx::platform::ignoreBrokenPipes();
    // The pending signal wait counts as work, so the loop keeps running even with no client
    // connected.
    io.run();
}

}  // namespace

// Ends with status 0 after a normal stop, --help or --version, 1 when the address cannot be
// listened on, and 2 when the command line, access rules, log or server setup fail.
int main(int argc, char** argv) {
    using namespace ulx;
    bridge::Options options;
    AccessOptions access;
    LogOptions logging;
    CLI::App app{
        "Serves this machine's serial devices to ulx_cpc over websocket "
        "(ulx_cpc info -d DEVICE@ADDR:PORT)."};
    // The usage line names the program, not the path it was started by.
    app.name("ulx_bridge");
    app.set_version_flag("--version", "ulx_bridge " ULX_VERSION, "Print the version and exit");
    addOptions(app, options, access, logging);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help is not an error; every fault on the command line ends with status 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    std::string why;
    // Runs before the log is configured, so its fault goes to stderr alone.
    if (!settleAccess(options, access, why)) {
        std::cerr << "ulx_bridge: " << why << "\n";
        return 2;
    }
    // The level is dereferenced directly: every name that --debug accepts in addOptions must also
    // be known to levelFromName.
    if (!log::configure(*log::levelFromName(logging.level), logging.format, logging.file, &why)) {
        std::cerr << "ulx_bridge: " << why << "\n";
        return 2;
    }

    asio::io_context io;
    // An optional lets construction sit inside the try while the server lives until main returns.
    // Declared after io, it is destroyed before the io_context it uses.
    std::optional<bridge::Server> made;
    try {
        made.emplace(io, options);
    } catch (const std::exception& e) {
        log::critical("%s", e.what());
        std::cerr << "ulx_bridge: " << e.what() << "\n";
        return 2;
    }
    bridge::Server& server = *made;
    asio::ip::tcp::endpoint endpoint;
    try {
        endpoint = server.listen();
    } catch (const std::exception& e) {
        log::critical("cannot listen on %s port %d: %s", options.listen, options.port, e.what());
        std::cerr << "ulx_bridge: cannot listen on " << options.listen << " port " << options.port
                  << ": " << e.what() << "\n";
        return 1;
    }
    // Prints what listen() returned, since options.port is still 0 with --port 0. std::endl
    // flushes, so a program reading this through a pipe gets the line at once.
    std::cout << bridge::endpointText(endpoint) << std::endl;
    log::info("listening on %s", bridge::endpointText(endpoint));
    if (!isLoopback(options.listen)) {
        if (options.token.empty()) {
            log::warning("listening on %s: every host that reaches it can use the served devices",
                         options.listen);
        } else if (options.tls_cert.empty()) {
            log::warning(
                "listening on %s without --tls-cert: the token and every byte cross the "
                "network in the clear",
                options.listen);
        }
    }
    server.start();
    serveUntilSignalled(io, server);
    log::info("stopped");
    return 0;
}
