#!/usr/bin/env python3
"""A connect scan, as a port scanner makes one, run by the VPN-mode test and
benchmark in the client's namespace.

  vpn_scan.py HOST FIRST COUNT PARALLEL

COUNT connects to HOST (a name is looked up once) on the ports from FIRST
on, at most PARALLEL under way at once, each closed as soon as it is
answered; prints one JSON object counting the outcomes ("connected",
"refused", or the error's name, and "unfinished" for those still under way
after 300 s) once every connect has ended. With PARALLEL 0 it makes all
COUNT connects at once, prints "sent" and keeps every socket until standard
input closes.
"""
import collections
import errno
import json
import selectors
import socket
import sys
import time

GIVE_UP = 300


def connect(address, port):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex((address, port))
    return s


def scan(address, first, count, parallel):
    sel = selectors.DefaultSelector()
    outcomes = collections.Counter()
    started = ended = 0
    give_up = time.monotonic() + GIVE_UP
    while ended < count and time.monotonic() < give_up:
        while started < count and started - ended < parallel:
            sel.register(connect(address, first + started), selectors.EVENT_WRITE)
            started += 1
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            e = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            outcomes["connected" if e == 0 else "refused" if e == errno.ECONNREFUSED else errno.errorcode[e]] += 1
            sel.unregister(s)
            s.close()
            ended += 1
    outcomes["unfinished"] = count - ended
    return outcomes


def main():
    address = socket.gethostbyname(sys.argv[1])
    first, count, parallel = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    if parallel == 0:
        held = [connect(address, first + i) for i in range(count)]
        print("sent", flush=True)
        sys.stdin.read()
        del held
        return
    print(json.dumps(scan(address, first, count, parallel)), flush=True)


if __name__ == "__main__":
    main()
