#!/usr/bin/env python3
"""Runs the built talvex-server on a simulated Windows 11 PC and drives the sign-in
preferences and the Windows Settings pages through their four routes: status, apply with the
backup folder's files, modes and digest checked, a stale replay, restore, the switch and
operator refusals, managed and unsupported machines, a failed write rolled back, a value
that turns unreadable before the rollback, a policy appearing mid-apply, and the pages read
back from the simulated PC's journal.

Needs TALVEX_BIN_DIR (the build's bin folder, holding talvex-server and talvex-sim).
"""

import hashlib
import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

DESKTOP = "HKEY_CURRENT_USER\\Control Panel\\Desktop"
SCREEN_SAVER_POLICY = "HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop"
NEVER = {"delay_seconds": 4294967295, "resume_ac": 0, "resume_dc": 0}
EARLIER = {"delay_seconds": 900, "resume_ac": 1, "resume_dc": 1}


def digest(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True, separators=(",", ":"),
                                     ensure_ascii=True).encode()).hexdigest()


class SigninSettingsThroughTheApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = blackbox.Server("--enable-system-actions")
        cls.addClassCleanup(cls.server.stop)
        cls.server.sim("reset")
        cls.server.sim("session", "os-version", "10.0.22631")
        cls.server.start()
        cls.token = cls.server.token()
        cls.folder = os.path.join(cls.server.data_dir, "signin-settings-backup")

    def setUp(self):
        self.server.sim("reset")
        self.server.sim("session", "os-version", "10.0.22631")
        self.server.sim("journal", "--clear")
        if os.path.isdir(self.folder):
            for name in os.listdir(self.folder):
                os.remove(os.path.join(self.folder, name))

    def status(self):
        status, reply = self.server.call("GET", "/api/signin-settings", self.token)
        self.assertEqual(status, 200, reply)
        return reply

    def apply(self, revision=None, **extra):
        body = {"mode": "never", "confirmed": True,
                "expected_revision": revision or self.status()["revision"], **extra}
        return self.server.post("/api/signin-settings/apply", self.token, body)

    def restore(self, revision=None):
        body = {"confirmed": True, "expected_revision": revision or self.status()["revision"]}
        return self.server.post("/api/signin-settings/restore", self.token, body)

    def files(self, prefix):
        if not os.path.isdir(self.folder):
            return []
        return sorted(n for n in os.listdir(self.folder) if n.startswith(prefix))

    def main_envelope(self):
        with open(os.path.join(self.folder, "signin-settings-backup.json"), "rb") as f:
            return f.read()

    def writes(self):
        out = []
        for e in self.server.pc.journal():
            if e["call"] == "RegSetValueExW":
                out.append("delay=%d" % e["data"] if "error" not in e else "delay failed")
            elif e["call"].startswith("PowerWrite") and e.get("setting") == "consolelock":
                out.append("%s=%d" % (e["source"], e["value"]))
        return out

    def events(self, message):
        status, state = self.server.call("GET", "/api/state", self.token)
        self.assertEqual(status, 200)
        return [e for e in state["events"] if e["message"] == message]

    def test_apply_then_restore(self):
        before = self.status()
        self.assertEqual((before["supported"], before["mode"], before["current"], before["backup_available"]),
                         (True, "custom", EARLIER, False))
        self.assertEqual(self.files(""), [])

        status, applied = self.apply(before["revision"])
        self.assertEqual(status, 200, applied)
        self.assertEqual((applied["mode"], applied["current"], applied["changed"], applied["configuration_verified"],
                          applied["backup_available"]), ("never", NEVER, True, True, True))
        self.assertEqual(self.writes(), ["ac=0", "dc=0", "delay=4294967295"])
        self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o700)
        copies = self.files("signin-backup-")
        self.assertEqual(len(copies), 2)
        self.assertEqual(self.files("signin-pending-"), [])
        for name in copies + ["signin-settings-backup.json"]:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.folder, name)).st_mode), 0o600, name)
            self.assertRegex(name, r"^(signin-backup-[0-9a-f]{32}|signin-settings-backup)\.json$")
        raw = self.main_envelope()
        envelope = json.loads(raw)
        self.assertEqual(raw, json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode())
        self.assertEqual(envelope["sha256"], digest(envelope["record"]))
        record = envelope["record"]
        self.assertEqual((record["version"], record["previous"], record["target"], record["verified"]),
                         (1, EARLIER, NEVER, True))
        self.assertEqual(record["scheme"], "381b4222-f694-41f0-9685-ff5bb260df2e")
        self.assertEqual(len(self.events("Operator selected never require sign-in")), 1)

        # The revision the operator saw before is stale now: nothing is written again.
        self.server.sim("journal", "--clear")
        status, reply = self.apply(before["revision"])
        self.assertEqual((status, reply["error"]["code"]), (409, "SIGNIN_STALE"), reply)
        self.assertEqual(self.writes(), [])

        # Already never: answered, nothing written, no backup, no audit event.
        status, again = self.apply()
        self.assertEqual((status, again["changed"], again["configuration_verified"]), (200, False, True), again)
        self.assertEqual(len(self.files("signin-backup-")), 2)
        self.assertEqual(len(self.events("Operator selected never require sign-in")), 1)

        now = self.status()
        self.assertEqual((now["mode"], now["backup_available"]), ("never", True))
        status, restored = self.restore(now["revision"])
        self.assertEqual(status, 200, restored)
        self.assertEqual((restored["mode"], restored["current"], restored["changed"], restored["backup_available"]),
                         ("custom", EARLIER, True, False))
        self.assertEqual(self.writes(), ["ac=1", "dc=1", "delay=900"])
        self.assertEqual(len(self.files("signin-backup-")), 4)
        self.assertEqual(self.main_envelope(), raw)
        self.assertEqual(len(self.events("Operator restored sign-in settings")), 1)
        self.assertEqual(self.status()["backup_available"], False)

    def test_restore_after_a_hand_change_is_a_conflict(self):
        self.assertEqual(self.apply()[0], 200)
        self.server.sim("registry", "set", DESKTOP, "DelayLockInterval", "--dword", "600")
        self.server.sim("journal", "--clear")
        status, reply = self.restore()
        self.assertEqual((status, reply["error"]["code"]), (409, "SIGNIN_RESTORE_CONFLICT"), reply)
        self.assertEqual(self.writes(), [])

    def test_switch_operator_and_body_refusals(self):
        agent = self.server.enrol("helper")
        for method, path, body in (("GET", "/api/signin-settings", None),
                                   ("POST", "/api/signin-settings/apply", {}),
                                   ("POST", "/api/signin-settings/restore", {}),
                                   ("POST", "/api/windows-settings/open", {"page": "power"})):
            status, reply = self.server.call(method, path, agent["token"], body)
            self.assertEqual((status, reply["error"]["code"]), (403, "forbidden"), path)

        revision = self.status()["revision"]
        for body in ({"mode": "never", "confirmed": False, "expected_revision": revision},
                     {"mode": "never", "confirmed": True, "expected_revision": revision.upper()},
                     {"mode": "never", "confirmed": True, "expected_revision": revision, "extra": 1}):
            status, reply = self.server.post("/api/signin-settings/apply", self.token, body)
            self.assertEqual((status, reply["error"]["code"]), (400, "invalid_argument"), body)

        self.assertEqual(self.server.post("/api/settings", self.token, {"enable_system_actions": False})[0], 200)
        try:
            for path in ("/api/signin-settings/apply", "/api/signin-settings/restore"):
                status, reply = self.server.post(path, self.token, {"confirmed": True, "expected_revision": revision})
                self.assertEqual((status, reply["error"]["code"], reply["error"]["message"]),
                                 (403, "SYSTEM_ACTIONS_DISABLED", "전체 전원 제어를 켠 뒤 직접 적용하세요."))
            # Status and the pages need no switch.
            self.assertEqual(self.status()["supported"], True)
            self.assertEqual(self.server.post("/api/windows-settings/open", self.token, {"page": "signin"})[0], 200)
        finally:
            self.server.post("/api/settings", self.token, {"enable_system_actions": True})
        self.assertEqual(self.writes(), [])
        self.assertEqual(self.files(""), [])

    def test_machines_it_refuses(self):
        cases = [
            (("registry", "set", SCREEN_SAVER_POLICY, "ScreenSaveActive", "--sz", "1"), "SIGNIN_MANAGED"),
            (("identity", "join", "domain"), "SIGNIN_MANAGED"),
            (("identity", "cloud-join", "on"), "SIGNIN_MANAGED"),
            (("identity", "mdm", "on"), "SIGNIN_MANAGED"),
            (("identity", "process-session", "2"), "SIGNIN_SESSION_UNAVAILABLE"),
            (("identity", "console-session", "none"), "SIGNIN_SESSION_UNAVAILABLE"),
            (("registry", "delete", DESKTOP, "DelayLockInterval"), "SIGNIN_UNSUPPORTED"),
            (("fault", "set", "NetGetJoinInformation", "--at", "1", "--error", "5"), "SIGNIN_GUARD_FAILED"),
        ]
        for command, code in cases:
            with self.subTest(command=command):
                self.setUp()
                self.server.sim(*command)
                reply = self.status()
                self.assertEqual((reply["supported"], reply["code"], reply["mode"], reply["revision"]),
                                 (False, code, "unknown", None), reply)
        # The missing delay value is never created.
        self.server.sim("registry", "delete", DESKTOP, "DelayLockInterval")
        self.status()
        shown = json.loads(self.server.sim("show"))
        self.assertNotIn("DelayLockInterval", shown["registry"][DESKTOP])

    def test_a_failed_write_is_rolled_back(self):
        self.server.sim("fault", "set", "RegSetValueExW", "--at", "1", "--error", "5")
        status, reply = self.apply()
        self.assertEqual((status, reply["error"]["code"]), (503, "SIGNIN_PERMISSION_DENIED"), reply)
        self.assertEqual(self.writes(), ["ac=0", "dc=0", "delay failed", "dc=1", "ac=1"])
        now = self.status()
        self.assertEqual((now["current"], now["backup_available"]), (EARLIER, False))
        self.assertEqual(json.loads(self.main_envelope())["record"]["verified"], False)
        self.assertEqual(len(self.files("signin-backup-")), 1)

    def test_a_value_that_cannot_be_read_stays_and_the_rest_is_rolled_back(self):
        # The delay write fails just as another party turns the value into text: the rollback
        # cannot read it and leaves it, and still writes back both resume values.
        self.server.sim("registry", "change", DESKTOP, "DelayLockInterval", "--call", "RegSetValueExW",
                        "--at", "1", "--sz", "x")
        self.server.sim("fault", "set", "RegSetValueExW", "--at", "1", "--error", "5")
        status, reply = self.apply()
        self.assertEqual((status, reply["error"]["code"]), (503, "SIGNIN_ROLLBACK_INCOMPLETE"), reply)
        self.assertEqual(self.writes(), ["ac=0", "dc=0", "delay failed", "dc=1", "ac=1"])
        shown = json.loads(self.server.sim("show"))
        self.assertEqual(shown["registry"][DESKTOP]["DelayLockInterval"]["data"], "x")
        self.assertEqual(self.status()["code"], "SIGNIN_UNSUPPORTED")
        # Once the operator puts the value back, the earlier state is there and nothing restores.
        self.server.sim("registry", "set", DESKTOP, "DelayLockInterval", "--dword", "900")
        now = self.status()
        self.assertEqual((now["current"], now["backup_available"]), (EARLIER, False))
        self.assertEqual(json.loads(self.main_envelope())["record"]["verified"], False)

    def test_a_policy_appearing_mid_apply_stops_it(self):
        # Set as the delay is written: the next guard finds the policy and the rollback cannot
        # check the user any more, so it leaves the values as they are.
        self.server.sim("registry", "change", SCREEN_SAVER_POLICY, "ScreenSaveActive", "--call", "RegSetValueExW",
                        "--at", "1", "--sz", "1")
        status, reply = self.apply()
        self.assertEqual((status, reply["error"]["code"]), (409, "SIGNIN_ROLLBACK_INCOMPLETE"), reply)
        self.assertEqual(self.writes(), ["ac=0", "dc=0", "delay=4294967295"])
        self.assertEqual(self.status()["code"], "SIGNIN_MANAGED")

    def test_windows_settings_pages(self):
        for page, uri in (("power", "ms-settings:powersleep"), ("signin", "ms-settings:signinoptions")):
            self.server.sim("journal", "--clear")
            status, reply = self.server.post("/api/windows-settings/open", self.token, {"page": page})
            self.assertEqual(status, 200, reply)
            self.assertEqual(reply, {"page": page, "dispatched": True, "state_verified": False,
                                     "settings_changed": False})
            journal = self.server.pc.journal()
            self.assertEqual([(e["call"], e["verb"], e["file"]) for e in journal],
                             [("ShellExecuteExW", "open", uri)])
        for body in ({"page": "display"}, {"page": "power", "x": 1}, {}):
            status, reply = self.server.post("/api/windows-settings/open", self.token, body)
            self.assertEqual((status, reply["error"]["code"], reply["error"]["message"]),
                             (400, "invalid_argument", "page must be power or signin, with no additional arguments."))
        self.server.sim("fault", "set", "ShellExecuteExW", "--at", "1", "--error", "2")
        status, reply = self.server.post("/api/windows-settings/open", self.token, {"page": "power"})
        self.assertEqual((status, reply["error"]["code"]), (503, "WINDOWS_SETTINGS_OPEN_FAILED"), reply)


class SigninSettingsOnWindows10(unittest.TestCase):
    def test_status_and_apply_are_unsupported(self):
        server = blackbox.Server("--enable-system-actions")
        self.addCleanup(server.stop)
        server.sim("reset")
        server.start()
        token = server.token()
        status, reply = server.call("GET", "/api/signin-settings", token)
        self.assertEqual((status, reply["supported"], reply["code"]), (200, False, "SIGNIN_UNSUPPORTED"), reply)
        status, reply = server.post("/api/signin-settings/apply", token,
                                    {"mode": "never", "confirmed": True, "expected_revision": "0" * 64})
        self.assertEqual((status, reply["error"]["code"]), (501, "SIGNIN_UNSUPPORTED"), reply)


if __name__ == "__main__":
    blackbox.main()
