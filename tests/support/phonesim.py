#!/usr/bin/python3
"""A phone for the tests: speaks KDE Connect's LAN protocol (version 7) with a
desktop daemon on 127.0.0.1 the way the Android app does, and sends text
messages when asked.

The phone opens the TCP connection and sends its identity as one JSON line;
then TLS starts with the phone as the TLS server (its certificate's common name
is its device id). Packets are JSON objects, one per line.

Commands (one per line on stdin):
  connect            open the link (done at start unless --no-connect)
  drop               close the link at once, as a phone leaving the network
  pair               ask the desktop to pair
  accept / refuse    answer the desktop's pairing request
  quit
Events (one JSON object per line on stdout):
  {"event":"connected","desktop":ID,"key":HEX}   key: the verification key
  {"event":"pairRequest"}                        the desktop asks to pair
  {"event":"paired"} / {"event":"unpaired"}
  {"event":"sms","addresses":[...],"body":TEXT}  a text the desktop asked to send
  {"event":"disconnected"}
"""

import argparse
import datetime
import hashlib
import json
import os
import select
import socket
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID
from OpenSSL import SSL

PROTOCOL_VERSION = 7
MAX_LINE = 1 << 20


def emit(**event):
    sys.stdout.write(json.dumps(event, ensure_ascii=True) + "\n")
    sys.stdout.flush()


def make_certificate(folder, device_id):
    """The phone's key and self-signed certificate, kept in folder so that the
    phone has the same identity from one connection (and run) to the next."""
    key_path = os.path.join(folder, "phone-key.pem")
    cert_path = os.path.join(folder, "phone-cert.pem")
    if os.path.exists(key_path) and os.path.exists(cert_path):
        return key_path, cert_path
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([
        x509.NameAttribute(NameOID.COMMON_NAME, device_id),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "KDE"),
        x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, "Kde connect"),
    ])
    start = datetime.datetime.utcfromtimestamp(time.time() - 86400)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=3650))
            .sign(key, hashes.SHA256()))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return key_path, cert_path


def public_key_der(cert):
    return cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)


def verification_key(mine, theirs):
    """Both public keys (DER), larger first, hashed with SHA-256: what each side
    shows the user to compare."""
    a, b = public_key_der(mine), public_key_der(theirs)
    if a < b:
        a, b = b, a
    return hashlib.sha256(a + b).hexdigest()


class Phone:
    def __init__(self, args):
        self.args = args
        self.key_path, self.cert_path = make_certificate(args.folder, args.device_id)
        with open(self.cert_path, "rb") as f:
            self.cert = x509.load_pem_x509_certificate(f.read())
        self.conn = None
        self.lock = threading.Lock()
        self.paired = False
        self.reporting = False  # the desktop asked for the conversations on this link
        self.requested_pair = False
        self.texts = 0
        self.message_id = 0
        self.fail = set(args.fail)

    def identity(self):
        return {
            "id": int(time.time() * 1000),
            "type": "kdeconnect.identity",
            "body": {
                "deviceId": self.args.device_id,
                "deviceName": self.args.name,
                "deviceType": "phone",
                "protocolVersion": PROTOCOL_VERSION,
                "incomingCapabilities": ["kdeconnect.sms.request", "kdeconnect.sms.request_conversations",
                                         "kdeconnect.sms.request_conversation", "kdeconnect.ping"],
                "outgoingCapabilities": ["kdeconnect.sms.messages", "kdeconnect.ping"],
                "tcpPort": 1716,
            },
        }

    def send(self, packet_type, body):
        packet = {"id": int(time.time() * 1000), "type": packet_type, "body": body}
        data = (json.dumps(packet, ensure_ascii=False) + "\n").encode("utf-8")
        with self.lock:
            if self.conn is not None:
                try:
                    self.conn.sendall(data)
                except (SSL.Error, OSError):
                    pass

    def connect(self):
        if self.conn is not None:
            return
        # The desktop may still be opening its port.
        deadline = time.time() + 15
        while True:
            try:
                raw = socket.create_connection((self.args.host, self.args.port), timeout=30)
                break
            except ConnectionRefusedError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        raw.sendall((json.dumps(self.identity()) + "\n").encode("utf-8"))
        raw.settimeout(None)
        ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        ctx.use_privatekey_file(self.key_path)
        ctx.use_certificate_file(self.cert_path)
        # The desktop's certificate is self-signed: it is taken as it comes and
        # shown to the user as the verification key.
        ctx.set_verify(SSL.VERIFY_PEER, lambda *unused: True)
        conn = SSL.Connection(ctx, raw)
        conn.set_accept_state()
        conn.do_handshake()
        desktop = conn.get_peer_certificate().to_cryptography()
        desktop_id = desktop.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value
        self.conn = conn
        self.reporting = False
        emit(event="connected", desktop=desktop_id, key=verification_key(self.cert, desktop))
        threading.Thread(target=self.read_loop, args=(conn,), daemon=True).start()

    def drop(self):
        with self.lock:
            conn, self.conn = self.conn, None
        if conn is not None:
            try:
                conn.sock_shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
            emit(event="disconnected")

    def read_loop(self, conn):
        buffer = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except SSL.WantReadError:
                select.select([conn], [], [], 1)
                continue
            except (SSL.Error, OSError):
                chunk = b""
            if not chunk:
                break
            buffer += chunk
            if len(buffer) > MAX_LINE:
                break
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                if line.strip():
                    try:
                        self.handle(json.loads(line.decode("utf-8")))
                    except ValueError:
                        pass
        with self.lock:
            mine = self.conn is conn
            if mine:
                self.conn = None
        if mine:
            emit(event="disconnected")

    def handle(self, packet):
        kind, body = packet.get("type"), packet.get("body", {})
        if kind == "kdeconnect.pair":
            if body.get("pair"):
                if self.requested_pair or self.args.auto_accept:
                    self.requested_pair = False
                    if not self.paired:
                        self.paired = True
                        if self.args.auto_accept:
                            self.send("kdeconnect.pair", {"pair": True})
                        emit(event="paired")
                else:
                    emit(event="pairRequest")
            else:
                self.paired = False
                self.requested_pair = False
                emit(event="unpaired")
        elif kind == "kdeconnect.sms.request_conversations":
            # As the app does: from now on new messages are reported on this link.
            self.reporting = True
            self.send("kdeconnect.sms.messages", {"messages": []})
        elif kind == "kdeconnect.sms.request":
            self.texts += 1
            addresses = [a.get("address") for a in body.get("addresses", [])]
            text = body.get("messageBody", "")
            emit(event="sms", addresses=addresses, body=text)
            if self.reporting and self.texts not in self.args.silent:
                failed = any(a in self.fail for a in addresses)
                self.report(addresses, text, 5 if failed else 2)
            if self.args.drop_after and self.texts == self.args.drop_after:
                self.drop()

    def report(self, addresses, text, message_type):
        self.message_id += 1
        thread = abs(hash(tuple(addresses))) % 100000 + 1
        self.send("kdeconnect.sms.messages", {"messages": [{
            "event": 1,
            "body": text,
            "addresses": [{"address": a} for a in addresses],
            "date": int(time.time() * 1000) + self.message_id,
            "type": message_type,
            "read": 1,
            "thread_id": thread,
            "_id": self.message_id,
            "sub_id": 1,
        }]})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True, help="where the phone keeps its key and certificate")
    parser.add_argument("--device-id", default="phonesim_0123456789abcdef")
    parser.add_argument("--name", default="Teléfono de prueba")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=1716)
    parser.add_argument("--fail", action="append", default=[], help="a number whose texts fail")
    parser.add_argument("--drop-after", type=int, default=0, help="leave after this many texts (reported or not)")
    parser.add_argument("--silent", type=int, action="append", default=[],
                        help="the n-th text is never reported")
    parser.add_argument("--auto-accept", action="store_true", help="accept the desktop's pairing request")
    parser.add_argument("--no-connect", action="store_true")
    args = parser.parse_args()
    phone = Phone(args)
    emit(event="ready")
    if not args.no_connect:
        try:
            phone.connect()
        except (OSError, SSL.Error) as e:
            emit(event="error", text=repr(e))
    for line in sys.stdin:
        command = line.strip()
        try:
            if command == "connect":
                phone.connect()
            elif command == "drop":
                phone.drop()
            elif command == "pair":
                phone.requested_pair = True
                phone.send("kdeconnect.pair", {"pair": True})
            elif command == "accept":
                phone.paired = True
                phone.send("kdeconnect.pair", {"pair": True})
                emit(event="paired")
            elif command == "refuse":
                phone.send("kdeconnect.pair", {"pair": False})
            elif command == "quit":
                break
        except (OSError, SSL.Error) as e:
            emit(event="error", text=repr(e))
    phone.drop()


if __name__ == "__main__":
    main()
