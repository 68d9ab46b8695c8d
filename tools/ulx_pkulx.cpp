// ulx_pkulx: checks a pkulx firmware container without a board and lists what it carries;
// makes containers and proves them with their key.
//
//   ulx_pkulx [--json] FILE                                   list (tools/ulx_pkulx/listing)
//   ulx_pkulx pack IMAGE -o OUT [options]                     make (tools/ulx_pkulx/pack_command)
//   ulx_pkulx verify FILE [--aes-key FILE] [--extract OUT]   prove (tools/ulx_pkulx/verify_command)
//
// Exit status: 0 valid container, 1 invalid container (the decoder's reason on standard
// error), 2 usage error or unreadable file.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "console/standard_output.h"
#include "platform/program_start.h"
#include "programmer/message.h"
#include "programmer/sign.h"
#include "ulx_pkulx/listing.h"
#include "ulx_pkulx/tool_files.h"
#include "ulx_pkulx/pack_command.h"
#include "ulx_pkulx/verify_command.h"

namespace {

using ulx::Bytes;
using ulx::ULXProgSign;
using ulx::pkulx_tool::jsonText;
using ulx::pkulx_tool::printable;

using ulx::pkulx_tool::kExitInvalid;
using ulx::pkulx_tool::kExitUsage;
using ulx::pkulx_tool::kExitValid;

const char* const kUsage =
    "Usage: ulx_pkulx [--json] FILE\n"
    "       ulx_pkulx pack IMAGE -o OUT --type TYPE --family N --chip N [options]\n"
    "       ulx_pkulx verify FILE [--aes-key FILE] [--extract OUT] [--json]\n"
    "Checks a pkulx firmware container and lists its header and section records.\n"
    "  --json      print the result as one JSON object\n"
    "  -h, --help  show this help\n"
    "  --version   print the version\n"
    "pack makes a container from an image, verify proves one with its key and takes the\n"
    "image out (see ulx_pkulx pack --help, ulx_pkulx verify --help).\n"
    "Exit status: 0 valid, 1 invalid container, 2 usage error or unreadable file.\n";

}  // namespace

// The run of the command line; main checks that its output was written.
int inspect(int argc, char** argv) {
    bool json = false;
    std::vector<std::string> files;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && (arg == "-h" || arg == "--help")) {
            std::fputs(kUsage, stdout);
            return kExitValid;
        } else if (!options_done && arg == "--version") {
            std::fputs("ulx_pkulx " ULX_VERSION "\n", stdout);
            return kExitValid;
        } else if (!options_done && arg == "--json") {
            json = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "ulx_pkulx: unknown option %s\n%s", printable(arg).c_str(),
                         kUsage);
            return kExitUsage;
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 1) {
        std::fprintf(stderr, "ulx_pkulx: expected exactly one FILE\n%s", kUsage);
        return kExitUsage;
    }
    const std::string& path = files.front();
    std::string why;
    const std::optional<Bytes> data =
        ulx::pkulx_tool::readWholeFile(path, ulx::pkulx_tool::kMaxContainerFile, &why);
    if (!data) {
        if (json) {
            // A script reading the JSON learns why there is no listing.
            const nlohmann::json j = {{"file", path}, {"valid", false}, {"error_str", why}};
            std::cout << jsonText(j) << std::endl;
        }
        std::fprintf(stderr, "ulx_pkulx: %s: %s\n", printable(path).c_str(), why.c_str());
        return kExitUsage;
    }

    const ulx::ULXProgMessage messages;
    const ulx::PkulxResult result = ULXProgSign::decoder(*data, messages);
    if (json) {
        std::cout << jsonText(ulx::pkulx_tool::toJson(path, data->size(), result)) << std::endl;
    } else if (result.ok()) {
        ulx::pkulx_tool::printListing(path, data->size(), result);
    }
    if (!result.ok()) {
        std::fprintf(stderr, "ulx_pkulx: %s: invalid pkulx container: %s\n",
                     printable(path).c_str(), result.error_str.c_str());
        return kExitInvalid;
    }
    return kExitValid;
}

static int run(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    int status = 0;
    if (command == "pack") {
        status = ulx::pkulx_tool::packCommand(argc - 1, argv + 1);
    } else if (command == "verify") {
        status = ulx::pkulx_tool::verifyCommand(argc - 1, argv + 1);
    } else {
        status = inspect(argc, argv);
    }
    return ulx::finishStandardOutput("ulx_pkulx", status);
}

int main(int argc, char** argv) { return ulx::platform::runProgram(argc, argv, run); }
