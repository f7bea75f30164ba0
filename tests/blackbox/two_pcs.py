"""Two simulated PCs on one private network, for the suites that need a paired PC.

Each PC is a network namespace of its own, joined to the other by a veth pair (A on
192.168.50.10/24, B on 192.168.50.20/24, `lo` up in both), with its own simulated PC folder
(its veth marked Private and hardware) and data folder; its talvex-server runs inside the
namespace (`ip netns exec`) and its loopback API is reached from inside it too. Everything
made here is removed on every exit path. Without root or iproute2 the suite exits 77 (skipped).
"""

import ctypes
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import uuid

import blackbox

A_ADDRESS = "192.168.50.10"
B_ADDRESS = "192.168.50.20"
PREFIX = 24
# The Network List Manager id both PCs see for their shared network.
NETWORK_ID = "{5E1F0C2A-7B3D-4E6F-8A9B-0C1D2E3F4A5B}"

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
# setns moves only the calling thread; sockets keep the namespace they were made in.
_switch = threading.Lock()


def completed(reply):
    """The result of a completed action reply."""
    if reply.get("status") != "completed":
        raise AssertionError("not completed: %r" % (reply,))
    return reply["result"]


def available():
    """Whether this process may make named network namespaces (root and iproute2)."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    probe = "tvx-probe-" + uuid.uuid4().hex[:8]
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return False
    subprocess.run(["ip", "netns", "delete", probe], capture_output=True)
    return True


def require():
    """Exits the suite with 77 where two PCs cannot be made."""
    if not available():
        blackbox.namespaces_unavailable("two-PC tests need root and iproute2 to make named network namespaces")


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "setns: " + os.strerror(error))


def _ip(*args, namespace=None):
    argv = ["ip", *(("-n", namespace) if namespace else ()), *args]
    done = subprocess.run(argv, capture_output=True, timeout=blackbox.IO_TIMEOUT)
    if done.returncode != 0:
        raise AssertionError("%s exited with %d: %s" % (" ".join(argv), done.returncode, done.stderr.decode()))


class NetworkNamespace:
    """A named network namespace (/run/netns/<name>)."""

    def __init__(self, name):
        self.name = name

    def exec_prefix(self):
        return ["ip", "netns", "exec", self.name]

    def ip(self, *args):
        _ip(*args, namespace=self.name)

    def socket(self, family=socket.AF_INET, kind=socket.SOCK_STREAM):
        """A socket made inside the namespace (its connections and binds stay there)."""
        with _switch:
            own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
            try:
                target = os.open("/run/netns/" + self.name, os.O_RDONLY)
                try:
                    _setns(target)
                    try:
                        return socket.socket(family, kind)
                    finally:
                        _setns(own)
                finally:
                    os.close(target)
            finally:
                os.close(own)


class Pc:
    """One of the two PCs: its namespace, veth, address, simulated PC and server."""

    def __init__(self, label, namespace, veth, address, env=None):
        self.label = label
        self.namespace = namespace
        self.veth = veth
        self.address = address
        self.server = blackbox.Server(namespace=namespace, env=env)
        self.pc = self.server.pc
        self.data_dir = self.server.data_dir

    def token(self):
        return self.server.token()

    def collaborate(self, action, args=None, request_id=None, token=None):
        """The operator's (or `token`'s) collaboration action: the reply envelope of a 200."""
        status, reply = self.server.collaborate(token or self.token(), action, args if args is not None else {},
                                                request_id=request_id)
        if status != 200:
            raise AssertionError("%s on %s answered %d: %r" % (action, self.label, status, reply))
        return reply

    def completed(self, action, args=None, request_id=None):
        """The result of the operator's collaboration action, which must complete."""
        reply = self.collaborate(action, args, request_id=request_id)
        if reply.get("status") != "completed":
            raise AssertionError("%s on %s did not complete: %r" % (action, self.label, reply))
        return reply["result"]

    def mark_network(self, hardware=True):
        """Lists the PC's veth in its network table as the interface observer reports it: Private,
        on NETWORK_ID, with an adapter id of its own, and hardware (or, with False, virtual)."""
        adapter = "{%s-0000-4000-8000-000000000001}" % (self.label * 8)
        self.pc.sim("network", "set", self.veth, "--profile", "Private", "--network-id", NETWORK_ID,
                    "--adapter-id", adapter, "--hardware" if hardware else "--virtual")

    def wait_carrier(self, timeout=10.0):
        """Waits for the veth's carrier, which comes a moment after both ends are up (the
        interface observer reports the link down until then)."""
        deadline = time.monotonic() + timeout
        while True:
            shown = subprocess.run(["ip", "-n", self.namespace.name, "-o", "link", "show", "dev", self.veth],
                                   capture_output=True, timeout=blackbox.IO_TIMEOUT).stdout.decode()
            if "LOWER_UP" in shown:
                return
            if time.monotonic() > deadline:
                raise AssertionError("no carrier on %s: %s" % (self.veth, shown))
            time.sleep(0.1)

    def drop_address(self):
        """Removes the PC's address from its veth."""
        self.namespace.ip("addr", "del", "%s/%d" % (self.address, PREFIX), "dev", self.veth)

    def move(self, address):
        """Gives the PC's veth `address` in place of its current one."""
        # Removed first: deleting a primary address takes the secondaries of its subnet with it.
        self.namespace.ip("addr", "del", "%s/%d" % (self.address, PREFIX), "dev", self.veth)
        self.namespace.ip("addr", "add", "%s/%d" % (address, PREFIX), "dev", self.veth)
        self.address = address


class TwoPcs:
    """Two PCs A and B, made by start() and removed by close() (also after a failed start);
    `env_a` and `env_b` are the environments their servers start from (default: this one)."""

    def __init__(self, env_a=None, env_b=None):
        tag = uuid.uuid4().hex[:6]
        self.a = Pc("A", NetworkNamespace("tvx-a-" + tag), "tvxa" + tag, A_ADDRESS, env=env_a)
        self.b = Pc("B", NetworkNamespace("tvx-b-" + tag), "tvxb" + tag, B_ADDRESS, env=env_b)
        self._made = []

    def start(self):
        try:
            for pc in (self.a, self.b):
                _ip("netns", "add", pc.namespace.name)
                self._made.append(pc.namespace.name)
            _ip("link", "add", self.a.veth, "netns", self.a.namespace.name, "type", "veth",
                "peer", "name", self.b.veth, "netns", self.b.namespace.name)
            for pc in (self.a, self.b):
                pc.namespace.ip("link", "set", "lo", "up")
                pc.namespace.ip("addr", "add", "%s/%d" % (pc.address, PREFIX), "dev", pc.veth)
                pc.namespace.ip("link", "set", pc.veth, "up")
                pc.pc.sim("network", "set", pc.veth, "--profile", "Private", "--hardware")
            for pc in (self.a, self.b):
                pc.server.start()
                pc.server.wait_healthy(pc.server.port, namespace=pc.namespace)
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        """Stops both servers and removes the namespaces (the veth pair goes with them) and the
        temporary folders; safe to call more than once."""
        for pc in (self.a, self.b):
            pc.server.stop()
        while self._made:
            subprocess.run(["ip", "netns", "delete", self._made.pop()], capture_output=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.close()


def configured(test):
    """Two started PCs with the peer link of each configured on its own address, removed when
    `test` (a unittest.TestCase) ends."""
    pcs = TwoPcs().start()
    test.addCleanup(pcs.close)
    for pc in (pcs.a, pcs.b):
        reply = pc.collaborate("peer.configure", {"bind_ip": pc.address})
        if reply.get("status") != "completed":
            raise AssertionError("peer.configure on %s did not complete: %r" % (pc.label, reply))
    return pcs
