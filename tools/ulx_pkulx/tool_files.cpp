/*
 * Connects the commands with the platform's file functions: a read fault becomes the text that the
 * commands print, and a write goes through one replacing call.
 */
#include "ulx_pkulx/tool_files.h"

#include "platform/files.h"

namespace ulx::pkulx_tool {

std::optional<Bytes> readWholeFile(const std::string& path, uint64_t max_size, std::string* why) {
    platform::RegularFile file = platform::readRegularFile(path, max_size);
    std::string reason;
    switch (file.fault) {
        case platform::FileFault::None:
            break;
        case platform::FileFault::CannotOpen:
            reason = "cannot open file: " + file.reason;
            break;
        case platform::FileFault::NotRegular:
            reason = "not a regular file";
            break;
        case platform::FileFault::TooLarge:
            reason = "file too large";
            break;
        case platform::FileFault::ReadFailed:
            reason = "read error: " + file.reason;
            break;
        case platform::FileFault::Changed:
            reason = "read error: the file changed while it was read";
            break;
    }
    // why is left alone on success, so a caller must judge by the returned data and not by the
    // text. The pack command compares "file too large" literally; a change here must be made there
    // too.
    if (why && !reason.empty()) *why = reason;
    return std::move(file.data);
}

bool writeWholeFile(const std::string& path, const Bytes& data, unsigned mode, std::string* why) {
    std::string reason;
    if (platform::replaceFile(path, data.data(), data.size(), ".ulx_pkulx", mode, reason)) {
        return true;
    }
    // The platform's reason completes the sentence.
    if (why) *why = "cannot write " + reason;
    return false;
}

}  // namespace ulx::pkulx_tool
