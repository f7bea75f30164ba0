#!/usr/bin/env python3
"""Runs the built talvex-server on a simulated PC in a temporary folder and drives the input
lease through /api/execute: a capture into a frame, a lease for the foreground window on a
monitor left of and above the primary one, a click at a point of the frame found in the
simulated PC's journal at the right physical pixel, a second caller refused while the lease
is held, and input.stop.

Needs TALVEX_BIN_DIR (the build's bin folder, holding talvex-server and talvex-sim).
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

# The second monitor lies left of the primary one and reaches above it, so the virtual desktop
# starts at (-1280, -200) and is 3200 x 1280 pixels.
LEFT, TOP, WIDTH, HEIGHT = -1280, -200, 1920 + 1280, 1080 + 200
SECOND = "\\\\.\\DISPLAY2"

MOUSE_MOVE_ABSOLUTE = 0xC001  # MOVE | VIRTUALDESK | ABSOLUTE
LEFT_DOWN, LEFT_UP = 0x0002, 0x0004


def decode_absolute(value, origin, extent):
    """The desktop pixel of a normalised absolute coordinate (0..65535 over the extent)."""
    return origin + round(value * (extent - 1) / 65535)


class InputLeaseThroughExecute(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = blackbox.Server()
        cls.addClassCleanup(cls.server.stop)
        cls.sim("reset")
        cls.sim("monitor", "add", "--x", str(LEFT), "--y", str(TOP), "--width", "1280",
                "--height", "1024")
        cls.hwnd = int(cls.sim("window", "add", "--x", "-1000", "--y", "0", "--width", "800",
                               "--height", "600", "--title", "Editor", "--pid", "4242",
                               "--image", "C:\\Apps\\editor.exe", "--foreground").strip(), 16)
        cls.server.start()
        cls.admin = cls.server.token()
        cls.agent = cls.server.enrol("Input agent")["token"]

    @classmethod
    def sim(cls, *args):
        return cls.server.sim(*args)

    def execute(self, token, action, args):
        status, reply = self.server.execute(token, action, args, id_prefix="input-")
        self.assertEqual(status, 200, reply)
        return reply

    def completed(self, token, action, args):
        reply = self.execute(token, action, args)
        self.assertEqual(reply["status"], "completed", reply)
        return reply["result"]

    def send_inputs(self):
        entries = [json.loads(line) for line in self.sim("journal").splitlines() if line]
        return [entry for entry in entries if entry["call"] == "SendInput"]

    def test_click_reaches_the_physical_pixel_and_the_lease_is_exclusive(self):
        capture = self.completed(self.agent, "screen.capture", {"monitor_id": SECOND})
        self.assertEqual((capture["width"], capture["height"]), (1280, 1024), capture)
        frame = capture["frame_id"]

        acquired = self.completed(self.agent, "input.acquire",
                                  {"task_id": "edit", "hwnd": self.hwnd, "frame_id": frame})
        self.assertEqual((acquired["hwnd"], acquired["ttl_seconds"], acquired["lease_active"]),
                         (self.hwnd, 15, True), acquired)
        lease = acquired["lease_id"]

        # The operator is a second caller: refused while the agent holds the lease.
        own_frame = self.completed(self.admin, "screen.capture", {"monitor_id": SECOND})["frame_id"]
        busy = self.execute(self.admin, "input.acquire",
                            {"task_id": "mine", "hwnd": self.hwnd, "frame_id": own_frame})
        self.assertEqual(busy["status"], "failed", busy)
        self.assertEqual((busy["error"]["code"], busy["error"]["message"]),
                         ("INPUT_BUSY", "Another input lease is active."))
        self.assertEqual(self.completed(self.admin, "input.status", {}),
                         {"active": True, "owned": False, "cleanup_pending": False})

        # Frame pixel (500, 450) of the second monitor is desktop pixel (-780, 250).
        self.sim("journal", "--clear")
        click = self.completed(self.agent, "input.click",
                               {"lease_id": lease, "frame_id": frame, "x": 500, "y": 450})
        self.assertEqual((click["dispatched"], click["input_events_requested"],
                          click["input_events_sent"], click["lease_active"],
                          click["post_context_verified"]), (True, 3, 3, True, True), click)

        sent = self.send_inputs()
        self.assertEqual(len(sent), 1, sent)
        move, down, up = sent[0]["inputs"]
        self.assertEqual((move["type"], move["dwFlags"]), (0, MOUSE_MOVE_ABSOLUTE))
        self.assertEqual((decode_absolute(move["dx"], LEFT, WIDTH),
                          decode_absolute(move["dy"], TOP, HEIGHT)), (-780, 250), move)
        self.assertEqual([(down["type"], down["dwFlags"]), (up["type"], up["dwFlags"])],
                         [(0, LEFT_DOWN), (0, LEFT_UP)])
        self.assertEqual(sent[0]["accepted"], 3)
        self.assertEqual(json.loads(self.sim("show"))["input"]["pressed"], [])

        # The agent's own next action still holds: its input became the new baseline.
        self.completed(self.agent, "input.move",
                       {"lease_id": lease, "frame_id": frame, "x": 400, "y": 300})

        stopped = self.completed(self.admin, "input.stop", {})
        self.assertEqual(stopped, {"stopped": True, "lease_active": False, "cleanup_complete": True})
        self.assertEqual(self.completed(self.agent, "input.status", {})["active"], False)
        after = self.execute(self.agent, "input.click",
                             {"lease_id": lease, "frame_id": frame, "x": 500, "y": 450})
        self.assertEqual(after["error"]["code"], "INPUT_LEASE_REQUIRED", after)

        # With the lease gone the operator may take one.
        retaken = self.completed(self.admin, "input.acquire",
                                 {"task_id": "mine", "hwnd": self.hwnd, "frame_id": own_frame})
        self.assertTrue(retaken["lease_active"])
        self.completed(self.admin, "input.stop", {})

    def test_an_unreadable_desktop_context_ends_the_lease_as_unverified(self):
        for call in ("EnumDisplayMonitors", "GetWindowThreadProcessId"):
            with self.subTest(call=call):
                capture = self.completed(self.agent, "screen.capture", {"monitor_id": SECOND})
                frame = capture["frame_id"]
                lease = self.completed(self.agent, "input.acquire",
                                       {"task_id": "ctx", "hwnd": self.hwnd, "frame_id": frame})["lease_id"]
                self.sim("fault", "set", call, "--at", "1", "--error", "1400", "--times", "0")
                try:
                    reply = self.execute(self.agent, "input.click",
                                         {"lease_id": lease, "frame_id": frame, "x": 500, "y": 450})
                finally:
                    self.sim("fault", "clear", call)
                self.assertEqual(reply["status"], "failed", reply)
                self.assertEqual((reply["error"]["code"], reply["error"]["message"]),
                                 ("INPUT_CONTEXT_UNAVAILABLE",
                                  "The current desktop context could not be verified."), reply)
                self.assertEqual(self.completed(self.agent, "input.status", {})["active"], False)


if __name__ == "__main__":
    blackbox.main(needs=("talvex-server", "talvex-sim"))
