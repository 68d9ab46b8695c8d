// What every Windows source of the platform room needs: UTF-8 and UTF-16 both ways (the tool
// speaks UTF-8, Windows' wide calls UTF-16) and a system error in the words the Linux build
// uses, so that a message reads the same on both.
#pragma once

#include <windows.h>

#include <string>

namespace ulx::platform::win {

std::wstring wide(const std::string& utf8);
std::string utf8(const wchar_t* text, size_t length);
std::string utf8(const std::wstring& text);

// "No such file or directory" for ERROR_FILE_NOT_FOUND, ...; the system's own text (without its
// final full stop) for errors the Linux build has no word for.
std::string errorText(DWORD error);
inline std::string lastErrorText() { return errorText(GetLastError()); }

// A handle closed when it goes.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

// The CRT descriptor of a handle (which it then owns), -1 when none could be made.
int descriptorFor(HANDLE h, int flags);

}  // namespace ulx::platform::win
