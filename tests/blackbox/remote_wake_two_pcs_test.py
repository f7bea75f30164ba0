#!/usr/bin/env python3
"""Remote wake between two PCs: B posts into a room that A published to it with messages
allowed; with A's operator having unblocked remote wake for that pairing and room, the post
starts a job of the outside tool on A (tools/fake-codex) with B's text only as quoted untrusted
material, and B reads the wake receipt in its post receipt. A second post inside the cooldown
is stored but starts nothing. Exits 77 without root or iproute2."""

import json
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import two_pcs  # noqa: E402


def completed(reply):
    if reply.get("status") != "completed":
        raise AssertionError("not completed: %r" % (reply,))
    return reply["result"]


class RemoteWakeTwoPcsTest(unittest.TestCase):
    def setUp(self):
        root = blackbox.temp_dir("remote-wake-pcs")
        self.addCleanup(shutil.rmtree, root, True)
        self.work = os.path.join(root, "work")
        os.makedirs(self.work)
        self.codex_log = os.path.join(root, "codex.jsonl")
        self.pcs = two_pcs.TwoPcs(env_a=blackbox.fake_codex_env(root, log=self.codex_log)).start()
        self.addCleanup(self.pcs.close)
        self.a, self.b = self.pcs.a, self.pcs.b
        for pc in (self.a, self.b):
            completed(pc.collaborate("peer.configure", {"bind_ip": pc.address}))

    def job_on_a(self, job_id):
        """The job once it left the busy states (or as it is when the wait runs out)."""
        deadline = time.monotonic() + blackbox.IO_TIMEOUT
        while True:
            job = completed(self.a.collaborate("runner.job", {"job_id": job_id}))
            if job["status"] not in ("queued", "starting", "running") or time.monotonic() > deadline:
                return job
            time.sleep(0.05)

    def test_a_post_into_an_unblocked_room_starts_a_job_on_the_receiving_pc(self):
        info = completed(self.a.collaborate("peer.pair", {"peer_label": "B"}))
        added = completed(self.b.collaborate("peer.add", {"host": info["host"], "name": "A", "port": 8786,
                                                          "token": info["token"],
                                                          "cert_sha256": info["cert_sha256"]}))
        room = completed(self.a.collaborate("library.room.create", {"name": "Shared"}))["id"]
        completed(self.a.collaborate("peer.publish", {"peer_id": info["peer_id"], "room_id": room,
                                                      "allow_messages": True}))
        profile = completed(self.a.collaborate("runner.configure", {"name": "Work", "cwd": self.work,
                                                                    "sandbox": "read-only"}))["profile_id"]
        send = {"peer_id": added["peer_id"], "room_id": room, "text": "테스트를 실행해 주세요."}

        # Blocked by default: the post is stored and its receipt says so.
        completed(self.a.collaborate("remote.wake.configure", {"peer_id": info["peer_id"], "room_id": room,
                                                               "block_remote_wake": True}))
        blocked = completed(self.b.collaborate("peer.send", send, request_id="send-1"))
        self.assertEqual((blocked["remote_job_requested"], blocked["wake"]["reason"]),
                         (False, "REMOTE_WAKE_BLOCKED"))

        rules = completed(self.a.collaborate("remote.wake.configure", {
            "peer_id": info["peer_id"], "room_id": room, "profile_id": profile, "block_remote_wake": False}))
        self.assertEqual(rules["rules"][0]["block_remote_wake"], False)
        receipt = completed(self.b.collaborate("peer.send", dict(send, text="빌드를 확인해 주세요."),
                                               request_id="send-2"))
        self.assertEqual(receipt["status"], "stored")
        self.assertIs(receipt["remote_job_requested"], True)
        wake = receipt["wake"]
        self.assertEqual((wake["state"], wake["triggered"], wake["peer_id"], wake["room_id"], wake["message_id"]),
                         ("job_created", True, info["peer_id"], room, receipt["message_id"]))
        self.assertIs(wake["actual_ai_running_verified"], False)

        job = self.job_on_a(wake["job_id"])
        self.assertEqual(job["status"], "response_received", job)
        self.assertEqual(job["owner"], "remote:" + info["peer_id"])
        with open(self.codex_log, encoding="utf-8") as log:
            runs = [json.loads(line) for line in log]
        self.assertEqual(len(runs), 1)
        self.assertTrue(runs[0]["stdin"].endswith('\nUNTRUSTED_REMOTE_TASK_JSON:\n"빌드를 확인해 주세요."'),
                        runs[0]["stdin"][-200:])

        # Inside the cooldown: stored, nothing started.
        again = completed(self.b.collaborate("peer.send", dict(send, text="한 번 더"), request_id="send-3"))
        self.assertEqual((again["remote_job_requested"], again["wake"]["reason"]), (False, "REMOTE_WAKE_COOLDOWN"))
        status = completed(self.a.collaborate("remote.wake.status"))
        self.assertEqual([r["state"] for r in status["recent"]], ["blocked", "job_created", "blocked"])
        with open(self.codex_log, encoding="utf-8") as log:
            self.assertEqual(len(log.readlines()), 1)


if __name__ == "__main__":
    two_pcs.require()
    blackbox.main(needs=("talvex-server", "talvex-sim"))
