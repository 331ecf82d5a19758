#!/usr/bin/env python3
"""Sync-fetch client for the web-service tests: GET /api/v1/sync with a JSON body over TLS, each
reply read by python's email parser, all printed as one JSON line.

  sync_fetch_peer.py '[{"url": ..., "cookie": ..., "body": ..., "gzip": true}, ...]'

With "gzip" the request says "Accept-Encoding: gzip" (else identity) and a gzip reply is unpacked.
Printed: {"replies": [...]}, one per request: {"status", "location", "contentType",
"contentEncoding", "length" (of the body as it came), "parts": [{"disposition", "name",
"contentType", "json"}]} for a multipart reply, "body" in place of "parts" otherwise.
"""
import email
import email.policy
import gzip
import http.client
import json
import ssl
import sys
import urllib.parse


def fetch(url, cookie, body, accept_gzip):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # the hub's self-signed certificate on loopback
        connection = http.client.HTTPSConnection(parts.hostname, parts.port, context=context, timeout=20)
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=20)
    connection.request("GET", parts.path, body=body.encode(),
                       headers={"Cookie": "ra=" + cookie, "Content-Type": "application/json",
                                "Accept-Encoding": "gzip" if accept_gzip else "identity"})
    response = connection.getresponse()
    data = response.read()
    content_type = response.getheader("Content-Type", "")
    content_encoding = response.getheader("Content-Encoding")
    result = {"status": response.status, "location": response.getheader("Location"), "contentType": content_type,
              "contentEncoding": content_encoding, "length": len(data)}
    if content_encoding == "gzip":
        data = gzip.decompress(data)
    if content_type.startswith("multipart/"):
        message = email.message_from_bytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + data,
                                           policy=email.policy.default)
        if message.defects:
            result["defects"] = [str(defect) for defect in message.defects]
        result["parts"] = []
        for part in message.iter_parts():
            payload = part.get_payload(decode=True)
            result["parts"].append({"disposition": part.get_content_disposition(),
                                    "name": part.get_param("name", header="content-disposition"),
                                    "contentType": part.get_content_type(),
                                    "json": json.loads(payload)})
    else:
        result["body"] = data.decode("utf-8", "replace")
    return result


def main():
    requests = json.loads(sys.argv[1])
    print(json.dumps({"replies": [fetch(r["url"], r["cookie"], r["body"], r.get("gzip", False)) for r in requests]}))


main()
