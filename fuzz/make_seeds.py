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


# --- DNS: requests as clients send them, answers as upstreams send them.
def dns_name(name):
    out = b""
    for label in name.split(b"."):
        if label:
            out += bytes([len(label)]) + label
    return out + b"\x00"


def dns_query(qid, name, qtype, flags=0x0100):
    return struct.pack(">HHHHHH", qid, flags, 1, 0, 0, 0) + dns_name(name) + u16(qtype) + u16(1)


def dns_answer(query, records):
    qid = struct.unpack(">H", query[:2])[0]
    head = struct.pack(">HHHHHH", qid, 0x8180, 1, len(records), 0, 0)
    body = b"".join(b"\xc0\x0c" + u16(rtype) + u16(1) + struct.pack(">I", 300) + u16(len(rdata)) + rdata
                    for rtype, rdata in records)
    return head + query[12:] + body


a_query = dns_query(0x1234, b"www.example.test", 1)
write("dns", "query-a", a_query)
write("dns", "query-aaaa", dns_query(0x0001, b"Mixed.Case.test", 28))
write("dns", "query-mx", dns_query(0xBEEF, b"mail.example.test", 15))
write("dns", "query-latin1", dns_query(0x0002, b"caf\xe9.test", 1))
write("dns", "query-root", dns_query(0x0003, b"", 1))
write("dns", "query-compressed", struct.pack(">HHHHHH", 4, 0x0100, 1, 0, 0, 0) + b"\xc0\x0c" + u16(1) + u16(1))
write("dns", "answer-a", dns_answer(a_query, [(5, b"\xc0\x0c"), (1, bytes([192, 0, 2, 1])), (1, bytes([192, 0, 2, 2]))]))
write("dns", "answer-aaaa", dns_answer(dns_query(7, b"v6.test", 28), [(28, bytes(15) + b"\x01")]))


# --- adapter packets: IPv4 with a TCP SYN carrying options, a data segment,
# and a UDP datagram.
def ipv4(protocol, payload, src=bytes([10, 7, 0, 2]), dst=bytes([198, 18, 0, 9])):
    return (struct.pack(">BBHHHBBH", 0x45, 0, 20 + len(payload), 0, 0x4000, 64, protocol, 0) + src + dst
            + payload)


def tcp(flags, options=b"", payload=b""):
    offset = (20 + len(options)) // 4
    return struct.pack(">HHIIBBHHH", 40000, 443, 1000, 0, offset << 4, flags, 64240, 0, 0) + options + payload


write("tun_packet", "syn", ipv4(6, tcp(0x02, b"\x02\x04\x05\xb4\x01\x03\x03\x07")))
write("tun_packet", "data", ipv4(6, tcp(0x18, b"", b"GET / HTTP/1.1\r\n\r\n")))
write("tun_packet", "udp", ipv4(17, struct.pack(">HHHH", 50000, 53, 8 + len(a_query), 0) + a_query))
