#!/usr/bin/env python3
"""Certificates of the path-validation cases (tests/pathval/cases.txt), issued with the openssl
command line, and the check that `openssl verify` reaches the verdict the table expects.

    make_cases.py --out DIR            issue the certificates (nothing to do while the stamp matches)
    make_cases.py --check DIR          run openssl verify on every case it can judge

Every key here is a test-only key, unencrypted, never to be trusted anywhere else.
"""
import argparse
import calendar
import hashlib
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pki"))
sys.dont_write_bytecode = True  # nothing written into the source tree
import generate  # noqa: E402  (the test PKI's generator: its openssl runner)
CASES = os.path.join(HERE, "cases.txt")

CA_START, CA_END = "250101000000Z", "450101000000Z"
EE_START, EE_END = "250101000000Z", "400101000000Z"

CA_EXT = """basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid"""
EE_EXT = """basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid"""

# name, key, issuer (None: self-signed), extensions, validity (start, end) or None for the default
CERTS = [
    ("root", "root", None, CA_EXT, None),
    ("inter", "inter", "root", CA_EXT.replace("CA:true", "CA:true, pathlen:0"), None),
    ("ee", "ee", "inter", EE_EXT, None),
    ("ee_expired", "ee", "inter", EE_EXT, ("250101000000Z", "250601000000Z")),
    ("ee_badsig", "ee", "inter", EE_EXT, None),  # signature spoilt below
    ("ee_critext", "ee", "inter", EE_EXT + "\n1.2.3.4 = critical, DER:05:00", None),
    ("ee_codesign", "ee", "inter", EE_EXT + "\nextendedKeyUsage = codeSigning", None),
    # Private-key usage periods: 2025-01-01 to 2027-01-01, and one whose start is no time.
    ("ee_pkup", "ee", "inter", EE_EXT + "\n2.5.29.16 = DER:30:22:80:0f:" + "32:30:32:35:30:31:30:31:"
     "30:30:30:30:30:30:5a:81:0f:32:30:32:37:30:31:30:31:30:30:30:30:30:30:5a", None),
    ("ee_pkup_bad", "ee", "inter", EE_EXT + "\n2.5.29.16 = DER:30:03:80:01:41", None),
    # An intermediate below one with path length 0.
    ("sub", "sub", "inter", CA_EXT, None),
    ("ee_sub", "ee", "sub", EE_EXT, None),
    ("inter_notca", "sub", "root",
     CA_EXT.replace("critical, CA:true", "critical, CA:false"), None),
    ("ee_notca", "ee", "inter_notca", EE_EXT, None),
    ("inter_nobc", "sub", "root", CA_EXT.replace("basicConstraints = critical, CA:true\n", ""),
     None),
    ("ee_nobc", "ee", "inter_nobc", EE_EXT, None),
    ("inter_noku", "sub", "root",
     CA_EXT.replace("keyCertSign, cRLSign", "digitalSignature"), None),
    ("ee_noku", "ee", "inter_noku", EE_EXT, None),
    # An issuer whose basic constraints cannot be read (a BOOLEAN cut short).
    ("inter_badbc", "sub", "root",
     CA_EXT.replace("critical, CA:true", "critical, DER:30:02:01:01"), None),
    ("ee_badbc", "ee", "inter_badbc", EE_EXT, None),
    # An issuer nobody has.
    ("lost", "lost", "root", CA_EXT, None),
    ("ee_orphan", "ee", "lost", EE_EXT, None),
    # A second hierarchy the anchors do not hold.
    ("root2", "root2", None, CA_EXT, None),
    ("inter2", "inter", "root2", CA_EXT, None),
    ("ee2", "ee", "inter2", EE_EXT, None),
    # Two CAs that certify each other, and no way out of the loop.
    ("cyc_a0", "cyc_a", None, CA_EXT, None),
    ("cyc_b0", "cyc_b", None, CA_EXT, None),
    ("cyc_a_by_b", "cyc_a", "cyc_b0", CA_EXT, None),
    ("cyc_b_by_a", "cyc_b", "cyc_a0", CA_EXT, None),
    ("ee_cycle", "ee", "cyc_a0", EE_EXT, None),
]
SUBJECTS = {"cyc_a0": "cyc_a", "cyc_b0": "cyc_b", "cyc_a_by_b": "cyc_a", "cyc_b_by_a": "cyc_b"}
# Decoys: CAs named like the intermediate, with another key, in front of the real one.
DECOYS = 20
for i in range(1, DECOYS + 1):
    CERTS.append(("decoy%d" % i, "decoy", "root", CA_EXT, None))
    SUBJECTS["decoy%d" % i] = "inter"
# A hierarchy deeper than any real one.
LONG = 18
CERTS.append(("long1", "long", "root", CA_EXT, None))
for i in range(2, LONG + 1):
    CERTS.append(("long%d" % i, "long", "long%d" % (i - 1), CA_EXT, None))
CERTS.append(("ee_long", "ee", "long%d" % LONG, EE_EXT, None))

KEYS = sorted({k for _n, k, _i, _e, _v in CERTS})


def stamp_of():
    h = hashlib.sha256()
    for path in (os.path.abspath(__file__), CASES, generate.__file__):
        with open(path, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


class Issuer(generate.Generator):
    """Runs openssl as the test PKI's generator does, in the cases' own directory."""

    def __init__(self, out):
        super().__init__(out, port=None)

    def config(self):
        lines = ["HOME = .", "[req]", "distinguished_name = req_dn", "prompt = no",
                 "[req_dn]", "CN = unused", "[policy_any]", "commonName = supplied"]
        for name, key, _issuer, ext, _v in CERTS:
            d = self.path("ca", name)
            os.makedirs(os.path.join(d, "new"), exist_ok=True)
            open(os.path.join(d, "index.txt"), "w").close()
            lines += ["[ca_%s]" % name, "dir = " + d, "database = $dir/index.txt",
                      "new_certs_dir = $dir/new", "serial = $dir/serial",
                      "certificate = %s" % self.path(name + ".pem"),
                      "private_key = %s" % self.path("keys", key + ".key.pem"),
                      "default_md = sha256", "policy = policy_any", "unique_subject = no",
                      "email_in_dn = no", "copy_extensions = none"]
            lines += ["[ext_%s]" % name] + ext.split("\n")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def issue(self, serial, name, key, issuer, validity):
        keyfile = self.path("keys", key + ".key.pem")
        csr = self.path("csr", name + ".csr")
        subject = "/O=Trovane Path Test/CN=" + SUBJECTS.get(name, name)
        self.openssl("req", "-new", "-config", self.conf, "-key", keyfile, "-subj", subject,
                     "-out", csr)
        ca = issuer or name
        with open(self.path("ca", ca, "serial"), "w") as f:
            f.write("%04X\n" % serial)
        start, end = validity or ((CA_START, CA_END) if "CA:true" in dict(
            (c[0], c[3]) for c in CERTS)[name] else (EE_START, EE_END))
        args = ["ca", "-batch", "-notext", "-config", self.conf, "-name", "ca_" + ca,
                "-extensions", "ext_" + name, "-in", csr, "-out", self.path(name + ".pem"),
                "-startdate", start, "-enddate", end]
        if issuer is None:
            args += ["-selfsign", "-keyfile", keyfile]
        self.openssl(*args)
        self.openssl("x509", "-in", self.path(name + ".pem"), "-outform", "DER", "-out",
                     self.path(name + ".der"))

    def spoil_signature(self, name):
        """Flips the last octet of the signature value: a certificate whose signature is wrong."""
        with open(self.path(name + ".der"), "rb") as f:
            der = bytearray(f.read())
        der[-1] ^= 0x01
        with open(self.path(name + ".der"), "wb") as f:
            f.write(der)
        self.openssl("x509", "-inform", "DER", "-in", self.path(name + ".der"), "-out",
                     self.path(name + ".pem"))

    def run(self):
        for d in ("keys", "csr", "ca"):
            os.makedirs(self.path(d), exist_ok=True)
        self.config()
        for key in KEYS:
            self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                         "-out", self.path("keys", key + ".key.pem"))
        for serial, (name, key, issuer, _ext, validity) in enumerate(CERTS, start=0x3001):
            self.issue(serial, name, key, issuer, validity)
        self.spoil_signature("ee_badsig")


def issue_cases(out):
    stamp = stamp_of()
    stamp_path = os.path.join(out, "stamp")
    if os.path.exists(stamp_path) and open(stamp_path).read() == stamp:
        return
    staging = out + ".staging"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    Issuer(staging).run()
    shutil.rmtree(out, ignore_errors=True)
    os.rename(staging, out)
    with open(stamp_path, "w") as f:
        f.write(stamp)


def read_cases():
    cases = []
    with open(CASES) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            cols = line.split()
            if len(cols) != 9:
                raise SystemExit("cases.txt: 9 columns expected: " + line)
            cases.append(dict(zip(("name", "end", "inters", "anchor", "time", "usage", "errors",
                                   "policy", "openssl"), cols)))
    return cases


def check(out):
    failures = 0
    judged = 0
    for case in read_cases():
        if case["openssl"] == "-":
            continue
        judged += 1
        at = calendar.timegm(time.strptime(case["time"], "%Y-%m-%d"))
        args = ["openssl", "verify", "-x509_strict", "-partial_chain", "-attime", str(at),
                "-CAfile", os.path.join(out, case["anchor"] + ".pem")]
        if case["inters"] != "-":
            bundle = os.path.join(out, "untrusted-%s.pem" % case["name"])
            with open(bundle, "w") as b:
                for name in case["inters"].split(","):
                    with open(os.path.join(out, name + ".pem")) as f:
                        b.write(f.read())
            args += ["-untrusted", bundle]
        args.append(os.path.join(out, case["end"] + ".pem"))
        r = subprocess.run(args, capture_output=True, text=True)
        verdict = "ok" if r.returncode == 0 else "fail"
        if verdict != case["openssl"]:
            failures += 1
            print("%s: openssl says %s, the table %s\n%s%s" % (
                case["name"], verdict, case["openssl"], r.stdout, r.stderr))
    print("%d cases judged by openssl, %d disagree" % (judged, failures))
    return 1 if failures or judged == 0 else 0


def main():
    p = argparse.ArgumentParser()
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--out")
    g.add_argument("--check")
    a = p.parse_args()
    if a.out:
        issue_cases(a.out)
        return 0
    return check(a.check)


if __name__ == "__main__":
    sys.exit(main())
