#!/usr/bin/env python3
"""Library sync between two PCs: B subscribes to a room that A publishes, the maintenance pass
pulls it page by page into an imported copy on B, a message sent on A later appears there
within one polling interval. Exits 77 without root or iproute2."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import two_pcs  # noqa: E402

INTERVAL = 15
# One interval plus the maintenance pass (5 s) and a margin for a slow machine.
FOLLOW_SECONDS = INTERVAL + 5 + 10


class PeerSyncTest(unittest.TestCase):
    def setUp(self):
        self.pcs = two_pcs.TwoPcs().start()
        self.addCleanup(self.pcs.close)
        self.a, self.b = self.pcs.a, self.pcs.b
        for pc in (self.a, self.b):
            pc.completed("peer.configure", {"bind_ip": pc.address})
        info = self.a.completed("peer.pair", {"peer_label": "B"})
        self.a_peer = info["peer_id"]
        self.b_peer = self.b.completed("peer.add", {"host": info["host"], "name": "A", "port": 8786,
                                                    "token": info["token"],
                                                    "cert_sha256": info["cert_sha256"]})["peer_id"]

    def subscription(self):
        rows = self.b.completed("peer.sync.status")["subscriptions"]
        self.assertEqual(len(rows), 1, rows)
        return rows[0]

    def wait_for(self, texts, seconds):
        """The subscription once its imported copy on B holds exactly `texts`."""
        deadline = time.monotonic() + seconds
        seen = None
        while time.monotonic() < deadline:
            row = self.subscription()
            if row["imported_room_id"]:
                page = self.b.completed("library.room.read", {"room_id": row["imported_room_id"]})
                seen = sorted(m["text"] for m in page["imported_messages"])
                if seen == sorted(texts):
                    return row
            self.assertNotIn(row["state"], ("blocked",), row)
            time.sleep(0.5)
        raise AssertionError("the copy on B holds %r, not %r (%r)" % (seen, texts, self.subscription()))

    def test_a_published_room_is_kept_on_the_other_pc(self):
        room = self.a.completed("library.room.create", {"name": "Shared"})["id"]
        self.a.completed("library.room.send", {"room_id": room, "to": "all", "text": "첫 메모"})
        self.a.completed("peer.publish", {"peer_id": self.a_peer, "room_id": room})

        configured = self.b.completed("peer.sync.configure", {"peer_id": self.b_peer, "room_id": room,
                                                              "enabled": True, "interval_seconds": INTERVAL})
        self.assertEqual(configured["state"], "waiting")
        self.assertIs(configured["imported_data_is_untrusted"], True)
        self.assertTrue(os.path.exists(os.path.join(self.b.data_dir, "peer-sync", "peer-sync.sqlite3")))

        first = self.wait_for(["첫 메모"], FOLLOW_SECONDS)
        self.assertEqual(first["completed_cycles"], 1, first)
        self.assertEqual(first["last_receipt"]["inserted_messages"], 1)
        self.assertIsNone(first["error_code"])

        # A new message on A reaches the copy on the next cycle, one interval later.
        self.a.completed("library.room.send", {"room_id": room, "to": "all", "text": "두 번째 메모"})
        second = self.wait_for(["첫 메모", "두 번째 메모"], FOLLOW_SECONDS)
        self.assertEqual(second["imported_room_id"], first["imported_room_id"])
        self.assertEqual(second["origin_device_id"], first["origin_device_id"])


if __name__ == "__main__":
    two_pcs.require()
    blackbox.main(needs=("talvex-server", "talvex-sim"))
