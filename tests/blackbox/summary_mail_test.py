#!/usr/bin/env python3
"""Runs a built talvex-server with the archive mailer pointed at a real SMTP server
(python3-aiosmtpd over STARTTLS, trusted through SSL_CERT_FILE) and drives summary mail through
/api/collaboration: a summary saved after summary.mail.configure is mailed once with its Korean
notice, and a closed port settles the summary without retrying it.

Needs TALVEX_BIN_DIR (the build's bin folder).
"""

import base64
import email
import email.header
import email.policy
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVERS = os.path.join(SOURCE, "collaboration", "mail", "mail_test_servers.py")
PASSWORD = "smtp-pass-not-stored"
# The maintenance thread ticks every 5 s.
SETTLE_TIMEOUT = 40


def certificates(folder):
    """A CA and a server certificate for 127.0.0.1 made with the openssl command line."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=Talvex Test CA", "-keyout", "ca.key", "-out", "ca.pem")
    with open(os.path.join(folder, "server.ext"), "w", encoding="utf-8") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
        "-keyout", "server.key", "-out", "server.csr")
    run("x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-extfile", "server.ext", "-out", "server.pem")
    return [os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key")]


class SummaryMail(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = blackbox.temp_dir("summary-mail")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        ca, cert, key = certificates(cls.folder)
        cls.log = os.path.join(cls.folder, "smtp.jsonl")
        cls.smtp = subprocess.Popen(
            ["/usr/bin/python3", SERVERS, "aiosmtpd", "--tls", "starttls", "--cert", cert, "--key", key,
             "--log", cls.log, "--user", "me", "--password", PASSWORD],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        cls.addClassCleanup(cls.smtp.wait)
        cls.addClassCleanup(cls.smtp.kill)
        cls.smtp_port = int(cls.smtp.stdout.readline())
        env = dict(os.environ, SSL_CERT_FILE=ca)
        cls.service = blackbox.class_server(cls, env=env)
        cls.agent = cls.service.enrol("Summariser")["token"]

    def completed(self, token, action, args):
        status, reply = self.service.collaborate(token, action, args)
        self.assertEqual((status, reply.get("status")), (200, "completed"), reply)
        return reply["result"]

    def mail_settings(self, port):
        status, reply = self.service.post("/api/mail/settings", self.admin, {
            "host": "127.0.0.1", "port": port, "tls": "starttls", "username": "me", "password": PASSWORD,
            "from_address": "me@example.test", "recipients": ["op@example.test"], "enabled": True})
        self.assertEqual(status, 200, reply)

    def room_with_summary_after_configure(self):
        room = self.completed(self.agent, "library.room.create", {"name": "업무방"})["id"]
        sent = self.completed(self.agent, "library.room.send", {"room_id": room, "to": "user", "text": "보고"})
        status = self.completed(self.admin, "summary.mail.configure", {"room_id": room, "enabled": True})
        self.assertEqual(status["rooms"][0]["state"], "ready")
        message = sent["message"]
        summary = self.completed(self.agent, "library.summary.save", {
            "room_id": room, "text": "요약 본문", "decisions": ["결정"], "open_tasks": [],
            "sources": [{"id": message["id"], "revision": message.get("revision", 0)}]})
        return room, summary

    def settled(self, room):
        deadline = time.monotonic() + SETTLE_TIMEOUT
        while time.monotonic() < deadline:
            last = self.completed(self.admin, "summary.mail.status", {"room_id": room})["rooms"][0]["last_delivery"]
            if last is not None and last["status"] not in ("preparing", "sending"):
                return last
            time.sleep(0.5)
        self.fail("summary mail did not settle")

    def messages(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            records = [json.loads(line) for line in f]
        return [base64.b64decode(r["content"]) for r in records if r.get("event") == "message"]

    def test_1_a_summary_saved_after_configure_is_mailed_once(self):
        self.mail_settings(self.smtp_port)
        room, summary = self.room_with_summary_after_configure()
        last = self.settled(room)
        self.assertEqual(last["status"], "sent", last)
        raw = self.messages()
        self.assertEqual(len(raw), 1)
        mail = email.message_from_bytes(raw[0], policy=email.policy.default)
        subject = str(email.header.make_header(email.header.decode_header(mail["Subject"])))
        self.assertEqual(subject, "[Talvex] 업무방 요약 저장 알림")
        # The bytes as received, not a parser's decoded form: the id is never an encoded word.
        headers = blackbox.raw_mail_headers(raw[0])
        self.assertEqual([name for name, _ in headers][:4], ["From", "To", "Subject", "Message-ID"])
        self.assertEqual(headers[3][1], b"Message-ID: <tvx-summary-%s@talvex.localdomain>" % summary["id"].encode())
        self.assertIsNone(mail["Date"])
        body = mail.get_content().splitlines()
        self.assertEqual(body[0], "라이브러리에 저장된 업무 요약입니다. 작업 승인이나 완료 보증이 아닙니다.")
        self.assertIn("방 ID: " + room, body)
        self.assertIn("요약 본문", body)
        status = self.completed(self.admin, "summary.mail.status", {})
        self.assertEqual(status["automatic_retry"], False)
        self.assertEqual(status["transport_configured"], True)

    def test_2_a_closed_port_settles_before_sending_and_is_not_retried(self):
        before = len(self.messages())
        self.mail_settings(blackbox.free_port())
        room, _ = self.room_with_summary_after_configure()
        last = self.settled(room)
        self.assertEqual(last["status"], "paused_pre_send", last)
        self.assertEqual(json.loads(last["outcome"])["error_code"], "MAIL_CONNECTION_FAILED")
        self.mail_settings(self.smtp_port)
        status = self.completed(self.admin, "summary.mail.status", {"room_id": room})
        self.assertEqual(status["rooms"][0]["last_delivery"]["status"], "paused_pre_send")
        self.assertEqual(len(self.messages()), before)

    def test_3_only_the_operator_configures(self):
        status, reply = self.service.collaborate(self.agent, "summary.mail.configure",
                                                 {"room_id": "common", "enabled": True})
        self.assertEqual(status, 403, reply)


if __name__ == "__main__":
    blackbox.main()
