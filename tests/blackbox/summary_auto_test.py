#!/usr/bin/env python3
"""Runs a built talvex-server with tools/fake-codex answering summaries of the snapshot its task
names, and drives automatic summaries through /api/collaboration: a room that gathers its
interval of broadcast messages gets one summary by "summary_public" citing exactly them.

Needs TALVEX_BIN_DIR (the build's bin folder).
"""

import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

# The maintenance thread ticks every 5 s: one tick starts the job, a later one harvests it.
SETTLE_TIMEOUT = 60


class AutomaticSummary(unittest.TestCase):
    def setUp(self):
        root = blackbox.temp_dir("summary-auto")
        self.addCleanup(shutil.rmtree, root, True)
        self.work = os.path.join(root, "work")
        os.makedirs(self.work)
        self.service = blackbox.Server(env=blackbox.fake_codex_env(root, summary="1"))
        self.addCleanup(self.service.stop)
        self.service.start()
        self.admin = self.service.token()
        self.agent = self.service.enrol("Writer")["token"]

    def completed(self, token, action, args):
        status, reply = self.service.collaborate(token, action, args)
        self.assertEqual((status, reply.get("status")), (200, "completed"), reply)
        return reply["result"]

    def test_a_room_with_its_interval_of_broadcasts_is_summarised_once(self):
        profile = self.completed(self.admin, "runner.configure",
                                 {"name": "Summaries", "cwd": self.work, "sandbox": "read-only"})["profile_id"]
        room = self.completed(self.agent, "library.room.create", {"name": "업무방", "summary_interval": 200})["id"]
        for i in range(200):
            self.completed(self.agent, "library.room.send", {"room_id": room, "to": "all", "text": "메시지 %d" % i})
        # A message to one participant does not count.
        self.completed(self.agent, "library.room.send", {"room_id": room, "to": "user", "text": "private"})
        status = self.completed(self.admin, "summary.auto.configure",
                                {"room_id": room, "profile_id": profile, "enabled": True})
        self.assertEqual(status["generation_state"], "awaiting_check")
        deadline = time.monotonic() + SETTLE_TIMEOUT
        record = None
        while time.monotonic() < deadline:
            record = self.completed(self.admin, "summary.auto.status", {"room_id": room})["rooms"][0]
            if "last_saved_summary_id" in record or record.get("recovery_required"):
                break
            time.sleep(0.5)
        self.assertIn("last_saved_summary_id", record, record)
        self.assertEqual(record["last_saved_source_count"], 200)
        listed = self.completed(self.admin, "library.summary.list", {"room_id": room})["summaries"]
        self.assertEqual(len(listed), 1)
        self.assertEqual(listed[0]["author"], "summary_public")
        self.assertEqual(listed[0]["text"], "메시지 200개 요약")
        self.assertEqual(len(listed[0]["sources"]), 200)


if __name__ == "__main__":
    blackbox.main()
