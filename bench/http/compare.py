#!/usr/bin/env python3
"""Sends the raw requests of a parser test collection to two servers and
compares what each made of them.

The collection is a directory of Markdown files in the form of llhttp's
request tests: a `<!-- meta={"type": "request"} -->` line, a fenced `http`
block holding the request (its line ends become CRLF, a line ending in a
backslash joins the next, and \\r, \\n, \\t, \\f, \\xHH, octal and \\\\
escapes stand for their bytes) and a fenced `log` block that holds
`error code=` when that parser refuses the request (its pause at an
upgrade does not count). Other test types (the lenient modes) and the
tests of its loose mode are skipped.

Each request goes to each server on a fresh connection; the client then
half-closes and reads until the server closes or 3 s pass. A request is
"refused" when a reply carries one of the framing statuses (400, 408, 411,
413, 414, 431, 501, 505), "accepted" when it got replies and none of them,
and "silent" when the connection ended without a reply.

  compare.py DIR NAME=PORT NAME=PORT [--add-host]

--add-host puts "Host: x" into every request that names no host, so that
the rules behind the Host check are compared too.
"""
import json
import os
import re
import socket
import sys
import time

REFUSALS = {400, 408, 411, 413, 414, 431, 501, 505}


def unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 == len(text):
            out += c.encode("utf-8")
            i += 1
            continue
        n = text[i + 1]
        simple = {"r": b"\r", "n": b"\n", "t": b"\t", "f": b"\f", "\\": b"\\",
                  '"': b'"'}
        if n in simple:
            out += simple[n]
            i += 2
        elif n == "x" and re.match(r"[0-9a-fA-F]{2}", text[i + 2:i + 4]):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif n in "01234567":
            m = re.match(r"[0-7]{1,3}", text[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out += b"\\"
            i += 1
    return bytes(out)


def request_bytes(block):
    """The bytes of an http block: lines joined by CRLF, a trailing
    backslash joining a line to the next."""
    raw = b""
    lines = block.split("\n")
    for k, line in enumerate(lines):
        if line.endswith("\\") and not line.endswith("\\\\"):
            raw += unescape(line[:-1])
            continue
        raw += unescape(line)
        if k + 1 < len(lines):
            raw += b"\r\n"
    return raw


def refuses(log):
    """Whether the reference parser refused the request: an error that is
    not its pause at an upgrade, which hands the connection on."""
    return any("reason=\"Pause" not in line
               for line in log.splitlines() if "error code=" in line)


def read_collection(directory):
    cases = []
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".md"):
            continue
        text = open(os.path.join(directory, name), encoding="utf-8").read()
        title = ""
        pos = 0
        pattern = re.compile(
            r"^(#+ .*)$|^<!-- meta=(\{.*\}) -->$", re.MULTILINE)
        for m in pattern.finditer(text):
            if m.group(1):
                title = m.group(1).lstrip("# ").strip()
                continue
            meta = json.loads(m.group(2))
            if meta.get("type") != "request" or meta.get("mode") == "loose":
                continue
            http = re.compile(r"```http\n(.*?)\n```", re.DOTALL).search(
                text, m.end())
            log = re.compile(r"```log\n(.*?)\n```", re.DOTALL).search(
                text, http.end())
            cases.append({
                "file": name,
                "title": title,
                "bytes": request_bytes(http.group(1)),
                "reference": "refused" if refuses(log.group(1))
                             else "accepted",
            })
    return cases


def add_host(raw):
    head = raw.split(b"\r\n\r\n", 1)[0]
    if re.search(rb"(^|\n)host[ \t]*:", head, re.IGNORECASE):
        return raw
    # After the request line, past the empty lines that may come first.
    start = len(raw) - len(raw.lstrip(b"\r\n"))
    eol = raw.find(b"\r\n", start)
    if eol < 0:
        return raw
    return raw[:eol + 2] + b"Host: x\r\n" + raw[eol + 2:]


def statuses(port, raw):
    s = socket.create_connection(("127.0.0.1", port), timeout=3)
    got = b""
    try:
        s.sendall(raw)
        s.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    finally:
        s.close()
    return [int(code) for code in
            re.findall(rb"(?:^|\r\n)HTTP/1\.[01] (\d{3}) ", got)]


def verdict(codes):
    if not codes:
        return "silent"
    return "refused" if any(c in REFUSALS for c in codes) else "accepted"


def main():
    args = [a for a in sys.argv[1:] if a != "--add-host"]
    with_host = "--add-host" in sys.argv[1:]
    directory, servers = args[0], [a.split("=") for a in args[1:]]
    cases = read_collection(directory)
    names = [name for name, _ in servers]
    tally = {name: {"accepted": 0, "refused": 0, "silent": 0} for name in
             names + ["reference"]}
    apart = []
    for case in cases:
        raw = add_host(case["bytes"]) if with_host else case["bytes"]
        seen = {}
        for name, port in servers:
            codes = statuses(int(port), raw)
            seen[name] = (verdict(codes), codes)
            tally[name][seen[name][0]] += 1
        tally["reference"][case["reference"]] += 1
        if len({v for v, _ in seen.values()}) > 1:
            apart.append((case, seen))
    print(f"{len(cases)} requests from {directory}"
          f"{' (Host added where missing)' if with_host else ''}")
    for name in ["reference"] + names:
        t = tally[name]
        print(f"  {name:16} {t['accepted']:4} accepted {t['refused']:4} "
              f"refused {t['silent']:4} silent")
    print(f"{len(apart)} where {' and '.join(names)} disagree:")
    for case, seen in apart:
        parts = ", ".join(f"{n} {v} {c}" for n, (v, c) in seen.items())
        print(f"  {case['file']}: {case['title']} "
              f"(reference {case['reference']}): {parts}")


if __name__ == "__main__":
    main()
