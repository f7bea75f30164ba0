#!/usr/bin/env python3
"""Runs the built talvex-server from outside: its command line, start-up messages and exit
codes, and the local HTTP API over real loopback sockets.

Needs TALVEX_BIN_DIR (the build's bin folder) and TALVEX_SHARE_DIR (its share/talvex).
"""

import json
import os
import shutil
import signal
import unittest

import blackbox
from blackbox import Connection, request_bytes

SERVER = blackbox.executable("talvex-server")
SHARE_DIR = blackbox.SHARE_DIR

DATA_IN_USE = ("Cannot start Talvex: the data folder may already be in use. Reopen with the same "
               "port and data folder, or close the existing service first.")
CANNOT_START = ("Cannot start Talvex. Check whether the local port is in use and the data folder "
                "is accessible.")
BROWSER_FAILED = "The service is running, but the browser could not be opened automatically."

SECURITY_HEADERS = [
    ("Cache-Control", "no-store"),
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "DENY"),
    ("Referrer-Policy", "no-referrer"),
    ("Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
     "blob:; media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
     "form-action 'none'"),
    ("Permissions-Policy", "camera=(), microphone=(), geolocation=()"),
]


def nested(depth):
    """An object whose deepest value lies inside `depth` containers."""
    return b'{"a":' + b"[" * (depth - 1) + b"0" + b"]" * (depth - 1) + b"}"


class HttpApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = blackbox.Server()
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.port = cls.server.port
        cls.token = cls.server.token()
        cls.host = cls.server.host

    def exchange(self, method, target, headers, body=b""):
        return blackbox.exchange(self.port, method, target, headers, body)

    def auth(self):
        return ("Authorization", "Bearer " + self.token)

    def json_post(self, path, body, content_type="application/json"):
        return [("Host", self.host), self.auth(), ("Content-Type", content_type),
                ("Content-Length", str(len(body)))], body

    def test_request_checks(self):
        p = self.port
        h = ("Host", self.host)
        ok_json = b'{"x": 1}'
        big_chat = json.dumps({"action": "chat.send", "request_id": "r1",
                               "args": {"to": "agent", "text": "x" * 70000}}).encode()
        big_capture = json.dumps({"action": "screen.capture", "request_id": "r2",
                                  "args": {"pad": "x" * 70000}}).encode()

        def post(path, body, *extra, ctype="application/json", length=None):
            headers = [h, self.auth(), ("Content-Type", ctype)]
            if length is not False:
                headers.append(("Content-Length", str(len(body)) if length is None else length))
            return ("POST", path, headers + list(extra), body)

        cases = [
            # Host
            ("host in capitals", ("GET", "/api/health", [("Host", "LOCALHOST:%d" % p)], b""), 200, None, None),
            ("two hosts", ("GET", "/api/health", [h, h], b""), 403, "invalid_host",
             "Only the local server host is allowed."),
            ("other port", ("GET", "/api/health", [("Host", "127.0.0.1:%d" % (p + 1 if p < 65535 else 1))], b""),
             403, "invalid_host", "Only the local server host is allowed."),
            ("other name", ("GET", "/api/health", [("Host", "example.com:%d" % p)], b""), 403, "invalid_host",
             "Only the local server host is allowed."),
            ("no host", ("GET", "/api/health", [], b""), 403, "invalid_host",
             "Only the local server host is allowed."),
            # Origin
            ("local origin", ("GET", "/api/health", [h, ("Origin", "http://localhost:%d" % p)], b""), 200, None, None),
            ("origin in capitals", ("GET", "/api/health", [h, ("Origin", "http://LOCALHOST:%d" % p)], b""), 403,
             "invalid_origin", "Cross-origin requests are not allowed."),
            ("https origin", ("GET", "/api/health", [h, ("Origin", "https://127.0.0.1:%d" % p)], b""), 403,
             "invalid_origin", "Cross-origin requests are not allowed."),
            ("two origins", ("GET", "/api/health", [h] + [("Origin", "http://" + self.host)] * 2, b""), 403,
             "invalid_origin", "Cross-origin requests are not allowed."),
            # Target
            ("query", ("GET", "/api/health?x=1", [h], b""), 400, "invalid_url",
             "Use a local path without URL credentials or query parameters."),
            ("empty query", ("GET", "/api/health?", [h], b""), 200, None, None),
            ("network location", ("GET", "//evil.example/api/health", [h], b""), 400, "invalid_url",
             "Use a local path without URL credentials or query parameters."),
            ("absolute URL", ("GET", "http://%s/api/health" % self.host, [h], b""), 400, "invalid_url",
             "Use a local path without URL credentials or query parameters."),
            ("bad escape", ("GET", "/api/%ff", [h, self.auth()], b""), 400, "invalid_url",
             "Use a local path without URL credentials or query parameters."),
            ("escaped path", ("GET", "/api/%68ealth", [h], b""), 200, None, None),
            # Sec-Fetch-Site
            ("cross-site", ("GET", "/api/health", [h, ("Sec-Fetch-Site", "cross-site")], b""), 403,
             "invalid_origin", "Cross-site requests are not allowed."),
            ("same-site", ("GET", "/api/health", [h, ("Sec-Fetch-Site", "same-site")], b""), 200, None, None),
            ("fetch none", ("GET", "/api/health", [h, ("Sec-Fetch-Site", "none")], b""), 200, None, None),
            # Methods
            ("put", ("PUT", "/api/health", [h], b""), 405, "method_not_allowed",
             "This HTTP method is not supported."),
            ("options", ("OPTIONS", "/", [h], b""), 405, "method_not_allowed", "This HTTP method is not supported."),
            ("put from a foreign host", ("PUT", "/api/health", [("Host", "evil:%d" % p)], b""), 403,
             "invalid_host", "Only the local server host is allowed."),
            # Bearer token
            ("state without token", ("GET", "/api/state", [h], b""), 401, "unauthorized",
             "Bearer authentication is required."),
            ("lower-case scheme", ("GET", "/api/state", [h, ("Authorization", "bearer " + self.token)], b""), 401,
             "unauthorized", "Bearer authentication is required."),
            ("wrong token", ("GET", "/api/state", [h, ("Authorization", "Bearer " + "x" * 43)], b""), 401,
             "unauthorized", "Invalid or revoked credentials."),
            ("unknown API path", ("GET", "/api/nothing", [h, self.auth()], b""), 404, "not_found",
             "API endpoint not found."),
            ("post without token", ("POST", "/api/nothing", [h, ("Content-Type", "application/json"),
                                                             ("Content-Length", "2")], b"{}"), 401,
             "unauthorized", "Bearer authentication is required."),
            # Framing
            ("chunked", post("/api/agents", b"2\r\n{}\r\n0\r\n\r\n", ("Transfer-Encoding", "chunked"), length=False),
             400, "invalid_request", "Chunked request bodies are not accepted."),
            ("no length", post("/api/agents", b"", length=False), 400, "invalid_request",
             "One Content-Length header is required."),
            ("two lengths", post("/api/agents", b"{}", ("Content-Length", "2")), 400, "invalid_request",
             "One Content-Length header is required."),
            ("zero length", post("/api/agents", b"", length="0"), 400, "invalid_request", "Invalid Content-Length."),
            ("negative length", post("/api/agents", b"", length="-1"), 400, "invalid_request",
             "Invalid Content-Length."),
            ("text length", post("/api/agents", b"", length="ten"), 400, "invalid_request",
             "Invalid Content-Length."),
            ("settings over limit", post("/api/settings", b" " * 65537), 413, "body_too_large",
             "JSON body exceeds the endpoint size limit."),
            ("execute over limit", post("/api/execute", b" " * 524289), 413, "body_too_large",
             "JSON body exceeds the endpoint size limit."),
            # Content type
            ("text/json", post("/api/nothing", ok_json, ctype="text/json"), 415, "unsupported_media_type",
             "Content-Type must be application/json."),
            ("no content type", ("POST", "/api/nothing", [h, self.auth(), ("Content-Length", "2")], b"{}"), 415,
             "unsupported_media_type", "Content-Type must be application/json."),
            ("mixed-case type with charset", post("/api/nothing", ok_json, ctype="Application/JSON; charset=UTF-8"),
             404, "not_found", "API endpoint not found."),
            # JSON
            ("duplicate key", post("/api/nothing", b'{"a":1,"a":2}'), 400, "invalid_json",
             "Body must contain valid JSON with unique keys."),
            ("NaN", post("/api/nothing", b'{"a":NaN}'), 400, "invalid_json",
             "Body must contain valid JSON with unique keys."),
            ("overflowing number", post("/api/nothing", b'{"a":1e400}'), 400, "invalid_json",
             "Body must contain valid JSON with unique keys."),
            ("lone surrogate", post("/api/nothing", b'{"a":"\\ud800"}'), 400, "invalid_json",
             "Body must contain valid JSON with unique keys."),
            ("invalid UTF-8", post("/api/nothing", b'{"a":"\xff"}'), 400, "invalid_json",
             "Body must contain valid JSON with unique keys."),
            ("65 levels", post("/api/nothing", nested(65)), 400, "invalid_json",
             "Body must contain valid JSON with unique keys."),
            ("64 levels", post("/api/nothing", nested(64)), 404, "not_found", "API endpoint not found."),
            ("top-level list", post("/api/nothing", b"[1]"), 400, "invalid_json", "JSON body must be an object."),
            ("NUL after the object", post("/api/nothing", b'{"a":1}\x00{{{{ not json'), 400, "invalid_json",
             "Body must contain valid JSON with unique keys."),
            # The larger budget of /api/execute
            ("large capture", post("/api/execute", big_capture), 413, "body_too_large",
             "Only message operations use the larger body budget."),
        ]
        for name, (method, target, headers, body), status, code, message in cases:
            with self.subTest(name):
                got_status, _, got_body, closed = self.exchange(method, target, headers, body)
                self.assertEqual(got_status, status, got_body)
                if code is not None:
                    self.assertEqual(json.loads(got_body), {"error": {"code": code, "message": message}})
                    self.assertTrue(closed, "an error reply must close the connection")

        # A large chat send passes the body checks and reaches the broker.
        status, _, body, _ = self.exchange(*post("/api/execute", big_chat)[:4])
        self.assertNotEqual(status, 413, body)

    def test_incomplete_body(self):
        conn = Connection(self.port)
        try:
            conn.send(request_bytes("POST", "/api/agents", [("Host", self.host), self.auth(),
                                                            ("Content-Type", "application/json"),
                                                            ("Content-Length", "100")], b'{"name"'))
            conn.shutdown_write()
            status, _, body = conn.reply()
        finally:
            conn.close()
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body), {"error": {"code": "invalid_json", "message": "Incomplete JSON body."}})

    def test_keep_alive_after_success_and_close_after_error(self):
        conn = Connection(self.port)
        try:
            for _ in range(2):
                conn.send(request_bytes("GET", "/api/health", [("Host", self.host)]))
                status, _, body = conn.reply()
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["status"], "ok")
            body = json.dumps({"name": "helper", "provider": "test"}).encode()
            conn.send(request_bytes("POST", "/api/agents", [("Host", self.host), self.auth(),
                                                            ("Content-Type", "application/json"),
                                                            ("Content-Length", str(len(body)))], body))
            status, _, reply = conn.reply()
            self.assertEqual(status, 200, reply)
            agent = json.loads(reply)
            self.assertEqual(list(agent), ["id", "name", "provider", "token"])
            conn.send(request_bytes("GET", "/api/nothing", [("Host", self.host), self.auth()]))
            status, _, _ = conn.reply()
            self.assertEqual(status, 404)
            self.assertTrue(conn.closed_by_server())
        finally:
            conn.close()

        # The enrolled agent's token reaches the action pipeline.
        request = json.dumps({"action": "system.status", "args": {}, "request_id": "bb-1"}).encode()
        status, _, reply, _ = self.exchange("POST", "/api/execute", [
            ("Host", self.host), ("Authorization", "Bearer " + agent["token"]),
            ("Content-Type", "application/json"), ("Content-Length", str(len(request)))], request)
        self.assertEqual(status, 200, reply)
        self.assertEqual(json.loads(reply)["request_id"], "bb-1")

    def test_http_1_0_connection_closes_after_the_reply(self):
        # An HTTP/1.0 client keeps a connection only when the reply says so; it would wait for
        # the idle time-out otherwise (ApacheBench -k stalled on every request).
        body = json.dumps({"name": "helper", "provider": "test"}).encode()
        post = [("Host", self.host), self.auth(), ("Content-Type", "application/json"),
                ("Content-Length", str(len(body)))]
        cases = [
            ("GET", "/api/health", [("Host", self.host), ("Connection", "Keep-Alive")], b""),
            ("GET", "/api/health", [("Host", self.host), ("Connection", "keep-alive")], b""),
            ("GET", "/api/health", [("Host", self.host)], b""),
            ("GET", "/api/state", [("Host", self.host), self.auth(), ("Connection", "Keep-Alive")], b""),
            ("POST", "/api/agents", post + [("Connection", "Keep-Alive")], body),
        ]
        for method, target, headers, data in cases:
            with self.subTest(method=method, target=target, headers=headers[-1]):
                conn = Connection(self.port)
                try:
                    conn.send(request_bytes(method, target, headers, data, version="HTTP/1.0"))
                    status, reply_headers, _ = conn.reply()
                    self.assertEqual(status, 200)
                    connection = [v.lower() for n, v in reply_headers if n.lower() == "connection"]
                    self.assertNotIn("keep-alive", connection)
                    # A second request on the same connection finds it closed: no reply comes.
                    try:
                        conn.send(request_bytes("GET", "/api/health", [("Host", self.host)], version="HTTP/1.0"))
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    self.assertTrue(conn.closed_by_server())
                finally:
                    conn.close()

    def test_header_order_and_head(self):
        status, headers, body, _ = self.exchange("GET", "/api/health", [("Host", self.host)])
        self.assertEqual(status, 200)
        names = [name for name, _ in headers]
        self.assertEqual(names, ["Server", "Date", "Content-Type", "Content-Length"] +
                         [name for name, _ in SECURITY_HEADERS])
        values = dict(headers)
        self.assertEqual(values["Server"], "Talvex/" + json.loads(body)["version"])
        self.assertEqual(values["Content-Type"], "application/json; charset=utf-8")
        self.assertEqual(values["Content-Length"], str(len(body)))
        self.assertEqual(headers[4:], SECURITY_HEADERS)

        status, error_headers, _, _ = self.exchange("GET", "/api/state", [("Host", self.host)])
        self.assertEqual(status, 401)
        self.assertEqual([name for name, _ in error_headers], names)

        # HEAD: the same headers with the full length, no body; the next reply follows directly.
        conn = Connection(self.port)
        try:
            conn.send(request_bytes("HEAD", "/api/health", [("Host", self.host)]) +
                      request_bytes("GET", "/api/health", [("Host", self.host)]))
            status, head_headers, _ = conn.reply(head_only=True)
            self.assertEqual(status, 200)
            self.assertEqual([n for n, _ in head_headers], names)
            self.assertEqual(dict(head_headers)["Content-Length"], str(len(body)))
            status, _, second = conn.reply()
            self.assertEqual((status, second), (200, body))
        finally:
            conn.close()

    def test_installed_page_folder(self):
        index = os.path.join(SHARE_DIR, "web", "index.html")
        self.assertTrue(os.path.exists(index), "no index.html in the installed page folder " + SHARE_DIR)
        status, headers, body, _ = self.exchange("GET", "/", [("Host", self.host)])
        self.assertEqual(status, 200)
        self.assertEqual(dict(headers)["Content-Type"], "text/html; charset=utf-8")
        self.assertNotIn(b"{{TVX_VERSION}}", body)


class PageFiles(unittest.TestCase):
    """A copy of the executable in a prefix of its own, so the page folder holds fixtures."""

    @classmethod
    def setUpClass(cls):
        cls.root = blackbox.temp_dir("pages")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        bin_dir = os.path.join(cls.root, "prefix", "bin")
        web = os.path.join(cls.root, "prefix", "share", "talvex", "web")
        os.makedirs(bin_dir)
        os.makedirs(os.path.join(web, "sub"))
        exe = os.path.join(bin_dir, "talvex-server")
        try:
            os.link(SERVER, exe)
        except OSError:
            shutil.copy2(SERVER, exe)
        files = {
            "index.html": b"<p>v={{TVX_VERSION}} twice {{TVX_VERSION}}</p>",
            "other.html": b"<p>{{TVX_VERSION}}</p>",
            "app.JS": b"console.log(1);",
            "style.css": b"p{}",
            "notes.txt": b"text",
            "sub/deep.svg": b"<svg/>",
        }
        for name, data in files.items():
            with open(os.path.join(web, name), "wb") as f:
                f.write(data)
        with open(os.path.join(cls.root, "prefix", "share", "talvex", "secret.html"), "wb") as f:
            f.write(b"secret")
        os.symlink(os.path.join(cls.root, "prefix", "share", "talvex", "secret.html"),
                   os.path.join(web, "link.html"))
        os.symlink(os.path.join(web, "other.html"), os.path.join(web, "inner-link.html"))
        cls.server = blackbox.Server(exe=exe)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.host = cls.server.host

    def get(self, target):
        conn = Connection(self.server.port)
        try:
            conn.send(request_bytes("GET", target, [("Host", self.host)]))
            status, headers, body = conn.reply()
            return status, dict(headers), body
        finally:
            conn.close()

    def test_served_files(self):
        status, _, health = self.get("/api/health")
        version = json.loads(health)["version"].encode()
        cases = [
            ("/", "text/html; charset=utf-8", b"<p>v=" + version + b" twice " + version + b"</p>"),
            ("/index.html", "text/html; charset=utf-8", b"<p>v=" + version + b" twice " + version + b"</p>"),
            ("/other.html", "text/html; charset=utf-8", b"<p>{{TVX_VERSION}}</p>"),
            ("/app.JS", "text/javascript; charset=utf-8", b"console.log(1);"),
            ("/style.css", "text/css; charset=utf-8", b"p{}"),
            ("//sub/deep.svg", None, None),  # a network location, refused before any file
            ("/sub/deep.svg", "image/svg+xml; charset=utf-8", b"<svg/>"),
            ("/inner-link.html", "text/html; charset=utf-8", b"<p>{{TVX_VERSION}}</p>"),
        ]
        for target, content_type, body in cases:
            with self.subTest(target):
                status, headers, got = self.get(target)
                if content_type is None:
                    self.assertEqual(status, 400)
                    continue
                self.assertEqual(status, 200, got)
                self.assertEqual(headers["Content-Type"], content_type)
                self.assertEqual(got, body)

    def test_refused_files(self):
        for target in ["/../secret.html", "/%2e%2e/secret.html", "/sub/../../secret.html", "/link.html",
                       "/notes.txt", "/sub", "/missing.html"]:
            with self.subTest(target):
                status, _, body = self.get(target)
                self.assertEqual(status, 404)
                self.assertEqual(json.loads(body), {"error": {"code": "not_found", "message": "File not found."}})


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.root = blackbox.temp_dir("cli")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.data = os.path.join(self.root, "data")

    def server(self, *extra, env=None):
        """A started server on this case's data folder, stopped at the latest when the case ends."""
        server = blackbox.Server(*extra, data_dir=self.data, env=env)
        self.addCleanup(server.stop)
        return server.start()

    def test_usage_errors_exit_two(self):
        usage = ("usage: talvex-server [-h] [--port PORT] [--data-dir DATA_DIR] [--enable-system-actions] "
                 "[--open-browser]\n")
        for args, message in [
            (["--port", "0"], "--port must be from 1 to 65535"),
            (["--port", "65536"], "--port must be from 1 to 65535"),
            (["--port", "x"], "argument --port: invalid int value: 'x'"),
            (["--nonsense"], "unrecognized arguments: --nonsense"),
        ]:
            with self.subTest(args):
                code, out, err = blackbox.run(SERVER, *args, "--data-dir", self.data)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertEqual(err, usage + "talvex-server: error: " + message + "\n")
        self.assertFalse(os.path.exists(self.data), "a refused command line must not touch the data folder")

    def test_help(self):
        code, out, _ = blackbox.run(SERVER, "--help")
        self.assertEqual(code, 0)
        self.assertIn("Talvex — local permission broker", out)

    def test_startup_messages_and_orderly_stop(self):
        for extra, state, sig in [((), "disabled", signal.SIGTERM), (("--enable-system-actions",), "enabled",
                                                                     signal.SIGINT)]:
            with self.subTest(state):
                server = self.server(*extra)
                token = server.token()
                self.assertEqual(server.lines, ["Talvex: http://127.0.0.1:%d/" % server.port,
                                                "System actions: " + state])
                code, out, err = server.stop(sig)
                self.assertEqual(code, 0, err)
                self.assertEqual(err, "")
                self.assertNotIn(token, out)

    def test_second_server_on_the_same_data_folder(self):
        first = self.server()
        try:
            code, out, err = blackbox.run(SERVER, "--port", str(blackbox.free_port()), "--data-dir", self.data)
            self.assertEqual((code, out, err), (1, "", DATA_IN_USE + "\n"))
            # The same port with another data folder: the port is the obstacle.
            code, out, err = blackbox.run(SERVER, "--port", str(first.port), "--data-dir",
                                          os.path.join(self.root, "other"))
            self.assertEqual((code, out, err), (1, "", CANNOT_START + "\n"))
        finally:
            self.assertEqual(first.stop()[0], 0)
        # Once the first has stopped, the folder is free again.
        again = self.server()
        self.assertEqual(again.stop()[0], 0)

    def test_restart_on_the_same_port_after_serving(self):
        # The server closes its connections first, so they linger in TIME_WAIT on its side; a
        # restart right away must still get the port, while a live listener keeps it.
        first = blackbox.Server(data_dir=self.data)
        self.addCleanup(first.stop)
        first.start()
        for _ in range(3):
            status, _, _, closed = blackbox.exchange(first.port, "GET", "/api/nothing",
                                                     [("Host", first.host)])
            self.assertEqual((status, closed), (401, True))
        self.assertEqual(first.stop()[0], 0)
        again = blackbox.Server(data_dir=self.data, port=first.port)
        self.addCleanup(again.stop)
        again.start()
        code, out, err = blackbox.run(SERVER, "--port", str(first.port), "--data-dir",
                                      os.path.join(self.root, "other"))
        self.assertEqual((code, out, err), (1, "", CANNOT_START + "\n"))
        self.assertEqual(again.stop()[0], 0)

    def fake_opener(self, works):
        tools = os.path.join(self.root, "tools")
        os.makedirs(tools, exist_ok=True)
        record = os.path.join(self.root, "opened.txt")
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\nexit %d\n" % (record, 0 if works else 3))
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        env = dict(os.environ, PATH=tools + os.pathsep + "/usr/bin:/bin")
        return env, record

    def test_open_browser(self):
        for works in (True, False):
            with self.subTest(works=works):
                env, record = self.fake_opener(works)
                server = self.server("--open-browser", env=env)
                token = server.token()
                code, out, err = server.stop()
                self.assertEqual(code, 0, err)
                with open(record) as f:
                    self.assertEqual(f.read().splitlines()[-1],
                                     "http://127.0.0.1:%d/#token=%s" % (server.port, token))
                self.assertNotIn(token, out + err + "\n".join(server.lines))
                if not works:
                    self.assertIn(BROWSER_FAILED, server.lines + out.splitlines())

    def test_open_browser_reopens_a_running_instance(self):
        first = self.server()
        try:
            conn = Connection(first.port)
            conn.send(request_bytes("GET", "/api/state", [("Host", "127.0.0.1:%d" % first.port),
                                                          ("Authorization", "Bearer " + first.token())]))
            status, _, _ = conn.reply()
            conn.close()
            self.assertEqual(status, 200, "the running instance must serve /api/state")
            env, record = self.fake_opener(True)
            code, out, err = blackbox.run(SERVER, "--port", str(first.port), "--data-dir", self.data,
                                          "--open-browser", "--enable-system-actions", env=env)
            self.assertEqual(code, 0, err)
            self.assertEqual(out.splitlines(), [
                "Talvex is already running: http://127.0.0.1:%d/" % first.port,
                "The existing service keeps its current startup settings."])
            with open(record) as f:
                self.assertEqual(f.read().splitlines(), ["http://127.0.0.1:%d/#token=%s" % (first.port,
                                                                                           first.token())])
        finally:
            self.assertEqual(first.stop()[0], 0)


if __name__ == "__main__":
    blackbox.main(needs=("talvex-server",))
