#!/usr/bin/env python3
"""Schedules through /api/execute: a scheduled runner.start runs once at its time as a job of
the outside tool (tools/fake-codex standing in for `codex`) under its own request id, the
system-actions switch refuses scheduling a power action, an agent sees only its own
entries, and stored arguments keep the caller's key order."""

import datetime
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import collaboration_test  # noqa: E402

POLL_TIMEOUT = 20.0


def run_at(seconds_ahead):
    when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_ahead)
    return when.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class ScheduleTest(unittest.TestCase):
    # The runner suite's server with the scripted tool, its clean-up and its job helpers.
    server = collaboration_test.CollaborationRunnerTest.server
    end_tools = collaboration_test.CollaborationRunnerTest.end_tools
    configure = collaboration_test.CollaborationRunnerTest.configure
    job = collaboration_test.CollaborationRunnerTest.job
    poll = collaboration_test.CollaborationRunnerTest.poll

    def create(self, server, token, action, when, args=None, **extra):
        body = {"action": action, "run_at": when, **extra}
        if args is not None:
            body["args"] = args
        return server.execute(token, "schedule.create", body)

    def entries(self, server, token):
        status, reply = server.execute(token, "schedule.list", {})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["status"], "completed", reply)
        return reply["result"]["schedules"]

    def test_scheduled_runner_start_dispatches_once_as_a_job_of_the_operator(self):
        server = self.server(result="scheduled work done")
        admin = server.token()
        profile = self.configure(server, admin)
        status, reply = self.create(server, admin, "runner.start", run_at(3),
                                    {"profile_id": profile, "text": "Tidy the notes."})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["status"], "completed", reply)
        entry = reply["result"]["schedule"]
        self.assertEqual(entry["status"], "pending")
        self.assertEqual(entry["request_id"], "schedule:" + entry["id"])
        self.assertTrue(entry["run_at"].endswith("Z") and len(entry["run_at"]) == 27, entry)

        deadline = time.monotonic() + POLL_TIMEOUT
        while True:
            current = [e for e in self.entries(server, admin) if e["id"] == entry["id"]][0]
            if current["status"] not in ("pending", "claimed") or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(current["status"], "dispatched", current)
        self.assertEqual(current["execution_status"], "completed")
        self.assertEqual(current["last_run_at"], entry["run_at"])
        job_id = current["last_job_id"]
        job = self.poll(server, admin, job_id, "response_received")
        self.assertEqual(job["owner"], "user")
        self.assertEqual(job["profile_id"], profile)

        status, stored = server.call("GET", "/api/executions/schedule:" + entry["id"], admin)
        self.assertEqual(status, 200, stored)
        self.assertEqual(stored["status"], "completed", stored)
        self.assertEqual(stored["result"]["id"], job_id)

        # Done once, never again.
        time.sleep(1.5)
        again = [e for e in self.entries(server, admin) if e["id"] == entry["id"]][0]
        self.assertEqual(again["status"], "dispatched")
        self.assertEqual(again["last_job_id"], job_id)

    def test_switches_and_owners(self):
        server = self.server()
        admin = server.token()
        agent = server.enrol("Planner")["token"]

        # Scheduling a power action needs the system-actions switch; waking the screen does not.
        status, reply = self.create(server, admin, "power.sleep", run_at(10), {})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["status"], "failed", reply)
        self.assertEqual(reply["error"]["code"], "system_actions_disabled")
        self.assertEqual(reply["error"]["message"], "Enable global screen and power operations before scheduling.")
        status, reply = self.create(server, admin, "screen.on", run_at(600))
        self.assertEqual(reply["status"], "completed", reply)
        operator_entry = reply["result"]["schedule"]["id"]

        status, reply = self.create(server, agent, "screen.on", run_at(700))
        self.assertEqual(reply["status"], "completed", reply)
        agent_entry = reply["result"]["schedule"]
        self.assertNotEqual(agent_entry["owner_id"], "admin")

        self.assertEqual([e["id"] for e in self.entries(server, agent)], [agent_entry["id"]])
        self.assertEqual([e["id"] for e in self.entries(server, admin)], [operator_entry, agent_entry["id"]])

        status, reply = server.execute(agent, "schedule.cancel", {"id": operator_entry})
        self.assertEqual(reply["status"], "failed", reply)
        self.assertEqual(reply["error"]["code"], "SCHEDULE_NOT_FOUND")
        status, reply = server.execute(agent, "schedule.cancel", {"id": agent_entry["id"]})
        self.assertEqual(reply["status"], "completed", reply)
        self.assertEqual(reply["result"]["schedule"]["status"], "cancelled")

        # A time in another zone is refused by its form.
        status, reply = self.create(server, admin, "screen.on", "2030-01-02T03:04:05+09:00")
        self.assertEqual(reply["error"]["message"], "run_at must be an ISO UTC timestamp ending in Z or +00:00.",
                         reply)

    def test_arguments_keep_the_callers_order(self):
        server = self.server()
        admin = server.token()
        self.assertEqual(server.post("/api/settings", admin, {"enable_system_actions": True})[0], 200)
        cases = [("power.restart", {"force": False, "delay_seconds": 5}),
                 ("runner.start", {"text": "Tidy the notes.", "profile_id": "notes"})]
        for action, args in cases:
            with self.subTest(action=action):
                status, reply = self.create(server, admin, action, run_at(600), args)
                self.assertEqual((status, reply["status"]), (200, "completed"), reply)
                entry = reply["result"]["schedule"]
                self.assertEqual(list(entry["args"].items()), list(args.items()))
                [listed] = [e for e in self.entries(server, admin) if e["id"] == entry["id"]]
                self.assertEqual(list(listed["args"].items()), list(args.items()))


if __name__ == "__main__":
    blackbox.main()
