// What stopped a whole-file read, in words, on every system.
#include "platform/files.h"

namespace ulx::platform {

std::string fileFaultText(const RegularFile& file) {
    switch (file.fault) {
        case FileFault::NotRegular:
            return "not a regular file";
        case FileFault::TooLarge:
            return "larger than " + std::to_string(file.size) + " bytes";
        case FileFault::Changed:
            return "it changed while it was read";
        default:
            return file.reason;
    }
}

}  // namespace ulx::platform
