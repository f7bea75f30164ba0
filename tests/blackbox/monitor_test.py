#!/usr/bin/env python3
"""Runs the built talvex-server on a simulated PC, installs the stand-in virtual display driver
with two outputs through driver.install (the elevated helper approved on the simulated PC) and
drives the monitor service through /api/execute and talvex-sim: a guarded
mode change of a captured virtual output with its result fields, the old frame reported as
"display_mode_changed" and the saved preference file; an unconfirmed refresh rate rolled back
to the unchanged mode; mode actions refused while a driver job waits for the administrator
confirmation while renaming still works; an agent's rebind refused; and the restore worker
re-applying a saved mode after an out-of-band change, with its audit event.

Needs TALVEX_BIN_DIR (the build's bin folder, holding talvex-server, talvex and talvex-sim).
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

VIRTUAL = "\\\\.\\DISPLAY11"
MODE_720 = {"width": 1280, "height": 720, "refresh_hz": 60, "orientation": "landscape"}


class MonitorService(blackbox.OperatorActionCase):
    id_prefix = "ms-"

    def install(self):
        """Starts the server and installs the driver with two outputs through its helper."""
        self.start()
        self.completed("driver.install", {"count": 2})
        self.wait_until_idle()
        job = self.completed("driver.status")["job"]
        self.assertEqual((job["action"], job["status"]), ("driver.install", "succeeded"), job)

    def wait_until_idle(self):
        idle = blackbox.eventually(
            lambda: self.completed("driver.status")["job"]["status"] not in ("pending_uac", "running"))
        self.assertTrue(idle, self.completed("driver.status")["job"])

    def output(self, monitor_id=VIRTUAL):
        return {o["id"]: o for o in self.completed("driver.status")["outputs"]}[monitor_id]

    def preferences_file(self):
        with open(os.path.join(self.server.data_dir, "monitor-preferences.json"), encoding="utf-8") as f:
            return json.load(f)

    def events(self):
        status, state = self.server.call("GET", "/api/state", self.admin)
        self.assertEqual(status, 200, state)
        return [(e["kind"], e["message"]) for e in state["events"]]

    def test_a_mode_change_invalidates_the_frames_and_saves_the_mode(self):
        self.install()
        frame = self.completed("screen.capture", {"monitor_id": VIRTUAL})["frame_id"]
        result = self.completed("monitor.set_mode", {"monitor_id": VIRTUAL, "width": 1280, "height": 720})
        self.assertEqual((result["monitor_id"], result["changed"], result["verified"]), (VIRTUAL, True, True))
        self.assertEqual((result["mode"]["width"], result["mode"]["height"]), (1280, 720))
        self.assertEqual(result["physical_layout_preserved"], True)
        self.assertEqual(result["requires_new_capture"], True)
        self.assertEqual(result["resolution_basis"], "unrotated_driver_mode")
        self.assertEqual(result["resolved_driver_mode"], MODE_720)
        self.assertIsInstance(result["display_topology_hash"], str)
        self.assertEqual(result["native_result"]["api"], "ChangeDisplaySettingsExW")
        self.assertEqual((result["preference_saved"], result["preference"]["saved"]), (True, True))

        verified = self.completed("frame.verify", {"frame_id": frame})
        self.assertEqual((verified["status"], verified["reason"]), ("topology_changed", "display_mode_changed"))

        saved = self.preferences_file()
        self.assertEqual(saved["version"], 1)
        key = result["preference"]["identity_key"]
        self.assertEqual(saved["entries"][key], {"mode": MODE_720, "auto_restore": False})
        listed = {m["id"]: m for m in self.completed("monitor.list")["monitors"]}[VIRTUAL]
        self.assertEqual((listed["is_virtual"], listed["desired_mode"]), (True, MODE_720))
        self.assertEqual(self.output()["current_mode"]["width"], 1280)

    def test_an_unconfirmed_rate_is_rolled_back(self):
        self.install()
        self.server.sim("display-fault", "report-refresh", VIRTUAL, "75")
        reply = self.execute("monitor.set_mode", {"monitor_id": VIRTUAL, "width": 1280, "height": 720})
        self.assertEqual(reply["status"], "failed", reply)
        error = reply["error"]
        self.assertEqual(error["code"], "MODE_STATE_UNCONFIRMED")
        self.assertEqual(error["message"], "가상 화면 변경 검증에 실패했습니다. 복구 결과를 확인하세요.")
        details = error["details"]
        self.assertEqual((details["rollback"]["attempted"], details["rollback"]["verified"]), (True, True))
        self.assertEqual(details["requires_new_capture"], True)
        self.assertEqual(details["apply_return"], 0)
        mode = self.output()["current_mode"]
        self.assertEqual((mode["width"], mode["height"], mode["refresh_hz"]), (1920, 1080, 60))
        self.assertFalse(os.path.exists(os.path.join(self.server.data_dir, "monitor-preferences.json")))

    def test_mode_actions_wait_for_a_driver_job_while_renaming_works(self):
        self.install()
        self.server.sim("uac", "hold")
        self.assertEqual(self.completed("driver.set_count", {"count": 2})["job"]["status"], "pending_uac")
        reply = self.execute("monitor.modes", {"monitor_id": VIRTUAL})
        self.assertEqual(reply["status"], "failed", reply)
        self.assertEqual(reply["error"], {"code": "DRIVER_BUSY",
                                          "message": "가상 드라이버 작업이 끝난 뒤 다시 시도하세요."})
        renamed = self.completed("monitor.rename", {"monitor_id": VIRTUAL, "alias": "오른쪽 (가상)"})
        self.assertEqual((renamed["alias"], renamed["saved"]), ("오른쪽 (가상)", True))
        self.server.sim("uac", "release")
        self.wait_until_idle()
        modes = self.completed("monitor.modes", {"monitor_id": VIRTUAL})
        self.assertIn({"width": 1280, "height": 720, "refresh_hz": 60}, modes["modes"])

    def test_an_agent_cannot_rebind(self):
        self.install()
        agent = self.server.enrol("helper")
        status, reply = self.server.execute(agent["token"], "monitor.rebind",
                                            {"monitor_id": VIRTUAL, "old_identity_key": "ccd_" + "a" * 64})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["error"], {"code": "LOCAL_UI_REQUIRED",
                                          "message": "별칭 재연결은 프로그램 화면에서 직접 선택하세요."})

    def test_the_worker_restores_a_saved_mode_after_an_outside_change(self):
        self.install()
        result = self.completed("monitor.set_mode",
                                {"monitor_id": VIRTUAL, "width": 1280, "height": 720, "auto_restore": True})
        self.assertEqual(result["preference"]["auto_restore"], True)
        self.server.sim("mode", "set", VIRTUAL, "--width", "1920", "--height", "1080")
        self.assertEqual(self.output()["current_mode"]["width"], 1920)
        # The worker wakes every 5 s; a guarded mode change takes well under a second.
        restored = blackbox.eventually(lambda: self.output()["current_mode"]["width"] == 1280, timeout=60)
        self.assertTrue(restored, self.output())
        self.assertIn(("preferred_mode_reapplied", "monitor.set_mode: preferred_mode_reapplied"), self.events())
        status = self.completed("monitor.preferences")["automatic_restore"]
        self.assertEqual(status["last_result"], {"status": "completed", "reason": "preferred_mode_reapplied"})


if __name__ == "__main__":
    blackbox.main(needs=("talvex-server", "talvex", "talvex-sim"))
