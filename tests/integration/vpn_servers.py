#!/usr/bin/env python3
"""The servers of the VPN topology's "internet" namespace (vpn_topology.sh):
run inside it. Each says whom it saw, so a test can tell a connection that
came through the upstream (from 203.0.113.10) from one that came directly
through the client's physical gateway (from 192.0.2.2).

- HTTP on port 80 of 198.51.100.10, 198.51.100.66 and 198.51.100.200: the
  body is "hello LOCAL from PEER\\n", or for /blob.bin the BLOB_SIZE bytes of
  blob();
- on 198.51.100.10:DOWNLOAD_PORT, inbound_support's long download to each
  connection, then an orderly end (these connections print no line);
- TCP echo on 198.51.100.10:7;
- UDP on 198.51.100.10:7 and on the game server 198.51.100.20:7777 and :3478: each
  datagram comes back followed by " from PEER".

Prints "ready" once every socket is bound, then one line per accepted TCP
connection: "accept LOCAL:PORT from PEER". Ends when standard input closes
or after --run-seconds (default 600).
"""
import argparse
import functools
import hashlib
import socket
import sys
import threading

from inbound_support import TcpOrigin, long_download, send_then_end

WEB = ["198.51.100.10", "198.51.100.66", "198.51.100.200"]
ECHO = "198.51.100.10"
GAME = [("198.51.100.20", 7777), ("198.51.100.20", 3478)]
DOWNLOAD_PORT = 8000
BLOB_SIZE = 1_000_000
_print_lock = threading.Lock()


def say(line):
    with _print_lock:
        print(line, flush=True)


@functools.cache
def blob():
    return hashlib.shake_256(b"velt vpn blob").digest(BLOB_SIZE)


def listener(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    return s


def serve_http(conn, host, peer):
    with conn:
        conn.settimeout(30)
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        if request.startswith(b"GET /blob.bin "):
            body = blob()
        else:
            body = f"hello {host} from {peer}\n".encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def serve_echo(conn):
    with conn:
        conn.settimeout(120)
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            conn.sendall(chunk)


def accept_loop(sock, handler):
    host, port = sock.getsockname()
    while True:
        try:
            conn, (peer, _) = sock.accept()
        except OSError:
            return
        say(f"accept {host}:{port} from {peer}")
        threading.Thread(target=handler, args=(conn, host, peer), daemon=True).start()


def udp_echo(sock):
    while True:
        try:
            data, addr = sock.recvfrom(65535)
        except OSError:
            return
        sock.sendto(data + f" from {addr[0]}".encode(), addr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--run-seconds", type=float, default=600)
    args = parser.parse_args()
    for host in WEB:
        threading.Thread(target=accept_loop, args=(listener(host, 80), serve_http), daemon=True).start()
    threading.Thread(target=accept_loop, args=(listener(ECHO, 7), lambda c, h, p: serve_echo(c)),
                     daemon=True).start()
    download = TcpOrigin(lambda conn: send_then_end(conn, long_download()), ECHO, DOWNLOAD_PORT)
    for where in [(ECHO, 7)] + GAME:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(where)
        threading.Thread(target=udp_echo, args=(udp,), daemon=True).start()
    say("ready")
    # Standard input closing (the test ending) or the time limit ends it.
    done = threading.Event()

    def watch_stdin():
        sys.stdin.read()
        done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait(args.run_seconds)
    download.close()


if __name__ == "__main__":
    main()
