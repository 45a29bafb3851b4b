#!/usr/bin/env python3
"""Checks the generated test PKI and the running local peers with independent tools.

Usage: pki_selftest.py --pki DIR GROUP...
  (groups: files chains crl ocsp tsa peers generator misbehaviour)

Every URL used here is read from a certificate or from DIR/urls.txt, so this also proves that
the AIA and CRL distribution points of the PKI name the peers that run.
"""

import argparse
import base64
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "peers.py")
GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pki", "generate.py")

FAMILIES = ["gost", "rsa"]
END_ENTITIES = {
    "gost": ["signer-gost2001", "signer-gost2012-256", "signer-gost2012-512", "kx-gost2001",
             "kx-gost2012-256", "kx-gost2012-512", "tsa-gost", "ocsp-gost", "revoked-gost",
             "expired-gost"],
    "rsa": ["signer-rsa", "kx-rsa", "tsa-rsa", "ocsp-rsa", "revoked-rsa", "expired-rsa"],
}
SIGNERS = {"gost": ["signer-gost2001", "signer-gost2012-256", "signer-gost2012-512"],
           "rsa": ["signer-rsa"]}



def revoked_entries(text):
    """The revoked-certificates part of `openssl crl -text`: the entries without the times."""
    start = text.find("Revoked Certificates")
    end = text.rfind("Signature Algorithm")
    return text[start:end] if start >= 0 else ""

class Check:
    def __init__(self, pki):
        self.pki = pki
        # Loopback only: no proxy of the environment may see this traffic.
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.env["OPENSSL_CONF"] = os.path.join(pki, "openssl.cnf")
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        self.urls = dict(line.strip().split("=", 1) for line in open(self.p("urls.txt")))
        self.tmp = tempfile.mkdtemp(prefix="trv-pki-selftest-")
        self.passed = 0
        self.failed = 0

    def p(self, name):
        return os.path.join(self.pki, name)

    def t(self, name):
        return os.path.join(self.tmp, name)

    def openssl(self, *args, ok=True):
        r = subprocess.run(["openssl"] + list(args), env=self.env, capture_output=True,
                           cwd=self.pki, timeout=60)
        out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
        if ok and r.returncode != 0:
            raise AssertionError("openssl %s failed:\n%s" % (" ".join(args), out))
        return r.returncode, out

    def expect(self, what, cond, detail=""):
        if cond:
            self.passed += 1
        else:
            self.failed += 1
            print("FAILED: %s\n%s" % (what, detail))

    def http(self, url, body=None, ctype=None):
        self.expect("URL %s is on 127.0.0.1" % url,
                    urllib.parse.urlsplit(url).hostname == "127.0.0.1")
        req = urllib.request.Request(url, data=body, headers={"Content-Type": ctype} if ctype
                                     else {})
        with self.opener.open(req, timeout=30) as r:
            return r.status, r.read()

    def ext(self, cert, name):
        return self.openssl("x509", "-in", self.p(cert + ".pem"), "-noout", "-ext", name)[1]

    # --- groups -----------------------------------------------------------------------------

    def files(self):
        password = open(self.p("pfx-password.txt")).read().strip()
        for fam in FAMILIES:
            for name in ["root-" + fam, "inter-" + fam] + END_ENTITIES[fam]:
                _, cert_pub = self.openssl("x509", "-in", self.p(name + ".pem"), "-noout",
                                           "-pubkey")
                _, key_pub = self.openssl("pkey", "-in", self.p(name + ".key.pem"), "-pubout")
                self.expect("%s: key matches certificate" % name, cert_pub == key_pub)
                _, der_pem = self.openssl("x509", "-inform", "DER", "-in", self.p(name + ".der"))
                self.expect("%s: DER equals PEM" % name,
                            der_pem.strip() == open(self.p(name + ".pem")).read().strip())
                self.expect("%s: key marked test-only" % name,
                            "TEST-ONLY" in open(self.p(name + ".key.pem")).readline())
            for name in END_ENTITIES[fam]:
                rc, out = self.openssl("pkcs12", "-in", self.p(name + ".pfx"), "-nodes",
                                       "-passin", "pass:" + password, ok=False)
                self.expect("%s.pfx opens with the test password" % name,
                            rc == 0 and out.count("BEGIN CERTIFICATE") == 3
                            and "PRIVATE KEY" in out, out)
            tsa_eku = self.ext("tsa-" + fam, "extendedKeyUsage")
            self.expect("tsa-%s: critical time-stamping EKU" % fam,
                        "critical" in tsa_eku and "Time Stamping" in tsa_eku, tsa_eku)
            ocsp_ext = self.ext("ocsp-" + fam, "extendedKeyUsage,noCheck")
            self.expect("ocsp-%s: OCSPSigning and ocsp-nocheck" % fam,
                        "OCSP Signing" in ocsp_ext and "No Check" in ocsp_ext, ocsp_ext)
            for name in SIGNERS[fam]:
                ku = self.ext(name, "keyUsage")
                self.expect("%s: signing key usage" % name,
                            "Digital Signature, Non Repudiation" in ku, ku)

    def chains(self):
        for fam in FAMILIES:
            for name in ["inter-" + fam] + END_ENTITIES[fam]:
                rc, out = self.openssl("verify", "-CAfile", self.p("root-%s.pem" % fam),
                                       "-untrusted", self.p("inter-%s.pem" % fam),
                                       self.p(name + ".pem"), ok=False)
                if name.startswith("expired-"):
                    self.expect("openssl verify %s fails: expired" % name,
                                rc != 0 and "certificate has expired" in out, out)
                else:
                    self.expect("openssl verify %s" % name, rc == 0 and ": OK" in out, out)
            # The other family's root must not anchor this chain.
            other = "rsa" if fam == "gost" else "gost"
            rc, out = self.openssl("verify", "-CAfile", self.p("root-%s.pem" % other),
                                   "-untrusted", self.p("inter-%s.pem" % fam),
                                   self.p(SIGNERS[fam][0] + ".pem"), ok=False)
            self.expect("verify %s against the wrong root fails" % fam, rc != 0, out)

    def crl(self):
        for fam in FAMILIES:
            for ca in ["root-" + fam, "inter-" + fam]:
                url = self.urls["crl-" + ca]
                status, body = self.http(url)
                # Issued at request time: signed by the CA, listing what the file lists.
                served = self.t("served-%s.crl" % ca)
                with open(served, "wb") as f:
                    f.write(body)
                _, out = self.openssl("crl", "-inform", "DER", "-in", served, "-CAfile",
                                      self.p(ca + ".pem"), "-noout", "-text", ok=False)
                _, file_out = self.openssl("crl", "-inform", "DER", "-in", self.p(ca + ".crl"),
                                           "-noout", "-text", ok=False)
                self.expect("GET %s" % url, status == 200 and "verify OK" in out
                            and revoked_entries(out) == revoked_entries(file_out), out)
                status, body = self.http(self.urls["cert-" + ca])
                self.expect("GET caIssuers of %s" % ca,
                            status == 200 and body == open(self.p(ca + ".der"), "rb").read())
            cdp = self.ext(SIGNERS[fam][0], "crlDistributionPoints")
            self.expect("CDP of %s names the peer" % fam, self.urls["crl-inter-" + fam] in cdp, cdp)
            crls = self.t("crls-%s.pem" % fam)
            with open(crls, "w") as f:
                for ca in ["root-" + fam, "inter-" + fam]:
                    f.write(open(self.p(ca + ".crl.pem")).read())
            for name, good in [(SIGNERS[fam][0], True), ("revoked-" + fam, False)]:
                rc, out = self.openssl("verify", "-crl_check_all", "-CRLfile", crls,
                                       "-CAfile", self.p("root-%s.pem" % fam), "-untrusted",
                                       self.p("inter-%s.pem" % fam), self.p(name + ".pem"),
                                       ok=False)
                self.expect("CRL check of %s" % name,
                            (rc == 0) if good else ("revoked" in out and rc != 0), out)

    def ocsp_status(self, out, name):
        m = re.search(r"%s\.pem: (\w+)" % re.escape(name), out)
        return m.group(1) if m else None

    def ocsp(self):
        for fam in FAMILIES:
            signer, revoked = SIGNERS[fam][0], "revoked-" + fam
            _, url = self.openssl("x509", "-in", self.p(signer + ".pem"), "-noout", "-ocsp_uri")
            url = url.strip()
            self.expect("AIA OCSP of %s names the peer" % signer,
                        url == self.urls["ocsp-inter-" + fam], url)
            rc, out = self.openssl("ocsp", "-issuer", self.p("inter-%s.pem" % fam),
                                   "-cert", self.p(signer + ".pem"), "-cert",
                                   self.p(revoked + ".pem"), "-url", url, "-CAfile",
                                   self.p("roots.pem"), "-verify_other",
                                   self.p("intermediates.pem"), ok=False)
            self.expect("OCSP %s response verifies" % fam,
                        rc == 0 and "Response verify OK" in out, out)
            self.expect("OCSP %s good" % signer, self.ocsp_status(out, signer) == "good", out)
            self.expect("OCSP %s revoked" % revoked,
                        self.ocsp_status(out, revoked) == "revoked" and "keyCompromise" in out,
                        out)
            # The root answers for its intermediate itself.
            rc, out = self.openssl("ocsp", "-issuer", self.p("root-%s.pem" % fam), "-cert",
                                   self.p("inter-%s.pem" % fam), "-url",
                                   self.urls["ocsp-root-" + fam], "-CAfile", self.p("roots.pem"),
                                   ok=False)
            self.expect("OCSP inter-%s good from its root" % fam,
                        rc == 0 and self.ocsp_status(out, "inter-" + fam) == "good", out)
            # A serial the CA never issued is unknown to its responder.
            rc, out = self.openssl("ocsp", "-issuer", self.p("inter-%s.pem" % fam), "-serial",
                                   "0x7EAD", "-url", url, "-CAfile", self.p("roots.pem"),
                                   "-verify_other", self.p("intermediates.pem"), ok=False)
            self.expect("OCSP unknown serial", rc == 0 and "0x7EAD: unknown" in out, out)
            # Unsuccessful responses on demand, for clients' error paths.
            status, body = self.http(self.urls["base"] + "/ocsp-error/3", b"\x30\x00",
                                     "application/ocsp-request")
            resp = self.t("error-%s.resp" % fam)
            with open(resp, "wb") as f:
                f.write(body)
            rc, out = self.openssl("ocsp", "-respin", resp, "-resp_text", ok=False)
            self.expect("OCSP error response tryLater", status == 200 and "trylater (3)" in out, out)
            # The GET form of RFC 6960 appendix A.1, with a nonce echoed back.
            req, resp = self.t("get-%s.req" % fam), self.t("get-%s.resp" % fam)
            self.openssl("ocsp", "-issuer", self.p("inter-%s.pem" % fam), "-cert",
                         self.p(revoked + ".pem"), "-reqout", req)
            b64 = base64.b64encode(open(req, "rb").read()).decode()
            status, body = self.http(url + "/" + urllib.parse.quote(b64, safe=""))
            with open(resp, "wb") as f:
                f.write(body)
            # Without -cert, openssl checks the nonce against the request read from the file.
            rc, out = self.openssl("ocsp", "-reqin", req, "-respin", resp, "-resp_text",
                                   "-CAfile", self.p("roots.pem"), "-verify_other",
                                   self.p("intermediates.pem"), ok=False)
            self.expect("OCSP GET %s revoked" % revoked,
                        status == 200 and rc == 0 and "Response verify OK" in out
                        and "Cert Status: revoked" in out and "OCSP Nonce" in out, out)

    def tls_health(self, url, cafile, cert=None):
        """Whether url/health answers "ok" over TLS with these anchors (and this client
        certificate of the test PKI, its chain sent along)."""
        ctx = ssl.create_default_context(cafile=cafile)
        if cert:
            ctx.load_cert_chain(self.p(cert + ".chain.pem"), self.p(cert + ".key.pem"))
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=ctx))
        try:
            with opener.open(url + "/health", timeout=30) as r:
                return r.read() == b"ok"
        except (OSError, ssl.SSLError):
            return False

    def misbehaviour(self):
        """Each /bad/ prefix makes exactly the fault it names, as openssl ocsp sees it."""
        base = self.urls["base"]
        for fam, signer in [("rsa", "signer-rsa"), ("gost", "signer-gost2012-256")]:
            for bad, expect in [
                    (None, ["Response verify OK", ": good"]),
                    ("nonce-missing", ["WARNING: no nonce in response", "Response verify OK"]),
                    ("nonce-wrong", ["Nonce Verify error"]),
                    ("stale", ["Response verify OK", ": good", "This Update: %s"
                               % time.strftime("%b %e", time.gmtime(time.time() - 2 * 86400))]),
                    ("expired", ["Response verify OK", "status expired"]),
                    ("revoked", ["Response verify OK", ": revoked"]),
                    ("unknown", ["Response verify OK", ": unknown"]),
                    ("wrong-key", ["Response Verify Failure"]),
                    ("badsig", ["Response Verify Failure"])]:
                prefix = "/bad/%s" % bad if bad else ""
                url = "%s%s/ocsp/inter-%s" % (base, prefix, fam)
                _, out = self.openssl("ocsp", "-issuer", self.p("inter-%s.pem" % fam), "-cert",
                                      self.p(signer + ".pem"), "-url", url, "-CAfile",
                                      self.p("roots.pem"), "-verify_other",
                                      self.p("intermediates.pem"), ok=False)
                self.expect("OCSP %s %s" % (fam, bad), all(e in out for e in expect), out)
        for path, status in [("/bad/http-503/health", 503), ("/bad/redirect-file/health", 302),
                             ("/bad/no-such/health", 404)]:
            got = self.raw_status(b"GET " + path.encode())
            self.expect("%s answers %d" % (path, status), got == status, "got %r" % got)
        for path in ["/size/5000", "/chunked/70000"]:
            status, body = self.http(base + path)
            self.expect("%s length" % path, status == 200
                        and len(body) == int(path.rsplit("/", 1)[1]))
        # The same port speaks TLS with a certificate the test roots anchor, and only they.
        tls = self.urls["base-tls"]
        self.expect("TLS URL is on 127.0.0.1", urllib.parse.urlsplit(tls).hostname == "127.0.0.1")
        for cafile, good in [(self.p("roots.pem"), True), (self.p("root-gost.pem"), False)]:
            ok = self.tls_health(tls, cafile)
            self.expect("TLS with anchors %s: %s" % (os.path.basename(cafile), good), ok == good)
        # The second listener speaks TLS only and answers a client with a certificate of the
        # test PKI (its intermediate sent along), no other.
        tls_client = self.urls["base-tls-client"]
        self.expect("client-certificate URL is on 127.0.0.1",
                    urllib.parse.urlsplit(tls_client).hostname == "127.0.0.1")
        for cert, good in [(None, False), ("signer-rsa", True)]:
            ok = self.tls_health(tls_client, self.p("roots.pem"), cert)
            self.expect("client certificate %s: %s" % (cert, good), ok == good)
        # Delta CRLs: the base lists nothing, the delta on it lists the revocations.
        for fam in FAMILIES:
            ca = "inter-" + fam
            for name, number, listed in [(ca + "-base", "1", False), (ca + "-delta", "3", True)]:
                status, body = self.http("%s/crl/%s.crl" % (base, name))
                self.expect("GET %s" % name, status == 200
                            and body == open(self.p(name + ".crl"), "rb").read())
                _, out = self.openssl("crl", "-inform", "DER", "-in", self.p(name + ".crl"),
                                      "-CAfile", self.p(ca + ".pem"), "-verify", "-noout",
                                      "-text", ok=False)
                self.expect("%s signed by %s" % (name, ca), "verify OK" in out, out)
                self.expect("%s number %s" % (name, number),
                            re.search(r"CRL Number: *\n *%s\n" % number, out) is not None, out)
                self.expect("%s lists revoked-%s: %s" % (name, fam, listed),
                            (("Serial Number: %s" % ("1401" if fam == "gost" else "2401")) in out)
                            == listed, out)
            _, out = self.openssl("crl", "-inform", "DER", "-in", self.p(ca + "-delta.crl"),
                                  "-noout", "-text", ok=False)
            self.expect("%s-delta indicator" % ca,
                        re.search(r"Delta CRL Indicator: critical\n *1\n", out) is not None, out)

    def tsa(self):
        data = self.t("data.txt")
        with open(data, "w") as f:
            f.write("time-stamped by the local TSA\n")
        for fam, digest in [("rsa", "-sha256"), ("gost", "-md_gost12_256"), ("gost", "-sha256")]:
            query, reply = self.t("%s.tsq" % fam), self.t("%s.tsr" % fam)
            self.openssl("ts", "-query", "-data", data, digest, "-cert", "-out", query)
            status, body = self.http(self.urls["tsa-" + fam], open(query, "rb").read(),
                                     "application/timestamp-query")
            with open(reply, "wb") as f:
                f.write(body)
            rc, out = self.openssl("ts", "-verify", "-in", reply, "-queryfile", query, "-CAfile",
                                   self.p("root-%s.pem" % fam), "-untrusted",
                                   self.p("inter-%s.pem" % fam), ok=False)
            self.expect("TSA %s %s reply verifies" % (fam, digest),
                        status == 200 and rc == 0 and "Verification: OK" in out, out)
        # A token dated back to a fixed time, signed again by the authority, still verifies.
        query, reply = self.t("past.tsq"), self.t("past.tsr")
        self.openssl("ts", "-query", "-data", data, "-sha256", "-cert", "-out", query)
        status, body = self.http(self.urls["base"] + "/bad/tsa-time-past/tsa/rsa",
                                 open(query, "rb").read(), "application/timestamp-query")
        with open(reply, "wb") as f:
            f.write(body)
        rc, out = self.openssl("ts", "-verify", "-in", reply, "-queryfile", query, "-CAfile",
                               self.p("root-rsa.pem"), "-untrusted", self.p("inter-rsa.pem"),
                               ok=False)
        _, text = self.openssl("ts", "-reply", "-in", reply, "-text", ok=False)
        self.expect("TSA tsa-time-past reply verifies with its fixed genTime",
                    status == 200 and rc == 0 and "Verification: OK" in out
                    and "Time stamp: Mar  1 12:00:00 2025 GMT" in text, out + text)
        status, _ = self.http(self.urls["base"] + "/health")
        self.expect("peer health", status == 200)
        # Authenticode: the Base64 of a TimeStampRequest over a signature value in, the Base64 of
        # a SignedData over that value with a signingTime out.
        value = b"signature value to be time-stamped"
        data_ci = self.der(0x30, self.der(0x06, bytes.fromhex("2a864886f70d010701"))
                           + self.der(0xA0, self.der(0x04, value)))
        request = self.der(0x30, self.der(0x06, bytes.fromhex("2b0601040182370302 01".replace(
            " ", ""))) + data_ci)
        for fam in FAMILIES:
            status, body = self.http(self.urls["authenticode-" + fam],
                                     base64.encodebytes(request))
            reply, content = self.t("ms-%s.p7" % fam), self.t("ms-%s.content" % fam)
            with open(reply, "wb") as f:
                f.write(base64.b64decode(body))
            rc, out = self.openssl("cms", "-verify", "-inform", "DER", "-in", reply, "-binary",
                                   "-CAfile", self.p("root-%s.pem" % fam), "-purpose", "any",
                                   "-out", content, ok=False)
            self.expect("Authenticode %s reply verifies" % fam, status == 200 and rc == 0
                        and open(content, "rb").read() == value, out)
            rc, out = self.openssl("cms", "-cmsout", "-print", "-inform", "DER", "-in", reply,
                                   ok=False)
            self.expect("Authenticode %s reply has a signingTime" % fam,
                        rc == 0 and "signingTime" in out, out)
        # auth407-<id>: 407 for the first request with the id only.
        first = self.raw_status(b"GET /bad/auth407-selftest/health")
        second = self.raw_status(b"GET /bad/auth407-selftest/health")
        self.expect("auth407 answers 407 once", (first, second) == (407, 200),
                    "got %r" % ((first, second),))

    @staticmethod
    def der(tag, content):
        n = len(content)
        if n < 0x80:
            return bytes([tag, n]) + content
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        return bytes([tag, 0x80 | len(size)]) + size + content

    def raw_status(self, request):
        """Status code of the peers' answer to raw request bytes, None when they closed."""
        base = urllib.parse.urlsplit(self.urls["base"])
        with socket.create_connection((base.hostname, base.port), timeout=30) as s:
            s.sendall(request + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        m = re.match(rb"HTTP/1\.[01] (\d{3}) ", answer)
        return int(m.group(1)) if m else None

    def peers(self):
        # No path out of the PKI directory, and every odd path gets an answer.
        for request, status in [
            (b"GET /certs/..%2f..%2fetc%2fpasswd.cer", 404),
            (b"GET /certs/../../../../etc/passwd.cer", 404),
            (b"GET /certs/.key.cer", 404),
            (b"GET /crl/../openssl.cnf", 404),
            (b"GET /crl/..%2fopenssl.cnf.crl", 404),
            (b"GET /ocsp/../../x/AAAA", 404),
            (b"POST /tsa/../../x", 411),
            (b"GET /status/\xb2", 404),
            (b"GET /status/2000", 404),
            (b"GET /status/503", 503),
        ]:
            got = self.raw_status(request)
            self.expect("%r answers %d" % (request, status), got == status, "got %r" % got)
        # stop kills only the process the pid file was written for: a pid given again to
        # another process (even another peers.py) is left alone.
        run = self.t("run")
        os.makedirs(run, exist_ok=True)
        for right_start, killed in [(False, False), (None, False), (True, True)]:
            decoy = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)",
                                      "peers.py"])
            try:
                with open("/proc/%d/stat" % decoy.pid) as f:
                    started = f.read().rsplit(")", 1)[1].split()[19]
                with open(os.path.join(run, "peers.pid"), "w") as f:
                    if right_start is None:
                        f.write("%d\n" % decoy.pid)
                    else:
                        f.write("%d %s\n" % (decoy.pid, started if right_start else "1"))
                subprocess.run([sys.executable, PEERS, "stop", "--run", run], timeout=60)
                if killed:
                    decoy.wait(timeout=30)
                self.expect("stop with start time %r kills the decoy: %s" % (right_start, killed),
                            (decoy.poll() is not None) == killed)
            finally:
                if decoy.poll() is None:
                    decoy.send_signal(signal.SIGKILL)
                    decoy.wait()

    def generator(self):
        # A run that fails half-way leaves the PKI as it was; a run after it writes it whole, and
        # a second run with the same port changes nothing.
        out = self.t("pki")
        shutil.copytree(self.pki, out, ignore=shutil.ignore_patterns(".lock", ".staging"))
        bindir = self.t("bin")
        os.makedirs(bindir)
        fake = os.path.join(bindir, "openssl")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\n[ "$1" = pkcs12 ] && exit 1\nexec %s "$@"\n'
                    % shutil.which("openssl"))
        os.chmod(fake, 0o755)

        def snapshot():
            return {n: open(os.path.join(out, n), "rb").read()
                    for n in ["port", "urls.txt", "stamp", "openssl.cnf", "signer-rsa.der"]}

        def generate(path, port):
            env = dict(self.env, PATH=path)
            return subprocess.run([sys.executable, GENERATOR, "--out", out, "--port", str(port)],
                                  env=env, capture_output=True, timeout=300)

        before = snapshot()
        port = int(before["port"]) % 60000 + 1024
        r = generate(bindir + os.pathsep + os.environ.get("PATH", ""), port)
        self.expect("failing generator run fails", r.returncode != 0)
        self.expect("failing generator run leaves the PKI as it was", snapshot() == before)
        self.expect("no staging left", not os.path.exists(os.path.join(out, ".staging")))
        r = generate(os.environ.get("PATH", ""), port)
        self.expect("generator run", r.returncode == 0, r.stderr.decode(errors="replace"))
        after = snapshot()
        self.expect("new port in place", after["port"] == b"%d\n" % port)
        self.expect("configuration names the final directory",
                    ("dir = " + os.path.join(out, "ca")).encode() in after["openssl.cnf"]
                    and b".staging" not in after["openssl.cnf"])
        self.expect("keys kept", open(os.path.join(out, "signer-rsa.key.pem")).read()
                    == open(self.p("signer-rsa.key.pem")).read())
        r = generate(os.environ.get("PATH", ""), port)
        self.expect("second run is up to date", r.returncode == 0 and b"up to date" in r.stdout
                    and snapshot() == after)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pki", default=os.environ.get("TRV_PKI_DIR"))
    ap.add_argument("groups", nargs="+",
                    choices=["files", "chains", "crl", "ocsp", "tsa", "peers", "generator",
                             "misbehaviour"])
    a = ap.parse_args()
    if not a.pki:
        ap.error("--pki or TRV_PKI_DIR is required")
    c = Check(os.path.abspath(a.pki))
    for g in a.groups:
        try:
            getattr(c, g)()
        except (AssertionError, OSError, subprocess.SubprocessError) as e:
            c.expect("group %s ran through" % g, False, str(e))
    shutil.rmtree(c.tmp, ignore_errors=True)
    print("%d passed, %d failed" % (c.passed, c.failed))
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
