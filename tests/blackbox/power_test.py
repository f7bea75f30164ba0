#!/usr/bin/env python3
"""Runs the built talvex-server on a simulated PC and drives screen.on and the system power
requests through /api/execute: the display-on command read back from the journal, shutdown,
restart, cancel and sleep, a missing shutdown privilege, and a display call that hangs.

Needs TALVEX_BIN_DIR (the build's bin folder, holding talvex-server and talvex-sim).
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

DISPLAY_CALLS = ("GetModuleHandleW", "CreateWindowExW", "DefWindowProcW", "DestroyWindow",
                 "SetThreadExecutionState")
POWER_CALLS = ("OpenProcessToken", "LookupPrivilegeValueW", "AdjustTokenPrivileges",
               "SetSuspendState", "InitiateSystemShutdownExW", "AbortSystemShutdownW",
               "CloseHandle")


class PowerServer(blackbox.SimulatedServerCase):
    server_args = ("--enable-system-actions",)

    def calls(self, names):
        return [e["call"] for e in self.server.pc.journal() if e["call"] in names]

    def entry(self, call):
        found = [e for e in self.server.pc.journal() if e["call"] == call]
        self.assertTrue(found, call)
        return found[-1]

    def shutdown_state(self):
        return json.loads(self.server.sim("power", "show"))["shutdown"]["state"]


class ScreenOnWithTheSwitchOff(PowerServer):
    server_args = ()

    def test_screen_on_sends_the_command_in_order(self):
        reply = self.execute("screen.on")
        self.assertEqual(reply["status"], "completed", reply)
        result = reply["result"]
        self.assertEqual((result["dispatched"], result["os_dispatched"], result["state_verified"]),
                         (True, True, False))
        self.assertEqual((result["display_state"], result["display_state_source"]), ("unknown", "none"))
        self.assertIs(result["stale_for_request"], True)
        self.assertEqual(result["recovery"]["status"], "wake_requested")
        self.assertIn("확인되지 않음", result["summary_ko"])
        self.assertEqual(self.calls(DISPLAY_CALLS), list(DISPLAY_CALLS))
        self.assertEqual(self.entry("CreateWindowExW")["class"], "STATIC")
        command = self.entry("DefWindowProcW")
        self.assertEqual((command["message"], command["wparam"], command["lparam"]), (274, 61808, -1))
        self.assertEqual(self.entry("SetThreadExecutionState")["flags"], 2)

        # The controller's state is in the capabilities once it exists.
        status, caps = self.server.call("GET", "/api/capabilities", self.token)
        self.assertEqual(status, 200, caps)
        self.assertIn("wake_requested", json.dumps(caps))

    def test_the_switch_still_refuses_sleep(self):
        reply = self.execute("power.sleep")
        self.assertEqual(reply["status"], "failed", reply)
        self.assertEqual(self.calls(POWER_CALLS), [])


class SystemPowerRequests(PowerServer):
    def test_shutdown_pending_then_cancelled_twice(self):
        reply = self.execute("power.shutdown", {"delay_seconds": 60})
        self.assertEqual(reply["status"], "completed", reply)
        result = reply["result"]
        self.assertEqual((result["delay_seconds"], result["cancellation_window_seconds"], result["force"]),
                         (60, 60, False))
        self.assertEqual(result["native_api"], "InitiateSystemShutdownExW")
        sent = self.entry("InitiateSystemShutdownExW")
        self.assertEqual((sent["timeout"], sent["force"], sent["reboot"], sent["message"], sent["reason"]),
                         (60, False, False, "Talvex 전원 요청", 0x80040000))
        self.assertEqual(self.shutdown_state(), "pending")

        again = self.execute("power.restart", {"delay_seconds": 30})
        self.assertEqual(again["status"], "failed", again)
        self.assertEqual(again["error"]["code"], "POWER_ALREADY_PENDING", again)
        self.assertEqual(again["error"]["details"], {"win32_error": 1115, "os_dispatched": False}, again)

        cancel = self.execute("power.cancel")["result"]
        self.assertEqual((cancel["cancelled"], cancel["nothing_pending"], cancel["win32_error"]),
                         (True, False, 0))
        self.assertEqual(self.shutdown_state(), "idle")
        second = self.execute("power.cancel")
        self.assertEqual(second["status"], "completed", second)
        self.assertEqual((second["result"]["dispatched"], second["result"]["nothing_pending"],
                          second["result"]["win32_error"]), (False, True, 1116))
        self.assertEqual(self.calls(("OpenProcessToken",)), ["OpenProcessToken"] * 4)
        self.assertEqual(self.calls(("CloseHandle",)), ["CloseHandle"] * 4)

    def test_sleep(self):
        reply = self.execute("power.sleep")
        self.assertEqual(reply["status"], "completed", reply)
        self.assertEqual(reply["result"], {"action": "power.sleep", "dispatched": True, "state_verified": False})
        sleep = self.entry("SetSuspendState")
        self.assertEqual((sleep["hibernate"], sleep["force"], sleep["wakeup_events_disabled"]),
                         (False, False, False))

    def test_no_privilege_initiates_nothing(self):
        self.server.sim("power", "privilege", "missing")
        for action in ("power.shutdown", "power.sleep"):
            reply = self.execute(action)
            self.assertEqual(reply["status"], "failed", reply)
            self.assertEqual(reply["error"]["code"], "PERMISSION_DENIED", reply)
            self.assertEqual(reply["error"]["message"],
                             "The current Windows account does not have the shutdown privilege.")
        self.assertEqual(self.calls(("InitiateSystemShutdownExW", "SetSuspendState")), [])
        self.assertEqual(self.shutdown_state(), "idle")


class HungDisplayCall(PowerServer):
    def test_hang_gives_wake_failed_then_busy_for_sleep(self):
        # The wake waits 3 s for the display call. The call hangs far longer than that, so a
        # bound well above 3 s still fails a wake that waited for the call to return, and the
        # sleep request below still finds the call running.
        self.server.sim("fault", "set", "DefWindowProcW", "--at", "1", "--hang-ms", "60000")
        started = time.monotonic()
        reply = self.execute("screen.on")
        elapsed = time.monotonic() - started
        self.assertEqual(reply["status"], "failed", reply)
        self.assertEqual(reply["error"]["code"], "DISPLAY_WAKE_FAILED", reply)
        self.assertEqual(reply["error"]["message"], "One or more display recovery requests failed.")
        self.assertGreaterEqual(elapsed, 2.9)
        self.assertLess(elapsed, 20)

        sleep = self.execute("power.sleep")
        self.assertEqual(sleep["status"], "failed", sleep)
        self.assertEqual(sleep["error"]["code"], "DISPLAY_NATIVE_BUSY", sleep)
        self.assertEqual(sleep["error"]["message"],
                         "A native display operation is still running; the system power request was not prepared.")
        self.assertEqual(self.calls(("SetSuspendState", "OpenProcessToken")), [])


if __name__ == "__main__":
    blackbox.main(needs=("talvex-server", "talvex-sim"))
