#!/usr/bin/env python3
"""HTTPS client for the pairing tests: one request, the reply printed as one JSON line.

  https_peer.py CAFILE METHOD URL [--cookie VALUE] [--json BODY]

The hub's certificate (CAFILE) is the only one trusted. Printed: {"status", "headers" (lower-cased
names; repeated ones joined by "\n"), "body" (Base64)}.
"""
import base64
import http.client
import json
import ssl
import sys
import urllib.parse


def main():
    cafile, method, url = sys.argv[1:4]
    options = sys.argv[4:]
    headers, body = {}, None
    while options:
        name, value = options[0], options[1]
        options = options[2:]
        if name == "--cookie":
            headers["Cookie"] = "ra=" + value
        elif name == "--json":
            body = value.encode()
            headers["Content-Type"] = "application/json"
    context = ssl.create_default_context(cafile=cafile)
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPSConnection(parts.hostname, parts.port, context=context, timeout=20)
    path = parts.path + ("?" + parts.query if parts.query else "")
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    seen = {}
    for name, value in response.getheaders():
        key = name.lower()
        seen[key] = seen[key] + "\n" + value if key in seen else value
    print(json.dumps({"status": response.status, "headers": seen,
                      "body": base64.b64encode(response.read()).decode()}))


if __name__ == "__main__":
    main()
