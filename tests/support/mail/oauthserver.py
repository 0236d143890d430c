#!/usr/bin/python3
"""OAuth 2.0 authorization server for the tests, on 127.0.0.1.

Endpoints:
  GET  /authorize   authorization code grant (RFC 6749 4.1) with PKCE S256
                    (RFC 7636): redirects at once to redirect_uri with a code,
                    as if the user had agreed (the "browser" of the tests only
                    follows redirects). The code starts with "4/", as Google's.
  POST /token       authorization_code (checks client, redirect and the PKCE
                    verifier) and refresh_token (rotates the refresh token).
  POST /revoke      RFC 7009.
  POST /introspect  RFC 7662: {"active": true, "username": ...} for a live access
                    token (what Dovecot and the test SMTP server ask).
  GET  /admin/state JSON of what happened (counts of grants, refreshes...).
  POST /admin/set   JSON object of behaviour switches (see SWITCHES).

Access tokens live --lifetime seconds (20 by default).
"""

import argparse
import base64
import hashlib
import json
import secrets
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlparse

SWITCHES = {
    "deny": False,             # the user declines: error=access_denied
    "wrong_state": False,      # the redirect carries another state
    "no_redirect": False,      # the authorization page never redirects
    "token_malformed": False,  # the token endpoint answers text that is no JSON
    "token_no_access": False,  # the token endpoint answers JSON without access_token
    "refresh_invalid": False,  # every refresh answers invalid_grant
}

lock = threading.Lock()
state = {
    "codes": {},          # code -> dict(client_id, redirect_uri, challenge, user, scope)
    "access": {},         # token -> dict(user, exp)
    "refresh": {},        # token -> user
    "grants": 0,
    "refreshes": 0,
    "refused_refreshes": 0,
    "introspections": 0,
    "revocations": 0,
    "switches": dict(SWITCHES),
}


def new_token(prefix):
    return prefix + secrets.token_urlsafe(24)


class Handler(BaseHTTPRequestHandler):
    server_version = "PellimoreTestOAuth/1"

    def log_message(self, fmt, *args):
        sys.stderr.write("oauth: " + (fmt % args) + "\n")

    def send_json(self, code, obj, raw=None):
        body = raw if raw is not None else json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def form(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length).decode()
        if self.headers.get("Content-Type", "").startswith("application/json"):
            return json.loads(data or "{}")
        return {k: v[0] for k, v in parse_qs(data, keep_blank_values=True).items()}

    def client_ok(self, f):
        if f.get("client_id") != self.server.args.client_id:
            return False
        if self.server.args.client_secret and f.get("client_secret") != self.server.args.client_secret:
            return False
        return True

    def do_GET(self):
        url = urlparse(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        if url.path == "/authorize":
            return self.authorize(q)
        if url.path == "/admin/state":
            with lock:
                out = {k: state[k] for k in ("grants", "refreshes", "refused_refreshes", "introspections",
                                             "revocations")}
                out["live_refresh_tokens"] = len(state["refresh"])
            return self.send_json(200, out)
        self.send_json(404, {"error": "not_found"})

    def authorize(self, q):
        sw = state["switches"]
        if sw["no_redirect"]:
            body = b"<html><body>Inicie sesion</body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        redirect = q.get("redirect_uri", "")
        if (q.get("response_type") != "code" or q.get("client_id") != self.server.args.client_id
                or not redirect.startswith("http://127.0.0.1:")
                or q.get("code_challenge_method") != "S256" or not q.get("code_challenge")):
            return self.send_json(400, {"error": "invalid_request"})
        params = {"state": q.get("state", "")}
        if sw["wrong_state"]:
            params["state"] = "otro" + q.get("state", "")
        if sw["deny"]:
            params["error"] = "access_denied"
            params["error_description"] = "The user declined."
        else:
            code = "4/" + secrets.token_urlsafe(18)
            with lock:
                state["codes"][code] = {"client_id": q["client_id"], "redirect_uri": redirect,
                                        "challenge": q["code_challenge"], "scope": q.get("scope", ""),
                                        "user": self.server.args.user}
            params["code"] = code
        sep = "&" if "?" in redirect else "?"
        self.send_response(302)
        self.send_header("Location", redirect + sep + urlencode(params))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        url = urlparse(self.path)
        try:
            f = self.form()
        except Exception:
            return self.send_json(400, {"error": "invalid_request"})
        if url.path == "/token":
            return self.token(f)
        if url.path == "/introspect":
            with lock:
                state["introspections"] += 1
                t = state["access"].get(f.get("token", ""))
            if t and t["exp"] > time.time():
                return self.send_json(200, {"active": True, "username": t["user"], "exp": int(t["exp"]),
                                            "scope": t["scope"], "client_id": self.server.args.client_id})
            return self.send_json(200, {"active": False})
        if url.path == "/revoke":
            with lock:
                state["revocations"] += 1
                token = f.get("token", "")
                state["refresh"].pop(token, None)
                state["access"].pop(token, None)
            return self.send_json(200, {})
        if url.path == "/admin/set":
            with lock:
                for k, v in f.items():
                    if k in SWITCHES:
                        state["switches"][k] = bool(v)
                if f.get("revoke_all"):
                    state["refresh"].clear()
                if f.get("expire_access"):
                    for t in state["access"].values():
                        t["exp"] = 0
            return self.send_json(200, {})
        self.send_json(404, {"error": "not_found"})

    def issue(self, user, scope):
        access = new_token("at.")
        refresh = new_token("rt.")
        with lock:
            state["access"][access] = {"user": user, "exp": time.time() + self.server.args.lifetime, "scope": scope}
            state["refresh"][refresh] = {"user": user, "scope": scope}
        answer = {"access_token": access, "token_type": "Bearer", "expires_in": self.server.args.lifetime,
                  "refresh_token": refresh, "scope": scope}
        payload = base64.urlsafe_b64encode(json.dumps({"email": user, "iss": "pellimore-test"}).encode())
        answer["id_token"] = "e30." + payload.decode().rstrip("=") + ".sig"
        return answer

    def token(self, f):
        sw = state["switches"]
        if sw["token_malformed"]:
            return self.send_json(200, None, raw=b"<html>no es JSON")
        if not self.client_ok(f):
            return self.send_json(401, {"error": "invalid_client"})
        grant = f.get("grant_type")
        if grant == "authorization_code":
            with lock:
                c = state["codes"].pop(f.get("code", ""), None)
            if not c or c["redirect_uri"] != f.get("redirect_uri"):
                return self.send_json(400, {"error": "invalid_grant", "error_description": "unknown code"})
            verifier = f.get("code_verifier", "")
            digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
            if not (43 <= len(verifier) <= 128) or digest != c["challenge"]:
                return self.send_json(400, {"error": "invalid_grant", "error_description": "PKCE verification failed"})
            if sw["token_no_access"]:
                return self.send_json(200, {"token_type": "Bearer", "expires_in": 20})
            with lock:
                state["grants"] += 1
            return self.send_json(200, self.issue(c["user"], c["scope"]))
        if grant == "refresh_token":
            with lock:
                r = state["refresh"].pop(f.get("refresh_token", ""), None)
                if sw["refresh_invalid"]:
                    r = None
                if not r:
                    state["refused_refreshes"] += 1
                else:
                    state["refreshes"] += 1
            if not r:
                return self.send_json(400, {"error": "invalid_grant",
                                            "error_description": "AADSTS70008: The refresh token has expired."})
            return self.send_json(200, self.issue(r["user"], r["scope"]))
        return self.send_json(400, {"error": "unsupported_grant_type"})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--client-id", default="pellimore-test")
    p.add_argument("--client-secret", default="")
    p.add_argument("--user", default="ana@pellimore.test")
    p.add_argument("--lifetime", type=int, default=20)
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.args = args
    signal.signal(signal.SIGTERM, lambda *a: threading.Thread(target=server.shutdown).start())
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
