"""The interactive probe the benchmarks share: an echo of a few bytes at a
steady pace over a connection, timed one round trip at a time."""
import time


def recv_exact(sock, n):
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = sock.recv_into(view[got:])
        if k == 0:
            raise ConnectionError("closed early")
        got += k
    return bytes(buf)


def paced_round_trips(sock, msg, seconds, period):
    """The round trips (ms) of `msg`, sent every `period` seconds for
    `seconds` and echoed back whole; the first one, which may still open the
    way, is not counted. A sender that falls behind starts the next one at
    once rather than in a burst."""
    def once():
        sock.sendall(msg)
        if recv_exact(sock, len(msg)) != msg:
            raise ConnectionError("echo garbled")

    once()
    rtts = []
    next_at = time.monotonic()
    stop_at = next_at + seconds
    while next_at < stop_at:
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        t0 = time.monotonic()
        once()
        rtts.append((time.monotonic() - t0) * 1000)
        next_at = max(next_at + period, time.monotonic())
    return rtts
