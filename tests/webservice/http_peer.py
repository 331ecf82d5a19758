#!/usr/bin/env python3
"""Byte-level HTTP peer for the web-service tests: prints what it saw as one JSON line.

  http_peer.py pipeline PORT PATH...   sends every GET in one write, prints the bodies in arrival order
  http_peer.py trickle PORT DELAY      sends one request a byte at a time, DELAY seconds apart;
                                       prints the status, or "closed" when the server hung up first
  http_peer.py endless PORT KIND [--tls] [--host H] [--source S] [--path P] [--connections N]
               [--limit BYTES (64 MiB)] [--keep-sending]
                                       N connections (1) each send a POST whose KIND never ends
                                       (see ENDLESS) while reading; prints one JSON line per
                                       connection: the answer's status and "Connection", how it
                                       ended ("eof", "reset", "timeout"), the bytes sent and the
                                       seconds to the answer and to its end. --keep-sending goes on
                                       sending after the end and says how the server cut that off.
  http_peer.py exhaust PORT [--tls] [--host H] [--source S] [--path P] [--threads N] [--seconds T]
               [--interval I]
                                       N threads (1) for T seconds (5) each open connection after
                                       connection, send one GET of P that the server refuses with
                                       "Connection: close", then one byte every I seconds (1.5) on
                                       every connection that takes it, and never read; prints one
                                       JSON line: the connections that took the request ("opened"),
                                       those that did not ("failed"), the most each thread held at
                                       once, added up ("most_open"), and the bytes trickled.
"""
import argparse
import json
import resource
import select
import socket
import ssl
import sys
import threading
import time

# What follows the head ("Transfer-Encoding: chunked" unless the start names a length), and the
# filler repeated after it.
ENDLESS = {
    "extension": ("Transfer-Encoding: chunked\r\n\r\n1;", b"e"),
    "trailer": ("Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n", b"X-Filler: f\r\n"),
    "length": ("Content-Length: 52428801\r\n\r\n", b"b"),
    "body": ("Content-Length: 52428800\r\n\r\n", b"b"),
    "badchunk": ("Transfer-Encoding: chunked\r\n\r\nxyz\r\n", b"z"),
    "closing": ("Content-Length: 0\r\nConnection: close\r\n\r\nGET /missing HTTP/1.1\r\nHost: h\r\n", b"X-Filler: f\r\n"),
}
PIECE = 65536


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


def endless_connection(args, results, index):
    start_text, filler = ENDLESS[args.kind]
    method = "GET" if args.kind == "closing" else "POST"
    head = ("%s %s HTTP/1.1\r\nHost: %s\r\n%s" % (method, args.path, args.host, start_text)).encode()
    result = {"status": 0, "connection": None, "end": "timeout", "sent": 0}
    start = time.monotonic()
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.source:
        raw.bind((args.source, 0))
    raw.settimeout(20)
    raw.connect((args.host, args.port))
    sock = raw
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(raw)
    sock.setblocking(False)
    outgoing = head
    piece = filler * (PIECE // len(filler))
    received = b""
    answered = None
    deadline = start + 30
    ended_at = None
    try:
        while time.monotonic() < deadline:
            sending = ended_at is None or args.keep_sending
            if sending and not outgoing and result["sent"] < args.limit:
                outgoing = piece
            want_write = sending and bool(outgoing)
            readable, writable, _ = select.select([sock], [sock] if want_write else [], [], 0.5)
            if readable or (args.tls and sock.pending()):
                try:
                    data = sock.recv(PIECE)
                    if not data:
                        if ended_at is None:
                            result["end"] = "eof"
                            ended_at = time.monotonic()
                        if not args.keep_sending:
                            break
                    elif ended_at is None:
                        received += data
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                except ssl.SSLZeroReturnError:
                    if ended_at is None:
                        result["end"] = "eof"
                        ended_at = time.monotonic()
                    if not args.keep_sending:
                        break
                except ConnectionResetError:
                    if ended_at is None:
                        result["end"] = "reset"
                        ended_at = time.monotonic()
                    result["cut"] = "reset"
                    break
            if answered is None and b"\r\n\r\n" in received:
                answered = time.monotonic()
                lines = received.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
                result["status"] = int(lines[0].split(" ")[1])
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "connection":
                        result["connection"] = value.strip()
            if writable and outgoing:
                try:
                    count = sock.send(outgoing)
                    outgoing = outgoing[count:]
                    result["sent"] += count
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError) as error:
                    if ended_at is None:
                        result["end"] = "reset"
                        ended_at = time.monotonic()
                    result["cut"] = type(error).__name__
                    break
            if args.keep_sending and ended_at is not None and result["sent"] >= args.limit:
                break
    finally:
        raw.close()
    if answered is not None:
        result["seconds_to_answer"] = round(answered - start, 3)
    if ended_at is not None:
        result["seconds_to_end"] = round(ended_at - start, 3)
        if "cut" in result:
            result["seconds_from_end_to_cut"] = round(time.monotonic() - ended_at, 3)
    results[index] = result


def endless(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("kind", choices=sorted(ENDLESS))
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--source")
    parser.add_argument("--path", default="/size")
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--limit", type=int, default=64 << 20)
    parser.add_argument("--keep-sending", action="store_true")
    args = parser.parse_args(argv)
    results = [None] * args.connections
    threads = [threading.Thread(target=endless_connection, args=(args, results, i)) for i in range(args.connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        print(json.dumps(result if result else {"status": 0, "end": "failed"}))


def exhaust_thread(args, deadline, totals, lock):
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (args.path, args.host)).encode()
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    held = []  # [socket, when its next byte is due]
    opened = failed = trickled = most = 0
    while time.monotonic() < deadline:
        now = time.monotonic()
        for entry in list(held):
            if entry[1] > now:
                continue
            try:
                entry[0].send(b"x")
                trickled += 1
                entry[1] = now + args.interval
            except (OSError, ssl.SSLError):
                entry[0].close()
                held.remove(entry)
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if args.source:
                raw.bind((args.source, 0))
            raw.settimeout(2)
            raw.connect((args.host, args.port))
            sock = context.wrap_socket(raw) if context else raw
            sock.sendall(request)
            held.append([sock, time.monotonic() + args.interval])
            opened += 1
            most = max(most, len(held))
        except (OSError, ssl.SSLError):
            raw.close()
            failed += 1
            time.sleep(0.005)  # refused at once: the next try a moment later
    for entry in held:
        entry[0].close()
    with lock:
        totals["opened"] += opened
        totals["failed"] += failed
        totals["trickled"] += trickled
        totals["most_open"] += most


def exhaust(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--source")
    parser.add_argument("--path", default="/missing")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--interval", type=float, default=1.5)
    args = parser.parse_args(argv)
    # Its own connections are bounded by what the server lets live, not by a shell's 1,024.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    totals = {"opened": 0, "failed": 0, "trickled": 0, "most_open": 0}
    lock = threading.Lock()
    deadline = time.monotonic() + args.seconds
    threads = [threading.Thread(target=exhaust_thread, args=(args, deadline, totals, lock)) for _ in range(args.threads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps(totals))


if len(sys.argv) > 1 and sys.argv[1] == "endless":
    endless(sys.argv[2:])
elif len(sys.argv) > 1 and sys.argv[1] == "exhaust":
    exhaust(sys.argv[2:])
else:
    main()
