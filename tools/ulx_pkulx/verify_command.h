// ulx_pkulx verify: every check of the decoder, and with the key the proof that the key is
// right and that the image in clear is the one the header and the records describe; the image
// can be taken out in clear.
#pragma once

namespace ulx::pkulx_tool {

// argv[0] is "verify". Exit status: 0 valid, 1 invalid (the reason on standard error), 2 usage
// error, unreadable file or key, an encrypted container without its key, unwritable output.
int verifyCommand(int argc, char** argv);

}  // namespace ulx::pkulx_tool
