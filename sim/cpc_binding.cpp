/*
 * Keeps the binding key in memory and mirrors it to a small JSON state file. load brings in a key
 * saved earlier, while bind and unbind change the copy in memory first and then call save to
 * replace the file. With an empty path the key lives in memory only, and loading and saving
 * succeed without touching the disk.
 */
#include "cpc_binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/bytes.h"
#include "base/crypto.h"

namespace sim {

BindingStore::BindingStore(std::string path) : path_(std::move(path)) {}

BindingStore::~BindingStore() {
    if (key_) ulx::crypto::cleanse(*key_);
}

// A missing file, a blank one and a null or absent binding_key all count as not bound and succeed.
// Unreadable or malformed content fails with a message and leaves key_ unchanged.
bool BindingStore::load(std::string& error) {
    if (path_.empty()) return true;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return true;  // never bound
    std::ifstream in(path_);
    if (!in) {
        error = "cannot read state file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find_first_not_of(" \t\r\n") == std::string::npos) return true;
    // The false argument makes the parser return a discarded value on bad JSON instead of
    // throwing.
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "state file " + path_ + " is not a JSON object";
        return false;
    }
    const auto it = doc.find("binding_key");
    if (it == doc.end() || it->is_null()) {
        key_.reset();
        return true;
    }
    if (!it->is_string()) {
        error = "state file " + path_ + ": binding_key is not a text";
        return false;
    }
    auto key = ulx::parseHexText(it->get<std::string>());
    if (!key || key->size() != 16) {
        error = "state file " + path_ + ": binding_key is not 32 hexadecimal digits";
        return false;
    }
    key_ = std::move(key);
    return true;
}

// The new key is already in force when save runs, so false means that it was not stored, not that
// the old key is back.
bool BindingStore::bind(const Bytes& key, std::string& error) {
    if (key_) ulx::crypto::cleanse(*key_);
    key_ = key;
    return save(error);
}

// The file is kept with a null key, which load reads as not bound.
bool BindingStore::unbind(std::string& error) {
    if (key_) ulx::crypto::cleanse(*key_);
    key_.reset();
    return save(error);
}

bool BindingStore::save(std::string& error) const {
    if (path_.empty()) return true;
    nlohmann::json doc = nlohmann::json::object();
    doc["binding_key"] = key_ ? nlohmann::json(ulx::hexString(*key_)) : nlohmann::json(nullptr);
    std::string text = doc.dump(2) + "\n";
    // Written to a new file of its own beside the state file (created exclusively, so no
    // link planted there is followed) and renamed over it, so a crash never leaves half a
    // key; only the owner may read it.
    std::string tmp = path_ + ".XXXXXX";
    // mkostemp fills in the X characters within tmp itself, so the later unlink and rename use the
    // real name.
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write state file " + tmp + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);
    size_t done = 0;
    // write may take only part of the text, so each round continues at done.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The message is built before close and unlink, which could overwrite errno.
            error = "cannot write state file " + tmp + ": " + std::strerror(errno);
            ulx::crypto::cleanse(text);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The text contains the key in hexadecimal, so it is wiped as soon as it is written.
    ulx::crypto::cleanse(text);
    ::fsync(fd);
    ::close(fd);
    // The data is synced before this rename. If the rename fails, the previous state file is still
    // in place.
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        error = "cannot replace state file " + path_ + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace sim
