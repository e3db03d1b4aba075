"""Shared pieces of the mixed-inbound black-box tests: the local origin
servers, the test upstream and the client as child processes, and a small
SOCKS5 client for the cases curl cannot make."""
import asyncio
import errno
import functools
import hashlib
import http.server
import os
import queue
import resource
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

SKIPPED = 77  # the exit status CTest reads as "skipped"
UUID = "00112233-4455-6677-8899-aabbccddeeff"
STARTUP_LIMIT = 60  # seconds; sanitizer builds start slowly


def enter_namespace(script):
    """Returns once this process runs in a network namespace of its own:
    with --inside among the arguments it does (the flag is taken out);
    otherwise it runs `script --inside ARGS` in a new user and network
    namespace and exits with that run's status (77, skipped, when this
    machine cannot make one)."""
    if "--inside" in sys.argv:
        sys.argv.remove("--inside")
        return
    sys.exit(run_in_namespace(script, sys.argv))


def run_in_namespace(script, argv):
    """Runs `script --inside ARGS` in a new user and network namespace; 77
    (skipped) when this machine cannot make one."""
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    if probe.returncode != 0:
        print(f"skipped: network namespaces are unavailable ({probe.stderr.decode().strip()})")
        return SKIPPED
    return subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(script), "--inside", *argv[1:]],
                          timeout=240).returncode


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make_origin_files(directory, blob_size):
    """Creates `directory`/www holding blob.bin of `blob_size` random bytes;
    returns the folder and the blob's SHA-256."""
    www = os.path.join(directory, "www")
    os.mkdir(www)
    blob = os.urandom(blob_size)
    with open(os.path.join(www, "blob.bin"), "wb") as f:
        f.write(blob)
    return www, sha256(blob)


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class FileServer:
    """A Python HTTP server on loopback serving one directory."""

    def __init__(self, directory, host="127.0.0.1"):
        handler = lambda *a, **k: _QuietHandler(*a, directory=directory, **k)  # noqa: E731
        self.httpd = http.server.ThreadingHTTPServer((host, 0), handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class _Server:
    """A socket bound on `host` (an ephemeral port unless `port` is given)
    whose _run loop goes on a thread until close()."""

    def __init__(self, kind, host="127.0.0.1", port=0):
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        if kind == socket.SOCK_STREAM:
            self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def close(self):
        self.stop = True
        self.thread.join(timeout=2)
        self.sock.close()


class UdpEcho(_Server):
    """Sends every datagram back to where it came from."""

    def __init__(self):
        super().__init__(socket.SOCK_DGRAM)

    def _run(self):
        while not self.stop:
            try:
                data, addr = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.sock.sendto(data, addr)


class TcpOrigin(_Server):
    """Serves each accepted connection with `serve(conn)` on a thread of its
    own, then closes it; an OSError in `serve` (the peer reset) ends it too."""

    def __init__(self, serve, host="127.0.0.1", port=0):
        self.serve = serve
        super().__init__(socket.SOCK_STREAM, host, port)

    def _run(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve_one, args=(conn,), daemon=True).start()

    def _serve_one(self, conn):
        try:
            self.serve(conn)
        except OSError:
            pass
        finally:
            conn.close()


def send_then_end(conn, data, timeout=120):
    """Sends `data`, ends the sending direction in order and waits for the
    peer to end or reset the connection."""
    conn.settimeout(timeout)
    conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)


def paced_sender(interval, seconds):
    """A `serve` for TcpOrigin that sends 4 KiB every `interval` seconds
    until the peer goes (for `seconds` at the most)."""
    def serve(conn):
        chunk = os.urandom(4096)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            conn.sendall(chunk)
            time.sleep(interval)
    return serve


# A download far longer than the kernel's socket buffers and the client's
# budgets hold, that the origin and a reader each make alike: a reader that
# stops reading it holds its tunnel stream full.
LONG_DOWNLOAD_SIZE = 96 << 20


@functools.cache
def long_download():
    return hashlib.shake_256(b"velt paused reader").digest(LONG_DOWNLOAD_SIZE)


# What the paused-reader tests (proxy and VPN mode) ask while one download's
# reader is paused: FETCHES parallel fetches of FETCH_SIZE bytes through the
# same client all arrive intact within FETCH_DEADLINE seconds (a failure
# bound, not a speed target), the client's resident memory grows by at most
# RSS_GROWTH_LIMIT, and a reader that resumes PAUSE seconds after its pause
# (within the 5 s it is promised) gets every byte.
FETCHES = 16
FETCH_SIZE = 1_000_000
FETCH_DEADLINE = 10.0
RSS_GROWTH_LIMIT = 64 << 20
PAUSE = 3.0
# The pools they run with: every stream on one pooled connection (only the
# multiplexer keeps them apart), and the shipped pool settings (the pool also
# places new streams away from a connection whose reader is held).
PAUSED_READER_POOLS = {
    "one connection": "pool_min_size = 1\npool_max_size = 1\npool_max_streams_per_conn = 32\n",
    "shipped pool": "",
}
# What the client's line says of a stream it reset for holding its
# connection's reader.
STALL_RESET = "reset: its reader took nothing"


def rss_bound_applies(client):
    """Whether the RSS bound can be checked on `client`: not on a
    ThreadSanitizer build, whose resident memory also holds the shadow of
    every byte the program touches (several times the program's own); the
    bound is checked on the address-sanitized and release builds."""
    with open(client, "rb") as f:
        return b"__tsan_init" not in f.read()


# Under AddressSanitizer freed memory waits in a quarantine (256 MiB by
# default) before reuse, which would count as the client's growth.
SMALL_QUARANTINE = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:quarantine_size_mb=8"}


def read_up_to(sock, n):
    """`n` bytes, or fewer when the peer ends its direction first."""
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(min(n - len(out), 1 << 20))
        if not chunk:
            break
        out += chunk
    return bytes(out)


def read_exactly(sock, n):
    out = read_up_to(sock, n)
    if len(out) < n:
        raise AssertionError(f"connection ended after {len(out)} of {n} bytes")
    return out


def fetch_all(connect, count, seconds, path="/blob.bin"):
    """`count` HTTP/1.0 GETs of `path` at once, each on a connection that
    `connect(timeout)` makes, all bound by one deadline `seconds` away.
    Returns per fetch ("ok", the body's SHA-256, its length) or ("failed",
    why, 0)."""
    deadline = time.monotonic() + seconds
    results = [("failed", "still running at the deadline", 0)] * count

    def fetch(index):
        try:
            with connect(max(0.1, deadline - time.monotonic())) as sock:
                sock.sendall(f"GET {path} HTTP/1.0\r\nHost: origin\r\n\r\n".encode())
                data = bytearray()
                while True:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise TimeoutError(f"only {len(data)} bytes by the deadline")
                    sock.settimeout(left)
                    chunk = sock.recv(1 << 16)
                    if not chunk:
                        break
                    data += chunk
            head, _, body = bytes(data).partition(b"\r\n\r\n")
            if not head.startswith((b"HTTP/1.0 200", b"HTTP/1.1 200")):
                raise AssertionError(f"answer {head[:40]!r}")
            results[index] = ("ok", sha256(body), len(body))
        except Exception as e:  # recorded for the caller to report
            results[index] = ("failed", f"{type(e).__name__}: {e}", 0)

    threads = [threading.Thread(target=fetch, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=max(0.0, deadline - time.monotonic()) + 30)
    return results


class RssWatch:
    """The highest resident set of a process while it runs, sampled."""

    def __init__(self, pid):
        self.path = f"/proc/{pid}/status"
        self.base = self.read()
        self.peak = self.base
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def read(self):
        with open(self.path) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS")

    def _run(self):
        while not self.stopped.wait(0.02):
            self.peak = max(self.peak, self.read())

    def growth(self):
        self.stopped.set()
        self.thread.join(timeout=5)
        self.peak = max(self.peak, self.read())
        return self.peak - self.base


class Child:
    """A child process whose output lines are collected by reader threads."""

    def __init__(self, argv, env_extra=None):
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
        env.update(env_extra or {})
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     text=True, bufsize=1)
        self.out_lines = queue.Queue()
        self.err = []
        self._lock = threading.Lock()
        threading.Thread(target=self._pump_out, daemon=True).start()
        threading.Thread(target=self._pump_err, daemon=True).start()

    def _pump_out(self):
        for line in self.proc.stdout:
            self.out_lines.put(line.rstrip("\n"))
        self.out_lines.put(None)

    def _pump_err(self):
        for line in self.proc.stderr:
            with self._lock:
                self.err.append(line.rstrip("\n"))

    def stderr_lines(self):
        with self._lock:
            return list(self.err)

    def wait_err(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(predicate(l) for l in self.stderr_lines()):
                return True
            time.sleep(0.05)
        return False

    def next_out(self, timeout=STARTUP_LIMIT):
        try:
            return self.out_lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:  # a reader thread may still hold it
                pass


def start_upstream(binary, cert_dir, extra=()):
    child = Child([binary, "--listen", "127.0.0.1:0", "--run-seconds", "600", "--uuid", UUID,
                   "--cert-dir", cert_dir, *extra])
    line = child.next_out()
    if not line or "listening on 127.0.0.1:" not in line:
        child.stop()
        raise RuntimeError(f"test upstream did not start: {line!r} {child.stderr_lines()}")
    return child, int(line.split("127.0.0.1:")[1].split()[0])


def start_client(binary, config_path, env_extra=None, prefix=()):
    """Starts the client (through the `prefix` command, when one is given)
    and reads its start-up lines; returns (child, port, lines)."""
    child = Child([*prefix, binary, "--config", config_path], env_extra)
    lines = []
    while True:
        line = child.next_out()
        if line is None:
            child.stop()
            raise RuntimeError(f"client ended during start-up: {lines} {child.stderr_lines()}")
        lines.append(line)
        if line.startswith("velt-client routing default action: "):
            break
    # The mixed port's own line: other listeners (the split-DNS one) report
    # their addresses before it.
    listening = [l for l in lines if l.startswith("velt-client mixed inbound") and " listening on " in l]
    port = int(listening[0].rsplit(":", 1)[1])
    return child, port, lines


def start_module_client(state, binary, config, env_extra=None):
    """A module's client with `config`, written as client.toml in the
    module's directory: the child in state["client"], its port in
    state["port"]."""
    path = os.path.join(state["dir"], "client.toml")
    with open(path, "w") as f:
        f.write(config)
    state["client"], state["port"], _ = start_client(binary, path, env_extra)


def tear_down_module(state, stopped=("client", "upstream"), closed=()):
    """Ends what a module's set-up started, as far as it got: the children
    under the keys `stopped`, in that order, then the servers under the keys
    `closed`, then the module's directory."""
    for key in stopped:
        if key in state:
            state[key].stop()
    for key in closed:
        if key in state:
            state[key].close()
    shutil.rmtree(state.get("dir", ""), ignore_errors=True)


def upstream_toml(upstream_port, listen="127.0.0.1:0"):
    return (f'mixed_listen = "{listen}"\n\n[[upstreams]]\nid = "up"\nserver = "127.0.0.1:{upstream_port}"\n'
            f'sni = "localhost"\nuuid = "{UUID}"\n')


def recv_all(sock, limit=1 << 16):
    """Everything until the peer closes (or resets) the connection."""
    out = b""
    while len(out) < limit:
        try:
            chunk = sock.recv(4096)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return out


def exchange(port, data, timeout=10, host="127.0.0.1", source=None, half_close=False):
    """Sends `data` (then ends the sending direction when `half_close`) and
    returns (everything received until close, seconds taken)."""
    sock = socket.create_connection((host, port), timeout=timeout, source_address=source)
    try:
        started = time.monotonic()
        if data:
            sock.sendall(data)
        if half_close:
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError as e:
                # The server may have answered and reset the connection
                # already; what it sent is still read below.
                if e.errno != errno.ENOTCONN:
                    raise
        got = recv_all(sock)
        return got, time.monotonic() - started
    finally:
        sock.close()


# A connection that the client reports when it ends: a SOCKS5 request cut
# short after the method choice.
MARKER_DATA = b"\x05\x01\x00\x05\x01"
MARKER_LINE = "client conn ended: early eof"


def mark_reports(child, port, since, timeout=10):
    """Sends one connection whose end is reported and waits for its line, so
    that what connections made before it had to report is on record: the
    event to wait for before asserting that something was not reported.
    Returns the standard error lines from index `since` on, the marker's own
    line left out once."""
    marked = len(child.stderr_lines())
    exchange(port, MARKER_DATA, half_close=True)
    deadline = time.monotonic() + timeout
    while MARKER_LINE not in child.stderr_lines()[marked:] and time.monotonic() < deadline:
        time.sleep(0.05)
    lines = child.stderr_lines()
    assert MARKER_LINE in lines[marked:], f"the marker connection was not reported: {lines[-5:]}"
    new = lines[since:]
    del new[len(lines[since:marked]) + lines[marked:].index(MARKER_LINE)]
    return new


def socks_connect_greeting(proxy_port, origin_port, timeout=30):
    """A connection to the proxy with the SOCKS5 greeting and a CONNECT to
    127.0.0.1:`origin_port` written in one go: the proxy waits at most 2 s
    for a client's first byte, and a busy test process (one reading a
    thousand transfers) could otherwise write it late."""
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    sock.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", origin_port))
    return sock


def socks_connect(proxy_port, origin_port, timeout=30):
    """A SOCKS5 CONNECT through the proxy to 127.0.0.1:`origin_port`: the
    connection once both replies have come and granted it."""
    sock = socks_connect_greeting(proxy_port, origin_port, timeout)
    try:
        head = read_up_to(sock, 12)
        if head[:2] != b"\x05\x00" or head[2:4] != b"\x05\x00" or len(head) < 12:
            raise ConnectionError(f"SOCKS5 refused: {head!r}")
    except BaseException:
        sock.close()
        raise
    return sock


async def fetch_blob(proxy_port, origin_port, blob):
    """One SOCKS5 CONNECT to a loopback origin that sends `blob` and ends:
    None when exactly `blob` arrived, else what went wrong."""
    try:
        # Connected and greeted before the event loop runs anything else.
        sock = socks_connect_greeting(proxy_port, origin_port)
        sock.setblocking(False)
    except OSError as e:
        return f"connect: {type(e).__name__}: {e}"
    reader, writer = await asyncio.open_connection(sock=sock)
    try:
        if await reader.readexactly(2) != b"\x05\x00":
            return "method choice refused"
        reply = await reader.readexactly(10)
        if reply[:2] != b"\x05\x00":
            return f"reply {reply!r}"
        got = 0
        while True:
            chunk = await reader.read(1 << 16)
            if not chunk:
                break
            if blob[got:got + len(chunk)] != chunk:
                return f"bytes differ after {got}"
            got += len(chunk)
        if got != len(blob):
            return f"{got} bytes of {len(blob)}"
        return None
    except (ConnectionError, OSError, asyncio.IncompleteReadError) as e:
        return f"{type(e).__name__}: {e}"
    finally:
        writer.close()


async def blob_burst(proxy_port, count, blob, limit):
    """`count` fetches at once through the proxy's SOCKS5 port from a
    loopback origin that sends each connection `blob` and ends, all within
    `limit` seconds (a hang ends there): the failures, empty when every
    transfer arrived whole."""
    async def serve_blob(reader, writer):
        try:
            writer.write(blob)
            await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve_blob, "127.0.0.1", 0, backlog=4096)
    origin_port = server.sockets[0].getsockname()[1]
    try:
        results = await asyncio.wait_for(
            asyncio.gather(*(fetch_blob(proxy_port, origin_port, blob) for _ in range(count))), timeout=limit)
    finally:
        server.close()
    return [r for r in results if r is not None]


def raise_descriptor_limit(connections):
    """Raises this process's descriptor limit towards what `connections`
    proxied connections at once take here (four descriptors each, and room
    to spare), as far as the hard limit allows: True when that is enough."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4 * connections + 256
    if hard != resource.RLIM_INFINITY:
        wanted = min(wanted, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    return hard == resource.RLIM_INFINITY or hard >= 4 * connections + 256


def socks_reply(rep):
    return bytes([5, rep, 0, 1, 0, 0, 0, 0, 0, 0])


class SocksUdp:
    """A SOCKS5 UDP ASSOCIATE client: the control connection and the UDP socket."""

    def __init__(self, port, timeout=20):
        self.ctl = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.ctl.sendall(b"\x05\x01\x00")
        assert self.ctl.recv(2) == b"\x05\x00"
        self.ctl.sendall(b"\x05\x03\x00\x01" + bytes(4) + bytes(2))
        reply = b""
        while len(reply) < 10:
            chunk = self.ctl.recv(10 - len(reply))
            if not chunk:
                raise RuntimeError(f"association refused: {reply!r}")
            reply += chunk
        if reply[:4] != b"\x05\x00\x00\x01":
            raise RuntimeError(f"unexpected reply {reply!r}")
        self.relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(timeout)

    def send(self, host_ip, port, payload, frag=0):
        header = b"\x00\x00" + bytes([frag]) + b"\x01" + socket.inet_aton(host_ip) + struct.pack(">H", port)
        self.udp.sendto(header + payload, self.relay)

    def send_name(self, name, port, payload):
        header = b"\x00\x00\x00\x03" + bytes([len(name)]) + name.encode() + struct.pack(">H", port)
        self.udp.sendto(header + payload, self.relay)

    def recv(self):
        data, _ = self.udp.recvfrom(65535)
        return data

    def close(self):
        self.ctl.close()
        self.udp.close()
