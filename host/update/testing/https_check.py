#!/usr/bin/env python3
"""HttpGet over HTTPS under Wine against a TLS server on 127.0.0.1 in this script.

A per-run CA (openssl CLI) signs a certificate for the name localhost. The probe program,
run under Wine, first fetches with the prefix's own Root store, which does not hold the CA:
the request must be refused and never reach the server. Then the CA is trusted in the test
prefix for one fetch and removed again: the same server answers, so the refusal came from the
certificate check and not from a broken server.

Usage: https_check.py --wine scripts/wine --probe path/to/https_get_probe.exe
"""
import argparse
import http.server
import os
import ssl
import subprocess
import sys
import tempfile
import threading

BODY = b'{"min_client": 3, "windows": {"version": "9.9.9"}}'


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=QuillSpring test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
            "-subj", "/CN=localhost")
    with open(os.path.join(folder, "leaf.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost\n"
                  "extendedKeyUsage=serverAuth\n"
                  "basicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-out", "leaf.pem", "-extfile", "leaf.ext")
    openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    requests = []

    def do_GET(self):
        Handler.requests.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(BODY)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


def serve(folder):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "leaf.pem"), os.path.join(folder, "leaf.key"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server, thread


def probe(args, *probe_args):
    run = subprocess.run([args.wine, args.probe, *probe_args], capture_output=True, text=True,
                         timeout=60)
    return run.returncode, run.stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()

    failures = []
    with tempfile.TemporaryDirectory(prefix="qs-https-") as folder:
        make_certificates(folder)
        server, thread = serve(folder)
        try:
            url = "https://localhost:%d/get/quillspring/latest.json" % server.server_address[1]

            code, out = probe(args, url)
            print("untrusted certificate:", out)
            # Wine reports 12157 where Windows reports 12175 (ERROR_WINHTTP_SECURE_FAILURE).
            if code != 1 or out not in ("failed request failed 12157",
                                        "failed request failed 12175"):
                failures.append("an untrusted certificate was not refused: %r" % out)
            if Handler.requests:
                failures.append("the refused request reached the server: %r" % Handler.requests)

            ca = os.path.join(folder, "ca.der")
            code, out = probe(args, "--trust", ca)
            print("trust:", out)
            if code != 0:
                failures.append("could not trust the test CA: %r" % out)
            try:
                code, out = probe(args, url)
                print("trusted:", out)
                if code != 0 or out != "ok " + BODY.decode():
                    failures.append("the server did not answer a trusted request: %r" % out)
            finally:
                code, out = probe(args, "--distrust", ca)
                print("distrust:", out)
                if code != 0:
                    failures.append("could not remove the test CA: %r" % out)

            code, out = probe(args, url)
            print("trust withdrawn:", out)
            if code != 1:
                failures.append("the test CA stayed trusted: %r" % out)
        finally:
            server.shutdown()
            server.server_close()
            thread.join()

    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
