#!/usr/bin/env python3
"""Runs the built talvex-server on a simulated PC with the stand-in virtual display driver and
checks the display faults that `talvex-sim display-fault` sets for mode-change tests, as the
service sees them through /api/execute: after the next apply an output reports the faulted
refresh rate until it is applied again, a physical display moves after the next apply, and
clearing removes what is still pending. Usage mistakes of the command are refused.

Needs TALVEX_BIN_DIR (the build's bin folder, holding talvex-server and talvex-sim).
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

PHYSICAL = "\\\\.\\DISPLAY1"
SECOND = "\\\\.\\DISPLAY12"


class DisplayFaults(blackbox.OperatorActionCase):
    id_prefix = "df-"

    def output(self, monitor_id):
        return {o["id"]: o for o in self.completed("driver.status")["outputs"]}[monitor_id]

    def physical(self):
        return {m["id"]: m for m in self.completed("monitor.list")["monitors"]}[PHYSICAL]

    def switch_second_off_and_on(self):
        self.completed("monitor.disable", {"monitor_id": SECOND})
        self.completed("monitor.enable", {"monitor_id": SECOND})

    def test_an_output_reports_the_faulted_rate_after_its_next_apply_only(self):
        self.server.sim("driver", "install", "--count", "2")
        self.server.sim("display-fault", "report-refresh", SECOND, "75")
        self.start()
        self.assertEqual(self.output(SECOND)["current_mode"]["refresh_hz"], 60)  # not applied yet
        self.switch_second_off_and_on()
        self.assertEqual(self.output(SECOND)["current_mode"]["refresh_hz"], 75)
        self.switch_second_off_and_on()  # applied again: the true rate
        self.assertEqual(self.output(SECOND)["current_mode"]["refresh_hz"], 60)

    def test_a_physical_display_moves_after_the_next_apply_and_clear_removes_the_fault(self):
        self.server.sim("driver", "install", "--count", "2")
        self.server.sim("display-fault", "move-after-apply", "1", "--x", "0", "--y", "40")
        self.start()
        self.assertEqual(self.physical()["y"], 0)
        self.switch_second_off_and_on()
        self.assertEqual(self.physical()["y"], 40)

        self.server.sim("display-fault", "move-after-apply", "1", "--x", "0", "--y", "80")
        self.server.sim("display-fault", "clear")
        self.switch_second_off_and_on()
        self.assertEqual(self.physical()["y"], 40)

    def test_usage_mistakes_are_refused(self):
        for args in (["display-fault"], ["display-fault", "report-refresh", SECOND],
                     ["display-fault", "report-refresh", SECOND, "fast"],
                     ["display-fault", "move-after-apply", "1", "--x", "5"], ["display-fault", "clear", "now"],
                     ["display-fault", "shake"]):
            done = subprocess.run([blackbox.executable("talvex-sim"), *args], env=self.server.pc.env(),
                                  capture_output=True, timeout=blackbox.IO_TIMEOUT)
            self.assertNotEqual(done.returncode, 0, args)


if __name__ == "__main__":
    blackbox.main(needs=("talvex-server", "talvex-sim"))
