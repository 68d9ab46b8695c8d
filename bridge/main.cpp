// ulx_bridge: serves this machine's serial devices to ulx_cpc over websocket
// (ulx_cpc ... -d <device>@<host>:<port>).
#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <iostream>

#include "bridge_server.h"
#include "common/logging.h"

namespace {

namespace asio = boost::asio;

constexpr auto kShutdownGrace = std::chrono::seconds(3);

struct LogOptions {
    std::string level = "INFO";
    std::string file;
    std::string format = ulx::log::kDefaultFormat;
};

void addOptions(CLI::App& app, ulx::bridge::Options& options, LogOptions& log) {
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
    app.add_option("--debug", log.level, "Log level (default INFO)")
        ->check(CLI::IsMember(
            {"CRITICAL", "FATAL", "ERROR", "WARN", "WARNING", "INFO", "DEBUG", "NOTSET"}));
    app.add_option("--debug_filename", log.file, "Append the log to this file (default stderr)");
    app.add_option("--debug_format", log.format, "Log record format");
}

// Runs the server until SIGINT or SIGTERM; then it stops taking requests and the loop ends once
// every client is idle, or after the grace time.
void serveUntilSignalled(asio::io_context& io, ulx::bridge::Server& server) {
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer ticker(io);
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> waitIdle = [&] {
        if (server.idle() || std::chrono::steady_clock::now() >= deadline) return io.stop();
        ticker.expires_after(std::chrono::milliseconds(20));
        ticker.async_wait([&](const boost::system::error_code&) { waitIdle(); });
    };
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        ulx::log::info("signal %d: stopping", signal);
        deadline = std::chrono::steady_clock::now() + kShutdownGrace;
        server.shutdown();
        waitIdle();
    });
    std::signal(SIGPIPE, SIG_IGN);
    io.run();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ulx;
    bridge::Options options;
    LogOptions logging;
    CLI::App app{
        "Serves this machine's serial devices to ulx_cpc over websocket "
        "(ulx_cpc info -d DEVICE@ADDR:PORT)."};
    addOptions(app, options, logging);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help is not an error; every fault on the command line ends with status 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    std::string why;
    if (!log::configure(*log::levelFromName(logging.level), logging.format, logging.file, &why)) {
        std::cerr << "ulx_bridge: " << why << "\n";
        return 2;
    }

    asio::io_context io;
    bridge::Server server(io, options);
    asio::ip::tcp::endpoint endpoint;
    try {
        endpoint = server.listen();
    } catch (const std::exception& e) {
        log::critical("cannot listen on %s port %d: %s", options.listen, options.port, e.what());
        std::cerr << "ulx_bridge: cannot listen on " << options.listen << " port " << options.port
                  << ": " << e.what() << "\n";
        return 1;
    }
    std::cout << bridge::endpointText(endpoint) << std::endl;
    log::info("listening on %s", bridge::endpointText(endpoint));
    if (options.listen != "127.0.0.1" && options.listen != "::1") {
        log::warning("listening on %s: every host that reaches it can use the served devices",
                     options.listen);
    }
    server.start();
    serveUntilSignalled(io, server);
    log::info("stopped");
    return 0;
}
