#!/usr/bin/env python3
"""Byte-level HTTP peer for the web-service tests: prints what it saw as one JSON line.

  http_peer.py pipeline PORT PATH...   sends every GET in one write, prints the bodies in arrival order
  http_peer.py trickle PORT DELAY      sends one request a byte at a time, DELAY seconds apart;
                                       prints the status, or "closed" when the server hung up first
"""
import json
import socket
import sys
import time


def read_response(sock, buffer):
    while b"\r\n\r\n" not in buffer:
        data = sock.recv(65536)
        if not data:
            return None, buffer
        buffer += data
    head, _, rest = buffer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            break
        rest += data
    return {"status": status, "headers": headers, "body": rest[:length].decode("latin-1")}, rest[length:]


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    if mode == "pipeline":
        paths = sys.argv[3:]
        sock.sendall(b"".join(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % p.encode() for p in paths))
        buffer, bodies = b"", []
        for _ in paths:
            response, buffer = read_response(sock, buffer)
            if response is None:
                break
            bodies.append(response["body"])
        print(json.dumps({"bodies": bodies}))
    elif mode == "trickle":
        delay = float(sys.argv[3])
        request = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + b"p" * 40 + b"\r\n\r\n"
        start = time.monotonic()
        try:
            for byte in request:
                sock.sendall(bytes([byte]))
                time.sleep(delay)
            response, _ = read_response(sock, b"")
            result = response["status"] if response else "closed"
        except (BrokenPipeError, ConnectionResetError):
            result = "closed"
        print(json.dumps({"result": result, "seconds": time.monotonic() - start}))


main()
