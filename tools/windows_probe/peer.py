#!/usr/bin/env python3
"""The Linux side of the Windows probe: a pseudo-terminal whose far end Wine opens as a COM
port. The line is handed over as the kernel makes it (cooked, echo on), as a fresh USB adapter
is. Commands come over the line as text lines; what the peer sees of the line's settings it
writes to its log (standard output), one 'peer:' line each.

  SEND n          send bytes 0..n-1 (mod 256) at once
  LATER ms n      the same after ms milliseconds
  SPLIT a ms b    a bytes, a pause of ms, then b more
  RECV n          the next n bytes are data: log them
  HOLD ms         read nothing for ms milliseconds (the line's buffers fill)
  TERMIOS tag     log the line's terminal settings as the far end left them
  QUIT            end
"""
import os
import select
import sys
import termios
import time


def log(text):
    print(f"peer: {text}", flush=True)


def describe(fd, tag):
    a = termios.tcgetattr(fd)
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = a
    speeds = {getattr(termios, n): n[1:] for n in dir(termios) if n.startswith("B") and n[1:].isdigit()}
    flags = []
    for name, word in (("ICANON", lflag), ("ECHO", lflag), ("ISIG", lflag), ("IEXTEN", lflag),
                       ("OPOST", oflag), ("ONLCR", oflag), ("ICRNL", iflag), ("IXON", iflag),
                       ("IXOFF", iflag), ("ISTRIP", iflag), ("PARENB", cflag), ("PARODD", cflag),
                       ("CSTOPB", cflag), ("CRTSCTS", cflag), ("CLOCAL", cflag), ("CREAD", cflag),
                       ("HUPCL", cflag)):
        if word & getattr(termios, name):
            flags.append(name)
    vmin, vtime = (c if isinstance(c, int) else ord(c) for c in (cc[termios.VMIN], cc[termios.VTIME]))
    size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
    log(f"termios {tag}: speed {speeds.get(ospeed, ospeed)}/{speeds.get(ispeed, ispeed)} "
        f"bits {size} VMIN {vmin} VTIME {vtime} set: {' '.join(flags)}")


def pattern(n):
    return bytes(i % 256 for i in range(n))


def main():
    master, slave = os.openpty()
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(os.ttyname(slave))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    describe(master, "as handed over")
    # The slave stays open here, so that the line stays up while the probe closes and reopens
    # its port.
    buf = b""
    data_wanted = 0
    data = b""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        r, _, _ = select.select([master], [], [], 0.5)
        if not r:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:
            continue
        if data_wanted:
            take = chunk[:data_wanted - len(data)]
            data += take
            chunk = chunk[len(take):]
            if len(data) == data_wanted:
                same = data == pattern(data_wanted)
                log(f"received {len(data)} bytes, {'unchanged' if same else 'CHANGED: ' + data.hex()}")
                data_wanted, data = 0, b""
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            words = line.strip(b"\r").decode("ascii", "replace").split()
            if not words:
                continue
            cmd, args = words[0], [int(w) if w.isdigit() else w for w in words[1:]]
            if cmd == "SEND":
                os.write(master, pattern(args[0]))
            elif cmd == "LATER":
                time.sleep(args[0] / 1000)
                os.write(master, pattern(args[1]))
            elif cmd == "SPLIT":
                os.write(master, pattern(args[0]))
                time.sleep(args[1] / 1000)
                os.write(master, pattern(args[2]))
            elif cmd == "RECV":
                data_wanted = args[0]
                take = buf[:data_wanted]
                data, buf = take, buf[len(take):]
                if len(data) == data_wanted:
                    same = data == pattern(data_wanted)
                    log(f"received {len(data)} bytes, {'unchanged' if same else 'CHANGED: ' + data.hex()}")
                    data_wanted, data = 0, b""
            elif cmd == "HOLD":
                time.sleep(args[0] / 1000)
            elif cmd == "TERMIOS":
                describe(master, " ".join(str(a) for a in args))
            elif cmd == "QUIT":
                log("quit")
                return
            else:
                log(f"ignored a line of {len(line)} bytes")
    log("gave up waiting")


if __name__ == "__main__":
    main()
