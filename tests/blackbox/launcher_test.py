#!/usr/bin/env python3
"""Runs the built `talvex` executable from outside: command line, duplicate start, stop."""

import json
import os
import resource
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
from blackbox import free_port  # noqa: E402

TALVEX = blackbox.executable("talvex")
USAGE = ("usage: talvex [-h] [--port PORT] [--data-dir DATA_DIR] [--enable-system-actions] "
         "[--open | --no-open]")
STARTUP_FAILURE = ("실행하지 못했습니다\n"
                   "프로그램의 데이터 폴더를 사용할 수 없거나 실행 주소가 이미 사용 중입니다.\n"
                   "기존 Talvex를 종료한 후 다시 실행해 주세요.\n"
                   "쓰기 가능한 폴더에 프로그램을 보관해 주세요.\n")
PROBE_OPTIONS = "Network probe needs its own --test-report and an idle interval from 0 to 600"


def run(args, **kwargs):
    return blackbox.run(TALVEX, *args, **kwargs)


class LauncherTest(unittest.TestCase):
    def setUp(self):
        self.temp = blackbox.temp_dir("launcher")
        self.addCleanup(shutil.rmtree, self.temp, ignore_errors=True)
        self.env = blackbox.SimulatedPc(os.path.join(self.temp, "pc")).env()

    def start(self, args, executable=None, cwd=None, open_files=None):
        """A started `talvex`, stopped at the latest when the case ends."""
        launcher = blackbox.Process([executable or TALVEX, *args], env=self.env, cwd=cwd,
                                    open_files=open_files)
        self.addCleanup(launcher.stop)
        return launcher

    def test_usage_errors_exit_two_with_their_message(self):
        report = os.path.join(self.temp, "r.json")
        cases = [
            (["--port", "0"], "--port must be from 1 to 65535"),
            (["--port", "65536"], "--port must be from 1 to 65535"),
            (["--port", "x"], "argument --port: invalid int value: 'x'"),
            (["--port"], "argument --port: expected one argument"),
            (["--open", "--no-open"], "argument --no-open: not allowed with argument --open"),
            (["--unknown"], "unrecognized arguments: --unknown"),
            (["--port", "8765", "--driver-helper"], "unrecognized arguments: --driver-helper"),
            (["--network-idle-seconds", "5"], "--network-idle-seconds requires --network-self-test-ip"),
            (["--network-self-test-ip", "192.168.0.2", "--self-test", "--test-report", report], PROBE_OPTIONS),
            (["--network-self-test-ip", "192.168.0.2"], PROBE_OPTIONS),
            (["--network-self-test-ip", "192.168.0.2", "--test-report", report,
              "--network-idle-seconds", "601"], PROBE_OPTIONS),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run(args, env=self.env)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertEqual(err, USAGE + "\ntalvex: error: " + message + "\n")
        self.assertFalse(os.path.exists(report))

    def test_help_exits_zero(self):
        code, out, _ = run(["--help"], env=self.env)
        self.assertEqual(code, 0)
        self.assertIn("Talvex desktop launcher", out)

    def test_probe_answers_its_failure_report(self):
        # The self-test's reports have a suite of their own (self_test_test.py).
        probe = os.path.join(self.temp, "reports", "probe.json")
        code, _, _ = run(["--network-self-test-ip", "192.168.0.2", "--test-report", probe], env=self.env)
        self.assertEqual(code, 1)
        with open(probe, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.endswith("}\n"))
        self.assertEqual(json.loads(text)["status"], "failed")

    def test_second_start_and_stop(self):
        data = os.path.join(self.temp, "data")
        port = free_port()
        first = self.start(["--port", str(port), "--data-dir", data])
        first.wait_healthy(port)
        with open(os.path.join(data, "admin-token.txt"), encoding="utf-8") as f:
            token = f.read().strip()

        # Same data directory on another port: the directory lock refuses it.
        code, out, err = run(["--port", str(free_port()), "--data-dir", data], env=self.env)
        self.assertEqual(code, 1)
        self.assertEqual(err, STARTUP_FAILURE)
        self.assertNotIn(token, out + err)

        # A foreign token on the same port is no instance of this directory: the start goes on
        # and fails at the held port.
        other = os.path.join(self.temp, "other")
        code, _, err = run(["--port", str(port), "--data-dir", other], env=self.env)
        self.assertEqual(code, 1)
        self.assertEqual(err, STARTUP_FAILURE)

        self.assertTrue(blackbox.healthy(port))
        rc, _, err = first.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(err, "")
        # The lock and the port are free at once.
        again = self.start(["--port", str(port), "--data-dir", data])
        again.wait_healthy(port)
        rc, _, _ = again.stop()
        self.assertEqual(rc, 0)

    def test_the_service_raises_its_soft_open_file_limit_to_the_hard_limit(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        port = free_port()
        launcher = self.start(["--port", str(port), "--data-dir", os.path.join(self.temp, "data")],
                              open_files=(min(1024, hard), hard))
        launcher.wait_healthy(port)
        self.assertEqual(launcher.open_file_limits(), (hard, hard))
        rc, _, _ = launcher.stop()
        self.assertEqual(rc, 0)

    def test_same_port_and_directory_ends_quietly(self):
        data = os.path.join(self.temp, "data")
        port = free_port()
        first = self.start(["--port", str(port), "--data-dir", data])
        first.wait_healthy(port)
        with open(os.path.join(data, "admin-token.txt"), encoding="utf-8") as f:
            token = f.read().strip()
        status, _ = blackbox.call(port, "GET", "/api/state", token)
        self.assertEqual(status, 200, "the running instance must serve /api/state")
        code, out, err = run(["--port", str(port), "--data-dir", data], env=self.env)
        self.assertEqual((code, out, err), (0, "", ""))

        # With --open the running instance's dashboard goes to the default browser, and the
        # address (it holds the token) is never printed, also when the browser fails.
        bin_dir = os.path.join(self.temp, "bin")
        os.mkdir(bin_dir)
        opened = os.path.join(self.temp, "opened.txt")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\necho "$1"\necho "$1" >&2\nexit "${FAKE_OPEN_EXIT:-0}"\n'
                    % opened)
        os.chmod(opener, 0o755)
        env = dict(self.env, PATH=bin_dir + os.pathsep + self.env.get("PATH", ""))
        code, out, err = run(["--port", str(port), "--data-dir", data, "--open"], env=env)
        self.assertEqual((code, out, err), (0, "", ""))
        with open(opened, encoding="utf-8") as f:
            self.assertEqual(f.read(), "http://127.0.0.1:%d/#token=%s\n" % (port, token))
        code, out, err = run(["--port", str(port), "--data-dir", data, "--open"],
                             env=dict(env, FAKE_OPEN_EXIT="3"))
        self.assertEqual(code, 0)
        self.assertEqual(err, "화면을 열 수 없습니다\n기본 브라우저를 열지 못했습니다.\n"
                              "Windows의 기본 브라우저 설정을 확인한 뒤 트레이 아이콘에서 다시 열어 주세요.\n")
        self.assertNotIn(token, out + err)

        self.assertTrue(blackbox.healthy(port))
        self.assertEqual(first.stop()[0], 0)

    def test_default_data_directory_lies_beside_the_executable(self):
        folder = os.path.join(self.temp, "app")
        os.mkdir(folder)
        executable = os.path.join(folder, "talvex")
        shutil.copy2(TALVEX, executable)
        elsewhere = os.path.join(self.temp, "cwd")
        os.mkdir(elsewhere)
        port = free_port()
        launcher = self.start(["--port", str(port)], executable=executable, cwd=elsewhere)
        launcher.wait_healthy(port)
        self.assertTrue(os.path.isfile(os.path.join(folder, "data", "admin-token.txt")))
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(launcher.stop()[0], 0)

    def test_relative_data_directory_follows_the_current_folder(self):
        port = free_port()
        launcher = self.start(["--port", str(port), "--data-dir", "rel"], cwd=self.temp)
        launcher.wait_healthy(port)
        self.assertTrue(os.path.isfile(os.path.join(self.temp, "rel", "admin-token.txt")))
        # An interrupt closes the run like SIGTERM does.
        self.assertEqual(launcher.stop(sig=signal.SIGINT)[0], 0)


if __name__ == "__main__":
    blackbox.main(needs=("talvex",))
