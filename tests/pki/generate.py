#!/usr/bin/env python3
"""Generates the test PKI with the openssl command line and the gost engine.

Usage: generate.py [--out DIR] [--port N] [--tls-client-port N] [--force]

Writes a GOST and an RSA hierarchy (root, intermediate, end entities), CRLs, OCSP indexes and
a TSA configuration into DIR. URLs in the certificates name http://127.0.0.1:<port>/..., where
the local peers (tests/peers/peers.py) answer. Keys are kept across runs; certificates are issued
again only when this script or the port changes, so a second run with the same port does nothing.
The port of the peers' listener that requires a TLS client certificate is named in urls.txt
only (it changes nothing in the certificates): given, urls.txt is written again at every run.
Every key written here is a TEST-ONLY key: unencrypted, published, never to be trusted.
"""

import argparse
import base64
import fcntl
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile

# Never-changing password of every PKCS#12 file; tests read it from pfx-password.txt.
PFX_PASSWORD = "trovane-test"

# Fixed validity keeps the certificates identical from run to run (apart from the signatures
# of randomized schemes) and valid long before and after any test run.
CA_START, CA_END = "20250101000000Z", "20450101000000Z"
EE_START, EE_END = "20250101000000Z", "20400101000000Z"
# Expired end entities lived inside their issuer's validity and ended long before any test run.
EXPIRED_START, EXPIRED_END = "20250101000000Z", "20250701000000Z"
CRL_LAST, CRL_NEXT = "20250101000000Z", "20450101000000Z"
REVOKED_AT = "250601000000Z"

TEST_KEY_BANNER = (
    "TEST-ONLY KEY of the Trovane test suite: unencrypted and published. Never trust it.\n"
)

# Key pairs: name -> openssl genpkey arguments.
GOST_256 = ["-algorithm", "gost2012_256", "-pkeyopt", "paramset:A"]
GOST_512 = ["-algorithm", "gost2012_512", "-pkeyopt", "paramset:A"]
GOST_2001 = ["-algorithm", "gost2001", "-pkeyopt", "paramset:A"]
GOST_2001_X = ["-algorithm", "gost2001", "-pkeyopt", "paramset:XA"]
RSA_2048 = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]

# Certificates in issuing order: (name, key arguments, issuer or None, profile, serial, subject).
# The GOST hierarchy is GOST R 34.10-2012-256 at the top; end entities of every GOST family
# hang below its intermediate. The RSA hierarchy mirrors it.
O = "/C=RU/O=Trovane Test"
PS = "/C=RU/O=Trovane Test, Printable"
# Every character RFC 4514 escapes in a value (a leading "#", a quote, "+", ",", ";", "<", ">"
# and a backslash), an "=" and a Cyrillic value, for the text forms of names.
ESC = ("/C=RU/O=Trovane Test \"Escapes\" <a>; b=c\\\\d/OU=#lead"
       "/OU=\u0422\u0435\u0441\u0442")
CERTS = [
    ("root-gost", GOST_256, None, "root", 0x1001, O + "/CN=Trovane Test GOST Root"),
    ("inter-gost", GOST_256, "root-gost", "inter", 0x1002, O + "/CN=Trovane Test GOST CA"),
    ("signer-gost2001", GOST_2001, "inter-gost", "signer", 0x1101,
     O + "/CN=Signer GOST 2001"),
    ("signer-gost2012-256", GOST_256, "inter-gost", "signer", 0x1102,
     O + "/OU=\u041f\u043e\u0434\u043f\u0438\u0441\u044c/CN=Signer GOST 2012-256"),
    ("signer-gost2012-512", GOST_512, "inter-gost", "signer", 0x1103,
     O + "/CN=Signer GOST 2012-512"),
    ("kx-gost2001", GOST_2001_X, "inter-gost", "kx-gost", 0x1201, O + "/CN=Exchange GOST 2001"),
    ("kx-gost2012-256", GOST_256, "inter-gost", "kx-gost", 0x1202,
     O + "/CN=Exchange GOST 2012-256"),
    ("kx-gost2012-512", GOST_512, "inter-gost", "kx-gost", 0x1203,
     O + "/CN=Exchange GOST 2012-512"),
    ("tsa-gost", GOST_256, "inter-gost", "tsa", 0x1301, O + "/CN=Trovane Test GOST TSA"),
    ("ocsp-gost", GOST_256, "inter-gost", "ocsp", 0x1302, O + "/CN=Trovane Test GOST OCSP"),
    ("revoked-gost", GOST_256, "inter-gost", "signer", 0x1401, O + "/CN=Revoked GOST 2012-256"),
    ("expired-gost", GOST_256, "inter-gost", "signer", 0x1402, O + "/CN=Expired GOST 2012-256"),
    ("root-rsa", RSA_2048, None, "root", 0x2001, O + "/CN=Trovane Test RSA Root"),
    ("inter-rsa", RSA_2048, "root-rsa", "inter", 0x2002, O + "/CN=Trovane Test RSA CA"),
    ("signer-rsa", RSA_2048, "inter-rsa", "signer", 0x2101, O + "/CN=Signer RSA 2048"),
    ("kx-rsa", RSA_2048, "inter-rsa", "kx-rsa", 0x2201, O + "/CN=Exchange RSA 2048"),
    ("tsa-rsa", RSA_2048, "inter-rsa", "tsa", 0x2301, O + "/CN=Trovane Test RSA TSA"),
    ("ocsp-rsa", RSA_2048, "inter-rsa", "ocsp", 0x2302, O + "/CN=Trovane Test RSA OCSP"),
    ("ocsp-checked-rsa", RSA_2048, "inter-rsa", "ocsp-checked", 0x2303,
     O + "/CN=Trovane Test RSA OCSP without nocheck"),
    ("revoked-rsa", RSA_2048, "inter-rsa", "signer", 0x2401, O + "/CN=Revoked RSA 2048"),
    ("expired-rsa", RSA_2048, "inter-rsa", "signer", 0x2402, O + "/CN=Expired RSA 2048"),
    # A time-stamping authority whose certificate its CA has revoked.
    ("tsa-revoked-rsa", RSA_2048, "inter-rsa", "tsa", 0x2403, O + "/CN=Revoked RSA TSA"),
    ("tls-rsa", RSA_2048, "inter-rsa", "tls", 0x2501, O + "/CN=127.0.0.1"),
    # A third hierarchy whose names are PrintableString, as many CAs write them (the others are
    # UTF8String): readers must compare names whatever their string types.
    # Its organisation holds a comma, which the text forms of names escape.
    ("root-ps", RSA_2048, None, "root", 0x3001, PS + "/CN=Trovane Test Printable Root"),
    ("inter-ps", RSA_2048, "root-ps", "inter", 0x3002, PS + "/CN=Trovane Test Printable CA"),
    ("signer-ps", RSA_2048, "inter-ps", "signer", 0x3101, PS + "/CN=Signer Printable RSA"),
    ("ocsp-ps", RSA_2048, "inter-ps", "ocsp", 0x3302, PS + "/CN=Trovane Test Printable OCSP"),
    # A fourth one whose names hold what the text forms of names must escape.
    ("root-esc", RSA_2048, None, "root", 0x4001, ESC + "/CN=Trovane Test Escapes Root"),
    ("inter-esc", RSA_2048, "root-esc", "inter", 0x4002,
     ESC + "/OU=Plus\\+Minus\\, Comma/CN=Trovane Test Escapes CA"),
    ("signer-esc", RSA_2048, "inter-esc", "signer", 0x4101, ESC + "/CN=Signer Escapes RSA"),
    ("ocsp-esc", RSA_2048, "inter-esc", "ocsp", 0x4302,
     ESC + "/OU=Plus\\+Minus\\, Comma/CN=Trovane Test Escapes OCSP"),
]
CAS = ["root-gost", "inter-gost", "root-rsa", "inter-rsa", "root-ps", "inter-ps", "root-esc",
       "inter-esc"]
PRINTABLE = {"root-ps", "inter-ps", "signer-ps", "ocsp-ps"}
REVOKED = {"revoked-gost", "revoked-rsa", "tsa-revoked-rsa"}
EXPIRED = {"expired-gost", "expired-rsa"}
TSAS = {"tsa-gost": "md_gost12_256", "tsa-rsa": "sha256", "tsa-revoked-rsa": "sha256"}
# The authorities that also answer Authenticode requests.
AUTHENTICODE = {"tsa-gost", "tsa-rsa"}


def tsa_id(tsa):
    """The authority's name in its URL and configuration section: "rsa", "revoked-rsa"."""
    return tsa[len("tsa-"):]

# Extension profiles; {aia} and {cdp} name the issuer's peers.
ISSUED = """subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
authorityInfoAccess = {aia}
crlDistributionPoints = {cdp}
"""
END_ENTITY = "basicConstraints = critical, CA:false\n"
PROFILES = {
    "root": """basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
""",
    "inter": "basicConstraints = critical, CA:true, pathlen:0\n"
             "keyUsage = critical, keyCertSign, cRLSign\n" + ISSUED,
    "signer": END_ENTITY + "keyUsage = critical, digitalSignature, nonRepudiation\n" + ISSUED,
    "kx-gost": END_ENTITY + "keyUsage = critical, keyEncipherment, keyAgreement\n" + ISSUED,
    "kx-rsa": END_ENTITY + "keyUsage = critical, keyEncipherment, dataEncipherment\n" + ISSUED,
    # The peers' TLS server certificate, for the address they listen on.
    "tls": END_ENTITY + "keyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1\n" + ISSUED,
    "tsa": END_ENTITY + "keyUsage = critical, digitalSignature, nonRepudiation\n"
           "extendedKeyUsage = critical, timeStamping\n" + ISSUED,
    # A delegated responder is not itself checked for revocation (ocsp-nocheck): no OCSP URL,
    # no CRL distribution point.
    "ocsp": END_ENTITY + """keyUsage = critical, digitalSignature
extendedKeyUsage = OCSPSigning
noCheck = ignored
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
authorityInfoAccess = {aia_issuers}
""",
    # A delegated responder without ocsp-nocheck: clients check its own revocation (by CRL).
    "ocsp-checked": END_ENTITY + "keyUsage = critical, digitalSignature\n"
                    "extendedKeyUsage = OCSPSigning\n" + ISSUED,
}


def family(name):
    return "gost" if "gost" in name else "rsa"


def urls(port, tls_client_port=0):
    """Every URL the peers serve for this PKI, by name."""
    base = "http://127.0.0.1:%d" % port
    out = {"base": base, "base-tls": "https://127.0.0.1:%d" % port}
    if tls_client_port:
        out["base-tls-client"] = "https://127.0.0.1:%d" % tls_client_port
    for ca in CAS:
        out["ocsp-" + ca] = "%s/ocsp/%s" % (base, ca)
        out["crl-" + ca] = "%s/crl/%s.crl" % (base, ca)
        out["cert-" + ca] = "%s/certs/%s.cer" % (base, ca)
    for tsa in TSAS:
        out[tsa] = "%s/tsa/%s" % (base, tsa_id(tsa))
    for tsa in AUTHENTICODE:
        out["authenticode-" + tsa_id(tsa)] = "%s/authenticode/%s" % (base, tsa_id(tsa))
    return out


def openssl_config(out, port):
    u = urls(port)
    lines = [
        "# Generated by tests/pki/generate.py. Loads the gost engine for every openssl command:",
        "#   OPENSSL_CONF=<this file> openssl ...",
        "openssl_conf = openssl_init",
        "HOME = .",
        "[openssl_init]",
        "engines = engine_section",
        "[engine_section]",
        "gost = gost_section",
        "[gost_section]",
        "engine_id = gost",
        "default_algorithms = ALL",
        "[req]",
        "distinguished_name = req_dn",
        "prompt = no",
        "utf8 = yes",
        "string_mask = utf8only",
        # PrintableString where the text allows it, UTF8String otherwise.
        "[req_printable]",
        "distinguished_name = req_dn",
        "prompt = no",
        "utf8 = yes",
        "string_mask = default",
        "[req_dn]",
        "CN = unused",
        "[policy_any]",
        "countryName = optional",
        "organizationName = optional",
        "organizationalUnitName = optional",
        "commonName = supplied",
        "[crl_ext]",
        "authorityKeyIdentifier = keyid:always",
        # The delta CRLs build on the base CRL, which is CRL number 1 of every CA.
        "[crl_delta_ext]",
        "authorityKeyIdentifier = keyid:always",
        "2.5.29.27 = critical, ASN1:INTEGER:1",
    ]
    for ca in CAS:
        # The base CRL names where its delta CRL is.
        lines += ["[crl_base_%s]" % ca, "authorityKeyIdentifier = keyid:always",
                  "freshestCRL = URI:%s/crl/%s-delta.crl" % (u["base"], ca)]
    for ca in CAS:
        d = os.path.join(out, "ca", ca)
        lines += [
            "[ca_%s]" % ca,
            "dir = " + d,
            "database = $dir/index.txt",
            "new_certs_dir = $dir/newcerts",
            "serial = $dir/serial",
            "crlnumber = $dir/crlnumber",
            "certificate = %s/%s.pem" % (out, ca),
            "private_key = %s/%s.key.pem" % (out, ca),
            "default_md = %s" % ("sha256" if family(ca) == "rsa" else "default"),
            "policy = policy_any",
            "unique_subject = no",
            "email_in_dn = no",
            "preserve = yes",
            "copy_extensions = none",
            "crl_extensions = crl_ext",
        ]
    for name, _key, issuer, profile, _serial, _subject in CERTS:
        text = PROFILES[profile]
        if issuer:
            aia = "caIssuers;URI:%s, OCSP;URI:%s" % (u["cert-" + issuer], u["ocsp-" + issuer])
            text = text.format(
                aia=aia,
                aia_issuers="caIssuers;URI:%s" % u["cert-" + issuer],
                cdp="URI:" + u["crl-" + issuer],
            )
        lines += ["[ext_%s]" % name] + text.strip().split("\n")
    for tsa, md in TSAS.items():
        fam = family(tsa)
        lines += [
            "[tsa_%s]" % tsa_id(tsa).replace("-", "_"),
            "serial = %s/tsa/%s.serial" % (out, tsa),
            "crypto_device = builtin",
            "signer_cert = %s/%s.pem" % (out, tsa),
            "certs = %s/chain-%s.pem" % (out, fam),
            "signer_key = %s/%s.key.pem" % (out, tsa),
            "signer_digest = " + md,
            "default_policy = 2.999.1.1",
            "other_policies = 2.999.1.2",
            "digests = sha1, sha256, sha384, sha512, md_gost94, md_gost12_256, md_gost12_512",
            "accuracy = secs:1",
            "clock_precision_digits = 0",
            "ordering = no",
            "tsa_name = yes",
            "ess_cert_id_chain = no",
            "ess_cert_id_alg = " + ("sha256" if fam == "rsa" else "sha1"),
        ]
    return "\n".join(lines) + "\n"


def pem_to_der(pem_path, der_path):
    body = []
    inside = False
    with open(pem_path) as f:
        for line in f:
            if line.startswith("-----BEGIN"):
                inside = True
            elif line.startswith("-----END"):
                break
            elif inside:
                body.append(line.strip())
    with open(der_path, "wb") as f:
        f.write(base64.b64decode("".join(body)))


class Generator:
    def __init__(self, out, port):
        self.out = out
        self.port = port
        self.conf = os.path.join(out, "openssl.cnf")
        self.env = dict(os.environ, OPENSSL_CONF=self.conf)

    def path(self, *parts):
        return os.path.join(self.out, *parts)

    def openssl(self, *args):
        r = subprocess.run(["openssl"] + list(args), env=self.env, capture_output=True,
                           text=True, cwd=self.out)
        if r.returncode != 0:
            sys.stderr.write("openssl %s failed:\n%s%s" % (" ".join(args), r.stdout, r.stderr))
            raise SystemExit(1)
        return r.stdout

    def key(self, name, spec):
        """Keeps an existing key: re-issuing certificates must not change the key pairs."""
        dst = self.path(name + ".key.pem")
        tag = self.path("keys", name + ".spec")
        want = " ".join(spec)
        if os.path.exists(dst) and os.path.exists(tag) and open(tag).read() == want:
            return
        tmp = self.path("keys", name + ".tmp")
        self.openssl("genpkey", *spec, "-out", tmp)
        with open(tmp) as f:
            pem = f.read()
        os.remove(tmp)
        with open(dst, "w") as f:
            f.write(TEST_KEY_BANNER + pem)
        os.chmod(dst, 0o600)
        with open(tag, "w") as f:
            f.write(want)

    def issue(self, name, issuer, serial, subject):
        csr = self.path("csr", name + ".csr")
        section = "req_printable" if name in PRINTABLE else "req"
        self.openssl("req", "-new", "-config", self.conf, "-section", section, "-utf8", "-key",
                     self.path(name + ".key.pem"), "-subj", subject, "-out", csr)
        ca = issuer or name
        with open(self.path("ca", ca, "serial"), "w") as f:
            f.write("%04X\n" % serial)
        args = ["ca", "-batch", "-notext", "-config", self.conf, "-name", "ca_" + ca,
                "-extensions", "ext_" + name, "-in", csr, "-out", self.path(name + ".pem"),
                "-utf8"]
        if name in EXPIRED:
            args += ["-startdate", EXPIRED_START, "-enddate", EXPIRED_END]
        elif name in CAS and issuer:
            args += ["-startdate", CA_START, "-enddate", CA_END]
        elif issuer:
            args += ["-startdate", EE_START, "-enddate", EE_END]
        else:
            args += ["-selfsign", "-keyfile", self.path(name + ".key.pem"),
                     "-startdate", CA_START, "-enddate", CA_END]
        self.openssl(*args)
        pem_to_der(self.path(name + ".pem"), self.path(name + ".der"))

    def revoke(self, ca, names):
        """Marks certificates revoked in the CA database at a fixed time (keyCompromise)."""
        serials = {"%04X" % s for n, _k, _i, _p, s, _s in CERTS if n in names}
        db = self.path("ca", ca, "index.txt")
        rows = []
        with open(db) as f:
            for line in f:
                cols = line.rstrip("\n").split("\t")
                if cols[3] in serials:
                    cols[0] = "R"
                    cols[2] = REVOKED_AT + ",keyCompromise"
                rows.append("\t".join(cols))
        with open(db, "w") as f:
            f.write("\n".join(rows) + "\n")

    def crl(self, ca, name, extensions="crl_ext"):
        pem = self.path(name + ".crl.pem")
        self.openssl("ca", "-gencrl", "-config", self.conf, "-name", "ca_" + ca,
                     "-crlexts", extensions,
                     "-crl_lastupdate", CRL_LAST, "-crl_nextupdate", CRL_NEXT, "-out", pem)
        pem_to_der(pem, self.path(name + ".crl"))

    def chain_of(self, name):
        chain = []
        issuer = dict((c[0], c[2]) for c in CERTS)[name]
        while issuer:
            chain.append(issuer)
            issuer = dict((c[0], c[2]) for c in CERTS)[issuer]
        return chain

    def bundle(self, dst, names):
        with open(self.path(dst), "w") as f:
            for n in names:
                with open(self.path(n + ".pem")) as c:
                    f.write(c.read())

    def pfx(self, name):
        self.bundle("csr/%s.chain.pem" % name, self.chain_of(name))
        self.openssl("pkcs12", "-export", "-in", self.path(name + ".pem"),
                     "-inkey", self.path(name + ".key.pem"),
                     "-certfile", self.path("csr", name + ".chain.pem"), "-name", name,
                     "-passout", "pass:" + PFX_PASSWORD, "-out", self.path(name + ".pfx"))

    def run(self):
        for d in ["keys", "csr", "tsa"]:
            os.makedirs(self.path(d), exist_ok=True)
        for ca in CAS:
            d = self.path("ca", ca)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(os.path.join(d, "newcerts"))
            open(os.path.join(d, "index.txt"), "w").close()
            with open(os.path.join(d, "crlnumber"), "w") as f:
                f.write("01\n")
        with open(self.conf, "w") as f:
            f.write(openssl_config(self.out, self.port))
        for name, spec, issuer, _profile, serial, subject in CERTS:
            self.key(name, spec)
            self.issue(name, issuer, serial, subject)
        for ca in CAS:
            # A base CRL from before the revocations (number 1), the full CRL (2), and the delta
            # CRL on the base that lists the revocations (3).
            self.crl(ca, ca + "-base", "crl_base_" + ca)
            self.revoke(ca, REVOKED)
            self.crl(ca, ca)
            self.crl(ca, ca + "-delta", "crl_delta_ext")
        for name, *_rest in CERTS:
            if name not in CAS:
                self.bundle(name + ".chain.pem", [name] + self.chain_of(name))
                self.pfx(name)
        for fam in ["gost", "rsa", "ps", "esc"]:
            self.bundle("chain-%s.pem" % fam, ["inter-" + fam, "root-" + fam])
        self.bundle("roots.pem", ["root-gost", "root-rsa"])
        self.bundle("intermediates.pem", ["inter-gost", "inter-rsa"])
        for tsa in TSAS:
            with open(self.path("tsa", tsa + ".serial"), "w") as f:
                f.write("01\n")
        with open(self.path("pfx-password.txt"), "w") as f:
            f.write(PFX_PASSWORD + "\n")
        with open(self.path("urls.txt"), "w") as f:
            for k, v in urls(self.port).items():
                f.write("%s=%s\n" % (k, v))
        with open(self.path("port"), "w") as f:
            f.write("%d\n" % self.port)
        shutil.rmtree(self.path("csr"), ignore_errors=True)


def write_urls(out, port, tls_client_port):
    """Writes urls.txt again with the client-certificate listener's URL (nothing without one)."""
    if not tls_client_port:
        return
    tmp = os.path.join(out, "urls.txt.tmp")
    with open(tmp, "w") as f:
        for k, v in urls(port, tls_client_port).items():
            f.write("%s=%s\n" % (k, v))
    os.replace(tmp, os.path.join(out, "urls.txt"))


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stamp_of(port):
    with open(os.path.abspath(__file__), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return "%s port=%d\n" % (digest, port)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description="Generates the Trovane test PKI.")
    ap.add_argument("--out", default=os.path.join(os.getcwd(), "pki"))
    ap.add_argument("--port", type=int, default=0,
                    help="port of the local peers (default: the one used before, else a free one)")
    ap.add_argument("--tls-client-port", type=int, default=0,
                    help="port of the peers' listener that requires a TLS client certificate")
    ap.add_argument("--force", action="store_true", help="re-issue even when up to date")
    a = ap.parse_args()
    out = os.path.abspath(a.out)
    os.makedirs(out, exist_ok=True)
    # One generator at a time per directory: the build and the test fixture may overlap.
    with open(os.path.join(out, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        port = a.port
        if not port:
            try:
                port = int(open(os.path.join(out, "port")).read())
            except (OSError, ValueError):
                port = free_port()
        stamp_path = os.path.join(out, "stamp")
        stamp = stamp_of(port)
        try:
            current = open(stamp_path).read()
        except OSError:
            current = ""
        if current == stamp and not a.force:
            write_urls(out, port, a.tls_client_port)
            print("test PKI in %s is up to date (port %d)" % (out, port))
            return 0
        # Issued in a staging directory and moved in only when complete: a failure leaves the
        # PKI that was there (and the staging directory goes).
        staging = os.path.join(out, ".staging")
        shutil.rmtree(staging, ignore_errors=True)
        os.makedirs(os.path.join(staging, "keys"))
        for name in os.listdir(out):
            if name.endswith(".key.pem"):
                shutil.copy2(os.path.join(out, name), staging)
        if os.path.isdir(os.path.join(out, "keys")):
            for name in os.listdir(os.path.join(out, "keys")):
                shutil.copy2(os.path.join(out, "keys", name), os.path.join(staging, "keys"))
        try:
            Generator(staging, port).run()
        except BaseException:
            shutil.rmtree(staging, ignore_errors=True)
            raise
        # No stamp while the files are moved: a run stopped in between is redone in full.
        if os.path.exists(stamp_path):
            os.remove(stamp_path)
        for name in os.listdir(staging):
            target = os.path.join(out, name)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            os.replace(os.path.join(staging, name), target)
        os.rmdir(staging)
        # The configuration names the directories it was issued in: now the final ones.
        with open(os.path.join(out, "openssl.cnf"), "w") as f:
            f.write(openssl_config(out, port))
        shutil.copy(os.path.join(here, "README.md"), os.path.join(out, "README.md"))
        write_urls(out, port, a.tls_client_port)
        with open(stamp_path, "w") as f:
            f.write(stamp)
        print("test PKI written to %s (port %d)" % (out, port))
    return 0


if __name__ == "__main__":
    sys.exit(main())
