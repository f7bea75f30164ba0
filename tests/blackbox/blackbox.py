"""What every black-box suite needs to run the built executables from outside.

Build paths: the bin folder is TALVEX_BIN_DIR; a suite may also be given the path of an
executable as its first command-line argument (the bin folder is then that file's folder when
TALVEX_BIN_DIR is unset). The share folder is TALVEX_SHARE_DIR, else <bin>/../share/talvex,
where the build and the server itself look for it.

Servers run on a free loopback port with a data folder and a simulated PC (TALVEX_SIMULATED_PC)
of their own in a temporary folder, so no run reads or changes another's state. Requests are
written byte for byte, so the suites control every header.
"""

import json
import os
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

START_TIMEOUT = 30.0
IO_TIMEOUT = 20.0
LOOPBACK = "127.0.0.1"


def _executable_argument(argv):
    """Takes a leading executable path off the command line, before unittest reads it."""
    if len(argv) > 1 and not argv[1].startswith("-") and os.path.isfile(argv[1]):
        return os.path.abspath(argv.pop(1))
    return None


_GIVEN = _executable_argument(sys.argv)
BIN_DIR = os.environ.get("TALVEX_BIN_DIR") or (os.path.dirname(_GIVEN) if _GIVEN else "")
SHARE_DIR = os.environ.get("TALVEX_SHARE_DIR") or (
    os.path.join(os.path.dirname(os.path.abspath(BIN_DIR)), "share", "talvex") if BIN_DIR else "")


def executable(name):
    """The path of a built executable; the one named on the command line wins for its name."""
    if _GIVEN and os.path.basename(_GIVEN) == name:
        return _GIVEN
    return os.path.join(BIN_DIR, name)


def main(needs=("talvex-server",)):
    """Runs the suite's tests. A missing executable is an error, not a quiet skip: a run that
    tested nothing must not pass."""
    missing = [name for name in needs if not os.access(executable(name), os.X_OK)]
    if missing:
        sys.exit("%s: not built or not found in %r: %s (set TALVEX_BIN_DIR)"
                 % (os.path.basename(sys.argv[0]), BIN_DIR, ", ".join(missing)))
    unittest.main(verbosity=2)


def eventually(probe, timeout=IO_TIMEOUT, interval=0.05):
    """Calls `probe` until it answers something true, which is returned; None after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        found = probe()
        if found or time.monotonic() >= deadline:
            return found or None
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def temp_dir(label):
    return tempfile.mkdtemp(prefix="talvex-%s-" % label)


def _simulated_env(env, path):
    return dict(os.environ if env is None else env, TALVEX_SIMULATED_PC=path)


def package_copy(folder, name, resources=("web", "drivers")):
    """A package laid out as installed under `folder`: bin/<name> (a copy of the built
    executable) beside share/talvex holding copies of the named resource folders. Answers the
    executable's path and the copied share folder."""
    bin_dir = os.path.join(folder, "bin")
    share = os.path.join(folder, "share", "talvex")
    os.makedirs(bin_dir)
    os.makedirs(share)
    path = os.path.join(bin_dir, name)
    shutil.copy2(executable(name), path)
    for resource_folder in resources:
        shutil.copytree(os.path.join(SHARE_DIR, resource_folder), os.path.join(share, resource_folder))
    return path, share


def run(name, *args, env=None, cwd=None, timeout=START_TIMEOUT):
    """Runs a built executable (a name in the bin folder, or a path) to its end:
    (exit code, stdout, stderr). Without a simulated PC in `env` it gets a fresh one."""
    path = name if os.sep in name else executable(name)
    scratch = None
    if env is None or "TALVEX_SIMULATED_PC" not in env:
        scratch = temp_dir("run")
        env = _simulated_env(env, os.path.join(scratch, "pc"))
    try:
        done = subprocess.run([path, *args], capture_output=True, timeout=timeout, env=env, cwd=cwd)
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


SKIPPED = 77


def namespaces_unavailable(why):
    """Ends a suite that cannot make the network namespaces it needs: skipped (77) for an
    ordinary user, with the reason on standard error; a failure where the test command runs
    as root (TALVEX_REQUIRE_NAMESPACES=1), since there the namespaces can be made."""
    if os.environ.get("TALVEX_REQUIRE_NAMESPACES") == "1":
        print("failed: network namespaces are required here but %s" % why, file=sys.stderr)
        sys.exit(1)
    print("skipped: %s" % why, file=sys.stderr)
    sys.exit(SKIPPED)


def network_namespace_available():
    """Whether this user may make network namespaces of its own (unshare -rn)."""
    try:
        return subprocess.run(["unshare", "-rn", "true"], capture_output=True, timeout=IO_TIMEOUT).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def run_in_network_namespace(setup, name, *args, env=None, timeout=START_TIMEOUT):
    """Runs a built executable like run(), in a fresh user and network namespace of its own
    after the shell commands `setup` (ip link/addr lines) made its interfaces there."""
    path = name if os.sep in name else executable(name)
    script = "set -e\n%s\nexec \"$@\"" % "\n".join(setup)
    done = subprocess.run(["unshare", "-rn", "sh", "-c", script, "sh", path, *args], capture_output=True,
                          timeout=timeout, env=env)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


_IN_NAMESPACE = "TALVEX_BLACKBOX_IN_NETNS"


def enter_network_namespace(setup):
    """Moves the whole suite (this process and every server it starts) into a fresh user and
    network namespace of its own, so the test reaches the servers' private addresses and their
    loopback alike: outside one, re-runs this script there and exits with its code; inside,
    runs the shell commands `setup` (ip link/addr lines) and returns True. Where namespaces
    are unavailable the suite ends through namespaces_unavailable()."""
    if os.environ.get(_IN_NAMESPACE) == "1":
        subprocess.run(["sh", "-c", "set -e\n" + "\n".join(setup)], check=True, timeout=IO_TIMEOUT)
        return True
    if not network_namespace_available():
        namespaces_unavailable("this user may not make network namespaces (unshare -rn)")
    env = dict(os.environ, **{_IN_NAMESPACE: "1", "TALVEX_BIN_DIR": BIN_DIR, "TALVEX_SHARE_DIR": SHARE_DIR})
    done = subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]], env=env)
    sys.exit(done.returncode)


class SimulatedPc:
    """A simulated PC folder, changed and read with talvex-sim."""

    def __init__(self, path):
        self.path = path

    def env(self, base=None):
        return _simulated_env(base, self.path)

    def sim(self, *args):
        """Runs `talvex-sim args...`; a failing call fails the test with its stderr."""
        done = subprocess.run([executable("talvex-sim"), *args], env=self.env(), capture_output=True,
                              timeout=IO_TIMEOUT)
        if done.returncode != 0:
            raise AssertionError("talvex-sim %s exited with %d: %s"
                                 % (" ".join(args), done.returncode, done.stderr.decode()))
        return done.stdout.decode()

    def journal(self, call=None):
        """The journal's entries, in order; only those of `call` when given."""
        entries = [json.loads(line) for line in self.sim("journal").splitlines() if line]
        return [e for e in entries if call is None or e.get("call") == call]


class Process:
    """A started executable with piped output; stop() ends it and collects what it wrote."""

    def __init__(self, argv, env=None, cwd=None, open_files=None):
        """`open_files`: (soft, hard) open-file limits the executable starts with."""
        limit = None
        if open_files is not None:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, open_files)
        self.process = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=limit)
        self._pending_out = b""
        self._result = None

    def running(self):
        return self.process.poll() is None

    def _proc(self, name):
        with open("/proc/%d/%s" % (self.process.pid, name), encoding="utf-8") as f:
            return f.read()

    def _status(self, field):
        for line in self._proc("status").splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
        raise AssertionError("no %s line in /proc/%d/status" % (field, self.process.pid))

    def threads(self):
        """The process's thread count, from /proc/PID/status."""
        return self._status("Threads")

    def resident_kib(self):
        """The process's resident memory in KiB, from /proc/PID/status."""
        return self._status("VmRSS")

    def open_file_limits(self):
        """(soft, hard) open-file limits now in force, from /proc/PID/limits."""
        for line in self._proc("limits").splitlines():
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                value = lambda text: resource.RLIM_INFINITY if text == "unlimited" else int(text)
                return value(soft), value(hard)
        raise AssertionError("no open-file limit in /proc/%d/limits" % self.process.pid)

    def sockets(self):
        """How many sockets the process holds open."""
        fd_dir = "/proc/%d/fd" % self.process.pid
        count = 0
        for name in os.listdir(fd_dir):
            try:
                count += os.readlink(os.path.join(fd_dir, name)).startswith("socket:")
            except OSError:
                pass  # closed while listed
        return count

    def wait_healthy(self, port, timeout=START_TIMEOUT, namespace=None):
        """Waits until GET /api/health answers "ok" on the port."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.running():
                raise AssertionError("%s ended early: %r" % (self.process.args[0], self.stop()))
            if healthy(port, namespace=namespace):
                return
            time.sleep(0.05)
        raise AssertionError("%s did not answer on port %d" % (self.process.args[0], port))

    def wait_exit(self, timeout=IO_TIMEOUT):
        """Waits for the process to end by itself (no signal): stop()'s (exit code, stdout,
        stderr); a process still running after `timeout` is killed and fails the test."""
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop(signal.SIGKILL)
            raise AssertionError("%s did not end by itself" % self.process.args[0])
        return self.stop()

    def stop(self, sig=signal.SIGTERM, timeout=IO_TIMEOUT):
        """Sends `sig`, waits, kills after `timeout`: (exit code, stdout, stderr). A kill shows
        as a negative exit code, so a test that expects an orderly exit fails on it."""
        if self._result is None:
            if self.running():
                self.process.send_signal(sig)
            try:
                out, err = self.process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                out, err = self.process.communicate()
            self._result = (self.process.returncode, (self._pending_out + out).decode(), err.decode())
        return self._result


class Server(Process):
    """talvex-server (or `exe`) on a free port, its data folder and simulated PC in a temporary
    folder of its own unless given. Created, it has not started yet, so the simulated PC can be
    set up first; start() returns once the two start-up lines are out (they land in `lines`)."""

    def __init__(self, *args, exe=None, data_dir=None, pc=None, port=None, env=None,
                 open_files=None, namespace=None):
        """`namespace`: a network namespace (two_pcs.NetworkNamespace) to run in; the server's
        loopback API is then reached from inside it."""
        self.open_files = open_files
        self.namespace = namespace
        self.root = temp_dir("blackbox")
        self.exe = exe or executable("talvex-server")
        self.args = args
        self.port = port or free_port()
        self.host = "%s:%d" % (LOOPBACK, self.port)
        self.data_dir = data_dir or os.path.join(self.root, "data")
        self.pc = pc or SimulatedPc(os.path.join(self.root, "pc"))
        self.env = self.pc.env(env)
        self.lines = []
        self.process = None
        self._requests = 0

    def start(self):
        prefix = self.namespace.exec_prefix() if self.namespace else []
        super().__init__([*prefix, self.exe, "--port", str(self.port), "--data-dir", self.data_dir, *self.args],
                         env=self.env, open_files=self.open_files)
        deadline = time.monotonic() + START_TIMEOUT
        buffer = b""
        while len(self.lines) < 2:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self.running():
                self._pending_out = buffer
                code, out, err = self.stop()
                raise AssertionError("server did not start (exit %r): %r %r" % (code, out, err))
            ready, _, _ = select.select([self.process.stdout], [], [], remaining)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                buffer += chunk
                *done, buffer = buffer.split(b"\n")
                self.lines.extend(line.decode() for line in done)
        self._pending_out = buffer
        return self

    def sim(self, *args):
        return self.pc.sim(*args)

    def token(self):
        """The operator token the server wrote into its data folder."""
        with open(os.path.join(self.data_dir, "admin-token.txt"), encoding="utf-8") as f:
            return f.read().strip()

    def stop(self, sig=signal.SIGTERM, timeout=IO_TIMEOUT):
        result = (None, "", "") if self.process is None else super().stop(sig, timeout)
        shutil.rmtree(self.root, ignore_errors=True)
        return result

    def connect(self):
        return Connection(self.port, namespace=self.namespace)

    def call(self, method, path, token=None, body=None):
        return call(self.port, method, path, token, body, namespace=self.namespace)

    def post(self, path, token, body):
        return call(self.port, "POST", path, token, body, namespace=self.namespace)

    def next_request_id(self, prefix="r"):
        """<prefix>1, <prefix>2, ...: numbered per server, so no two calls replay each other."""
        self._requests += 1
        return "%s%d" % (prefix, self._requests)

    def execute(self, token, action, args=None, request_id=None, id_prefix="r", **fields):
        """POST /api/execute: (status, reply). Without `request_id` the next one of this server
        is used; `args` is left out when None."""
        return self._action("/api/execute", token, action, args, request_id, id_prefix, fields)

    def collaborate(self, token, action, args=None, request_id=None, id_prefix="c", **fields):
        """POST /api/collaboration: (status, reply), numbered like execute()."""
        return self._action("/api/collaboration", token, action, args, request_id, id_prefix, fields)

    def _action(self, path, token, action, args, request_id, id_prefix, fields):
        if request_id is None:
            request_id = self.next_request_id(id_prefix)
        body = {"action": action, "request_id": request_id}
        if args is not None:
            body["args"] = args
        body.update(fields)
        return self.post(path, token, body)

    def enrol(self, name, provider="test"):
        """A new agent enrolled by the operator: its {id, name, provider, token}."""
        status, agent = self.post("/api/agents", self.token(), {"name": name, "provider": provider})
        if status != 200:
            raise AssertionError("enrolling %r answered %d: %r" % (name, status, agent))
        return agent


class SimulatedServerCase(unittest.TestCase):
    """A suite on one server of its own, started with `server_args`; its simulated PC is reset
    and its journal emptied before every test."""

    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Server(*cls.server_args)
        cls.addClassCleanup(cls.server.stop)
        cls.server.sim("reset")
        cls.server.start()
        cls.token = cls.server.token()

    def setUp(self):
        self.server.sim("reset")
        self.server.sim("journal", "--clear")

    def execute(self, action, args=None):
        """/api/execute, which must answer 200: the reply."""
        status, reply = self.server.execute(self.token, action, args)
        self.assertEqual(status, 200, reply)
        return reply


FAKE_CODEX = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                          "tools", "fake-codex")


def fake_codex_env(folder, base=None, **settings):
    """An environment whose PATH finds tools/fake-codex as `codex` first; `settings` are its
    FAKE_CODEX_* values by lower-case name (result="done", sleep=30, ...)."""
    bin_dir = os.path.join(folder, "fake-codex-bin")
    os.makedirs(bin_dir, exist_ok=True)
    link = os.path.join(bin_dir, "codex")
    if not os.path.lexists(link):
        os.symlink(FAKE_CODEX, link)
    env = dict(os.environ if base is None else base)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    for name, value in settings.items():
        env["FAKE_CODEX_" + name.upper()] = str(value)
    return env


def start_server(*args, **kwargs):
    return Server(*args, **kwargs).start()


def class_server(cls, *args, **kwargs):
    """A started Server for a test class, stopped when the class is done; the operator token is
    `cls.admin`."""
    server = Server(*args, **kwargs)
    cls.addClassCleanup(server.stop)
    server.start()
    cls.admin = server.token()
    return server


def raw_mail_headers(raw):
    """The header lines of a mail's raw bytes, in order, as (name, bytes) pairs; a folded
    header keeps its CRLF and continuation lines, so nothing a parser would undo is hidden."""
    headers = []
    for line in raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n"):
        if line[:1] in (b" ", b"\t") and headers:
            headers[-1] = (headers[-1][0], headers[-1][1] + b"\r\n" + line)
        else:
            headers.append((line.split(b":", 1)[0].decode("ascii"), line))
    return headers


def error_of(reply):
    """(status, code, message) of an error reply from call()."""
    status, body = reply
    return status, body["error"]["code"], body["error"]["message"]


class OperatorActionCase(unittest.TestCase):
    """A test case with a server of its own (started by start(), once the test has set up the
    simulated PC) and shortcuts for the operator's actions."""

    id_prefix = "r"

    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.stop)

    def start(self):
        self.server.start()
        self.admin = self.server.token()

    def execute(self, action, args=None):
        status, reply = self.server.execute(self.admin, action, args, id_prefix=self.id_prefix)
        self.assertEqual(status, 200, reply)
        return reply

    def completed(self, action, args=None):
        reply = self.execute(action, args)
        self.assertEqual(reply["status"], "completed", reply)
        return reply["result"]


class DriverJobCase(OperatorActionCase):
    """An operator case for the virtual display driver jobs: the job as driver.status shows it,
    and the simulated PC's folders."""

    def wait_for_job(self, *statuses):
        """The driver job once its status is one of `statuses`; fails the test after IO_TIMEOUT."""
        job = None
        deadline = time.monotonic() + IO_TIMEOUT
        while time.monotonic() < deadline:
            job = self.completed("driver.status")["job"]
            if job and job["status"] in statuses:
                return job
            time.sleep(0.05)
        self.fail("the driver job did not reach %r: %r" % (statuses, job))

    def run_job(self, action, args=None):
        """Starts a driver job and answers it once it has finished."""
        accepted = self.completed(action, args)
        self.assertEqual(accepted["accepted"], True, accepted)
        job = self.wait_for_job("succeeded", "failed", "cancelled")
        self.assertEqual(job["id"], accepted["job"]["id"])
        return job

    def job_folder(self):
        folders = json.loads(self.server.sim("folders"))
        return os.path.join(folders["local_app_data"], "Talvex", "driver-jobs")


def request_bytes(method, target, headers, body=b"", version="HTTP/1.1"):
    """A request exactly as given: no header is added or changed."""
    text = "%s %s %s\r\n" % (method, target, version)
    for name, value in headers:
        text += "%s: %s\r\n" % (name, value)
    return text.encode("latin-1") + b"\r\n" + body


class Connection:
    """A raw HTTP/1.1 connection: requests as given, replies parsed by Content-Length, so one
    connection can carry several exchanges."""

    def __init__(self, port, timeout=IO_TIMEOUT, namespace=None):
        """`namespace`: a network namespace (two_pcs.NetworkNamespace) whose loopback is meant."""
        if namespace is None:
            self.sock = socket.create_connection((LOOPBACK, port), timeout=timeout)
        else:
            self.sock = namespace.socket()
            self.sock.settimeout(timeout)
            try:
                self.sock.connect((LOOPBACK, port))
            except OSError:
                self.sock.close()
                raise
        self.buffer = bytearray()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError("the server closed the connection before the reply was complete")
        self.buffer += chunk

    def reply(self, head_only=False):
        """(status, [(name, value)...] in order, body); `head_only` for a HEAD reply."""
        while (end := self.buffer.find(b"\r\n\r\n")) < 0:
            self._fill()
        head = bytes(self.buffer[:end])
        del self.buffer[:end + 4]
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
        length = int(dict(headers).get("Content-Length", "0"))
        if head_only:
            return status, headers, b""
        while len(self.buffer) < length:
            self._fill()
        body = bytes(self.buffer[:length])
        del self.buffer[:length]
        return status, headers, body

    def closed_by_server(self):
        """Whether the server has closed its side; waits up to the socket time-out."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


def exchange(port, method, target, headers, body=b""):
    """One request on a new connection: (status, headers, body, closed). `closed` is only
    learnt for error replies, since a kept connection would only end at the server's idle
    time-out."""
    with Connection(port) as conn:
        conn.send(request_bytes(method, target, headers, body))
        status, reply_headers, reply_body = conn.reply(head_only=method == "HEAD")
        closed = conn.closed_by_server() if status >= 400 else None
        return status, reply_headers, reply_body, closed


def call(port, method, path, token=None, body=None, namespace=None):
    """A JSON request with `Connection: close`: (status, decoded reply or None when empty).
    The server must end the connection right after the reply, with nothing following it."""
    headers = [("Host", "%s:%d" % (LOOPBACK, port))]
    if token:
        headers.append(("Authorization", "Bearer " + token))
    data = b""
    if body is not None:
        data = json.dumps(body).encode("utf-8")
        headers += [("Content-Type", "application/json"), ("Content-Length", str(len(data)))]
    headers.append(("Connection", "close"))
    with Connection(port, namespace=namespace) as conn:
        conn.send(request_bytes(method, path, headers, data))
        status, _, payload = conn.reply(head_only=method == "HEAD")
        if conn.buffer or not conn.closed_by_server():
            raise AssertionError("%s %s: bytes past the reply, or the connection kept open after "
                                 "Connection: close" % (method, path))
    return status, json.loads(payload) if payload else None


def healthy(port, timeout=1.0, namespace=None):
    """Whether GET /api/health answers 200 with status "ok"; False while nothing listens."""
    try:
        with Connection(port, timeout=timeout, namespace=namespace) as conn:
            conn.send(request_bytes("GET", "/api/health", [("Host", "%s:%d" % (LOOPBACK, port))]))
            status, _, body = conn.reply()
    except (OSError, EOFError):
        return False
    return status == 200 and json.loads(body).get("status") == "ok"
