// The simulated board's serial line: a pseudo-terminal whose master the simulator holds and
// whose slave the tool opens. The simulator keeps a slave descriptor of its own, so the line
// survives the tool closing and reopening the device between runs, and it watches the slave
// for opens and closes to tell one run of the tool from the next.
#pragma once

#include <cstdint>
#include <string>

#include "cpc_frame.h"

namespace sim {

class Pty {
  public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Opens the pair. The line is handed over as a freshly plugged adapter has it (the
    // kernel's default settings: canonical, echo, line-end translation), so that whoever opens
    // it must set it up; with `raw`, already raw at `baud`. False with a reason on failure.
    bool open(uint32_t baud, bool raw, std::string& error);
    // Points `link` at the slave (replacing a stale symlink, never another kind of file).
    bool makeLink(const std::string& link, std::string& error);

    const std::string& slavePath() const { return slave_path_; }
    int masterFd() const { return master_; }
    // Descriptor that becomes readable when someone opens or closes the slave (-1 if none).
    int watchFd() const { return watch_; }
    // Consumes the pending open/close notices. True when a run of the host began (the first
    // descriptor opened) or ended (the last one closed); opening the device a second time
    // while it is in use is neither.
    bool takeOpenCloseEvents(int& opened, int& closed);

    // Non-blocking; returns bytes read (0 if nothing), -1 on a fatal error.
    long read(uint8_t* buf, size_t size);
    // Writes all of `data` unless the line is full; returns bytes written.
    size_t write(const Bytes& data);
    // Drops what the board sent and nobody read (the host went away).
    void discardUnread();
    // Bytes the board sent that the host has not read yet.
    size_t unread() const;
    // True while the host holds the device open.
    bool hostHolds() const { return holders_ > 0; }
    // The speed the host set on the line (0 if unknown).
    uint32_t hostBaud() const;

  private:
    int master_ = -1;
    int slave_ = -1;
    int watch_ = -1;
    int holders_ = 0;  // the host's open descriptors (the simulator's own not counted)
    std::string slave_path_;
    std::string link_;
};

// Baud-rate constants and numbers.
uint32_t baudFromSpeed(unsigned speed);
unsigned speedFromBaud(uint32_t baud);

}  // namespace sim
