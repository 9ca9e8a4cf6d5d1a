#!/usr/bin/env python3
"""Test certificates for the TLS client, made with the openssl tool.

Usage: test_pki.py DIR

Writes into DIR, for every certificate NAME below, NAME.der and NAME.pem;
keys as KEY.key (PEM) and client.key.der (PKCS #1 DER, the form the engine
imports). A good chain is root -> inter -> server (CN and dNSName
server.example.test); every other certificate is one way of being wrong, or a
row of the host-name and date tables. Keys are shared between certificates so
the whole set takes a few seconds.

Some certificates are changed after openssl made them: a NUL byte put into a
name and the certificate signed again by its issuer, and signatures forged
without any private key under issuers whose public exponent is 3 (the cube
root forgery of a lenient PKCS #1 v1.5 check).
"""

import datetime
import hashlib
import pathlib
import secrets
import subprocess
import sys

HOST = "server.example.test"
VICTIM = "victim.example.test"  # as long as HOST, so renaming keeps every DER length

CA_EXT = """basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
"""
CA_NO_KEY_USAGE_EXT = """basicConstraints=critical,CA:TRUE
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
"""


def leaf_ext(eku="serverAuth", san=f"DNS:{HOST}", ski="hash", extra=""):
    lines = ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature,keyEncipherment",
             f"subjectKeyIdentifier={ski}", "authorityKeyIdentifier=keyid:always"]
    if eku:
        lines.append(f"extendedKeyUsage={eku}")
    if san:
        lines.append(f"subjectAltName={san}")
    if extra:
        lines.append(extra)
    return "\n".join(lines) + "\n"


def stamp(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


NOW = datetime.datetime.now(datetime.timezone.utc)
VALID = (stamp(NOW - datetime.timedelta(days=1)), stamp(NOW + datetime.timedelta(days=365)))

# name: (issuer, key, subject, extensions or None for version 1, dates, digest)
CERTIFICATES = [
    ("root", None, "root", "/CN=QV Test Root", CA_EXT, VALID, "sha256"),
    ("inter", "root", "inter", "/CN=QV Test Intermediate", CA_EXT, VALID, "sha256"),
    ("server", "inter", "server", f"/CN={HOST}", leaf_ext(), VALID, "sha256"),
    ("client", "inter", "client", "/CN=qv-client", leaf_ext(eku="clientAuth", san=None), VALID, "sha256"),
    # refused chains
    ("expired", "inter", "server", f"/CN={HOST}", leaf_ext(), ("20200101000000Z", "20210101000000Z"), "sha256"),
    ("not_yet_valid", "inter", "server", f"/CN={HOST}", leaf_ext(),
     (stamp(NOW + datetime.timedelta(days=365)), stamp(NOW + datetime.timedelta(days=730))), "sha256"),
    ("wrong_host", "inter", "server", "/CN=other.example.test", leaf_ext(san="DNS:other.example.test"), VALID,
     "sha256"),
    ("version1", "inter", "server", f"/CN={HOST}", None, VALID, "sha256"),
    ("key_id_16", "inter", "server", f"/CN={HOST}", leaf_ext(ski="00112233445566778899AABBCCDDEEFF"), VALID,
     "sha256"),
    ("critical_unknown", "inter", "server", f"/CN={HOST}", leaf_ext(extra="1.2.3.4.5=critical,ASN1:UTF8String:x"),
     VALID, "sha256"),
    ("noncritical_unknown", "inter", "server", f"/CN={HOST}", leaf_ext(extra="1.2.3.4.5=ASN1:UTF8String:x"), VALID,
     "sha256"),
    ("no_eku", "inter", "server", f"/CN={HOST}", leaf_ext(eku=None), VALID, "sha256"),
    ("client_auth_only", "inter", "server", f"/CN={HOST}", leaf_ext(eku="clientAuth"), VALID, "sha256"),
    ("sha1_signed", "inter", "server", f"/CN={HOST}", leaf_ext(), VALID, "sha1"),
    ("root_no_ku", None, "root2", "/CN=QV Test Root Without Key Usage", CA_NO_KEY_USAGE_EXT, VALID, "sha256"),
    ("inter_under_no_ku", "root_no_ku", "inter", "/CN=QV Test Intermediate 2", CA_EXT, VALID, "sha256"),
    ("server_under_no_ku", "inter_under_no_ku", "server", f"/CN={HOST}", leaf_ext(), VALID, "sha256"),
    # host-name table rows (host api.example.test)
    ("cn_exact", "inter", "server", "/CN=api.example.test", leaf_ext(san=None), VALID, "sha256"),
    ("cn_wildcard", "inter", "server", "/CN=*.example.test", leaf_ext(san=None), VALID, "sha256"),
    ("cn_upper", "inter", "server", "/CN=API.example.test", leaf_ext(san=None), VALID, "sha256"),
    ("cn_tld_wildcard", "inter", "server", "/CN=*.test", leaf_ext(san=None), VALID, "sha256"),
    ("san_wildcard", "inter", "server", "/CN=x.other.test", leaf_ext(san="DNS:*.example.test"), VALID, "sha256"),
    ("san_after_ip", "inter", "server", "/CN=x.other.test", leaf_ext(san="IP:10.0.0.1,DNS:*.example.test"), VALID,
     "sha256"),
    ("san_without_cn", "inter", "server", "/O=QV Test", leaf_ext(san="DNS:api.example.test"), VALID, "sha256"),
    # names with a NUL byte where the "~" is (see NUL_NAMES)
    ("cn_nul", "inter", "server", "/CN=api.example.test~evil", leaf_ext(san=None), VALID, "sha256"),
    ("cn_wildcard_nul", "inter", "server", "/CN=*.example.test~evil", leaf_ext(san=None), VALID, "sha256"),
    ("san_nul", "inter", "server", "/CN=x.other.test", leaf_ext(san="DNS:api.example.test~evil"), VALID,
     "sha256"),
    # issuers out of their dates, with the keys (so the key identifiers) of the good ones
    ("inter_expired", "root", "inter", "/CN=QV Test Intermediate Expired", CA_EXT,
     ("20200101000000Z", "20210101000000Z"), "sha256"),
    ("inter_not_yet_valid", "root", "inter", "/CN=QV Test Intermediate Not Yet Valid", CA_EXT,
     (stamp(NOW + datetime.timedelta(days=365)), stamp(NOW + datetime.timedelta(days=730))), "sha256"),
    ("root_expired", None, "root", "/CN=QV Test Root Expired", CA_EXT, ("20200101000000Z", "20210101000000Z"),
     "sha256"),
    # a server whose key is too short to carry the pre-master secret
    ("server_rsa1024", "inter", "small", f"/CN={HOST}", leaf_ext(), VALID, "sha256"),
    # issuers with public exponent 3: a root, and an intermediate under the good root,
    # each with a genuine leaf for another host (the templates of FORGED)
    ("e3_root", None, "e3a", "/CN=QV Test Root Exponent 3", CA_EXT, VALID, "sha256"),
    ("e3_leaf", "e3_root", "server", f"/CN={VICTIM}", leaf_ext(san=f"DNS:{VICTIM}"), VALID, "sha256"),
    ("e3_inter", "root", "e3b", "/CN=QV Test Intermediate Exponent 3", CA_EXT, VALID, "sha256"),
    ("e3_inter_leaf", "e3_inter", "server", f"/CN={VICTIM}", leaf_ext(san=f"DNS:{VICTIM}"), VALID, "sha256"),
    # date table rows
    ("until_2049", "inter", "server", f"/CN={HOST}", leaf_ext(), ("20240101000000Z", "20491231235959Z"), "sha256"),
    ("until_2050", "inter", "server", f"/CN={HOST}", leaf_ext(), ("20240101000000Z", "20500101000000Z"), "sha256"),
]

# Certificates whose NUL_MARK gets a NUL byte for its "~", signed again by the same issuer.
NUL_NAMES = ["cn_nul", "cn_wildcard_nul", "san_nul"]
NUL_MARK = b".test~evil"

# name: template. The template's leaf is renamed from VICTIM to HOST and given
# a signature forged from its issuer's public key alone.
FORGED = {"e3_forged_leaf": "e3_leaf", "e3_inter_forged_leaf": "e3_inter_leaf"}

# key: (bits, public exponent)
KEYS = {"root": (2048, 65537), "root2": (2048, 65537), "inter": (2048, 65537), "server": (2048, 65537),
        "client": (2048, 65537), "small": (1024, 65537), "e3a": (2048, 3), "e3b": (2048, 3)}

CONFIG = """[ca]
default_ca = ca_default
[ca_default]
database = {dir}/index.txt
new_certs_dir = {dir}/issued
serial = {dir}/serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
email_in_dn = no
[policy_any]
commonName = optional
organizationName = optional
"""


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


# ---- DER: just enough to take a certificate apart and put it together again ----------

def der_element(data, at):
    """(tag, content start, content end) of the element at `at`."""
    tag, first = data[at], data[at + 1]
    if first < 0x80:
        return tag, at + 2, at + 2 + first
    count = first & 0x7F
    length = int.from_bytes(data[at + 2:at + 2 + count], "big")
    return tag, at + 2 + count, at + 2 + count + length


def der_encode(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + content


def certificate_parts(der):
    """tbsCertificate and signatureAlgorithm (whole elements) of a certificate."""
    _, at, _ = der_element(der, 0)
    _, tbs_content, tbs_end = der_element(der, at)
    _, _, algorithm_end = der_element(der, tbs_end)
    return der[at:tbs_end], der[tbs_end:algorithm_end]


def certificate_join(tbs, algorithm, signature):
    return der_encode(0x30, tbs + algorithm + der_encode(0x03, b"\0" + signature))


def write_certificate(out, name, der):
    (out / f"{name}.der").write_bytes(der)
    pem = openssl("x509", "-inform", "DER", "-in", str(out / f"{name}.der"))
    (out / f"{name}.pem").write_bytes(pem)


# ---- a NUL byte in a name ----------------------------------------------------------------

def put_nul(out, name, issuer_key):
    tbs, algorithm = certificate_parts((out / f"{name}.der").read_bytes())
    assert tbs.count(NUL_MARK) == 1, name
    tbs = tbs.replace(NUL_MARK, NUL_MARK.replace(b"~", b"\0"))
    (out / f"{name}.tbs").write_bytes(tbs)
    signature = openssl("dgst", "-sha256", "-sign", str(issuer_key), str(out / f"{name}.tbs"))
    write_certificate(out, name, certificate_join(tbs, algorithm, signature))


# ---- the cube root forgery -----------------------------------------------------------------

# DER DigestInfo of SHA-256 up to the digest
SHA256_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


def cube_root_floor(n):
    x = 1 << ((n.bit_length() + 2) // 3)
    while True:
        y = (2 * x + n // (x * x)) // 3
        if y >= x:
            break
        x = y
    while x ** 3 > n:
        x -= 1
    return x


def cube_root_mod_2k(value, bits):
    """The x below 2^bits with x^3 = value (mod 2^bits); value odd. Bit by bit:
    adding 2^i changes bit i of x^3 and no lower one, since 3x^2 is odd."""
    x = 1
    for i in range(1, bits):
        if ((x ** 3 - value) >> i) & 1:
            x += 1 << i
    return x


def forge_signature(tbs, size):
    """A signature that a parser skipping nonzero "padding" up to a zero
    accepts under exponent 3 for a key of `size` bytes, or None when the
    digest is even. Its cube is 00 01, nonzero garbage, 00, the DigestInfo and
    the digest: the low bytes come from a cube root modulo a power of two, the
    top ones from the integer cube root of 00 01 FF..FF, the garbage between
    from where the two meet. No private key takes part."""
    tail = b"\0" + SHA256_INFO + hashlib.sha256(tbs).digest()
    if tail[-1] % 2 == 0:
        return None
    bits = 8 * len(tail)
    low = cube_root_mod_2k(int.from_bytes(tail, "big"), bits)
    top = cube_root_floor(int.from_bytes(b"\0\1" + b"\xff" * (size - 2), "big")) >> bits
    for step in range(4096):
        s = ((top - step) << bits) | low
        block = (s ** 3).to_bytes(size, "big")
        if block[:2] == b"\0\1" and 0 not in block[2:size - len(tail)] and block.endswith(tail):
            return s.to_bytes(size, "big")
    raise RuntimeError("no forgery found")


def serial_bounds(tbs):
    """Where the serialNumber's content lies in tbsCertificate."""
    _, at, _ = der_element(tbs, 0)
    _, _, version_end = der_element(tbs, at)  # [0] version
    _, serial_start, serial_end = der_element(tbs, version_end)
    return serial_start, serial_end


def forge(out, name, template, issuer):
    tbs, algorithm = certificate_parts((out / f"{template}.der").read_bytes())
    assert tbs.count(VICTIM.encode()) == 2, template  # the commonName and the dNSName
    tbs = bytearray(tbs.replace(VICTIM.encode(), HOST.encode()))
    size = len(issuer_modulus(out, issuer))
    start, end = serial_bounds(tbs)
    # a new serial number until the digest is odd, as the root mod 2^k needs
    for last in range(256):
        tbs[end - 1] = last
        signature = forge_signature(bytes(tbs), size)
        if signature:
            write_certificate(out, name, certificate_join(bytes(tbs), algorithm, signature))
            return
    raise RuntimeError("no odd digest")


def issuer_modulus(out, issuer):
    """The issuer certificate's RSA modulus, from the certificate alone."""
    text = openssl("x509", "-in", str(out / f"{issuer}.pem"), "-noout", "-modulus").decode()
    return bytes.fromhex(text.strip().split("=", 1)[1])


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    (out / "issued").mkdir(exist_ok=True)
    (out / "index.txt").write_text("")
    (out / "serial").write_text("1000\n")
    config = out / "ca.cnf"
    config.write_text(CONFIG.format(dir=out))
    for key, (bits, exponent) in KEYS.items():
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}", "-pkeyopt",
                f"rsa_keygen_pubexp:{exponent}", "-out", str(out / f"{key}.key"))
    openssl("rsa", "-in", str(out / "client.key"), "-traditional", "-outform", "DER", "-out",
            str(out / "client.key.der"))
    for name, issuer, key, subject, extensions, (start, end), digest in CERTIFICATES:
        request = out / f"{name}.csr"
        openssl("req", "-new", "-key", str(out / f"{key}.key"), "-subj", subject, "-out", str(request))
        args = ["ca", "-batch", "-notext", "-preserveDN", "-config", str(config), "-in", str(request),
                "-out", str(out / f"{name}.pem"), "-startdate", start, "-enddate", end, "-md", digest]
        if issuer is None:
            args += ["-selfsign", "-keyfile", str(out / f"{key}.key")]
        else:
            args += ["-cert", str(out / f"{issuer}.pem"), "-keyfile", str(out / f"{issuer}_signing.key")]
        if extensions is not None:
            ext = out / f"{name}.ext"
            ext.write_text("[ext]\n" + extensions)
            args += ["-extfile", str(ext), "-extensions", "ext"]
        openssl(*args)
        openssl("x509", "-in", str(out / f"{name}.pem"), "-outform", "DER", "-out", str(out / f"{name}.der"))
        # the key that signs what this certificate issues
        (out / f"{name}_signing.key").write_bytes((out / f"{key}.key").read_bytes())
        if name in NUL_NAMES:
            put_nul(out, name, out / f"{issuer}_signing.key")
    for name, template in FORGED.items():
        issuer = next(row[1] for row in CERTIFICATES if row[0] == template)
        forge(out, name, template, issuer)
    print(out)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: test_pki.py DIR")
    main(pathlib.Path(sys.argv[1]).resolve())
