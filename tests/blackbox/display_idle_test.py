#!/usr/bin/env python3
"""Runs the built talvex-server on a simulated PC and drives the display idle policy and the
monitor names through /api/execute: screen.off and screen.keep_on read back from the simulated
power scheme's journal, a scheme switched mid-request, the idle status in /api/capabilities,
and monitor.list names after talvex-sim target changes.

Needs TALVEX_BIN_DIR (the build's bin folder, holding talvex-server and talvex-sim).
"""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

BALANCED = "381b4222-f694-41f0-9685-ff5bb260df2e"
OTHER = "a1841308-3541-4fab-bc81-f71556f20b4a"


class DisplayIdleThroughTheApi(blackbox.SimulatedServerCase):
    server_args = ("--enable-system-actions",)

    def changes(self):
        """The journalled writes and re-applies of the power scheme, in order."""
        out = []
        for entry in self.server.pc.journal():
            if entry["call"].startswith("PowerWrite"):
                out.append("%s:%s=%d" % (entry["setting"], entry["source"], entry["value"]))
            elif entry["call"] in ("PowerSetActiveScheme", "SetThreadExecutionState"):
                out.append(entry["call"])
        return out

    def test_screen_off_again_and_keep_on(self):
        reply = self.execute("screen.off")
        self.assertEqual(reply["status"], "completed", reply)
        result = reply["result"]
        self.assertEqual((result["mode"], result["timeout_seconds"], result["already_configured"]),
                         ("windows_idle", 300, False))
        self.assertEqual(result["previous"]["display_timeout_seconds"], {"ac": 600, "dc": 300})
        self.assertEqual(result["current"]["sleep_timeout_seconds"], {"ac": 0, "dc": 0})
        self.assertEqual(self.changes(), [
            "SetThreadExecutionState", "display:ac=300", "sleep:ac=0", "sleep:dc=0",
            "unattended:ac=0", "unattended:dc=0", "PowerSetActiveScheme"])

        self.server.sim("journal", "--clear")
        again = self.execute("screen.off")["result"]
        self.assertIs(again["already_configured"], True)
        self.assertEqual(self.changes(), ["SetThreadExecutionState"])

        self.server.sim("journal", "--clear")
        never = self.execute("screen.keep_on")["result"]
        self.assertEqual((never["mode"], never["timeout_seconds"]), ("windows_never", 0))
        self.assertEqual(self.changes(), [
            "SetThreadExecutionState", "display:ac=0", "display:dc=0", "PowerSetActiveScheme"])

        status, caps = self.server.call("GET", "/api/capabilities", self.token)
        self.assertEqual(status, 200, caps)
        idle = caps["screen_idle_status"]
        self.assertIs(idle["supported"], True)
        self.assertIs(idle["configured_never"], True)
        self.assertEqual((idle["mode"], idle["timeout_seconds"]), ("windows_idle", 300))
        self.assertEqual(idle["active_scheme"], BALANCED)

    def test_a_scheme_switched_mid_request_fails_with_its_details(self):
        self.server.sim("scheme", "add", OTHER)
        self.server.sim("scheme", "set", "display", "ac", "900", "--scheme", OTHER)
        self.server.sim("scheme", "activate", OTHER, "--at-call", "PowerWriteACValueIndex", "--nth", "2")
        reply = self.execute("screen.off")
        self.assertEqual(reply["status"], "failed", reply)
        error = reply["error"]
        self.assertEqual(error["code"], "DISPLAY_IDLE_SCHEME_CHANGED", error)
        details = error["details"]
        self.assertEqual(details["native_details"], {"expected_scheme": BALANCED, "actual_scheme": OTHER})
        self.assertEqual(details["rollback"]["restored_sources"], ["sleep:ac", "display:ac"])
        self.assertIs(details["rollback"]["rollback_applied_to_active_scheme"], False)
        state = self.server.sim("show")
        self.assertIn('"active": "%s"' % OTHER, state)

    def test_a_value_windows_does_not_keep_fails_verification(self):
        self.server.sim("scheme", "retain", "sleep:dc", "off")
        reply = self.execute("screen.keep_on")
        self.assertEqual(reply["status"], "failed", reply)
        self.assertEqual(reply["error"]["code"], "DISPLAY_IDLE_VERIFY_FAILED", reply)
        self.assertEqual(reply["error"]["details"]["cause"]["message"],
                         "Windows did not retain the requested disabled normal and unattended "
                         "idle-sleep timeouts.")


class MonitorNamesThroughTheApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = blackbox.Server()
        cls.addClassCleanup(cls.server.stop)
        cls.server.sim("reset")
        cls.server.start()
        cls.token = cls.server.token()

    def monitors(self):
        status, reply = self.server.execute(self.token, "monitor.list")
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["status"], "completed", reply)
        return {m["id"]: m for m in reply["result"]["monitors"]}

    def test_names_follow_the_display_targets(self):
        path = "\\\\?\\DISPLAY#DEL41B8#5&2&0&UID4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"
        self.server.sim("target", "clear", "1")
        self.server.sim("target", "add", "1", "--name", "DELL U2720Q", "--path", path)
        one = self.monitors()["\\\\.\\DISPLAY1"]
        self.assertEqual((one["name"], one["friendly_name"], one["friendly_name_source"]),
                         ("Generic PnP Monitor", "DELL U2720Q", "displayconfig_target_name"))
        self.assertEqual((one["edid_name"], one["edid_name_index"]), ("DELL U2720Q", 1))
        self.assertEqual(one["identity_key"],
                         "ccd_" + hashlib.sha256(path.lower().encode()).hexdigest())

        self.server.sim("target", "add", "1", "--name", "LG 27UL850", "--path", "\\\\?\\DISPLAY#GSM#1",
                        "--no-edid")
        clone = self.monitors()["\\\\.\\DISPLAY1"]
        self.assertIs(clone["friendly_name_ambiguous"], True)
        self.assertEqual(clone["friendly_name"], "Generic PnP Monitor")
        self.assertEqual(clone["friendly_name_candidates"], ["DELL U2720Q", "LG 27UL850"])
        self.assertIsNone(clone["identity_key"])

        self.server.sim("target", "clear", "1")
        bare = self.monitors()["\\\\.\\DISPLAY1"]
        self.assertEqual((bare["display_target_count"], bare["friendly_name"]), (0, "Generic PnP Monitor"))


if __name__ == "__main__":
    blackbox.main()
