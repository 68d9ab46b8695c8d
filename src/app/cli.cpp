#include "app/cli.h"

#include <cstdio>

namespace ulx::app {

int Main(int, char**) {
    std::printf("*** Platform: Linux Version: 00.00.00.03 ***\n");
    return 0;
}

}  // namespace ulx::app
