#!/usr/bin/env python3
"""Enrolling B from A by the connection number: the number shown once on A (its replay
redacted), a wrong number failing on B after the inviting PC counted the attempt, a number of
another network refused before any connection, five failed starts exhausting the invitation,
and on a new invitation the right number, approval and poll completing the pairing on both PCs
with the offered rooms subscribed and synchronised. Exits 77 without root or iproute2."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import two_pcs  # noqa: E402

NUMBER = re.compile(r"^C0A8320A-[0-9]{4}-[0-9]{4}$")


def completed(reply):
    if reply.get("status") != "completed":
        raise AssertionError("not completed: %r" % (reply,))
    return reply["result"]


def wrong_last_digit(number):
    return number[:-1] + str((int(number[-1]) + 1) % 10)


class PeerConnectTest(unittest.TestCase):
    def setUp(self):
        self.pcs = two_pcs.configured(self)
        self.a, self.b = self.pcs.a, self.pcs.b

    def begin(self, rooms, request_id):
        return self.a.collaborate("peer.connect.begin", {
            "name": "A 데스크톱", "publications": [{"room_id": r, "allow_messages": False} for r in rooms],
            "allowed_readers": []}, request_id=request_id)

    def request(self, number, rooms=()):
        return self.b.collaborate("peer.connect.request", {
            "connection_number": number, "name": "B 노트북",
            "publications": [{"room_id": r, "allow_messages": False} for r in rooms], "allowed_readers": []})

    def bootstrap_on_a(self):
        return completed(self.a.collaborate("peer.connect.status"))["bootstrap"]

    def wait_for(self, what, done, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            value = done()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.5)

    def test_connection_number_attempts_and_a_completed_enrolment(self):
        room_a = completed(self.a.collaborate("library.room.create", {"name": "A의 방"}))["id"]
        completed(self.a.collaborate("library.room.send", {"room_id": room_a, "to": "all", "text": "A의 메모"}))
        room_b = completed(self.b.collaborate("library.room.create", {"name": "B의 방"}))["id"]

        first = completed(self.begin([room_a], "begin-1"))
        number = first["connection_number"]
        self.assertRegex(number, NUMBER)
        self.assertIs(first["shown_once"], True)
        self.assertNotIn("invitation_code", first)
        self.assertEqual(completed(self.begin([room_a], "begin-1")),
                         {"pairing_created": True, "secret_not_replayed": True,
                          "message": "The pairing secret was displayed once. "
                                     "Create a new pairing explicitly if it was lost."})
        refused = self.a.collaborate("peer.connect.begin", {"name": "A", "publications": [],
                                                            "allowed_readers": []})
        self.assertEqual(refused["error"]["code"], "PEER_INVITATION_ACTIVE")

        wrong = self.request(wrong_last_digit(number))
        self.assertEqual(wrong["error"], {"code": "PEER_BOOTSTRAP_FAILED",
                                          "message": "The pairing exchange could not be verified."})
        self.assertEqual(self.bootstrap_on_a()["attempts_remaining"], 4)

        other = self.request("08080808-1234-5678")
        self.assertEqual(other["error"], {"code": "PEER_BOOTSTRAP_INVALID", "message": "The pairing data is invalid."})
        self.assertEqual(self.bootstrap_on_a()["attempts_remaining"], 4, "refused before any connection")

        for _ in range(4):
            self.assertEqual(self.request(wrong_last_digit(number))["error"]["code"], "PEER_BOOTSTRAP_FAILED")
        self.assertEqual(self.bootstrap_on_a()["attempts_remaining"], 0)
        self.assertEqual(self.request(number)["error"]["code"], "PEER_BOOTSTRAP_FAILED")

        completed(self.a.collaborate("peer.connect.cancel", {"pairing_id": first["invitation_id"]}))
        second = completed(self.begin([room_a], "begin-2"))
        joined = completed(self.request(second["connection_number"], [room_b]))
        self.assertEqual(joined["sync_setup"]["state"], "waiting")

        invitation = [i for i in completed(self.a.collaborate("peer.connect.status"))["invitations"]
                      if i["invitation_id"] == second["invitation_id"]][0]
        self.assertEqual(invitation["state"], "pending")
        completed(self.a.collaborate("peer.connect.approve", {
            "invitation_id": second["invitation_id"],
            "publications": [{"room_id": room_a, "allow_messages": False}], "allowed_readers": []}))
        polled = completed(self.b.collaborate("peer.connect.poll", {"request_id": joined["request_id"]}))
        self.assertEqual(polled["state"], "complete")
        self.assertEqual(polled["sync_setup"], {"state": "ready",
                                                "rooms": [{"room_id": room_a, "state": "configured"}]})

        def a_ready():
            rows = completed(self.a.collaborate("peer.connect.status"))["invitations"]
            row = [i for i in rows if i["invitation_id"] == second["invitation_id"]][0]
            return row if row["state"] == "complete" and row["sync_setup"]["state"] == "ready" else None
        row = self.wait_for("A's subscriptions", a_ready)
        self.assertEqual(row["sync_setup"]["rooms"], [{"room_id": room_b, "state": "configured"}])

        def synchronised():
            rows = completed(self.b.collaborate("peer.sync.status"))["subscriptions"]
            self.assertEqual([(r["room_id"], r["actor"], r["interval_seconds"]) for r in rows],
                             [(room_a, "user", 15)], rows)
            self.assertNotEqual(rows[0]["state"], "blocked", rows)
            if not rows[0]["imported_room_id"]:
                return None
            page = completed(self.b.collaborate("library.room.read", {"room_id": rows[0]["imported_room_id"]}))
            return [m["text"] for m in page["imported_messages"]] == ["A의 메모"]
        self.wait_for("the room on B", synchronised)


if __name__ == "__main__":
    two_pcs.require()
    blackbox.main(needs=("talvex-server", "talvex-sim"))
