#!/usr/bin/python3
"""Benchmarks of the service executable (run by hand, as root):

  ZANDORIX_SERVICE_EXE=build/release/service/service \
  ZANDORIX_TEST_CLIENT=build/release/tests/integration_server \
  /usr/bin/python3 bench/service_bench.py

* start-up: process start to the protected socket answering, median of runs, and
  the CPU time its threads ran until then (what a loaded machine does not add);
* idle resident memory of a listening service;
* a configuration-sync read round trip through the real service, against a raw
  Unix-socket ping-pong of the same request and reply bytes, in interleaved rounds
  (the images installed as the product's are: root, the IPC group, mode 2755, the
  group added to a private /etc/group), and the ratio of the medians.

The service's paths are fixed under /tmp, so the script runs itself in a private
mount namespace with a tmpfs over /tmp.
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

RUNS = 21
ROUND_TRIPS = 2000
ROUNDS = 7  # interleaved: service, echo, service, echo, ...
IPC_GROUP = "zandorix"
IPC_GID = 4300
APP = "Zandorix"
SOCKET = f"/tmp/{APP}-service/ipc_service"
BUNDLE = "/tmp/bundle/Zandorix.app/Contents/MacOS"


def enter_namespace():
    if os.geteuid() != 0:
        sys.exit("needs root for a private mount namespace")
    env = dict(os.environ, BENCH_IN_NAMESPACE="1")
    sys.exit(subprocess.run(["unshare", "--mount", "--propagation", "private",
                             "/usr/bin/python3", os.path.abspath(__file__)], env=env).returncode)


def install(name, data):
    path = os.path.join(BUNDLE, name)
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, 0, IPC_GID)
    os.chmod(path, 0o2755)
    return path


def add_group():
    with open("/etc/group") as f:
        groups = f.read()
    os.makedirs("/tmp/.etc")
    with open("/tmp/.etc/group", "w") as f:
        f.write(groups.rstrip("\n") + f"\n{IPC_GROUP}:x:{IPC_GID}:\n")
    subprocess.run(["mount", "--bind", "/tmp/.etc/group", "/etc/group"], check=True)


def round_trip_median(client, socket_path):
    env = {"ZANDORIX_TEST_IPC_CLIENT": socket_path, "ZANDORIX_TEST_IPC_REPEAT": str(ROUND_TRIPS)}
    out = subprocess.run([client, '{"t":"SyncConfig"}'], env=env, capture_output=True, text=True)
    lines = out.stdout.strip().splitlines()
    return lines[0], float(lines[-1].split("median ")[1].split(" us")[0]), lines[-1]


def connectable():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(SOCKET)
        return True
    except OSError:
        return False
    finally:
        s.close()


def start_service(service):
    shutil.rmtree(f"/tmp/{APP}-service", ignore_errors=True)
    begin = time.perf_counter()
    proc = subprocess.Popen([service], env={"HOME": "/tmp/home", "PATH": "/usr/bin:/bin"},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not connectable():
        if proc.poll() is not None:
            sys.exit(f"service exited with {proc.returncode}")
        time.sleep(0.0005)
    return proc, time.perf_counter() - begin


def cpu_ms(pid):
    """CPU time all threads of `pid` have run so far, from the scheduler's counters."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e6


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    service_bytes = open(os.environ["ZANDORIX_SERVICE_EXE"], "rb").read()
    client_bytes = open(os.environ["ZANDORIX_TEST_CLIENT"], "rb").read()
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"], check=True)
    os.chmod("/tmp", 0o1777)
    add_group()
    os.makedirs(BUNDLE)
    os.makedirs("/tmp/home")
    service = install("service", service_bytes)
    client = install(APP, client_bytes)

    times = []
    cpu = []
    for _ in range(RUNS):
        proc, elapsed = start_service(service)
        times.append(elapsed)
        cpu.append(cpu_ms(proc.pid))
        proc.kill()
        proc.wait()
    print(f"start to listening: median {statistics.median(times) * 1000:.2f} ms "
          f"(min {min(times) * 1000:.2f}, max {max(times) * 1000:.2f}, {RUNS} runs); "
          f"CPU time to listening: median {statistics.median(cpu):.2f} ms "
          f"(min {min(cpu):.2f})")

    proc, _ = start_service(service)
    time.sleep(1.0)
    print(f"idle RSS: {rss_kib(proc.pid)} KiB")

    reply, _, line = round_trip_median(client, SOCKET)
    print("SyncConfig read through the service:", line)

    echo_path = "/tmp/echo.sock"
    echo = subprocess.Popen([client], env={"ZANDORIX_TEST_IPC_ECHO": echo_path,
                                           "ZANDORIX_TEST_IPC_REPLY": reply})
    while not os.path.exists(echo_path):
        time.sleep(0.001)
    through_service, raw = [], []
    for _ in range(ROUNDS):
        through_service.append(round_trip_median(client, SOCKET)[1])
        raw.append(round_trip_median(client, echo_path)[1])
    echo.kill()
    echo.wait()
    proc.kill()
    proc.wait()
    service_us, raw_us = statistics.median(through_service), statistics.median(raw)
    print(f"interleaved rounds ({ROUNDS} x {ROUND_TRIPS}): through the service median "
          f"{service_us:.1f} us, raw ping-pong of the same bytes {raw_us:.1f} us, "
          f"ratio {service_us / raw_us:.2f}")


if __name__ == "__main__":
    if os.environ.get("BENCH_IN_NAMESPACE") != "1":
        enter_namespace()
    main()
