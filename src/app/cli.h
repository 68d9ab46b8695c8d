// Command line of ulx_cpc: parsing into the parsed-arguments record and dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/version.h"

namespace ulx::app {

struct Args;
using Handler = std::function<int(const Args&)>;

enum class Subcommand { None, Info, Update, Bootloader, Se, Uart, Radiotest, Ports, Probe };

// The subcommands that write an image to the board.
inline bool writesImage(Subcommand c) {
    return c == Subcommand::Update || c == Subcommand::Bootloader || c == Subcommand::Se;
}

// Where an option given on the command line goes when the many-board runner runs the command
// again: to each board's child run and to the retry line, to the retry line only (the runner
// hands the children its own form of it), or nowhere (the runner names the boards itself).
enum class Relay { Everywhere, RetryOnly, Nowhere };

// One option as the command line gave it, or a positional argument.
struct GivenOption {
    std::string name;                  // "-b", "--chunk" (the short name if any); empty: positional
    std::optional<std::string> value;  // nothing for a flag
    Relay relay = Relay::Everywhere;
    bool is_default = false;           // the value is the option's default
};

// Parsed-arguments record, one field per option.
struct Args {
    std::string device;                // the board of a one-board run
    std::vector<std::string> devices;  // every board, from -d and --devices, in order
    std::string devices_file;          // --devices: one device name per line
    std::string keys_file;             // --keys: binding key of each device, mode 0600
    int64_t jobs = 0;                  // --jobs: boards run at once (0: all)
    int64_t key_fd = -1;               // --key-fd: the key is read from this descriptor
    int64_t baudrate = 115200;
    bool baud_auto = false;   // -b auto: find the board's speed first
    bool baud_given = false;  // probe: -b was given (the speed to try first)
    std::string key;
    // --link: cpc (default), ash or hdlc (a board without CPC), auto (found before the run)
    std::string link = "cpc";
    bool link_auto = false;  // the link was found by --link auto
    std::string debug = "ERROR";
    std::string debug_filename;
    std::string debug_format = "%(levelname)-8s [%(asctime)s]  %(message)s";
    std::string filename;  // update, bootloader, se
    int64_t chunk = 48;    // update, se: data bytes in each flash write
    std::string transfer_speed;  // update, se, bootloader: speed of the write, N or "max"
    int64_t new_ = 0;      // uart: the new speed ("new" on the command line)
    std::string mode = "PKG";
    std::string freq = "2P4GHZ";
    int64_t channel = 11;
    int64_t power = 180;
    int64_t timeout = 1000;
    bool json = false;     // info, ports: one JSON value on standard output; the other board
                           // commands: JSON events
    bool events = false;   // board commands: JSON events on standard output, one per line
    bool force = false;    // bootloader: write a container that does not match the board
    std::string host;      // ports: the bridge whose ports to list (this machine's when empty)
    bool recover = false;  // probe: bring a board back from the Serial API stage
    std::string bridge_token_file;  // a bridged device's token, read from this file
    std::string bridge_ca;          // certificates a wss:// bridge must be signed by
    Subcommand subcommand = Subcommand::None;
    std::string command;            // the chosen subcommand's name, empty for none
    std::vector<GivenOption> given;  // the options and arguments of the subcommand, in order
    std::string program;            // argv[0], as the user typed it
    Handler func;                   // handler of the chosen subcommand

    ~Args();  // wipes the binding key (and the options, which may hold it)

    // Several boards, or a list or keys file: the run goes through the many-board runner.
    bool manyBoards() const {
        return devices.size() > 1 || !devices_file.empty() || !keys_file.empty();
    }
};

// Parses argv into args. Returns 0 when the handler should run, or the exit status of a run
// that ends here (2 after a parse error, 0 after a help screen); messages go to the streams.
int parseArgs(int argc, const char* const* argv, Args& args);

// Builds the version banner line (without line end).
std::string versionBanner();

int Main(int argc, char** argv);

}  // namespace ulx::app
