#!/usr/bin/env python3
"""Runs `talvex --self-test` and the packaged build's `talvex-packaged --self-test` from outside:
the exact reports, the failures of a broken package, and two self-tests at once."""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

ALWAYS_FIRST = ["bundled_tray_api_shape", "bundled_spake2_aesgcm_round_trip", "message_box_runtime"]
PACKAGED = ["bundled_driver_helper", "pinned_driver_package_hashes", "bundled_display_power_recovery",
            "bundled_display_idle_policy", "bundled_local_scheduler"]
SERVICE = ["library_room_32000_and_summary_sources", "compact_full_text", "remote_wake_default_blocked",
           "peer_sync_default_off", "bundled_private_tls_crypto", "authenticated_duplicate_detection",
           "unauthorized_request_rejected", "bundled_web_assets", "stop_and_restart"]
KEYS = ["status", "version", "packaged_build", "checks", "real_capture_or_power_used"]


def ordered(text):
    """The JSON object with its keys in the order written."""
    return json.loads(text, object_pairs_hook=list)


class SelfTestTest(unittest.TestCase):
    def setUp(self):
        self.temp = blackbox.temp_dir("self-test")
        self.addCleanup(shutil.rmtree, self.temp, ignore_errors=True)
        # The temporary data folders go here, so the suite sees them made and removed.
        self.tmp = os.path.join(self.temp, "tmp")
        os.mkdir(self.tmp)
        pc = blackbox.SimulatedPc(os.path.join(self.temp, "pc"))
        self.pc = pc
        self.env = dict(pc.env(), TMPDIR=self.tmp)

    def run_self_test(self, executable, *args):
        return blackbox.run(executable, "--self-test", *args, env=self.env)

    def report_of(self, executable):
        path = os.path.join(self.temp, "reports", "r.json")
        code, out, err = self.run_self_test(executable, "--test-report", path)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        os.remove(path)
        return code, out, err, text

    def assert_clean(self, text):
        self.assertEqual(os.listdir(self.tmp), [])
        for secret in ("talvex-package-check-", self.tmp, "token", "PRIVATE KEY", "BEGIN"):
            self.assertNotIn(secret, text)

    def test_report_file_and_standard_output(self):
        code, out, err, text = self.report_of("talvex")
        self.assertEqual((code, out), (0, ""), err)
        self.assertTrue(text.endswith("}\n"))
        report = ordered(text)
        self.assertEqual([key for key, _ in report], KEYS)
        self.assertEqual(dict(report), {"status": "passed", "version": dict(report)["version"],
                                        "packaged_build": False, "checks": ALWAYS_FIRST + SERVICE,
                                        "real_capture_or_power_used": False})
        self.assertRegex(dict(report)["version"], r"^\d+\.\d+\.\d+")
        self.assert_clean(text)

        code, out, err = self.run_self_test("talvex")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.count("\n"), 1)
        self.assertTrue(out.endswith("\n"))
        self.assertEqual(ordered(out), report)
        self.assert_clean(out)
        # Nothing of the simulated PC's display or power was asked for.
        self.assertEqual(self.pc.journal(), [])

    def test_packaged_build_lists_the_package_checks(self):
        code, _, err, text = self.report_of("talvex-packaged")
        self.assertEqual(code, 0, err)
        report = dict(ordered(text))
        self.assertTrue(report["packaged_build"])
        self.assertEqual(report["checks"], ALWAYS_FIRST + PACKAGED + SERVICE)
        self.assert_clean(text)

    def test_broken_packages_fail_with_their_failure_type(self):
        def without_web(folder):
            return blackbox.package_copy(folder, "talvex", resources=("drivers",))[0]

        def changed_driver(folder):
            path, share = blackbox.package_copy(folder, "talvex-packaged")
            with open(os.path.join(share, "drivers", "mttvdd", "MttVDD.inf"), "ab") as f:
                f.write(b"; changed\n")
            return path

        cases = [("no web page files", without_web, False, "AssertionError"),
                 ("changed driver file", changed_driver, True, "CodedError")]
        for name, build, packaged, failure_type in cases:
            with self.subTest(name):
                executable = build(os.path.join(self.temp, name.replace(" ", "-")))
                code, _, err, text = self.report_of(executable)
                self.assertEqual(code, 1, err)
                self.assertEqual(ordered(text), [("status", "failed"), ("failure_type", failure_type),
                                                 ("packaged_build", packaged)])
                self.assert_clean(text)

    def test_two_self_tests_at_once_both_pass(self):
        runs = [subprocess.Popen([blackbox.executable("talvex"), "--self-test"], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
        for run in runs:
            out, err = run.communicate(timeout=blackbox.START_TIMEOUT)
            self.assertEqual(run.returncode, 0, err.decode())
            self.assertEqual(json.loads(out)["status"], "passed")
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    blackbox.main(needs=("talvex", "talvex-packaged"))
