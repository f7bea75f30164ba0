"""The local API stays reachable while other programs hold many connections: idle connections
hold no thread, a fresh request is answered at once, idle connections end at their time-out,
and the service holds up under a steady load of keep-alive clients."""

import json
import resource
import socket
import threading
import time
import unittest

import blackbox
from blackbox import LOOPBACK, Connection, request_bytes

IDLE_CONNECTIONS = 2000
IDLE_TIMEOUT = 15.0
STARTED_LIMITS = 1024


def setUpModule():
    # The test itself holds thousands of sockets.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < IDLE_CONNECTIONS + 512:
        raise unittest.SkipTest("the hard open-file limit %d is too low for this suite" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def open_idle(port, count):
    """`count` connections that send nothing, with the time each was opened."""
    held = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.connect((LOOPBACK, port))
        held.append((sock, time.monotonic()))
    return held


def timed_health(port):
    """Seconds a fresh connection waits for its GET /api/health reply."""
    started = time.monotonic()
    with Connection(port, timeout=10) as conn:
        conn.send(request_bytes("GET", "/api/health", [("Host", "%s:%d" % (LOOPBACK, port))]))
        status, _, body = conn.reply()
    elapsed = time.monotonic() - started
    if status != 200 or json.loads(body)["status"] != "ok":
        raise AssertionError("health answered %d %r" % (status, body))
    return elapsed


def still_open(sock):
    try:
        return sock.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False


def close_all(held):
    for sock, _ in held:
        sock.close()


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def settled_threads(server):
    """The thread count once request threads left idle have ended."""
    time.sleep(3.0)
    return server.threads()


class IdleFloodTest(unittest.TestCase):
    def test_idle_connections_hold_no_thread_and_end_at_their_time_out(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        server = blackbox.start_server(open_files=(STARTED_LIMITS, hard))
        held = []
        try:
            self.assertEqual(server.open_file_limits(), (hard, hard), "soft limit raised at start")
            self.assertEqual(len(server.lines), 2, server.lines)
            timed_health(server.port)
            baseline = settled_threads(server)

            held = open_idle(server.port, IDLE_CONNECTIONS)
            self.assertTrue(wait_until(lambda: server.sockets() > IDLE_CONNECTIONS, 5),
                            "the service accepted the idle connections (%d sockets)" % server.sockets())
            self.assertLess(timed_health(server.port), 1.0)
            self.assertLessEqual(server.threads(), baseline + 2, "idle connections hold no thread")

            # Not before their time-out: a second short of it, every one is still open.
            time.sleep(max(0.0, held[0][1] + IDLE_TIMEOUT - 1.0 - time.monotonic()))
            early = [i for i, (sock, _) in enumerate(held) if not still_open(sock)]
            self.assertEqual(early, [], "connections closed before their time-out")
            # And each is closed by the service once its time-out has passed.
            late = []
            for index, (sock, opened) in enumerate(held):
                sock.settimeout(max(0.1, opened + IDLE_TIMEOUT + 3.0 - time.monotonic()))
                try:
                    closed = sock.recv(1) == b""
                except ConnectionResetError:
                    closed = True
                except socket.timeout:
                    closed = False
                if not closed:
                    late.append(index)
            self.assertEqual(late, [], "connections still open past their time-out")

            self.assertTrue(wait_until(lambda: server.threads() <= baseline, 5),
                            "threads back to %d (now %d)" % (baseline, server.threads()))
            self.assertTrue(wait_until(lambda: server.sockets() <= 2, 5), "sockets released")
            self.assertLess(timed_health(server.port), 1.0)
        finally:
            close_all(held)
            code, _, err = server.stop()
        self.assertEqual(code, 0, err)

    def test_at_the_hard_limit_idle_connections_go_first(self):
        # The limit cannot be raised: the service must make room by dropping idle connections,
        # while a request whose head has arrived is still answered.
        server = blackbox.start_server(open_files=(STARTED_LIMITS, STARTED_LIMITS))
        held = []
        try:
            self.assertEqual(server.open_file_limits(), (STARTED_LIMITS, STARTED_LIMITS))
            agent = server.enrol("Flood")
            body = json.dumps({"to": "user", "text": "sent before the flood",
                               "request_id": "flood-1"}).encode()
            pending = Connection(server.port)
            pending.send(request_bytes("POST", "/api/chat/send", [
                ("Host", server.host), ("Authorization", "Bearer " + agent["token"]),
                ("Content-Type", "application/json"), ("Content-Length", str(len(body)))]))
            time.sleep(0.3)  # the head is read before the flood begins

            held = open_idle(server.port, IDLE_CONNECTIONS)
            for _ in range(3):
                self.assertLess(timed_health(server.port), 1.0)
            self.assertLess(server.sockets(), STARTED_LIMITS, "stays below its open-file limit")

            pending.send(body)
            status, _, reply = pending.reply()
            pending.close()
            self.assertEqual(status, 200, reply)
            self.assertEqual(json.loads(reply)["status"], "completed")
        finally:
            close_all(held)
            code, _, err = server.stop()
        self.assertEqual(code, 0, err)


class LoadTest(unittest.TestCase):
    HEALTH_CLIENTS = 32
    SEND_CLIENTS = 4
    # Memory is compared between two points counted in requests, not seconds, so a slow or
    # busy machine runs the same load, only longer: after a warm-up, and after as many
    # requests again as make a leak of even 100 bytes per request show.
    WARM_UP_REQUESTS = 2000
    MEASURED_REQUESTS = 10000
    # Two busy cores serve about 1,000 health requests a second here.
    MAX_SECONDS = 120.0

    def test_keep_alive_clients_and_chat_sends_get_no_error_and_memory_stays_flat(self):
        server = blackbox.start_server()
        try:
            tokens = [server.enrol("Load %d" % i)["token"] for i in range(self.SEND_CLIENTS)]
            stop = threading.Event()
            failures, counts = [], []
            lock = threading.Lock()
            served = [0]

            def health_client():
                done = 0
                request = request_bytes("GET", "/api/health", [("Host", server.host)])
                try:
                    with Connection(server.port, timeout=10) as conn:
                        while not stop.is_set():
                            conn.send(request)
                            status, _, _ = conn.reply()
                            if status != 200:
                                raise AssertionError("health answered %d" % status)
                            done += 1
                            with lock:
                                served[0] += 1
                except Exception as error:  # noqa: BLE001 - every failure is reported
                    with lock:
                        failures.append("health: %r" % error)
                with lock:
                    counts.append(done)

            def send_client(index, token):
                done = 0
                try:
                    with Connection(server.port, timeout=10) as conn:
                        while not stop.is_set():
                            done += 1
                            body = json.dumps({"to": "user", "text": "load %d" % done,
                                               "request_id": "load-%d-%d" % (index, done)}).encode()
                            conn.send(request_bytes("POST", "/api/chat/send", [
                                ("Host", server.host), ("Authorization", "Bearer " + token),
                                ("Content-Type", "application/json"),
                                ("Content-Length", str(len(body)))], body))
                            status, _, reply = conn.reply()
                            if status != 200:
                                raise AssertionError("chat send answered %d %r" % (status, reply))
                except Exception as error:  # noqa: BLE001 - every failure is reported
                    with lock:
                        failures.append("send: %r" % error)

            threads = [threading.Thread(target=health_client) for _ in range(self.HEALTH_CLIENTS)]
            threads += [threading.Thread(target=send_client, args=(i, t)) for i, t in enumerate(tokens)]
            for thread in threads:
                thread.start()
            def served_at_least(count):
                with lock:
                    return served[0] >= count or bool(failures)

            reached_warm_up = wait_until(lambda: served_at_least(self.WARM_UP_REQUESTS), self.MAX_SECONDS, 0.05)
            rss_after_warm_up = server.resident_kib()
            reached_end = wait_until(
                lambda: served_at_least(self.WARM_UP_REQUESTS + self.MEASURED_REQUESTS), self.MAX_SECONDS, 0.05)
            rss_at_end = server.resident_kib()
            stop.set()
            for thread in threads:
                thread.join(30)
            self.assertEqual(failures, [])
            self.assertTrue(reached_warm_up and reached_end,
                            "only %d health requests answered within %d s" % (sum(counts), 2 * self.MAX_SECONDS))
            # The sends fill SQLite's page caches of the growing databases (at most 2 MiB per
            # connection) and the allocator's per-thread arenas, which then level off; a leak
            # of even 100 bytes per request over this many requests grows well past the bound.
            self.assertLess(rss_at_end - rss_after_warm_up, 8192,
                            "resident memory grew from %d KiB to %d KiB"
                            % (rss_after_warm_up, rss_at_end))
        finally:
            code, _, err = server.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    blackbox.main()
