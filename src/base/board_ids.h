// Identifiers shared by the tool and the board's own firmware.
#pragma once

namespace ulx {

// The text that the board's own radio co-processor firmware returns for the vendor probe
// property: 32 upper-case hexadecimal characters, compared as a whole by the host.
inline constexpr char kFirmwareProbeId[] = "7A3E51C09B2D48F6A1E07C3D5B9F2648";

}  // namespace ulx
