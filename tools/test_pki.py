#!/usr/bin/env python3
"""Test certificates for the TLS client, made with the openssl tool.

Usage: test_pki.py DIR

Writes into DIR, for every certificate NAME below, NAME.der and NAME.pem;
keys as KEY.key (PEM) and client.key.der (PKCS #1 DER, the form the engine
imports). A good chain is root -> inter -> server (CN and dNSName
server.example.test); every other certificate is one way of being wrong, or a
row of the host-name and date tables. Keys are shared between certificates so
the whole set takes a few seconds.
"""

import datetime
import pathlib
import subprocess
import sys

HOST = "server.example.test"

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
    # date table rows
    ("until_2049", "inter", "server", f"/CN={HOST}", leaf_ext(), ("20240101000000Z", "20491231235959Z"), "sha256"),
    ("until_2050", "inter", "server", f"/CN={HOST}", leaf_ext(), ("20240101000000Z", "20500101000000Z"), "sha256"),
]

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
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    (out / "issued").mkdir(exist_ok=True)
    (out / "index.txt").write_text("")
    (out / "serial").write_text("1000\n")
    config = out / "ca.cnf"
    config.write_text(CONFIG.format(dir=out))
    for key in ("root", "root2", "inter", "server", "client"):
        openssl("genrsa", "-out", str(out / f"{key}.key"), "2048")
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
    print(out)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: test_pki.py DIR")
    main(pathlib.Path(sys.argv[1]).resolve())
