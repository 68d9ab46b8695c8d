#include "app/flows.h"

namespace ulx::app {

int infoFunc(const Args&) { return kExitFailure; }

}  // namespace ulx::app
