"""The export endpoint end to end, against the archive writer alone.

Starts a real Jupyter server process with the extension, registers a pipeline
whose components are the writer benchmark's mixed corpus (one component per
top-level folder), and measures:

  1. export time through HTTP (request sent to last byte received) against
     CacheCompressThread alone on the same inputs: the ratio, target <= 1.05;
  2. the longest time the server's event loop could not answer another request
     (a probe asks /api/status every 20 ms during a second export, timed
     apart since the probe takes CPU from the writer): target < 50 ms;
  3. how long after a client leaves (during packing, and during the download)
     its scratch directory is gone and the server's CPU falls idle;
  4. a neighbour's speed: a CPU-bound process (a notebook's kernel at work)
     beside back-to-back exports, against its speed alone: target >= 0.90
     (the writer's workers run at a lower priority);
  5. the server's peak memory growth while a client reads an archive of at
     least 500 MB at about 5 MB/s (--slow-client; takes about two minutes):
     target < 32 MiB;
  6. the longest time the event loop could not answer (the probe of 2.)
     during the export of a pipeline of 20,000 and of 100,000 cached
     components with 2 KB of cell code each, whose caches are 1,000 small
     folders shared among them: target < 50 ms (--only pipelines runs this
     case alone);
  7. how long a server takes to exit after SIGINT (its standard input not a
     terminal, as under a hub's spawner) and after SIGTERM, sent while it
     packs an export of over 500 MB (the mixed corpus three times): target
     < 2 s, a fifth of the 10 s a hub gives SIGINT before it sends SIGTERM,
     with no scratch directory left (--only shutdown runs this case alone).

Run with the package installed:
  python bench/bench_export.py [--workdir DIR] [--slow-client] [--only pipelines|shutdown]
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from bench_writer import MiB, ensure, make_mixed, random_bytes  # noqa: E402
from live_server import JupyterServer  # noqa: E402

import random  # noqa: E402

from vexlo.server.misc import CacheCompressThread  # noqa: E402

KERNEL = "bench-kernel"


class Server(JupyterServer):
    """The server under measurement: its exports' scratch directories go to
    `<workdir>/server-tmp`."""

    def __init__(self, workdir):
        super().__init__(workdir, Path(workdir) / "server-tmp", Path(workdir) / "app")
        self.scratch = self.tmp_dir

    def register(self, trees):
        components = [{"identifier": name, "name": name, "diskcache_dir": path, "code": "",
                       "execution_status": "successful", "diskcache_status": "cached"}
                      for name, path in trees]
        requests.put(self.base + "vexlo/pipelines", params={"kernel_id": KERNEL}, headers=self.headers,
                     json={"graph": {"components": components}}).raise_for_status()

    def rss_kib(self, field="VmRSS"):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0


def export(server, out_path, read_rate=None, on_progress=None):
    """GET the export; returns (seconds, bytes). `read_rate` throttles the client (bytes/s)."""
    started = time.monotonic()
    received = 0
    with requests.get(server.base + "vexlo/cache/export", headers=server.headers, stream=True, timeout=3600,
                      params={"kernel_id": KERNEL, "ipynb_name": "bench.ipynb"}) as answer:
        answer.raise_for_status()
        with open(out_path, "wb") as out:
            for chunk in answer.iter_content(chunk_size=256 * 1024):
                out.write(chunk)
                received += len(chunk)
                if on_progress:
                    on_progress(received)
                if read_rate:
                    lag = received / read_rate - (time.monotonic() - started)
                    if lag > 0:
                        time.sleep(lag)
    return time.monotonic() - started, received


def writer_alone(trees, pipeline_json, out_path):
    started = time.monotonic()
    thread = CacheCompressThread(
        tarfile_path=str(out_path), pipeline_info={"filepath": str(pipeline_json), "arcname": "pipeline.json"},
        cache_info=[{"dirpath": path, "arcname": "component-" + name} for name, path in trees])
    thread.start()
    thread.join()
    if thread.error() is not None:
        raise thread.error()
    return time.monotonic() - started


class StallProbe(threading.Thread):
    """Asks the server for its status every 20 ms; keeps the slowest answer."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server, self.worst, self.done = server, 0.0, threading.Event()

    def run(self):
        session = requests.Session()
        while not self.done.is_set():
            started = time.monotonic()
            session.get(self.server.base + "api/status", headers=self.server.headers, timeout=600)
            self.worst = max(self.worst, time.monotonic() - started)
            time.sleep(0.02)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def scratch_dirs(server):
    return [p for p in server.scratch.iterdir() if p.name.startswith("vexlo-cache-")]


def open_export(server):
    """An export on a raw socket that reads nothing; returns the socket."""
    client = socket.create_connection(("127.0.0.1", server.port))
    client.sendall(f"GET /vexlo/cache/export?kernel_id={KERNEL}&ipynb_name=bench.ipynb HTTP/1.1\r\n"
                   f"Host: 127.0.0.1:{server.port}\r\nAuthorization: token {server.token}\r\n\r\n".encode())
    return client


def archive_bytes(server):
    """The size of the archives being packed, 0 before one exists."""
    return sum(p.stat().st_size for d in scratch_dirs(server) for p in d.glob("*.tar.gz"))


def client_leaves(server, during):
    """Opens an export on a raw socket and closes it while the archive is
    packed ("packing") or after the first MiB of the download ("download").
    Returns (s until the scratch directory is gone, s until the CPU is idle)."""
    client = open_export(server)
    if during == "packing":
        while not archive_bytes(server):
            time.sleep(0.01)
        time.sleep(1.0)  # well into the packing
    else:
        got = 0
        while got < MiB:
            got += len(client.recv(256 * 1024))
    client.close()
    left = time.monotonic()
    while scratch_dirs(server):
        time.sleep(0.005)
    gone = time.monotonic() - left
    # Idle: under 5 % of one CPU over a 100 ms window.
    while True:
        before, start = cpu_seconds(server.proc.pid), time.monotonic()
        time.sleep(0.1)
        if cpu_seconds(server.proc.pid) - before < 0.005:
            return gone, start - left


# A fixed amount of pure-Python work, about 3 s on one CPU of the bench machine.
NEIGHBOUR = "n = 0\nfor i in range(60_000_000):\n    n += i & 7\n"


def neighbour_seconds():
    started = time.monotonic()
    subprocess.run([sys.executable, "-c", NEIGHBOUR], check=True)
    return time.monotonic() - started


def neighbour_speed(server, out_path, repeat):
    """The neighbour's time alone over its time beside exports that run back
    to back for as long as it does (median of `repeat` pairs: this machine's
    own speed drifts by up to 10% between single runs)."""
    ratios = []
    for _ in range(repeat):
        alone = neighbour_seconds()
        done = threading.Event()

        def keep_exporting():
            while not done.is_set():
                export(server, out_path)

        exporter = threading.Thread(target=keep_exporting)
        exporter.start()
        time.sleep(0.5)  # the first export is packing
        beside = neighbour_seconds()
        done.set()
        exporter.join()
        ratios.append(alone / beside)
    return statistics.median(ratios), ratios


def make_incompressible(root, size):
    rng = random.Random(99)
    os.makedirs(root, exist_ok=True)
    for i in range(size // (64 * MiB)):
        with open(os.path.join(root, f"blob_{i:02d}.bin"), "wb") as f:
            for _ in range(8):
                f.write(random_bytes(rng, 8 * MiB))


PIPELINE_SIZES = (20_000, 100_000)
CELL_CODE = 2048
SHARED_CACHES = 1000


def make_small_caches(root):
    for i in range(SHARED_CACHES):
        os.makedirs(os.path.join(root, f"c{i:04d}"))
        with open(os.path.join(root, f"c{i:04d}", "result.json"), "w") as f:
            f.write('{"value": %d}' % i)


def register_big_pipeline(server, caches, count):
    """`count` cached components of CELL_CODE bytes of code each; returns the code's total."""
    line = "frame = frame.assign(total=frame.price * frame.quantity)  # %06d\n"
    components = []
    for i in range(count):
        code = (line % i) * (CELL_CODE // len(line % i) + 1)
        components.append({"identifier": f"component-{i:06d}", "name": f"cell {i}", "code": code[:CELL_CODE],
                           "diskcache_dir": os.path.join(caches, f"c{i % SHARED_CACHES:04d}"),
                           "execution_status": "successful", "diskcache_status": "cached",
                           "parents": [{"id": f"component-{i - 1:06d}"}] if i else []})
    requests.put(server.base + "vexlo/pipelines", params={"kernel_id": KERNEL}, headers=server.headers,
                 json={"graph": {"components": components}}, timeout=600).raise_for_status()
    return count * CELL_CODE


def probed_export(server, out_path):
    """(seconds, bytes, the loop's longest answer) of one export under the stall probe."""
    probe = StallProbe(server)
    probe.start()
    seconds, size = export(server, out_path)
    probe.done.set()
    probe.join()
    return seconds, size, probe.worst


def big_pipelines(server, workdir, scratch):
    """Case 6: the loop's longest answer during exports of big pipelines.

    Registering 100,000 components makes a million Python objects at once;
    the collector's full passes over them (up to 0.6 s each here, on
    whichever thread allocates) go on for a while after the registration.
    So the first export after registering is reported apart, and the
    target applies to the next, as on a server whose pipeline grew cell by
    cell. The loop's longest answer with no export running, just before,
    shows what the machine's other load costs it."""
    for count in PIPELINE_SIZES:
        code = register_big_pipeline(server, caches=ensure(os.path.join(workdir, "small-caches"),
                                                            make_small_caches), count=count)
        first = probed_export(server, scratch / "pipeline.tar.gz")
        idle = StallProbe(server)  # what this machine's load alone costs the loop
        idle.start()
        time.sleep(5)
        idle.done.set()
        idle.join()
        seconds, size, worst = probed_export(server, scratch / "pipeline.tar.gz")
        print(f"pipeline of {count} components ({code / 1e6:.0f} MB of cell code): export {seconds:.2f} s, "
              f"archive {size / 1e6:.1f} MB; longest event-loop answer during it {worst * 1000:.1f} ms   "
              f"target < 50 ms  {'OK' if worst < 0.05 else 'MISSED'}   (with no export, over 5 s: "
              f"{idle.worst * 1000:.1f} ms; first export after registering: {first[2] * 1000:.1f} ms "
              f"in {first[0]:.2f} s)")


def exit_after_signal(workdir, trees, signum):
    """A fresh server packs `trees`; 1 s into the packing it gets `signum`.
    Returns (s until the process has exited, archive bytes when signalled,
    scratch directories left)."""
    server = Server(workdir).start()
    try:
        server.register(trees)
        client = open_export(server)
        while not archive_bytes(server):
            time.sleep(0.01)
        time.sleep(1.0)
        packed = archive_bytes(server)
        sent = time.monotonic()
        server.proc.send_signal(signum)
        server.proc.wait(60)
        seconds = time.monotonic() - sent
        client.close()
        return seconds, packed, len(scratch_dirs(server))
    finally:
        server.stop()


def shutdown_times(workdir, repeat):
    mixed = ensure(os.path.join(workdir, "mixed"), make_mixed)
    trees = [(f"{copy}-{name}", os.path.join(mixed, name)) for copy in range(3)
             for name in sorted(os.listdir(mixed)) if not name.startswith(".")]
    content = 3 * sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(mixed) for f in fs)
    print(f"server exit while it packs {content / 1e6:.0f} MB ({sys.version.split()[0]}):")
    for signum in (signal.SIGINT, signal.SIGTERM):
        runs = [exit_after_signal(workdir, trees, signum) for _ in range(repeat)]
        worst = max(seconds for seconds, _, _ in runs)
        left = sum(n for _, _, n in runs)
        print(f"  {signal.Signals(signum).name}: exits after {statistics.median(s for s, _, _ in runs):.2f} s "
              f"(worst {worst:.2f} s), worst / 2 s = {worst / 2:.2f}   target <= 1  "
              f"{'OK' if worst <= 2 and not left else 'MISSED'}; scratch directories left: {left}   "
              f"(runs: {', '.join(f'{s:.2f} s at {p / 1e6:.0f} MB packed' for s, p, _ in runs)})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workdir", default=os.path.join(tempfile.gettempdir(), "vexlo-bench"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--slow-client", action="store_true", help="also measure memory with a 5 MB/s client")
    parser.add_argument("--only", choices=["pipelines", "shutdown"], help="run this case alone")
    args = parser.parse_args()

    if args.only == "shutdown":
        print(f"load average before: {', '.join(f'{x:.2f}' for x in os.getloadavg())}; "
              f"usable CPUs: {len(os.sched_getaffinity(0))}")
        shutdown_times(args.workdir, args.repeat)
        return

    if args.only == "pipelines":
        print(f"load average before: {', '.join(f'{x:.2f}' for x in os.getloadavg())}; "
              f"usable CPUs: {len(os.sched_getaffinity(0))}")
        scratch = Path(tempfile.mkdtemp(prefix="export-bench-", dir=args.workdir))
        server = Server(args.workdir).start()
        try:
            big_pipelines(server, args.workdir, scratch)
        finally:
            server.stop()
            shutil.rmtree(scratch, ignore_errors=True)
        return

    print(f"load average before: {', '.join(f'{x:.2f}' for x in os.getloadavg())}; "
          f"usable CPUs: {len(os.sched_getaffinity(0))}")
    mixed = ensure(os.path.join(args.workdir, "mixed"), make_mixed)
    trees = [(name, os.path.join(mixed, name)) for name in sorted(os.listdir(mixed)) if not name.startswith(".")]
    scratch = Path(tempfile.mkdtemp(prefix="export-bench-", dir=args.workdir))
    server = Server(args.workdir).start()
    try:
        server.register(trees)
        pipeline_json = scratch / "pipeline.json"
        pipeline_json.write_text('{"bench": {}}')

        # The stall probe's 50 requests a second take CPU from a writer that
        # uses every core, so the export is timed without it, then again with
        # it for the stall.
        alone, through_http, probed, stalls = [], [], [], []
        for _ in range(args.repeat):
            alone.append(writer_alone(trees, pipeline_json, scratch / "alone.tar.gz"))
            seconds, size = export(server, scratch / "export.tar.gz")
            through_http.append(seconds)
            probe = StallProbe(server)
            probe.start()
            probed.append(export(server, scratch / "export.tar.gz")[0])
            probe.done.set()
            probe.join()
            stalls.append(probe.worst)
        a, h = statistics.median(alone), statistics.median(through_http)
        content = sum(os.path.getsize(os.path.join(d, f)) for _, t in trees for d, _, fs in os.walk(t) for f in fs)
        print(f"mixed corpus: {content / 1e6:.0f} MB of cache, archive {size / 1e6:.1f} MB")
        print(f"  writer alone      {a:7.2f} s   (runs: {', '.join(f'{x:.2f}' for x in alone)})")
        print(f"  export over HTTP  {h:7.2f} s   (runs: {', '.join(f'{x:.2f}' for x in through_http)})")
        print(f"  export / writer = {h / a:.3f}   target <= 1.05  {'OK' if h / a <= 1.05 else 'MISSED'}")
        worst = max(stalls) * 1000
        print(f"  longest event-loop stall during an export: {worst:.1f} ms   target < 50 ms  "
              f"{'OK' if worst < 50 else 'MISSED'}   (per run: {', '.join(f'{x * 1000:.1f}' for x in stalls)}; "
              f"those exports took {', '.join(f'{x:.2f}' for x in probed)} s)")
        for during in ("packing", "download"):
            gone, idle = client_leaves(server, during)
            print(f"client leaves during the {during}: scratch directory gone after {gone * 1000:.0f} ms, "
                  f"server CPU idle after {idle * 1000:.0f} ms")

        speed, ratios = neighbour_speed(server, scratch / "export.tar.gz", max(args.repeat, 5))
        print(f"a CPU-bound neighbour beside exports runs at {speed:.2f} of its speed alone   target >= 0.90  "
              f"{'OK' if speed >= 0.90 else 'MISSED'}   (runs: {', '.join(f'{x:.2f}' for x in ratios)})")

        big_pipelines(server, args.workdir, scratch)
        shutdown_times(args.workdir, args.repeat)

        if args.slow_client:
            big = os.path.join(args.workdir, "incompressible")
            if not os.path.exists(os.path.join(big, ".complete")):
                make_incompressible(big, 512 * MiB)
                open(os.path.join(big, ".complete"), "w").close()
            server.register([("big", big)])
            baseline = server.rss_kib()
            peak = [baseline]
            seconds, size = export(server, scratch / "slow.tar.gz", read_rate=5 * 1000 * 1000,
                                   on_progress=lambda _: peak.append(server.rss_kib()))
            print(f"slow client: {size / 1e6:.0f} MB archive read at 5 MB/s in {seconds:.0f} s")
            growth = (max(peak) - baseline) / 1024
            print(f"  server RSS {baseline / 1024:.0f} MiB before, peak {max(peak) / 1024:.0f} MiB: "
                  f"growth {growth:.1f} MiB   target < 32 MiB  {'OK' if growth < 32 else 'MISSED'}")
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
