#!/usr/bin/python3
"""A hostile mail server for tests, on 127.0.0.1: it logs in like a real one,
then answers the command that matters in the chosen bad way.

    hostileserver.py PROTOCOL SCENARIO PORT

PROTOCOL is imap, pop3 or smtp; every connection is served in a thread of its own.

IMAP scenarios (answer to the first FETCH):
  nesting        FLAGS with 20,000 nested parentheses
  hugeliteral    a 4,000,000,000-byte literal, then data as fast as it goes
  wrapliteral    a literal of 18446744073709551621 bytes (wraps to 5 in 64 bits)
  endlessline    a line that never ends
  bignumber      a FETCH of message 2147483649 (past 2^31)
  bigexists      SELECT announces 4294967297 messages
  manyliterals   one line of a thousand 200,000-byte literals
  trickle        "* OK still working" every 0.3 s, never the answer
  ok             a well-behaved answer (one message)
POP3 scenarios:
  bigretr        RETR answers a 20 MB message
  endlessline    RETR answers a line that never ends
  trickle        RETR answers one byte every 0.2 s
  toptrickle     TOP answers "+OK" then one header line every 0.3 s
SMTP scenarios:
  trickle        the answer to the end of DATA comes as "250-" lines every 0.3 s
  pipetrickle    the same from a server that offers PIPELINING
"""

import socket
import socketserver
import sys
import threading
import time

PROTOCOL = sys.argv[1]
SCENARIO = sys.argv[2]

HEADER = (b"From: ana@x.es\r\nSubject: Hola\r\n\r\n")


def forever(send, chunk):
    try:
        while True:
            send(chunk)
    except OSError:
        pass


class Imap(socketserver.StreamRequestHandler):
    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def handle(self):
        self.send(b"* OK [CAPABILITY IMAP4rev1] hostile ready\r\n")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            parts = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
            tag = parts[0].encode()
            cmd = parts[1].upper() if len(parts) > 1 else ""
            rest = parts[2] if len(parts) > 2 else ""
            if cmd == "CAPABILITY":
                self.send(b"* CAPABILITY IMAP4rev1\r\n" + tag + b" OK done\r\n")
            elif cmd == "LOGOUT":
                self.send(b"* BYE bye\r\n" + tag + b" OK done\r\n")
                return
            elif cmd == "LIST":
                self.send(b'* LIST (\\Noselect) "/" ""\r\n' + tag + b" OK done\r\n")
            elif cmd == "SELECT" or cmd == "EXAMINE":
                count = b"4294967297" if SCENARIO == "bigexists" else b"1"
                self.send(b"* " + count + b" EXISTS\r\n* 0 RECENT\r\n" + tag + b" OK [READ-WRITE] done\r\n")
            elif cmd == "FETCH" or cmd == "UID":
                self.fetch(tag, rest)
            else:
                self.send(tag + b" OK done\r\n")

    def fetch(self, tag, rest):
        s = SCENARIO
        if s == "nesting":
            self.send(b"* 1 FETCH (UID 1 FLAGS " + b"(" * 20000 + b")" * 20000 + b")\r\n" + tag + b" OK done\r\n")
        elif s == "hugeliteral":
            self.send(b"* 1 FETCH (UID 1 BODY[HEADER.FIELDS (FROM)] {4000000000}\r\n")
            forever(self.send, b"x" * 65536)
        elif s == "wrapliteral":
            self.send(b"* 1 FETCH (UID 1 BODY[HEADER.FIELDS (FROM)] {18446744073709551621}\r\nabcde)\r\n"
                      + tag + b" OK done\r\n")
        elif s == "endlessline":
            self.send(b"* 1 FETCH (UID 1 FLAGS (")
            forever(self.send, b"\\Seen " * 10000)
        elif s == "bignumber":
            self.send(b"* 2147483649 FETCH (UID 7 RFC822.SIZE 30 BODY[HEADER.FIELDS (FROM SUBJECT)] {%d}\r\n"
                      % len(HEADER) + HEADER + b")\r\n" + tag + b" OK done\r\n")
        elif s == "manyliterals":
            self.send(b"* 1 FETCH (UID 1")
            for i in range(1000):
                self.send(b" X%d {200000}\r\n" % i + b"y" * 200000)
            self.send(b")\r\n" + tag + b" OK done\r\n")
        elif s == "trickle":
            try:
                while True:
                    self.send(b"* OK still working\r\n")
                    time.sleep(0.3)
            except OSError:
                pass
        else:
            self.send(b"* 1 FETCH (UID 1 RFC822.SIZE 30 FLAGS () BODY[HEADER.FIELDS (FROM SUBJECT)] {%d}\r\n"
                      % len(HEADER) + HEADER + b")\r\n" + tag + b" OK done\r\n")


class Pop3(socketserver.StreamRequestHandler):
    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def handle(self):
        self.send(b"+OK hostile ready\r\n")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            words = line.decode("latin-1").strip().split()
            cmd = words[0].upper() if words else ""
            if cmd == "QUIT":
                self.send(b"+OK bye\r\n")
                return
            elif cmd == "STAT":
                self.send(b"+OK 1 100\r\n")
            elif cmd == "LIST":
                self.send(b"+OK\r\n1 100\r\n.\r\n" if len(words) == 1 else b"+OK 1 100\r\n")
            elif cmd == "UIDL":
                self.send(b"+OK\r\n1 abc\r\n.\r\n" if len(words) == 1 else b"+OK 1 abc\r\n")
            elif cmd == "CAPA":
                self.send(b"+OK\r\nUSER\r\nUIDL\r\nTOP\r\nPIPELINING\r\n.\r\n")
            elif cmd == "TOP":
                if SCENARIO == "toptrickle":
                    self.send(b"+OK\r\n")
                    try:
                        while True:
                            self.send(b"X-Slow: yes\r\n")
                            time.sleep(0.3)
                    except OSError:
                        return
                self.send(b"+OK\r\n" + HEADER + b".\r\n")
            elif cmd == "RETR":
                self.retr()
            else:
                self.send(b"+OK\r\n")

    def retr(self):
        s = SCENARIO
        if s == "bigretr":
            self.send(b"+OK\r\n" + HEADER)
            line = b"y" * 998 + b"\r\n"
            for i in range(20 * 1024):
                self.send(line)
            self.send(b".\r\n")
        elif s == "endlessline":
            self.send(b"+OK\r\n" + HEADER)
            forever(self.send, b"z" * 65536)
        elif s == "trickle":
            self.send(b"+OK\r\n")
            try:
                while True:
                    self.send(b"a")
                    time.sleep(0.2)
            except OSError:
                pass
        else:
            self.send(b"+OK\r\n" + HEADER + b"Hola.\r\n.\r\n")


class Smtp(socketserver.StreamRequestHandler):
    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def handle(self):
        self.send(b"220 hostile ESMTP\r\n")
        data = False
        while True:
            line = self.rfile.readline()
            if not line:
                return
            if data:
                if line in (b".\r\n", b".\n"):
                    data = False
                    try:
                        while True:
                            self.send(b"250-still working\r\n")
                            time.sleep(0.3)
                    except OSError:
                        return
                continue
            cmd = line.decode("latin-1").strip().upper()
            if cmd.startswith("EHLO"):
                if SCENARIO == "pipetrickle":
                    self.send(b"250-hostile\r\n250-PIPELINING\r\n250 8BITMIME\r\n")
                else:
                    self.send(b"250-hostile\r\n250 8BITMIME\r\n")
            elif cmd.startswith("HELO"):
                self.send(b"250 hostile\r\n")
            elif cmd.startswith("DATA"):
                data = True
                self.send(b"354 go ahead\r\n")
            elif cmd.startswith("QUIT"):
                self.send(b"221 bye\r\n")
                return
            else:
                self.send(b"250 ok\r\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


handler = {"imap": Imap, "pop3": Pop3, "smtp": Smtp}[PROTOCOL]
server = Server(("127.0.0.1", int(sys.argv[3])), handler)
server.serve_forever()
