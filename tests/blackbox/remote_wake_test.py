#!/usr/bin/env python3
"""Remote wake rules through /api/collaboration: any caller reads the status record, only the
operator saves a rule, a rule is blocked unless the peer channel listens for that paired PC and
room, and saved rules outlive a restart of the service."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

PEER = "incoming-" + "1" * 32


class RemoteWakeTest(unittest.TestCase):
    def setUp(self):
        root = blackbox.temp_dir("remote-wake")
        self.addCleanup(shutil.rmtree, root, True)
        self.data_dir = os.path.join(root, "data")
        self.work = os.path.join(root, "work")
        os.makedirs(self.work)
        self.env = blackbox.fake_codex_env(root)

    def server(self):
        server = blackbox.Server(data_dir=self.data_dir, env=self.env)
        self.addCleanup(server.stop)
        return server.start()

    def configure(self, server, request_id, **rule):
        status, reply = server.collaborate(server.token(), "remote.wake.configure", rule, request_id=request_id)
        self.assertEqual(status, 200, reply)
        return reply

    def test_rules_are_blocked_by_default_operator_only_and_kept(self):
        server = self.server()
        agent = server.enrol("helper")
        status, reply = server.collaborate(agent["token"], "remote.wake.status", {})
        self.assertEqual(status, 200, reply)
        record = reply["result"]
        self.assertEqual((record["rules"], record["recent"], record["default_block_remote_wake"],
                          record["cooldown_seconds"], record["hourly_limit"], record["automatic_retry"],
                          record["ordinary_chat_triggers"], record["closed"]),
                         ([], [], True, 60, 10, False, False, False))
        self.assertTrue(os.path.exists(os.path.join(self.data_dir, "remote-wake", "remote-wake.sqlite3")))

        rule = {"peer_id": PEER, "room_id": "common", "block_remote_wake": True}
        self.assertEqual(blackbox.error_of(server.collaborate(agent["token"], "remote.wake.configure", rule)),
                         (403, "forbidden", "Only the operator can manage connections and legacy records."))
        saved = self.configure(server, "w1", **rule)
        self.assertEqual(saved["status"], "completed", saved)
        self.assertEqual(saved["result"]["rules"],
                         [{"peer_id": PEER, "room_id": "common", "profile_id": None, "block_remote_wake": True}])

        status, profile = server.collaborate(server.token(), "runner.configure",
                                             {"name": "Work", "cwd": self.work, "sandbox": "read-only"})
        self.assertEqual(profile["status"], "completed", profile)
        refused = self.configure(server, "w2", peer_id=PEER, room_id="common",
                                 profile_id=profile["result"]["profile_id"], block_remote_wake=False)
        self.assertEqual((refused["status"], refused["error"]),
                         ("failed", {"code": "REMOTE_WAKE_PEER_DISABLED", "message": "The peer channel is disabled."}))
        # The refusal was recorded: the same request answers it again.
        self.assertEqual(self.configure(server, "w2", peer_id=PEER, room_id="common",
                                        profile_id=profile["result"]["profile_id"], block_remote_wake=False),
                         refused)
        server.stop()

        again = self.server()
        status, reply = again.collaborate(again.token(), "remote.wake.status", {})
        self.assertEqual(reply["result"]["rules"], saved["result"]["rules"])


if __name__ == "__main__":
    blackbox.main()
