#!/usr/bin/env python3
"""A long day of the client, compressed: runs the release binary for a given time against a
stand-in service that goes away and comes back, changes its certificate, a sound server that
restarts and a player web process that is killed, and prints figures.

    bench/soak.py [--build DIR] [--minutes N] [--out DIR]

Runs itself inside tests/e2e/sandbox.sh (private network with the service host on loopback, a
test CA, Xvfb, a session bus) and starts PulseAudio there with a null sink whose monitor it
records. See bench/README.md, "Soak".
"""

import argparse
import array
import http.server
import importlib.util
import json
import math
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
SANDBOX = os.path.join(SOURCE, "tests", "e2e", "sandbox.sh")

_found = importlib.util.spec_from_file_location("bench_run", os.path.join(HERE, "run.py"))
bench_run = importlib.util.module_from_spec(_found)
_found.loader.exec_module(bench_run)

RATE = 8000                 # the recorder's samples per second
FINE = RATE // 100          # one RMS value per hundredth of a second, for the silences
WINDOW = RATE // 10         # one RMS value per tenth of a second
SILENCE_S = 0.2             # a quieter stretch longer than this counts as a silence
SOUNDING_RMS = 0.15         # the tone (amplitude 0.5) gives about 0.354, silence 0
SOUNDING_FOR_S = 1.0        # sound counts as back after this long above the threshold
OUTAGE_S = 20.0             # how long the service stays away each time
SOUND_GAP_S = 5.0           # between the sound server's end and its new start
TRACK_S = 6                 # length of each track the stand-in serves
CHECK_S = 3.0               # the loader controller's interval between readiness checks
SEGMENT_S = 2               # the live stream's segment length
LIVE_WINDOW = 6             # segments in the live playlist at a time
HLS_JS_VERSION = "1.7.5"    # from npm; soak.sh fetches it into .cache/bench


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, file=sys.stderr, flush=True)


def tone_wav(seconds, rate=22050):
    """A 440 Hz sine at amplitude 0.5, mono 16-bit PCM, as a WAV file."""
    samples = array.array("h", (int(0.5 * 32767 * math.sin(2 * math.pi * 440 * i / rate))
                                for i in range(int(seconds * rate))))
    if sys.byteorder != "little":
        samples.byteswap()
    data = samples.tobytes()
    header = b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + \
        (16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + \
        rate.to_bytes(4, "little") + (rate * 2).to_bytes(4, "little") + \
        (2).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"data" + \
        len(data).to_bytes(4, "little")
    return header + data


# ---------------------------------------------------------------------------------------------
# The stand-in service: the player page, its tracks and /report over HTTPS on 127.0.0.1:443.
# It can go away (connections refused, open ones cut) and come back with another certificate.

class Service:
    def __init__(self, page, cert, key, live=None):
        self.page = page
        self.track = tone_wav(TRACK_S)
        self.live = live  # the live stream, or None for tracks
        self.lock = threading.Condition()
        self.reports = []
        self.requests = []
        self.connections = set()
        self.server = None
        self.start(cert, key)

    def handler(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                with service.lock:
                    service.connections.add(self.connection)

            def finish(self):
                with service.lock:
                    service.connections.discard(self.connection)
                try:
                    super().finish()
                except OSError:
                    pass

            def send(self, status, body=b"", content_type="text/plain", extra=()):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                for name, value in extra:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                with service.lock:
                    service.requests.append((time.time(), path))
                if path == "/webplayer/":
                    self.send(200, service.page, "text/html; charset=utf-8")
                elif path.startswith("/track/"):
                    self.send_track()
                elif service.live and path == "/hls.min.js":
                    self.send(200, service.live.script, "text/javascript")
                elif service.live and path == "/live/stream.m3u8":
                    self.send(200, service.live.playlist().encode(),
                              "application/vnd.apple.mpegurl")
                elif service.live and path.startswith("/live/"):
                    segment = service.live.segment(path[len("/live/"):])
                    if segment is None:
                        self.send(404)
                    else:
                        self.send(200, segment, "video/mp2t")
                else:
                    self.send(404)

            def send_track(self):
                body = service.track
                wanted = self.headers.get("Range", "")
                if wanted.startswith("bytes="):
                    first, _, last = wanted[6:].partition("-")
                    first = int(first or 0)
                    last = min(int(last) if last else len(body) - 1, len(body) - 1)
                    if first >= len(body):
                        self.send(416, extra=[("Content-Range", f"bytes */{len(body)}")])
                        return
                    self.send(206, body[first:last + 1], "audio/wav",
                              [("Content-Range", f"bytes {first}-{last}/{len(body)}"),
                               ("Accept-Ranges", "bytes")])
                else:
                    self.send(200, body, "audio/wav", [("Accept-Ranges", "bytes")])

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                if self.path != "/report":
                    self.send(404)
                    return
                try:
                    report = json.loads(body)
                except ValueError:
                    report = {"kind": "unreadable"}
                with service.lock:
                    service.reports.append((time.time(), report))
                    service.lock.notify_all()
                self.send(204)

            def do_OPTIONS(self):
                self.send(204, extra=[("Access-Control-Allow-Methods", "GET, POST"),
                                      ("Access-Control-Allow-Headers", "*")])

        return Handler

    def start(self, cert, key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), self.handler())
        server.daemon_threads = True
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.server = server

    def stop(self):
        """As a service that has gone away: new connections are refused, open ones cut."""
        self.server.shutdown()
        self.server.server_close()
        with self.lock:
            connections = list(self.connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def all_reports(self, kind=None):
        with self.lock:
            return [(at, r) for at, r in self.reports if kind is None or r.get("kind") == kind]

    def player_loads(self):
        with self.lock:
            return [at for at, path in self.requests if path == "/webplayer/"]


# ---------------------------------------------------------------------------------------------
# A live stream as a radio-like service sends it: HLS with a sliding window of 2 s MPEG-TS
# segments of AAC (the 440 Hz tone), one more every 2 s by the wall clock since the service first
# started, the way an encoder feeding a live playlist makes them.

class LiveStream:
    def __init__(self, folder, minutes, script):
        self.folder = folder
        self.script = script
        count = int(minutes * 60 / SEGMENT_S) + 120
        samples_per_buffer = 1024
        buffers = int(count * SEGMENT_S * 44100 / samples_per_buffer) + 1
        os.makedirs(folder, exist_ok=True)
        subprocess.run(
            ["gst-launch-1.0", "-q", "audiotestsrc", "wave=sine", "freq=440", "volume=0.5",
             f"samplesperbuffer={samples_per_buffer}", f"num-buffers={buffers}", "!",
             "audio/x-raw,rate=44100,channels=1", "!", "avenc_aac", "bitrate=64000", "!",
             "aacparse", "!", "hlssink2", f"location={folder}/seg%05d.ts",
             f"playlist-location={folder}/all.m3u8", f"target-duration={SEGMENT_S}",
             "max-files=0", "playlist-length=0", "send-keyframe-requests=false"],
            check=True, stdin=subprocess.DEVNULL)
        self.segments = []  # (name, duration)
        duration = None
        with open(os.path.join(folder, "all.m3u8")) as f:
            for line in f:
                line = line.strip()
                if line.startswith("#EXTINF:"):
                    duration = float(line[8:].rstrip(","))
                elif line and not line.startswith("#"):
                    self.segments.append((line, duration))
        self.ends = []
        total = 0.0
        for _, d in self.segments:
            total += d
            self.ends.append(total)
        self.started = time.time()

    def playlist(self):
        elapsed = time.time() - self.started
        ready = sum(1 for end in self.ends if end <= elapsed)
        first = max(0, ready - LIVE_WINDOW)
        lines = ["#EXTM3U", "#EXT-X-VERSION:3", f"#EXT-X-TARGETDURATION:{SEGMENT_S}",
                 f"#EXT-X-MEDIA-SEQUENCE:{first}"]
        for name, d in self.segments[first:ready]:
            lines += [f"#EXTINF:{d:.5f},", name]
        return "\n".join(lines) + "\n"

    def segment(self, name):
        if not name.startswith("seg") or not name.endswith(".ts") or "/" in name:
            return None
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return f.read()
        except OSError:
            return None


def new_certificate(serial):
    """Another server certificate for the same names, with a key of its own, from the
    sandbox's test CA: the service renewing its certificate."""
    work = os.path.dirname(os.environ["RITMO_E2E_CA"])
    key, csr, cert = (os.path.join(work, f"renewed{serial}.{ext}") for ext in ("key", "csr", "crt"))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", f"/CN=renewed {serial}"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.environ["RITMO_E2E_CA"],
                    "-CAkey", os.path.join(work, "ca.key"), "-CAcreateserial", "-out", cert,
                    "-days", "2", "-extfile", os.path.join(work, "server.ext")], **quiet)
    return cert, key


# ---------------------------------------------------------------------------------------------
# The sound server and a recorder of its null sink's monitor, giving RMS every tenth of a second.

class Sound:
    def __init__(self, env):
        self.env = env
        self.server = None
        self.recorder = None
        self.lock = threading.Lock()
        self.rms = []   # (time, rms) every tenth of a second while the recorder runs
        self.fine = []  # (time, rms) every hundredth of a second

    def start(self):
        self.server = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--log-target=stderr", "-L", "module-native-protocol-unix",
             "-L", "module-null-sink sink_name=tone", "-L", "module-always-sink"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while subprocess.call(["pactl", "set-default-sink", "tone"], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
            if time.time() > deadline:
                raise RuntimeError("PulseAudio did not start")
            time.sleep(0.05)
        up_at = time.time()
        self.recorder = subprocess.Popen(
            ["parec", "-d", "tone.monitor", "--raw", "--format=float32le", "--channels=1",
             f"--rate={RATE}", "--latency-msec=20"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, args=(self.recorder,), daemon=True).start()
        return up_at

    def _read(self, recorder):
        # Times come from the count of samples since the recorder's first block, which the sink
        # hands over at a steady rate; the arrival of a block jitters by tens of milliseconds.
        size = FINE * 4
        origin, count, coarse = None, 0, []
        while True:
            data = recorder.stdout.read(size)
            if len(data) < size:
                return
            if origin is None:
                origin = time.time() - FINE / RATE
            samples = array.array("f", data)
            square = sum(s * s for s in samples) / len(samples)
            count += FINE
            at = origin + count / RATE
            coarse.append(square)
            with self.lock:
                self.fine.append((at, math.sqrt(square)))
                if len(coarse) == WINDOW // FINE:
                    self.rms.append((at, math.sqrt(sum(coarse) / len(coarse))))
                    coarse = []

    def silences(self, after):
        """Every stretch after `after` longer than SILENCE_S with the tone below the threshold,
        as (start, length); time the recorder did not run (the sound server was away) counts as
        silent too."""
        with self.lock:
            fine = [(t, r) for t, r in self.fine if t >= after]
        gaps = []
        quiet_from = None
        last = None
        for t, r in fine:
            if last is not None and t - last > 2 * FINE / RATE and quiet_from is None:
                quiet_from = last
            if r < SOUNDING_RMS:
                if quiet_from is None:
                    quiet_from = t - FINE / RATE
            elif quiet_from is not None:
                start = quiet_from
                quiet_from = None
                if t - FINE / RATE - start > SILENCE_S:
                    gaps.append((start, t - FINE / RATE - start))
            last = t
        if quiet_from is not None and last is not None and last - quiet_from > SILENCE_S:
            gaps.append((quiet_from, last - quiet_from))
        return gaps

    def stop(self):
        for process in (self.recorder, self.server):
            if process and process.poll() is None:
                process.terminate()
                process.wait()

    def sounding_since(self, after):
        """The start of the first second after `after` with the tone above the threshold."""
        needed = int(SOUNDING_FOR_S * 10)
        run_start, run = None, 0
        with self.lock:
            rms = [(t, r) for t, r in self.rms if t >= after]
        for t, r in rms:
            if r >= SOUNDING_RMS:
                if run == 0:
                    run_start = t - 0.1
                run += 1
                if run >= needed:
                    return run_start
            else:
                run = 0
        return None

    def silent_between(self, start, end):
        """Whether the sink was silent for a second or more between the two times."""
        with self.lock:
            rms = [r for t, r in self.rms if start <= t <= end]
        run = 0
        for r in rms:
            run = run + 1 if r < SOUNDING_RMS else 0
            if run >= 10:
                return True
        return False

    def player_pids(self):
        """The processes that play into the sink, by PulseAudio's client properties."""
        out = subprocess.run(["pactl", "list", "sink-inputs"], env=self.env, text=True,
                             capture_output=True).stdout
        pids = set()
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("application.process.id"):
                pids.add(int(line.split("=", 1)[1].strip().strip('"')))
        return pids


# ---------------------------------------------------------------------------------------------
# The client's processes: memory, descriptors and threads.

def program_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0].decode() or "?")
    except OSError:
        return "?"


def count_entries(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return 0


def rollup_mib(pid):
    return {name: kib / 1024.0 for name, kib in bench_run.smaps_rollup_kib(pid).items()}


def sample_tree(root):
    processes = []
    for pid in sorted(bench_run.descendants(root)):
        fields = rollup_mib(pid)
        if not fields.get("Pss"):
            continue  # gone, or a zombie
        # USS counts clean file pages too, which move whenever another process maps the same
        # library pages; the dirty private pages are what a leak grows.
        processes.append({"pid": pid, "program": program_of(pid), "pss": fields["Pss"],
                          "uss": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0),
                          "dirty": fields.get("Private_Dirty", 0) + fields.get("Swap", 0),
                          "fds": count_entries(f"/proc/{pid}/fd"),
                          "threads": count_entries(f"/proc/{pid}/task")})
    return processes


def load_average():
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


def growth_per_hour(points):
    """Least-squares slope of (seconds, MiB) points, in MiB per hour."""
    if len(points) < 3:
        return None
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    var = sum((t - mean_t) ** 2 for t, _ in points)
    if var == 0:
        return None
    slope = sum((t - mean_t) * (v - mean_v) for t, v in points) / var
    return slope * 3600


# ---------------------------------------------------------------------------------------------
# The run.

def schedule(minutes):
    """The faults, as (second from start, what), scaled from a 30-minute day. The last fifth of
    the run has none, so that descriptors and threads are read after things have settled."""
    scale = minutes / 30.0
    plan = [
        (3.0, "outage", {}),
        (5.5, "sound-restart", {}),
        (7.75, "outage", {"kill_player_after": 5.0, "new_certificate": True}),
        (13.0, "outage", {}),
        (16.0, "sound-restart", {}),
        (19.0, "outage", {"new_certificate": True}),
        (23.0, "outage", {}),
    ]
    return [(at * 60 * scale, what, extra) for at, what, extra in plan]


class Soak:
    def __init__(self, opts, client, env):
        self.opts = opts
        self.client_path = client
        self.env = env
        self.events = []    # (time, text) of what the harness did
        self.faults = []    # one record per fault, with its recovery
        self.samples = []   # one per minute
        self.clicks = 0
        self.renewals = 0
        self.log_lines = []  # (time, line) of the client's standard error

    def note(self, text):
        self.events.append((time.time(), text))
        log(text)

    def click_player(self):
        """A click into the player window: the gesture a page may need before it plays."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                              str(self.client.pid), "--name", "Ритмолента"],
                             env=self.env, text=True, capture_output=True).stdout.split()
        if not out:
            return False
        subprocess.run(["xdotool", "mousemove", "--window", out[-1], "400", "300", "click", "1"],
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.clicks += 1
        return True

    def watch_refusals(self, stop):
        seen = 0
        while not stop.is_set():
            refusals = self.service.all_reports("play-refused")
            if len(refusals) > seen:
                time.sleep(0.5)
                if self.click_player():
                    seen = len(refusals)
            stop.wait(0.5)

    def player_web_process(self):
        web = [p for p, name in bench_run.descendants(self.client.pid).items()
               if program_of(p) == "WebKitWebProcess"]
        playing = [p for p in web if p in self.sound.player_pids()]
        if playing:
            return playing[0], "plays into the sink"
        return (max(web), "newest web process") if web else (None, "none")

    def sample(self, started):
        now = time.time()
        processes = sample_tree(self.client.pid)
        ui = [p for p in processes if p["pid"] == self.client.pid]
        row = {"t": now - started, "load": load_average(), "processes": processes,
               "ui_uss": ui[0]["uss"] if ui else None, "ui_pss": ui[0]["pss"] if ui else None,
               "ui_dirty": ui[0]["dirty"] if ui else None,
               "tree_uss": sum(p["uss"] for p in processes),
               "tree_dirty": sum(p["dirty"] for p in processes),
               "tree_pss": sum(p["pss"] for p in processes),
               "fds": sum(p["fds"] for p in processes),
               "threads": sum(p["threads"] for p in processes),
               "ui_fds": ui[0]["fds"] if ui else None,
               "ui_threads": ui[0]["threads"] if ui else None}
        self.samples.append(row)
        log(f"minute {row['t'] / 60:.1f}: UI USS {row['ui_uss']:.1f} MiB, tree USS "
            f"{row['tree_uss']:.1f} MiB, PSS {row['tree_pss']:.1f} MiB, {len(processes)} processes, "
            f"{row['fds']} fds, {row['threads']} threads, load {row['load'][0]:.1f}")

    def outage(self, extra):
        down_at = time.time()
        self.service.stop()
        self.note("service away")
        killed = None
        if "kill_player_after" in extra:
            time.sleep(extra["kill_player_after"])
            pid, how = self.player_web_process()
            if pid:
                os.kill(pid, signal.SIGKILL)
                killed = pid
                self.note(f"player web process {pid} killed ({how})")
        time.sleep(max(0.0, down_at + OUTAGE_S - time.time()))
        cert, key = os.environ["RITMO_E2E_CERT"], os.environ["RITMO_E2E_KEY"]
        if extra.get("new_certificate"):
            self.renewals += 1
            cert, key = new_certificate(self.renewals)
        self.service.start(cert, key)
        back_at = time.time()
        self.note("service back" + (" with a new certificate" if extra.get("new_certificate") else ""))
        return {"what": "service away" + (" + player web process killed" if killed else "") +
                        (" + new certificate" if extra.get("new_certificate") else ""),
                "fault_at": down_at, "back_at": back_at, "killed": killed}

    def sound_restart(self):
        down_at = time.time()
        self.sound.stop()
        self.note("sound server stopped")
        time.sleep(SOUND_GAP_S)
        back_at = self.sound.start()
        self.note("sound server back")
        return {"what": "sound server restarted", "fault_at": down_at, "back_at": back_at}

    def run(self):
        opts = self.opts
        with open(os.path.join(HERE, "soak_player.html"), "rb") as f:
            page = f.read()
        live = None
        if opts.music == "hls":
            with open(opts.hls_js, "rb") as f:
                script = f.read()
            live = LiveStream(os.path.join(opts.out, "live"), opts.minutes, script)
            page = page.replace(b"const MUSIC = 'tracks';", b"const MUSIC = 'hls';")
        self.service = Service(page, os.environ["RITMO_E2E_CERT"], os.environ["RITMO_E2E_KEY"],
                               live)
        self.sound = Sound(self.env)
        self.sound.start()
        stderr = open(os.path.join(opts.out, "client.stderr"), "wb")
        started = time.time()
        self.client = subprocess.Popen([self.client_path], env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       start_new_session=True)
        self.note(f"client {self.client.pid} started")
        stop = threading.Event()
        threading.Thread(target=self.watch_refusals, args=(stop,), daemon=True).start()
        reader = threading.Thread(target=self.read_log, args=(self.client.stderr, stderr),
                                  daemon=True)
        reader.start()

        end = started + opts.minutes * 60
        plan = schedule(opts.minutes)
        next_sample = started + 60
        try:
            while time.time() < end and self.client.poll() is None:
                now = time.time()
                if now >= next_sample:
                    self.sample(started)
                    next_sample += 60
                if plan and now >= started + plan[0][0]:
                    _, what, extra = plan.pop(0)
                    fault = self.outage(extra) if what == "outage" else self.sound_restart()
                    self.faults.append(fault)
                    continue
                time.sleep(min(0.5, max(0.0, min(next_sample, end) - time.time())))
            if self.client.poll() is None:
                self.sample(started)
        finally:
            stop.set()
            status = self.client.poll()
            if status is None:
                os.killpg(self.client.pid, signal.SIGTERM)
                self.client.wait()
            self.sound.stop()
            reader.join(10)
            stderr.close()
        return started, status

    def read_log(self, pipe, copy):
        """Keeps the client's log, and when each line came, to name the cause of a silence."""
        for line in pipe:
            copy.write(line)
            copy.flush()
            self.log_lines.append((time.time(), line.decode(errors="replace").rstrip()))

    def cause_of(self, start):
        """What the harness did, or the client logged, just before a silence began."""
        for f in self.faults:
            if f["fault_at"] - 1.0 <= start <= f["back_at"] + 30.0:
                return f["what"]
        notable = ("web process", "unresponsive", "memory", "sound server", "reload")
        for at, line in reversed(self.log_lines):
            if start - 10.0 <= at <= start + 1.0 and any(n in line for n in notable):
                return "client log: " + line.split(": ", 1)[-1][:120]
        return "none found"

    def figures(self, started, status):
        lines = []
        out = lines.append
        opts = self.opts
        out(f"soak: {opts.minutes:g} minutes, {os.cpu_count()} cores, client {self.client_path}")
        loads = [s["load"][0] for s in self.samples]
        if loads:
            out(f"machine load (1-minute average, sampled each minute): min {min(loads):.1f}, "
                f"median {sorted(loads)[len(loads) // 2]:.1f}, max {max(loads):.1f}")
        out("client: " + ("ran to the end" if status is None else
                          f"ENDED EARLY ({'signal ' + str(-status) if status < 0 else 'status ' + str(status)})"))

        out("")
        out("MiB; dirty = private dirty pages (and swap), the part of USS a leak grows")
        out("minute  UI USS  UI dirty  UI PSS  tree USS  tree dirty  tree PSS  procs  fds  threads  load")
        for s in self.samples:
            out(f"{s['t'] / 60:6.1f}  {s['ui_uss']:6.1f}  {s['ui_dirty']:8.1f}  {s['ui_pss']:6.1f}  "
                f"{s['tree_uss']:8.1f}  {s['tree_dirty']:10.1f}  {s['tree_pss']:8.1f}  "
                f"{len(s['processes']):5d}  {s['fds']:3d}  {s['threads']:7d}  {s['load'][0]:4.1f}")
        fit_from = min(600.0, opts.minutes * 60 / 3)
        later = [s for s in self.samples if s["t"] >= fit_from]
        ui_growth = growth_per_hour([(s["t"], s["ui_uss"]) for s in later])
        tree_growth = growth_per_hour([(s["t"], s["tree_uss"]) for s in later])
        ui_dirty_growth = growth_per_hour([(s["t"], s["ui_dirty"]) for s in later])
        tree_dirty_growth = growth_per_hour([(s["t"], s["tree_dirty"]) for s in later])
        ui_pss_growth = growth_per_hour([(s["t"], s["ui_pss"]) for s in later])
        tree_pss_growth = growth_per_hour([(s["t"], s["tree_pss"]) for s in later])
        fmt = lambda v: "n/a" if v is None else f"{v:+.2f}"
        out(f"growth per hour fitted after minute {fit_from / 60:g} ({len(later)} samples), "
            f"targets UI <= 2 MiB/h, tree <= 10 MiB/h:")
        out(f"  USS:   UI process {fmt(ui_growth)} MiB/h, whole tree {fmt(tree_growth)} MiB/h")
        out(f"  dirty: UI process {fmt(ui_dirty_growth)} MiB/h, whole tree {fmt(tree_dirty_growth)} MiB/h")
        out(f"  PSS:   UI process {fmt(ui_pss_growth)} MiB/h, whole tree {fmt(tree_pss_growth)} MiB/h")

        if len(self.samples) >= 2:
            first = self.samples[1] if len(self.samples) > 2 else self.samples[0]
            last = self.samples[-1]
            out(f"descriptors: UI {first['ui_fds']} at minute {first['t'] / 60:.0f}, {last['ui_fds']} "
                f"at the end; tree {first['fds']} -> {last['fds']}")
            out(f"threads: UI {first['ui_threads']} at minute {first['t'] / 60:.0f}, "
                f"{last['ui_threads']} at the end; tree {first['threads']} -> {last['threads']}")
            programs = lambda s: sorted(p["program"] for p in s["processes"])
            out(f"processes at the end: {', '.join(programs(last))}")

        out("")
        out("fault                                                   from return to sound  target")
        for f in self.faults:
            back = self.sound.sounding_since(f["back_at"])
            silent = self.sound.silent_between(f["fault_at"], f["back_at"])
            target = 2 * CHECK_S if f["what"].startswith("service") else 10.0
            took = None if back is None else max(0.0, back - f["back_at"])
            verdict = "NEVER" if took is None else f"{took:5.1f} s"
            note = "" if silent or f["what"].startswith("sound") else " (sound never stopped)"
            out(f"{f['what']:<55} {verdict:>9}{note}  <= {target:g} s"
                f"{'' if took is not None and took <= target else '  MISSED'}")

        out("")
        first_sound = self.sound.sounding_since(started)
        if first_sound is None:
            out("silences: the tone was never heard")
        else:
            gaps = self.sound.silences(first_sound)
            out(f"first sound {first_sound - started:.2f} s after the client's start; "
                f"{len(gaps)} silences over {SILENCE_S * 1000:.0f} ms after it, "
                f"{sum(g for _, g in gaps):.1f} s in all:")
            out("  minute   length  cause")
            for at, length in gaps:
                out(f"  {(at - started) / 60:6.2f}  {length:6.2f} s  {self.cause_of(at)}")

        out("")
        docs = {}
        for at, r in self.service.all_reports("counts"):
            docs[r["doc"]] = r
        totals = {k: sum(r.get(k, 0) for r in docs.values())
                  for k in ("issued", "answered", "twice", "wrong", "rawIssued", "eventsSent",
                            "eventsHeard", "mediaErrors")}
        stuck = sum(1 for r in docs.values() if r.get("oldestPendingMs", 0) > 10000)
        out(f"bridge: {len(docs)} player documents; {totals['issued']} calls made "
            f"({totals['rawIssued']} straight on the native object), {totals['answered']} answered, "
            f"{totals['twice']} answered twice, {totals['wrong']} with a wrong answer; "
            f"{stuck} documents with a call unanswered for over 10 s at their last report")
        out(f"events: {totals['eventsSent']} emitted, {totals['eventsHeard']} heard back")
        out(f"player page: {len(self.service.player_loads())} loads, {totals['mediaErrors']} media "
            f"errors, {len(self.service.all_reports('play-refused'))} refused autoplays "
            f"({self.clicks} clicks), {len(self.service.all_reports('page-error'))} script errors")
        with open(os.path.join(opts.out, "client.stderr"), errors="replace") as f:
            err = f.read().splitlines()
        ends = [line for line in err if "the web process of its page ended" in line]
        kills = sum(1 for f in self.faults if f.get("killed"))
        out(f"client log: {len(err)} lines on stderr (in {opts.out}/client.stderr); "
            f"{len(ends)} web process ends logged, {kills} of them the harness's kill")
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"),
                        help="a Release build directory with ritmolenta")
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--music", choices=("hls", "tracks"), default="hls",
                        help="a live HLS stream played by hls.js with its defaults (the "
                             "default), or 6 s WAV tracks one after another")
    parser.add_argument("--hls-js", default=os.path.join(SOURCE, ".cache", "bench",
                                                        f"hls.js-{HLS_JS_VERSION}", "dist", "hls.min.js"),
                        help="hls.js's dist/hls.min.js (soak.sh fetches it with npm)")
    parser.add_argument("--out", help="where the client's log and the figures go "
                                      "(default BUILD/soak-DATE-TIME)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)
    client = os.path.join(build, "ritmolenta")
    if not os.access(client, os.X_OK):
        sys.exit(f"soak.py: {client} is missing; build the target ritmolenta")
    if opts.music == "hls" and not os.path.isfile(opts.hls_js):
        sys.exit(f"soak.py: {opts.hls_js} is missing; bench/soak.sh fetches it")

    if not opts.inside:
        out = os.path.abspath(opts.out or os.path.join(build, time.strftime("soak-%Y%m%d-%H%M%S")))
        os.makedirs(out, exist_ok=True)
        argv = [SANDBOX, "--service-host", bench_run.service_host_of(build), sys.executable,
                os.path.abspath(__file__), "--inside", "--build", build,
                "--minutes", str(opts.minutes), "--out", out, "--music", opts.music,
                "--hls-js", os.path.abspath(opts.hls_js)]
        sys.exit(subprocess.call(argv))

    env = {name: os.environ[name] for name in
           ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "HOME", "PATH", "XDG_RUNTIME_DIR")}
    env["LANG"] = "C.UTF-8"
    soak = Soak(opts, client, env)
    started, status = soak.run()
    text = soak.figures(started, status)
    print(text)
    with open(os.path.join(opts.out, "figures.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(opts.out, "run.json"), "w") as f:
        json.dump({"samples": soak.samples, "faults": soak.faults, "events": soak.events,
                   "reports": soak.service.all_reports()}, f, indent=1)
    sys.exit(0 if status is None else 1)


if __name__ == "__main__":
    main()
