"""SMTP servers the mail delivery tests start with /usr/bin/python3.

  aiosmtpd --tls ssl|starttls --cert C --key K --log L [--user U --password P] [--refuse ADDR]
      a real SMTP server (python3-aiosmtpd) on 127.0.0.1; every accepted message and every
      login go to L as JSON lines.
  scripted --script S --log L [--cert C --key K]
      one connection that follows the JSON script S: a list of ["send", text],
      ["drip", text, seconds] (one byte at a time, that far apart), ["expect", prefix],
      ["tls"] (handshake as the server) and ["close"]; every line received goes to L.

Both print the listening port on the first line of standard output, then serve until killed.
"""
import argparse
import base64
import json
import os
import socket
import ssl
import sys
import logging
import time

# aiosmtpd logs a warning about its own use of a deprecated session member on every login.
logging.getLogger("mail.log").setLevel(logging.ERROR)


def log(path, record):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def wait_for_parent():
    """Serves until killed, or until the test that started it has gone."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)


def tls_server_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def run_aiosmtpd(args):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in args.refuse:
                return "550 5.1.1 Recipient refused"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            log(args.log, {"event": "mail_from", "address": address})
            envelope.mail_from = address
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            log(args.log, {"event": "message", "mail_from": envelope.mail_from,
                           "rcpt_tos": envelope.rcpt_tos,
                           "content": base64.b64encode(envelope.original_content).decode()})
            return "250 Message accepted"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        log(args.log, {"event": "auth", "mechanism": mechanism, "ok": ok,
                       "tls": session.ssl is not None})
        return AuthResult(success=ok, handled=False)

    context = tls_server_context(args.cert, args.key)
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    if args.tls == "ssl":
        # aiosmtpd counts only STARTTLS as TLS for AUTH; this connection is TLS from the start.
        controller = Controller(Handler(), hostname="127.0.0.1", port=port, ssl_context=context,
                                server_hostname="localhost", authenticator=authenticator,
                                auth_require_tls=False)
    else:
        controller = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=context,
                                require_starttls=True, authenticator=authenticator,
                                auth_require_tls=True)
    # The controller's own ready check cannot speak implicit TLS with our certificate.
    try:
        controller.start()
    except Exception:
        pass
    print(port, flush=True)
    wait_for_parent()


def run_scripted(args):
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    reader = conn.makefile("rb")
    dropped = False
    for step in script:
        if step[0] == "send":
            conn.sendall(step[1].encode())
        elif step[0] == "drip":
            try:
                for byte in step[1].encode():
                    conn.sendall(bytes([byte]))
                    time.sleep(step[2])
            except OSError:
                # The client gave up waiting.
                dropped = True
                break
        elif step[0] == "expect":
            line = reader.readline().decode(errors="replace").rstrip("\r\n")
            log(args.log, {"line": line})
            if not line.upper().startswith(step[1].upper()):
                log(args.log, {"unexpected": line, "wanted": step[1]})
                break
        elif step[0] == "tls":
            conn = tls_server_context(args.cert, args.key).wrap_socket(conn, server_side=True)
            reader = conn.makefile("rb")
        elif step[0] == "close":
            dropped = True
            break
    if not dropped:
        # Whatever else arrives is logged, so a test can see what was (not) sent.
        conn.settimeout(5)
        try:
            for raw in reader:
                line = raw.decode(errors="replace").rstrip("\r\n")
                log(args.log, {"line": line})
                if line.upper().startswith("QUIT"):
                    conn.sendall(b"221 bye\r\n")
                    break
        except (OSError, ValueError):
            pass
    reader.close()
    conn.close()
    log(args.log, {"event": "done"})
    wait_for_parent()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["aiosmtpd", "scripted"])
    parser.add_argument("--tls", default="starttls")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log", required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--script")
    args = parser.parse_args()
    if args.mode == "aiosmtpd":
        run_aiosmtpd(args)
    else:
        run_scripted(args)


if __name__ == "__main__":
    sys.exit(main())
