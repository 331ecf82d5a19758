#!/usr/bin/env python3
"""A DACP library that knows one pairing: a login with that pairing identifier gets a session, and
a play-status request in that session answers 200. Everything else is refused.

  fake_dacp_library.py PAIRING_ID SESSION_ID

Listens on a free loopback port, prints "LISTENING <port>", then "REQUEST <target>" per request.
"""
import http.server
import struct
import sys
import urllib.parse

PAIRING, SESSION = sys.argv[1], int(sys.argv[2])


class Library(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        print("REQUEST " + self.path, flush=True)
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/login" and query.get("pairing-guid") == "0x" + PAIRING:
            session = b"mlid" + struct.pack(">II", 4, SESSION)
            return self.answer(200, b"mlog" + struct.pack(">I", len(session)) + session)
        if url.path == "/ctrl-int/1/playstatusupdate" and query.get("session-id") == str(SESSION):
            return self.answer(200, b"cmst\x00\x00\x00\x00")
        self.answer(403 if url.path != "/login" else 503, b"")

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/x-dmap-tagged")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Library)
print("LISTENING %d" % server.server_address[1], flush=True)
server.serve_forever()
