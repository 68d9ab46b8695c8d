// ulx_pkulx pack: makes a pkulx container from a firmware image (or, for a key image, from
// the bootloader key and the signing public key), compressed with LZ4 and encrypted with
// AES-256-CTR when asked.
#pragma once

namespace ulx::pkulx_tool {

// argv[0] is "pack". Exit status: 0 written, 1 the image cannot be packed (4 MiB or more, an
// LZ4 sequence over 8192 bytes, empty), 2 usage error, unreadable input or key, unwritable
// output.
int packCommand(int argc, char** argv);

}  // namespace ulx::pkulx_tool
