// FrameReceiver: takes frames out of the bytes the port delivers. It keeps what it has read and
// not yet handed out (an acknowledgement and the reply behind it often arrive in one read), hunts
// for the next frame with a good header within a deadline, and decodes it for the endpoint the
// exchange awaits.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "cpc/frame.h"

namespace ulx {
class Port;
}

namespace ulx::cpc {

class FrameReceiver {
  public:
    // The next frame from port, decoded for awaited (under session when there is one), or
    // STATUS_TIMEOUT once timeout seconds have passed without one (STATUS_INVALID_CRC_HEADER
    // when the only flags seen had bad headers), or STATUS_WRONG_LEN when the line stops in
    // the middle of a header. The port raises when the device vanishes.
    ReceivedFrame next(Port& port, EndpointRecord& awaited, const SessionRecord* session,
                       double timeout);
    // Drops every byte kept (the port is closing).
    void clear();

  private:
    // Reads up to n bytes from the port (one read, bounded by its read time-out), then whatever
    // else is already waiting there.
    void receive(Port& port, size_t n);
    // The bytes from the current position on, handed out as what was received; the receiver
    // is then empty.
    Bytes takeRest();

    // Bytes read from the port and not yet consumed; the next receive starts with them.
    Bytes _rx;
    size_t _rx_pos = 0;
};

}  // namespace ulx::cpc
