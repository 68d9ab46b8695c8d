#include "app/many/board_list.h"

#include <chrono>
#include <cstdio>
#include <sstream>

#include "base/crypto.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/secret_file.h"
#include "transport/device_name.h"

namespace ulx::app {
namespace {

constexpr size_t kMaxListBytes = 1 << 20;  // a list or keys file is a few lines
// Another run holds the keys file's lock only while it merges and replaces it.
constexpr auto kLockWait = std::chrono::seconds(10);

const char* kBlanks = " \t\r";

// The words of a line before its comment: '#' at the start or after a blank.
std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (true) {
        i = line.find_first_not_of(kBlanks, i);
        if (i == std::string::npos || line[i] == '#') break;
        const size_t end = line.find_first_of(kBlanks, i);
        words.push_back(line.substr(i, end == std::string::npos ? end : end - i));
        if (end == std::string::npos) break;
        i = end;
    }
    return words;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool isHexKey(const std::string& key) {
    return !key.empty() && key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// A local device path (not an alias, not a bridged device) resolved to its file.
std::string realPathOf(const std::string& device) {
    const DeviceName name = parseDeviceName(device);
    if (name.kind != DeviceName::Kind::Local || name.alias.kind != DeviceAlias::Kind::Path)
        return "";
    return platform::realPath(device);
}

}  // namespace

std::optional<std::vector<std::string>> readDeviceList(const std::string& path, std::string& why) {
    const platform::RegularFile file = platform::readRegularFile(path, kMaxListBytes);
    if (!file.data) {
        why = path + ": " + platform::fileFaultText(file);
        return std::nullopt;
    }
    const std::string text(file.data->begin(), file.data->end());
    std::vector<std::string> devices;
    const auto lines = linesOf(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        const auto words = wordsOf(lines[n]);
        if (words.empty()) continue;
        if (words.size() > 1) {
            why = path + " line " + std::to_string(n + 1) + ": one device name per line";
            return std::nullopt;
        }
        devices.push_back(words[0]);
    }
    return devices;
}

std::string listedTwice(const std::vector<std::string>& devices) {
    std::vector<std::string> real(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        real[i] = realPathOf(devices[i]);
        for (size_t j = 0; j < i; ++j) {
            if (devices[j] == devices[i] || (!real[i].empty() && real[j] == real[i])) {
                return devices[i];
            }
        }
    }
    return "";
}

KeysFile::~KeysFile() {
    for (auto& line : lines_) crypto::cleanse(line);
}

std::optional<KeysFile> KeysFile::load(const std::string& path, std::string& why) {
    KeysFile keys;
    keys.path_ = path;
    const platform::PathInfo info = platform::pathInfo(path);
    if (info.missing) return keys;  // made with a new key
    // An empty file has no key to keep secret, but it must be private all the same: the keys
    // written into it later are.
    SecretFileRules rules;
    rules.max_size = kMaxListBytes;
    rules.allow_empty = true;
    auto text = readSecretFile(path, "keys file", &why, rules);
    if (!text) return std::nullopt;
    keys.lines_ = linesOf(*text);
    crypto::cleanse(*text);
    for (size_t n = 0; n < keys.lines_.size(); ++n) {
        auto words = wordsOf(keys.lines_[n]);
        if (words.empty()) continue;
        const bool ok = words.size() == 2 && isHexKey(words[1]);
        for (auto& w : words) {
            if (&w != &words[0]) crypto::cleanse(w);
        }
        if (!ok) {
            why = path + " line " + std::to_string(n + 1) +
                  ": not a device name and a key in hexadecimal digits";
            return std::nullopt;
        }
        keys.index_.emplace_back(words[0], n);
    }
    return keys;
}

std::string KeysFile::keyOf(const std::string& device) const {
    for (const auto& [name, line] : index_) {
        if (name != device) continue;
        auto words = wordsOf(lines_[line]);
        std::string key = words[1];
        for (auto& w : words) crypto::cleanse(w);
        return key;
    }
    return "";
}

void KeysFile::set(const std::string& device, const std::string& key) {
    bool found = false;
    for (const auto& [name, line] : index_) {
        if (name == device) {
            crypto::cleanse(lines_[line]);
            lines_[line] = device + " " + key;
            found = true;
        }
    }
    if (!found) {
        index_.emplace_back(device, lines_.size());
        lines_.push_back(device + " " + key);
    }
}

bool KeysFile::store(const std::string& device, const std::string& key, std::string& why) {
    if (device.find_first_of(" \t\r\n#") != std::string::npos || !isHexKey(key)) {
        why = "the device name or the key cannot be written as one line";
        return false;
    }
    // A link is written through: the link and every other name of the file keep the keys.
    std::string reason;
    const std::string target = platform::writeTarget(path_, &reason);
    if (target.empty()) {
        why = path_ + ": " + reason;
        return false;
    }
    const std::optional<FileLock> lock = FileLock::acquire(target + ".lock", kLockWait, why);
    if (!lock) return false;
    // Under the lock, what the file holds now (another run may have added keys since this one
    // read it), with this key set.
    std::optional<KeysFile> now = load(target, why);
    if (!now) return false;
    now->set(device, key);
    if (!now->replace(target, why)) return false;
    std::swap(lines_, now->lines_);
    std::swap(index_, now->index_);
    return true;
}

bool KeysFile::replace(const std::string& target, std::string& why) const {
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    const bool ok = platform::replaceFile(target, text, ".keys", why);
    crypto::cleanse(text);
    return ok;
}

bool readKeyFrom(int fd, std::string& key) {
    std::string why;
    auto text = platform::readDescriptor(fd, "the key", kMaxListBytes, why);
    if (!text) {
        std::fprintf(stderr, "ulx_cpc: cannot read %s\n", why.c_str());
        return false;
    }
    crypto::cleanse(key);
    const size_t end = text->find_last_not_of(" \t\r\n");
    key = end == std::string::npos ? "" : text->substr(0, end + 1);
    crypto::cleanse(*text);
    return true;
}

}  // namespace ulx::app
