"""The network probe (talvex --network-self-test-ip) and the trust guard's reasons, run against
the network-query stand-in in a network namespace of the test's own making."""

import json
import os
import shutil
import unittest

import blackbox

# Two veth ends: v0 carries the addresses under test, v1 a second copy of one of them.
SETUP = [
    "ip link set lo up",
    "ip link add v0 type veth peer name v1",
    "ip link set v0 up",
    "ip link set v1 up",
    "ip addr add 192.168.77.5/24 dev v0",
    "ip addr add 10.5.5.5/24 dev v0 preferred_lft 0 valid_lft forever",
    "ip addr add 10.6.6.6/24 dev v0",
    "ip addr add 10.6.6.6/24 dev v1",
    "ip addr add 172.16.3.4/24 dev v1",
    "ip addr add 100.64.1.2/16 dev v1",
]


class NetworkProbeTest(unittest.TestCase):
    def setUp(self):
        self.folder = blackbox.temp_dir("netprobe")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.pc = blackbox.SimulatedPc(os.path.join(self.folder, "pc"))
        self.pc.sim("network", "set", "v0", "--profile", "Private")
        self.report_path = os.path.join(self.folder, "out", "report.json")

    def probe(self, address, *extra):
        code, _, err = blackbox.run_in_network_namespace(
            SETUP, "talvex", "--network-self-test-ip", address, *extra, "--test-report", self.report_path,
            env=self.pc.env())
        report = None
        if os.path.exists(self.report_path):
            with open(self.report_path, encoding="utf-8") as f:
                report = json.load(f)
            os.remove(self.report_path)
        return code, report, err

    def test_trusted_address_passes_cold_and_warm(self):
        code, report, _ = self.probe("192.168.77.5")
        self.assertEqual(code, 0)
        self.assertEqual(report["status"], "passed")
        self.assertEqual([o["phase"] for o in report["observations"]], ["cold", "warm"])
        cold, warm = (o["network"] for o in report["observations"])
        self.assertEqual(cold["reason"], "TRUSTED_LOCAL_PROFILE")
        self.assertEqual(cold["profiles"], ["Private"])
        self.assertEqual(cold["query"]["cold_start"], True)
        self.assertEqual(cold["query"]["timeout_seconds"], 30.0)
        self.assertEqual(warm["query"]["cold_start"], False)
        self.assertEqual(warm["query"]["timeout_seconds"], 5.0)
        self.assertFalse(report["listener_started"])
        self.assertTrue(report["worker_close_returned"])
        # Each query enumerated afresh: two address and two profile calls.
        self.assertEqual(len(self.pc.journal("Get-NetIPAddress")), 2)
        self.assertEqual(len(self.pc.journal("Get-NetConnectionProfile")), 2)

    def test_refusals_stop_at_the_cold_phase(self):
        self.pc.sim("network", "set", "v1", "--profile", "Private", "--profile", "Public")
        cases = [
            ("10.9.9.9", "ADDRESS_NOT_LOCAL"),
            ("10.5.5.5", "LOCAL_ADAPTER_UNVERIFIED"),      # preferred_lft 0: Deprecated
            ("10.6.6.6", "LOCAL_ADDRESS_NOT_UNIQUE"),      # on v0 and v1
            ("172.16.3.4", "NETWORK_PROFILE_UNTRUSTED"),   # Private with Public
            ("100.64.1.2", "INVALID_ADDRESS"),             # the probe never consents to an overlay
            ("8.8.8.8", "INVALID_ADDRESS"),
        ]
        for address, reason in cases:
            with self.subTest(address=address):
                code, report, _ = self.probe(address)
                self.assertEqual(code, 1)
                self.assertEqual(report["status"], "failed")
                self.assertEqual(len(report["observations"]), 1)
                observation = report["observations"][0]
                self.assertEqual(observation["phase"], "cold")
                self.assertEqual(observation["error_type"], "PeerNetworkError")
                self.assertEqual(observation["reason"], reason)

    def test_interface_missing_from_the_table_has_no_profile(self):
        self.pc.sim("network", "remove", "v0")
        code, report, _ = self.probe("192.168.77.5")
        self.assertEqual(code, 1)
        self.assertEqual(report["observations"][0]["reason"], "NETWORK_PROFILE_UNTRUSTED")

    def test_failed_enumeration_is_query_failed(self):
        self.pc.sim("fault", "set", "Get-NetConnectionProfile", "--at", "1", "--error", "5")
        code, report, _ = self.probe("192.168.77.5")
        self.assertEqual(code, 1)
        self.assertEqual(report["observations"][0]["reason"], "QUERY_FAILED")

    def test_slow_warm_query_times_out_and_after_idle_is_not_run(self):
        # The second address enumeration (the warm query) hangs past the 5-second allowance.
        self.pc.sim("fault", "set", "Get-NetIPAddress", "--at", "2", "--hang-ms", "5600")
        code, report, _ = self.probe("192.168.77.5", "--network-idle-seconds", "1")
        self.assertEqual(code, 1)
        self.assertEqual([o["phase"] for o in report["observations"]], ["cold", "warm"])
        self.assertTrue(report["observations"][0]["ok"])
        self.assertEqual(report["observations"][1]["reason"], "QUERY_TIMEOUT")

    def test_idle_phase_runs_after_the_pause(self):
        code, report, _ = self.probe("192.168.77.5", "--network-idle-seconds", "1")
        self.assertEqual(code, 0)
        self.assertEqual([o["phase"] for o in report["observations"]], ["cold", "warm", "after_idle"])
        self.assertEqual(report["idle_seconds"], 1)

    def test_unsupported_system_is_windows_required(self):
        self.pc.sim("network", "unsupported")
        code, report, _ = self.probe("192.168.77.5")
        self.assertEqual(code, 1)
        self.assertEqual(report["observations"][0]["reason"], "WINDOWS_REQUIRED")
        self.assertEqual(self.pc.journal("Get-NetIPAddress"), [])

    def test_bad_arguments(self):
        code, report, _ = self.probe("192.168.77.256")
        self.assertEqual(code, 1)
        self.assertEqual(report, {"status": "failed", "failure_type": "ValueError", "packaged_build": False})
        code, report, err = self.probe("10.9.9.9", "--network-idle-seconds", "601")
        self.assertEqual(code, 2)
        self.assertIsNone(report)
        self.assertIn("Network probe needs its own --test-report and an idle interval from 0 to 600", err)


if __name__ == "__main__":
    if not blackbox.network_namespace_available():
        blackbox.namespaces_unavailable("this user may not make network namespaces (unshare -rn)")
    blackbox.main(needs=("talvex", "talvex-sim", "talvex-netquery"))
