#include "app/many/board_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "platform/file_lock.h"
#include "platform/regular_file.h"
#include "platform/secret_file.h"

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

// The whole of a small file; empty with why set when it cannot be read.
std::optional<std::string> readSmallFile(int fd, const std::string& path, std::string& why) {
    std::string text;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxListBytes) {
            why = path + ": the file is too large";
            return std::nullopt;
        }
    }
    return text;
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
    if (device.find('@') != std::string::npos || device.find(':') != std::string::npos) return "";
    char resolved[PATH_MAX];
    if (::realpath(device.c_str(), resolved) == nullptr) return "";
    return resolved;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A keys file that is a link is written through to the file it names (made there when it is
// missing), so that the link and every other name of the file keep seeing the keys.
std::optional<std::string> keysTarget(const std::string& path, std::string& why) {
    std::string name = path;
    for (int links = 0; links < 40; ++links) {
        char resolved[PATH_MAX];
        if (::realpath(name.c_str(), resolved) != nullptr) return std::string(resolved);
        struct stat st {};
        if (errno == ENOENT && ::lstat(name.c_str(), &st) != 0 && errno == ENOENT) {
            // Not there yet: made with this key, in the folder the name leads to.
            if (::realpath(folderOf(name).c_str(), resolved) == nullptr) break;
            return std::string(resolved) + "/" + name.substr(name.rfind('/') + 1);
        }
        if (!S_ISLNK(st.st_mode)) break;
        const ssize_t n = ::readlink(name.c_str(), resolved, sizeof resolved - 1);
        if (n <= 0) break;
        const std::string target(resolved, static_cast<size_t>(n));
        name = target[0] == '/' ? target : folderOf(name) + "/" + target;
    }
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> readDeviceList(const std::string& path, std::string& why) {
    std::string reason;
    const auto text = readRegularFile(path, kMaxListBytes, &reason);
    if (!text) {
        why = path + ": " + reason;
        return std::nullopt;
    }
    std::vector<std::string> devices;
    const auto lines = linesOf(*text);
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
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return keys;  // made with a new key
    // An empty file has no key to keep secret, but it must be private all the same: the keys
    // written into it later are.
    auto text = readSecretFile(path, "keys file", &why, kMaxListBytes, true);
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
    const std::optional<std::string> target = keysTarget(path_, why);
    if (!target) return false;
    const std::optional<FileLock> lock = FileLock::acquire(*target + ".lock", kLockWait, why);
    if (!lock) return false;
    // Under the lock, what the file holds now (another run may have added keys since this one
    // read it), with this key set.
    std::optional<KeysFile> now = load(*target, why);
    if (!now) return false;
    now->set(device, key);
    if (!now->replace(*target, why)) return false;
    std::swap(lines_, now->lines_);
    std::swap(index_, now->index_);
    return true;
}

bool KeysFile::replace(const std::string& target, std::string& why) const {
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    const std::string folder = folderOf(target);
    std::string temp = folder + "/.keys.XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        crypto::cleanse(text);
        why = folder + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    for (size_t off = 0; ok && off < text.size();) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    crypto::cleanse(text);
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return true;
    why = target + ": " + std::strerror(ok ? errno : saved);
    ::unlink(temp.c_str());
    return false;
}

bool readKeyFrom(int fd, std::string& key) {
    std::string why;
    auto text = readSmallFile(fd, "the key", why);
    ::close(fd);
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

std::string shellQuote(const std::string& word) {
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "@%+=:,./_-") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace ulx::app
