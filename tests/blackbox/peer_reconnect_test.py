#!/usr/bin/env python3
"""LAN reconnection between two PCs: both switch it on, B moves to another address of the
pinned /24, and A finds it again over discovery, proves the pinned certificate there and
repairs its saved address, after which a pull works again; B's address gone stops B's
listener with RECONNECT_NETWORK_CHANGED; a veth the simulated PC does not mark hardware cannot
be pinned. Exits 77 without root or iproute2."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import two_pcs  # noqa: E402

MOVED = "192.168.50.21"


completed = two_pcs.completed


class PeerReconnectTest(unittest.TestCase):
    def setUp(self):
        self.pcs = two_pcs.TwoPcs().start()
        self.addCleanup(self.pcs.close)
        self.a, self.b = self.pcs.a, self.pcs.b
        for pc in (self.a, self.b):
            pc.mark_network()
            pc.wait_carrier()
            completed(pc.collaborate("peer.configure", {"bind_ip": pc.address}))

    def status(self, pc):
        return completed(pc.collaborate("peer.status"))

    def wait_for(self, what, condition, timeout):
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; A: %r; B: %r" % (what, self.status(self.a),
                                                                                self.status(self.b)))
            time.sleep(0.5)

    def enable(self, pc):
        return completed(pc.collaborate("peer.reconnect.configure",
                                        {"enabled": True, "expected_bind_ip": pc.address}))

    def test_a_moved_peer_is_found_proven_and_repaired(self):
        # A calls B: B pairs, A saves B as its outgoing peer; B publishes a room to A.
        info = completed(self.b.collaborate("peer.pair", {"peer_label": "A"}))
        saved = completed(self.a.collaborate("peer.add", {"host": info["host"], "name": "B", "port": 8786,
                                                          "token": info["token"],
                                                          "cert_sha256": info["cert_sha256"]}))
        room = completed(self.b.collaborate("library.room.create", {"name": "Shared"}))["id"]
        completed(self.b.collaborate("library.room.send", {"room_id": room, "to": "all", "text": "B의 메모"}))
        completed(self.b.collaborate("peer.publish", {"peer_id": info["peer_id"], "room_id": room}))

        enabled = self.enable(self.b)
        self.assertEqual((enabled["enabled"], enabled["network_pinned"], enabled["requires_windows_login"]),
                         (True, True, True))
        self.wait_for("B's discovery socket",
                      lambda: self.status(self.b)["reconnect"]["discovery_listening"], 30)
        self.enable(self.a)
        # A learns B's discovery key over the pinned channel.
        self.wait_for("A's key for B", lambda: self.status(self.a)["reconnect"]["ready_peer_count"] == 1, 90)
        certificate = self.status(self.b)["cert_sha256"]

        self.b.move(MOVED)

        def repaired():
            outgoing = self.status(self.a)["outgoing"]
            return [(p["host"], p["address_revision"]) for p in outgoing] == [(MOVED, 2)]
        self.wait_for("A's repaired record for B", repaired, 120)
        a_status = self.status(self.a)
        self.assertEqual(a_status["reconnect"]["repaired_addresses"], 1)
        self.assertEqual(a_status["reconnect"]["ready_peer_count"], 1)
        b_status = self.status(self.b)
        self.assertEqual((b_status["bind_ip"], b_status["listening"]), (MOVED, True))
        self.assertEqual(b_status["cert_sha256"], certificate)
        pulled = completed(self.a.collaborate("peer.pull", {"peer_id": saved["peer_id"], "room_id": room}))
        self.assertEqual(pulled["imported"]["inserted_messages"], 1, pulled)

        # The pinned network gone: B's step stops its listener; its settings stay.
        self.b.drop_address()

        def stopped():
            status = self.status(self.b)
            return status["reconnect"]["last_error"] == "RECONNECT_NETWORK_CHANGED" and status["listening"] is False
        self.wait_for("B's listener stopped", stopped, 30)
        self.assertEqual(self.status(self.b)["bind_ip"], MOVED)

    def test_a_virtual_adapter_cannot_be_pinned(self):
        self.a.mark_network(hardware=False)
        refused = self.a.collaborate("peer.reconnect.configure",
                                     {"enabled": True, "expected_bind_ip": self.a.address})
        self.assertEqual(refused["status"], "failed")
        self.assertEqual(refused["error"], {"code": "RECONNECT_NETWORK_REQUIRED",
                                            "message": "One trusted physical network is required."})
        reconnect = self.status(self.a)["reconnect"]
        self.assertEqual((reconnect["enabled"], reconnect["network_pinned"]), (False, False))


if __name__ == "__main__":
    two_pcs.require()
    blackbox.main(needs=("talvex-server", "talvex-sim"))
