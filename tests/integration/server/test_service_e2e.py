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
# The group of the product's set-group-ID images (the build's default name), added
# to a private copy of /etc/group inside the test's mount namespace.
IPC_GROUP = "zandorix"
IPC_GID = 4300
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
        ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc",
         "/usr/bin/python3",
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
        # The images' group, for this namespace only.
        os.makedirs("/tmp/.etc", exist_ok=True)
        with open("/etc/group") as f:
            groups = f.read()
        if not groups.endswith("\n"):
            groups += "\n"
        with open("/tmp/.etc/group", "w") as f:
            f.write(groups + f"{IPC_GROUP}:x:{IPC_GID}:\n")
        subprocess.run(["mount", "--bind", "/tmp/.etc/group", "/etc/group"], check=True)

    @classmethod
    def reset(cls):
        for entry in os.listdir("/tmp"):
            if entry == ".etc":
                continue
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
    def install(name, data, directory=BUNDLE, set_group=True):
        """Installs an image as the product's are: root, the images' group, 2755."""
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data)
        if set_group:
            os.chown(path, 0, IPC_GID)
            os.chmod(path, 0o2755)
        else:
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
            own = Environment.install("x", Environment.client_bytes, directory=home,
                                      set_group=False)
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
# The frame writer of the attack scripts below.
SCRIPT_FRAME = r"""
import struct
def frame(body):
    n = len(body)
    if n <= 0x3F: return struct.pack("<B", n << 2) + body
    if n <= 0x3FFF: return struct.pack("<H", (n << 2) | 1) + body
    v = (n << 2) | 2
    return struct.pack("<HB", v & 0xFFFF, v >> 16) + body
"""

FORK_THEN_EXEC = SCRIPT_FRAME + r"""
import os, socket, struct, sys, time
sock_path, sibling, fillers, result, write_frame, read_frame, write_first = sys.argv[1:8]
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
if write_first == "1":
    # Written before the exec: read by the service after it, if it is slow.
    try:
        s.sendall(frame(write_frame.encode()) + frame(read_frame.encode()))
    except OSError:
        pass  # already refused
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
        if write_first != "1":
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

def fd_listing(pid):
    out = []
    for name in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            out.append(f"{name}:{os.readlink(f'/proc/{pid}/fd/{name}')}")
        except OSError:
            pass
    return out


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
        subprocess.run(["umount", "/dev/console"], stderr=subprocess.DEVNULL)

    def console_owned_by(self, uid):
        if subprocess.run(["mountpoint", "-q", "/dev/console"]).returncode == 0:
            return
        path = "/tmp/console"
        open(path, "w").close()
        os.chown(path, uid, uid)
        subprocess.run(["mount", "--bind", path, "/dev/console"], check=True)

    def assert_records_untouched(self):
        lines = run_client(self.client, ['{"t":"SyncConfig"}'])
        self.assertTrue(records_in_ipc(lines), lines)
        self.assertNotEqual(json.loads(lines[0])["c"][1]["rendezvous_server"], self.EVIL)

    def fork_then_exec(self, fillers, write_first=False):
        result = "/tmp/attack-result"
        if os.path.exists(result):
            os.unlink(result)
        script = "/tmp/attack.py"
        with open(script, "w") as f:
            f.write(FORK_THEN_EXEC)
        os.chmod(script, 0o644)
        # The console user's own program (it holds its own gid at connect).
        self.console_owned_by(OTHER_UID)
        os.chmod("/tmp", 0o1777)
        subprocess.run(["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}",
                        "--clear-groups", "/usr/bin/python3", script, SOCKET, self.client,
                        str(fillers), result, sync_write(self.EVIL, {"evil": "Y"}),
                        '{"t":"SyncConfig"}', "1" if write_first else "0"],
                       timeout=30, check=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(result) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(result, "rb") as f:
            return f.read()

    def test_fork_then_exec_of_the_sibling_lends_no_identity(self):
        for fillers in (0, 20):
            for write_first in (False, True):
                got = self.fork_then_exec(fillers, write_first)
                self.assertEqual(got, b"", f"with {fillers} fillers (write first: "
                                 f"{write_first}) the child was answered")
                self.assert_records_untouched()
        self.assertTrue(wait_log(f"reason: its effective gid at connect was {OTHER_UID}, not "
                                 f"the group '{IPC_GROUP}' ({IPC_GID})"))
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
        self.assertTrue(wait_log("Rejected data on protected service-scoped IPC channel: "
                                 "postfix=_service, peer_pid="))

    def genuine_sleeper(self, uid=OTHER_UID, env=None):
        """The genuine sibling, asleep, run by `uid`."""
        argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", self.client]
        return subprocess.Popen(argv, env={"ZANDORIX_TEST_IPC_SLEEP": "30", **(env or {})})

    def wait_exec(self, proc, exe):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if os.readlink(f"/proc/{proc.pid}/exe") == exe:
                    return
            except OSError:
                pass
            time.sleep(0.01)
        raise AssertionError(f"{exe} never ran")

    def test_genuine_sibling_cannot_be_written_into_nor_preloaded(self):
        """Secure execution of the set-group-ID image: no /proc/PID/mem, ptrace or preload for
        its user, so nobody can change the code of a process the service trusts."""
        self.console_owned_by(OTHER_UID)
        sleeper = self.genuine_sleeper()
        try:
            self.wait_exec(sleeper, self.client)
            st = os.stat(f"/proc/{sleeper.pid}/mem")
            self.assertEqual(st.st_uid, 0, "not dumpable: its /proc files are root's")
            probe = subprocess.run(
                ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups",
                 "/usr/bin/python3", "-c",
                 "import sys\ntry:\n open(sys.argv[1], 'r+b')\nexcept PermissionError:\n"
                 " print('refused')\nelse:\n print('opened')", f"/proc/{sleeper.pid}/mem"],
                capture_output=True, text=True, timeout=30)
            self.assertEqual(probe.stdout.strip(), "refused", probe.stderr)
        finally:
            sleeper.kill()
            sleeper.wait()

        # A preloaded library of the user's: its constructor would leave a mark (and could
        # remap itself out of sight). The set-group-ID exec never loads it.
        home = "/tmp/userhome"
        os.makedirs(home, exist_ok=True)
        os.chmod(home, 0o777)
        mark = os.path.join(home, "preload-ran")
        source = os.path.join(home, "evil.c")
        with open(source, "w") as f:
            f.write('#include <stdio.h>\n__attribute__((constructor)) static void run(void) '
                    '{ FILE* f = fopen("' + mark + '", "w"); if (f) fclose(f); }\n')
        evil = os.path.join(home, "evil.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", evil, source], check=True)
        os.chown(evil, OTHER_UID, OTHER_UID)
        # A copy of the same program that is not installed set-group-ID loads it: the library
        # works.
        plain = Environment.install("plain", Environment.client_bytes, directory=home,
                                    set_group=False)
        # (Through env, so that only the program itself is started with the preload.)
        as_user = ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups",
                   "/usr/bin/env", f"LD_PRELOAD={evil}"]
        subprocess.run([*as_user, plain], env={"ZANDORIX_TEST_IPC_SLEEP": "0"}, timeout=30)
        self.assertTrue(os.path.exists(mark), "the library did not run in a plain program")
        os.unlink(mark)
        out = subprocess.run([*as_user, self.client, '{"t":"SyncConfig"}'],
                             env={"ZANDORIX_TEST_IPC_CLIENT": SOCKET}, capture_output=True,
                             text=True, timeout=30)
        self.assertTrue(served(out.stdout.splitlines()), out)
        self.assertFalse(os.path.exists(mark), "the library ran in the set-group-ID image")

    def test_sibling_under_a_tracer_is_refused(self):
        """The kernel withholds the group from an exec its user traces."""
        self.console_owned_by(OTHER_UID)
        script = "/tmp/traced.py"
        with open(script, "w") as f:
            f.write(TRACED)
        out = subprocess.run(["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}",
                              "--clear-groups", "/usr/bin/python3", script, self.client,
                              SOCKET, '{"t":"SyncConfig"}'],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout.splitlines(), ["<eof>"], out.stderr)
        self.assertTrue(wait_log(f"reason: its effective gid at connect was {OTHER_UID}"))
        self.assertTrue(served(run_client(self.client, ['{"t":"SyncConfig"}'], uid=OTHER_UID)))

    def test_genuine_sibling_in_a_user_namespace_lends_no_identity(self):
        """The console user starts the genuine sibling inside `unshare -Urp`, takes its socket
        with pidfd_getfd and writes with SCM_CREDENTIALS naming the sibling's pid."""
        self.console_owned_by(OTHER_UID)
        script = "/tmp/forge.py"
        with open(script, "w") as f:
            f.write(FORGE)
        out = subprocess.run(["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}",
                              "--clear-groups", "unshare", "-Urp", "--fork", "--mount-proc",
                              "/usr/bin/python3", script, self.client, SOCKET,
                              sync_write(self.EVIL, {"evil": "Y"}), '{"t":"SyncConfig"}'],
                             capture_output=True, text=True, timeout=60)
        self.assertIn("forged", out.stdout, out.stderr)
        self.assertIn("answer b''", out.stdout, out.stderr)
        self.assert_records_untouched()
        # Another pid and user namespace: refused before anything else is looked at.
        self.assertTrue(wait_log("err=Peer process is outside the service's namespaces on ipc "
                                 "channel '_service'"))

    def test_dead_writers_pid_taken_by_a_genuine_sibling_lends_no_identity(self):
        """With the service held still, a foreign writer writes and exits, and the genuine
        sibling is started under its pid before the service looks."""
        self.console_owned_by(OTHER_UID)
        own = Environment.install("x", Environment.client_bytes, directory="/tmp",
                                  set_group=False)
        won = 0
        for _ in range(3):
            os.kill(self.service.proc.pid, signal.SIGSTOP)
            try:
                writer = subprocess.Popen(
                    ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}",
                     "--clear-groups", own, "!" + sync_write(self.EVIL, {"evil": "Y"})],
                    env={"ZANDORIX_TEST_IPC_CLIENT": SOCKET})
                writer.wait(timeout=30)
                # The next pid of this namespace is the dead writer's.
                with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                    f.write(str(writer.pid - 1))
                sleeper = self.genuine_sleeper()
                self.assertEqual(sleeper.pid, writer.pid, "the pid was not taken again")
                self.wait_exec(sleeper, self.client)
            finally:
                os.kill(self.service.proc.pid, signal.SIGCONT)
            time.sleep(0)  # nothing to wait for: the service runs on its own now
            lines = run_client(self.client, ['{"t":"SyncConfig"}'])
            self.assertTrue(records_in_ipc(lines), lines)
            if json.loads(lines[0])["c"][1]["rendezvous_server"] == self.EVIL:
                won += 1
            sleeper.kill()
            sleeper.wait()
        self.assertEqual(won, 0)

    def test_genuine_write_then_exit_is_stored(self):
        """The genuine client, once accepted and answered, writes and is gone (mostly before
        the service reads the write)."""
        for i in range(5):
            lines = run_client(self.client, ['{"t":"SyncConfig"}',
                                             "!" + sync_write(f"rs{i}.example.org:21116", {})])
            self.assertTrue(served(lines), lines)
            deadline = time.monotonic() + 10
            stored = None
            while time.monotonic() < deadline:
                lines = run_client(self.client, ['{"t":"SyncConfig"}'])
                stored = json.loads(lines[0])["c"][1]["rendezvous_server"]
                if stored == f"rs{i}.example.org:21116":
                    break
                time.sleep(0.05)
            self.assertEqual(stored, f"rs{i}.example.org:21116")

    def lingering_attack(self, uid):
        """A process of `uid` that passes a lingering TCP socket to the service and drops its
        own copies; returns it (it holds the TCP peer until its input closes)."""
        script = "/tmp/linger.py"
        with open(script, "w") as f:
            f.write(LINGER)
        attacker = subprocess.Popen(
            ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
             "/usr/bin/python3", script, SOCKET], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)
        line = attacker.stdout.readline().strip()
        self.assertIn(line, ("sent", "refused by the kernel"))
        return attacker

    def test_lingering_passed_socket_freezes_nothing(self):
        self.console_owned_by(OTHER_UID)
        for uid in (OTHER_UID + 1, OTHER_UID):  # refused by uid, and the console user
            attackers = [self.lingering_attack(uid) for _ in range(3)]
            try:
                for _ in range(3):
                    begin = time.monotonic()
                    lines = run_client(self.client, ['{"t":"SyncConfig"}'])
                    elapsed = time.monotonic() - begin
                    self.assertTrue(served(lines), f"uid {uid}: {lines}")
                    print(f"genuine client served in {elapsed * 1000:.0f} ms (attacker uid {uid})")
            finally:
                for a in attackers:
                    a.stdin.close()
                    a.wait(timeout=30)
                    a.stdout.close()

# The console user's program, traced by itself: the exec of the set-group-ID image
# runs without the group.
TRACED = r"""
import ctypes, os, signal, sys
exe, sock, frame = sys.argv[1:4]
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.dup2(w, 1)
    libc.ptrace(0, 0, None, None)
    os.execve(exe, [exe, frame], {"ZANDORIX_TEST_IPC_CLIENT": sock})
os.close(w)
while True:
    _, status = os.waitpid(pid, 0)
    if os.WIFEXITED(status) or os.WIFSIGNALED(status):
        break
    sig = os.WSTOPSIG(status)
    libc.ptrace(7, pid, None, None if sig == signal.SIGTRAP else sig)
out = b""
while chunk := os.read(r, 65536):
    out += chunk
sys.stdout.write(out.decode())
"""

# Inside `unshare -Urp`: start the genuine sibling holding a connection, copy its
# socket with pidfd_getfd, and write with the sibling's pid in SCM_CREDENTIALS.
FORGE = SCRIPT_FRAME + r"""
import os, socket, struct, subprocess, sys, time
exe, sock, write_frame, read_frame = sys.argv[1:5]
genuine = subprocess.Popen([exe], env={"ZANDORIX_TEST_IPC_CLIENT": sock,
                                       "ZANDORIX_TEST_IPC_HOLD": "1"},
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
genuine.stdout.readline()
pidfd = os.pidfd_open(genuine.pid)
got = b""
for name in os.listdir(f"/proc/{genuine.pid}/fd"):
    try:
        if not os.readlink(f"/proc/{genuine.pid}/fd/{name}").startswith("socket:"):
            continue
    except OSError:
        continue
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.syscall(438, pidfd, int(name), 0)
    if fd < 0:
        continue
    s = socket.socket(fileno=fd)
    try:
        if s.family != socket.AF_UNIX or s.getpeername() != sock:
            s.detach()
            continue
    except OSError:
        s.detach()
        continue
    creds = struct.pack("iII", genuine.pid, os.getuid(), os.getgid())
    try:
        s.sendmsg([frame(write_frame.encode()) + frame(read_frame.encode())],
                  [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, creds)])
        print("forged")
        s.settimeout(3)
        while chunk := s.recv(65536):
            got += chunk
    except (OSError, socket.timeout) as e:
        print("forged", e)
    s.detach()
    break
print("answer", repr(got[:0] if not got else got[:16]))
genuine.stdin.close()
genuine.wait()
"""

# Passes a TCP socket whose peer never reads, with SO_LINGER {1, 600} and unsent
# bytes, to the service, then drops its own copies and holds the TCP peer.
LINGER = r"""
import array, socket, struct, sys, time
sock = sys.argv[1]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
server.bind(("127.0.0.1", 0))
server.listen(1)
c = socket.socket()
c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
c.connect(server.getsockname())
peer, _ = server.accept()
c.setblocking(False)
# Until the peer's window stays shut: bytes are left unsent for good.
full = 0
while full < 3:
    try:
        c.send(b"x" * 65536)
        full = 0
    except BlockingIOError:
        full += 1
        time.sleep(0.05)
c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 600))
u = socket.socket(socket.AF_UNIX)
u.connect(sock)
try:
    u.sendmsg([b"\x00"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [c.fileno()]))])
    result = "sent"
    # Dropped while the passed copy is in flight: the service's is the last.
    c.close()
except OSError:
    result = "refused by the kernel"  # ours stays the last; kept until the reset below
u.close()
print(result, flush=True)
sys.stdin.read()
# The peer's reset ends every wait on the lingering socket, wherever it is.
peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
peer.close()
"""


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
        # The backlog may still be draining: settled means low for a run of samples.
        deadline = time.monotonic() + 20
        calm = 0
        while calm < 10 and time.monotonic() < deadline:
            calm = calm + 1 if fd_count(self.pid) <= settled + 1 else 0
            time.sleep(0.05)
        self.assertLessEqual(fd_count(self.pid), settled + 1,
                             f"connections of gone peers stay: {fd_listing(self.pid)}")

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

    def test_one_users_connections_leave_root_served(self):
        """The console user opens more connections than the descriptor limit allows; a share
        is kept per uid and descriptors in reserve, so root's genuine client is served."""
        path = "/tmp/console"
        open(path, "w").close()
        os.chown(path, OTHER_UID, OTHER_UID)
        subprocess.run(["mount", "--bind", path, "/dev/console"], check=True)
        env = {"ZANDORIX_TEST_IPC_CLIENT": SOCKET, "PATH": "/usr/bin:/bin",
               "ZANDORIX_TEST_IPC_HOLD": "100"}
        holder = subprocess.Popen(["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}",
                                   "--clear-groups", self.client], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held 100")
            for _ in range(3):
                lines = run_client(self.client, ['{"t":"SyncConfig"}'])
                self.assertTrue(served(lines), lines)
            self.assertTrue(wait_log("Rejected connection on protected service-scoped IPC "
                                     "channel: too many open connections: postfix=_service, "
                                     f"peer_uid={OTHER_UID}, open_for_uid=8"))
        finally:
            holder.stdin.close()
            holder.wait(timeout=10)
            subprocess.run(["umount", "/dev/console"], stderr=subprocess.DEVNULL)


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
