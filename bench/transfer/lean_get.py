#!/usr/bin/python3
"""A lean HTTP/1.1 download client for the transfer bench: GET one URL over a plain socket,
read the body into one reused 1 MiB buffer and drop it (as `cat > /dev/null` drops what it
reads), and print the body's length and the seconds from connecting to its last byte. Knows Content-Length and chunked bodies; exits 1 on an
answer other than 200 or a body cut short.
  lean_get.py URL [COOKIE-JAR]   (the jar in curl's cookie-file format)
"""
import socket
import sys
import time
import urllib.parse

PIECE = 1 << 20


def cookie_header(jar):
    pairs = []
    with open(jar) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#HttpOnly_"):
                line = line[len("#HttpOnly_"):]
            elif not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) >= 7:
                pairs.append(fields[5] + "=" + fields[6])
    return "Cookie: " + "; ".join(pairs) + "\r\n" if pairs else ""


def main():
    url = urllib.parse.urlsplit(sys.argv[1])
    cookies = cookie_header(sys.argv[2]) if len(sys.argv) > 2 else ""
    target = url.path + ("?" + url.query if url.query else "")
    started = time.monotonic()
    sock = socket.create_connection((url.hostname, url.port or 80))
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n%s\r\n" % (target, url.netloc, cookies)).encode())
    reader = sock.makefile("rb", buffering=PIECE)
    status = reader.readline().split()
    if len(status) < 2 or status[1] != b"200":
        sys.exit("lean_get: answered %r" % b" ".join(status))
    length, chunked = None, False
    while True:
        line = reader.readline()
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value.strip())
        elif name == b"transfer-encoding" and value.strip().lower() == b"chunked":
            chunked = True
    buf = memoryview(bytearray(PIECE))

    def drop(n):  # reads and drops exactly n bytes; False when the body ends first
        while n > 0:
            got = reader.readinto(buf[:min(n, PIECE)])
            if not got:
                return False
            n -= got
        return True

    total = 0
    if chunked:
        while True:
            size = int(reader.readline().split(b";")[0].strip() or b"x", 16)
            if size == 0:
                break
            if not drop(size) or reader.readline() != b"\r\n":
                sys.exit("lean_get: the body was cut short after %d bytes" % total)
            total += size
    elif length is not None:
        if not drop(length):
            sys.exit("lean_get: the body was cut short")
        total = length
    else:
        while True:
            got = reader.readinto(buf)
            if not got:
                break
            total += got
    print(total, "%.6f" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
