#!/usr/bin/env python3
"""The room library through /api/collaboration: a fresh library holds the common room of this
device, rooms are created with replay and conflict from the ledger, room sends store a chat
message in the room, and archived rooms refuse new messages until restored."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402


class LibraryTest(unittest.TestCase):
    def setUp(self):
        self.server = blackbox.Server()
        self.addCleanup(self.server.stop)
        self.server.start()
        self.admin = self.server.token()
        self.agent = self.server.enrol("Helper")["token"]

    def completed(self, token, action, args, **fields):
        status, reply = self.server.collaborate(token, action, args, **fields)
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["status"], "completed", reply)
        return reply["result"]

    def failed(self, token, action, args, code):
        status, reply = self.server.collaborate(token, action, args)
        self.assertEqual((status, reply["status"], reply["error"]["code"]), (200, "failed", code), reply)
        return reply

    def test_fresh_library_holds_the_common_room_of_this_device(self):
        listed = self.completed(self.agent, "library.rooms", {})
        with open(os.path.join(self.server.data_dir, "collaboration-device-id.txt"), encoding="utf-8") as f:
            device = f.read().strip()
        self.assertEqual(listed["origin_device_id"], device)
        self.assertEqual([(room["id"], room["name"], room["origin_device_id"]) for room in listed["rooms"]],
                         [("common", "전체 공통", device)])
        status, reply = self.server.collaborate(self.agent, "library.rooms", {"archived": True})
        self.assertEqual((status, reply["error"]["code"]), (400, "invalid_argument"), reply)
        status, reply = self.server.collaborate(self.agent, "library.room.read", {"room_id": "COMMON"})
        self.assertEqual((status, reply["error"]["code"]), (400, "invalid_argument"), reply)

    def test_create_replays_and_conflicts(self):
        args = {"name": "Release", "description": "Ship it", "summary_interval": 250}
        room = self.completed(self.agent, "library.room.create", args, request_id="create-1")
        status, replay = self.server.collaborate(self.agent, "library.room.create", args, request_id="create-1")
        self.assertEqual((status, replay["result"]), (200, room))
        status, conflict = self.server.collaborate(self.agent, "library.room.create", {"name": "Other"},
                                                   request_id="create-1")
        self.assertEqual((status, conflict["error"]["code"]), (409, "idempotency_conflict"), conflict)
        rooms = self.completed(self.admin, "library.rooms", {})["rooms"]
        self.assertEqual([r["id"] for r in rooms], ["common", room["id"]])
        # Refusals after recording are stored failures; an unknown member is an argument mismatch.
        self.failed(self.agent, "library.room.create", {"name": "x", "summary_interval": 100}, "invalid_argument")
        self.failed(self.agent, "library.room.create", {"name": "x", "colour": "red"}, "COLLABORATION_FAILED")
        upper = self.failed(self.agent, "library.room.update", {"room_id": room["id"].upper(), "name": "y"},
                            "ROOM_UNAVAILABLE")
        self.assertEqual(upper["error"]["message"], "Room is unavailable to this actor.")

    def test_send_read_archive_restore(self):
        room = self.completed(self.agent, "library.room.create", {"name": "Work"})["id"]
        sent = self.completed(self.agent, "library.room.send", {"room_id": room, "to": "user", "text": "in the room"},
                              request_id="send-1")
        self.assertEqual((sent["room_id"], sent["delivery"], sent["auto_reply_triggered"]), (room, "stored", False))
        message = sent["message"]
        # The replay answers the stored envelope and sends nothing again.
        status, replay = self.server.collaborate(self.agent, "library.room.send",
                                                 {"room_id": room, "to": "user", "text": "in the room"},
                                                 request_id="send-1")
        self.assertEqual((status, replay["result"]["message"]["id"]), (200, message["id"]))
        second = self.completed(self.agent, "library.room.send", {"room_id": room, "to": "user", "text": "again"})
        self.assertNotEqual(second["message"]["id"], message["id"])

        page = self.completed(self.admin, "library.room.read", {"room_id": room})
        self.assertEqual([m["text"] for m in page["messages"]], ["in the room", "again"])
        self.assertEqual(page["has_more"], False)
        common = self.completed(self.admin, "library.room.read", {"room_id": "common", "compact": True})
        self.assertEqual(common["messages"], [])

        # A summary citing the room's message, then its status.
        cited = [{"id": message["id"], "revision": message.get("revision", 0)}]
        summary = self.completed(self.agent, "library.summary.save",
                                 {"room_id": room, "text": "Sent twice.", "sources": cited})
        self.assertEqual(summary["source_status"], "current")
        listed = self.completed(self.agent, "library.summary.list", {"room_id": room})
        self.assertEqual([s["id"] for s in listed["summaries"]], [summary["id"]])
        status_record = self.completed(self.agent, "library.summary.status", {"room_id": room})
        self.assertEqual((status_record["new_visible_messages"], status_record["latest_visible_summary_id"]),
                         (1, summary["id"]))

        archived = self.completed(self.agent, "library.room.archive", {"room_id": room})
        self.assertTrue(archived["archived"])
        self.failed(self.agent, "library.room.send", {"room_id": room, "to": "user", "text": "refused"},
                    "ROOM_ARCHIVED")
        self.failed(self.agent, "library.room.archive", {"room_id": "common"}, "COMMON_ROOM_REQUIRED")
        self.failed(self.agent, "library.room.send", {"room_id": room, "text": "no recipient"}, "invalid_argument")
        visible = self.completed(self.agent, "library.rooms", {})["rooms"]
        self.assertEqual([r["id"] for r in visible], ["common"])
        self.completed(self.agent, "library.room.restore", {"room_id": room})
        self.completed(self.agent, "library.room.send", {"room_id": room, "to": "user", "text": "after restore"})
        page = self.completed(self.admin, "library.room.read", {"room_id": room, "since_id": second["message"]["id"]})
        self.assertEqual([m["text"] for m in page["messages"]], ["after restore"])

        # The refused sends stored no chat message: none landed in the common room either.
        everything = self.completed(self.admin, "library.room.read", {"room_id": room, "limit": 200})
        self.assertEqual(len(everything["messages"]), 3)
        self.assertEqual(self.completed(self.admin, "library.room.read", {"room_id": "common"})["messages"], [])

        # Reassigning someone else's message needs the operator.
        mine = self.completed(self.admin, "library.room.send", {"room_id": "common", "to": "all", "text": "hi all"})
        self.failed(self.agent, "library.room.assign", {"room_id": room, "message_id": mine["message"]["id"]},
                    "ROOM_ASSIGN_FORBIDDEN")
        moved = self.completed(self.admin, "library.room.assign", {"room_id": room, "message_id": mine["message"]["id"]})
        self.assertEqual(moved["previous_room_id"], "common")


if __name__ == "__main__":
    blackbox.main()
