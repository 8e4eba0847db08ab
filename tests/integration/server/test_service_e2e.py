#!/usr/bin/python3
"""End-to-end tests of the service executable: the protected IPC channel's files,
peer authorisation with real processes, and --write-plists.

The service's paths are fixed (/tmp/<app>-service, /Library/...), so the tests run
in a private mount namespace with tmpfs over /tmp and /Library; without root (or
without unshare) they print why and skip.
"""

import json
import os
import plistlib
import pwd
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import time
import tomllib
import unittest

IN_NAMESPACE = "ZANDORIX_E2E_NAMESPACE"
APP = "Zandorix"
IPC_DIR = f"/tmp/{APP}-service"
SOCKET = f"{IPC_DIR}/ipc_service"
BUNDLE = "/tmp/bundle/Zandorix.app/Contents/MacOS"
HOME = "/tmp/home"
LOG = f"{HOME}/Library/Logs/{APP}/service/service_rCURRENT.log"
OTHER_UID = 4321
START_WAIT = 10.0  # seconds for the service to listen


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(0)


def enter_namespace():
    """Re-runs this file inside a private mount namespace, binaries carried along."""
    if os.geteuid() != 0:
        skip("needs root for a private mount namespace")
    if not shutil.which("unshare"):
        skip("unshare is not installed")
    service = os.environ.get("ZANDORIX_SERVICE_EXE")
    binary_dir = os.environ.get("ZANDORIX_BINARY_DIR")
    if not service or not binary_dir:
        skip("ZANDORIX_SERVICE_EXE / ZANDORIX_BINARY_DIR not set")
    client = os.path.join(binary_dir, "tests", "integration_server")
    # /Library does not exist on Linux; an empty folder is needed to mount over.
    os.makedirs("/Library", exist_ok=True)
    env = dict(os.environ, **{IN_NAMESPACE: "1", "ZANDORIX_E2E_CLIENT": client})
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "/usr/bin/python3",
         os.path.abspath(__file__)] + sys.argv[1:], env=env)
    sys.exit(result.returncode)


def frame(body: bytes) -> bytes:
    n = len(body)
    if n <= 0x3F:
        return struct.pack("<B", n << 2) + body
    if n <= 0x3FFF:
        return struct.pack("<H", (n << 2) | 1) + body
    if n <= 0x3FFFFF:
        v = (n << 2) | 2
        return struct.pack("<HB", v & 0xFFFF, v >> 16) + body
    return struct.pack("<I", (n << 2) | 3) + body


class Environment:
    """The private /tmp and /Library, with the service and a client copied in."""

    service_bytes = None
    client_bytes = None

    @classmethod
    def prepare(cls):
        with open(os.environ["ZANDORIX_SERVICE_EXE"], "rb") as f:
            cls.service_bytes = f.read()
        with open(os.environ["ZANDORIX_E2E_CLIENT"], "rb") as f:
            cls.client_bytes = f.read()
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/Library"], check=True)
        os.chmod("/tmp", 0o1777)

    @classmethod
    def reset(cls):
        for entry in os.listdir("/tmp"):
            path = os.path.join("/tmp", entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        for entry in os.listdir("/Library"):
            shutil.rmtree(os.path.join("/Library", entry))
        os.makedirs(BUNDLE)
        os.makedirs(HOME)
        cls.install("service", cls.service_bytes)

    @staticmethod
    def install(name, data, directory=BUNDLE):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755)
        return path


class ServiceProcess:
    def __init__(self, *args, console=None, prefix=()):
        env = {"HOME": HOME, "PATH": "/usr/bin:/bin"}
        self.proc = subprocess.Popen([*prefix, os.path.join(BUNDLE, "service"), *args], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_listening(self):
        deadline = time.monotonic() + START_WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"service exited with {self.proc.returncode}")
            if os.path.exists(SOCKET + ".pid") and read_log_contains("Started protected ipc"):
                return
            time.sleep(0.02)
        raise AssertionError("service did not start listening")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def read_log():
    try:
        with open(LOG, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def read_log_contains(text):
    return text in read_log()


def wait_log(text, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if read_log_contains(text):
            return True
        time.sleep(0.02)
    return False


def run_client(exe, frames, uid=None, replace_self_with=None, extra_env=None):
    """Runs the product-built client; returns its output lines."""
    env = {"ZANDORIX_TEST_IPC_CLIENT": SOCKET, "PATH": "/usr/bin:/bin", **(extra_env or {})}
    if replace_self_with is not None:
        env["ZANDORIX_TEST_IPC_REPLACE_SELF"] = replace_self_with
    argv = [exe, *frames]
    if uid is not None:
        argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *argv]
    out = subprocess.run(argv, env=env, capture_output=True, timeout=30)
    if out.returncode == 7:
        raise AssertionError("the client could not replace its own file")
    return out.stdout.decode().splitlines()


class ServiceFilesTest(unittest.TestCase):
    def setUp(self):
        Environment.reset()
        self.services = []

    def tearDown(self):
        for s in self.services:
            s.stop()

    def start(self, *args):
        s = ServiceProcess(*args)
        self.services.append(s)
        return s

    def test_fresh_start_files_and_modes(self):
        s = self.start()
        s.wait_listening()
        st = os.lstat(IPC_DIR)
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o711)
        self.assertEqual(st.st_uid, 0)
        sock = os.lstat(SOCKET)
        self.assertTrue(stat.S_ISSOCK(sock.st_mode))
        self.assertEqual(stat.S_IMODE(sock.st_mode), 0o666)
        with open(SOCKET + ".pid", "rb") as f:
            self.assertEqual(f.read(), str(s.proc.pid).encode())
        self.assertEqual(stat.S_IMODE(os.lstat(SOCKET + ".pid").st_mode), 0o600)
        self.assertIn("Username: root", read_log())

    def test_stale_socket_and_pid_file_are_replaced(self):
        os.mkdir(IPC_DIR, 0o711)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(SOCKET)
        stale.close()
        with open(SOCKET + ".pid", "w") as f:
            f.write("  999999\n")
        s = self.start()
        s.wait_listening()
        with open(SOCKET + ".pid", "rb") as f:
            self.assertEqual(f.read(), str(s.proc.pid).encode())
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        probe.connect(SOCKET)
        probe.close()

    def test_link_or_file_in_place_of_the_directory_is_removed_not_followed(self):
        """Any local user can plant these in /tmp; the service must still start."""
        os.mkdir("/tmp/elsewhere", 0o777)
        os.chmod("/tmp/elsewhere", 0o777)
        for plant in ("link", "file"):
            Environment.reset()
            os.mkdir("/tmp/elsewhere", 0o777)
            os.chmod("/tmp/elsewhere", 0o777)
            if plant == "link":
                os.symlink("/tmp/elsewhere", IPC_DIR)
            else:
                with open(IPC_DIR, "w") as f:
                    f.write("planted")
            os.lchown(IPC_DIR, OTHER_UID, OTHER_UID)
            s = self.start()
            s.wait_listening()
            self.assertEqual(os.listdir("/tmp/elsewhere"), [], plant)
            self.assertEqual(stat.S_IMODE(os.stat("/tmp/elsewhere").st_mode), 0o777)
            st = os.lstat(IPC_DIR)
            self.assertTrue(stat.S_ISDIR(st.st_mode), plant)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o711))
            self.assertIn("Removed a non-directory entry in place of the ipc parent dir: "
                          f"postfix=_service, parent={IPC_DIR}, owner={OTHER_UID}", read_log())
            s.stop()

    def test_foreign_directory_with_contents_at_the_socket_name_is_removed(self):
        os.mkdir(IPC_DIR, 0o777)
        os.chmod(IPC_DIR, 0o777)
        os.chown(IPC_DIR, OTHER_UID, OTHER_UID)
        os.makedirs(SOCKET + "/deep/er")
        with open(SOCKET + "/deep/file", "w") as f:
            f.write("x")
        os.chown(SOCKET, OTHER_UID, OTHER_UID)
        s = self.start()
        s.wait_listening()
        self.assertTrue(stat.S_ISSOCK(os.lstat(SOCKET).st_mode))

    def test_hard_linked_pid_file_is_replaced_not_written_through(self):
        os.mkdir(IPC_DIR, 0o711)
        with open("/tmp/victim", "w") as f:
            f.write("precious")
        os.link("/tmp/victim", SOCKET + ".pid")
        s = self.start()
        s.wait_listening()
        with open("/tmp/victim") as f:
            self.assertEqual(f.read(), "precious")
        self.assertEqual(os.lstat("/tmp/victim").st_nlink, 1)
        with open(SOCKET + ".pid", "rb") as f:
            self.assertEqual(f.read(), str(s.proc.pid).encode())

    def test_link_in_place_of_the_socket_is_removed_not_followed(self):
        os.mkdir(IPC_DIR, 0o711)
        with open("/tmp/victim", "w") as f:
            f.write("keep")
        os.symlink("/tmp/victim", SOCKET)
        os.symlink("/tmp/victim", SOCKET + ".pid")
        s = self.start()
        s.wait_listening()
        with open("/tmp/victim") as f:
            self.assertEqual(f.read(), "keep")
        self.assertTrue(stat.S_ISSOCK(os.lstat(SOCKET).st_mode))

    def test_directory_of_another_owner_is_reclaimed(self):
        os.mkdir(IPC_DIR, 0o777)
        os.chmod(IPC_DIR, 0o777)
        os.chown(IPC_DIR, OTHER_UID, OTHER_UID)
        with open(SOCKET + ".pid", "w") as f:
            f.write("1")
        os.chown(SOCKET + ".pid", OTHER_UID, OTHER_UID)
        s = self.start()
        s.wait_listening()
        st = os.lstat(IPC_DIR)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o711))
        self.assertEqual(os.lstat(SOCKET + ".pid").st_uid, 0, "the planted pid file was scrubbed")

    def test_answering_socket_in_a_directory_of_another_owner_is_taken_over(self):
        """Another user's directory, with that user's server answering like a live
        service: nothing in it can be ours, so the service scrubs it and binds."""
        os.mkdir(IPC_DIR, 0o777)
        os.chmod(IPC_DIR, 0o777)
        os.chown(IPC_DIR, OTHER_UID, OTHER_UID)
        env = {"ZANDORIX_TEST_IPC_ECHO": SOCKET, "PATH": "/usr/bin:/bin",
               "ZANDORIX_TEST_IPC_REPLY": sync_write("rs.example.org:21116", {})}
        client = Environment.install(APP, Environment.client_bytes)
        impostor = subprocess.Popen(
            ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups",
             client], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + START_WAIT
            while not os.path.exists(SOCKET) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(os.lstat(SOCKET).st_uid, OTHER_UID)
            s = self.start()
            s.wait_listening()
            st = os.lstat(IPC_DIR)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o711))
            self.assertEqual(os.lstat(SOCKET).st_uid, 0, "the impostor's socket was scrubbed")
            self.assertNotIn("Address already in use", read_log())
            lines = run_client(client, ['{"t":"SyncConfig"}'])
            self.assertTrue(served(lines), lines)
            self.assertNotEqual(json.loads(lines[0])["c"][1]["rendezvous_server"],
                                "rs.example.org:21116", "the service answers, not the impostor")
        finally:
            impostor.kill()
            impostor.wait()

    def test_arguments_other_than_write_plists_start_the_service(self):
        for args in (["--write-plists-x"], ["--WRITE-PLISTS"], ["x", "--write-plists"],
                     ["--write-plists "]):
            Environment.reset()
            s = self.start(*args)
            s.wait_listening()
            s.stop()

    def test_argument_that_is_not_text_starts_nothing(self):
        out = subprocess.run([os.path.join(BUNDLE, "service").encode(), b"\xff"],
                             env={"HOME": HOME}, capture_output=True, timeout=10)
        self.assertEqual(out.returncode, 2)
        self.assertEqual(out.stderr, b"Invalid command-line argument: not UTF-8 text\n")
        self.assertFalse(os.path.exists(IPC_DIR))

    def test_hwcodec_check_mode_starts_nothing(self):
        s = self.start("--check-hwcodec-config")
        self.assertEqual(s.proc.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(IPC_DIR))
        self.assertFalse(os.path.exists(LOG))


DEFAULT_CONFIG = {"enc_id": "", "password": "", "salt": "", "key_pair": [[], []],
                  "key_confirmed": False, "keys_confirmed": {}}
PREFERENCES = f"{HOME}/Library/Preferences/com.tindrak.{APP}"


def sync_write(rendezvous_server, options):
    config2 = {"rendezvous_server": rendezvous_server, "nat_type": 1, "serial": 0,
               "unlock_pin": "", "trusted_devices": "", "socks": None, "options": options}
    return json.dumps({"t": "SyncConfig", "c": [DEFAULT_CONFIG, config2]},
                      separators=(",", ":"))


def served(lines):
    """The client got a SyncConfig answer (it was let through)."""
    return bool(lines) and lines[0].startswith('{"t":"SyncConfig","c":')


def records_in_ipc(lines):
    """The answer carries the records (their IPC form is built in)."""
    return served(lines) and json.loads(lines[0])["c"] is not None


def read_toml(name):
    with open(os.path.join(PREFERENCES, name), "rb") as f:
        return tomllib.load(f)


class ProtectedChannelTest(unittest.TestCase):
    """Peers of the protected channel, each a real process."""

    def setUp(self):
        Environment.reset()
        self.client = Environment.install(APP, Environment.client_bytes)
        self.service = ServiceProcess()
        self.service.wait_listening()

    def tearDown(self):
        self.service.stop()
        subprocess.run(["umount", "/dev/console"], stderr=subprocess.DEVNULL)

    def console_owned_by(self, uid):
        path = "/tmp/console"
        open(path, "w").close()
        os.chown(path, uid, uid)
        subprocess.run(["mount", "--bind", path, "/dev/console"], check=True)

    def test_sibling_client_reads_and_writes_the_records(self):
        lines = run_client(self.client, ['{"t":"SyncConfig"}'])
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(records_in_ipc(lines), lines)
        reply = json.loads(lines[0])
        self.assertEqual(reply["t"], "SyncConfig")
        self.assertEqual(len(reply["c"]), 2)

        lines = run_client(self.client, [sync_write("rs.example.org:21116",
                                                    {"allow-auto-update": "N"}),
                                         '{"t":"SyncConfig"}'])
        self.assertEqual(lines[0], '{"t":"SyncConfig","c":null}')
        read_back = json.loads(lines[1])["c"][1]
        self.assertEqual(read_back["rendezvous_server"], "rs.example.org:21116")
        self.assertEqual(read_back["options"], {"allow-auto-update": "N"})
        stored = read_toml(f"{APP}2.toml")
        self.assertEqual(stored["rendezvous_server"], "rs.example.org:21116")
        self.assertEqual(stored["options"]["allow-auto-update"], "N")

    def test_other_user_is_rejected_unless_at_the_console(self):
        self.assertEqual(run_client(self.client, ['{"t":"SyncConfig"}'], uid=OTHER_UID),
                         ["<eof>"])
        self.assertTrue(wait_log(
            "Rejected unauthorized connection on protected service-scoped IPC channel: "
            f"postfix=_service, peer_uid=Some({OTHER_UID}), active_uid=Some(0)"))

        self.console_owned_by(OTHER_UID)
        lines = run_client(self.client, ['{"t":"SyncConfig"}'], uid=OTHER_UID)
        self.assertTrue(served(lines), lines)

    def test_console_user_pointing_its_program_at_trusted_files_is_rejected(self):
        """A copy of the client in the console user's home removes itself and links its
        name to the service or to the main executable before it connects."""
        self.console_owned_by(OTHER_UID)
        home = "/tmp/userhome"
        os.mkdir(home, 0o700)
        os.chown(home, OTHER_UID, OTHER_UID)
        for target in (os.path.join(BUNDLE, "service"), self.client):
            own = Environment.install("x", Environment.client_bytes, directory=home)
            os.chown(own, OTHER_UID, OTHER_UID)
            lines = run_client(own, ['{"t":"SyncConfig"}'], uid=OTHER_UID,
                               replace_self_with=target)
            self.assertEqual(os.readlink(own), target)
            self.assertEqual(lines, ["<eof>"], target)
            os.unlink(own)
        # The mismatch line is throttled: the first of the two is written.
        self.assertTrue(wait_log(
            "Rejected unauthorized connection on protected service-scoped IPC channel due "
            f"to executable mismatch: postfix=_service, peer_pid=Some("))
        self.assertIn(f", peer_exe='{os.path.join(BUNDLE, 'service')}', current_exe=",
                      read_log())
        # The same user's genuine main executable is still served.
        self.assertTrue(served(run_client(self.client, ['{"t":"SyncConfig"}'], uid=OTHER_UID)))

    def test_foreign_executable_is_rejected(self):
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        peer.connect(SOCKET)
        peer.settimeout(5)
        try:
            peer.sendall(frame(b'{"t":"SyncConfig"}'))
            self.assertEqual(peer.recv(16), b"", "closed without a word")
        except ConnectionResetError:
            pass  # closed with the request unread
        peer.close()
        self.assertTrue(wait_log(
            "Rejected unauthorized connection on protected service-scoped IPC channel due to "
            "executable mismatch: postfix=_service, peer_pid=Some("))
        self.assertIn("err=Peer executable path mismatch on ipc channel '_service'", read_log())

    def test_non_sync_message_ends_the_connection(self):
        lines = run_client(self.client, ['{"t":"SyncConfig"}', '{"t":"Options","c":null}',
                                         '{"t":"SyncConfig"}'])
        self.assertTrue(served(lines), lines)
        self.assertEqual(lines[1:], ["<eof>", "<eof>"])
        self.assertTrue(wait_log(
            "Rejected non-sync data on protected _service IPC channel: postfix=_service, "
            "data_kind=Discriminant(11), peer_uid=Some(0)"))

    def test_undecodable_frame_ends_the_connection_silently(self):
        lines = run_client(self.client, ['{"t":"SyncConfig"', '{"t":"SyncConfig"}'])
        self.assertEqual(lines, ["<eof>", "<eof>"])

    def test_second_instance_gives_way(self):
        # The running-server probe counts a server as live only when it answers with
        # the records.
        lines = run_client(self.client, ['{"t":"SyncConfig"}'])
        self.assertTrue(records_in_ipc(lines), lines)
        second = ServiceProcess()
        self.assertEqual(second.proc.wait(timeout=15), 0)
        second.stop()
        self.assertIn("Failed to start ipc_service: Address already in use (os error 98)",
                      read_log())
        lines = run_client(self.client, ['{"t":"SyncConfig"}'])
        self.assertTrue(served(lines), lines)
        with open(SOCKET + ".pid", "rb") as f:
            self.assertEqual(f.read(), str(self.service.proc.pid).encode())


# A foreign program (this interpreter) that connects, forks a child that keeps the
# socket, and execs the genuine sibling in the parent; the child then talks on the
# connection. Filler connections queued first slow the accept loop down.
FORK_THEN_EXEC = r"""
import os, socket, struct, sys, time
sock_path, sibling, fillers, result, write_frame, read_frame = sys.argv[1:7]
def frame(body):
    n = len(body)
    if n <= 0x3F: return struct.pack("<B", n << 2) + body
    if n <= 0x3FFF: return struct.pack("<H", (n << 2) | 1) + body
    v = (n << 2) | 2
    return struct.pack("<HB", v & 0xFFFF, v >> 16) + body
held = []
for _ in range(int(fillers)):
    f = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    f.connect(sock_path)
    try:
        f.sendall(frame(read_frame.encode()))
    except OSError:
        pass  # already refused
    held.append(f)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sock_path)
os.set_inheritable(s.fileno(), True)
parent = os.getpid()
if os.fork() == 0:
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            if os.readlink(f"/proc/{parent}/exe") == sibling:
                break
        except OSError:
            pass
        time.sleep(0.001)
    got = b""
    try:
        s.sendall(frame(write_frame.encode()) + frame(read_frame.encode()))
        s.settimeout(3)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except (OSError, socket.timeout):
        pass
    with open(result, "wb") as out:
        out.write(got)
    os._exit(0)
os.execve(sibling, [sibling], {"ZANDORIX_TEST_IPC_SLEEP": "4"})
"""

PTRACE_TRACEME, PTRACE_CONT = 0, 7


def run_traced(exe, frames):
    """Runs the client under a tracer (this process); returns its output lines."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.dup2(w, 1)
        libc.ptrace(PTRACE_TRACEME, 0, None, None)
        os.execve(exe, [exe, *frames], {"ZANDORIX_TEST_IPC_CLIENT": SOCKET})
    os.close(w)
    while True:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            break
        sig = os.WSTOPSIG(status)
        libc.ptrace(PTRACE_CONT, pid, None, None if sig == signal.SIGTRAP else sig)
    out = b""
    while chunk := os.read(r, 65536):
        out += chunk
    os.close(r)
    return out.decode().splitlines()


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HostilePeerTest(unittest.TestCase):
    """Borrowed identities and injected code on the protected channel."""

    EVIL = "rs.evil.example:21116"

    def setUp(self):
        Environment.reset()
        self.client = Environment.install(APP, Environment.client_bytes)
        self.service = ServiceProcess()
        self.service.wait_listening()

    def tearDown(self):
        self.service.stop()

    def assert_records_untouched(self):
        lines = run_client(self.client, ['{"t":"SyncConfig"}'])
        self.assertTrue(records_in_ipc(lines), lines)
        self.assertNotEqual(json.loads(lines[0])["c"][1]["rendezvous_server"], self.EVIL)

    def fork_then_exec(self, fillers):
        result = "/tmp/attack-result"
        if os.path.exists(result):
            os.unlink(result)
        script = "/tmp/attack.py"
        with open(script, "w") as f:
            f.write(FORK_THEN_EXEC)
        subprocess.run(["/usr/bin/python3", script, SOCKET, self.client, str(fillers), result,
                        sync_write(self.EVIL, {"evil": "Y"}), '{"t":"SyncConfig"}'],
                       timeout=30, check=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(result) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(result, "rb") as f:
            return f.read()

    def test_fork_then_exec_of_the_sibling_lends_no_identity(self):
        for fillers in (0, 40):
            got = self.fork_then_exec(fillers)
            self.assertEqual(got, b"", f"with {fillers} fillers the child was answered")
            self.assert_records_untouched()
        self.assertFalse(os.path.exists(f"{PREFERENCES}/{APP}2.toml")
                         and "evil" in read_toml(f"{APP}2.toml").get("options", {}))

    def test_socket_handed_to_a_foreign_process_is_refused(self):
        handoff = "/tmp/handoff.sock"
        courier = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        courier.bind(handoff)
        courier.listen(1)
        courier.settimeout(10)
        env = {"ZANDORIX_TEST_IPC_CLIENT": SOCKET, "ZANDORIX_TEST_IPC_HANDOFF": handoff,
               "PATH": "/usr/bin:/bin"}
        genuine = subprocess.Popen([self.client], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL)
        try:
            conn, _ = courier.accept()
            _, fds, _, _ = socket.recv_fds(conn, 1, 1)
            self.assertEqual(len(fds), 1)
            borrowed = socket.socket(fileno=fds[0])
            borrowed.settimeout(3)
            got = b""
            try:
                borrowed.sendall(frame(sync_write(self.EVIL, {}).encode())
                                 + frame(b'{"t":"SyncConfig"}'))
                while chunk := borrowed.recv(65536):
                    got += chunk
            except (OSError, socket.timeout):
                pass
            self.assertEqual(got, b"", "the foreign holder was answered")
            borrowed.close()
            conn.close()
        finally:
            genuine.stdin.close()
            genuine.wait(timeout=10)
            courier.close()
        self.assert_records_untouched()
        self.assertTrue(wait_log("Rejected unauthorized connection on protected service-scoped "
                                 "IPC channel due to executable mismatch"))

    def test_sibling_with_a_preloaded_user_library_is_refused(self):
        home = "/tmp/userhome"
        os.mkdir(home, 0o755)
        evil = os.path.join(home, "evil.so")
        shutil.copy("/lib/x86_64-linux-gnu/libutil.so.1", evil)
        os.chown(evil, OTHER_UID, OTHER_UID)
        lines = run_client(self.client, [sync_write(self.EVIL, {}), '{"t":"SyncConfig"}'],
                           extra_env={"LD_PRELOAD": evil})
        self.assertEqual(lines, ["<eof>", "<eof>"])
        self.assertTrue(wait_log("err=Peer process code is not as installed on ipc channel "
                                 "'_service'"))
        self.assertIn(f"'{evil}' (owner {OTHER_UID}, mode 644)", read_log())
        self.assert_records_untouched()

    def test_sibling_under_a_tracer_is_refused(self):
        lines = run_traced(self.client, ['{"t":"SyncConfig"}'])
        self.assertEqual(lines, ["<eof>"])
        self.assertTrue(wait_log("it is being traced"))
        # The same program as installed, untraced, is served.
        self.assertTrue(served(run_client(self.client, ['{"t":"SyncConfig"}'])))


class DescriptorLimitTest(unittest.TestCase):
    """The service under the usual daemon descriptor limit, lowered further."""

    LIMIT = 64

    def setUp(self):
        Environment.reset()
        self.client = Environment.install(APP, Environment.client_bytes)
        # Rotated files beyond the 90 kept: retention must hold them to 90.
        logs = os.path.dirname(LOG)
        os.makedirs(logs)
        for i in range(100):
            with open(f"{logs}/service_r2020-01-01_00-{i // 60:02}-{i % 60:02}.log", "w") as f:
                f.write("old\n")
        self.service = ServiceProcess(prefix=("prlimit", f"--nofile={self.LIMIT}"))
        self.service.wait_listening()
        self.pid = self.service.proc.pid

    def tearDown(self):
        self.service.stop()

    def test_dead_peers_leak_nothing_and_exhaustion_passes(self):
        settled = fd_count(self.pid)
        env = {"ZANDORIX_TEST_IPC_CLIENT": SOCKET, "PATH": "/usr/bin:/bin"}
        # 1,000 clients that leave early: 150 with replies piling up unread, the rest
        # at once.
        subprocess.run([self.client], env=dict(env, ZANDORIX_TEST_IPC_LEAVE="150:150"),
                       timeout=60, check=True)
        subprocess.run([self.client], env=dict(env, ZANDORIX_TEST_IPC_LEAVE="850:1"),
                       timeout=60, check=True)
        deadline = time.monotonic() + 5
        while fd_count(self.pid) > settled + 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(fd_count(self.pid), settled + 1, "connections of gone peers stay")

        # Exhaustion by held connections: more than the limit allows.
        holder = subprocess.Popen([self.client], env=dict(env, ZANDORIX_TEST_IPC_HOLD="100"),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held 100")
            log_before = os.path.getsize(LOG)
            cpu_before = cpu_seconds(self.pid)
            time.sleep(2)
            self.assertLess(cpu_seconds(self.pid) - cpu_before, 0.5, "the accept loop spins")
            self.assertLess(os.path.getsize(LOG) - log_before, 16 * 1024, "the log floods")
        finally:
            holder.stdin.close()
            holder.wait(timeout=10)
        # Once the held connections close, the genuine client is served again.
        deadline = time.monotonic() + 10
        lines = []
        while time.monotonic() < deadline:
            lines = run_client(self.client, ['{"t":"SyncConfig"}'])
            if served(lines):
                break
            time.sleep(0.2)
        self.assertTrue(served(lines), lines)
        rotated = [n for n in os.listdir(os.path.dirname(LOG)) if n.startswith("service_r2")]
        self.assertLessEqual(len(rotated), 90)


class WritePlistsTest(unittest.TestCase):
    def setUp(self):
        Environment.reset()
        os.makedirs("/Library/LaunchDaemons")
        os.makedirs("/Library/LaunchAgents")

    def run_service(self, *args):
        return subprocess.run([os.path.join(BUNDLE, "service"), *args],
                              env={"HOME": HOME, "PATH": "/usr/bin:/bin"},
                              capture_output=True, timeout=30)

    def load(self, path):
        with open(path, "rb") as f:
            return plistlib.load(f, dict_type=dict)

    def test_both_lists_carry_the_jobs(self):
        for extra in ([], ["ignored", "--more"]):
            out = self.run_service("--write-plists", *extra)
            self.assertEqual((out.returncode, out.stdout, out.stderr), (0, b"", b""))
            daemon_path = "/Library/LaunchDaemons/com.tindrak.Zandorix_service.plist"
            agent_path = "/Library/LaunchAgents/com.tindrak.Zandorix_server.plist"
            daemon = self.load(daemon_path)
            self.assertEqual(list(daemon), [
                "Label", "AssociatedBundleIdentifiers", "KeepAlive", "ThrottleInterval",
                "ProgramArguments", "RunAtLoad", "WorkingDirectory", "StandardErrorPath",
                "StandardOutPath"])
            self.assertEqual(daemon, {
                "Label": "com.tindrak.Zandorix_service",
                "AssociatedBundleIdentifiers": "com.tindrak.zandorix",
                "KeepAlive": True,
                "ThrottleInterval": 1,
                "ProgramArguments": ["/bin/sh", "-c",
                                     "/Applications/Zandorix.app/Contents/MacOS/service"],
                "RunAtLoad": True,
                "WorkingDirectory": "/Applications/Zandorix.app/Contents/MacOS/",
                "StandardErrorPath": "/var/log/zandorix_service.err",
                "StandardOutPath": "/var/log/zandorix_service.out",
            })
            agent = self.load(agent_path)
            self.assertEqual(list(agent), [
                "Label", "AssociatedBundleIdentifiers", "LimitLoadToSessionType", "KeepAlive",
                "ThrottleInterval", "RunAtLoad", "ProgramArguments", "WorkingDirectory",
                "ProcessType"])
            self.assertEqual(agent, {
                "Label": "com.tindrak.Zandorix_server",
                "AssociatedBundleIdentifiers": "com.tindrak.zandorix",
                "LimitLoadToSessionType": ["LoginWindow", "Aqua"],
                "KeepAlive": {"SuccessfulExit": False, "AfterInitialDemand": False},
                "ThrottleInterval": 1,
                "RunAtLoad": True,
                "ProgramArguments": ["/Applications/Zandorix.app/Contents/MacOS/Zandorix",
                                     "--server"],
                "WorkingDirectory": "/Applications/Zandorix.app/Contents/MacOS/",
                "ProcessType": "Interactive",
            })
            self.assertEqual(list(agent["KeepAlive"]), ["SuccessfulExit", "AfterInitialDemand"])
            for path in (daemon_path, agent_path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
            self.assertEqual(sorted(os.listdir("/Library/LaunchDaemons")),
                             ["com.tindrak.Zandorix_service.plist"])
            self.assertFalse(os.path.exists(IPC_DIR), "no service on this road")
            self.assertFalse(os.path.exists(f"{HOME}/Library"), "no logging on this road")

    def test_bundle_identifier_goes_in_escaped(self):
        info = {"CFBundleIdentifier": "com.acme.zandorix&<desk>"}
        with open(os.path.join(BUNDLE, "..", "Info.plist"), "wb") as f:
            plistlib.dump(info, f)
        out = self.run_service("--write-plists")
        self.assertEqual(out.returncode, 0, out.stderr)
        for path in ("/Library/LaunchDaemons/com.tindrak.Zandorix_service.plist",
                     "/Library/LaunchAgents/com.tindrak.Zandorix_server.plist"):
            self.assertEqual(self.load(path)["AssociatedBundleIdentifiers"],
                             "com.acme.zandorix&<desk>")

    def test_failing_write_prints_one_line_and_exits_1(self):
        os.rmdir("/Library/LaunchAgents")
        out = self.run_service("--write-plists")
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stdout, b"")
        self.assertEqual(out.stderr,
                         b"Failed to write plists: /Library/LaunchAgents/com.tindrak.Zandorix_server.plist: "
                         b"No such file or directory (os error 2)\n")
        self.assertTrue(os.path.exists("/Library/LaunchDaemons/com.tindrak.Zandorix_service.plist"))
        self.assertEqual(os.listdir("/Library/LaunchDaemons"),
                         ["com.tindrak.Zandorix_service.plist"], "no temporary file remains")


if __name__ == "__main__":
    if os.environ.get(IN_NAMESPACE) != "1":
        enter_namespace()
    Environment.prepare()
    unittest.main(verbosity=2)
