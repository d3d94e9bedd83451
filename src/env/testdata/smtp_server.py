#!/usr/bin/env python3
"""A loopback SMTP server for the mail sender's tests.

Listens on 127.0.0.1 at a free port and prints "READY <port>" once it
accepts connections. Every delivered message is appended to --out as one
JSON line: the envelope, the decoded headers and body, and whether the
session used TLS and which login it authenticated with.

With --cert/--key the server offers STARTTLS and refuses mail without it;
with --user/--password it also requires AUTH (PLAIN or LOGIN): over TLS
when it offers TLS, else on the plain connection (the node sends a
password in the clear only to a server on this machine).
It stops when its standard input closes.
"""
import argparse
import email
import email.header
import email.policy
import json
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Recorder:
    def __init__(self, out):
        self.out = out

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "from": str(msg["From"] or ""),
            "to": str(msg["To"] or ""),
            "cc": str(msg["Cc"] or ""),
            "raw_cc": envelope.content.decode("utf-8", "replace").split("Cc: ", 1)[1].split("\r\n", 1)[0]
            if b"\r\nCc: " in envelope.content else "",
            "subject": str(msg["Subject"] or ""),
            "content_type": msg.get_content_type(),
            "body": msg.get_content(),
            "tls": session.ssl is not None,
            "login": session.auth_data.login.decode()
            if isinstance(session.auth_data, LoginPassword) else "",
        }
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        return "250 OK"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    a = p.parse_args()

    kwargs = {}
    if a.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
        kwargs.update(tls_context=ctx, require_starttls=True)
    if a.user:
        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword)
                  and auth_data.login.decode() == a.user
                  and auth_data.password.decode() == a.password)
            # handled=False: the server itself answers 535 on a refusal.
            return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
        kwargs.update(authenticator=authenticator, auth_required=True,
                      auth_require_tls=bool(a.cert))

    port = free_port()
    controller = Controller(Recorder(a.out), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    print(f"READY {port}", flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
