#!/usr/bin/env python3
"""Certificates, CRLs and OCSP responses of the path-validation cases (tests/pathval/cases.txt,
tests/pathval/ocsp.txt), issued with the openssl command line, and the check that
`openssl verify` and `openssl ocsp` reach the verdicts the tables expect.

    make_cases.py --out DIR            issue them (nothing to do while the stamp matches)
    make_cases.py --check DIR          run openssl on every case it can judge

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
OCSP_CASES = os.path.join(HERE, "ocsp.txt")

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
    # An intermediate that restricts the usages of everything below it.
    ("inter_eku", "sub", "root", CA_EXT + "\nextendedKeyUsage = timeStamping, codeSigning", None),
    ("ee_eku_code", "ee", "inter_eku", EE_EXT + "\nextendedKeyUsage = codeSigning, emailProtection",
     None),
    ("ee_eku_none", "ee", "inter_eku", EE_EXT, None),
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

# Revocation: certificates the CRLs and OCSP responses below speak of.
CERTS += [
    ("ee_revoked", "ee", "inter", EE_EXT, None),
    ("ee_delta", "ee", "inter", EE_EXT, None),
    # Names the distribution point http://crl.invalid/a.crl.
    ("ee_dp", "ee", "inter", EE_EXT + "\ncrlDistributionPoints = URI:http://crl.invalid/a.crl",
     None),
    # Its CRLs come from "CRL Issuer", an indirect CRL issuer the intermediate certified.
    ("crlsigner", "crlsigner", "inter", """basicConstraints = critical, CA:false
keyUsage = critical, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:http://crl.invalid/signers.crl""", None),
    ("ee_indirect", "ee", "inter", EE_EXT + "\ncrlDistributionPoints = cdp_indirect", None),
    # OCSP responders: delegated by the intermediate (with and without ocsp-nocheck), without
    # the OCSP-signing usage, and delegated by the root instead.
    ("ocsp_resp", "ocsp", "inter", EE_EXT.replace("digitalSignature, nonRepudiation",
                                                  "digitalSignature") +
     "\nextendedKeyUsage = OCSPSigning\n1.3.6.1.5.5.7.48.1.5 = DER:05:00", None),
    ("ocsp_checked", "ocsp", "inter", EE_EXT.replace("digitalSignature, nonRepudiation",
                                                     "digitalSignature") +
     "\nextendedKeyUsage = OCSPSigning", None),
    ("ocsp_noeku", "ocsp", "inter", EE_EXT + "\n1.3.6.1.5.5.7.48.1.5 = DER:05:00", None),
    ("ocsp_foreign", "ocsp", "root", EE_EXT.replace("digitalSignature, nonRepudiation",
                                                    "digitalSignature") +
     "\nextendedKeyUsage = OCSPSigning\n1.3.6.1.5.5.7.48.1.5 = DER:05:00", None),
    # Delegated by decoy1, a CA of the intermediate's name with another key.
    ("ocsp_decoy", "ocsp", "decoy1", EE_EXT.replace("digitalSignature, nonRepudiation",
                                                    "digitalSignature") +
     "\nextendedKeyUsage = OCSPSigning\n1.3.6.1.5.5.7.48.1.5 = DER:05:00", None),
]
SUBJECTS["crlsigner"] = "CRL Issuer"

# Name constraints: CAs under the root that constrain one name form each, and end certificates
# with names inside and outside their subtrees. FULL_SUBJECTS: subjects given whole.
FULL_SUBJECTS = {}


def nc_ca(name, constraints):
    CERTS.append((name, "nc", "root", CA_EXT + "\nnameConstraints = critical, " + constraints,
                  None))


def nc_ee(name, issuer, subject=None, alt=None):
    ext = EE_EXT + ("\nsubjectAltName = " + alt if alt else "")
    CERTS.append((name, "ee", issuer, ext, None))
    if subject:
        FULL_SUBJECTS[name] = subject


PERMITTED_DN = "/O=Trovane Path Test/OU=Permitted/CN="
nc_ca("nc_dn", "permitted;dirName:dn_permitted")
nc_ee("ee_dn_ok", "nc_dn", PERMITTED_DN + "EE")
nc_ee("ee_dn_case", "nc_dn", "/O=TROVANE path  Test/OU=permitted/CN=EE")
nc_ee("ee_dn_out", "nc_dn", "/O=Trovane Path Test/OU=Elsewhere/CN=EE")
nc_ee("ee_dn_short", "nc_dn", "/O=Trovane Path Test/CN=EE")
nc_ee("ee_dn_alt_out", "nc_dn", PERMITTED_DN + "EE", "dirName:dn_elsewhere")
# A new key of the constrained CA, certified by its old one: self-issued, so its own name (outside
# the subtree) is not judged, while the certificates it issues are.
CERTS.append(("nc_dn_new", "nc2", "nc_dn", CA_EXT, None))
SUBJECTS["nc_dn_new"] = "nc_dn"
nc_ee("ee_dn_rollover", "nc_dn_new", PERMITTED_DN + "EE")
nc_ee("ee_dn_rollover_out", "nc_dn_new", "/O=Trovane Path Test/OU=Elsewhere/CN=EE")
nc_ca("nc_dn_excl", "excluded;dirName:dn_excluded")
nc_ee("ee_dnx_in", "nc_dn_excl", "/O=Trovane Path Test/OU=Excluded/OU=Deeper/CN=EE")
nc_ee("ee_dnx_ok", "nc_dn_excl", PERMITTED_DN + "EE")
# rfc822Name: a domain, a host, and one mailbox excluded on that host.
nc_ca("nc_mail", "permitted;email:.example.org, permitted;email:mail.example.com, "
      "excluded;email:bad@mail.example.com")
nc_ee("ee_mail_host", "nc_mail", alt="email:alice@MAIL.example.com")
nc_ee("ee_mail_domain", "nc_mail", alt="email:bob@x.example.org")
nc_ee("ee_mail_subhost", "nc_mail", alt="email:carol@sub.mail.example.com")
nc_ee("ee_mail_excl", "nc_mail", alt="email:bad@mail.example.com")
nc_ee("ee_mail_dn", "nc_mail", "/CN=EE/emailAddress=eve@elsewhere.net")
nc_ee("ee_mail_dn_ok", "nc_mail", "/CN=EE/emailAddress=eve@mail.example.com")
# dNSName: whole labels only.
nc_ca("nc_dns", "permitted;DNS:example.com, excluded;DNS:secret.example.com")
nc_ee("ee_dns_sub", "nc_dns", alt="DNS:www.example.com")
nc_ee("ee_dns_apex", "nc_dns", alt="DNS:EXAMPLE.com")
nc_ee("ee_dns_label", "nc_dns", alt="DNS:www.example.com, DNS:badexample.com")
nc_ee("ee_dns_excl", "nc_dns", alt="DNS:a.secret.example.com")
# uniformResourceIdentifier: the host of the URI.
nc_ca("nc_uri", "permitted;URI:.example.com, permitted;URI:host.example.net")
nc_ee("ee_uri_domain", "nc_uri", alt="URI:https://www.example.com/path")
nc_ee("ee_uri_host", "nc_uri", alt="URI:http://host.example.net:8080/x?y")
nc_ee("ee_uri_apex", "nc_uri", alt="URI:https://example.com/")
nc_ee("ee_uri_nohost", "nc_uri", alt="URI:urn:isbn:0451450523")
# iPAddress: IPv4 and IPv6 ranges by mask.
nc_ca("nc_ip", "permitted;IP:192.168.0.0/255.255.0.0, permitted;IP:2001:db8::/ffff:ffff::, "
      "excluded;IP:192.168.5.0/255.255.255.0")
nc_ee("ee_ip4", "nc_ip", alt="IP:192.168.1.10")
nc_ee("ee_ip6", "nc_ip", alt="IP:2001:db8::1")
nc_ee("ee_ip4_out", "nc_ip", alt="IP:10.0.0.1")
nc_ee("ee_ip4_excl", "nc_ip", alt="IP:192.168.5.7")
nc_ee("ee_ip6_out", "nc_ip", alt="IP:2001:db9::1")
# An address of five octets, as a name and as a constraint.
CERTS.append(("ee_ip_5", "ee", "nc_ip", EE_EXT + "\nsubjectAltName = DER:30:07:87:05:c0:a8:01:0a:00",
              None))
CERTS.append(("nc_ip_5", "nc", "root", CA_EXT + "\nnameConstraints = critical, "
              "DER:30:0b:a0:09:30:07:87:05:c0:a8:00:00:ff", None))
nc_ee("ee_ip4_under_5", "nc_ip_5", alt="IP:192.168.1.10")
# A form the engine does not compare (otherName), and an extension with no subtree at all.
nc_ca("nc_other", "permitted;otherName:1.3.6.1.4.1.311.20.2.3;UTF8:upn@example.com")
nc_ee("ee_other_name", "nc_other", alt="otherName:1.3.6.1.4.1.311.20.2.3;UTF8:upn@example.com")
nc_ee("ee_other_none", "nc_other", alt="DNS:www.example.com")
CERTS.append(("nc_empty", "nc", "root", CA_EXT + "\nnameConstraints = critical, DER:30:00",
              None))
nc_ee("ee_nc_empty", "nc_empty", PERMITTED_DN + "EE")

# Certificate policies (OIDs of the example arc). pol_req: two policies, an explicit policy
# required from the next certificate on.
P1, P2, P3, P11 = "2.999.1", "2.999.2", "2.999.3", "2.999.11"
REQUIRE = "\npolicyConstraints = critical, requireExplicitPolicy:0"


def pol(name, issuer, policies, extra="", key="ee", ext=EE_EXT):
    text = ext + ("\ncertificatePolicies = " + policies if policies else "") + extra
    CERTS.append((name, key, issuer, text, None))


def pol_ca(name, policies, extra="", issuer="root"):
    pol(name, issuer, policies, extra, "pol", CA_EXT)


pol_ca("pol_req", P1 + ", " + P2, REQUIRE)
pol("ee_pol_p1", "pol_req", P1)
pol("ee_pol_p3", "pol_req", P3)
pol("ee_pol_none", "pol_req", None)
pol("ee_pol_any", "pol_req", "anyPolicy")
# No policy required: a path whose tree ends empty is valid, unless the caller asks for one.
pol_ca("pol_free", P1)
pol("ee_free_p1", "pol_free", P1)
pol("ee_free_p3", "pol_free", P3)
# P1 of the CA's domain is P11 below it.
pol_ca("pol_map", P1, "\npolicyMappings = critical, %s:%s" % (P1, P11) + REQUIRE)
pol("ee_map_p11", "pol_map", P11)
pol("ee_map_p1", "pol_map", P1)
# Mapping inhibited from the CA under the root on: the mapping one level below deletes P1.
pol_ca("pol_inhibit", P1, "\npolicyConstraints = critical, requireExplicitPolicy:0, "
       "inhibitPolicyMapping:0")
pol_ca("pol_inhibit_map", P1, "\npolicyMappings = critical, %s:%s" % (P1, P11),
       issuer="pol_inhibit")
pol("ee_inhibit_p11", "pol_inhibit_map", P11)
# anyPolicy in the CA stands for the policies below it, unless inhibitAnyPolicy says otherwise.
pol_ca("pol_any", "anyPolicy", REQUIRE)
pol("ee_any_p1", "pol_any", P1)
pol_ca("pol_any_inhibit", "anyPolicy", REQUIRE + "\ninhibitAnyPolicy = critical, 0")
pol("ee_anyinh_p1", "pol_any_inhibit", P1)
pol("ee_anyinh_any", "pol_any_inhibit", "anyPolicy")

# CRLs: name -> issuer, signing key, CRL number, base number of a delta (or None), issuing
# distribution point (DER content of the extension, "dp:<uri>", or "freshest": none, but a
# freshest CRL extension), [(revoked, date, by)] where `by`
# names the certificate issuer of an indirect CRL's entry (or None).
CRL_THIS, CRL_NEXT = "250701000000Z", "450101000000Z"
CRLS = {
    "crl_full": ("inter", "inter", 1, None, "freshest", [("ee_revoked", "250601000000Z", None)]),
    "crl_delta": ("inter", "inter", 2, 1, None, [("ee_delta", "250901000000Z", None)]),
    # onlyContainsCACerts, onlyContainsUserCerts
    "crl_ca_only": ("inter", "inter", 3, None, "8201ff", [("ee_revoked", "250601000000Z", None)]),
    "crl_user_only": ("inter", "inter", 4, None, "8101ff",
                      [("ee_revoked", "250601000000Z", None)]),
    # distribution points by full name
    "crl_dp_a": ("inter", "inter", 5, None, "dp:http://crl.invalid/a.crl", []),
    "crl_dp_b": ("inter", "inter", 6, None, "dp:http://crl.invalid/b.crl",
                 [("ee_dp", "250601000000Z", None)]),
    # the CRL that speaks for the indirect CRL issuer (its distribution point only)
    "crl_signers": ("inter", "inter", 8, None, "dp:http://crl.invalid/signers.crl", []),
    # indirect (indirectCRL), entries for the intermediate's certificates
    "crl_indirect": ("crlsigner", "crlsigner", 7, None, "8401ff",
                     [("ee_indirect", "250601000000Z", "inter"), ("ee", "250601000000Z", None)]),
}



# ---- DER, as far as the CRLs need it ------------------------------------------------------

def der(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + content


def der_oid(text):
    parts = [int(p) for p in text.split(".")]
    out = b""
    for p in [parts[0] * 40 + parts[1]] + parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(chunk)
    return der(0x06, out)


def der_int(v):
    return der(0x02, v.to_bytes(v.bit_length() // 8 + 1, "big", signed=True))


def der_ext(oid, value, critical=False):
    return der(0x30, der_oid(oid) + (der(0x01, b"\xff") if critical else b"") + der(0x04, value))


def read_tlv(data, at=0):
    """(tag, start of content, end) of the TLV at `at`."""
    tag, n = data[at], data[at + 1]
    at += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[at:at + k], "big")
        at += k
    return tag, at, at + n


def cert_fields(der_cert):
    """(serial content bytes, subject TLV) of a DER certificate."""
    _t, tbs, _e = read_tlv(der_cert)
    _t, at, _e = read_tlv(der_cert, tbs)
    fields = []
    while at < _e:
        tag, start, end = read_tlv(der_cert, at)
        fields.append(der_cert[at:end])
        at = end
    if fields[0][0] == 0xA0:
        fields = fields[1:]
    serial = read_tlv(fields[0])
    return fields[0][serial[1]:serial[2]], fields[4]



# Name chaining: a CA whose name certificates below it spell differently. Equal under RFC 5280
# 7.1 (another string type, another case, other white space) the chain holds; another RDN order or
# another value it does not. ISSUER_NAMES: the issuer field written into the certificate (its
# issuer's key signs it again), as RDNs of (attribute OID, string tag, value).
O_OID, CN_OID, UTF8, PRINTABLE = "2.5.4.10", "2.5.4.3", 0x0C, 0x13
ISSUER_NAMES = {}
CERTS.append(("nm_ca", "nm", "root", CA_EXT, None))
FULL_SUBJECTS["nm_ca"] = "/O=Trovane Path Test/CN=Name CA"
for name, o, cn in (("ee_nm_printable", (PRINTABLE, "Trovane Path Test"), (PRINTABLE, "Name CA")),
                    ("ee_nm_case", (UTF8, "TROVANE path TEST"), (UTF8, "name ca")),
                    ("ee_nm_blanks", (PRINTABLE, "  Trovane   Path Test "), (UTF8, "Name  CA "))):
    CERTS.append((name, "ee", "nm_ca", EE_EXT, None))
    ISSUER_NAMES[name] = [[(O_OID,) + o], [(CN_OID,) + cn]]
CERTS.append(("ee_nm_order", "ee", "nm_ca", EE_EXT, None))
ISSUER_NAMES["ee_nm_order"] = [[(CN_OID, UTF8, "Name CA")], [(O_OID, UTF8, "Trovane Path Test")]]
CERTS.append(("ee_nm_value", "ee", "nm_ca", EE_EXT, None))
ISSUER_NAMES["ee_nm_value"] = [[(O_OID, UTF8, "Trovane Path Test")], [(CN_OID, UTF8, "Name CB")]]
# Unique identifiers: the CA's subjectUniqueID, the same value as its certificate's issuerUniqueID.
CERTS.append(("nm_uid", "nm", "root", CA_EXT, None))
CERTS.append(("ee_nm_uid", "ee", "nm_uid", EE_EXT, None))
UNIQUE_IDS = {"nm_uid": (0x82, "root"), "ee_nm_uid": (0x81, "nm_uid")}
UNIQUE_ID = b"\x00\x2a\x17"

# Signatures: an intermediate signed with SHA-384 that signs with SHA-512, and an end certificate
# that names the intermediate but was signed by another key of that name.
MD = {}
CERTS.append(("inter_sha384", "sub", "root", CA_EXT, None))
CERTS.append(("ee_sha512", "ee", "inter_sha384", EE_EXT, None))
MD.update({"inter_sha384": "sha384", "ee_sha512": "sha512"})
CERTS.append(("ee_wrong_key", "ee", "decoy1", EE_EXT, None))

# Key rollover with self-issued links: "Rollover CA" (path length 0) certified by the root with its
# old key, and the new key certified by the old one; then the same CA certified with its new key,
# and the old key certified by the new one. Self-issued links do not count against path length.
ROLLOVER_SUBJECT = "Rollover CA"
ro_ext = CA_EXT.replace("CA:true", "CA:true, pathlen:0")
CERTS += [
    ("ro", "ro_old", "root", ro_ext, None),
    ("ro_new_by_old", "ro_new", "ro", ro_ext, None),
    ("ee_ro_new", "ee", "ro_new_by_old", EE_EXT, None),
    ("ee_ro_new_revoked", "ee", "ro_new_by_old", EE_EXT, None),
    ("ro_by_root_new", "ro_new", "root", ro_ext, None),
    ("ro_old_by_new", "ro_old", "ro_by_root_new", ro_ext, None),
    ("ee_ro_old", "ee", "ro", EE_EXT, None),
]
for n in ("ro", "ro_new_by_old", "ro_by_root_new", "ro_old_by_new"):
    SUBJECTS[n] = ROLLOVER_SUBJECT

# Validity: an intermediate not valid before 2027, and a hierarchy from 1950 to 2060 whose end
# certificate uses both ends of UTCTime (1950 and 2049), beside one whose times are
# GeneralizedTime before 2050 (RFC 5280 asks for UTCTime there).
CERTS += [
    ("inter_later", "sub", "root", CA_EXT, ("270101000000Z", "450101000000Z")),
    ("ee_later_ca", "ee", "inter_later", EE_EXT, None),
    ("root_wide", "root_wide", None, CA_EXT, ("500101000000Z", "20600101000000Z")),
    ("ee_utc_ends", "ee", "root_wide", EE_EXT, ("500101000000Z", "491231235959Z")),
    ("ee_gen_before_2050", "ee", "root_wide", EE_EXT, None),
]
GENERALIZED_VALIDITY = {"ee_gen_before_2050": ("20250101000000Z", "20400101000000Z")}

# Basic constraints and key usage: a CA that may sign certificates but not CRLs.
CERTS += [
    ("inter_nocrlsign", "sub", "root", CA_EXT.replace("keyCertSign, cRLSign", "keyCertSign"),
     None),
    ("ee_nocrlsign", "ee", "inter_nocrlsign", EE_EXT, None),
]

# Revocation: a certificate on hold, and serial numbers that are negative or twenty octets long.
CERTS += [
    ("ee_hold", "ee", "inter", EE_EXT, None),
    ("ee_serial_negative", "ee", "inter", EE_EXT, None),
    ("ee_serial_long", "ee", "inter", EE_EXT, None),
]
SERIALS = {"ee_serial_negative": -0x3001, "ee_serial_long": int("7f" + "5a" * 19, 16)}

# A CA that signs certificates with one key and CRLs with another: the CRL key certified by the
# root under the CA's name, once more in a certificate the root revoked.
SIGNER_EXT = """basicConstraints = critical, CA:false
keyUsage = critical, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid"""
CERTS += [
    ("sk_ca", "sk", "root", CA_EXT.replace("keyCertSign, cRLSign", "keyCertSign"), None),
    ("sk_crl", "sk_crl", "root", SIGNER_EXT, None),
    ("sk_crl_revoked", "sk_crl2", "root", SIGNER_EXT, None),
    ("ee_sk", "ee", "sk_ca", EE_EXT, None),
    ("ee_sk_revoked", "ee", "sk_ca", EE_EXT, None),
]
SUBJECTS.update({"sk_crl": "sk_ca", "sk_crl_revoked": "sk_ca"})

# Policies: requireExplicitPolicy with a skip count over a path with no policy at all, mapping
# to and from anyPolicy, and inhibitAnyPolicy over a self-issued link (which does not count).
pol_ca("pol_skip2", None, "\npolicyConstraints = critical, requireExplicitPolicy:2")
pol_ca("pol_skip2_sub", None, issuer="pol_skip2")
pol("ee_skip2", "pol_skip2_sub", None)
pol_ca("pol_skip3", None, "\npolicyConstraints = critical, requireExplicitPolicy:3")
pol_ca("pol_skip3_sub", None, issuer="pol_skip3")
pol("ee_skip3", "pol_skip3_sub", None)


def policy_mapping_ext(issuer_domain, subject_domain):
    value = der(0x30, der(0x30, der_oid(issuer_domain) + der_oid(subject_domain)))
    return "\n2.5.29.33 = critical, DER:" + value.hex(":")


ANY_POLICY = "2.5.29.32.0"
pol_ca("pol_map_to_any", P1, policy_mapping_ext(P1, ANY_POLICY))
pol("ee_map_to_any", "pol_map_to_any", P1)
pol_ca("pol_map_from_any", "anyPolicy", policy_mapping_ext(ANY_POLICY, P11))
pol("ee_map_from_any", "pol_map_from_any", P11)
pol_ca("pol_inh1", "anyPolicy", REQUIRE + "\ninhibitAnyPolicy = critical, 1")
CERTS.append(("pol_inh1_new", "pol_new", "pol_inh1", CA_EXT + "\ncertificatePolicies = anyPolicy",
              None))
SUBJECTS["pol_inh1_new"] = "pol_inh1"
pol_ca("pol_inh1_sub", "anyPolicy", issuer="pol_inh1_new")
pol("ee_inh1_p1", "pol_inh1_sub", P1)
pol("ee_inh1_any", "pol_inh1_sub", "anyPolicy")

# CRLs the revocation cases add (issued like those above): CRL_OPTIONS may set another
# nextUpdate ("next"), more CRL extensions ("ext", DER), entry reasons ("reasons") and entry
# extensions ("entry_ext", DER) by certificate, spoil the signature ("spoil"), and name the
# certificate of the signing key when it is not the issuer's ("signer").
CRL_OPTIONS = {}
UNKNOWN_CRITICAL = der_ext("1.2.3.4", der(0x05, b""), True)
CRLS.update({
    "crl_badsig": ("inter", "inter", 9, None, None, [("ee_revoked", "250601000000Z", None)]),
    "crl_wrong_key": ("inter", "decoy", 9, None, None, [("ee_revoked", "250601000000Z", None)]),
    "crl_expired": ("inter", "inter", 9, None, None, [("ee_revoked", "250601000000Z", None)]),
    "crl_critical_ext": ("inter", "inter", 9, None, None,
                         [("ee_revoked", "250601000000Z", None)]),
    "crl_critical_entry": ("inter", "inter", 9, None, None, [("ee_delta", "250601000000Z", None)]),
    "crl_nocrlsign": ("inter_nocrlsign", "sub", 1, None, None, []),
    "crl_hold": ("inter", "inter", 10, None, "freshest", [("ee_hold", "250601000000Z", None)]),
    "crl_hold_delta": ("inter", "inter", 11, 10, None, [("ee_hold", "250901000000Z", None)]),
    "crl_serials": ("inter", "inter", 12, None, None,
                    [("ee_serial_negative", "250601000000Z", None),
                     ("ee_serial_long", "250601000000Z", None)]),
    # onlySomeReasons: keyCompromise alone, and every other reason
    "crl_key_compromise": ("inter", "inter", 13, None, "83020640",
                           [("ee_revoked", "250601000000Z", None)]),
    "crl_other_reasons": ("inter", "inter", 14, None, "8303073f80", []),
    # the name CA's, for a certificate that spells its issuer's name otherwise
    "crl_nm": ("nm_ca", "nm", 1, None, None, [("ee_nm_case", "250601000000Z", None)]),
    # the separate-key CA's, signed with its CRL keys; the root's, revoking one of them
    "crl_sk": ("sk_ca", "sk_crl", 1, None, None, [("ee_sk_revoked", "250601000000Z", None)]),
    "crl_sk_by_revoked": ("sk_ca", "sk_crl2", 2, None, None, []),
    "crl_root": ("root", "root", 1, None, None, [("sk_crl_revoked", "250601000000Z", None)]),
    # the rollover CA's, signed with its old key, for a certificate its new key issued
    "crl_ro_old_key": ("ro", "ro_old", 1, None, None,
                       [("ee_ro_new_revoked", "250601000000Z", None)]),
})
CRL_OPTIONS.update({
    "crl_badsig": {"spoil": True},
    "crl_expired": {"next": "251201000000Z"},
    "crl_critical_ext": {"ext": UNKNOWN_CRITICAL},
    "crl_critical_entry": {"entry_ext": {"ee_delta": UNKNOWN_CRITICAL}},
    "crl_hold": {"reasons": {"ee_hold": 6}},  # certificateHold
    "crl_hold_delta": {"reasons": {"ee_hold": 8}},  # removeFromCRL
    "crl_key_compromise": {"reasons": {"ee_revoked": 1}},
    "crl_sk": {"signer": "sk_crl"},
    "crl_sk_by_revoked": {"signer": "sk_crl_revoked"},
})

# ---- CRL scope, indirect CRLs, key rollover and serial numbers ----------------------------
# Distribution points written as DER: full names (URIs, directory names) and names relative to
# the CRL issuer, with and without cRLIssuer. Directory names are given as RDNs of
# (attribute OID, string tag, value); the subjects openssl ca writes here are CN=<name> alone.


def gn_uri(uri):
    return der(0x86, uri.encode())


def gn_dir(rdns):
    return der(0xA4, name_der(rdns))


def name_der(rdns):
    return der(0x30, b"".join(rdn_der(rdn) for rdn in rdns))


def rdn_der(rdn):
    return der(0x31, b"".join(der(0x30, der_oid(oid) + der(tag, value.encode()))
                              for oid, tag, value in rdn))


def dp_name(full=None, rel=None):
    """DistributionPointName, [0] of a DistributionPoint or an IssuingDistributionPoint."""
    if full is not None:
        return der(0xA0, der(0xA0, b"".join(full)))
    return der(0xA0, der(0xA1, rdn_der(rel)[2:]))


def cdp_ext(*points):
    """A cRLDistributionPoints extension line: each point (full names, relative RDN, cRLIssuer)."""
    seq = b""
    for full, rel, issuer in points:
        body = dp_name(full, rel) if (full or rel) else b""
        if issuer:
            body += der(0xA2, b"".join(issuer))
        seq += der(0x30, body)
    return "\n2.5.29.31 = DER:" + der(0x30, seq).hex(":")


def idp(full=None, rel=None, indirect=False, ca_only=False, attr_only=False):
    """Content of an issuingDistributionPoint, as hex."""
    body = dp_name(full, rel) if (full or rel) else b""
    body += der(0x82, b"\xff") if ca_only else b""
    body += der(0x84, b"\xff") if indirect else b""
    body += der(0x85, b"\xff") if attr_only else b""
    return body.hex()


DP_CA_DN = [[(CN_OID, UTF8, "DP CA")]]
DP1 = [(CN_OID, UTF8, "dp1")]
DP2 = [(CN_OID, UTF8, "dp2")]
# The same name as DP CA + dp1, spelt in another case.
DP1_FULL_CASE = gn_dir([[(CN_OID, PRINTABLE, "dp  ca")], [(CN_OID, UTF8, "DP1")]])
DP1_FULL = gn_dir(DP_CA_DN + [DP1])
CERTS += [
    ("dp_ca", "dp", "root", CA_EXT, None),
    # relative to the issuer (DP CA): DP CA + dp1
    ("ee_dp_rel", "ee", "dp_ca", EE_EXT + cdp_ext((None, DP1, None)), None),
    ("ee_dp_rel_revoked", "ee", "dp_ca", EE_EXT + cdp_ext((None, DP1, None)), None),
    # the same point as a full directory name, in another spelling
    ("ee_dp_dn", "ee", "dp_ca", EE_EXT + cdp_ext(([DP1_FULL_CASE], None, None)), None),
    # no distribution point at all
    ("ee_dp_none", "ee", "dp_ca", EE_EXT, None),
]
SUBJECTS["dp_ca"] = "DP CA"

# Indirect CRLs: "Indirect Issuer", certified by the root (a sibling of the certificates' CA, not
# its subordinate), signs CRLs for the intermediate's certificates that name it as cRLIssuer.
IND_DN = [[(CN_OID, UTF8, "Indirect Issuer")]]
IND_URI = "http://crl.invalid/indirect.crl"
IND_CDP = cdp_ext(([gn_uri(IND_URI)], None, [gn_dir(IND_DN)]))
CERTS += [
    ("ind_issuer", "ind", "root", SIGNER_EXT, None),
    ("ee_ind", "ee", "inter", EE_EXT + IND_CDP, None),
    ("ee_ind_revoked", "ee", "inter", EE_EXT + IND_CDP, None),
    ("ee_ind_carried", "ee", "inter", EE_EXT + IND_CDP, None),
    # cRLIssuer only, no distribution point name: the CRL's point must be one of its names
    ("ee_ind_noname", "ee", "inter", EE_EXT + cdp_ext((None, None, [gn_dir(IND_DN)])), None),
]
SUBJECTS["ind_issuer"] = "Indirect Issuer"
# A second one whose own certificate names it as its cRLIssuer: its CRL speaks for itself too.
IND2_DN = [[(CN_OID, UTF8, "Indirect Issuer 2")]]
IND2_URI = "http://crl.invalid/indirect2.crl"
IND2_CDP = cdp_ext(([gn_uri(IND2_URI)], None, [gn_dir(IND2_DN)]))
CERTS += [
    ("ind_issuer2", "ind", "root", SIGNER_EXT + IND2_CDP, None),
    ("ee_ind2", "ee", "inter", EE_EXT + IND2_CDP, None),
]
SUBJECTS["ind_issuer2"] = "Indirect Issuer 2"

# Key rollover and separate CRL keys, with self-issued certificates:
# - "CRL Key CA" signs certificates with one key and CRLs with another, which it certified itself
#   (a self-issued certificate for cRLSign only, whose CRL is that of a distribution point);
# - the rollover CA (above) with an end certificate of its old key whose CRL the new key signs.
CSK_URI = "http://crl.invalid/crl-key.crl"
CERTS += [
    ("csk_ca", "csk", "root", CA_EXT, None),
    ("csk_crl_key", "csk_crl", "csk_ca", SIGNER_EXT + "\ncrlDistributionPoints = URI:" + CSK_URI,
     None),
    ("ee_csk", "ee", "csk_ca", EE_EXT, None),
    ("ee_csk_revoked", "ee", "csk_ca", EE_EXT, None),
    ("ee_ro_old_revoked", "ee", "ro", EE_EXT, None),
]
SUBJECTS.update({"csk_ca": "CRL Key CA", "csk_crl_key": "CRL Key CA"})

# Serial numbers of the same octets, one negative and one positive.
CERTS += [
    ("ee_serial_neg_alike", "ee", "inter", EE_EXT, None),
    ("ee_serial_pos_alike", "ee", "inter", EE_EXT, None),
]
SERIALS.update({"ee_serial_neg_alike": -0x3002, "ee_serial_pos_alike": 0xCFFD})

CRLS.update({
    # distribution points: relative to the CRL issuer, and as a full directory name
    "crl_dp_rel": ("dp_ca", "dp", 1, None, idp(rel=DP1), [("ee_dp_rel_revoked", "250601000000Z",
                                                           None)]),
    "crl_dp_rel2": ("dp_ca", "dp", 2, None, idp(rel=DP2), []),
    "crl_dp_full": ("dp_ca", "dp", 3, None, idp(full=[DP1_FULL]),
                    [("ee_dp_rel_revoked", "250601000000Z", None)]),
    "crl_dp_plain": ("dp_ca", "dp", 4, None, None, []),
    # a CRL for attribute certificates only
    "crl_attr_only": ("inter", "inter", 15, None, idp(attr_only=True), []),
    # a delta of another scope (a distribution point) on a base for every certificate
    "crl_scoped_base": ("inter", "inter", 20, None, "freshest", []),
    "crl_scoped_delta": ("inter", "inter", 21, 20, "dp:http://crl.invalid/a.crl",
                         [("ee_dp", "250901000000Z", None)]),
    # indirect: first an entry of the issuer's own, then the intermediate's (carried over to the
    # entry after it), then one of the root's with the serial of ee_ind
    "crl_ind": ("ind_issuer", "ind", 1, None, idp(full=[gn_uri(IND_URI)], indirect=True),
                [("ind_issuer", "250601000000Z", None),
                 ("ee_ind_revoked", "250601000000Z", "inter"),
                 ("ee_ind_carried", "250601000000Z", None),
                 ("ee_ind", "250601000000Z", "root")]),
    "crl_ind2": ("ind_issuer2", "ind", 1, None, idp(full=[gn_uri(IND2_URI)], indirect=True), []),
    # the same issuer without the indirectCRL flag, and the intermediate's own CRL for the
    # distribution point that names another CRL issuer
    "crl_ind_flagless": ("ind_issuer", "ind", 2, None, idp(full=[gn_uri(IND_URI)]), []),
    "crl_ind_by_inter": ("inter", "inter", 16, None, "dp:" + IND_URI, []),
    # an indirect CRL whose point is the indirect issuer's name itself
    "crl_ind_named": ("ind_issuer", "ind", 3, None, idp(full=[gn_dir(IND_DN)], indirect=True),
                      [("ee_revoked", "250601000000Z", "inter")]),
    # separate CRL key, self-issued: its CRL, and the CA key's CRL that covers the CRL key
    "crl_csk": ("csk_ca", "csk_crl", 1, None, None, [("ee_csk_revoked", "250601000000Z", None)]),
    "crl_csk_key": ("csk_ca", "csk", 1, None, "dp:" + CSK_URI, []),
    # rollover: the new key's CRL for the old key's certificates, the old key's for the link
    # (CA certificates only)
    "crl_ro_new_key": ("ro", "ro_new", 2, None, None,
                       [("ee_ro_old_revoked", "250601000000Z", None)]),
    "crl_ro_link": ("ro", "ro_old", 2, None, idp(ca_only=True), []),
    "crl_ro_link_revoked": ("ro", "ro_old", 3, None, idp(ca_only=True),
                            [("ro_new_by_old", "250601000000Z", None)]),
    # the root's: revoking the intermediate, for CA certificates only, for user certificates only
    "crl_root_inter": ("root", "root", 2, None, None, [("inter", "250601000000Z", None)]),
    "crl_root_ca_only": ("root", "root", 3, None, idp(ca_only=True),
                         [("inter", "250601000000Z", None)]),
    "crl_root_user_only": ("root", "root", 4, None, "8101ff", []),
    "crl_root_clean": ("root", "root", 5, None, None, []),
    "crl_root_ind": ("root", "root", 6, None, None, [("ind_issuer", "250601000000Z", None)]),
    # serials of the same octets as the certificates', of the other sign
    "crl_serials_alike": ("inter", "inter", 17, None, None,
                          [(0xCFFE, "250601000000Z", None), (-0x3003, "250601000000Z", None)]),
})
CRL_OPTIONS.update({
    "crl_csk": {"signer": "csk_crl_key"},
    "crl_ro_new_key": {"signer": "ro_by_root_new"},
})

# DSA: a root with its parameters, and a CA whose key leaves them out (RFC 3279 2.3.2: they are
# its issuer's); both keys drawn from one parameter set.
CERTS += [
    ("dsa_root", "dsa_shared_root", None, CA_EXT, None),
    ("dsa_inheriting_ca", "dsa_shared_ca", "dsa_root", CA_EXT, None),
    ("ee_dsa_inheriting", "ee", "dsa_inheriting_ca", EE_EXT, None),
]
# The inheriting CA's CRLs are signed with its DSA key too: the parameters a CRL signature is
# checked with are inherited as a certificate's are.
CERTS.append(("ee_dsa_inheriting_revoked", "ee", "dsa_inheriting_ca", EE_EXT, None))
DSA_SHARED_KEYS = {"dsa_shared_root", "dsa_shared_ca"}
DSA_WITHOUT_PARAMETERS = {"dsa_inheriting_ca"}

# Keys other than RSA, and the paths they sign: an intermediate of each under the RSA root, and an
# end certificate signed with its key (ecdsa-with-SHA256, dsa-with-SHA256).
KEY_ALGS = {
    "ec_ca": ("EC", ["-pkeyopt", "ec_paramgen_curve:P-256"]),
    "ec_ee": ("EC", ["-pkeyopt", "ec_paramgen_curve:P-256"]),
    "dsa_ca": ("DSA", ["-pkeyopt", "dsa_paramgen_bits:2048"]),
    "dsa_ee": ("DSA", ["-pkeyopt", "dsa_paramgen_bits:2048"]),
}
CERTS += [
    ("inter_ec", "ec_ca", "root", CA_EXT, None),
    ("ee_ec", "ec_ee", "inter_ec", EE_EXT, None),
    ("inter_dsa", "dsa_ca", "root", CA_EXT, None),
    ("ee_dsa", "dsa_ee", "inter_dsa", EE_EXT, None),
]

# A revoked intermediate: the root's CRL lists it, its own CRL lists nothing.
CERTS += [
    ("inter_rev", "rev", "root", CA_EXT, None),
    ("ee_under_rev", "ee", "inter_rev", EE_EXT, None),
]
CRLS.update({
    "crl_root_rev": ("root", "root", 2, None, None, [("inter_rev", "250601000000Z", None)]),
    "crl_inter_rev": ("inter_rev", "rev", 1, None, None, []),
})

# onlySomeReasons split otherwise: keyCompromise and cACompromise, and the other reasons, whose
# CRL revokes a certificate as superseded.
CRLS.update({
    "crl_dsa_inheriting": ("dsa_inheriting_ca", "dsa_shared_ca", 1, None, None,
                           [("ee_dsa_inheriting_revoked", "250601000000Z", None)]),
    "crl_kc_ca_only": ("inter", "inter", 18, None, "83020560", []),
    "crl_rest_superseded": ("inter", "inter", 19, None, "8303071f80",
                            [("ee_revoked", "250601000000Z", None)]),
})
CRL_OPTIONS.update({
    "crl_dsa_inheriting": {"dsa": True},
    "crl_rest_superseded": {"reasons": {"ee_revoked": 4}},  # superseded
})

KEYS = sorted({k for _n, k, _i, _e, _v in CERTS})


def stamp_of():
    h = hashlib.sha256()
    for path in (os.path.abspath(__file__), CASES, OCSP_CASES, generate.__file__):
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
                      "copy_extensions = none"]
            lines += ["[ext_%s]" % name] + ext.split("\n")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def issue(self, serial, name, key, issuer, validity):
        keyfile = self.path("keys", key + ".key.pem")
        csr = self.path("csr", name + ".csr")
        subject = FULL_SUBJECTS.get(name, "/O=Trovane Path Test/CN=" + SUBJECTS.get(name, name))
        self.openssl("req", "-new", "-config", self.conf, "-key", keyfile, "-subj", subject,
                     "-out", csr)
        ca = issuer or name
        with open(self.path("ca", ca, "serial"), "w") as f:
            f.write("%04X\n" % serial)
        start, end = validity or ((CA_START, CA_END) if "CA:true" in dict(
            (c[0], c[3]) for c in CERTS)[name] else (EE_START, EE_END))
        args = ["ca", "-batch", "-notext", "-config", self.conf, "-name", "ca_" + ca,
                "-md", MD.get(name, "sha256"),
                "-extensions", "ext_" + name, "-in", csr, "-out", self.path(name + ".pem"),
                "-startdate", start, "-enddate", end]
        if issuer is None:
            args += ["-selfsign", "-keyfile", keyfile]
        if name in FULL_SUBJECTS:
            args.append("-preserveDN")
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

    def resign(self, name, key, edit):
        """Rewrites the to-be-signed part of an issued certificate (edit: its list of field TLVs)
        and signs it again with the issuer's key, in the digest it was issued with."""
        cert = self.read_der(name)
        _t, body, _e = read_tlv(cert)
        _t, start, end = read_tlv(cert, body)
        fields = []
        at = start
        while at < end:
            _t, _s, next_at = read_tlv(cert, at)
            fields.append(cert[at:next_at])
            at = next_at
        edit(fields)  # fields[0] is the version: issued with extensions, always v3
        tbs = der(0x30, b"".join(fields))
        algorithm = fields[2]
        md = MD.get(name, "sha256")
        with open(self.path("csr", name + ".tbs"), "wb") as f:
            f.write(tbs)
        self.openssl("dgst", "-" + md, "-sign", self.path("keys", key + ".key.pem"), "-out",
                     self.path("csr", name + ".sig"), self.path("csr", name + ".tbs"))
        with open(self.path("csr", name + ".sig"), "rb") as f:
            sig = f.read()
        with open(self.path(name + ".der"), "wb") as f:
            f.write(der(0x30, tbs + algorithm + der(0x03, b"\x00" + sig)))
        self.openssl("x509", "-inform", "DER", "-in", self.path(name + ".der"), "-out",
                     self.path(name + ".pem"))

    def edit_certificates(self):
        """Issuer names, unique identifiers, serial numbers and time encodings openssl ca does
        not write."""
        key_of = dict((c[0], c[1]) for c in CERTS)
        issuer_of = dict((c[0], c[2]) for c in CERTS)

        def name_der(rdns):
            return der(0x30, b"".join(
                der(0x31, b"".join(der(0x30, der_oid(oid) + der(tag, value.encode()))
                                   for oid, tag, value in rdn)) for rdn in rdns))

        for name, rdns in ISSUER_NAMES.items():
            self.resign(name, key_of[issuer_of[name]],
                        lambda f, rdns=rdns: f.__setitem__(3, name_der(rdns)))
        for name, (tag, signer) in sorted(UNIQUE_IDS.items(), key=lambda i: i[1][0] == 0x81):
            self.resign(name, key_of[signer],
                        lambda f, tag=tag: f.insert(7, der(tag, UNIQUE_ID)))
        for name, serial in SERIALS.items():
            self.resign(name, key_of[issuer_of[name]],
                        lambda f, serial=serial: f.__setitem__(1, der_int(serial)))
        for name in sorted(DSA_WITHOUT_PARAMETERS):
            def drop_parameters(f):
                _t, start, end = read_tlv(f[6])
                _t, alg_start, alg_end = read_tlv(f[6], start)
                _t, _s, oid_end = read_tlv(f[6], alg_start)
                f[6] = der(0x30, der(0x30, f[6][alg_start:oid_end]) + f[6][alg_end:end])
            self.resign(name, key_of[issuer_of[name]], drop_parameters)
        for name, (start, end) in GENERALIZED_VALIDITY.items():
            validity = der(0x30, der(0x18, start.encode()) + der(0x18, end.encode()))
            self.resign(name, key_of[issuer_of[name]],
                        lambda f, v=validity: f.__setitem__(4, v))

    def config_extra(self):
        """Config sections the certificate extensions refer to."""
        with open(self.conf, "a") as f:
            f.write("[cdp_indirect]\nCRLissuer = dirName:dn_crlsigner\n"
                    "[dn_crlsigner]\nCN = CRL Issuer\n")
            for section, ou in (("dn_permitted", "Permitted"), ("dn_elsewhere", "Elsewhere"),
                                ("dn_excluded", "Excluded")):
                f.write("[%s]\nO = Trovane Path Test\nOU = %s\n" % (section, ou))

    def read_der(self, name):
        with open(self.path(name + ".der"), "rb") as f:
            return f.read()

    def issue_crl(self, name, issuer, key, number, base, idp, entries):
        """A v2 CRL built here and signed by openssl (sha256WithRSAEncryption, or
        dsa-with-SHA256 with the "dsa" option)."""
        opts = CRL_OPTIONS.get(name, {})
        _s, issuer_name = cert_fields(self.read_der(issuer))
        if opts.get("dsa"):
            sha256_rsa = der(0x30, der_oid("2.16.840.1.101.3.4.3.2"))
        else:
            sha256_rsa = der(0x30, der_oid("1.2.840.113549.1.1.11") + der(0x05, b""))
        revoked = b""
        for cert, date, by in entries:
            # An entry names a certificate, or (a number) a serial of no certificate here.
            if isinstance(cert, int):
                serial = cert.to_bytes(cert.bit_length() // 8 + 1, "big", signed=True)
            else:
                serial, _n = cert_fields(self.read_der(cert))
            ext = b""
            if by is not None:
                _s, by_name = cert_fields(self.read_der(by))
                ext = der_ext("2.5.29.29", der(0x30, der(0xA4, by_name)), True)
            if cert in opts.get("reasons", {}):
                ext += der_ext("2.5.29.21", der(0x0A, bytes([opts["reasons"][cert]])))
            ext += opts.get("entry_ext", {}).get(cert, b"")
            ext = der(0x30, ext) if ext else b""
            revoked += der(0x30, der(0x02, serial) + der(0x17, date.encode()) + ext)
        text = self.openssl("x509", "-in", self.path(opts.get("signer", issuer) + ".pem"),
                            "-noout", "-ext",
                            "subjectKeyIdentifier")
        ski = bytes.fromhex(text.strip().splitlines()[-1].strip().replace(":", ""))
        exts = der_ext("2.5.29.35", der(0x30, der(0x80, ski)))
        exts += der_ext("2.5.29.20", der_int(number))
        if base is not None:
            exts += der_ext("2.5.29.27", der_int(base), True)
        if idp == "freshest":
            # Where the deltas of this base are (openssl looks for deltas only then).
            uri = der(0x86, b"http://crl.invalid/delta.crl")
            exts += der_ext("2.5.29.46", der(0x30, der(0x30, der(0xA0, der(0xA0, uri)))))
        elif idp is not None:
            if idp.startswith("dp:"):
                uri = der(0x86, idp[3:].encode())
                content = der(0xA0, der(0xA0, uri))
            else:
                content = bytes.fromhex(idp)
            exts += der_ext("2.5.29.28", der(0x30, content), True)
        exts += opts.get("ext", b"")
        tbs = der(0x30, der_int(1) + sha256_rsa + issuer_name + der(0x17, CRL_THIS.encode()) +
                  der(0x17, opts.get("next", CRL_NEXT).encode()) +
                  (der(0x30, revoked) if revoked else b"") +
                  der(0xA0, der(0x30, exts)))
        with open(self.path("crl", name + ".tbs"), "wb") as f:
            f.write(tbs)
        self.openssl("dgst", "-sha256", "-sign", self.path("keys", key + ".key.pem"), "-out",
                     self.path("crl", name + ".sig"), self.path("crl", name + ".tbs"))
        with open(self.path("crl", name + ".sig"), "rb") as f:
            sig = f.read()
        if opts.get("spoil"):
            sig = sig[:-1] + bytes([sig[-1] ^ 0x01])
        with open(self.path(name + ".der"), "wb") as f:
            f.write(der(0x30, tbs + sha256_rsa + der(0x03, b"\x00" + sig)))
        self.openssl("crl", "-inform", "DER", "-in", self.path(name + ".der"), "-out",
                     self.path(name + ".pem"))

    def issue_ocsp(self):
        """Responses of the OCSP cases, made by `openssl ocsp` as each responder."""
        index = self.path("ocsp", "index.txt")
        with open(index, "w") as f:
            for name, status in (("ee", "V"), ("ee_revoked", "R")):
                serial, _n = cert_fields(self.read_der(name))
                when = "\t250601000000Z" if status == "R" else "\t"
                f.write("%s\t450101000000Z%s\t%s\tunknown\t/CN=%s\n" % (
                    status, when, serial.hex().upper(), name))
        for case in read_ocsp_cases():
            req = self.path("ocsp", case["name"] + ".req")
            self.openssl("ocsp", "-issuer", self.path("inter.pem"), "-cert",
                         self.path(case["cert"] + ".pem"), "-no_nonce", "-reqout", req)
            signer = case["responder"]
            key = dict((c[0], c[1]) for c in CERTS)[signer]
            self.openssl("ocsp", "-index", index, "-CA", self.path("inter.pem"), "-rsigner",
                         self.path(signer + ".pem"), "-rkey", self.path("keys", key + ".key.pem"),
                         "-reqin", req, "-respout", self.path(case["name"] + ".resp"),
                         "-ndays", "7300")

    def run(self):
        for d in ("keys", "csr", "ca"):
            os.makedirs(self.path(d), exist_ok=True)
        self.config()
        self.config_extra()
        dsa_params = self.path("keys", "dsa.params.pem")
        self.openssl("genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                     "dsa_paramgen_bits:2048", "-out", dsa_params)
        for key in KEYS:
            if key in DSA_SHARED_KEYS:
                self.openssl("genpkey", "-paramfile", dsa_params, "-out",
                             self.path("keys", key + ".key.pem"))
                continue
            if key in KEY_ALGS:
                algorithm, options = KEY_ALGS[key]
                params = self.path("keys", key + ".params.pem")
                self.openssl("genpkey", "-genparam", "-algorithm", algorithm, *options,
                             "-out", params)
                self.openssl("genpkey", "-paramfile", params,
                             "-out", self.path("keys", key + ".key.pem"))
                continue
            self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                         "-out", self.path("keys", key + ".key.pem"))
        for serial, (name, key, issuer, _ext, validity) in enumerate(CERTS, start=0x3001):
            self.issue(serial, name, key, issuer, validity)
        self.spoil_signature("ee_badsig")
        self.edit_certificates()
        os.makedirs(self.path("crl"), exist_ok=True)
        os.makedirs(self.path("ocsp"), exist_ok=True)
        for name, spec in sorted(CRLS.items()):
            self.issue_crl(name, *spec)
        self.issue_ocsp()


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


def read_table(path, columns):
    """The rows of a case table as dicts by column name; "#" lines are comments."""
    rows = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            cols = line.split()
            if len(cols) != len(columns):
                raise SystemExit("%s: %d columns expected: %s" % (
                    os.path.basename(path), len(columns), line))
            rows.append(dict(zip(columns, cols)))
    return rows


def read_cases():
    return read_table(CASES, ("name", "end", "inters", "anchor", "time", "usage", "crls",
                              "errors", "policy", "openssl"))


def read_ocsp_cases():
    return read_table(OCSP_CASES, ("name", "cert", "responder", "status", "openssl", "policy"))


CHAIN_PREFIX = "chain:"


def verify_verdict(r):
    """ok, revoked (the CRL says so), nocrl (no CRL speaks for the certificate), names (a name
    constraint refuses a name), policy (no valid policy where one is required) or fail."""
    if r.returncode == 0:
        return "ok"
    text = r.stdout + r.stderr
    if "certificate revoked" in text:
        return "revoked"
    if "unable to get certificate CRL" in text or "different CRL scope" in text:
        return "nocrl"
    if ("subtree violation" in text or "name constraint" in text or
            "invalid name syntax" in text):
        return "names"
    if "explicit policy" in text or "invalid or inconsistent certificate policy" in text:
        return "policy"
    return "fail"


def check_ocsp(out):
    failures = judged = 0
    for case in read_ocsp_cases():
        if case["openssl"] == "-":
            continue
        judged += 1
        cert = os.path.join(out, case["cert"] + ".pem")
        r = subprocess.run(["openssl", "ocsp", "-respin", os.path.join(out, case["name"] + ".resp"),
                            "-issuer", os.path.join(out, "inter.pem"), "-cert", cert,
                            "-CAfile", os.path.join(out, "root.pem"),
                            "-verify_other", os.path.join(out, "inter.pem")],
                           capture_output=True, text=True)
        text = r.stdout + r.stderr
        if r.returncode != 0 or "Response verify OK" not in text:
            verdict = "fail"
        else:
            verdict = "unknown"
            for status in ("good", "revoked"):
                if "%s: %s" % (cert, status) in text:
                    verdict = status
        if verdict != case["openssl"]:
            failures += 1
            print("%s: openssl ocsp says %s, the table %s\n%s" % (
                case["name"], verdict, case["openssl"], text))
    print("%d OCSP cases judged by openssl, %d disagree" % (judged, failures))
    return failures, judged


def check(out):
    failures = 0
    judged = 0
    for case in read_cases():
        if case["openssl"] == "-":
            continue
        judged += 1
        at = calendar.timegm(time.strptime(case["time"], "%Y-%m-%d"))
        args = ["openssl", "verify", "-x509_strict", "-partial_chain", "-policy_check",
                "-attime", str(at), "-CAfile", os.path.join(out, case["anchor"] + ".pem")]
        if case["usage"].startswith("issuance="):
            # The policy the caller asks for must be among those the path leaves valid.
            args += ["-policy", case["usage"][len("issuance="):], "-explicit_policy"]
        else:
            # Any policy is acceptable to the caller (openssl's default is none).
            args += ["-policy", "2.5.29.32.0"]
        if case["crls"] != "-":
            # "chain:<crls>": the revocation of every certificate of the path, not only the end's.
            crls = case["crls"]
            whole = crls.startswith(CHAIN_PREFIX)
            crls = crls[len(CHAIN_PREFIX):] if whole else crls
            args += ["-crl_check_all" if whole else "-crl_check", "-extended_crl", "-use_deltas"]
            for name in crls.split(","):
                args += ["-CRLfile", os.path.join(out, name + ".pem")]
        if case["inters"] != "-":
            bundle = os.path.join(out, "untrusted-%s.pem" % case["name"])
            with open(bundle, "w") as b:
                for name in case["inters"].split(","):
                    with open(os.path.join(out, name + ".pem")) as f:
                        b.write(f.read())
            args += ["-untrusted", bundle]
        args.append(os.path.join(out, case["end"] + ".pem"))
        r = subprocess.run(args, capture_output=True, text=True)
        verdict = verify_verdict(r)
        # "fail": any refusal; the revocation cases name why.
        if case["openssl"] == "fail" and verdict != "ok":
            verdict = "fail"
        if verdict != case["openssl"]:
            failures += 1
            print("%s: openssl says %s, the table %s\n%s%s" % (
                case["name"], verdict, case["openssl"], r.stdout, r.stderr))
    print("%d cases judged by openssl, %d disagree" % (judged, failures))
    ocsp_failures, ocsp_judged = check_ocsp(out)
    failures += ocsp_failures
    return 1 if failures or judged == 0 or ocsp_judged == 0 else 0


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
