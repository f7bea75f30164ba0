#!/usr/bin/env python3
"""Agent jobs through /api/collaboration: the operator configures a runner profile, callers
start jobs of the outside tool (tools/fake-codex standing in for `codex`), each caller sees only
its own jobs, answers are recorded and replayed from the collaboration ledger."""

import json
import os
import shutil
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

POLL_TIMEOUT = 20.0


class CollaborationRunnerTest(unittest.TestCase):
    def server(self, **codex):
        root = blackbox.temp_dir("collaboration")
        self.addCleanup(shutil.rmtree, root, True)
        self.work = os.path.join(root, "work")
        os.makedirs(self.work)
        self.codex_log = os.path.join(root, "codex.jsonl")
        env = blackbox.fake_codex_env(root, log=self.codex_log, **codex)
        server = blackbox.Server(env=env)
        self.addCleanup(server.stop)
        self.addCleanup(self.end_tools)
        server.start()
        return server

    def end_tools(self):
        """Tools still sleeping when the test ends are ended by their pid."""
        if not os.path.exists(self.codex_log):
            return
        with open(self.codex_log, encoding="utf-8") as log:
            pids = [json.loads(line)["pid"] for line in log]
        for pid in pids:
            # Only while the pid is still that tool: a finished one's pid may be someone else's.
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                    if b"fake-codex" not in cmdline.read():
                        continue
                os.kill(pid, signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError):
                pass

    def configure(self, server, admin):
        status, reply = server.collaborate(admin, "runner.configure",
                                           {"name": "Work", "cwd": self.work, "sandbox": "read-only"})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["status"], "completed", reply)
        return reply["result"]["profile_id"]

    def job(self, server, token, job_id):
        status, reply = server.collaborate(token, "runner.job", {"job_id": job_id})
        self.assertEqual(status, 200, reply)
        return reply["result"]

    def poll(self, server, token, job_id, wanted):
        deadline = time.monotonic() + POLL_TIMEOUT
        while True:
            job = self.job(server, token, job_id)
            if job["status"] == wanted or time.monotonic() > deadline:
                return job
            time.sleep(0.05)

    def wait_for_tool(self):
        deadline = time.monotonic() + POLL_TIMEOUT
        while time.monotonic() < deadline:
            if os.path.exists(self.codex_log) and os.path.getsize(self.codex_log) > 0:
                return
            time.sleep(0.05)
        self.fail("the tool was not started")

    def test_agent_job_runs_to_its_response_and_replays_from_the_ledger(self):
        server = self.server(result="all done")
        admin = server.token()
        agent = server.enrol("Helper")["token"]
        other = server.enrol("Other")["token"]
        profile = self.configure(server, admin)

        status, profiles = server.collaborate(agent, "runner.profiles", {})
        self.assertEqual(status, 200, profiles)
        self.assertEqual(profiles["status"], "completed")

        status, started = server.collaborate(agent, "runner.start", {"profile_id": profile, "text": "Summarise."},
                                             request_id="start-1")
        self.assertEqual(status, 200, started)
        self.assertEqual(started["status"], "completed", started)
        job_id = started["result"]["id"]

        job = self.poll(server, agent, job_id, "response_received")
        self.assertEqual(job["status"], "response_received", job)
        self.assertEqual(job["result"], "all done")
        with open(self.codex_log, encoding="utf-8") as log:
            runs = [json.loads(line) for line in log]
        self.assertEqual(len(runs), 1)
        self.assertIn("Summarise.", runs[0]["stdin"])

        # Another agent cannot see it; the operator can.
        status, reply = server.collaborate(other, "runner.job", {"job_id": job_id})
        self.assertEqual((status, reply["error"]["code"], reply["error"]["message"]),
                         (400, "NOT_FOUND", "Job not found for this actor."))
        self.assertEqual(self.job(server, admin, job_id)["status"], "response_received")

        # The replay answers the recorded start and starts no second tool.
        status, replay = server.collaborate(agent, "runner.start", {"profile_id": profile, "text": "Summarise."},
                                            request_id="start-1")
        self.assertEqual((status, replay), (200, started))
        status, conflict = server.collaborate(agent, "runner.start", {"profile_id": profile, "text": "Other."},
                                              request_id="start-1")
        self.assertEqual((status, conflict["error"]["code"]), (409, "idempotency_conflict"))
        with open(self.codex_log, encoding="utf-8") as log:
            self.assertEqual(len(log.readlines()), 1)

        # The broker answers the request id from the collaboration ledger, for its caller only.
        status, recorded = server.call("GET", "/api/executions/start-1", agent)
        self.assertEqual((status, recorded), (200, started))
        status, _ = server.call("GET", "/api/executions/start-1", other)
        self.assertEqual(status, 404)

        # A request id the broker already holds for /api/execute belongs to "core".
        status, sent = server.execute(agent, "chat.send", {"to": "user", "text": "hello"}, request_id="shared-id")
        self.assertEqual(status, 200, sent)
        status, reply = server.collaborate(agent, "runner.cancel", {"job_id": job_id}, request_id="shared-id")
        self.assertEqual((status, reply["error"]["code"]), (409, "idempotency_conflict"), reply)

        # Agents may not configure runners.
        status, reply = server.collaborate(agent, "runner.configure", {"name": "Mine", "cwd": self.work})
        self.assertEqual((status, reply["error"]["code"]), (403, "forbidden"))

    def test_busy_runner_and_cancel_of_a_sleeping_job(self):
        server = self.server(sleep=60)
        admin = server.token()
        agent = server.enrol("Helper")["token"]
        profile = self.configure(server, admin)

        status, started = server.collaborate(agent, "runner.start", {"profile_id": profile, "text": "Wait."})
        self.assertEqual((status, started["status"]), (200, "completed"), started)
        job_id = started["result"]["id"]
        self.wait_for_tool()
        self.assertEqual(self.poll(server, agent, job_id, "running")["status"], "running")

        status, busy = server.collaborate(agent, "runner.start", {"profile_id": profile, "text": "Again."})
        self.assertEqual(status, 200)
        self.assertEqual((busy["status"], busy["error"]["code"]), ("failed", "RUNNER_BUSY"), busy)

        status, cancelled = server.collaborate(agent, "runner.cancel", {"job_id": job_id})
        self.assertEqual((status, cancelled["status"]), (200, "completed"), cancelled)
        self.assertEqual(self.poll(server, agent, job_id, "uncertain")["status"], "uncertain")

        # The uncertain job keeps the profile blocked.
        status, busy = server.collaborate(agent, "runner.start", {"profile_id": profile, "text": "Again."})
        self.assertEqual(busy["error"]["code"], "RUNNER_BUSY", busy)


if __name__ == "__main__":
    blackbox.main()
