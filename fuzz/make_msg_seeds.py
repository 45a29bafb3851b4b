#!/usr/bin/env python3
"""Seeds of msg_decode_fuzz: the CMS messages of the seed corpus behind the mode byte that the
target reads first (bit 0: streamed output, bit 1: detached, bit 2: fed in pieces of
1 + mode / 8 octets), two shapes a hostile sender writes (indefinite-length certificate sets
of tiny and of nested members), and variants of the DER message signed.der that reach the decoder's
other paths: a CRL set, certificates and CRLs without signers, PKCS #7 content that is not an
OCTET STRING, a signer named by its key identifier, zero octets after the message and a byte that
is not. Usage: fuzz/make_msg_seeds.py [corpus-dir]"""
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


# ---- variants of signed.der, rebuilt in DER ----------------------------------------------------


def tlvs(data):
    """The (tag, content) pairs of consecutive DER values (one-octet tags, definite lengths)."""
    out, pos = [], 0
    while pos < len(data):
        tag, first = data[pos], data[pos + 1]
        pos += 2
        if first < 0x80:
            length = first
        else:
            n = first & 0x7F
            length = int.from_bytes(data[pos:pos + n], "big")
            pos += n
        out.append((tag, data[pos:pos + length]))
        pos += length
    return out


def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + content


def read(name):
    with open(os.path.join(corpus, name), "rb") as f:
        return f.read()


def signed_data(fields):
    body = b"".join(der(t, c) for t, c in fields)
    return der(0x30, der(0x06, bytes.fromhex("2a864886f70d010702")) + der(0xA0, der(0x30, body)))


[(_, info)] = tlvs(read("signed.der"))
[(_, oid), (_, explicit)] = tlvs(info)
[(_, sd)] = tlvs(explicit)
fields = tlvs(sd)  # version, digestAlgorithms, encapContentInfo, [0] certificates, signerInfos
version, algs, encap, certs, signers = fields
crl, ca, rsa = read("crl.der"), read("ca.der"), read("rsa.der")

variants = {
    # A CRL set between the certificates and the signers.
    "signed-crls": [version, algs, encap, certs, (0xA1, crl), signers],
    # Certificates and CRLs only, as a certificate bag carries them: no content, no signer.
    "certs-crls-only": [(0x02, b"\x01"), (0x31, b""),
                        (0x30, der(0x06, bytes.fromhex("2a864886f70d010701"))),
                        (0xA0, ca + rsa), (0xA1, crl + crl), (0x31, b"")],
}
# PKCS #7 content of another type, the value itself in [0] rather than an OCTET STRING.
[(_, inner_oid), (_, wrapped)] = tlvs(encap[1])
variants["signed-raw-content"] = [
    version, algs,
    (0x30, der(0x06, bytes.fromhex("2a864886f70d010903")) +
     der(0xA0, der(0x30, der(0x0C, b"not an octet string")))),
    certs, signers]
# The signer named by a subject key identifier (version 3) instead of issuer and serial.
signer_sets = tlvs(signers[1])
sfields = tlvs(signer_sets[0][1])
sfields = [(0x02, b"\x03"), (0x80, bytes(range(20)))] + sfields[2:]
variants["signed-keyid"] = [(0x02, b"\x03"), algs, encap, certs,
                            (0x31, der(0x30, b"".join(der(t, c) for t, c in sfields)))]

for name, fs in variants.items():
    data = signed_data(fs)
    write(name, 0, data)
    write(name, STREAMED | pieces(8), data)
    write(name, pieces(1), data)

message = read("signed.der")
# Zero octets after a whole message are the padding of a container; another byte is refused.
write("signed-zeros-after", 0, message + bytes(4))
write("signed-zeros-after", STREAMED | pieces(8), message + bytes(4))
write("signed-byte-after", 0, message + b"\x01")
