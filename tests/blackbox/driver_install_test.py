#!/usr/bin/env python3
"""Runs the built talvex-server on a simulated PC and lets its driver jobs start the real
elevated helper (`talvex --driver-helper`) through the simulated administrator confirmation:
driver.install {"count": 2} ends "succeeded" with the exact install result, the two outputs it
attaches are in the monitor list and captured pixel for pixel, and driver.uninstall removes
them again; a second install changes nothing; a management mutex held elsewhere refuses the job
at once; an elevation under another account or without administrator rights changes nothing;
add-mode waits out a device that is absent after its restart, and rolls back when it comes
back under another id.

Needs TALVEX_BIN_DIR (the build's bin folder, holding talvex-server, talvex and talvex-sim).
"""

import fcntl
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import native_display_test  # noqa: E402  (its capture check)

FIRST = "\\\\.\\DISPLAY11"
SECOND = "\\\\.\\DISPLAY12"
DEVICE = "ROOT\\MTTVDD\\0000"
INSTALLED = {"installed": True, "changed": True, "requires_reboot": False, "configured_count": 2,
             "configuration_applied": True, "output_count_verified": False}
MODE = {"width": 3440, "height": 1440, "refresh_hz": 100}


class DriverInstall(blackbox.DriverJobCase):
    id_prefix = "di-"

    def monitors(self):
        return {m["id"]: m for m in self.completed("monitor.list")["monitors"]}

    def assert_captured(self, monitor):
        native_display_test.NativeBackEnd.assert_captured(self, monitor)

    def install(self, count=2):
        job = self.run_job("driver.install", {"count": count})
        self.assertEqual(job["status"], "succeeded", job)
        return job

    def test_install_attaches_captured_outputs_and_uninstall_removes_them(self):
        self.start()
        before = set(self.monitors())
        job = self.install()
        self.assertEqual(job["action"], "driver.install")
        self.assertEqual(job["result"], INSTALLED)

        status = self.completed("driver.status")
        self.assertEqual((status["installed"], status["state"], status["configured_count"]), (True, "active", 2))
        self.assertEqual([o["id"] for o in status["outputs"]], [FIRST, SECOND])
        monitors = self.monitors()
        self.assertEqual(set(monitors) - before, {FIRST, SECOND})
        for monitor_id in (FIRST, SECOND):
            self.assert_captured(monitors[monitor_id])

        # What the helper did on the machine, in order.
        calls = [(e["call"], e.get("args", [None])[0]) for e in self.server.pc.journal()
                 if e["call"] in ("CreateMutexW", "powershell", "pnputil", "SetupDiCallClassInstaller",
                                  "RegSetValueExW")]
        self.assertEqual(calls, [("CreateMutexW", None), ("powershell", "-NoProfile"), ("powershell", "-NoProfile"),
                                 ("RegSetValueExW", None), ("pnputil", "/add-driver"),
                                 ("SetupDiCallClassInstaller", None), ("pnputil", "/add-driver")])
        [created] = self.server.pc.journal("SetupDiCallClassInstaller")
        self.assertEqual(created["instance_id"], DEVICE)
        [vddpath] = self.server.pc.journal("RegSetValueExW")
        self.assertEqual((vddpath["name"], vddpath["key"].lower()),
                         ("VDDPATH", "hkey_local_machine\\software\\mikethetech\\virtualdisplaydriver"))
        # The helper's result stays where the job read it.
        self.assertTrue(os.path.isfile(os.path.join(self.job_folder(), job["id"] + ".json")))

        gone = self.run_job("driver.uninstall")
        self.assertEqual(gone["status"], "succeeded", gone)
        self.assertEqual(gone["result"], {"installed": False, "changed": True, "requires_reboot": False,
                                          "topology_changed": True})
        self.assertEqual(set(self.monitors()), before)
        status = self.completed("driver.status")
        self.assertEqual((status["installed"], status["outputs"]), (False, []))

    def test_a_second_install_changes_nothing(self):
        self.start()
        self.install()
        self.server.sim("journal", "--clear")
        again = self.install(count=3)
        self.assertEqual(again["result"], {"installed": True, "changed": False, "requires_reboot": False,
                                           "configured_count": 2})
        self.assertEqual(self.server.pc.journal("pnputil"), [])
        self.assertEqual(self.server.pc.journal("RegSetValueExW"), [])

    def test_a_held_management_mutex_refuses_the_job_at_once(self):
        lock = os.path.join(self.server.pc.path, "kernel", "Global", "Talvex.MttVDD.Management.v1.lock")
        os.makedirs(os.path.dirname(lock), exist_ok=True)
        with open(lock, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.start()
            job = self.run_job("driver.install", {"count": 2})
        self.assertEqual(job["status"], "failed", job)
        self.assertEqual(job["error"], {"code": "DRIVER_BUSY", "message": "다른 드라이버 작업이 진행 중입니다."})
        self.assertEqual(self.server.pc.journal("pnputil"), [])

    def test_refused_elevations_leave_the_machine_alone(self):
        # (uac mode, admin mode, the job's error code)
        cases = [("other-account", "elevated-only", "HELPER_RESULT_MISSING"),
                 ("approve", "never", "ADMIN_REQUIRED")]
        self.start()
        for uac, admin, code in cases:
            with self.subTest(uac=uac, admin=admin):
                self.server.sim("uac", uac)
                self.server.sim("admin", admin)
                self.server.sim("journal", "--clear")
                job = self.run_job("driver.install", {"count": 2})
                self.assertEqual(job["status"], "failed", job)
                self.assertEqual(job["error"]["code"], code)
                self.assertEqual(self.server.pc.journal("pnputil"), [])
                self.assertEqual(self.server.pc.journal("RegSetValueExW"), [])
                result = os.path.join(self.job_folder(), job["id"] + ".json")
                # Another account's helper cannot write into this account's job folder.
                self.assertEqual(os.path.exists(result), code != "HELPER_RESULT_MISSING")
        self.assertEqual(self.completed("driver.status")["installed"], False)

    def test_add_mode_waits_for_the_restarted_device(self):
        self.start()
        self.install()
        self.server.sim("restart-delay", "1.5")
        job = self.run_job("driver.add_mode", MODE)
        self.assertEqual(job["status"], "succeeded", job)
        self.assertEqual((job["result"]["changed"], job["result"]["mode_catalog_verified"]), (True, True))
        # The device was away for 1.5 s and the helper kept looking for it.
        self.assertGreaterEqual(job["completed_at"] - job["started_at"], 1.5)
        [restart] = self.server.pc.journal("pnputil")[-1:]
        self.assertEqual(restart["args"], ["/restart-device", DEVICE])

    def test_add_mode_rolls_back_when_the_device_comes_back_renamed(self):
        self.start()
        self.install()
        self.server.sim("restart-id", "ROOT\\MTTVDD\\0009")
        job = self.run_job("driver.add_mode", MODE)
        self.assertEqual(job["status"], "failed", job)
        self.assertEqual(job["error"]["code"], "DEVICE_ID_MISMATCH")
        rollback = job["error"]["details"]["rollback"]
        self.assertEqual((rollback["xml_restored"], rollback["error_code"]), (True, "DEVICE_ID_MISMATCH"))


if __name__ == "__main__":
    blackbox.main(needs=("talvex-server", "talvex", "talvex-sim"))
