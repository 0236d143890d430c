#!/usr/bin/python3
"""SMTP server for the mail tests, built on aiosmtpd.

Listens on 127.0.0.1: a plain port (with STARTTLS unless --no-starttls) and,
with --tls-port, a second port that speaks TLS from the first byte. Every
accepted message is stored in --store as NNNNNN.eml (the bytes received) and
NNNNNN.json (envelope, session facts and the MIME tree as Python's own e-mail
parser sees it), written atomically so a reader never sees half a file.

Test hooks: --user/--password enable AUTH (--require-auth refuses mail without
it); --refuse ADDR answers 550 to that recipient; --drop ADDR closes the
connection when that recipient is given (--drop-once only the first time);
--oauth-introspect URL offers AUTH XOAUTH2 and OAUTHBEARER (and PLAIN, which
accepts nothing) and accepts a token only when that RFC 7662 introspection endpoint
says it is active for the user given (--oauth-bearer-only: OAUTHBEARER alone);
SIGUSR1 closes every open connection; --silent accepts connections and never
says a word (for time-outs). EHLO offers PIPELINING, as real servers do
(unless --no-pipelining).
"""
import argparse
import asyncio
import base64
import email
import email.policy
import hashlib
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def part_tree(part):
    info = {
        "type": part.get_content_type(),
        "params": {k: v for k, v in part.get_params(header="content-type")[1:]} if part.get("Content-Type") else {},
        "charset": part.get_content_charset(),
        "cte": part.get("Content-Transfer-Encoding"),
        "cid": part.get("Content-ID"),
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
        "defects": [type(d).__name__ for d in part.defects],
    }
    if part.is_multipart():
        info["parts"] = [part_tree(p) for p in part.iter_parts()]
    elif part.get_content_maintype() == "text":
        info["text"] = part.get_content()
    else:
        data = part.get_payload(decode=True) or b""
        info["size"] = len(data)
        info["sha256"] = hashlib.sha256(data).hexdigest()
    return info


class Store:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.count = len([n for n in os.listdir(folder) if n.endswith(".json")])

    def save(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%06d" % self.count)
        raw = envelope.original_content or envelope.content
        with open(base + ".eml.tmp", "wb") as f:
            f.write(raw)
        os.rename(base + ".eml.tmp", base + ".eml")
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        facts = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "helo": session.host_name,
            # aiosmtpd marks STARTTLS sessions only; the implicit port has an SSL transport.
            "tls": session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None,
            "auth_user": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None,
            "headers": [[k, str(v)] for k, v in msg.items()],
            "tree": part_tree(msg),
        }
        with open(base + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(facts, f, ensure_ascii=False)
        os.rename(base + ".json.tmp", base + ".json")


def introspect(url, token):
    import urllib.parse
    import urllib.request
    data = urllib.parse.urlencode({"token": token}).encode()
    try:
        with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=10) as r:
            return json.loads(r.read().decode())
    except Exception:
        return {"active": False}


class OAuthMechanisms:
    """AUTH XOAUTH2 and OAUTHBEARER checked at the authorization server."""

    async def check(self, server, user, token):
        answer = await asyncio.get_running_loop().run_in_executor(None, introspect, self.args.oauth_introspect, token)
        if answer.get("active") is True and answer.get("username") == user:
            return AuthResult(success=True, handled=False, auth_data=LoginPassword(user.encode(), b""))
        # As Gmail and Office 365: an error challenge, then 535 after the client's answer.
        await server.challenge_auth(json.dumps({"status": "401", "schemes": "bearer"}))
        return AuthResult(success=False, handled=False, message="535 5.7.8 Username and Password not accepted")

    async def auth_XOAUTH2(self, server, args):
        blob = base64.b64decode(args[1]) if len(args) > 1 else await server.challenge_auth("")
        if not isinstance(blob, bytes):
            return AuthResult(success=False, handled=True)
        fields = dict(f.split("=", 1) for f in blob.decode(errors="replace").split("\x01") if "=" in f)
        token = fields.get("auth", "")[len("Bearer "):]
        return await self.check(server, fields.get("user", ""), token)

    async def auth_OAUTHBEARER(self, server, args):
        blob = base64.b64decode(args[1]) if len(args) > 1 else await server.challenge_auth("")
        if not isinstance(blob, bytes):
            return AuthResult(success=False, handled=True)
        header, _, rest = blob.decode(errors="replace").partition("\x01")
        user = ""
        for part in header.split(","):
            if part.startswith("a="):
                user = part[2:].replace("=2C", ",").replace("=3D", "=")
        fields = dict(f.split("=", 1) for f in rest.split("\x01") if "=" in f)
        return await self.check(server, user, fields.get("auth", "")[len("Bearer "):])


class Handler:
    def __init__(self, args, store, sessions):
        self.args = args
        self.store = store
        self.sessions = sessions
        self.dropped = set()

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        # Real servers (Postfix, Exim, Gmail, Office 365) offer PIPELINING, which
        # changes how a client sends the envelope: offer it like them.
        session.host_name = hostname
        if self.args.pipelining:
            responses.insert(len(responses) - 1, "250-PIPELINING")
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.refuse:
            return "550 5.1.1 <%s>: Destinatario rechazado" % address
        drop = address in self.args.drop or (address in self.args.drop_once and address not in self.dropped)
        if drop:
            self.dropped.add(address)
            server.transport.abort()
            return "421 4.4.2 Connection dropped"  # never seen: the connection is gone
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.data_delay:
            await asyncio.sleep(self.args.data_delay)
        if self.args.require_auth and not session.authenticated:
            return "530 5.7.0 Authentication required"
        if self.args.sink:
            self.store.count += 1  # benchmarks: accept and forget
        else:
            self.store.save(server, session, envelope)
        return "250 OK: queued"


class TrackedSMTP(SMTP):
    """Remembers its transport so SIGUSR1 can cut every connection."""
    registry = set()

    def connection_made(self, transport):
        TrackedSMTP.registry.add(transport)
        super().connection_made(transport)

    def connection_lost(self, error):
        TrackedSMTP.registry.discard(self.transport)
        super().connection_lost(error)


def make_context(args):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    return ctx


class Silent(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport  # accept and say nothing


async def main(args):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    servers = []
    if args.silent:
        servers.append(await loop.create_server(Silent, "127.0.0.1", args.port))
    else:
        store = Store(args.store)
        handler = (type("OAuthHandler", (OAuthMechanisms, Handler), {}) if args.oauth_introspect else Handler)(
            args, store, None)
        ctx = make_context(args) if args.cert else None

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword)
                  and auth_data.login.decode() == args.user
                  and auth_data.password.decode() == args.password)
            # handled=False: on failure aiosmtpd answers 535 itself (or the
            # refusal given, as providers that turned passwords off do).
            return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None,
                              message=None if ok or not args.login_refusal else args.login_refusal)

        def factory(implicit):
            kwargs = dict(hostname="smtp.pellimore.test", decode_data=False,
                          enable_SMTPUTF8=args.smtputf8, ident="Pellimore test SMTP")
            if args.oauth_introspect:
                kwargs["authenticator"] = authenticator
                # PLAIN stays offered (and refuses everything), as Outlook and Gmail
                # offer a password mechanism beside the token ones.
                kwargs["auth_exclude_mechanism"] = ["LOGIN"] + (["XOAUTH2"] if args.oauth_bearer_only else [])
                kwargs["auth_required"] = args.require_auth
                kwargs["auth_require_tls"] = not implicit and not args.no_starttls
            elif args.user:
                kwargs["authenticator"] = authenticator
                kwargs["auth_required"] = args.require_auth
                # aiosmtpd counts only STARTTLS as TLS: the implicit-TLS port and the
                # server without STARTTLS must allow AUTH on what they have.
                kwargs["auth_require_tls"] = not implicit and not args.no_starttls
            if not implicit and ctx is not None and not args.no_starttls:
                kwargs["tls_context"] = ctx
            return lambda: TrackedSMTP(handler, **kwargs)

        servers.append(await loop.create_server(factory(False), "127.0.0.1", args.port))
        if args.tls_port:
            servers.append(await loop.create_server(factory(True), "127.0.0.1", args.tls_port, ssl=ctx))
        loop.add_signal_handler(signal.SIGUSR1, lambda: [t.abort() for t in list(TrackedSMTP.registry)])
    print("ready", flush=True)
    await stop.wait()
    for s in servers:
        s.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--tls-port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--store", default=".")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--require-auth", action="store_true")
    p.add_argument("--oauth-introspect")
    p.add_argument("--oauth-bearer-only", action="store_true")
    p.add_argument("--login-refusal", help="the reply to a refused login")
    p.add_argument("--data-delay", type=float, default=0, help="seconds before answering each message")
    p.add_argument("--no-starttls", action="store_true")
    p.add_argument("--no-smtputf8", dest="smtputf8", action="store_false")
    p.add_argument("--no-pipelining", dest="pipelining", action="store_false")
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--drop", action="append", default=[])
    p.add_argument("--drop-once", action="append", default=[])
    p.add_argument("--silent", action="store_true")
    p.add_argument("--sink", action="store_true", help="accept messages and store nothing")
    asyncio.run(main(p.parse_args()))
