#!/usr/bin/env python3
"""Runs the built talvex-server on a simulated PC in a temporary folder and drives the
platform adapter through /api/execute: monitors, device status, Wake-on-LAN to a socket on
127.0.0.1, the system-actions gate and cursor samples across monitor changes.

Needs TALVEX_BIN_DIR (the build's bin folder, holding talvex-server and talvex-sim).
"""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
from blackbox import IO_TIMEOUT  # noqa: E402


class AdapterCase(unittest.TestCase):
    """One server per test class, on its own simulated PC."""

    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.server = blackbox.Server(*cls.server_args)
        cls.addClassCleanup(cls.server.stop)
        cls.sim("reset")
        cls.server.start()
        cls.token = cls.server.token()

    @classmethod
    def sim(cls, *args):
        cls.server.sim(*args)

    def execute(self, action, args=None, request_id=None):
        return self.server.execute(self.token, action, args, request_id, id_prefix="r")


class ObservationWithoutSystemActions(AdapterCase):
    def test_monitor_list_shows_the_simulated_monitors(self):
        self.sim("monitor", "add", "--x", "-1280", "--y", "0", "--width", "1280", "--height", "1024")
        status, reply = self.execute("monitor.list")
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["status"], "completed", reply)
        monitors = reply["result"]["monitors"]
        self.assertEqual([(m["id"], m["x"], m["y"], m["width"], m["height"], m["primary"])
                          for m in monitors],
                         [("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, True),
                          ("\\\\.\\DISPLAY2", -1280, 0, 1280, 1024, False)])
        self.assertEqual(monitors[0]["name"], "Generic PnP Monitor")
        self.assertIs(reply["result"]["virtual_driver_managed"], False)
        self.sim("monitor", "remove", "2")

    def test_system_status_reads_the_simulated_machine(self):
        boot = int(time.time()) - 7200
        self.sim("system", "--computer-name", "BLACKBOX-PC", "--user-name", "tester",
                 "--boot-time", str(boot))
        status, reply = self.execute("system.status")
        self.assertEqual(status, 200, reply)
        result = reply["result"]
        self.assertEqual(result["hostname"], "BLACKBOX-PC")
        self.assertEqual(result["account"], "tester")
        self.assertEqual((result["model"], result["manufacturer"]), ("Simulated PC", "Talvex"))
        self.assertEqual(result["uptime_source"], "GetTickCount64")
        self.assertTrue(7200 <= result["uptime_seconds"] < 7200 + 60, result)
        self.assertTrue(result["platform"].startswith("Windows-"), result)
        self.assertIs(result["virtual_driver_managed"], False)

    def test_system_actions_gate_refuses_with_a_stored_failure(self):
        args = {"mac": "02:11:22:33:44:55", "broadcast": "127.0.0.1", "port": 9}
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
            receiver.bind(("127.0.0.1", 0))
            args["port"] = receiver.getsockname()[1]
            receiver.settimeout(0.5)
            first = self.execute("wol.send", args, request_id="gated-wol")
            replay = self.execute("wol.send", args, request_id="gated-wol")
            with self.assertRaises(socket.timeout):
                receiver.recv(1024)
        self.assertEqual(first[0], 200, first)
        self.assertEqual(first[1]["status"], "failed", first)
        self.assertEqual(first[1]["error"]["code"].lower(), "system_actions_disabled", first)
        self.assertEqual(replay, first)

    def test_cursor_sample_follows_monitors_added_and_removed_between_samples(self):
        self.sim("cursor", "--x", "2000", "--y", "100", "--flags", "1")
        status, before = self.execute("cursor.position")
        self.assertEqual(status, 200, before)
        sample = before["result"]
        self.assertEqual(sample["state"], "available", sample)
        self.assertEqual(sample["desktop"], {"x": 2000, "y": 100})
        self.assertEqual(sample["monitor_mapping"], "none")
        self.assertIsNone(sample["monitor_id"])

        self.sim("monitor", "add", "--x", "1920", "--y", "0", "--width", "1280", "--height", "1024")
        _, added = self.execute("cursor.position")
        sample = added["result"]
        self.assertEqual(sample["monitor_mapping"], "unique", sample)
        self.assertEqual(sample["monitor_id"], "\\\\.\\DISPLAY2")
        self.assertEqual(sample["monitor_local"], {"x": 80, "y": 100})
        self.assertEqual(sample["monitor_bounds"], {"x": 1920, "y": 0, "width": 1280, "height": 1024})
        self.assertNotEqual(sample["display_topology_hash"], before["result"]["display_topology_hash"])

        self.sim("monitor", "remove", "2")
        _, removed = self.execute("cursor.position")
        self.assertEqual(removed["result"]["monitor_mapping"], "none")
        self.assertEqual(removed["result"]["display_topology_hash"],
                         before["result"]["display_topology_hash"])

        self.sim("session", "lock", "locked")
        try:
            _, locked = self.execute("cursor.position")
        finally:
            self.sim("session", "lock", "unlocked")
        self.assertEqual((locked["result"]["state"], locked["result"]["error_code"]),
                         ("locked", "LOCKED"))
        self.assertIsNone(locked["result"]["desktop"])


class WakeOnLanWithSystemActions(AdapterCase):
    server_args = ("--enable-system-actions",)

    def test_magic_packet_arrives_byte_exact(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
            receiver.bind(("127.0.0.1", 0))
            receiver.settimeout(IO_TIMEOUT)
            port = receiver.getsockname()[1]
            status, reply = self.execute(
                "wol.send", {"mac": "02-aB-cd-EF-01-23", "broadcast": "127.0.0.1", "port": port})
            self.assertEqual(status, 200, reply)
            self.assertEqual(reply["status"], "completed", reply)
            packet, sender = receiver.recvfrom(4096)
        self.assertEqual(packet, b"\xff" * 6 + bytes.fromhex("02abcdef0123") * 16)
        self.assertEqual(sender[0], "127.0.0.1")
        self.assertEqual(reply["result"], {
            "packet_sent": True, "bytes_sent": 102, "destination": "127.0.0.1", "port": port,
            "online_verified": False,
            "message": "Magic packet sent; the target's online state has not been verified."})


if __name__ == "__main__":
    blackbox.main(needs=("talvex-server", "talvex-sim"))
