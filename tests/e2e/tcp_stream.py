#!/usr/bin/env python3
"""One TCP stream of seeded pseudo-random bytes, checked byte for byte where it arrives.

tcp_stream.py recv ADDR PORT BYTES SEED SECONDS   listens (prints "listening"), takes one connection
    and compares what arrives with the stream the seed gives: "ok <bytes> <seconds> <Mbit/s>", or
    "FAIL ..." naming the first wrong offset, a short or long stream, or the time running out.
tcp_stream.py send ADDR PORT BYTES SEED SECONDS   sends the stream, closes its side and waits for the
    receiver to close: "sent <bytes>".
Both give up after SECONDS; the status is 0 only for "ok" and "sent".
"""
import random
import socket
import sys
import time


def fail(why):
    print("FAIL", why, flush=True)
    sys.exit(1)


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def main():
    mode, addr, port, size, seed, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), \
        int(sys.argv[5]), float(sys.argv[6])
    deadline = time.monotonic() + seconds

    def left():
        t = deadline - time.monotonic()
        if t <= 0:
            raise socket.timeout
        return t

    data = random.Random(seed).randbytes(size)
    if mode == "recv":
        srv = socket.socket(family(addr), socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((addr, port))
        srv.listen(1)
        print("listening", flush=True)
        at = 0
        try:
            srv.settimeout(left())
            c, _ = srv.accept()
            t0 = time.monotonic()
            view = memoryview(data)
            while True:
                c.settimeout(left())
                b = c.recv(1 << 20)
                if not b:
                    break
                if at + len(b) > size:
                    fail(f"more than {size} bytes arrived")
                if view[at:at + len(b)] != b:
                    wrong = next(i for i in range(len(b)) if b[i] != data[at + i])
                    fail(f"byte {at + wrong} differs from what was sent")
                at += len(b)
            took = time.monotonic() - t0
        except socket.timeout:
            fail(f"timed out after {seconds:g} s with {at} of {size} bytes")
        except OSError as e:
            fail(f"{e} after {at} of {size} bytes")
        if at != size:
            fail(f"stream ended after {at} of {size} bytes")
        c.close()
        print(f"ok {at} {took:.2f} {at * 8 / took / 1e6:.1f}", flush=True)
    else:
        try:
            c = socket.create_connection((addr, port), timeout=left())
            view = memoryview(data)
            at = 0
            while at < size:
                c.settimeout(left())
                at += c.send(view[at:at + (1 << 20)])
            c.shutdown(socket.SHUT_WR)
            c.settimeout(left())
            if c.recv(1):
                fail("the receiver sent data back")
        except socket.timeout:
            fail(f"timed out after {seconds:g} s")
        except OSError as e:
            fail(e)
        print("sent", size, flush=True)


if __name__ == "__main__":
    main()
