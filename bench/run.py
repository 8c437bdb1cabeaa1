#!/usr/bin/env python3
"""Measures the client beside a bare WebKitGTK baseline, in pairs of runs, and prints ratios.

    bench/run.py [--build DIR] [--pairs N] [--json FILE]

Runs itself inside tests/e2e/sandbox.sh (private network with the service host on loopback, a
test CA, Xvfb, a session bus). Each pair starts, one after the other, the one-window baseline,
the two-window baseline (loader and player) and the unchanged client. Marks come from outside
(X events on the root window, /proc) and from the pages themselves (performance.timeOrigin and
performance.now(), posted to the stand-in player served here). See bench/README.md.
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
SANDBOX = os.path.join(SOURCE, "tests", "e2e", "sandbox.sh")

DESIGNED_FIRST_CHECK_MS = 100  # the loader controller's wait before its first probe
REST_AFTER_START_S = 4.0       # past the controller's next check (3 s) and the reload it caused
TONE_S = 10                    # length of the looped tone the pages play


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# The stand-in player: HTTPS on 127.0.0.1:443, the bench page at /webplayer/, reports at
# /report, tasks for one page document at /task?doc=ID (a long poll).

class StandIn:
    def __init__(self, page, cert, key, tone=b""):
        self.page = page
        self.tone = tone
        self.lock = threading.Condition()
        self.reports = []
        self.tasks = {}
        self.requests = []
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send(self, status, body=b"", content_type="text/plain", isolated=False):
                self.send_response(status)
                if isolated:
                    # A cross-origin isolated page gets a finer performance.now().
                    self.send_header("Cross-Origin-Opener-Policy", "same-origin")
                    self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                with stand_in.lock:
                    stand_in.requests.append((time.time(), url.path))
                if url.path == "/webplayer/":
                    self.send(200, stand_in.page, "text/html; charset=utf-8", isolated="isolated" in url.query)
                elif url.path == "/bench/http/":
                    # Head and body in one write: two small writes on a kept-alive connection
                    # would wait on the peer's delayed acknowledgement, 40 ms each time.
                    body = b'{"bench":"http"}'
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.send_header("Access-Control-Allow-Origin", "*")
                    self.send_header("Cache-Control", "no-store")
                    self._headers_buffer.append(b"\r\n" + body)
                    self.flush_headers()
                elif url.path == "/bench/large/":
                    # ?bytes=N, and &unannounced for a body that ends with the connection
                    query = urllib.parse.parse_qs(url.query)
                    size = int(query.get("bytes", ["0"])[0])
                    announced = "unannounced" not in query
                    if announced and "keep" in query:
                        # Kept open for the client's next request, as a service's server keeps
                        # its connections: the client's idle connections are then its own to end.
                        self.protocol_version = "HTTP/1.1"
                        self.close_connection = False
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Access-Control-Allow-Origin", "*")
                    if announced:
                        self.send_header("Content-Length", str(size))
                    else:
                        self.send_header("Connection", "close")
                        self.close_connection = True
                    self.end_headers()
                    piece = b"x" * 65536
                    try:
                        for at in range(0, size, len(piece)):
                            self.wfile.write(piece[:min(len(piece), size - at)])
                    except OSError:
                        pass  # the client gave up: a body over its cap
                elif url.path == "/bench/slow/":
                    time.sleep(float(urllib.parse.parse_qs(url.query).get("s", ["1"])[0]))
                    self.send(200, b"slow")
                elif url.path == "/bench/tone.wav":
                    self.send_tone()
                elif url.path == "/task":
                    doc = urllib.parse.parse_qs(url.query).get("doc", [""])[0]
                    task = stand_in.next_task(doc, 10.0)
                    if task is None:
                        self.send(204)
                    else:
                        self.send(200, json.dumps(task).encode(), "application/json")
                else:
                    self.send(404)

            def send_tone(self):
                # The media engine asks for ranges; a whole answer to every request would have
                # it fetch the track again on each loop.
                body = stand_in.tone
                wanted = self.headers.get("Range", "")
                first, last = 0, len(body) - 1
                status = 200
                if wanted.startswith("bytes="):
                    a, _, b = wanted[6:].partition("-")
                    first = int(a or 0)
                    last = min(int(b) if b else len(body) - 1, len(body) - 1)
                    status = 206
                if first > last:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{len(body)}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                part = body[first:last + 1]
                self.send_response(status)
                self.send_header("Content-Type", "audio/wav")
                self.send_header("Accept-Ranges", "bytes")
                if status == 206:
                    self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
                self.send_header("Content-Length", str(len(part)))
                self.send_header("Cross-Origin-Resource-Policy", "same-origin")
                self.end_headers()
                self.wfile.write(part)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                if self.path == "/report":
                    try:
                        report = json.loads(body)
                    except ValueError:
                        report = {"kind": "unreadable", "text": body.decode("utf-8", "replace")}
                    with stand_in.lock:
                        stand_in.reports.append((time.time(), report))
                        stand_in.lock.notify_all()
                    self.send(204)
                else:
                    self.send(404)

            def do_OPTIONS(self):
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Methods", "GET, POST")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Content-Length", "0")
                self.end_headers()

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
        self.server.daemon_threads = True
        # The handshake happens in the request's own thread, not in the accepting one.
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def reset(self):
        with self.lock:
            self.reports.clear()
            self.tasks.clear()
            self.requests.clear()

    def next_task(self, doc, timeout):
        deadline = time.time() + timeout
        with self.lock:
            while not self.tasks.get(doc):
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.lock.wait(left)
            return self.tasks[doc].pop(0)

    def give_task(self, doc, task):
        with self.lock:
            self.tasks.setdefault(doc, []).append(task)
            self.lock.notify_all()

    def wait_report(self, matches, timeout):
        deadline = time.time() + timeout
        with self.lock:
            while True:
                for at, report in self.reports:
                    if matches(report):
                        return at, report
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def all_reports(self, matches=lambda r: True):
        with self.lock:
            return [(at, r) for at, r in self.reports if matches(r)]

    def page_loads(self):
        with self.lock:
            return [at for at, path in self.requests if path == "/webplayer/"]


# ---------------------------------------------------------------------------------------------
# Top-level window events from the X server, read straight off its socket: the time each
# window was mapped, with its size at that moment.

class RootWatch:
    CREATE, DESTROY, UNMAP, MAP, CONFIGURE = 16, 17, 18, 19, 22

    def __init__(self, display):
        number = display.split(":", 1)[1].split(".")[0]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect("/tmp/.X11-unix/X" + number)
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self._read(8)
        if head[0] != 1:
            raise RuntimeError("the X server refused the connection")
        extra = self._read(struct.unpack_from("<H", head, 6)[0] * 4)
        vendor_len, = struct.unpack_from("<H", extra, 16)
        formats = extra[21]
        screen_at = 32 + (vendor_len + 3) // 4 * 4 + 8 * formats
        self.root, = struct.unpack_from("<I", extra, screen_at)
        # ChangeWindowAttributes(root, event-mask = SubstructureNotify)
        self.sock.sendall(struct.pack("<BxHIII", 2, 4, self.root, 0x800, 0x80000))
        self.lock = threading.Condition()
        self.sizes = {}
        self.events = []
        threading.Thread(target=self._loop, daemon=True).start()

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("the X server closed the connection")
            data += chunk
        return data

    def _loop(self):
        while True:
            event = self._read(32)
            now = time.time()
            code = event[0] & 0x7F
            with self.lock:
                if code == self.CREATE:
                    window, _, _, w, h, _, override = struct.unpack_from("<IhhHHHB", event, 8)
                    self.sizes[window] = (w, h, bool(override))
                elif code == self.CONFIGURE:
                    window, = struct.unpack_from("<I", event, 8)
                    w, h = struct.unpack_from("<HH", event, 20)
                    override = bool(event[26])
                    self.sizes[window] = (w, h, override)
                elif code in (self.MAP, self.UNMAP):
                    window, = struct.unpack_from("<I", event, 8)
                    w, h, override = self.sizes.get(window, (0, 0, bool(event[12])))
                    if not override:
                        self.events.append((now, "map" if code == self.MAP else "unmap",
                                            window, w, h))
                        self.lock.notify_all()

    def reset(self):
        with self.lock:
            self.events.clear()

    def wait_map(self, matches, timeout):
        deadline = time.time() + timeout
        with self.lock:
            while True:
                for at, kind, window, w, h in self.events:
                    if kind == "map" and matches(w, h):
                        return at
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.lock.wait(left)


def is_loader_size(w, h):
    return w < 500


def is_player_size(w, h):
    return w >= 500


# ---------------------------------------------------------------------------------------------
# Memory: proportional set size of every process of a run, by role.

def process_table():
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        parents[int(entry)] = int(fields[1])
        names[int(entry)] = name
    return parents, names


def descendants(root):
    parents, names = process_table()
    tree, frontier = {root}, [root]
    while frontier:
        pid = frontier.pop()
        for child, parent in parents.items():
            if parent == pid and child not in tree:
                tree.add(child)
                frontier.append(child)
    return {pid: names.get(pid, "?") for pid in tree}


def role_of(pid, name, root):
    if pid == root:
        return "ui"
    if name.startswith("WebKitWebProc"):
        return "web"
    if name.startswith("WebKitNetwork"):
        return "network"
    if name.startswith("WebKitGPU"):
        return "gpu"
    return "other"


def smaps_rollup_kib(pid):
    """Every figure of one process's smaps_rollup, in KiB; empty when the process is gone."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if rest.strip().endswith("kB"):
                    fields[name] = int(rest.split()[0])
    except OSError:
        pass
    return fields


def rollup_kib(pid):
    """PSS and USS (private clean + private dirty) of one process, in KiB."""
    fields = smaps_rollup_kib(pid)
    return fields.get("Pss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def save_smaps(root, directory, kind):
    """Every process's full smaps at rest, one file per process named by run and role, so
    that what each mapping costs can be summed afterwards (bench/smaps_by_mapping.py)."""
    stamp = f"{time.time():.0f}"
    for pid, name in descendants(root).items():
        try:
            with open(f"/proc/{pid}/smaps") as f:
                text = f.read()
        except OSError:
            continue
        role = role_of(pid, name, root)
        with open(os.path.join(directory, f"{kind}-{stamp}-{role}-{pid}.smaps"), "w") as out:
            out.write(text)


def memory_by_role(root):
    roles = ("ui", "web", "network", "gpu", "other")
    pss = dict.fromkeys(roles, 0)
    uss = dict.fromkeys(roles, 0)
    counts = dict.fromkeys(roles, 0)
    web_each = []
    for pid, name in descendants(root).items():
        role = role_of(pid, name, root)
        p, u = rollup_kib(pid)
        if role == "web":
            web_each.append(p / 1024.0)
        pss[role] += p
        uss[role] += u
        counts[role] += 1
    result = {f"mem_{role}": kib / 1024.0 for role, kib in pss.items()}
    result["mem_total"] = sum(pss.values()) / 1024.0
    result["uss_total"] = sum(uss.values()) / 1024.0
    result["uss_ui"] = uss["ui"] / 1024.0
    result["web_processes"] = counts["web"]
    # A process the engine keeps started for a later navigation holds little; the sizes tell
    # it from one that holds a page.
    result["web_pss_each"] = sorted(web_each, reverse=True)
    return result


# ---------------------------------------------------------------------------------------------
# CPU: time and wake-ups of every thread of a process tree over an interval.

def thread_counter(pid, tid):
    """(CPU ns, context switches) of one thread now, or None once it has gone. The CPU time is
    the scheduler's own count in nanoseconds, not the 10 ms ticks of stat."""
    base = f"/proc/{pid}/task/{tid}"
    try:
        with open(base + "/schedstat") as f:
            runtime_ns = int(f.read().split()[0])
        with open(base + "/status") as f:
            status = f.read()
    except (OSError, ValueError, IndexError):
        return None
    switches = 0
    for line in status.splitlines():
        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
            switches += int(line.split()[1])
    return runtime_ns, switches


def thread_counters(root):
    """{(pid, tid): (CPU ns, context switches)} of every thread of the tree now."""
    counters = {}
    for pid in descendants(root):
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            counter = thread_counter(pid, tid)
            if counter:
                counters[(pid, tid)] = counter
    return counters


def tree_activity(root, seconds, by_role=None):
    """CPU milliseconds per second and wake-ups (context switches) per second of the whole tree
    over `seconds`; with `by_role`, the CPU of each role goes into it as well. A thread that
    starts meanwhile counts from zero; one that ends is lost with what it did, which is why the
    interval is long and the program settled."""
    before = thread_counters(root)
    started = time.time()
    time.sleep(seconds)
    names = descendants(root)
    after = thread_counters(root)
    took = time.time() - started
    spent = switches = 0
    ms_per_ns = 1e-6
    for key, (t, w) in after.items():
        t0, w0 = before.get(key, (0, 0))
        spent += t - t0
        switches += w - w0
        if by_role is not None:
            role = role_of(key[0], names.get(key[0], "?"), root)
            by_role[role] = by_role.get(role, 0.0) + (t - t0) * ms_per_ns / seconds
    return spent * ms_per_ns / took, switches / took


def load_average():
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


# ---------------------------------------------------------------------------------------------
# One run of one program.

class Run:
    def __init__(self, argv, env, stand_in, watch, stderr_path=None):
        self.stand_in, self.watch = stand_in, watch
        stand_in.reset()
        watch.reset()
        self.marks = {}
        self.stderr = open(stderr_path or os.devnull, "wb")
        self.started = time.time()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.stderr,
                                     start_new_session=True)
        self.lock = threading.Condition()
        threading.Thread(target=self._read_marks, daemon=True).start()

    def _read_marks(self):
        for line in self.proc.stdout:
            parts = line.decode().split()
            if len(parts) == 2:
                with self.lock:
                    self.marks[parts[0]] = float(parts[1]) / 1000.0
                    self.lock.notify_all()

    def wait_mark(self, name, timeout):
        deadline = time.time() + timeout
        with self.lock:
            while name not in self.marks:
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.lock.wait(left)
            return self.marks[name]

    def since_start_ms(self, at):
        return None if at is None else (at - self.started) * 1000.0

    def latest_doc(self, env):
        hellos = self.stand_in.all_reports(lambda r: r.get("kind") == "hello" and r.get("env") == env)
        return hellos[-1][1]["doc"] if hellos else None

    def ended(self):
        """A description of how the program ended, or None while it runs."""
        status = self.proc.poll()
        if status is None:
            return None
        return f"signal {-status}" if status < 0 else f"status {status}"

    def wait_report(self, matches, timeout):
        """Waits for a report as the stand-in does, but gives up as soon as the program ends."""
        deadline = time.time() + timeout
        while True:
            found = self.stand_in.wait_report(matches, min(0.5, max(0.0, deadline - time.time())))
            if found is not None:
                return found
            ended = self.ended()
            if ended:
                raise RuntimeError(f"the program ended ({ended})")
            if time.time() >= deadline:
                return None

    def task(self, doc, task, timeout=120.0):
        task = dict(task, id=f"{task['name']}-{time.time()}")
        self.stand_in.give_task(doc, task)
        found = self.wait_report(
            lambda r: r.get("kind") == "result" and r.get("id") == task["id"], timeout)
        if found is None:
            raise RuntimeError(f"no result for task {task['name']}")
        result = found[1]["result"]
        if "error" in result:
            raise RuntimeError(f"task {task['name']} failed: {result['error']}")
        return result

    def stop(self):
        tree = descendants(self.proc.pid)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.kill(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=5)
                break
            except subprocess.TimeoutExpired:
                continue
        # WebKit's helpers end when their UI process has gone; give them a moment, then make
        # sure, so that no run shares the machine with the last one's processes.
        deadline = time.time() + 5
        for pid in tree:
            while os.path.exists(f"/proc/{pid}") and time.time() < deadline:
                time.sleep(0.02)
            if os.path.exists(f"/proc/{pid}"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.stderr.close()


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return None
    k = (len(ordered) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def main_thread_cpu_s(pid):
    """CPU time (user and system) of a process's main thread so far: the scheduler's own count
    in nanoseconds where the kernel keeps it, since the 10 ms ticks of stat are a few µs per
    call over the bench's few thousand calls, as much as the differences measured."""
    try:
        with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        pass
    try:
        with open(f"/proc/{pid}/task/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bridge_figures(run, doc, name, opts, figures):
    rounds = 3
    webs = [pid for pid, comm in descendants(run.proc.pid).items()
            if comm.startswith("WebKitWebProc")]
    ui_before = main_thread_cpu_s(run.proc.pid)
    web_before = {pid: main_thread_cpu_s(pid) for pid in webs}
    warmup = getattr(opts, "warmup", 200)
    result = run.task(doc, {"name": "bridge", "call": name, "count": opts.seq_calls,
                            "batch": opts.batch, "total": opts.flight_calls,
                            "width": opts.in_flight, "rounds": rounds, "warmup": warmup})
    # Main-thread CPU per call: steadier than times on a shared machine, and it is what bounds
    # the rate with many calls in flight. The busiest web process is the calling page's.
    calls = warmup + opts.seq_calls + opts.flight_calls * rounds
    figures[f"{name}_ui_cpu_us"] = (main_thread_cpu_s(run.proc.pid) - ui_before) / calls * 1e6
    figures[f"{name}_web_cpu_us"] = max(
        (main_thread_cpu_s(pid) - web_before[pid] for pid in webs), default=0.0) / calls * 1e6
    times_us = [t * 1000.0 for t in result["times"]]
    figures[f"{name}_seq_median_us"] = statistics.median(times_us)
    figures[f"{name}_seq_mean_us"] = statistics.mean(times_us)
    figures[f"{name}_seq_p99_us"] = percentile(times_us, 0.99)
    figures[f"{name}_flight_per_s"] = statistics.median(result["rates"])
    figures[f"{name}_batch"] = result["batch"]


HTTP_IN_FLIGHT = 16


def http_figures(run, doc, env, opts, figures):
    """HTTP-module requests from the client's player page, the page's own fetch of the same
    address in the baseline's: fewer calls than the bridge rows, since each is a real request."""
    http_opts = argparse.Namespace(seq_calls=opts.http_calls, batch=opts.batch,
                                   flight_calls=opts.http_calls, in_flight=HTTP_IN_FLIGHT,
                                   warmup=20)
    bridge_figures(run, doc, "http" if env == "client" else "fetch", http_opts, figures)


def ui_sample(pid):
    """The UI process's resident and private memory (MiB) and its thread count."""
    fields = smaps_rollup_kib(pid)
    try:
        threads = len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        threads = 0
    return (fields.get("Rss", 0) / 1024.0,
            (fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)) / 1024.0, threads)


def web_resident(root):
    """The resident memory (MiB) of the client's web processes together."""
    total = 0
    for pid, comm in descendants(root).items():
        if comm.startswith("WebKitWebProc"):
            total += smaps_rollup_kib(pid).get("Rss", 0)
    return total / 1024.0


def burst_figures(run, doc, opts, figures):
    """The UI process before, at the peak of and 60 s after a burst from the player page:
    HTTP-module requests with large bodies (delivered, and over the cap), 150 requests in
    flight to a slow address, and a flood of large messages the bridge refuses."""
    pid = run.proc.pid
    # One small request first: what the module sets up once for good (the TLS library and the
    # system's certificates) is no part of what a burst leaves behind.
    run.task(doc, {"name": "burst", "rounds": 0, "warmup": True})
    time.sleep(5)
    rest = ui_sample(pid) + (web_resident(pid),)
    samples = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            samples.append(ui_sample(pid) + (web_resident(pid),))
            time.sleep(0.1)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    result = run.task(doc, {"name": "burst", "rounds": opts.burst_rounds, "warmup": False,
                            "kind": opts.burst_kind, "texts": opts.burst_texts,
                            "messages": opts.burst_messages, "bytes": opts.burst_bytes_mib},
                      timeout=600)
    ended = time.time()
    while time.time() - ended < opts.burst_after_s:
        time.sleep(1)
    stop.set()
    sampler.join()
    after = ui_sample(pid) + (web_resident(pid),)
    peak = tuple(max(s[i] for s in samples) for i in range(4))
    for i, name in enumerate(("rss", "uss", "threads", "web_rss")):
        figures[f"burst_{name}_rest"] = rest[i]
        figures[f"burst_{name}_peak"] = peak[i]
        figures[f"burst_{name}_after"] = after[i]
    figures["burst_delivered_mib"] = result["delivered"] / 1048576.0
    figures["burst_refused"] = result["refused"]
    log(f"burst: {result}")


def asset_figures(run, doc, opts, figures):
    """The loader page fetching its own script, and the main-thread CPU per request of the
    UI process, which answers the scheme's requests, and of the busiest web process, the
    loader page's: steadier than the rates on a shared machine."""
    webs = [pid for pid, comm in descendants(run.proc.pid).items()
            if comm.startswith("WebKitWebProc")]
    ui_before = main_thread_cpu_s(run.proc.pid)
    web_before = {pid: main_thread_cpu_s(pid) for pid in webs}
    run.task(doc, {"name": "assets", "ms": opts.asset_ms, "width": 8})
    found = run.wait_report(lambda r: r.get("kind") == "assets", 30)
    if found is None:
        raise RuntimeError("the loader page did not report its asset rates")
    figures["assets_seq_per_s"] = found[1]["sequential"]
    figures["assets_parallel_per_s"] = found[1]["parallel"]
    total = found[1].get("total")
    if total:
        figures["assets_ui_cpu_us"] = (main_thread_cpu_s(run.proc.pid) - ui_before) / total * 1e6
        figures["assets_web_cpu_us"] = max(
            (main_thread_cpu_s(pid) - web_before[pid] for pid in webs), default=0.0) / total * 1e6


def to_isolated_player(run, env):
    """Has the player window go on to the cross-origin isolated page, for a 20 us clock.

    The player is first served as a service serves it, without an opener policy: a page with
    one is put in a browsing context group, and so a web process, of its own, whatever process
    its view shares. Start, memory and CPU are measured there; the page benches, which time
    single calls, on the isolated page."""
    old = run.latest_doc(env)
    run.stand_in.give_task(old, {"name": "navigate", "to": "/webplayer/?isolated", "id": "navigate"})
    found = run.wait_report(lambda r: r.get("kind") == "hello" and r.get("env") == env and
                            r.get("doc") != old and r.get("isolated"), 30)
    if found is None:
        raise RuntimeError("the player did not load the cross-origin isolated page")


def page_benches(run, env, opts, figures):
    to_isolated_player(run, env)
    doc = run.latest_doc(env)
    if doc is None:
        raise RuntimeError("the player page never said hello")
    if opts.http_only:
        http_figures(run, doc, env, opts, figures)
        return
    if opts.burst:
        burst_figures(run, doc, opts, figures)
        return
    # The light loads first, so that a program that fails under many calls in flight still
    # leaves these figures.
    asset_figures(run, doc, opts, figures)
    if opts.assets_only:
        return
    emit = run.task(doc, {"name": "emit", "count": opts.emit_calls, "batch": opts.batch})
    emit_us = [t * 1000.0 for t in emit["times"]]
    figures["emit_round_trip_median_us"] = statistics.median(emit_us)
    figures["emit_round_trip_p99_us"] = percentile(emit_us, 0.99)
    for name in (("command", "module") if env == "client" else ("raw", "rawmsg", "relay")):
        bridge_figures(run, doc, name, opts, figures)
    http_figures(run, doc, env, opts, figures)


def slope_per_hour(points):
    """Least-squares slope of (seconds, MiB) points, in MiB per hour."""
    n = len(points)
    if n < 3:
        return None
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    spread_t = sum((t - mean_t) ** 2 for t, _ in points)
    if spread_t == 0:
        return None
    return sum((t - mean_t) * (v - mean_v) for t, v in points) / spread_t * 3600.0


def idle_figures(run, opts, figures):
    """Memory of a program left alone with its player shown, every 30 s for --idle-minutes,
    and its growth per hour."""
    started = time.time()
    samples = []
    while time.time() - started < opts.idle_minutes * 60:
        mem = memory_by_role(run.proc.pid)
        samples.append((time.time() - started, mem))
        log(f"idle {samples[-1][0] / 60:.1f} min: PSS {mem['mem_total']:.1f} MiB, "
            f"USS {mem['uss_total']:.1f} MiB, {mem['web_processes']} web processes")
        time.sleep(30)
    for name in ("mem_total", "uss_total", "mem_ui", "uss_ui"):
        figures[f"idle_{name}_growth_per_h"] = slope_per_hour([(t, m[name]) for t, m in samples])
    figures["idle_uss_total_end"] = samples[-1][1]["uss_total"]
    figures["idle_mem_total_end"] = samples[-1][1]["mem_total"]


def cpu_figures(run, env, sound, opts, figures):
    """The tree's CPU and wake-ups at rest, then while the player page plays the tone."""
    figures["cpu_rest_ms_per_s"], figures["wakeups_rest_per_s"] = \
        tree_activity(run.proc.pid, opts.rest_s)
    # The engine looks at its memory every 30 s and gives back what it can spare: the figures
    # again once the rest is over.
    later = memory_by_role(run.proc.pid)
    for name in ("mem_total", "mem_web", "uss_total", "web_processes"):
        figures[name + "_after_rest"] = later[name]
    doc = run.latest_doc(env)
    if doc is None:
        raise RuntimeError("the player page never said hello")
    if opts.animate_s:
        run.task(doc, {"name": "animate"})
        time.sleep(1.0)  # past the animation's first frames and its layers' set-up
        roles = {}
        figures["cpu_anim_ms_per_s"], figures["wakeups_anim_per_s"] = \
            tree_activity(run.proc.pid, opts.animate_s, roles)
        for role in ("ui", "web"):
            figures[f"cpu_anim_{role}_ms_per_s"] = roles.get(role, 0.0)
        run.task(doc, {"name": "still"})
    if sound is None:
        return
    asked = time.time()
    run.task(doc, {"name": "play"})
    # Only the sink tells that sound left the page: without a sound server the page plays on.
    while sound.sounding_since(asked) is None:
        if time.time() > asked + 15:
            raise RuntimeError("the tone never reached the sound server's sink")
        time.sleep(0.2)
    measured = time.time()
    roles = {}
    figures["cpu_play_ms_per_s"], figures["wakeups_play_per_s"] = \
        tree_activity(run.proc.pid, opts.play_s, roles)
    for role in ("ui", "web", "network"):
        figures[f"cpu_play_{role}_ms_per_s"] = roles.get(role, 0.0)
    if sound.silent_between(measured, time.time()):
        raise RuntimeError("the tone stopped while the CPU was measured")
    run.task(doc, {"name": "pause"})


class PagesDidNotLoad(Exception):
    """A run whose pages never loaded measured an error page, not the program: the whole bench is
    refused, since every figure after it would read as met over nothing (a lost test CA does
    this to every later run)."""


def run_once(kind, paths, env, stand_in, watch, opts, figures, sound=None, measure_cpu=False):
    """Measures one run of `kind`: 'bare' (the one-window baseline), 'bare2' (the two-window
    baseline) or 'client'. Figures go into `figures` as they come, so that a run that fails
    part way keeps what it measured."""
    if kind == "chromium":
        return chromium_once(paths, env, stand_in, watch, opts, figures)
    argv = {"bare": [paths["baseline"]], "bare2": [paths["baseline"], "player"],
            "bare2r": [paths["baseline"], "player-related"],
            "floor": [paths["baseline"], "player-related-software"], "client": [paths["client"]],
            "before": [paths.get("before") or ""]}[kind]
    page_env = "client" if kind in ("client", "before") else "baseline"
    stderr_path = None
    if opts.log_dir:
        stderr_path = os.path.join(opts.log_dir, f"{kind}-{time.time():.0f}.stderr")
    figures["load1"] = load_average()[0]
    run = Run(argv, env, stand_in, watch, stderr_path)
    try:
        mapped = watch.wait_map(is_loader_size, 20)
        figures["start_to_loader_mapped_ms"] = run.since_start_ms(mapped)
        if page_env == "client":
            # The client's loader page cannot print; the player page has it report its timing.
            found = run.wait_report(lambda r: r.get("kind") == "loader-load", 30)
            load = found[1]["t"] / 1000.0 if found else None
            navigation = found[1]["timeOrigin"] / 1000.0 if found else None
        else:
            load = run.wait_mark("loader-load", 20)
            navigation = run.wait_mark("loader-origin", 1)
        figures["start_to_loader_load_ms"] = run.since_start_ms(load)
        # Where the time goes: the UI process until it starts the loader's navigation, then
        # the page until its load event.
        figures["start_to_loader_navigation_ms"] = run.since_start_ms(navigation)
        if navigation is not None and load is not None:
            figures["loader_navigation_to_load_ms"] = (load - navigation) * 1000.0
        if load is None:
            raise PagesDidNotLoad("the loader page never reported its load")
        if kind == "bare":
            time.sleep(REST_AFTER_START_S)
            figures.update(memory_by_role(run.proc.pid))
            return

        loads_before = len(stand_in.page_loads())
        shown = watch.wait_map(is_player_size, 20)
        figures["start_to_player_shown_ms"] = run.since_start_ms(shown)
        if shown is None:
            raise PagesDidNotLoad("the player window was never shown "
                                  f"({len(stand_in.page_loads()) - loads_before} more player page "
                                  "requests reached the stand-in)")
        figures["player_loads_before_shown"] = len([t for t in stand_in.page_loads() if t < shown])
        # Beside a browser's window: the player page's first load event, and the player shown
        # without the loader's designed wait before its first check (a figure of the bench
        # only: the client always waits).
        hello = stand_in.wait_report(lambda r: r.get("kind") == "hello", 1)
        if hello:
            figures["start_to_player_load_ms"] = run.since_start_ms(hello[1]["load"] / 1000.0)
        figures["start_to_player_shown_less_wait_ms"] = (figures["start_to_player_shown_ms"]
                                                         - DESIGNED_FIRST_CHECK_MS)
        first_probe = stand_in.wait_report(lambda r: r.get("kind") == "probe", 1)
        if first_probe:
            figures["start_to_first_probe_ms"] = run.since_start_ms(first_probe[1]["t"] / 1000.0)
        time.sleep(REST_AFTER_START_S)
        figures.update(memory_by_role(run.proc.pid))
        if opts.smaps_dir:
            save_smaps(run.proc.pid, opts.smaps_dir, kind)
        if kind == "floor":
            if measure_cpu:
                cpu_figures(run, page_env, sound, opts, figures)
            return  # no page benches: a floor for the start, the memory and the CPU only
        if opts.idle_minutes:
            idle_figures(run, opts, figures)
            return
        if measure_cpu:
            cpu_figures(run, page_env, sound, opts, figures)
        if not opts.no_page_benches:
            page_benches(run, page_env, opts, figures)
    finally:
        run.stop()


def chromium_once(paths, env, stand_in, watch, opts, figures):
    """One run of Chromium's app window on the player's address, as a shop would set up a
    kiosk browser instead of the client: start to its window mapped, to the page's load event,
    and to the page shown (both), then its memory at rest. It has its own profile, made afresh,
    and trusts the stand-in's certificate without the sandbox's CA (it reads its own store, not
    the system bundle)."""
    profile = tempfile.mkdtemp(prefix="chromium-profile-")
    argv = [paths["chromium"], f"--app=https://{opts.service_host}/webplayer/",
            "--window-size=800,600", f"--user-data-dir={profile}", "--no-first-run",
            "--no-default-browser-check", "--password-store=basic", "--ignore-certificate-errors",
            "--disable-background-networking", "--disable-component-update"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    stderr_path = None
    if opts.log_dir:
        stderr_path = os.path.join(opts.log_dir, f"chromium-{time.time():.0f}.stderr")
    figures["load1"] = load_average()[0]
    run = Run(argv, env, stand_in, watch, stderr_path)
    try:
        mapped = watch.wait_map(is_player_size, 30)
        figures["start_to_player_mapped_ms"] = run.since_start_ms(mapped)
        hello = run.wait_report(lambda r: r.get("kind") == "hello", 30)
        if hello is None or mapped is None:
            raise PagesDidNotLoad("Chromium's window never showed the player page")
        load = hello[1]["load"] / 1000.0
        figures["start_to_player_load_ms"] = run.since_start_ms(load)
        figures["start_to_player_shown_ms"] = run.since_start_ms(max(load, mapped))
        figures["start_to_player_shown_less_wait_ms"] = figures["start_to_player_shown_ms"]
        time.sleep(REST_AFTER_START_S)
        figures.update(memory_by_role(run.proc.pid))
    finally:
        run.stop()
        shutil.rmtree(profile, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# The summary.

ROWS = [
    # (section, label, figure, baseline kind, client figure or None, unit, target)
    ("start", "process start to loader page load", "start_to_loader_load_ms", "bare", None, "ms", ("ratio<=", 1.05)),
    ("start", "process start to loader window mapped", "start_to_loader_mapped_ms", "bare", None, "ms", None),
    ("start", "  of which: process start to the loader's navigation", "start_to_loader_navigation_ms", "bare", None, "ms", None),
    ("start", "  of which: the loader's navigation to its load event", "loader_navigation_to_load_ms", "bare", None, "ms", None),
    ("start", "  the same beside the two-window baseline: load", "start_to_loader_load_ms", "bare2", None, "ms", None),
    ("start", "  the same beside the two-window baseline: mapped", "start_to_loader_mapped_ms", "bare2", None, "ms", None),
    ("start", "process start to first readiness probe", "start_to_first_probe_ms", "bare2", None, "ms", None),
    ("start", "process start to player window shown", "start_to_player_shown_ms", "bare2", None, "ms", ("ratio<=", 0.90)),
    ("start", "player page loads before it was shown", "player_loads_before_shown", "bare2", None, "", None),
    ("start", "process start to player shown, beside the same-policy floor", "start_to_player_shown_ms", "floor", None, "ms", None),
    ("start", "process start to player shown, beside Chromium's app window", "start_to_player_shown_ms", "chromium", None, "ms", None),
    ("start", "  the same without the designed wait before the first check", "start_to_player_shown_less_wait_ms", "chromium", None, "ms", ("ratio<=", 1.00)),
    ("start", "  process start to the player page's load event", "start_to_player_load_ms", "chromium", None, "ms", None),
    ("memory", "at rest, total PSS", "mem_total", "bare2", None, "MiB", ("ratio<=", 0.80)),
    ("memory", "  UI process", "mem_ui", "bare2", None, "MiB", None),
    ("memory", "  web processes", "mem_web", "bare2", None, "MiB", None),
    ("memory", "  network process", "mem_network", "bare2", None, "MiB", None),
    ("memory", "  other helpers", "mem_other", "bare2", None, "MiB", None),
    ("memory", "  web processes (count)", "web_processes", "bare2", None, "", None),
    ("memory", "at rest, total USS (private pages only)", "uss_total", "bare2", None, "MiB", None),
    ("memory", "  UI process USS", "uss_ui", "bare2", None, "MiB", None),
    ("memory", "at rest, total USS beside the same-policy floor", "uss_total", "floor", None, "MiB", ("plus<=", 5)),
    ("memory", "  UI process USS", "uss_ui", "floor", None, "MiB", None),
    ("memory", "  total PSS", "mem_total", "floor", None, "MiB", None),
    ("memory", "  UI process PSS", "mem_ui", "floor", None, "MiB", None),
    ("memory", "  web processes PSS", "mem_web", "floor", None, "MiB", None),
    ("memory", "  network process PSS", "mem_network", "floor", None, "MiB", None),
    ("memory", "at rest, total PSS beside Chromium's app window", "mem_total", "chromium", None, "MiB", None),
    ("memory", "  total USS", "uss_total", "chromium", None, "MiB", None),
    ("memory", "one-window baseline, total PSS", "mem_total", "bare", "-", "MiB", None),
    ("memory", "after the CPU rest (about 70 s in), total PSS", "mem_total_after_rest", "bare2", None, "MiB", ("ratio<=", 0.80)),
    ("memory", "  web processes", "mem_web_after_rest", "bare2", None, "MiB", None),
    ("memory", "  web processes (count)", "web_processes_after_rest", "bare2", None, "", None),
    ("memory", "  total USS", "uss_total_after_rest", "bare2", None, "MiB", None),
    ("bridge", "command call, sequential, median", "raw_seq_median_us", "bare2", "command_seq_median_us", "us", ("ratio<=", 1.25)),
    ("bridge", "command call, sequential, p99", "raw_seq_p99_us", "bare2", "command_seq_p99_us", "us", None),
    ("bridge", "module call, sequential, median", "raw_seq_median_us", "bare2", "module_seq_median_us", "us", ("ratio<=", 1.25)),
    ("bridge", "module call, sequential, p99", "raw_seq_p99_us", "bare2", "module_seq_p99_us", "us", None),
    ("bridge", "command call, 256 in flight", "raw_flight_per_s", "bare2", "command_flight_per_s", "/s", ("ratio>=", 1.0)),
    ("bridge", "module call, 256 in flight", "raw_flight_per_s", "bare2", "module_flight_per_s", "/s", ("ratio>=", 1.0)),
    ("bridge", "raw with the client's message, sequential (vs raw)", "raw_seq_median_us", "bare2", "@rawmsg_seq_median_us", "us", None),
    ("bridge", "raw with the client's message, 256 in flight (vs raw)", "raw_flight_per_s", "bare2", "@rawmsg_flight_per_s", "/s", None),
    ("bridge", "isolated-world relay, sequential (vs the same message raw)", "rawmsg_seq_median_us", "bare2", "@relay_seq_median_us", "us", None),
    ("bridge", "isolated-world relay, 256 in flight (vs the same raw)", "rawmsg_flight_per_s", "bare2", "@relay_flight_per_s", "/s", None),
    ("bridge", "command call vs relay floor, sequential", "relay_seq_median_us", "bare2", "command_seq_median_us", "us", None),
    ("bridge", "command call vs relay floor, 256 in flight", "relay_flight_per_s", "bare2", "command_flight_per_s", "/s", None),
    ("bridge", "module call vs relay floor, 256 in flight", "relay_flight_per_s", "bare2", "module_flight_per_s", "/s", None),
    ("bridge", "UI main thread CPU per command call (vs relay)", "relay_ui_cpu_us", "bare2", "command_ui_cpu_us", "us", None),
    ("bridge", "UI main thread CPU per module call (vs relay)", "relay_ui_cpu_us", "bare2", "module_ui_cpu_us", "us", None),
    ("bridge", "web main thread CPU per command call (vs relay)", "relay_web_cpu_us", "bare2", "command_web_cpu_us", "us", None),
    ("bridge", "UI main thread CPU per call: same message raw, relay", "rawmsg_ui_cpu_us", "bare2", "@relay_ui_cpu_us", "us", None),
    ("bridge", "web main thread CPU per call: same message raw, relay", "rawmsg_web_cpu_us", "bare2", "@relay_web_cpu_us", "us", None),
    ("bridge", "UI main thread CPU per call: raw echo", "raw_ui_cpu_us", "bare2", "-", "us", None),
    ("http", "HTTP module request vs the page's fetch, sequential, median", "fetch_seq_median_us", "bare2", "http_seq_median_us", "us", ("ratio<=", 1.5)),
    ("http", "HTTP module request vs the page's fetch, sequential, p99", "fetch_seq_p99_us", "bare2", "http_seq_p99_us", "us", None),
    ("http", "HTTP module request vs the page's fetch, 16 in flight", "fetch_flight_per_s", "bare2", "http_flight_per_s", "/s", ("ratio>=", 0.5)),
    ("http", "UI main thread CPU per HTTP module request (vs fetch)", "fetch_ui_cpu_us", "bare2", "http_ui_cpu_us", "us", ("ratio<=", 1.0)),
    ("burst", "UI process resident, at rest before the burst", "burst_rss_rest", "client", None, "MiB", None),
    ("burst", "UI process resident, at the burst's peak", "burst_rss_peak", "client", None, "MiB", None),
    ("burst", "UI process resident, 60 s after (vs before)", "burst_rss_rest", "client", "burst_rss_after", "MiB", ("ratio<=", 1.10)),
    ("burst", "UI process private, at rest before the burst", "burst_uss_rest", "client", None, "MiB", None),
    ("burst", "UI process private, at the burst's peak", "burst_uss_peak", "client", None, "MiB", None),
    ("burst", "UI process private, 60 s after (vs before)", "burst_uss_rest", "client", "burst_uss_after", "MiB", ("ratio<=", 1.10)),
    ("burst", "UI process threads, at rest before the burst", "burst_threads_rest", "client", None, "", None),
    ("burst", "UI process threads, at the burst's peak", "burst_threads_peak", "client", None, "", None),
    ("burst", "UI process threads, 60 s after (vs before)", "burst_threads_rest", "client", "burst_threads_after", "", ("ratio<=", 1.00)),
    ("burst", "web processes resident, at rest before the burst", "burst_web_rss_rest", "client", None, "MiB", None),
    ("burst", "web processes resident, at the burst's peak", "burst_web_rss_peak", "client", None, "MiB", None),
    ("burst", "web processes resident, 60 s after", "burst_web_rss_after", "client", None, "MiB", None),
    ("burst", "body bytes delivered to the page", "burst_delivered_mib", "client", None, "MiB", None),
    ("emit", "emit to the other window and back, median", "emit_round_trip_median_us", "bare2", None, "us", None),
    ("emit", "emit to the other window and back, p99", "emit_round_trip_p99_us", "bare2", None, "us", None),
    ("assets", "asset requests, one at a time", "assets_seq_per_s", "bare2", None, "/s", ("ratio>=", 0.90)),
    ("assets", "asset requests, 8 at a time", "assets_parallel_per_s", "bare2", None, "/s", ("ratio>=", 0.90)),
    ("assets", "UI main thread CPU per asset request", "assets_ui_cpu_us", "bare2", None, "us", None),
    ("assets", "web main thread CPU per asset request", "assets_web_cpu_us", "bare2", None, "us", None),
    ("idle", "left at rest, total PSS at the end", "idle_mem_total_end", "bare2", None, "MiB", None),
    ("idle", "left at rest, total USS at the end", "idle_uss_total_end", "bare2", None, "MiB", None),
    ("idle", "  growth of the total PSS", "idle_mem_total_growth_per_h", "bare2", None, "MiB/h", None),
    ("idle", "  growth of the total USS", "idle_uss_total_growth_per_h", "bare2", None, "MiB/h", None),
    ("idle", "  growth of the UI process's USS", "idle_uss_ui_growth_per_h", "bare2", None, "MiB/h", None),
    ("cpu", "at rest, wake-ups of the whole tree", "wakeups_rest_per_s", "bare2", None, "/s", ("ratio<=", 1.00)),
    ("cpu", "at rest, CPU of the whole tree", "cpu_rest_ms_per_s", "bare2", None, "ms/s", ("ratio<=", 1.00)),
    ("cpu", "playing the tone, CPU of the whole tree", "cpu_play_ms_per_s", "bare2", None, "ms/s", ("ratio<=", 1.05)),
    ("cpu", "  UI process", "cpu_play_ui_ms_per_s", "bare2", None, "ms/s", None),
    ("cpu", "  web processes", "cpu_play_web_ms_per_s", "bare2", None, "ms/s", None),
    ("cpu", "  network process", "cpu_play_network_ms_per_s", "bare2", None, "ms/s", None),
    ("cpu", "playing the tone, wake-ups of the whole tree", "wakeups_play_per_s", "bare2", None, "/s", None),
    ("cpu", "a large element animating, CPU of the whole tree", "cpu_anim_ms_per_s", "bare2", None, "ms/s", None),
    ("cpu", "  the same beside the same-policy floor", "cpu_anim_ms_per_s", "floor", None, "ms/s", None),
    ("cpu", "  the same beside one web process with GL compositing (bare2r)", "cpu_anim_ms_per_s", "bare2r", None, "ms/s", None),
    ("cpu", "  UI process, beside bare2r", "cpu_anim_ui_ms_per_s", "bare2r", None, "ms/s", None),
    ("cpu", "  web processes, beside bare2r", "cpu_anim_web_ms_per_s", "bare2r", None, "ms/s", None),
]


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def fmt(value):
    if value is None:
        return "-"
    if isinstance(value, list):
        return "/".join(fmt(v) for v in value)
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    if abs(value) >= 100:
        return f"{value:.0f}"
    return f"{value:.1f}"


def fmt_spread(s):
    return "-" if s is None else f"{fmt(s[0])} [{fmt(s[1])}-{fmt(s[2])}]"


def summarise(results):
    lines = []
    with_before = any(results["before"])
    header = f"{'figure':60} {'unit':5} {'baseline: median [min-max]':28} {'client: median [min-max]':28} {'ratio':>6}  target"
    if with_before:
        header += f"  | {'client before':28} {'ratio':>6}"
    section = None
    rows_out = []
    for sec, label, figure, base_kind, client_figure, unit, target in ROWS:
        if sec != section:
            lines.append("")
            lines.append(f"== {sec}")
            lines.append(header)
            section = sec
        base = spread([r.get(figure) for r in results[base_kind]])
        if client_figure == "-":
            client = None
        elif client_figure and client_figure.startswith("@"):
            client = spread([r.get(client_figure[1:]) for r in results[base_kind]])
        else:
            client = spread([r.get(client_figure or figure) for r in results["client"]])
        ratio = client[0] / base[0] if base and client and base[0] else None
        verdict = ""
        if target and base and client:
            kind, bound = target
            if kind == "ratio<=":
                verdict = f"<= {bound:.2f}x: {'met' if ratio <= bound else 'MISSED'}"
            elif kind == "ratio>=":
                verdict = f">= {bound:.2f}x: {'met' if ratio >= bound else 'MISSED'}"
            elif kind == "plus<=":
                extra = client[0] - base[0]
                verdict = f"{extra:+.1f} {unit} (<= +{bound:.0f}): {'met' if extra <= bound else 'MISSED'}"
        line = (f"{label:60} {unit:5} {fmt_spread(base):28} {fmt_spread(client):28} "
                f"{(f'{ratio:.2f}' if ratio else '-'):>6}  {verdict}")
        before = None
        if with_before and not (client_figure and (client_figure == "-" or client_figure.startswith("@"))):
            before = spread([r.get(client_figure or figure) for r in results["before"]])
            before_ratio = before[0] / base[0] if before and base and base[0] else None
            line = f"{line:150}  | {fmt_spread(before):28} {(f'{before_ratio:.2f}' if before_ratio else '-'):>6}"
        lines.append(line.rstrip())
        rows_out.append({"section": sec, "figure": label, "unit": unit, "baseline": base,
                         "client": client, "ratio": ratio, "target": verdict, "before": before})
    lines.append("")
    lines.append(f"designed wait in the loader controller before its first probe: "
                 f"{DESIGNED_FIRST_CHECK_MS} ms (the two-window baseline waits the same)")
    return "\n".join(lines), rows_out


def markdown_table(rows):
    lines = ["| figure | unit | baseline | client | ratio | target |", "|---|---|---|---|---|---|"]
    for row in rows:
        ratio = f"{row['ratio']:.2f}" if row["ratio"] else "–"
        lines.append(f"| {row['figure'].strip()} | {row['unit']} | {fmt_spread(row['baseline'])} | "
                     f"{fmt_spread(row['client'])} | {ratio} | {row['target']} |")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------------------------

def service_host_of(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("RITMO_SERVICE_HOST:"):
                return line.split("=", 1)[1].strip()
    return "app.ritmolenta.ru"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-bench"),
                        help="a Release build directory with ritmolenta and ritmo_bench_baseline")
    parser.add_argument("--pairs", type=int, default=10, help="runs of each program (default 10)")
    parser.add_argument("--seq-calls", type=int, default=2000, help="sequential calls per kind")
    parser.add_argument("--batch", type=int, default=20,
                        help="calls per timed batch when the page clock is coarse")
    parser.add_argument("--flight-calls", type=int, default=20000, help="calls per throughput round")
    parser.add_argument("--in-flight", type=int, default=256, help="calls in flight")
    parser.add_argument("--emit-calls", type=int, default=500, help="emit round trips")
    parser.add_argument("--asset-ms", type=int, default=1500, help="milliseconds per asset loop")
    parser.add_argument("--no-page-benches", action="store_true",
                        help="start and memory only")
    parser.add_argument("--http-calls", type=int, default=200,
                        help="HTTP requests per kind, sequential and per throughput round")
    parser.add_argument("--burst", action="store_true",
                        help="instead of the page benches, the UI process's memory and threads "
                             "before, at the peak of and after a burst of large bodies and floods")
    parser.add_argument("--burst-rounds", type=int, default=1)
    parser.add_argument("--burst-kind", choices=("default", "heavy", "bytes"), default="default",
                        help="heavy: --burst-texts 30 MiB text bodies at once and "
                             "--burst-messages refused 30 MiB messages; bytes: one body of "
                             "--burst-bytes-mib as bytes, with the web processes sampled too")
    parser.add_argument("--burst-texts", type=int, default=40)
    parser.add_argument("--burst-messages", type=int, default=0)
    parser.add_argument("--burst-bytes-mib", type=int, default=60)
    parser.add_argument("--burst-after-s", type=float, default=60.0)
    parser.add_argument("--http-only", action="store_true",
                        help="of the page benches, the HTTP rows only")
    parser.add_argument("--assets-only", action="store_true",
                        help="of the page benches, the asset rows only")
    parser.add_argument("--client", help="the client binary (default: BUILD/ritmolenta)")
    parser.add_argument("--before", help="another client binary, run as the program `before` in "
                        "each pair (added to --programs) and printed beside the client")
    parser.add_argument("--programs", default="bare,bare2,floor,client,chromium",
                        help="which of bare, bare2, bare2r, floor, client and chromium to run in "
                        "each pair (chromium is left out where it is not installed)")
    parser.add_argument("--log-dir", help="keep each run's standard error in this directory")
    parser.add_argument("--smaps-dir",
                        help="keep every process's smaps at rest in this directory")
    parser.add_argument("--json", help="also write every run's figures and the summary here")
    parser.add_argument("--markdown", help="also write the summary here as a Markdown table")
    parser.add_argument("--cpu-pairs", type=int, default=3,
                        help="pairs in which CPU at rest and while playing is measured (default 3)")
    parser.add_argument("--rest-s", type=float, default=60.0,
                        help="seconds of CPU and wake-ups at rest (default 60)")
    parser.add_argument("--play-s", type=float, default=20.0,
                        help="seconds of CPU while the page plays (default 20)")
    parser.add_argument("--animate-s", type=float, default=20.0,
                        help="seconds of CPU while the player page animates a large element "
                        "(default 20; 0 leaves it out)")
    parser.add_argument("--no-sound", action="store_true",
                        help="no sound server: CPU at rest only, nothing played")
    parser.add_argument("--idle-minutes", type=float, default=0,
                        help="instead of the benches, leave each program at rest this long and "
                        "give its memory's growth per hour")
    parser.add_argument("--quick", action="store_true",
                        help="a trial: 3 pairs, CPU in one of them, fewer calls per bench")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.quick:
        opts.pairs, opts.cpu_pairs = 3, 1
        opts.seq_calls, opts.flight_calls, opts.emit_calls = 500, 5000, 200
    build = os.path.abspath(opts.build)
    paths = {"client": os.path.abspath(opts.client) if opts.client else os.path.join(build, "ritmolenta"),
             "baseline": os.path.join(build, "ritmo_bench_baseline")}
    for path in paths.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"run.py: {path} is missing; build the targets ritmolenta and ritmo_bench_baseline")
    host = service_host_of(build)
    opts.service_host = host
    programs = opts.programs.split(",")
    if "chromium" in programs:
        paths["chromium"] = shutil.which("chromium")
        if not paths["chromium"]:
            log("run.py: chromium is not installed; its rows are left out")
            programs.remove("chromium")
            opts.programs = ",".join(programs)
    if opts.before:
        paths["before"] = os.path.abspath(opts.before)
        if not os.access(paths["before"], os.X_OK):
            sys.exit(f"run.py: {paths['before']} is missing")
        if "before" not in opts.programs.split(","):
            opts.programs += ",before"

    if not opts.inside:
        argv = [SANDBOX, "--service-host", host, sys.executable, os.path.abspath(__file__),
                "--inside"] + sys.argv[1:]
        sys.exit(subprocess.call(argv))

    with open(os.path.join(HERE, "player.html"), "rb") as f:
        page = f.read()
    sound = None
    measures_cpu = opts.cpu_pairs > 0 and not (opts.http_only or opts.assets_only or opts.burst)
    if measures_cpu and not opts.no_sound:
        # The soak's sound server and recorder: a PulseAudio null sink whose monitor tells
        # that the tone really left the page.
        import importlib.util
        found = importlib.util.spec_from_file_location("bench_soak", os.path.join(HERE, "soak.py"))
        soak = importlib.util.module_from_spec(found)
        found.loader.exec_module(soak)
        tone = soak.tone_wav(TONE_S)
    else:
        tone = b""
    stand_in = StandIn(page, os.environ["RITMO_E2E_CERT"], os.environ["RITMO_E2E_KEY"], tone)
    watch = RootWatch(os.environ["DISPLAY"])
    env = {name: os.environ[name] for name in
           ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "HOME", "PATH", "XDG_RUNTIME_DIR")}
    env["LANG"] = "C.UTF-8"
    if tone:
        sound = soak.Sound(env)
        sound.start()
    loads = [load_average()]

    results = {"bare": [], "bare2": [], "bare2r": [], "floor": [], "chromium": [], "client": [],
               "before": []}
    failures = {kind: [] for kind in results}
    not_loaded = []
    for pair in range(opts.pairs):
        for kind in opts.programs.split(","):
            figures = {}
            results[kind].append(figures)
            try:
                run_once(kind, paths, env, stand_in, watch, opts, figures, sound,
                         measures_cpu and pair < opts.cpu_pairs and kind != "bare")
            except Exception as failure:  # one bad run is reported, the rest go on
                log(f"pair {pair + 1}: {kind} failed: {failure}")
                shown = figures.get("start_to_loader_load_ms" if kind == "bare"
                                    else "start_to_player_shown_ms")
                if isinstance(failure, PagesDidNotLoad) or shown is None:
                    not_loaded.append(f"pair {pair + 1}: {kind}: {failure}")
                failures[kind].append(str(failure))
                for at, report in stand_in.all_reports(lambda r: r.get("kind") == "page-error"):
                    log(f"  page error: {report.get('message')}")
                if opts.log_dir:
                    where = os.path.join(opts.log_dir, f"{kind}-{time.time():.0f}.reports.json")
                    with open(where, "w") as f:
                        json.dump(stand_in.all_reports(), f, indent=1)
                    log(f"  the stand-in's reports are in {where}")
            log(f"pair {pair + 1}/{opts.pairs} {kind}: " +
                ", ".join(f"{k}={fmt(v)}" for k, v in sorted(figures.items())))

    loads.append(load_average())
    if sound:
        sound.stop()
    text, rows = summarise(results)
    run_loads = [r["load1"] for kind in results for r in results[kind] if "load1" in r]
    print(f"{time.strftime('%Y-%m-%d')}, {len(os.sched_getaffinity(0))} cores, {opts.pairs} pairs, "
          f"client {paths['client']}" + (f", client before {paths['before']}" if opts.before else ""))
    print(f"machine load (1-minute average, {os.cpu_count()} cores): at the start "
          f"{loads[0][0]:.2f}, at each run's start {fmt_spread(spread(run_loads))}, "
          f"at the end {loads[-1][0]:.2f} (5-minute {loads[-1][1]:.2f}, 15-minute {loads[-1][2]:.2f})")
    if not_loaded:
        print("REFUSED: the pages of some runs did not load; the verdicts below judge nothing")
    print(text)
    for kind, reasons in failures.items():
        if reasons:
            print(f"{kind}: {len(reasons)} of {opts.pairs} runs failed part way (their later figures are missing): " +
                  "; ".join(sorted(set(reasons))))
    if not_loaded:
        print(f"REFUSED: in {len(not_loaded)} runs the pages did not load, so no figure of this "
              "run is judged (a lost test CA, a stand-in that did not answer, a broken build): " +
              "; ".join(not_loaded))
    if opts.markdown and not not_loaded:
        with open(opts.markdown, "w") as f:
            f.write(markdown_table(rows))
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump({"date": time.strftime("%Y-%m-%d"), "cores": len(os.sched_getaffinity(0)),
                       "pairs": opts.pairs, "client": paths["client"], "runs": results,
                       "load": loads,
                       "failures": failures, "refused": not_loaded, "summary": rows}, f, indent=1)
    if not_loaded:
        sys.exit(1)


if __name__ == "__main__":
    main()
