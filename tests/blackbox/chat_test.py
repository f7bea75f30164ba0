#!/usr/bin/env python3
"""Runs a built talvex-server and drives the chat mailbox and tasks through its HTTP routes:
idempotent sends, credential refusals, long-poll waits, revisioned edits and ended tasks.

Needs TALVEX_BIN_DIR (the build's bin folder); the path of talvex-server as the first
argument also still works: chat_test.py <talvex-server> [unittest arguments].
"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402


class ChatRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = blackbox.Server()
        cls.addClassCleanup(cls.service.stop)
        cls.service.start()
        cls.admin = cls.service.token()
        cls.alpha = cls.service.enrol("Alpha")
        cls.beta = cls.service.enrol("Beta")

    def send(self, token, to, text, request_id):
        return self.service.post("/api/chat/send", token,
                                 {"to": to, "text": text, "request_id": request_id})

    def error_of(self, reply):
        status, body = reply
        return status, body["error"]["code"], body["error"]["message"]

    def test_replayed_send_returns_the_same_message_and_changed_text_conflicts(self):
        token = self.alpha["token"]
        status, first = self.send(token, "user", "status report", "replay-1")
        self.assertEqual(status, 200)
        self.assertEqual(first["status"], "completed")
        message = first["result"]["message"]
        self.assertEqual(message["sender"]["name"], "Alpha")

        status, again = self.send(token, "user", "status report", "replay-1")
        self.assertEqual(status, 200)
        self.assertEqual(again["result"]["message"]["id"], message["id"])
        status, export = self.service.post("/api/chat/export", self.admin, {})
        same_text = [m for m in export["result"]["messages"] if m["text"] == "status report"]
        self.assertEqual(len(same_text), 1)

        self.assertEqual(self.error_of(self.send(token, "user", "another report", "replay-1")),
                         (409, "idempotency_conflict",
                          "This request_id already belongs to different arguments."))

    def test_text_holding_the_operator_token_is_refused(self):
        for token in (self.alpha["token"], self.admin):
            with self.subTest(sender=token[:6]):
                reply = self.send(token, "all", "token=" + self.admin, "secret-" + token[:6])
                self.assertEqual(self.error_of(reply),
                                 (400, "CHAT_SENSITIVE_CONTENT",
                                  "Controller credentials are not accepted in chat."))
        reply = self.send(self.alpha["token"], "user", "mine: " + self.beta["token"], "secret-agent")
        self.assertEqual(self.error_of(reply)[1], "CHAT_SENSITIVE_CONTENT")

    def test_long_poll_returns_soon_after_another_callers_send(self):
        waiter = self.service.enrol("Waiter")
        outcome = {}

        def wait():
            outcome["reply"] = self.service.post("/api/chat/wait", waiter["token"],
                                                 {"timeout_seconds": 20, "unread_only": True})
            outcome["returned_at"] = time.monotonic()

        thread = threading.Thread(target=wait)
        thread.start()
        time.sleep(0.5)
        status, _ = self.send(self.beta["token"], waiter["id"], "are you there?", "wake-1")
        self.assertEqual(status, 200)
        sent_at = time.monotonic()
        thread.join(25)
        self.assertFalse(thread.is_alive())
        status, body = outcome["reply"]
        self.assertEqual(status, 200)
        result = body["result"]
        self.assertFalse(result["timed_out"])
        self.assertEqual([m["text"] for m in result["messages"]], ["are you there?"])
        # Woken by the send, not by its 20 s time-out.
        self.assertLess(outcome["returned_at"] - sent_at, 5.0)

    def test_long_poll_times_out(self):
        lonely = self.service.enrol("Lonely")
        status, body = self.service.post("/api/chat/wait", lonely["token"],
                                         {"timeout_seconds": 0.6, "unread_only": True})
        self.assertEqual(status, 200)
        self.assertTrue(body["result"]["timed_out"])
        self.assertEqual(body["result"]["messages"], [])
        self.assertEqual(body["result"]["effective_timeout_seconds"], 0.6)
        self.assertEqual(self.error_of(self.service.post("/api/chat/wait", lonely["token"],
                                                         {"timeout_seconds": 61})),
                         (400, "invalid_argument",
                          "timeout_seconds must be from 0 to 60 (effective maximum 50)."))

    def test_edits_check_revisions_and_lock_once_viewed(self):
        admin = self.admin
        reader = self.service.enrol("Reader")
        _, sent = self.send(admin, reader["id"], "first draft", "edit-1")
        message_id = sent["result"]["message"]["id"]

        status, edited = self.service.post("/api/chat/edit", admin, {
            "message_id": message_id, "text": "second draft", "expected_revision": 0})
        self.assertEqual(status, 200)
        self.assertEqual(edited["result"]["message"]["revision"], 1)
        stale = self.service.post("/api/chat/edit", admin, {
            "message_id": message_id, "text": "third draft", "expected_revision": 0})
        self.assertEqual(self.error_of(stale),
                         (409, "CHAT_EDIT_CONFLICT",
                          "The message changed. Refresh it before editing again."))

        status, read = self.service.post("/api/chat/read", reader["token"], {})
        self.assertEqual(status, 200)
        self.assertIn(message_id, [m["id"] for m in read["result"]["messages"]])
        viewed = self.service.post("/api/chat/edit", admin, {
            "message_id": message_id, "text": "too late", "expected_revision": 1})
        self.assertEqual(self.error_of(viewed),
                         (409, "CHAT_ALREADY_VIEWED",
                          "All receiving AI have read this revision. It can no longer be edited."))

    def test_an_ended_task_refuses_later_actions_with_its_id(self):
        agent = self.service.enrol("Worker")
        token = agent["token"]
        status, ended = self.service.post("/api/tasks/job-7/end", token, {})
        self.assertEqual((status, ended), (200, {"task_id": "job-7", "status": "ended"}))
        refused = (409, "task_ended", "The task has already ended.")
        chat = self.service.post("/api/execute", token, {
            "action": "chat.send", "args": {"to": "user", "text": "done?"},
            "request_id": "after-end-1", "task_id": "job-7"})
        self.assertEqual(self.error_of(chat), refused)
        screen = self.service.post("/api/execute", token, {
            "action": "screen.on", "request_id": "after-end-2", "task_id": "job-7"})
        self.assertEqual(self.error_of(screen), refused)
        status, other = self.service.post("/api/execute", token, {
            "action": "chat.send", "args": {"to": "user", "text": "other task"},
            "request_id": "after-end-3", "task_id": "job-8"})
        self.assertEqual((status, other["status"]), (200, "completed"))


if __name__ == "__main__":
    blackbox.main(needs=("talvex-server",))
