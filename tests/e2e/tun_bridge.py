#!/usr/bin/env python3
"""A real host network stack behind the Windows engine's adapter.

tun_bridge.py TUN SECONDS creates the Linux TUN device TUN and plays the test's end of the wintun.dll
stand-in's channel (datagram format: tests/tun/wintun_standin/wintun_standin.cpp): every packet the
engine writes to its adapter ('P' from the stand-in) is written to TUN, and every packet the kernel
sends out of TUN goes into the adapter's receive ring ('P' to the stand-in). The test moves TUN to a
namespace of its own, where the kernel terminates TCP as the Windows host would; the open descriptor
keeps working across the move.

Standard output: "channel <port>" once listening (the engine's OSKAVEL_WINTUN_TEST_PORT), then a line
per stand-in event ("adapter", "session", "session ended", "adapter closed"), and counters when it
ends (SIGTERM, or after SECONDS). Losses (a full ring or socket) are counted, not fatal: TCP resends.
"""
import fcntl
import os
import selectors
import signal
import socket
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
SO_RCVBUFFORCE = 33
SO_SNDBUFFORCE = 32
EVENTS = {b"A": "adapter", b"S": "session", b"E": "session ended", b"C": "adapter closed"}


def say(*words):
    print(*words, flush=True)


def big_buffers(sock):
    # Bursts of a TCP window arrive faster than one packet at a time is taken off; as root the
    # system's cap on buffer sizes does not apply.
    for force, plain in ((SO_RCVBUFFORCE, socket.SO_RCVBUF), (SO_SNDBUFFORCE, socket.SO_SNDBUF)):
        try:
            sock.setsockopt(socket.SOL_SOCKET, force, 8 << 20)
        except OSError:
            sock.setsockopt(socket.SOL_SOCKET, plain, 8 << 20)


def main():
    name, lifetime = sys.argv[1], float(sys.argv[2])
    tun = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    ch = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    big_buffers(ch)
    ch.bind(("127.0.0.1", 0))
    ch.setblocking(False)
    say("channel", ch.getsockname()[1])

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    sel = selectors.DefaultSelector()
    sel.register(tun, selectors.EVENT_READ, "tun")
    sel.register(ch, selectors.EVENT_READ, "channel")
    standin = None
    n = {"to_host": 0, "to_adapter": 0, "host_write_errors": 0, "adapter_send_errors": 0, "no_adapter": 0}
    deadline = time.monotonic() + lifetime
    while not stop and time.monotonic() < deadline:
        for key, _ in sel.select(0.2):
            # Up to 256 at a time, so one side cannot starve the other.
            for _ in range(256):
                if key.data == "channel":
                    try:
                        d, src = ch.recvfrom(65536)
                    except (BlockingIOError, InterruptedError):
                        break
                    except ConnectionRefusedError:
                        continue
                    kind = d[:1]
                    if kind == b"P":
                        try:
                            os.write(tun, d[1:])
                            n["to_host"] += 1
                        except OSError:
                            n["host_write_errors"] += 1
                    elif kind in EVENTS:
                        if kind == b"A":
                            standin = src
                        say(EVENTS[kind])
                else:
                    try:
                        p = os.read(tun, 65536)
                    except (BlockingIOError, InterruptedError):
                        break
                    if standin is None:
                        n["no_adapter"] += 1
                        continue
                    try:
                        ch.sendto(b"P" + p, standin)
                        n["to_adapter"] += 1
                    except OSError:
                        n["adapter_send_errors"] += 1
    say("counters", " ".join(f"{k}={v}" for k, v in n.items()))


if __name__ == "__main__":
    main()
