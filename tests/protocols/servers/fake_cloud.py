#!/usr/bin/env python3
"""A scripted cloud service over HTTPS on loopback, for the home-automation family tests.

    fake_cloud.py PORT CERT KEY SCRIPT

SCRIPT is a JSON file: {"<METHOD> <path without query>": [rule, ...], ...}. A request takes the
first rule of its route that still has uses left and whose "auth" (when given) equals its
Authorization header. A rule: "status" (200), "headers" ({}), "body" (text), "times" (uses; none:
any), "events" (a list of texts written one by one as an event stream that then stays open).
Every request is printed as "REQUEST <METHOD> <target> auth=<Authorization>" before it is answered;
"LISTENING" once the port is open. Unknown routes answer 404.
"""
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, cert, key, script_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
with open(script_path) as f:
    routes = json.load(f)
lock = threading.Lock()


def take_rule(route, auth):
    with lock:
        for rule in routes.get(route, []):
            if "auth" in rule and rule["auth"] != auth:
                continue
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
        if length:
            self.rfile.read(length)
        auth = self.headers.get("Authorization") or ""
        print("REQUEST %s %s auth=%s" % (self.command, self.path, auth), flush=True)
        rule = take_rule(self.command + " " + self.path.split("?")[0], auth)
        if rule is None:
            rule = {"status": 404, "body": "not found"}
        if "events" in rule:
            self.send_response(rule.get("status", 200))
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            for event in rule["events"]:
                self.wfile.write(event.encode())
                self.wfile.flush()
                time.sleep(0.05)
            while True:
                time.sleep(1)
        body = rule.get("body", "").encode()
        self.send_response(rule.get("status", 200))
        for name, value in rule.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = answer


server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("LISTENING", flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
server.serve_forever()
