#!/usr/bin/python3
"""An SMTP sink on loopback for the mail tests (Debian's aiosmtpd).

  smtp_sink.py --dir DIR --ready FILE [--port N] [--cert CERT --key KEY]
               [--starttls | --implicit-tls] [--auth USER:PASSWORD]
               [--deliver MAILDIR] [--later ADDR]...

Writes the port it listens on to the ready file. Each accepted message is
written to DIR/NNNN.eml (the data as received, CR LF line ends) beside
DIR/NNNN.env (one line "MAIL FROM:<addr>", one line "RCPT TO:<addr>" per
recipient, one line "SESSION n" with the connection's number). Each connection appends "connect n" to
DIR/connections, each successful login "auth n USER" to DIR/logins.

--cert/--key with --starttls offer STARTTLS; with --implicit-tls the socket
is TLS from the start. --auth requires that login (after TLS: the server
offers AUTH only on a protected connection). --deliver also drops each
message into the new/ folder of a maildir, for a reader on the other side.
--later refuses RCPT TO for that address for now (450), every time, and
appends "later n ADDR" to DIR/later (n: the connection's number).
"""
import argparse
import asyncio
import logging
import os
import signal
import ssl
import sys
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Sink:
    def __init__(self, out, maildir, later):
        self.out = out
        self.maildir = maildir
        self.later = set(later)
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.later:
            append_line(os.path.join(self.out, "later"), "later %d %s" % (session.zavor_id, address))
            return "450 4.2.1 mailbox busy, try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.out, "%04d" % self.count)
        data = envelope.original_content or envelope.content
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        lines = ["MAIL FROM:<%s>" % envelope.mail_from]
        lines += ["RCPT TO:<%s>" % r for r in envelope.rcpt_tos]
        lines.append("SESSION %d" % session.zavor_id)
        write_whole(base + ".env", ("\n".join(lines) + "\n").encode())
        write_whole(base + ".eml", data)
        if self.maildir:
            name = "%d.%d_%d.zavortest" % (time.time(), os.getpid(), self.count)
            write_whole(os.path.join(self.maildir, "new", name), data, tmpdir=os.path.join(self.maildir, "tmp"))
        return "250 OK"


def write_whole(path, data, tmpdir=None):
    tmp = os.path.join(tmpdir or os.path.dirname(path), "." + os.path.basename(path) + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def append_line(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--starttls", action="store_true")
    ap.add_argument("--implicit-tls", action="store_true")
    ap.add_argument("--auth")
    ap.add_argument("--deliver")
    ap.add_argument("--later", action="append", default=[])
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    # Refused handshakes and logins are what the tests provoke; the server's
    # own report of them only clutters the test output.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    warnings.simplefilter("ignore")

    ctx = None
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)

    user = password = None
    if a.auth:
        user, _, password = a.auth.partition(":")

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
              and auth_data.password.decode() == password)
        if ok:
            append_line(os.path.join(a.dir, "logins"), "auth %d %s" % (session.zavor_id, user))
        # handled=False: the server itself answers a refusal (535), as a
        # real one does, instead of leaving the client waiting.
        return AuthResult(success=ok, handled=False)

    handler = Sink(a.dir, a.deliver, a.later)
    sessions = [0]

    class CountingSMTP(SMTP):
        # A session starts again after STARTTLS; it keeps its connection's number.
        def _create_session(self):
            s = super()._create_session()
            s.zavor_id = self.zavor_conn
            return s

    # Called once for each TCP connection.
    def factory():
        sessions[0] += 1
        append_line(os.path.join(a.dir, "connections"), "connect %d" % sessions[0])
        kw = dict(hostname="sink.test", ident="zavor test sink")
        if a.starttls and ctx:
            kw["tls_context"] = ctx
        if user is not None:
            kw["authenticator"] = authenticator
            kw["auth_required"] = True
            # Credentials only over TLS, whether implicit or after STARTTLS.
            kw["auth_require_tls"] = not a.implicit_tls
        smtp = CountingSMTP(handler, **kw)
        smtp.zavor_conn = sessions[0]
        return smtp

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    srv = loop.run_until_complete(
        loop.create_server(factory, host="127.0.0.1", port=a.port, ssl=ctx if a.implicit_tls else None))
    port = srv.sockets[0].getsockname()[1]
    write_whole(a.ready, str(port).encode())
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    try:
        loop.run_forever()
    finally:
        srv.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
