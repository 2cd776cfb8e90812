#!/usr/bin/env python3
"""A local HTTPS mirror for the resource service's tests, with a plain HTTP twin.

    trusted_mirror.py CERT KEY FILES_DIR LOG

Serves FILES_DIR/<name> under /<mode>/<name>; the mode picks how it answers (see `respond`). Every
request is appended to LOG as one JSON line {"server", "path", "range"} before it is answered.
Prints "ports <https> <http>" once both listen.
"""
import http.server
import json
import os
import re
import ssl
import sys
import threading
import time

cert, key, files, log_path = sys.argv[1:5]
log_lock = threading.Lock()
ports = {}


def log(server, path, range_header):
    with log_lock, open(log_path, "a") as log_file:
        log_file.write(json.dumps({"server": server, "path": path, "range": range_header}) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # the connection closes after every answer

    def log_message(self, *args):
        pass

    def head(self, status, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()

    def do_GET(self):
        range_header = self.headers.get("Range")
        log(self.server.name, self.path, range_header)
        parts = self.path.split("/")
        if len(parts) != 3:
            return self.head(404, [("Content-Length", "0")])
        mode, name = parts[1], parts[2]
        path = os.path.join(files, name)
        if mode == "missing" or not os.path.isfile(path):
            return self.head(404, [("Content-Length", "0")])
        with open(path, "rb") as source:
            body = source.read()
        start = 0
        match = re.fullmatch(r"bytes=(\d+)-", range_header or "")
        if match:
            start = int(match.group(1))
        self.respond(mode, name, body, start, match is not None)

    def respond(self, mode, name, body, start, ranged):
        total = len(body)
        if mode == "redirect-https":
            # The same file on the certificate's other name.
            return self.head(302, [("Location", "https://127.0.0.1:%d/full/%s" % (ports["https"], name)),
                                   ("Content-Length", "0")])
        if mode == "redirect-http":
            return self.head(302, [("Location", "http://127.0.0.1:%d/full/%s" % (ports["http"], name)),
                                   ("Content-Length", "0")])
        if ranged and mode in ("full", "drip", "half"):
            rest = body[start:]
            headers = [("Content-Range", "bytes %d-%d/%d" % (start, total - 1, total))]
            if mode == "full":
                headers.append(("Content-Length", str(len(rest))))
            self.head(206, headers)
            return self.send_body(mode, rest)
        if ranged and mode.startswith("range-"):
            rest = body[start:]
            ranges = {"range-start": "bytes %d-%d/%d" % (start + 1, total - 1, total),
                      "range-end": "bytes %d-%d/%d" % (start, total - 2, total),
                      "range-total": "bytes %d-%d/%d" % (start, total - 1, total + 1),
                      "range-none": None}
            headers = [("Content-Length", str(len(rest)))]
            if ranges.get(mode):
                headers.append(("Content-Range", ranges[mode]))
            self.head(206, headers)
            return self.send_body("full", rest)
        length = {"length-wrong": str(total + 1), "length-nan": "many", "length-none": None,
                  "longer": None, "half": None, "drip": None}.get(mode, str(total))
        self.head(200, [("Content-Length", length)] if length else [])
        self.send_body(mode, body + b"surplus" if mode == "longer" else body)

    def send_body(self, mode, body):
        try:
            if mode == "half":
                self.wfile.write(body[: len(body) // 2])
            elif mode == "drip":
                for index in range(len(body)):
                    self.wfile.write(body[index:index + 1])
                    self.wfile.flush()
                    time.sleep(0.1)
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


def serve(name, use_tls):
    # The HTTPS one on every address, so that a test may reach it by a name that is not a loopback one.
    server = http.server.ThreadingHTTPServer(("0.0.0.0" if use_tls else "127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.name = name
    if use_tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    ports[name] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()


serve("https", True)
serve("http", False)
print("ports %d %d" % (ports["https"], ports["http"]), flush=True)
sys.stdin.read()  # ends with the test's end of input (or the test itself)
