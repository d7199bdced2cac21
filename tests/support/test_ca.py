#!/usr/bin/env python3
"""Makes a throw-away certificate authority and server certificates with the openssl CLI.

Used by the fake content server and by tests that need a second, untrusted CA.
Keys are EC P-256, so a full set is made in well under a second.

    python3 test_ca.py DIR            CA + server certificate for 127.0.0.1/localhost
    python3 test_ca.py --ca-only DIR  only a CA (e.g. a CA the client should not trust)
"""
import argparse
import os
import subprocess
import tempfile

DEFAULT_NAMES = ("IP:127.0.0.1", "DNS:localhost")


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _new_key(path):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)


def make_ca(directory, name="ca", common_name="Merrowdeck Test CA"):
    """Creates <name>.key and <name>.pem in directory; returns (cert, key)."""
    os.makedirs(directory, exist_ok=True)
    key = os.path.join(directory, name + ".key")
    cert = os.path.join(directory, name + ".pem")
    _new_key(key)
    _openssl("req", "-x509", "-new", "-key", key, "-out", cert, "-days", "3",
             "-subj", "/CN=" + common_name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def make_server_cert(directory, ca_cert, ca_key, name="server", alt_names=DEFAULT_NAMES):
    """Creates <name>.key and <name>.pem signed by the CA, valid for alt_names."""
    key = os.path.join(directory, name + ".key")
    cert = os.path.join(directory, name + ".pem")
    csr = os.path.join(directory, name + ".csr")
    _new_key(key)
    _openssl("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + alt_names[0].split(":", 1)[1])
    with tempfile.NamedTemporaryFile("w", suffix=".ext", dir=directory, delete=False) as ext:
        ext.write("subjectAltName=" + ",".join(alt_names) + "\n")
        ext.write("basicConstraints=CA:FALSE\n")
        ext.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
        ext.write("extendedKeyUsage=serverAuth\n")
    try:
        _openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                 "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                 "-out", cert, "-days", "2", "-extfile", ext.name)
    finally:
        os.unlink(ext.name)
        os.unlink(csr)
    return cert, key


def make_all(directory):
    """CA, the server certificate (127.0.0.1, localhost) and one for a name nobody asks
    for (to provoke host-name mismatches). Returns a dict of paths."""
    ca_cert, ca_key = make_ca(directory)
    cert, key = make_server_cert(directory, ca_cert, ca_key)
    wrong_cert, wrong_key = make_server_cert(directory, ca_cert, ca_key, name="wronghost",
                                             alt_names=("DNS:other.invalid",))
    return {"ca": ca_cert, "cert": cert, "key": key,
            "wrong_host_cert": wrong_cert, "wrong_host_key": wrong_key}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("--ca-only", action="store_true")
    args = parser.parse_args()
    if args.ca_only:
        print(make_ca(args.directory)[0])
    else:
        print(make_all(args.directory)["ca"])


if __name__ == "__main__":
    main()
