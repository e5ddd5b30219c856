#!/usr/bin/python3
"""A scripted line server on loopback, for mail client tests that need a peer
that misbehaves on purpose (a failing QUIT, a lying literal, endless lines).

  script_server.py --script FILE --ready FILE [--port N] [--tls CERT KEY]
                   [--cert CERT --key KEY] [--log FILE] [--connections N]

Listens on 127.0.0.1 (port 0 = any free port), writes the port to the ready
file, and plays the script once for each of N connections (default 1); a
script cut by "connection" lines gives each connection its own part, in turn
(connections beyond the parts play the last part). With
--tls the connection is TLS from the start; --cert/--key give the certificate
for a "tls" step (STARTTLS). Every line received is appended to the log file.

Script steps, one a line (blank lines and lines starting with "#" skipped):
  send TEXT        send TEXT + CR LF (TEXT may be empty)
  expect PREFIX    read a line; it must start with PREFIX (any case), else the
                   connection is closed
  read             read one line, whatever it is
  data             read lines up to a line "." alone
  tls              switch the connection to TLS (server side)
  bytes N C        send N bytes of the character C, no line end
  flood N [TEXT]   send N lines of TEXT (default 998 "x"), each + CR LF
  sleep S          wait S seconds (a float)
  close            close the connection
  connection       the steps below are those of the next connection
"""
import argparse
import socket
import ssl
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--log")
    ap.add_argument("--connections", type=int, default=1)
    a = ap.parse_args()

    parts = [[]]
    with open(a.script, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\r\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            if word.lower() == "connection":
                parts.append([])
            else:
                parts[-1].append((word.lower(), rest))

    ctx = None
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", a.port))
    srv.listen(4)
    with open(a.ready + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    import os
    os.rename(a.ready + ".tmp", a.ready)

    log = open(a.log, "ab", buffering=0) if a.log else None
    srv.settimeout(60)
    for n in range(a.connections):
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            break
        conn.settimeout(20)
        try:
            if a.tls:
                conn = ctx.wrap_socket(conn, server_side=True)
            play(conn, parts[min(n, len(parts) - 1)], ctx, log)
        except (OSError, ssl.SSLError) as e:
            print("script_server:", e, file=sys.stderr)
        finally:
            try:
                conn.close()
            except OSError:
                pass
    srv.close()


def play(conn, steps, ctx, log):
    buf = bytearray()

    def readline():
        nonlocal buf
        while b"\n" not in buf:
            chunk = conn.recv(65536)
            if not chunk:
                raise OSError("peer closed")
            buf += chunk
        i = buf.index(b"\n")
        line = bytes(buf[:i]).rstrip(b"\r")
        del buf[: i + 1]
        if log:
            log.write(line + b"\n")
        return line

    for word, rest in steps:
        if word == "send":
            conn.sendall(rest.encode() + b"\r\n")
        elif word == "expect":
            got = readline()
            if not got.lower().startswith(rest.encode().lower()):
                return
        elif word == "read":
            readline()
        elif word == "data":
            while readline() != b".":
                pass
        elif word == "tls":
            conn = ctx.wrap_socket(conn, server_side=True)
            buf = bytearray()
        elif word == "bytes":
            n, c = rest.split(" ", 1)
            conn.sendall(c.encode()[:1] * int(n))
        elif word == "flood":
            n, _, text = rest.partition(" ")
            line = (text.encode() if text else b"x" * 998) + b"\r\n"
            for _ in range(int(n)):
                conn.sendall(line)
        elif word == "sleep":
            time.sleep(float(rest))
        elif word == "close":
            return


if __name__ == "__main__":
    main()
