#!/usr/bin/env python3
"""The peer registry through /api/collaboration: peer.status answers the status record read from
peer-link/settings.json without creating anything (nor does peer.sync.status), lists saved peers
without their secrets, and a damaged settings file refuses every peer action while it stays as it
was."""

import hashlib
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

TOKEN = "T" * 64
INCOMING = "incoming-" + "1" * 32
OUTGOING = "peer-" + "2" * 32


def saved_settings():
    return {
        "version": 1, "enabled": False, "bind_ip": "192.168.7.2", "port": 8786,
        "certificate": None,
        "incoming": {INCOMING: {"name": "서재 PC", "token_hash": hashlib.sha256(TOKEN.encode()).hexdigest(),
                                "token_ciphertext": "c2VhbGVkLWluY29taW5n",
                                "published": {"room-b": "peer_public",
                                              "room-a": {"export_actor": "peer_public", "allow_messages": True}}}},
        "outgoing": {OUTGOING: {"name": "Laptop", "host": "10.0.0.9", "port": 8786, "cert_sha256": "AB" * 32,
                                "token_ciphertext": "c2VhbGVkLW91dGdvaW5n"}},
    }


class PeerLinkTest(unittest.TestCase):
    def server(self, settings_bytes=None):
        server = blackbox.Server()
        self.addCleanup(server.stop)
        self.folder = os.path.join(server.data_dir, "peer-link")
        if settings_bytes is not None:
            os.makedirs(self.folder)
            with open(os.path.join(self.folder, "settings.json"), "wb") as f:
                f.write(settings_bytes)
        return server.start()

    def settings_bytes(self):
        with open(os.path.join(self.folder, "settings.json"), "rb") as f:
            return f.read()

    def test_status_of_a_fresh_installation_creates_nothing(self):
        server = self.server()
        agent = server.enrol("helper")
        for token in (server.token(), agent["token"]):
            status, reply = server.collaborate(token, "peer.status", {})
            self.assertEqual(status, 200, reply)
            record = reply["result"]
            self.assertEqual((record["configured"], record["enabled"], record["listening"]), (False, False, False))
            self.assertEqual((record["bind_ip"], record["port"], record["cert_sha256"]), ("", 8786, None))
            self.assertEqual((record["incoming"], record["outgoing"]), ([], []))
        self.assertFalse(os.path.exists(self.folder))

    def test_sync_status_of_a_fresh_installation_creates_nothing(self):
        # A sync database would make every later start bring up the collaboration services.
        server = self.server()
        agent = server.enrol("helper")
        for token in (server.token(), agent["token"]):
            status, reply = server.collaborate(token, "peer.sync.status", {})
            self.assertEqual(status, 200, reply)
            self.assertEqual(reply["result"], {"subscriptions": [], "closed": False})
        self.assertFalse(os.path.exists(os.path.join(server.data_dir, "peer-sync")))

    def test_saved_peers_are_listed_without_secrets(self):
        server = self.server(json.dumps(saved_settings(), ensure_ascii=False).encode())
        before = self.settings_bytes()
        status, reply = server.collaborate(server.token(), "peer.status", {})
        self.assertEqual(status, 200, reply)
        record = reply["result"]
        self.assertEqual(record["overlay_network"], False)
        self.assertEqual(record["incoming"], [{"peer_id": INCOMING, "name": "서재 PC",
                                               "published_rooms": ["room-a", "room-b"],
                                               "message_rooms": ["room-a"]}])
        out = record["outgoing"][0]
        self.assertEqual((out["peer_id"], out["host"], out["cert_sha256"], out["address_revision"],
                          out["overlay_network"], out["connected"]),
                         (OUTGOING, "10.0.0.9", "ab" * 32, 1, False, False))
        text = json.dumps(reply)
        for secret in (TOKEN, hashlib.sha256(TOKEN.encode()).hexdigest(), "c2VhbGVkLWluY29taW5n",
                       "c2VhbGVkLW91dGdvaW5n"):
            self.assertNotIn(secret, text)
        self.assertEqual(self.settings_bytes(), before, "reading never rewrites the file")
        for name in os.listdir(server.data_dir):
            path = os.path.join(server.data_dir, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    self.assertNotIn(TOKEN.encode(), f.read(), name)

    def test_damaged_settings_refuse_peer_actions_and_stay(self):
        damaged = saved_settings()
        damaged["extra"] = True
        cases = [
            json.dumps(damaged).encode(),
            json.dumps(saved_settings()).encode() + b" " * (1048576 + 1 - len(json.dumps(saved_settings()))),
            b'{"version":1,"version":1}',
        ]
        for data in cases:
            with self.subTest(size=len(data)):
                server = self.server(data)
                status, reply = server.collaborate(server.token(), "peer.status", {})
                self.assertEqual((status, reply["error"]["code"], reply["error"]["message"]),
                                 (400, "PEER_STORAGE_INVALID",
                                  "Peer settings are invalid; remote access remains disabled."))
                self.assertEqual(self.settings_bytes(), data)
                self.assertEqual(sorted(os.listdir(self.folder)), ["settings.json"])


if __name__ == "__main__":
    blackbox.main()
