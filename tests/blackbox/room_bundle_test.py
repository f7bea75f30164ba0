#!/usr/bin/env python3
"""Room bundles between two PCs through /api/collaboration: a room exported on one instance is
imported on a second (its own data folder stands in for the other PC), a second import is all
deduplicated, the first instance refuses its own room back, and the capabilities document lists
every collaboration action with its record."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402


class RoomBundleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.first = blackbox.class_server(cls)
        cls.first_admin = cls.admin
        cls.second = blackbox.class_server(cls)
        cls.second_admin = cls.admin

    def completed(self, server, token, action, args):
        status, reply = server.collaborate(token, action, args)
        self.assertEqual((status, reply.get("status")), (200, "completed"), reply)
        return reply["result"]

    def test_export_import_and_same_device(self):
        first, second = self.first, self.second
        room = self.completed(first, self.first_admin, "library.room.create", {"name": "Release"})["id"]
        sent = [self.completed(first, self.first_admin, "library.room.send",
                               {"room_id": room, "to": "user", "text": text})["message"]
                for text in ("plan A", "plan B")]
        self.completed(first, self.first_admin, "library.summary.save",
                       {"room_id": room, "text": "A then B.",
                        "sources": [{"id": m["id"], "revision": m.get("revision", 0)} for m in sent],
                        "decisions": [], "open_tasks": [], "checked_by": None})
        bundle = self.completed(first, self.first_admin, "library.room.export", {"room_id": room, "limit": 20})
        self.assertEqual((bundle["format"], bundle["room"]["id"]), ("tvx.room.bundle", room))
        self.assertEqual([m["text"] for m in bundle["messages"]], ["plan A", "plan B"])
        self.assertEqual(len(bundle["summaries"]), 1)

        report = self.completed(second, self.second_admin, "library.room.import", {"bundle": bundle})
        self.assertEqual((report["inserted_messages"], report["inserted_summaries"], report["outcome"]),
                         (2, 1, "completed"), report)
        self.assertEqual(report["local_readers"], ["user"])
        again = self.completed(second, self.second_admin, "library.room.import", {"bundle": bundle})
        self.assertEqual((again["room_id"], again["deduplicated_messages"], again["deduplicated_summaries"],
                          again["inserted_messages"]), (report["room_id"], 2, 1, 0), again)
        copy = self.completed(second, self.second_admin, "library.room.read", {"room_id": report["room_id"]})
        self.assertEqual([m["text"] for m in copy["imported_messages"]], ["plan A", "plan B"])
        self.assertEqual(copy["messages"], [])
        # The second PC's own chat is untouched by the import.
        common = self.completed(second, self.second_admin, "library.room.read", {"room_id": "common"})
        self.assertEqual(common["messages"], [])

        status, own = first.collaborate(self.first_admin, "library.room.import", {"bundle": bundle})
        self.assertEqual((status, own["status"], own["error"]["code"], own["error"]["message"]),
                         (200, "failed", "BUNDLE_SAME_DEVICE",
                          "Do not import this device's own room as a foreign copy."), own)

    def test_capabilities_list_every_collaboration_action(self):
        status, document = self.first.call("GET", "/api/capabilities", self.first_admin)
        self.assertEqual(status, 200, document)
        records = {name: entry for name, entry in document["actions"].items()
                   if entry.get("reason") == "Data sharing and explicit configured jobs. Not an OS permission bypass."}
        self.assertEqual(len(records), 46, sorted(records))
        self.assertEqual(sum(1 for entry in records.values() if entry["local_user_only"]), 21)
        self.assertEqual(records["library.room.import"]["schema"],
                         {"bundle": "tvx.room.bundle JSON object",
                          "allowed_readers": "local UI only optional actor IDs"})
        self.assertTrue(records["peer.add"]["local_user_only"])
        self.assertFalse(records["library.room.export"]["local_user_only"])
        self.assertTrue(all(entry["supported"] and entry["enabled"] for entry in records.values()))


if __name__ == "__main__":
    blackbox.main()
