// Command line of ulx_cpc: parsing into the parsed-arguments record and dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ulx::app {

struct Args;
using Handler = std::function<int(const Args&)>;

// Parsed-arguments record, one field per option.
struct Args {
    std::string device;
    int64_t baudrate = 115200;
    std::string key;
    std::string debug = "ERROR";
    std::string debug_filename;
    std::string debug_format = "%(levelname)-8s [%(asctime)s]  %(message)s";
    std::string filename;  // update, bootloader, se
    int64_t new_ = 0;      // uart: new speed ("new" on the command line)
    std::string mode = "PKG";
    std::string freq = "2P4GHZ";
    int64_t channel = 11;
    int64_t power = 180;
    int64_t timeout = 1000;
    std::string command;  // chosen subcommand, empty for none
    Handler func;         // handler of the chosen subcommand
};

int Main(int argc, char** argv);

}  // namespace ulx::app
