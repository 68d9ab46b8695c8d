// The simulator's frame trace: one line per frame or event, appended to a file (or standard
// error for "-"). Secrets never reach it: key material is shown as "**".
#pragma once

#include <cstdio>
#include <string>

namespace sim {

class Trace {
  public:
    Trace() = default;
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Empty path: no trace. False when the file cannot be opened.
    bool open(const std::string& path);
    bool enabled() const { return file_ != nullptr; }
    void line(const std::string& text);

  private:
    std::FILE* file_ = nullptr;
    bool owned_ = false;
};

}  // namespace sim
