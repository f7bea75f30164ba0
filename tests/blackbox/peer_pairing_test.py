#!/usr/bin/env python3
"""Manual pairing between two PCs and the library services over the peer channel: peer.pair on
A (its replay redacted) and peer.add on B, a published room pulled with its message, posts that
need an explicit message permission and are stored once however often B replays its action, a
wrong pin refused before any token is sent, the pairing token in no file of either data
folder, and an address repair that proves the pinned certificate at the new address. Exits 77
without root or iproute2."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import two_pcs  # noqa: E402


completed = two_pcs.completed


class PeerPairingTest(unittest.TestCase):
    def setUp(self):
        self.pcs = two_pcs.configured(self)
        self.a, self.b = self.pcs.a, self.pcs.b

    def pair(self):
        info = completed(self.a.collaborate("peer.pair", {"peer_label": "B 노트북"}, request_id="pair-1"))
        added = completed(self.b.collaborate("peer.add", {"host": info["host"], "name": "A", "port": 8786,
                                                          "token": info["token"],
                                                          "cert_sha256": info["cert_sha256"]}))
        return info, added

    def remote_messages_on_a(self, room_id):
        page = completed(self.a.collaborate("library.room.read", {"room_id": room_id}))
        return [m for m in page["messages"] if m["sender_id"].startswith("remote-peer:")]

    def test_manual_pairing_read_and_post(self):
        info, added = self.pair()
        self.assertEqual(info["host"], two_pcs.A_ADDRESS)
        self.assertIs(info["token_shown_once"], True)
        replay = completed(self.a.collaborate("peer.pair", {"peer_label": "B 노트북"}, request_id="pair-1"))
        self.assertEqual(replay, {"pairing_created": True, "secret_not_replayed": True,
                                  "message": "The pairing secret was displayed once. "
                                             "Create a new pairing explicitly if it was lost."})

        room = completed(self.a.collaborate("library.room.create", {"name": "Shared"}))["id"]
        completed(self.a.collaborate("library.room.send", {"room_id": room, "to": "all", "text": "첫 메모"}))
        completed(self.a.collaborate("peer.publish", {"peer_id": info["peer_id"], "room_id": room}))
        pulled = completed(self.b.collaborate("peer.pull", {"peer_id": added["peer_id"], "room_id": room}))
        self.assertIs(pulled["remote_ai_started"], False)
        self.assertEqual(pulled["imported"]["inserted_messages"], 1, pulled)
        page = completed(self.b.collaborate("library.room.read", {"room_id": pulled["imported"]["room_id"]}))
        self.assertEqual([m["text"] for m in page["imported_messages"]], ["첫 메모"])

        # Without message permission the post is refused on A; B learns only that it is
        # unconfirmed, and its replay answers the same failure without sending again.
        send = {"peer_id": added["peer_id"], "room_id": room, "text": "B가 보낸 글"}
        refused = self.b.collaborate("peer.send", send, request_id="send-1")
        self.assertEqual(refused["status"], "failed")
        self.assertEqual(refused["error"]["code"], "PEER_MESSAGE_UNCERTAIN")
        self.assertEqual(self.b.collaborate("peer.send", send, request_id="send-1"), refused)

        completed(self.a.collaborate("peer.publish", {"peer_id": info["peer_id"], "room_id": room,
                                                      "allow_messages": True}))
        first = self.b.collaborate("peer.send", send, request_id="send-2")
        receipt = completed(first)
        self.assertEqual(receipt["status"], "stored")
        self.assertEqual(receipt["room_id"], room)
        self.assertIs(receipt["grants_authority"], False)
        self.assertEqual(self.b.collaborate("peer.send", send, request_id="send-2"), first)
        stored = self.remote_messages_on_a(room)
        self.assertEqual([m["text"] for m in stored], ["B가 보낸 글"])
        self.assertEqual(stored[0]["id"], receipt["message_id"])
        self.assertEqual(stored[0]["sender_id"], "remote-peer:" + info["peer_id"])

        # A pin of another certificate fails before the token is opened or sent.
        wrong = completed(self.b.collaborate("peer.add", {"host": info["host"], "name": "A?", "port": 8786,
                                                          "token": info["token"], "cert_sha256": "ab" * 32}))
        mismatch = self.b.collaborate("peer.pull", {"peer_id": wrong["peer_id"], "room_id": room})
        self.assertEqual(mismatch["error"], {"code": "PEER_CERTIFICATE_MISMATCH",
                                             "message": "The peer certificate does not match the approved fingerprint."})

        token = info["token"].encode()
        for pc in (self.a, self.b):
            for folder, _, files in os.walk(pc.data_dir):
                for name in files:
                    with open(os.path.join(folder, name), "rb") as f:
                        self.assertNotIn(token, f.read(), "the pairing token in %s" % os.path.join(folder, name))

    def test_address_repair_proves_the_pin_at_the_new_address(self):
        info = completed(self.a.collaborate("peer.pair", {"peer_label": "B"}))
        saved = completed(self.b.collaborate("peer.add", {"host": "192.168.50.30", "name": "A", "port": 8786,
                                                          "token": info["token"],
                                                          "cert_sha256": info["cert_sha256"]}))
        repair = {"peer_id": saved["peer_id"], "expected_host": "192.168.50.30", "expected_address_revision": 1}
        conflict = self.b.collaborate("peer.update_address", dict(repair, host=two_pcs.B_ADDRESS))
        self.assertEqual(conflict["error"]["code"], "PEER_ADDRESS_CONFLICT")
        unreachable = self.b.collaborate("peer.update_address", dict(repair, host="192.168.50.40"))
        self.assertEqual(unreachable["error"]["code"], "PEER_CONNECTION_FAILED")
        repaired = completed(self.b.collaborate("peer.update_address", dict(repair, host=two_pcs.A_ADDRESS)))
        self.assertEqual((repaired["address_updated"], repaired["address_revision"]), (True, 2))
        outgoing = completed(self.b.collaborate("peer.status"))["outgoing"]
        self.assertEqual([(p["host"], p["address_revision"]) for p in outgoing], [(two_pcs.A_ADDRESS, 2)])


if __name__ == "__main__":
    two_pcs.require()
    blackbox.main(needs=("talvex-server", "talvex-sim"))
