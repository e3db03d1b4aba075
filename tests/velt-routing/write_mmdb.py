#!/usr/bin/env python3
"""Writes small MaxMind DB country databases for the routing tests.

Usage: write_mmdb.py OUT [options] NETWORK=RECORD ...

NETWORK is an IPv4 or IPv6 network in CIDR form. RECORD is a country code
(stored as written in country.iso_code), or one of:
  @nocountry   a record without a country map
  @noiso       a country map without iso_code
  @intiso      iso_code stored as an unsigned integer instead of a string

Options:
  --ip-version 4|6        tree kind (default 6; IPv4 networks then live
                          under ::/96)
  --record-size 24|28|32  bits per search-tree record (default 28)
  --alias-ipv4-mapped     make ::ffff:0:0/96 lead to the IPv4 subtree
  --corrupt NETWORK       point that network's record past the data section
  --no-marker             leave out the metadata marker

Only the Python standard library is used. The layout follows the published
MaxMind DB format, version 2.0: search tree, 16 zero bytes, data section,
then the metadata marker and the metadata map.
"""

import argparse
import ipaddress
import struct
import sys

METADATA_MARKER = b"\xab\xcd\xefMaxMind.com"

# Data section types.
T_POINTER, T_UTF8, T_DOUBLE, T_BYTES, T_U16, T_U32, T_MAP = 1, 2, 3, 4, 5, 6, 7
T_I32, T_U64, T_U128, T_ARRAY, T_CONTAINER, T_END, T_BOOL, T_FLOAT = range(8, 16)


def control(type_, size):
    """Control byte(s) for a field of the given type and payload size."""
    if size < 29:
        size_bits, ext = size, b""
    elif size < 29 + 256:
        size_bits, ext = 29, bytes([size - 29])
    elif size < 285 + 65536:
        size_bits, ext = 30, struct.pack(">H", size - 285)
    else:
        size_bits, ext = 31, struct.pack(">I", size - 65821)[1:]
    if type_ <= 7:
        return bytes([(type_ << 5) | size_bits]) + ext
    return bytes([size_bits, type_ - 7]) + ext


def uint(type_, value):
    raw = value.to_bytes((value.bit_length() + 7) // 8, "big") if value else b""
    return control(type_, len(raw)) + raw


def utf8(text):
    raw = text.encode("utf-8")
    return control(T_UTF8, len(raw)) + raw


def encode(value):
    """Encodes a Python value: str, dict, list, or (type, int) for integers."""
    if isinstance(value, str):
        return utf8(value)
    if isinstance(value, dict):
        out = control(T_MAP, len(value))
        for k, v in value.items():
            out += utf8(k) + encode(v)
        return out
    if isinstance(value, list):
        out = control(T_ARRAY, len(value))
        for v in value:
            out += encode(v)
        return out
    if isinstance(value, tuple):
        return uint(value[0], value[1])
    raise TypeError(value)


def country_record(record_text):
    if record_text == "@nocountry":
        return {"continent": {"code": "EU", "geoname_id": (T_U32, 6255148)}}
    if record_text == "@noiso":
        return {"country": {"geoname_id": (T_U32, 2921044)}}
    if record_text == "@intiso":
        return {"country": {"iso_code": (T_U32, 840)}}
    return {"country": {"iso_code": record_text, "names": {"en": "Country " + record_text}}}


class Node:
    __slots__ = ("records",)

    def __init__(self, left=None, right=None):
        self.records = [left, right]


def bits_of(net, tree_bits):
    """(integer address, prefix length) of a network placed in the tree."""
    if net.version == 4 and tree_bits == 128:
        return int(net.network_address), net.prefixlen + 96
    return int(net.network_address), net.prefixlen


def insert(root, addr, prefix, tree_bits, leaf):
    node = root
    for depth in range(prefix):
        bit = (addr >> (tree_bits - 1 - depth)) & 1
        if depth == prefix - 1:
            node.records[bit] = leaf
            return
        child = node.records[bit]
        if not isinstance(child, Node):
            # A less specific network covered this part: both halves keep it.
            child = Node(child, child)
            node.records[bit] = child
        node = child


def walk_to(root, addr, depth_wanted, tree_bits):
    """The node at depth_wanted along addr's bits, created when missing."""
    node = root
    for depth in range(depth_wanted):
        bit = (addr >> (tree_bits - 1 - depth)) & 1
        child = node.records[bit]
        if not isinstance(child, Node):
            child = Node(child, child)
            node.records[bit] = child
        node = child
    return node


def pack_node(left, right, record_size):
    if record_size == 24:
        return left.to_bytes(3, "big") + right.to_bytes(3, "big")
    if record_size == 28:
        middle = ((left >> 24) & 0x0F) << 4 | ((right >> 24) & 0x0F)
        return (left & 0xFFFFFF).to_bytes(3, "big") + bytes([middle]) + \
            (right & 0xFFFFFF).to_bytes(3, "big")
    return struct.pack(">II", left, right)


def build(args):
    tree_bits = 32 if args.ip_version == 4 else 128
    entries = []
    for item in args.networks:
        net_text, _, record_text = item.partition("=")
        net = ipaddress.ip_network(net_text, strict=False)
        if net.version == 6 and args.ip_version == 4:
            sys.exit("IPv6 network in an IPv4 tree: " + net_text)
        entries.append((net, record_text))
    corrupt = {ipaddress.ip_network(c, strict=False) for c in args.corrupt}

    # Data section: one encoded record per distinct record_text.
    data = b""
    offsets = {}
    for _, record_text in entries:
        if record_text not in offsets:
            offsets[record_text] = len(data)
            data += encode(country_record(record_text))

    root = Node()
    # Less specific networks first, so more specific ones split them.
    for net, record_text in sorted(entries, key=lambda e: e[0].prefixlen):
        addr, prefix = bits_of(net, tree_bits)
        if prefix == 0:
            sys.exit("a /0 network cannot be stored")
        leaf = ("corrupt",) if net in corrupt else ("data", offsets[record_text])
        insert(root, addr, prefix, tree_bits, leaf)

    if args.alias_ipv4_mapped:
        if tree_bits != 128:
            sys.exit("--alias-ipv4-mapped needs an IPv6 tree")
        ipv4_root = walk_to(root, 0, 96, tree_bits)
        mapped = int(ipaddress.IPv6Address("::ffff:0:0"))
        parent = walk_to(root, mapped, 95, tree_bits)
        parent.records[1] = ipv4_root

    # Number the nodes breadth first; an aliased node keeps its one number.
    numbers = {}
    order = []
    queue = [root]
    while queue:
        node = queue.pop(0)
        if id(node) in numbers:
            continue
        numbers[id(node)] = len(order)
        order.append(node)
        for r in node.records:
            if isinstance(r, Node):
                queue.append(r)
    node_count = len(order)

    def record_value(r):
        if isinstance(r, Node):
            return numbers[id(r)]
        if r is None:
            return node_count
        if r[0] == "corrupt":
            return node_count + 16 + len(data) + 4096
        return node_count + 16 + r[1]

    limit = 1 << args.record_size
    tree = b""
    for node in order:
        left, right = (record_value(r) for r in node.records)
        if left >= limit or right >= limit:
            sys.exit("database too large for the record size")
        tree += pack_node(left, right, args.record_size)

    metadata = encode({
        "binary_format_major_version": (T_U16, 2),
        "binary_format_minor_version": (T_U16, 0),
        "build_epoch": (T_U64, 1700000000),
        "database_type": "Velt-Test-Country",
        "description": {"en": "routing test database"},
        "ip_version": (T_U16, args.ip_version),
        "languages": ["en"],
        "node_count": (T_U32, node_count),
        "record_size": (T_U16, args.record_size),
    })
    marker = b"" if args.no_marker else METADATA_MARKER
    return tree + b"\x00" * 16 + data + marker + metadata


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("networks", nargs="*")
    p.add_argument("--ip-version", type=int, choices=(4, 6), default=6)
    p.add_argument("--record-size", type=int, choices=(24, 28, 32), default=28)
    p.add_argument("--alias-ipv4-mapped", action="store_true")
    p.add_argument("--corrupt", action="append", default=[])
    p.add_argument("--no-marker", action="store_true")
    args = p.parse_intermixed_args()
    with open(args.out, "wb") as f:
        f.write(build(args))


if __name__ == "__main__":
    main()
