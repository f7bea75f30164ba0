#!/usr/bin/env python3
"""Runs a built talvex-server and drives the archive-mail routes: settings with the SMTP
password sealed by the simulated PC's data protection, the credential rules of a host change,
the refusals, and the digest preview once the mailbox has archived its first batch.

Needs TALVEX_BIN_DIR (the build's bin folder).
"""

import email
import email.header
import email.policy
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

PASSWORD = "pa55-word-not-stored"
INVALID = "Check mail host, TLS, port, sender and up to five recipient addresses."


class MailRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = blackbox.class_server(cls)
        cls.agent = cls.service.enrol("Mailer")

    def settings_file(self):
        return os.path.join(self.service.data_dir, "chat-mail-settings.json")

    def outbox_bytes(self):
        path = os.path.join(self.service.data_dir, "chat-mail-outbox.json")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def save(self, body, token=None):
        return self.service.post("/api/mail/settings", token or self.admin, body)

    def test_1_password_is_sealed_and_a_host_change_drops_it(self):
        status, reply = self.save({"host": "smtp.example.test", "port": 587, "tls": "starttls",
                                   "username": "me", "password": PASSWORD,
                                   "from_address": "me@example.test",
                                   "recipients": ["op@example.test"], "enabled": True})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["settings"]["password_configured"], True)
        self.assertEqual(reply["settings"]["enabled"], True)
        self.assertNotIn("password_ciphertext", reply["settings"])
        self.assertEqual(reply["status"]["baseline_initialized"], True)

        path = self.settings_file()
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, encoding="utf-8") as f:
            stored = f.read()
        self.assertIn('"password_ciphertext":"', stored)
        for name in os.listdir(self.service.data_dir):
            full = os.path.join(self.service.data_dir, name)
            if os.path.isfile(full):
                with open(full, "rb") as f:
                    self.assertNotIn(PASSWORD.encode(), f.read(), name)
        status, read_back = self.service.call("GET", "/api/mail/settings", self.admin)
        self.assertEqual(status, 200)
        self.assertNotIn(PASSWORD, str(read_back))

        status, reply = self.save({"host": "other.example.test"})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["settings"]["password_configured"], False)
        self.assertEqual(reply["settings"]["enabled"], False)
        with open(path, encoding="utf-8") as f:
            self.assertIn('"password_ciphertext":null', f.read())

    def test_2_refusals(self):
        self.assertEqual(blackbox.error_of(self.save({"colour": "red"})),
                         (400, "MAIL_INVALID_ARGUMENT", "Unsupported mail settings fields."))
        self.assertEqual(blackbox.error_of(self.save({"recipients": ["not-an-address"]})),
                         (400, "MAIL_INVALID_ARGUMENT", INVALID))
        status, _ = self.save({"enabled": False}, token=self.agent["token"])
        self.assertEqual(status, 403)
        status, _ = self.service.post("/api/mail/preview", self.agent["token"], {})
        self.assertEqual(status, 403)

    def test_3_preview_after_the_first_archive_batch(self):
        self.assertEqual(blackbox.error_of(self.service.post("/api/mail/preview", self.admin, {}))[:2],
                         (400, "MAIL_NO_ARCHIVE"))
        outbox_before = self.outbox_bytes()
        for i in range(501):
            status, reply = self.service.post(
                "/api/chat/send", self.agent["token"],
                {"to": "user", "text": "report %d\nsecond line" % i, "request_id": "m%d" % i})
            self.assertEqual(status, 200, reply)
        # The accept loop's maintenance moves the oldest batch into the archive.
        deadline = time.monotonic() + 20
        while True:
            status, preview = self.service.post("/api/mail/preview", self.admin, {})
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(status, 200, preview)
        self.assertEqual(preview["sent"], False)
        self.assertEqual(preview["contains_attachments"], False)
        self.assertEqual(preview["visible_batch_count"], 1)
        self.assertEqual(preview["path"],
                         os.path.join(self.service.data_dir, "chat-mail-preview.eml"))
        with open(preview["path"], "rb") as f:
            raw = f.read()
        self.assertEqual(len(raw), preview["size_bytes"])
        self.assertNotIn(b"\n", raw.replace(b"\r\n", b""))
        headers = blackbox.raw_mail_headers(raw)
        self.assertEqual([name for name, _ in headers][:4], ["Subject", "From", "To", "Message-ID"])
        self.assertEqual(headers[3][1],
                         b"Message-ID: <talvex-digest-%s@talvex.localdomain>" % preview["digest_id"].encode())
        message = email.message_from_bytes(raw, policy=email.policy.default)
        subject = str(email.header.make_header(email.header.decode_header(message["Subject"])))
        self.assertEqual(subject, "[Talvex] 일일 대화 보관 100개 요약")
        body = message.get_content()
        self.assertEqual(body.splitlines()[0], "Talvex 일일 대화 보관 요약")
        self.assertIn("사용자에게 보이는 메시지: 100개", body)
        self.assertIn(": report 99", body)
        self.assertEqual(self.outbox_bytes(), outbox_before, "a preview never touches the outbox")
    def test_4_a_password_windows_cannot_protect_is_refused_and_not_stored(self):
        with open(self.settings_file(), "rb") as f:
            before = f.read()
        self.service.sim("fault", "set", "CryptProtectData", "--at", "1", "--error", "13")
        self.addCleanup(self.service.sim, "fault", "clear")
        self.assertEqual(blackbox.error_of(self.save({"password": "another-secret"})),
                         (400, "MAIL_CREDENTIAL_UNAVAILABLE",
                          "Windows could not protect the mail password for this user."))
        with open(self.settings_file(), "rb") as f:
            self.assertEqual(f.read(), before)


class UnsafeMailStorage(unittest.TestCase):
    def test_a_linked_settings_file_leaves_the_server_without_a_mailer(self):
        service = blackbox.Server()
        self.addCleanup(service.stop)
        os.makedirs(service.data_dir)
        elsewhere = os.path.join(service.root, "elsewhere.json")
        with open(elsewhere, "w", encoding="utf-8") as f:
            f.write("{}")
        link = os.path.join(service.data_dir, "chat-mail-settings.json")
        os.symlink(elsewhere, link)
        service.start()
        status, reply = service.call("GET", "/api/mail/settings", service.token())
        self.assertEqual((status, reply["error"]["code"]), (503, "MAIL_STORAGE_INVALID"))
        self.assertTrue(os.path.islink(link), "left for the operator to repair")


if __name__ == "__main__":
    blackbox.main()
