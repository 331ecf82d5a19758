#!/usr/bin/env python3
"""The media-server account service and a media server, over HTTPS on loopback, for the tests.

    fake_media_server.py PORT CERT KEY SCRIPT

SCRIPT is a JSON file: {"<METHOD> <path>": {"status": 200, "body": "..."}, ...}. Every request is
printed as "REQUEST <METHOD> <path> auth=<Authorization> token=<X-Plex-Token> client=<X-Plex-Client-Identifier>"
before it is answered; "LISTENING" once the port is open. Unknown routes answer 404.
"""
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, cert, key, script_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
with open(script_path) as f:
    routes = json.load(f)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        print("REQUEST %s %s auth=%s token=%s client=%s" % (
            self.command, self.path, self.headers.get("Authorization") or "", self.headers.get("X-Plex-Token") or "",
            "yes" if self.headers.get("X-Plex-Client-Identifier") else "no"), flush=True)
        rule = routes.get(self.command + " " + self.path, {"status": 404, "body": "not found"})
        status = rule.get("status", 200)
        # A 204 carries no body, as HTTP says.
        body = b"" if status == 204 else rule.get("body", "").encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = answer


server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("LISTENING", flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
server.serve_forever()
