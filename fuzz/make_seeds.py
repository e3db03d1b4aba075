#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpora (fuzz/corpus/<target>/seed-*):
well-formed messages of each format, built here from the formats themselves,
and the configuration files the project ships. Run from the repository root."""

import os
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"


def write(target, name, data):
    d = CORPUS / target
    d.mkdir(parents=True, exist_ok=True)
    (d / f"seed-{name}").write_bytes(data)


def u16(v):
    return struct.pack(">H", v)


def u24(v):
    return struct.pack(">I", v)[1:]


def handshake(kind, body):
    return bytes([kind]) + u24(len(body)) + body


# --- TLS: first byte 0 = ServerHello record body, 1 = encrypted record inner
# plaintext, 2 = Certificate body.
key_share = u16(0x001D) + u16(32) + bytes(range(32))
extensions = (u16(0x002B) + u16(2) + u16(0x0304)) + (u16(0x0033) + u16(len(key_share)) + key_share)
server_hello = handshake(2, u16(0x0303) + bytes(range(32)) + bytes([32]) + bytes(32) + u16(0x1301) + b"\x00"
                         + u16(len(extensions)) + extensions)
write("tls_messages", "server-hello", b"\x00" + server_hello)
hrr_random = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")
hrr_ext = (u16(0x002B) + u16(2) + u16(0x0304)) + (u16(0x0033) + u16(2) + u16(0x001D))
hrr = handshake(2, u16(0x0303) + hrr_random + bytes([32]) + bytes(32) + u16(0x1301) + b"\x00"
                + u16(len(hrr_ext)) + hrr_ext)
write("tls_messages", "hello-retry", b"\x00" + hrr)
encrypted_extensions = handshake(8, u16(0))
finished = handshake(20, bytes(32))
write("tls_messages", "encrypted-records", b"\x01" + encrypted_extensions + finished + b"\x16" + bytes(3))
certs = sorted((ROOT / "tests" / "velt-veil" / "certs").glob("*.der"))[:2]
entries = b"".join(u24(len(c.read_bytes())) + c.read_bytes() + u16(0) for c in certs)
write("tls_messages", "certificate", b"\x02" + b"\x00" + u24(len(entries)) + entries)

# --- transport and multiplexer frames: 9-byte header (stream id, flags,
# payload length) and the payload.
write("frames", "data", struct.pack(">IBI", 1, 0, 5) + b"hello")
write("frames", "open", struct.pack(">IBI", 3, 1, 0))
write("frames", "fin", struct.pack(">IBI", 7, 4, 0))

# --- TWXP: first byte 0 = request, 1 = datagram, 2 = control.
write("twxp", "connect-v4", b"\x00" + bytes.fromhex("00010101020304005000"))
name = b"example.com"
write("twxp", "connect-name-data", b"\x00" + bytes([0, 1, 3, len(name)]) + name + u16(443) + b"\x01" + b"GET /")
write("twxp", "udp-assoc", b"\x00" + bytes.fromhex("00020100000000000000"))
write("twxp", "datagram", b"\x01" + bytes.fromhex("00000007010a00000100350001aa"))
write("twxp", "stats", b"\x02" + bytes.fromhex("40010203"))
write("twxp", "ping", b"\x02" + bytes.fromhex("0000000001"))

# --- SOCKS5: address fields and client datagrams.
write("socks5", "v4", b"\x01" + bytes([127, 0, 0, 1]))
write("socks5", "name", b"\x03" + bytes([len(name)]) + name)
write("socks5", "udp-v4", bytes([0, 0, 0, 1, 127, 0, 0, 1]) + u16(53) + b"payload")
write("socks5", "udp-name", bytes([0, 0, 0, 3, len(name)]) + name + u16(53) + b"payload")
write("socks5", "udp-v6", bytes([0, 0, 0, 4]) + bytes(15) + b"\x01" + u16(53) + b"x")

# --- HTTP request heads.
write("http_head", "connect", b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
write("http_head", "plain", b"GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\n"
      b"Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\nleft")
write("http_head", "origin-form", b"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n")

# --- native UDP: first byte 0 = raw v2 packet, 1 = sealed around fuzzed
# inner bytes (packet number first), 2 = legacy datagram.
inner = struct.pack(">IBH", 8, 0, 3) + b"abc"
write("native_udp", "sealed-datagram", b"\x01" + struct.pack(">Q", 1) + inner)
write("native_udp", "sealed-challenge", b"\x01" + struct.pack(">Q", 2) + struct.pack(">IBH", 0, 1, 16) + bytes(16))
write("native_udp", "raw", b"\x00" + bytes(range(0xA0, 0xB0)) + struct.pack(">IQ", 6, 1) + bytes(32))
write("native_udp", "legacy", b"\x02" + b"TWLD1" + bytes(40))

# --- configuration files: everything the project ships.
for path in sorted((ROOT / "deploy").rglob("*")):
    if path.is_file() and path.suffix in (".toml", ".json"):
        write("config", path.stem, path.read_bytes())

# --- session frames: 32-byte little-endian header (version, type, aux,
# session id, key epoch, sequence number, extension block length, code,
# payload length), extensions padded to 4 bytes, payload.
def session_frame(kind, payload, extensions=b"", code=0):
    return (struct.pack("<BBHQIQHHI", 1, kind, 0, 0x1122334455667788, 1, 7, len(extensions), code, len(payload))
            + extensions + payload)


ext = struct.pack("<HH", 1, 3) + b"abc\x00"
write("session_frame", "plain", session_frame(1, b"hello"))
write("session_frame", "with-extension", session_frame(2, b"\x01\x02", ext))
write("session_frame", "error-code", session_frame(9, b"", code=3))
