#!/usr/bin/env python3
"""SipHash written from the paper (Aumasson and Bernstein, "SipHash: a fast
short-input PRF", 2012), apart from the C++ code it checks.

Run with no arguments: checks SipHash-2-4 against two of the paper's test
vectors, then prints the SipHash-1-3 values (keys 0, 0) of the default
partitioner's input (key length as u64 little-endian, then the key) for the
keys the C++ test lists."""

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def sipround(v0, v1, v2, v3):
    v0 = (v0 + v1) & MASK
    v1 = rotl(v1, 13)
    v1 ^= v0
    v0 = rotl(v0, 32)
    v2 = (v2 + v3) & MASK
    v3 = rotl(v3, 16)
    v3 ^= v2
    v0 = (v0 + v3) & MASK
    v3 = rotl(v3, 21)
    v3 ^= v0
    v2 = (v2 + v1) & MASK
    v1 = rotl(v1, 17)
    v1 ^= v2
    v2 = rotl(v2, 32)
    return v0, v1, v2, v3


def siphash(c, d, k0, k1, m):
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573
    # The message padded with zeros to 7 mod 8 bytes, then its length mod 256.
    b = m + bytes((-len(m) - 1) % 8) + bytes([len(m) & 0xFF])
    for i in range(0, len(b), 8):
        w = int.from_bytes(b[i:i + 8], "little")
        v3 ^= w
        for _ in range(c):
            v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
        v0 ^= w
    v2 ^= 0xFF
    for _ in range(d):
        v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def main():
    key = bytes(range(16))
    k0 = int.from_bytes(key[:8], "little")
    k1 = int.from_bytes(key[8:], "little")
    # The paper's appendix: message 00 01 ... 0e gives a129ca6149be45e5; the
    # empty message (first entry of the reference vectors) 726fdb47dd0e0e31.
    assert siphash(2, 4, k0, k1, bytes(range(15))) == 0xA129CA6149BE45E5
    assert siphash(2, 4, k0, k1, b"") == 0x726FDB47DD0E0E31
    for k in ["", "a", "key", "hello", "sensor-01", "0123456789abcdef0123"]:
        data = len(k).to_bytes(8, "little") + k.encode()
        print('    {"%s", 0x%016xull},' % (k, siphash(1, 3, 0, 0, data)))


if __name__ == "__main__":
    main()
