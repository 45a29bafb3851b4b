#!/usr/bin/env python3
"""Local test peers: a time-stamping authority, OCSP responders and a CRL/certificate server.

Usage:
  peers.py start --pki DIR --run DIR   reserve a port on 127.0.0.1, (re)issue the test PKI for
                                       it, start the server in the background, wait until it
                                       answers; writes DIR/peers.pid and DIR/port
  peers.py stop --run DIR              stop the server started there (by its process id)
  peers.py serve --pki DIR --run DIR   run in the foreground (for debugging)

One HTTP server on one port serves every peer, by path:
  POST /tsa/rsa, /tsa/gost             RFC 3161 (openssl ts -reply with the TSA key)
  POST /tsa/revoked-rsa                the same with tsa-revoked-rsa, whose CA has revoked it
  POST /authenticode/rsa, /authenticode/gost
                                       Authenticode time-stamp: the Base64 of a TimeStampRequest
                                       in, the Base64 of a PKCS #7 SignedData over its content
                                       with a signingTime attribute out (openssl cms -sign with
                                       the TSA key)
  POST /ocsp/<ca>, GET /ocsp/<ca>/<b64> RFC 6960 (openssl ocsp with the CA's index)
  GET  /crl/<ca>.crl                   the CA's CRL (DER), issued at request time
  GET  /certs/<name>.cer               a certificate of the test PKI (DER)
  GET  /status/<code>                  an empty answer with that HTTP status
  GET|POST /ocsp-error/<n>             an OCSPResponse of status n (1..6) and no body
  GET  /crl/<ca>-base.crl, -delta.crl a base CRL that lists nothing, and the delta CRL on it
                                       that lists the CA's revocations
  GET  /garbage                        200 with bytes that are no DER
  GET  /size/<n>, /chunked/<n>         200 with n bytes (n <= 64 MiB), with a Content-Length or
                                       chunked without one
  GET  /health                         200 "ok"
  GET  /count                          200 with what was asked since the start, one
                                       "<key> <n>" a line: "ocsp/<ca>/<serial hex>" for each
                                       certificate an OCSP request names, else the path (without
                                       a /bad prefix), e.g. "crl/inter-rsa.crl"; clients compare
                                       two readings
  GET|POST /echo                       200 with the method, the agent, content type and
                                       (proxy) authorization headers and the body length, one a
                                       line; the peer serves requests in proxy form as well, so a
                                       client can name it as its proxy
Any path may be prefixed with /bad/<misbehaviour> to have that one request answered wrongly:
  slow            answer after SLOW_SECONDS
  http-<code>     an empty answer with that HTTP status
  redirect-file   302 to a file: URL;  redirect-same  302 to the same path without the prefix;
  redirect-plain  302 to that path over plain http
  auth407-<id>    407 (proxy authentication required) for the first request with this id, then
                  answered as without the prefix
  reset           the connection is dropped with a TCP reset, unanswered
  not-http        a line of text that is no HTTP status line, then the connection is closed
  and for OCSP: nonce-missing, nonce-wrong, stale (producedAt and thisUpdate two days back,
  nextUpdate still ahead), produced-later (producedAt five seconds after thisUpdate), expired (nextUpdate two days back too), revoked (every serial the CA
  knows), unknown (every serial), wrong-key (signed by a responder the CA never authorised),
  badsig (signature corrupted), checked-responder (inter-rsa only: signed by ocsp-checked-rsa, a
  delegated responder without ocsp-nocheck).
  and for the TSA: tsa-nonce-wrong, tsa-imprint-wrong (the token answers a request whose nonce or
  imprint differs in its last byte), tsa-reject (status rejection with failInfo badRequest and no
  token), tsa-token-only (the bare TimeStampToken instead of a TimeStampResp), tsa-time-shift
  (genTime two hours back), tsa-time-past (genTime 2025-03-01 12:00:00, before the revocations of
  the test PKI), tsa-critical-ext (TSTInfo with a critical extension 2.999.2.1), tsa-no-chain
  (the token carries the TSA's own certificate but not its intermediate and root); the last four
  are signed again by the TSA with openssl cms -cades, so they still verify.
The same port speaks TLS to a client that starts with a TLS handshake (certificate tls-rsa of the
test PKI, for IP 127.0.0.1), so every path above is also served as https://127.0.0.1:<port>/...
A second port speaks TLS only and requires a client certificate that the test roots anchor (the
client sends the intermediate): every path above is served there too, as the URL
base-tls-client of urls.txt names it.
It binds 127.0.0.1 only and stops by itself after --idle seconds without a request.
"""

import argparse
import base64
import errno
import fcntl
import http.server
import os
import re
import calendar
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "pki", "generate.py")
NAME_RE = re.compile(r"^[a-z0-9][a-z0-9-]*$")
# ASCII digits only: str.isdigit() also takes digits such as "\u00b2" that int() refuses.
STATUS_RE = re.compile(r"[1-5][0-9][0-9]")
MAX_BODY = 1 << 20
# The root CAs answer for their intermediates themselves; each intermediate has a delegated
# responder certificate.
OCSP_SIGNERS = {
    "root-gost": "root-gost",
    "inter-gost": "ocsp-gost",
    "root-rsa": "root-rsa",
    "inter-rsa": "ocsp-rsa",
    "root-ps": "root-ps",
    "inter-ps": "ocsp-ps",
    "root-esc": "root-esc",
    "inter-esc": "ocsp-esc",
}
TSAS = {"rsa", "gost", "revoked-rsa"}
TSA_DIGESTS = {"rsa": "sha256", "gost": "md_gost12_256", "revoked-rsa": "sha256"}
# The authorities that also answer Authenticode requests.
AUTHENTICODE_TSAS = {"rsa", "gost"}


def tsa_chain(fam):
    """The CA certificates an authority's tokens carry: its hierarchy's."""
    return "chain-%s.pem" % ("gost" if "gost" in fam else "rsa")
# Responders that sign for a CA without its authority: another CA's key or another CA's responder.
WRONG_SIGNERS = {
    "root-gost": "ocsp-gost",
    "inter-gost": "root-gost",
    "root-rsa": "ocsp-rsa",
    "inter-rsa": "root-rsa",
    "root-ps": "ocsp-ps",
    "inter-ps": "root-ps",
    "root-esc": "ocsp-esc",
    "inter-esc": "root-esc",
}
# A delegated responder without ocsp-nocheck, whose own revocation clients must check.
CHECKED_SIGNERS = {"inter-rsa": "ocsp-checked-rsa"}
OCSP_MISBEHAVIOURS = {"nonce-missing", "nonce-wrong", "stale", "expired", "revoked", "unknown",
                      "wrong-key", "badsig", "checked-responder", "produced-later"}
TSA_MISBEHAVIOURS = {"tsa-nonce-wrong", "tsa-imprint-wrong", "tsa-reject", "tsa-token-only",
                     "tsa-time-shift", "tsa-time-past", "tsa-critical-ext", "tsa-no-chain"}
# TimeStampResp: status rejection, statusString "refused", failInfo badRequest (bit 2).
TSA_REJECTION = bytes.fromhex("3014301202010230090c07" + b"refused".hex() + "03020520")
TSA_SHIFT_SECONDS = -2 * 3600
# genTime of tsa-time-past: after the test PKI's certificates begin, before its revocations.
TSA_PAST_TIME = "20250301120000Z"
# Extension 2.999.2.1, critical, value NULL.
TSA_CRITICAL_EXTENSION = bytes.fromhex("300d060488370201" + "0101ff" + "04020500")
SLOW_SECONDS = 3
# How long a CRL issued at request time is current.
CRL_DAYS = 30
MAX_SIZE = 64 << 20
NONCE_OID = bytes.fromhex("06092b0601050507300102")
# Signature algorithm (DER of the OID) -> openssl dgst option, to sign a changed response again.
SIGNATURE_DIGESTS = {
    bytes.fromhex("2a864886f70d01010b"): "-sha256",
    bytes.fromhex("2a864886f70d010105"): "-sha1",
    bytes.fromhex("2a85030701010302"): "-md_gost12_256",
    bytes.fromhex("2a85030701010303"): "-md_gost12_512",
    bytes.fromhex("2a850302020d"): "-md_gost94",
}


# --- minimal DER, enough to take a request apart and put a response together again -------------

def der_header(buf, off):
    """(tag, offset of the content, content length) of the TLV at off (definite lengths only)."""
    tag = buf[off]
    n = buf[off + 1]
    off += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(buf[off:off + count], "big")
        off += count
    return tag, off, n


def der_children(buf):
    out = []
    off = 0
    while off < len(buf):
        tag, start, n = der_header(buf, off)
        out.append((tag, buf[off:start + n], buf[start:start + n]))
        off = start + n
    return out


def der(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + content


def ocsp_request_serials(request):
    """The serial numbers (hex) of the CertIDs an OCSPRequest names; [] when it is no request."""
    try:
        tbs = der_children(der_children(request[der_header(request, 0)[1]:])[0][2])
        requests = [c for c in tbs if c[0] == 0x30][0][2]
        return ["%x" % int.from_bytes(der_children(der_children(one[2])[0][2])[3][2], "big")
                for one in der_children(requests)]
    except (IndexError, ValueError):
        return []


def strip_request_extensions(request):
    """The OCSPRequest without its requestExtensions (the nonce lives there)."""
    outer = der_children(request[der_header(request, 0)[1]:])
    tbs = der_children(outer[0][2])
    tbs = b"".join(whole for tag, whole, _ in tbs if tag != 0xA2)
    return der(0x30, der(0x30, tbs) + b"".join(whole for _, whole, _ in outer[1:]))


def shift_times(tbs, seconds, next_update=True, first_only=False):
    """Moves every GeneralizedTime within a day of now by seconds (same length, in place); the
    nextUpdate ([0] EXPLICIT) ones only when next_update is true; with first_only, only the
    first (a response's producedAt)."""
    out = bytearray(tbs)
    now = time.time()
    i = out.find(b"\x18\x0f")
    while i >= 0:
        if not next_update and out[i - 2:i] == b"\xa0\x11":
            i = out.find(b"\x18\x0f", i + 1)
            continue
        text = bytes(out[i + 2:i + 17])
        try:
            t = calendar.timegm(time.strptime(text.decode(), "%Y%m%d%H%M%SZ"))
        except ValueError:
            t = None
        if t is not None and abs(t - now) < 86400:
            out[i + 2:i + 17] = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t + seconds)).encode()
            if first_only:
                break
        i = out.find(b"\x18\x0f", i + 1)
    return bytes(out)


def set_times(tbs, text):
    """Every GeneralizedTime within a day of now set to text (YYYYMMDDHHMMSSZ, same length)."""
    out = bytes(tbs)
    i = out.find(b"\x18\x0f")
    while i >= 0:
        try:
            t = calendar.timegm(time.strptime(out[i + 2:i + 17].decode(), "%Y%m%d%H%M%SZ"))
        except ValueError:
            t = None
        if t is not None and abs(t - time.time()) < 86400:
            out = out[:i + 2] + text.encode() + out[i + 17:]
        i = out.find(b"\x18\x0f", i + 1)
    return out


def flip_last(content):
    return content[:-1] + bytes([content[-1] ^ 0x5A]) if content else content


def change_time_stamp_request(request, what):
    """The TimeStampReq with the last byte of its nonce ("nonce") or of its hashedMessage
    ("imprint") changed; a request without nonce stays as it is."""
    fields = der_children(request[der_header(request, 0)[1]:])
    out = []
    changed = False
    for i, (tag, whole, content) in enumerate(fields):
        if what == "imprint" and i == 1:
            alg, digest = der_children(content)
            whole = der(0x30, alg[1] + der(0x04, flip_last(digest[2])))
        elif what == "nonce" and tag == 0x02 and i > 1 and not changed:
            whole = der(0x02, flip_last(content))
            changed = True
        out.append(whole)
    return der(0x30, b"".join(out))


def tst_info(token):
    """The TSTInfo DER inside a TimeStampToken."""
    signed = der_children(der_children(token[der_header(token, 0)[1]:])[1][2])[0][2]
    encap = der_children(der_children(signed)[2][2])
    return der_children(encap[1][2])[0][2]


def flip_nonce(tbs):
    out = bytearray(tbs)
    i = out.find(NONCE_OID)
    if i >= 0:
        _tag, start, n = der_header(out, i + len(NONCE_OID))
        out[start + n - 1] ^= 0x5A
    return bytes(out)


class Peers:
    def __init__(self, pki, run):
        self.pki = pki
        self.run = run
        self.env = dict(os.environ, OPENSSL_CONF=os.path.join(pki, "openssl.cnf"))
        # openssl ts -reply updates its serial file: one reply at a time per TSA.
        self.tsa_locks = {t: threading.Lock() for t in TSAS}
        # The CRL last issued for each CA, with the second it was issued in.
        self.crl_lock = threading.Lock()
        self.crls = {}
        # Ids of the auth407 misbehaviour already answered with 407.
        self.lock = threading.Lock()
        self.seen = set()
        # What was asked, by key (see /count), under lock.
        self.counts = {}
        self.last_request = time.monotonic()

    def openssl(self, args, request):
        with tempfile.TemporaryDirectory(dir=self.run) as tmp:
            req = os.path.join(tmp, "req.der")
            resp = os.path.join(tmp, "resp.der")
            with open(req, "wb") as f:
                f.write(request)
            # Only the whole placeholders are replaced: a path with braces in it stays as it is.
            args = [{"{req}": req, "{resp}": resp}.get(a, a) for a in args]
            try:
                r = subprocess.run(["openssl"] + args, env=self.env, capture_output=True,
                                   cwd=self.pki, timeout=30)
            except subprocess.TimeoutExpired:
                sys.stderr.write("openssl %s: no answer in 30 s\n" % args[0])
                return None
            if r.returncode != 0 or not os.path.exists(resp):
                sys.stderr.write("openssl %s: %s\n" % (args[0], r.stderr.decode(errors="replace")))
                return None
            with open(resp, "rb") as f:
                return f.read()

    def crl(self, ca):
        """The CA's CRL issued now, as a CA publishes new ones: thisUpdate the present second,
        current for 30 days, listing the revocations of the CA's database; one issue a second."""
        now = int(time.time())
        with self.crl_lock:
            issued = self.crls.get(ca)
            if issued is not None and issued[0] == now:
                return issued[1]
            times = [time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t))
                     for t in (now, now + CRL_DAYS * 86400)]
            pem = self.openssl(["ca", "-gencrl", "-config", os.path.join(self.pki, "openssl.cnf"),
                                "-name", "ca_" + ca, "-crlexts", "crl_ext", "-crl_lastupdate",
                                times[0], "-crl_nextupdate", times[1], "-out", "{resp}"], b"")
            if pem is None:
                return None
            body = pem.split(b"-----")[2]
            crl = base64.b64decode(b"".join(body.split()))
            self.crls[ca] = (now, crl)
            return crl

    def count(self, parts, ocsp_request=None):
        keys = ["/".join(parts)]
        if ocsp_request is not None:
            keys = ["ocsp/%s/%s" % (parts[1], serial)
                    for serial in ocsp_request_serials(ocsp_request)] or keys
        with self.lock:
            for key in keys:
                self.counts[key] = self.counts.get(key, 0) + 1

    def ocsp(self, ca, request, bad=None):
        signer = WRONG_SIGNERS[ca] if bad == "wrong-key" else OCSP_SIGNERS[ca]
        if bad == "checked-responder":
            if ca not in CHECKED_SIGNERS:
                return None
            signer = CHECKED_SIGNERS[ca]
        p = lambda n: os.path.join(self.pki, n)
        index = p("ca/%s/index.txt" % ca)
        with tempfile.TemporaryDirectory(dir=self.run) as tmp:
            if bad in ("revoked", "unknown"):
                index = os.path.join(tmp, "index.txt")
                rows = []
                if bad == "revoked":
                    for line in open(p("ca/%s/index.txt" % ca)):
                        cols = line.rstrip("\n").split("\t")
                        if len(cols) > 3 and cols[0] == "V":
                            cols[0], cols[2] = "R", "250601000000Z,keyCompromise"
                        rows.append("\t".join(cols) + "\n")
                with open(index, "w") as f:
                    f.writelines(rows)
            if bad == "nonce-missing":
                try:
                    request = strip_request_extensions(request)
                except (IndexError, ValueError):
                    return None
            args = ["ocsp", "-index", index, "-CA", p(ca + ".pem"),
                    "-rsigner", p(signer + ".pem"), "-rkey", p(signer + ".key.pem"),
                    "-reqin", "{req}", "-respout", "{resp}", "-nmin", "60"]
            if bad == "badsig":
                args.append("-badsig")
            response = self.openssl(args, request)
        if response is not None and bad in ("nonce-wrong", "stale", "expired", "produced-later"):
            changes = {
                "nonce-wrong": flip_nonce,
                "produced-later": lambda t: shift_times(t, 5, next_update=False, first_only=True),
                "stale": lambda t: shift_times(t, -2 * 86400, next_update=False),
                "expired": lambda t: shift_times(t, -2 * 86400),
            }
            change = changes[bad]
            response = self.resign(response, change, p(signer + ".key.pem"))
        return response

    def resign(self, response, change, key):
        """The response with its tbsResponseData changed and signed again with key."""
        outer = der_children(response[der_header(response, 0)[1]:])
        status, rbytes = outer[0][1], outer[1][2]
        rtype, basic_octets = der_children(der_children(rbytes)[0][2])
        basic = der_children(basic_octets[2][der_header(basic_octets[2], 0)[1]:])
        tbs, alg, _sig = basic[0][1], basic[1][1], basic[2]
        digest = SIGNATURE_DIGESTS.get(der_children(basic[1][2])[0][2])
        if digest is None:
            return None
        tbs = change(tbs)
        with tempfile.TemporaryDirectory(dir=self.run) as tmp:
            data, sig = os.path.join(tmp, "tbs.der"), os.path.join(tmp, "sig.bin")
            with open(data, "wb") as f:
                f.write(tbs)
            r = subprocess.run(["openssl", "dgst", digest, "-sign", key, "-out", sig, data],
                               env=self.env, capture_output=True, cwd=self.pki, timeout=30)
            if r.returncode != 0:
                sys.stderr.write("openssl dgst: %s\n" % r.stderr.decode(errors="replace"))
                return None
            signature = open(sig, "rb").read()
        basic = der(0x30, tbs + alg + der(0x03, b"\x00" + signature)
                    + b"".join(whole for _, whole, _ in basic[3:]))
        rbytes = der(0x30, rtype[1] + der(0x04, basic))
        return der(0x30, status + der(0xA0, rbytes))

    def authenticode(self, fam, text):
        """The Base64 reply to the Base64 of an Authenticode TimeStampRequest, or None."""
        try:
            request = base64.b64decode(b"".join(text.split()), validate=True)
            tag, start, n = der_header(request, 0)
            parts = der_children(request[start:start + n])
            if tag != 0x30 or parts[0][0] != 0x06:
                return None
            info = der_children(parts[-1][2])  # ContentInfo: type, [0] content
            if info[1][0] != 0xA0:
                return None
            octets = der_children(info[1][2])[0]
            if octets[0] != 0x04:
                return None
            content = octets[2]
        except (ValueError, IndexError):
            return None
        key = "tsa-" + fam
        signed = self.openssl(["cms", "-sign", "-binary", "-nodetach", "-nosmimecap",
                               "-outform", "DER", "-in", "{req}", "-out", "{resp}",
                               "-signer", key + ".pem", "-inkey", key + ".key.pem",
                               "-certfile", tsa_chain(fam),
                               "-md", TSA_DIGESTS[fam]], content)
        return None if signed is None else base64.encodebytes(signed)

    def tsa(self, fam, request, bad=None):
        if bad == "tsa-reject":
            return TSA_REJECTION
        try:
            if bad == "tsa-nonce-wrong":
                request = change_time_stamp_request(request, "nonce")
            elif bad == "tsa-imprint-wrong":
                request = change_time_stamp_request(request, "imprint")
        except (IndexError, ValueError):
            return None
        resign = bad in ("tsa-time-shift", "tsa-time-past", "tsa-critical-ext", "tsa-no-chain")
        args = ["ts", "-reply", "-config", os.path.join(self.pki, "openssl.cnf"),
                "-section", "tsa_" + fam.replace("-", "_"), "-queryfile", "{req}",
                "-out", "{resp}"]
        if resign or bad == "tsa-token-only":
            args.append("-token_out")
        # The tests' own `openssl ts -reply` runs take the same lock file (flock).
        with self.tsa_locks[fam], open(os.path.join(self.pki, "tsa", "tsa-%s.serial.lock" % fam),
                                       "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            reply = self.openssl(args, request)
        if reply is None or not resign:
            return reply
        try:
            tst = tst_info(reply)
        except (IndexError, ValueError):
            return None
        if bad == "tsa-time-shift":
            tst = shift_times(tst, TSA_SHIFT_SECONDS)
        elif bad == "tsa-time-past":
            tst = set_times(tst, TSA_PAST_TIME)
        elif bad == "tsa-critical-ext":
            tst = der(0x30, tst[der_header(tst, 0)[1]:] + der(0xA1, TSA_CRITICAL_EXTENSION))
        key = "tsa-" + fam
        chain = [] if bad == "tsa-no-chain" else ["-certfile", tsa_chain(fam)]
        token = self.openssl(["cms", "-sign", "-cades", "-binary", "-nodetach", "-nosmimecap",
                              "-econtent_type", "1.2.840.113549.1.9.16.1.4", "-outform", "DER",
                              "-in", "{req}", "-out", "{resp}", "-signer", key + ".pem",
                              "-inkey", key + ".key.pem"] + chain +
                             ["-md", TSA_DIGESTS[fam]], tst)
        if token is None:
            return None
        return der(0x30, der(0x30, der(0x02, b"\x00")) + token)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TrovaneTestPeer/1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), fmt % args))

    def reply(self, status, body=b"", ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def file(self, path, ctype):
        try:
            with open(path, "rb") as f:
                self.reply(200, f.read(), ctype)
        except OSError:
            self.reply(404)

    def misbehaviour(self):
        """Path parts and the misbehaviour of /bad/<name>/...; None when the request is answered
        here already (by an HTTP error or a redirect)."""
        parts = urllib.parse.urlsplit(self.path).path.split("/")[1:]
        if len(parts) < 3 or parts[0] != "bad":
            return parts, None
        bad, parts = parts[1], parts[2:]
        if bad == "slow":
            time.sleep(SLOW_SECONDS)
        elif bad.startswith("http-") and STATUS_RE.fullmatch(bad[5:]):
            self.reply(int(bad[5:]))
            return None, None
        elif bad in ("redirect-file", "redirect-same", "redirect-plain"):
            target = "/" + "/".join(parts)
            if bad == "redirect-file":
                target = "file:///etc/passwd"
            elif bad == "redirect-plain":
                target = "http://127.0.0.1:%d%s" % (self.server.server_address[1], target)
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None, None
        elif bad == "reset":
            # A zero linger time makes the close send a reset; the socket's file objects hold
            # it open until they are closed too.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.rfile.close()
            self.wfile.close()
            self.connection.close()
            self.close_connection = True
            return None, None
        elif bad == "not-http":
            self.wfile.write(b"this is no HTTP reply\r\n")
            self.close_connection = True
            return None, None
        elif bad.startswith("auth407-") and NAME_RE.match(bad[8:]):
            with self.server.peers.lock:
                first = bad not in self.server.peers.seen
                self.server.peers.seen.add(bad)
            if first:
                self.send_response(407)
                self.send_header("Proxy-Authenticate", 'Basic realm="trovane"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return None, None
            return parts, None
        elif bad not in OCSP_MISBEHAVIOURS and bad not in TSA_MISBEHAVIOURS:
            self.reply(404)
            return None, None
        return parts, bad

    def do_GET(self):
        peers = self.server.peers
        peers.last_request = time.monotonic()
        parts, bad = self.misbehaviour()
        if parts is None:
            return
        if parts == ["health"]:
            self.reply(200, b"ok", "text/plain")
        elif parts == ["count"]:
            with peers.lock:
                lines = ["%s %d\n" % kv for kv in sorted(peers.counts.items())]
            self.reply(200, "".join(lines).encode(), "text/plain")
        elif parts == ["echo"]:
            self.echo(b"")
        elif parts == ["garbage"]:
            self.reply(200, b"\x30\x82\xff\xff not DER", "application/octet-stream")
        elif len(parts) == 2 and parts[0] == "status" and STATUS_RE.fullmatch(parts[1]):
            self.reply(int(parts[1]))
        elif len(parts) == 2 and parts[0] in ("size", "chunked") and re.fullmatch(r"[0-9]{1,9}",
                                                                                  parts[1]) \
                and int(parts[1]) <= MAX_SIZE:
            self.sized(int(parts[1]), parts[0] == "chunked")
        elif self.ocsp_error(parts):
            pass
        elif len(parts) == 2 and parts[0] == "crl" and parts[1][:-4] in OCSP_SIGNERS \
                and parts[1].endswith(".crl"):
            peers.count(parts)
            self.answer(peers.crl(parts[1][:-4]), "application/pkix-crl")
        elif len(parts) == 2 and parts[0] == "crl" and parts[1].endswith(".crl") \
                and re.sub(r"-(base|delta)$", "", parts[1][:-4]) in OCSP_SIGNERS:
            self.file(os.path.join(peers.pki, parts[1]), "application/pkix-crl")
        elif len(parts) == 2 and parts[0] == "certs" and parts[1].endswith(".cer") \
                and NAME_RE.match(parts[1][:-4]):
            peers.count(parts)
            self.file(os.path.join(peers.pki, parts[1][:-4] + ".der"), "application/pkix-cert")
        elif len(parts) >= 3 and parts[0] == "ocsp" and parts[1] in OCSP_SIGNERS:
            # GET form: the base64 request, URL-escaped, may itself contain '/'.
            try:
                req = base64.b64decode(urllib.parse.unquote("/".join(parts[2:])), validate=True)
            except ValueError:
                self.reply(400)
                return
            peers.count(parts, req)
            self.answer(peers.ocsp(parts[1], req, bad), "application/ocsp-response")
        else:
            self.reply(404)

    def do_POST(self):
        peers = self.server.peers
        peers.last_request = time.monotonic()
        parts, bad = self.misbehaviour()
        if parts is None:
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.reply(411 if length < 0 else 413)
            return
        body = self.rfile.read(length)
        if len(parts) == 2 and parts[0] == "ocsp" and parts[1] in OCSP_SIGNERS:
            peers.count(parts, body)
            self.answer(peers.ocsp(parts[1], body, bad), "application/ocsp-response")
        elif len(parts) == 2 and parts[0] == "tsa" and parts[1] in TSAS:
            peers.count(parts)
            self.answer(peers.tsa(parts[1], body, bad), "application/timestamp-reply")
        elif len(parts) == 2 and parts[0] == "authenticode" and parts[1] in AUTHENTICODE_TSAS:
            self.answer(peers.authenticode(parts[1], body), "application/octet-stream")
        elif self.ocsp_error(parts):
            pass
        elif parts == ["echo"]:
            self.echo(body)
        elif len(parts) == 2 and parts[0] in ("size", "chunked") and re.fullmatch(r"[0-9]{1,9}",
                                                                                  parts[1]) \
                and int(parts[1]) <= MAX_SIZE:
            self.sized(int(parts[1]), parts[0] == "chunked")
        else:
            self.reply(404)

    def echo(self, body):
        lines = [self.command]
        for name in ["User-Agent", "Content-Type", "Authorization", "Proxy-Authorization"]:
            lines.append("%s: %s" % (name, self.headers.get(name, "")))
        lines.append("Body: %d" % len(body))
        self.reply(200, ("\n".join(lines) + "\n").encode(), "text/plain")

    def ocsp_error(self, parts):
        """OCSPResponse with an unsuccessful responseStatus (malformedRequest .. unauthorized)."""
        if len(parts) != 2 or parts[0] != "ocsp-error" or parts[1] not in "123456" \
                or len(parts[1]) != 1:
            return False
        self.reply(200, bytes([0x30, 0x03, 0x0A, 0x01, int(parts[1])]),
                   "application/ocsp-response")
        return True

    def sized(self, n, chunked):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(n))
        self.end_headers()
        block = b"A" * 65536
        while n > 0:
            piece = block[:min(n, len(block))]
            n -= len(piece)
            try:
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
            except OSError:
                return  # the client stopped reading (a cap)
        if chunked:
            try:
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass

    def answer(self, body, ctype):
        if body is None:
            self.reply(500)
        else:
            self.reply(200, body, ctype)


def bind(preferred):
    """Reserves the preferred port when it is free, else any free port of 127.0.0.1."""
    for port in ([preferred] if preferred else []) + [0]:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            # Listening at once makes the port ours alone: two sockets with SO_REUSEADDR may
            # share a port until one of them listens.
            s.listen(64)
            return s
        except OSError as e:
            s.close()
            if e.errno != errno.EADDRINUSE or port == 0:
                raise
    raise OSError("no free port")


class Server(http.server.ThreadingHTTPServer):
    """Plain HTTP, or TLS when the client's first byte opens a TLS handshake record; TLS alone
    when tls_only is set."""
    tls = None
    tls_only = False

    def finish_request(self, request, client_address):
        if self.tls is not None:
            request.settimeout(30)
            try:
                first = request.recv(1, socket.MSG_PEEK)
                if first == b"\x16" or self.tls_only:
                    request = self.tls.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return  # the client gave up, refused our certificate or gave no good one
            request.settimeout(None)
        super().finish_request(request, client_address)


def make_server(sock, peers):
    server = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
    server.socket.close()
    server.socket = sock
    server.server_address = sock.getsockname()
    server.daemon_threads = True
    server.peers = peers
    return server


def serve(sock, pki, run, idle, client_sock=None):
    peers = Peers(pki, run)
    server = make_server(sock, peers)
    servers = [server]
    p = lambda n: os.path.join(pki, n)
    if os.path.exists(p("tls-rsa.pem")):
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(p("tls-rsa.chain.pem"), p("tls-rsa.key.pem"))
        if client_sock is not None:
            # Client certificates are checked against the roots alone: the client must send
            # its intermediate.
            client = make_server(client_sock, peers)
            client.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            client.tls.load_cert_chain(p("tls-rsa.chain.pem"), p("tls-rsa.key.pem"))
            client.tls.verify_mode = ssl.CERT_REQUIRED
            client.tls.load_verify_locations(p("roots.pem"))
            client.tls_only = True
            servers.append(client)

    def shutdown():
        for s in servers:
            s.shutdown()

    def watchdog():
        while time.monotonic() - peers.last_request < idle:
            time.sleep(1)
        sys.stderr.write("idle for %d s: stopping\n" % idle)
        shutdown()

    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=shutdown).start())
    threading.Thread(target=watchdog, daemon=True).start()
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2},
                         daemon=True).start()
    sys.stderr.write("serving on 127.0.0.1:%s (pid %d)\n"
                     % (", ".join(str(s.server_address[1]) for s in servers), os.getpid()))
    sys.stderr.flush()
    server.serve_forever(poll_interval=0.2)
    for s in servers:
        s.server_close()


def start_time(pid):
    """The kernel's start time of process pid (clock ticks after boot); None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name in parentheses may hold blanks; field 22 is the 20th after it.
    fields = stat[stat.rfind(b")") + 1:].split()
    return fields[19].decode() if len(fields) > 19 else None


def our_pid(run):
    """The pid in the pid file when it still names the peers.py process started there, else None.

    The pid file holds the pid and the process's start time: a pid that the system gave again to
    another process (a peers.py of another build tree among them) never matches both."""
    try:
        with open(os.path.join(run, "peers.pid")) as f:
            pid_text, started = f.read().split()
        pid = int(pid_text)
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if b"peers.py" in f.read() and start_time(pid) == started:
                return pid
    except (OSError, ValueError):
        pass
    return None


def kill(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass  # gone by itself in the meantime


def stop(run):
    pid = our_pid(run)
    if pid:
        kill(pid, signal.SIGTERM)
        for _ in range(50):
            if our_pid(run) != pid:
                break
            try:
                # Reap it when it is our own child; otherwise just wait for it to go.
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
            time.sleep(0.1)
        else:
            kill(pid, signal.SIGKILL)
    for f in ("peers.pid", "port"):
        try:
            os.remove(os.path.join(run, f))
        except OSError:
            pass
    return 0


def start(pki, run, idle):
    os.makedirs(run, exist_ok=True)
    stop(run)
    try:
        preferred = int(open(os.path.join(pki, "port")).read())
    except (OSError, ValueError):
        preferred = 0
    # Holding the bound socket from here on keeps any other process off the port while the
    # certificates are issued for it.
    sock = bind(preferred)
    port = sock.getsockname()[1]
    client_sock = bind(0)
    client_port = client_sock.getsockname()[1]
    r = subprocess.run([sys.executable, GENERATOR, "--out", pki, "--port", str(port),
                        "--tls-client-port", str(client_port)])
    if r.returncode != 0:
        return r.returncode
    pid = os.fork()
    if pid == 0:
        os.setsid()
        log = os.open(os.path.join(run, "peers.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(log, 1)
        os.dup2(log, 2)
        low, high = sorted([sock.fileno(), client_sock.fileno()])
        os.closerange(3, low)
        os.closerange(low + 1, high)
        os.closerange(high + 1, 1024)
        try:
            serve(sock, pki, run, idle, client_sock)
        finally:
            os._exit(0)
    sock.close()
    client_sock.close()
    with open(os.path.join(run, "peers.pid"), "w") as f:
        f.write("%d %s\n" % (pid, start_time(pid)))
    with open(os.path.join(run, "port"), "w") as f:
        f.write("%d\n" % port)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    for _ in range(100):
        try:
            with opener.open("http://127.0.0.1:%d/health" % port, timeout=2) as r:
                if r.read() == b"ok":
                    print("peers on 127.0.0.1:%d (pid %d), PKI in %s" % (port, pid, pki))
                    return 0
        except OSError:
            time.sleep(0.1)
    sys.stderr.write("peers did not answer on port %d; see %s\n"
                     % (port, os.path.join(run, "peers.log")))
    stop(run)
    return 1


def main():
    ap = argparse.ArgumentParser(description="Local test peers of the Trovane test suite.")
    ap.add_argument("command", choices=["start", "stop", "serve"])
    ap.add_argument("--pki", help="directory of the test PKI")
    ap.add_argument("--run", required=True, help="directory for the pid, port and log files")
    ap.add_argument("--idle", type=int, default=3600,
                    help="stop after this many seconds without a request")
    a = ap.parse_args()
    run = os.path.abspath(a.run)
    if a.command == "stop":
        return stop(run)
    if not a.pki:
        ap.error("--pki is required")
    pki = os.path.abspath(a.pki)
    if a.command == "start":
        return start(pki, run, a.idle)
    os.makedirs(run, exist_ok=True)
    port = int(open(os.path.join(pki, "port")).read())
    serve(bind(port), pki, run, a.idle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
