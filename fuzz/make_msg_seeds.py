#!/usr/bin/env python3
"""Seeds of msg_decode_fuzz: the CMS messages of the seed corpus behind the mode byte that the
target reads first (bit 0: streamed output, bit 1: detached, bit 2: fed in pieces of
1 + mode / 8 octets), and two shapes a hostile sender writes (indefinite-length certificate sets
of tiny and of nested members). Usage: fuzz/make_msg_seeds.py [corpus-dir]"""
import os
import sys

corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
out = os.path.join(corpus, "msg_decode_fuzz")
os.makedirs(out, exist_ok=True)

STREAMED, DETACHED, PIECES = 1, 2, 4


def pieces(n):
    return PIECES | ((n - 1) << 3)


def write(name, mode, data):
    with open(os.path.join(out, "%s.m%02x.bin" % (name, mode)), "wb") as f:
        f.write(bytes([mode]) + data)


messages = ["signed.der", "signed_ber.der", "signed_attrcert.der"]
for sub in ("cades_verify_fuzz", "enhance_parse_fuzz"):
    messages += [os.path.join(sub, f) for f in sorted(os.listdir(os.path.join(corpus, sub)))
                 if f.endswith(".der")]
for rel in messages:
    with open(os.path.join(corpus, rel), "rb") as f:
        data = f.read()
    name = rel.replace(os.sep, "-")[: -len(".der")]
    detached = DETACHED if "detached" in name else 0
    # Held whole in one update, and streamed in pieces of 8 octets.
    write(name, detached, data)
    write(name, detached | STREAMED | pieces(8), data)
    if len(data) < 4096:
        # Small ones also streamed whole and held in 1-octet pieces.
        write(name, detached | STREAMED, data)
        write(name, detached | pieces(1), data)

# ContentInfo { signedData } in indefinite lengths, no content, then a certificate set.
head = bytes.fromhex("3080" "06092a864886f70d010702" "a0803080020101" "3100"
                     "3080" "06092a864886f70d010701" "0000")
tail = bytes.fromhex("3100" "0000" "0000" "0000")
tiny = head + b"\xa0\x80" + b"\x05\x00" * 500 + b"\x00\x00" + tail
nested = head + b"\xa0\x80" + bytes.fromhex("30803080050000000000") * 100 + b"\x00\x00" + tail
for name, data in (("hostile-certs-tiny", tiny), ("hostile-certs-nested", nested)):
    write(name, 0, data)
    write(name, STREAMED | pieces(1), data)
