#!/usr/bin/env python3
"""Runs the built talvex-server on a simulated PC and drives the virtual display controller
through /api/execute and talvex-sim: the driver status of a fresh data folder, a driver job
held at the administrator confirmation (DRIVER_BUSY meanwhile, the elevated start of the
launcher in the journal), a declined confirmation, an unreadable job file that stands in a
synthetic uncertain job without being rewritten, an unfinished job settled from its helper's
result file at start, and a result file replaced by a link while the helper runs.

Needs TALVEX_BIN_DIR (the build's bin folder, holding talvex-server, talvex and talvex-sim).
"""

import json
import os
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

BUSY = {"code": "DRIVER_BUSY", "message": "진행 중인 드라이버 작업이 있습니다."}
JOB_ID = "5f0c1e2d3a4b5c6d7e8f90a1b2c3d4e5"


class DriverJobs(blackbox.DriverJobCase):
    id_prefix = "vd-"

    def refused(self, action, args=None):
        reply = self.execute(action, args)
        self.assertEqual(reply["status"], "failed", reply)
        return reply["error"]

    def write_job_file(self, text):
        os.makedirs(self.server.data_dir, exist_ok=True)
        path = os.path.join(self.server.data_dir, "driver-job.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_fresh_status(self):
        self.start()
        status = self.completed("driver.status")
        self.assertEqual(status["job"], None)
        self.assertEqual(status["package"], {"available": True, "integrity_verified": True})
        self.assertEqual((status["supported"], status["installed"], status["state"]), (True, False, "none"))
        self.assertEqual((status["release"], status["hardware_id"]), ("25.7.23", "Root\\MttVDD"))
        self.assertEqual((status["configured_count"], status["outputs"]), (None, []))

    def test_held_confirmation_keeps_the_job_busy_until_released(self):
        self.server.sim("uac", "hold")
        self.start()
        accepted = self.completed("driver.install", {"count": 2})
        self.assertEqual(accepted["accepted"], True)
        job = accepted["job"]
        self.assertEqual(job["status"], "pending_uac")
        self.assertEqual(self.refused("driver.install"), BUSY)
        self.assertEqual(self.refused("monitor.enable", {"monitor_id": "\\\\.\\DISPLAY2"}), BUSY)
        self.assertEqual(self.completed("driver.status")["job"]["status"], "pending_uac")

        self.server.sim("uac", "release")
        # Approved: the elevated helper runs the install on the simulated PC.
        done = self.wait_for_job("succeeded", "failed")
        self.assertEqual(done["id"], job["id"])
        self.assertEqual(done["status"], "succeeded", done)
        self.assertIsInstance(done["completed_at"], float)

        [start] = self.server.pc.journal("ShellExecuteExW")
        self.assertEqual(start["verb"], "runas")
        self.assertEqual(start["file"], blackbox.executable("talvex"))
        self.assertEqual(os.path.realpath(start["directory"]), os.path.realpath(blackbox.SHARE_DIR))
        result = os.path.join(self.job_folder(), job["id"] + ".json")
        package = os.path.join(start["directory"], "drivers", "mttvdd")
        self.assertEqual(start["parameters"],
                         "--driver-helper --action install --package %s --result %s --count 2"
                         % (package, result))
        self.assertTrue(os.path.isdir(self.job_folder()))
        processes = json.loads(self.server.sim("show"))["shell"]["processes"]
        self.assertEqual(list(processes.values()), [{"elevated": True, "account": "operator"}])

    def test_a_link_planted_at_the_result_file_is_not_read(self):
        self.server.sim("uac", "hold")
        self.start()
        job = self.completed("driver.install", {"count": 2})["job"]
        # While the confirmation is pending, another program points the result file elsewhere.
        forged = os.path.join(self.server.data_dir, "forged-result.json")
        with open(forged, "w", encoding="utf-8") as f:
            json.dump({"status": "succeeded", "result": {"installed": True, "configured_count": 4}}, f)
        folder = self.job_folder()
        deadline = time.monotonic() + blackbox.IO_TIMEOUT
        while not os.path.isdir(folder) and time.monotonic() < deadline:
            time.sleep(0.05)  # the job thread makes it before it asks for the confirmation
        os.symlink(forged, os.path.join(folder, job["id"] + ".json"))
        self.server.sim("uac", "release")
        done = self.wait_for_job("succeeded", "failed")
        self.assertEqual(done["id"], job["id"])
        self.assertEqual(done["status"], "failed", done)
        self.assertEqual(done["error"]["code"], "HELPER_RESULT_MISSING", done)
        self.assertNotIn("result", done)

    def test_declined_confirmation_cancels_the_job(self):
        self.server.sim("uac", "decline")
        self.start()
        self.completed("driver.set_count", {"count": 3})
        job = self.wait_for_job("cancelled")
        self.assertEqual(job["error"], {"code": "UAC_CANCELLED", "message": "Windows 관리자 확인이 취소되었습니다."})
        with open(os.path.join(self.server.data_dir, "driver-job.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), job)
        # A finished job no longer blocks the next one.
        self.assertEqual(self.completed("driver.uninstall")["accepted"], True)

    def test_unreadable_job_file_stands_in_a_synthetic_uncertain_job(self):
        text = json.dumps({"id": JOB_ID.upper(), "action": "driver.install", "status": "running"})
        path = self.write_job_file(text)
        self.start()
        job = self.completed("driver.status")["job"]
        self.assertEqual(job["status"], "uncertain")
        self.assertNotEqual(job["id"], JOB_ID.upper())
        self.assertEqual(job["error"]["code"], "PREVIOUS_JOB_UNCONFIRMED")
        self.assertEqual(self.refused("driver.install"), BUSY)
        self.assertEqual(self.completed("driver.status")["job"]["id"], job["id"])
        self.assertEqual(self.server.pc.journal("ShellExecuteExW"), [])
        # Stopped, but its folders kept until the clean-up.
        code, _, err = blackbox.Process.stop(self.server)
        self.assertEqual(code, 0, err)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), text.encode())

    def test_fifos_in_a_fresh_data_folder_do_not_hold_the_start(self):
        os.makedirs(self.server.data_dir)
        fifos = [os.path.join(self.server.data_dir, name) for name in ("driver-job.json", "monitor-preferences.json")]
        for fifo in fifos:
            os.mkfifo(fifo, 0o600)
        self.start()
        self.server.wait_healthy(self.server.port)
        job = self.completed("driver.status")["job"]
        self.assertEqual((job["status"], job["error"]["code"]), ("uncertain", "PREVIOUS_JOB_UNCONFIRMED"))
        self.assertEqual(self.refused("driver.install"), BUSY)
        monitors = self.completed("monitor.list")["monitors"]
        self.assertTrue(monitors)
        self.assertEqual({m["preferences_supported"] for m in monitors}, {False})
        for fifo in fifos:
            self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode), fifo)

    def test_a_fifo_at_the_token_file_ends_the_start_at_once(self):
        os.makedirs(self.server.data_dir)
        fifo = os.path.join(self.server.data_dir, "admin-token.txt")
        os.mkfifo(fifo, 0o600)
        blackbox.Process.__init__(self.server, [self.server.exe, "--port", str(self.server.port),
                                                "--data-dir", self.server.data_dir], env=self.server.env)
        try:
            self.server.process.wait(timeout=blackbox.IO_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("talvex-server is still waiting on the FIFO")
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        code, _, err = self.server.stop()
        self.assertEqual(code, 1, err)
        self.assertIn("Cannot start Talvex", err)

    def test_unfinished_job_is_settled_from_its_result_file(self):
        self.write_job_file(json.dumps({"id": JOB_ID, "action": "driver.set_count", "status": "running",
                                        "started_at": 1800000000, "completed_at": None}))
        folder = self.job_folder()
        os.makedirs(folder)
        result = os.path.join(folder, JOB_ID + ".json")
        with open(result, "w", encoding="utf-8") as f:
            json.dump({"status": "succeeded",
                       "result": {"changed": True, "configured_count": 5, "note": "x"}}, f)
        os.utime(result, (1800000100.25, 1800000100.25))
        self.start()
        job = self.completed("driver.status")["job"]
        self.assertEqual(job["status"], "succeeded")
        self.assertEqual(job["completed_at"], 1800000100.25)
        self.assertEqual(job["result"], {"changed": True})
        self.assertNotIn("error", job)
        with open(os.path.join(self.server.data_dir, "driver-job.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), job)


if __name__ == "__main__":
    blackbox.main(needs=("talvex-server", "talvex", "talvex-sim"))
