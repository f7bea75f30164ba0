#!/usr/bin/env python3
"""Runs the built talvex-server on a simulated PC on which `talvex-sim driver install` left the
stand-in virtual display driver, and checks what the native back end makes of it through
/api/execute: the driver status "active" with its two named outputs, both outputs in the
monitor list with their identity keys and captured pixel for pixel, an output switched off and
on again with the Windows call's result, and a device bound to another setup file reported as
a different driver version.

Needs TALVEX_BIN_DIR (the build's bin folder, holding talvex-server and talvex-sim).
"""

import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import capture_test  # noqa: E402  (its PNG decoder)

FIRST = "\\\\.\\DISPLAY11"
SECOND = "\\\\.\\DISPLAY12"
GDI_RESULT = {"api": "ChangeDisplaySettingsExW", "validate_flags": 2, "validate_return": 0,
              "apply_flags": 1, "apply_return": 0}


class NativeBackEnd(blackbox.OperatorActionCase):
    id_prefix = "nd-"

    def monitors(self):
        return {m["id"]: m for m in self.completed("monitor.list")["monitors"]}

    def assert_captured(self, monitor):
        capture = self.completed("screen.capture", {"monitor_id": monitor["id"]})
        width, height, rgb, _ = capture_test.decode_png(base64.b64decode(capture["image_base64"]))
        self.assertEqual((width, height), (monitor["width"], monitor["height"]))
        out = os.path.join(self.server.root, "screen.rgb")
        self.server.sim("framebuffer", "--x", str(monitor["x"]), "--y", str(monitor["y"]),
                        "--width", str(width), "--height", str(height), "--out", out)
        with open(out, "rb") as f:
            self.assertTrue(rgb == f.read(), "the capture of %s differs from the screen" % monitor["id"])

    def test_installed_driver_is_active_and_its_outputs_are_monitors(self):
        self.server.sim("driver", "install", "--count", "2")
        self.start()
        status = self.completed("driver.status")
        self.assertEqual((status["installed"], status["state"], status["compatible"]), (True, "active", True))
        self.assertEqual(status["configured_count"], 2)
        outputs = status["outputs"]
        self.assertEqual([(o["id"], o["name"], o["enabled"]) for o in outputs],
                         [(FIRST, "가상 모니터 1", True), (SECOND, "가상 모니터 2", True)])
        self.assertEqual([(o["x"], o["width"], o["height"]) for o in outputs], [(1920, 1920, 1080), (3840, 1920, 1080)])

        monitors = self.monitors()
        for output in outputs:
            monitor = monitors[output["id"]]
            self.assertIsInstance(monitor["identity_key"], str)
            self.assertEqual(monitor["identity_key"], output["identity_key"])
            self.assert_captured(monitor)

    def test_outputs_switch_off_and_on(self):
        self.server.sim("driver", "install", "--count", "2")
        self.start()
        off = self.completed("monitor.disable", {"monitor_id": SECOND})
        self.assertEqual(off, {"monitor_id": SECOND, "enabled": False, "changed": True,
                               "topology_changed": True, "native_result": GDI_RESULT})
        self.assertNotIn(SECOND, self.monitors())
        outputs = self.completed("driver.status")["outputs"]
        self.assertEqual([o["enabled"] for o in outputs], [True, False])

        again = self.completed("monitor.disable", {"monitor_id": SECOND})
        self.assertEqual(again, {"monitor_id": SECOND, "enabled": False, "changed": False})

        on = self.completed("monitor.enable", {"monitor_id": SECOND})
        self.assertEqual((on["enabled"], on["changed"], on["native_result"]), (True, True, GDI_RESULT))
        monitor = self.monitors()[SECOND]
        self.assertEqual((monitor["x"], monitor["y"]), (3840, 0))
        self.assert_captured(monitor)

    def test_a_device_bound_to_another_setup_file_is_a_different_driver_version(self):
        other = os.path.join(self.server.root, "other.inf")
        with open(other, "w", encoding="utf-8") as f:
            f.write("; another release of the driver\n")
        self.server.sim("device", "add", "--instance-id", "ROOT\\MTTVDD\\0000",
                        "--hardware-id", "Root\\MttVDD", "--inf", other)
        self.start()
        status = self.completed("driver.status")
        self.assertEqual((status["installed"], status["state"], status["compatible"]),
                         (True, "unsupported", False))
        self.assertEqual(status["reason"], "different_driver_version")
        self.assertEqual(status["outputs"], [])
        self.assertNotIn(FIRST, self.monitors())


if __name__ == "__main__":
    blackbox.main(needs=("talvex-server", "talvex-sim"))
