#!/usr/bin/env python3
"""Runs the built `talvex` with its notification icon on the simulated PC: registration
retries, Explorer restarts, the chat balloon, display-state notifications, and the two ways
out (the exit menu item and SIGTERM), read back from /api and the simulated PC's journal."""

import os
import shutil
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
from blackbox import eventually, free_port  # noqa: E402

TALVEX = blackbox.executable("talvex")
TRAY_MESSAGE = 32769
WM_CONTEXTMENU = 0x007B
MENU_EXIT = 1002
NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_SETVERSION = 0, 1, 2, 4
TOOLTIP = "Talvex 실행 중 · 127.0.0.1:%d\n두 번 클릭하여 프로그램 열기"
REGISTERED = {"mode": "tray", "icon_registered": True, "version": 4}


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.temp = blackbox.temp_dir("tray")
        self.addCleanup(shutil.rmtree, self.temp, ignore_errors=True)
        self.pc = blackbox.SimulatedPc(os.path.join(self.temp, "pc"))
        self.pc.sim("reset")
        self.data = os.path.join(self.temp, "data")
        self.port = free_port()

    def start(self, port=None):
        port = port or self.port
        launcher = blackbox.Process([TALVEX, "--port", str(port), "--data-dir", self.data],
                                    env=self.pc.env())
        self.addCleanup(launcher.stop)
        launcher.wait_healthy(port)
        with open(os.path.join(self.data, "admin-token.txt"), encoding="utf-8") as f:
            self.token = f.read().strip()
        return launcher

    def get(self, path):
        status, body = blackbox.call(self.port, "GET", path, self.token)
        self.assertEqual(status, 200, body)
        return body

    def launcher_status(self):
        return self.get("/api/state")["launcher"]

    def notify_calls(self):
        return [c for c in self.pc.journal() if c["call"] == "Shell_NotifyIconW"]

    def operations(self):
        return [c["dwMessage"] for c in self.notify_calls()]

    def assert_orderly_end(self, result):
        code, _, err = result
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.operations()[-1], NIM_DELETE)
        # The data directory lock went with the process: a new run takes the same folder.
        again = self.start(free_port())
        self.assertEqual(again.stop()[0], 0)

    def test_failed_registrations_stay_pending_then_version_four_and_taskbar_restart(self):
        self.pc.sim("fault", "set", "Shell_NotifyIconW", "--at", "1", "--error", "1460", "--times", "3")
        launcher = self.start()
        # The first record (before the first try) has no error yet.
        pending = eventually(lambda: (lambda s: s if s and "error_code" in s else None)(self.launcher_status()), 5)
        self.assertIsNotNone(pending)
        self.assertEqual(pending["error_code"], "TRAY_REGISTRATION_PENDING")
        self.assertTrue(pending["service_running"])
        self.assertTrue(pending["retry_scheduled"])
        self.assertIn(pending["registration_failures"], (1, 2, 3))
        # Retries every second: the fourth NIM_ADD succeeds, some 3 s in.
        self.assertEqual(eventually(lambda: self.launcher_status() == REGISTERED, 30), True)
        calls = self.notify_calls()
        self.assertEqual([c["dwMessage"] for c in calls], [NIM_ADD] * 4 + [NIM_SETVERSION])
        self.assertEqual(calls[-1]["uVersion"], 4)
        self.assertEqual(calls[-1]["uFlags"], 135)
        self.assertEqual(calls[-1]["uCallbackMessage"], TRAY_MESSAGE)
        self.assertEqual(calls[-1]["szTip"], TOOLTIP % self.port)
        retries = [c["ms"] for c in self.pc.journal() if c["call"] == "SetTimer" and c["id"] == 100]
        self.assertEqual(retries, [1000] * 3)

        # Explorer restarted: the icon is registered again.
        self.pc.sim("tray", "post", "TaskbarCreated")
        self.assertTrue(eventually(lambda: self.operations().count(NIM_SETVERSION) == 2, 5))
        self.assertTrue(eventually(lambda: self.launcher_status() == REGISTERED, 5))
        self.assert_orderly_end(launcher.stop())

    def test_balloon_after_a_message_to_the_operator_never_on_the_first_poll(self):
        launcher = self.start()
        agent_status, agent = self.enrol("Alpha")
        self.assertEqual(agent_status, 200, agent)
        # Several chat polls pass without a balloon: the first one only set the baseline.
        self.assertTrue(eventually(
            lambda: sum(1 for c in self.pc.journal() if c["call"] == "SetTimer" and c["id"] == 101), 5))
        time.sleep(1.5)
        self.assertNotIn(NIM_MODIFY, self.operations())
        status, sent = blackbox.call(self.port, "POST", "/api/chat/send", agent["token"],
                                     {"to": "user", "text": "secret build result", "request_id": "m1"})
        self.assertEqual(status, 200, sent)
        # The next chat poll (every second) shows the balloon.
        self.assertTrue(eventually(lambda: NIM_MODIFY in self.operations(), 20))
        balloons = [c for c in self.notify_calls() if c["dwMessage"] == NIM_MODIFY]
        self.assertEqual(len(balloons), 1)
        self.assertEqual(balloons[0]["szInfoTitle"], "Talvex · 새 메시지")
        self.assertEqual(balloons[0]["szInfo"], "나에게 온 새 메시지가 있습니다. 프로그램의 채팅에서 확인하세요.")
        self.assertEqual((balloons[0]["uFlags"], balloons[0]["dwInfoFlags"]), (16, 145))
        for field in ("szInfoTitle", "szInfo", "szTip"):
            self.assertNotIn("secret", balloons[0][field])
            self.assertNotIn("Alpha", balloons[0][field])
        self.assert_orderly_end(launcher.stop())

    def enrol(self, name):
        return blackbox.call(self.port, "POST", "/api/agents", self.token, {"name": name, "provider": "test"})

    def test_session_display_notification_reaches_the_capabilities(self):
        launcher = self.start()
        self.pc.sim("tray", "power-setting", "session", "0", "--length", "5")
        self.pc.sim("tray", "power-setting", "console", "2")
        power = eventually(lambda: (lambda p: p if p["console_display_state"] == "dimmed" else None)(
            self.get("/api/capabilities")["screen_power"]), 5)
        self.assertIsNotNone(power)
        # The wrong length was ignored; a well-formed one arrives.
        self.assertEqual(power["session_display_state"], "unknown")
        self.pc.sim("tray", "power-setting", "session", "0")
        self.assertTrue(eventually(
            lambda: self.get("/api/capabilities")["screen_power"]["session_display_state"] == "off", 5))
        self.assert_orderly_end(launcher.stop())

    def test_exit_menu_item_and_sigterm_end_in_order(self):
        for how in ("menu", "SIGTERM", "SIGINT"):
            with self.subTest(how=how):
                self.pc.sim("journal", "--clear")
                launcher = self.start()
                self.assertTrue(eventually(lambda: NIM_SETVERSION in self.operations(), 5))
                if how == "menu":
                    self.pc.sim("tray", "menu-choice", str(MENU_EXIT))
                    self.pc.sim("tray", "post", str(TRAY_MESSAGE),
                                "--lparam", str((1 << 16) | WM_CONTEXTMENU))
                    result = launcher.wait_exit()
                    menus = [c for c in self.pc.journal() if c["call"] == "TrackPopupMenuEx"]
                    self.assertEqual(menus[0]["flags"], 386)
                    self.assertEqual(menus[0]["items"][-1], "종료")
                else:
                    result = launcher.stop(getattr(signal, how))
                self.assert_orderly_end(result)
                calls = [c["call"] for c in self.pc.journal()]
                self.assertIn("UnregisterPowerSettingNotification", calls)


if __name__ == "__main__":
    blackbox.main(needs=("talvex", "talvex-sim"))
