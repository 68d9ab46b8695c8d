// update, se and bootloader: one flow, three sets of values. Exposed so that in-process tests
// can run it with a shorter pause before the reboot wait.
#pragma once

#include <cstdint>

#include "app/cli.h"

namespace ulx::app {

enum class ImageCommand { Update, Se, Bootloader };

// Flash address the image goes to when the board gives no staging window.
inline constexpr uint32_t kStagingAddress = 0x78000;
// Boards with an older bootloader get the image at the staging address in `update`.
inline constexpr uint64_t kPlacementBootloaderVersion = 0x02030003;

// The pause before the reboot wait polls the board: 10 s for update and se, none for
// bootloader.
double rebootPause(ImageCommand command);

// Runs the command's flow; pause_s is the pause before the reboot wait polls the board.
int runImageFlow(const Args& args, ImageCommand command, double pause_s);

}  // namespace ulx::app
