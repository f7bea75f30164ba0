#!/usr/bin/env python3
"""What a tool started by the service could inherit from it: nothing but its standard streams.

A tool process may outlive a service that was killed; if it held the service's data-folder lock
or listening socket, the service could not start again until the tool ended.
"""

import os
import signal
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

O_CLOEXEC = 0o2000000


def inheritable_descriptors(pid):
    """Descriptors above the standard streams without close-on-exec: {fd: target}."""
    found = {}
    for name in os.listdir("/proc/%d/fd" % pid):
        fd = int(name)
        if fd <= 2:
            continue
        try:
            with open("/proc/%d/fdinfo/%d" % (pid, fd), encoding="ascii") as info:
                flags = next(int(line.split()[1], 8) for line in info if line.startswith("flags:"))
            target = os.readlink("/proc/%d/fd/%d" % (pid, fd))
        except OSError:
            continue  # closed meanwhile
        if not flags & O_CLOEXEC:
            found[fd] = target
    return found


def request_and_abort(server, target, token):
    """One GET whose connection the client ends with a reset once the reply is in, so that no
    closed connection lingers on the service's port (which would hold it as well)."""
    with socket.create_connection((blackbox.LOOPBACK, server.port), timeout=blackbox.IO_TIMEOUT) as sock:
        sock.sendall(blackbox.request_bytes("GET", target, [("Host", server.host),
                                                           ("Authorization", "Bearer " + token),
                                                           ("Connection", "close")]))
        reply = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            reply += chunk
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return reply


class RunnerDescriptorTest(unittest.TestCase):
    def test_service_descriptors_are_close_on_exec_and_a_killed_service_restarts_at_once(self):
        first = blackbox.Server()
        self.addCleanup(first.stop)
        first.start()
        token = first.token()
        # A few requests so the stores and connections the service opens lazily are open too.
        for target in ("/api/state", "/api/capabilities"):
            self.assertTrue(request_and_abort(first, target, token).startswith(b"HTTP/1.1 200"))
        self.assertEqual(inheritable_descriptors(first.process.pid), {})

        first.process.send_signal(signal.SIGKILL)
        first.process.wait(timeout=blackbox.IO_TIMEOUT)
        second = blackbox.Server(data_dir=first.data_dir, port=first.port, pc=first.pc)
        self.addCleanup(second.stop)
        second.start()
        self.assertEqual(second.call("GET", "/api/state", second.token())[0], 200)


if __name__ == "__main__":
    blackbox.main()
