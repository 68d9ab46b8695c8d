// Subcommands whose flows this build does not carry yet: they say so and fail cleanly.
#include <cstdio>

#include "app/flows.h"
#include "common/logging.h"

namespace ulx::app {
namespace {

int notAvailable(const Args& args) {
    std::fprintf(stderr, "ulx_cpc: the '%s' command is not available in this build\n",
                 args.command.c_str());
    log::critical("The '%s' command is not available in this build", args.command);
    return kExitFailure;
}

}  // namespace

int updateFunc(const Args& args) { return notAvailable(args); }
int bootloaderFunc(const Args& args) { return notAvailable(args); }
int seFunc(const Args& args) { return notAvailable(args); }

}  // namespace ulx::app
