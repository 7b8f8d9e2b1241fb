#!/usr/bin/python3
"""The reference server of the transfer bench: answers every GET on a loopback port with one
file, sent with a single sendfile loop after a minimal head (Content-Length, then the
connection closes). What a download costs on this machine with no server logic at all.
  sendfile_ref.py FILE   (prints the port, then serves until killed)
"""
import os
import socket
import sys
import threading


def serve(conn, path, size):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            got = conn.recv(65536)
            if not got:
                return
            head += got
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
        with open(path, "rb") as f:
            offset = 0
            while offset < size:
                sent = os.sendfile(conn.fileno(), f.fileno(), offset, size - offset)
                if sent == 0:
                    return
                offset += sent


def main():
    path = sys.argv[1]
    size = os.path.getsize(path)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, path, size), daemon=True).start()


if __name__ == "__main__":
    main()
