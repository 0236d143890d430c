#!/usr/bin/python3
"""A scripted SMTP server for what real servers do not do on demand, on 127.0.0.1.

    scriptedsmtp.py PORT LOGFILE [RULE ...]

It speaks SMTP as a pipelining server does: it reads what arrived, answers
every command of it in order, and writes the answers when it has read all.
EHLO offers PIPELINING (unless the rule no-pipelining is given). Every message
it accepts is appended to LOGFILE as a line "DELIVER rcpt;rcpt|Subject"; a MAIL
command that arrived in the same read as the final dot of the message before
it adds a line "SHARED" (the client put both in one write).

RULES:
  refuse-rcpt=ADDR       550 to RCPT TO:<ADDR>
  refuse-mail=N          550 to the Nth MAIL command (counted over all connections)
  data-anyway            354 to DATA even when no recipient was accepted (the
                         content is then refused with 554)
  refuse-dot=ADDR        552 to the final dot of a message for ADDR
  close-at-rcpt=ADDR     421 to RCPT TO:<ADDR>, then the connection is closed
                         (the first time only)
  drop-after-data=ADDR   the connection is closed right after the 354 to the
                         DATA of a message for ADDR (the first time only)
  no-pipelining          EHLO does not offer PIPELINING
  slow-dot=ADDR          the message for ADDR is accepted at once, but the reply
                         to its final dot is written 0.6 s later

Providers' limits, as they write them (REPLY is the whole reply, its lines
separated by the two characters \\n, e.g. "550-5.4.5 Daily...\\n550 5.4.5 ..."),
in force until the file LOGFILE.lifted exists:
  limit-mail=N:REPLY     REPLY to every MAIL once N messages were delivered
  limit-dot=N:REPLY      REPLY to every final dot once N messages were delivered
  greeting=REPLY         REPLY instead of the greeting (a 421 then closes)
  defer-rcpt=ADDR:REPLY  REPLY to RCPT TO:<ADDR> the first time only (greylisting)
  always-rcpt=ADDR:REPLY REPLY to every RCPT TO:<ADDR>
"""

import re
import socket
import socketserver
import sys
import threading
import time

PORT = int(sys.argv[1])
LOG = sys.argv[2]
RULES = {}
for rule in sys.argv[3:]:
    key, _, value = rule.partition("=")
    RULES.setdefault(key, []).append(value)

lock = threading.Lock()
counters = {"mail": 0, "delivered": 0}
fired = set()


def log(line):
    with lock:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def once(key):
    with lock:
        if key in fired:
            return False
        fired.add(key)
        return True


def address(arg):
    m = re.search(r"<([^>]*)>", arg)
    return m.group(1) if m else arg.strip()


class Closed(Exception):
    pass


def lifted():
    import os
    return os.path.exists(LOG + ".lifted")


def scripted(key, match=None):
    """The REPLY of a rule KEY=X:REPLY whose X is match (any X when None)."""
    for value in RULES.get(key, []):
        head, _, reply = value.partition(":")
        if match is None or head == match:
            return head, reply
    return None


def limit_reply(key):
    rule = scripted(key)
    if rule is None or lifted():
        return None
    with lock:
        if counters["delivered"] < int(rule[0]):
            return None
    return rule[1]


class Session(socketserver.BaseRequestHandler):
    def setup(self):
        self.out = []
        self.reset()
        self.data = None
        self.last_dot_read = -1

    def reset(self):
        self.mail = False
        self.rcpts = []

    def reply(self, text):
        self.out.append(text.replace("\\n", "\r\n").encode() + b"\r\n")

    def flush(self):
        if self.out:
            self.request.sendall(b"".join(self.out))
            self.out = []

    def close(self):
        self.flush()
        self.request.shutdown(socket.SHUT_RDWR)
        raise Closed()

    def handle(self):
        greeting = RULES.get("greeting")
        if greeting and not lifted():
            self.request.sendall(greeting[0].replace("\\n", "\r\n").encode() + b"\r\n")
            if greeting[0].startswith("421"):
                self.request.shutdown(socket.SHUT_RDWR)
                return
        self.request.sendall(b"220 scripted ESMTP\r\n")
        pending = b""
        read = 0
        try:
            while True:
                chunk = self.request.recv(65536)
                if not chunk:
                    return
                read += 1
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    self.line(line + b"\n", read)
                self.flush()
        except (Closed, OSError):
            return

    def line(self, raw, read):
        if self.data is not None:
            if raw in (b".\r\n", b".\n"):
                self.end_of_data(read)
            else:
                self.data.append(raw[1:] if raw.startswith(b".") else raw)
            return
        text = raw.decode("utf-8", "replace").rstrip("\r\n")
        verb, _, arg = text.partition(" ")
        verb = verb.upper()
        if verb in ("EHLO", "HELO"):
            self.reset()
            if verb == "HELO":
                self.reply("250 scripted")
                return
            lines = ["scripted", "8BITMIME", "SIZE 10485760"]
            if "no-pipelining" not in RULES:
                lines.append("PIPELINING")
            for i, l in enumerate(lines):
                self.reply(("250 " if i == len(lines) - 1 else "250-") + l)
        elif verb == "MAIL":
            with lock:
                counters["mail"] += 1
                n = counters["mail"]
            if read == self.last_dot_read:
                log("SHARED")
            limit = limit_reply("limit-mail")
            if self.mail:
                self.reply("503 5.5.1 Nested MAIL command")
            elif limit is not None:
                self.reply(limit)
                if limit.startswith("421"):
                    self.close()
            elif str(n) in RULES.get("refuse-mail", []):
                self.reply("550 5.7.1 Remitente rechazado")
            else:
                self.mail = True
                self.reply("250 2.1.0 OK")
        elif verb == "RCPT":
            to = address(arg.partition(":")[2])
            if not self.mail:
                self.reply("503 5.5.1 Need MAIL command")
            elif to in RULES.get("close-at-rcpt", []) and once("close-at-rcpt " + to):
                self.reply("421 4.3.2 Cerrando la conexión")
                self.close()
            elif scripted("always-rcpt", to) and not lifted():
                self.reply(scripted("always-rcpt", to)[1])
            elif scripted("defer-rcpt", to) and once("defer-rcpt " + to):
                self.reply(scripted("defer-rcpt", to)[1])
            elif to in RULES.get("refuse-rcpt", []):
                self.reply("550 5.1.1 <%s>: Destinatario rechazado" % to)
            else:
                self.rcpts.append(to)
                self.reply("250 2.1.5 OK")
        elif verb == "DATA":
            if not self.mail or (not self.rcpts and "data-anyway" not in RULES):
                self.reply("554 5.5.1 No valid recipients")
                return
            self.data = []
            self.reply("354 End data with <CR><LF>.<CR><LF>")
            for to in self.rcpts:
                if to in RULES.get("drop-after-data", []) and once("drop-after-data " + to):
                    self.close()
        elif verb == "RSET":
            self.reset()
            self.reply("250 2.0.0 OK")
        elif verb == "NOOP":
            self.reply("250 2.0.0 OK")
        elif verb == "QUIT":
            self.reply("221 2.0.0 Bye")
            self.close()
        else:
            self.reply("502 5.5.2 Command not recognized")

    def end_of_data(self, read):
        content = b"".join(self.data)
        rcpts = self.rcpts
        self.data = None
        self.reset()
        self.last_dot_read = read
        limit = limit_reply("limit-dot")
        if not rcpts:
            self.reply("554 5.5.1 No valid recipients")
        elif limit is not None:
            self.reply(limit)
        elif any(to in RULES.get("refuse-dot", []) for to in rcpts):
            self.reply("552 5.3.4 Mensaje demasiado grande")
        else:
            m = re.search(rb"^Subject: ?(.*?)\r?$", content, re.M)
            subject = m.group(1).decode("utf-8", "replace") if m else ""
            log("DELIVER %s|%s" % (";".join(rcpts), subject))
            with lock:
                counters["delivered"] += 1
            if any(to in RULES.get("slow-dot", []) for to in rcpts):
                self.flush()
                time.sleep(0.6)
            self.reply("250 2.0.0 OK: queued")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", PORT), Session)
print("ready", flush=True)
server.serve_forever()
