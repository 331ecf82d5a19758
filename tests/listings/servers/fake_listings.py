#!/usr/bin/env python3
"""A scripted listings service over HTTPS on loopback: SOAP 1.2 and REST, gzip when asked.

    fake_listings.py PORT CERT KEY SCRIPT LOG

SCRIPT is a JSON file: {"<route>": [rule, ...]}. A SOAP request (POST) is routed by the operation
its body names ("GetServices", "GetGridSchedule", ...); a GET by its path without the query. A
request takes the first rule of its route with uses left: "status" (200), "body" (text) or "file"
(a path), "times" (uses; none: any), "delay" (seconds before answering). REST replies are gzipped
when the request accepts gzip. Each request is appended to LOG as one JSON line {"method",
"target", "headers", "body"}; "LISTENING" is printed once the port is open. Unknown routes: 404.
"""
import gzip
import json
import re
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, cert, key, script_path, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
with open(script_path) as f:
    routes = json.load(f)
lock = threading.Lock()
OPERATIONS = ("GetServices", "GetServiceDetails", "GetProgramDetails", "GetCelebrityDetails", "GetGridSchedule")


def take_rule(route):
    with lock:
        for rule in routes.get(route, []):
            if "times" in rule:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            return rule
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            with open(log_path, "a") as log:
                log.write(json.dumps({"method": self.command, "target": self.path,
                                      "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": body.decode("utf-8", "replace")}) + "\n")
        route = self.path.split("?")[0]
        if self.command == "POST":
            match = re.search(r"<(%s) " % "|".join(OPERATIONS), body.decode("utf-8", "replace"))
            route = match.group(1) if match else route
        rule = take_rule(route) or {"status": 404, "body": "not found"}
        if "delay" in rule:
            time.sleep(rule["delay"])
        if "file" in rule:
            with open(rule["file"], "rb") as f:
                payload = f.read()
        else:
            payload = rule.get("body", "").encode()
        self.send_response(rule.get("status", 200))
        if self.command == "GET" and "gzip" in (self.headers.get("Accept-Encoding") or ""):
            payload = gzip.compress(payload)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Type", "application/soap+xml; charset=utf-8" if self.command == "POST" else "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = answer


server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("LISTENING", flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
