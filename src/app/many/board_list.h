// The boards of a many-board run: the device list file, the keys file that maps each device to
// its binding key, and the hand-over of a key to a child run.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/printable_text.h"  // shellQuote, for the retry line

namespace ulx::app {

// Device names from a file: one per line; blank lines and lines whose first non-blank
// character is '#' are skipped, and a '#' after a blank starts a comment ("#" inside a name is
// an alias's index). Empty, with the reason in why, when the file cannot be read or a line
// holds more than one name.
std::optional<std::vector<std::string>> readDeviceList(const std::string& path, std::string& why);

// The first device named twice in the list (the same text, or two paths to the same file);
// empty when every board is named once.
std::string listedTwice(const std::vector<std::string>& devices);

// The keys file: "DEVICE KEY" lines, '#' comments. It holds secrets, so it must be readable by
// its owner only (mode 0600 or stricter). A missing file is an empty one: it is made with the
// first new binding.
class KeysFile {
  public:
    ~KeysFile();
    // Empty, with the reason in why, when the file cannot be read, is readable by others or a
    // line is not a device and a key.
    static std::optional<KeysFile> load(const std::string& path, std::string& why);

    // The key of the device; empty when the file names none.
    std::string keyOf(const std::string& device) const;
    // Sets the device's key in the file as it is now and writes the whole file anew (a
    // temporary file of mode 0600 in the same folder, renamed over the old one), all under the
    // lock of "<file>.lock" beside it, so that runs sharing the file keep each other's keys. A
    // file that is a link is written through to the file it names. False, with the reason in
    // why, when it could not.
    bool store(const std::string& device, const std::string& key, std::string& why);
    const std::string& path() const { return path_; }

  private:
    void set(const std::string& device, const std::string& key);
    bool replace(const std::string& target, std::string& why) const;

    std::string path_;
    std::vector<std::string> lines_;                     // as read, comments included
    std::vector<std::pair<std::string, size_t>> index_;  // device -> its line
};

// Reads a binding key from the descriptor (what a many-board run hands its child) and closes
// it. False, with a line on standard error, when nothing usable came.
bool readKeyFrom(int fd, std::string& key);

}  // namespace ulx::app
