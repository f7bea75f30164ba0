#!/usr/bin/env python3
"""The peer listener through /api/collaboration, in a network namespace of the suite's own
making: peer.configure starts it only on an address of a Private interface (the network-query
stand-in reads the namespace's interfaces, the simulated PC their profiles), the certificate it
serves on 8786 is the one peer.status pins, a switch to Public closes it at the next recheck,
peer.disable turns it off, and a restart restores it with the same identity."""

import hashlib
import os
import shutil
import socket
import ssl
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

PRIVATE = "192.168.77.5"
PUBLIC = "172.16.3.4"
SETUP = [
    "ip link set lo up",
    "ip link add v0 type veth peer name v1",
    "ip link set v0 up",
    "ip link set v1 up",
    "ip addr add %s/24 dev v0" % PRIVATE,
    "ip addr add %s/24 dev v1" % PUBLIC,
]


def unpinned_context():
    """TLS without chain or host-name checks: the test compares the fingerprint itself."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def served_fingerprint(address, timeout=5.0):
    """SHA-256 of the certificate the listener on (address, 8786) presents, or None when
    nothing answers there."""
    context = unpinned_context()
    try:
        with socket.create_connection((address, 8786), timeout=timeout) as raw:
            with context.wrap_socket(raw) as tls:
                return hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()
    except OSError:
        return None


def served_request(address):
    """One request on the peer channel; the listener answers it (with a refusal: no token)."""
    context = unpinned_context()
    with socket.create_connection((address, 8786), timeout=10) as raw:
        with context.wrap_socket(raw) as tls:
            tls.sendall(b"POST /library/read HTTP/1.1\r\nHost: peer\r\nContent-Type: application/json\r\n"
                        b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")
            return b"".join(iter(lambda: tls.recv(4096), b""))


class PeerListenerTest(unittest.TestCase):
    def setUp(self):
        self.folder = blackbox.temp_dir("peer-listener")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.pc = blackbox.SimulatedPc(os.path.join(self.folder, "pc"))
        self.pc.sim("network", "set", "v0", "--profile", "Private")
        self.pc.sim("network", "set", "v1", "--profile", "Public")
        self.data_dir = os.path.join(self.folder, "data")

    def server(self):
        server = blackbox.Server(data_dir=self.data_dir, pc=self.pc)
        self.addCleanup(server.stop)
        return server.start()

    def act(self, server, action, args=None):
        status, reply = server.collaborate(server.token(), action, args or {})
        self.assertEqual(status, 200, reply)
        return reply

    def status(self, server):
        return self.act(server, "peer.status")["result"]

    def test_defaults_and_refusals_before_anything(self):
        server = self.server()
        status = self.status(server)
        for member in ("configured", "enabled", "listening"):
            self.assertIs(status[member], False)
        for member in ("listener_error", "startup_retry", "network_recovery", "network_observation",
                       "last_network_check", "cert_sha256"):
            self.assertIsNone(status[member], member)
        self.assertEqual(status["network_generation"], 0)
        cases = [
            ({"bind_ip": "127.0.0.1"}, "PEER_INVALID_ADDRESS",
             "Use an RFC1918 IPv4 literal, or explicitly allow the 100.64.0.0/10 VPN range. "
             "Public addresses, hostnames and wildcards are unavailable."),
            ({"bind_ip": PRIVATE, "port": 8787}, "PEER_INVALID_PORT",
             "The separate peer read channel uses port 8786 only."),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                reply = self.act(server, "peer.configure", args)
                self.assertEqual(reply["status"], "failed")
                self.assertEqual(reply["error"], {"code": code, "message": message})
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "peer-link")))
        self.assertEqual(self.pc.journal("Get-NetIPAddress"), [], "no network query before a valid configuration")

    def test_public_interface_is_refused_with_its_observation(self):
        server = self.server()
        reply = self.act(server, "peer.configure", {"bind_ip": PUBLIC})
        self.assertEqual(reply["status"], "failed")
        self.assertEqual(reply["error"]["code"], "PEER_NETWORK_UNTRUSTED")
        status = self.status(server)
        self.assertIs(status["listening"], False)
        self.assertIs(status["configured"], False)
        self.assertEqual(status["listener_error"], "PEER_NETWORK_UNTRUSTED")
        self.assertIs(status["network_observation"]["allowed"], False)
        self.assertEqual(status["network_observation"]["reason"], "NETWORK_PROFILE_UNTRUSTED")
        self.assertEqual(status["network_observation"]["profiles"], ["Public"])
        self.assertIsNone(status["network_recovery"])
        self.assertIsNone(served_fingerprint(PUBLIC))

    def test_private_listener_closes_when_the_profile_turns_public(self):
        server = self.server()
        reply = self.act(server, "peer.configure", {"bind_ip": PRIVATE})
        self.assertEqual(reply["status"], "completed", reply)
        status = reply["result"]
        self.assertIs(status["listening"], True)
        self.assertEqual(status["network_observation"]["reason"], "TRUSTED_LOCAL_PROFILE")
        self.assertEqual(served_fingerprint(PRIVATE), status["cert_sha256"])

        self.pc.sim("network", "set", "v0", "--profile", "Public")
        # Only the periodic recheck (a pass every 5 s, a recheck once 30 s have passed) can
        # close it, at most about 36 s after the switch; the wait allows five times that, and
        # returns as soon as the listener is closed.
        closed = blackbox.eventually(lambda: self.status(server)["listening"] is False, timeout=180, interval=0.5)
        self.assertTrue(closed, "the runtime recheck never closed the listener")
        status = self.status(server)
        self.assertEqual(status["listener_error"], "PEER_NETWORK_UNTRUSTED")
        self.assertEqual(status["network_recovery"]["source"], "runtime")
        self.assertEqual(status["network_recovery"]["reason"], "NETWORK_PROFILE_UNTRUSTED")
        self.assertIs(status["configured"], True)
        # The status turns first; the socket closes right after, outside the link's lock.
        blackbox.eventually(lambda: served_fingerprint(PRIVATE, timeout=2) is None, timeout=5, interval=0.2)

        # The operator's recovery: refused for another address or a retry without a
        # subscription, a fresh check otherwise.
        reply = self.act(server, "peer.recover", {"expected_bind_ip": "192.168.77.6"})
        self.assertEqual(reply["error"]["code"], "PEER_STALE_ADDRESS")
        reply = self.act(server, "peer.recover", {"expected_bind_ip": PRIVATE, "expected_generation": 1})
        self.assertEqual(reply["error"], {"code": "invalid_argument",
                                          "message": "Choose an existing subscription before requesting its retry."})
        reply = self.act(server, "peer.recover", {"expected_bind_ip": PRIVATE})
        self.assertEqual(reply["status"], "completed", reply)
        self.assertIs(reply["result"]["peer"]["listening"], False, "still Public: shown, not raised")
        self.assertEqual(reply["result"]["peer"]["network_recovery"]["source"], "manual")
        self.pc.sim("network", "set", "v0", "--profile", "Private")
        reply = self.act(server, "peer.recover", {"expected_bind_ip": PRIVATE})
        self.assertIs(reply["result"]["peer"]["listening"], True)
        self.assertEqual((reply["result"]["subscription"], reply["result"]["saved_scope_preserved"]), (None, True))
        self.assertEqual(served_fingerprint(PRIVATE), status["cert_sha256"])

        reply = self.act(server, "peer.disable")
        self.assertEqual(reply["status"], "completed", reply)
        self.assertIs(reply["result"]["configured"], False)
        self.assertIsNone(reply["result"]["network_recovery"])
        self.assertIsNone(served_fingerprint(PRIVATE, timeout=2))

    def test_restart_after_served_requests_listens_again_with_the_same_identity(self):
        server = self.server()
        status = self.act(server, "peer.configure", {"bind_ip": PRIVATE})["result"]
        pin = status["cert_sha256"]
        for _ in range(3):
            self.assertTrue(served_request(PRIVATE).startswith(b"HTTP/1.1 "))
        server.stop()
        self.assertIsNone(served_fingerprint(PRIVATE, timeout=2))

        again = self.server()
        blackbox.eventually(lambda: self.status(again)["listening"] is True, timeout=20, interval=0.2)
        status = self.status(again)
        self.assertEqual(status["cert_sha256"], pin)
        self.assertEqual(served_fingerprint(PRIVATE), pin)
        self.assertIsNone(status["startup_retry"]["reason"])
        self.assertEqual(status["startup_retry"]["state"], "complete")

        reply = self.act(again, "peer.disable")
        self.assertIs(reply["result"]["listening"], False)
        self.assertIsNone(served_fingerprint(PRIVATE, timeout=2), "disable answers once the socket is closed")


if __name__ == "__main__":
    blackbox.enter_network_namespace(SETUP)
    blackbox.main(needs=("talvex-server", "talvex-sim", "talvex-netquery"))
