#!/usr/bin/python3
"""The one-per-round-trip limit of an SMTP connection: the time one command
takes to be answered (NOOP, the median of N) and the messages per second a
sender reaches when each message costs exactly one round trip.

    smtp_rtt.py PORT [N]
"""
import socket
import statistics
import sys
import time

port = int(sys.argv[1])
n = int(sys.argv[2]) if len(sys.argv) > 2 else 40
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
f = s.makefile("rb")


def reply():
    while True:
        line = f.readline()
        if not line or line[3:4] != b"-":
            return line


reply()
s.sendall(b"EHLO bench.example.com\r\n")
reply()
times = []
for _ in range(n):
    start = time.monotonic()
    s.sendall(b"NOOP\r\n")
    reply()
    times.append(time.monotonic() - start)
s.sendall(b"QUIT\r\n")
reply()
rtt = statistics.median(times)
print(f"round trip={rtt * 1000:.1f} ms limit={1 / rtt:.1f} msg/s (one round trip per message)")
