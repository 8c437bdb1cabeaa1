#!/usr/bin/env python3
"""Whether sound held back in a paused pipeline starts late by the time it waited, without the
web engine: a bare GStreamer pipeline (a 440 Hz tone into pulsesink) is prepared (PAUSED),
left for 0, 3 and 6 s, and set playing, while the null sink's monitor is recorded; it prints
when the tone reached the sink after the pipeline was set playing. With --again the pipeline is
taken back to READY and prepared afresh after the wait, as a media element's load() does.

    tests/e2e/sandbox.sh /usr/bin/python3 bench/paused_sink_start.py [--again] [SINK]

Runs inside the end-to-end sandbox, which gives it a private PulseAudio of its own.
"""
import array
import math
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

RATE = 8000
BLOCK = RATE // 100  # a hundredth of a second


def main():
    again = "--again" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--again"]
    sink = args[0] if args else "pulsesink"
    Gst.init(None)
    server = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "-L",
         "module-native-protocol-unix", "-L", "module-null-sink sink_name=tone", "-L",
         "module-always-sink"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while subprocess.call(["pactl", "set-default-sink", "tone"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL):
        time.sleep(0.05)
    recorder = subprocess.Popen(
        ["parec", "-d", "tone.monitor", "--raw", "--format=float32le", "--channels=1",
         f"--rate={RATE}", "--latency-msec=20"], stdout=subprocess.PIPE)
    heard = []  # (time, rms) each hundredth of a second

    def record():
        origin, count = None, 0
        while True:
            data = recorder.stdout.read(BLOCK * 4)
            if len(data) < BLOCK * 4:
                return
            origin = origin or time.time()
            count += BLOCK
            samples = array.array("f", data)
            heard.append((origin + count / RATE,
                          math.sqrt(sum(s * s for s in samples) / len(samples))))

    threading.Thread(target=record, daemon=True).start()
    time.sleep(3)  # the null sink's monitor hands over nothing for its first seconds
    for wait in (0, 3, 6):
        pipeline = Gst.parse_launch(
            f"audiotestsrc freq=440 volume=0.5 ! audioconvert ! audioresample ! {sink}")
        pipeline.set_state(Gst.State.PAUSED)
        pipeline.get_state(Gst.CLOCK_TIME_NONE)
        time.sleep(wait)
        if again:
            pipeline.set_state(Gst.State.READY)
            pipeline.get_state(Gst.CLOCK_TIME_NONE)
            pipeline.set_state(Gst.State.PAUSED)
            pipeline.get_state(Gst.CLOCK_TIME_NONE)
        started = time.time()
        pipeline.set_state(Gst.State.PLAYING)
        onset = None
        while onset is None and time.time() - started < wait + 5:
            time.sleep(0.05)
            onset = next((t for t, r in list(heard) if t >= started and r > 0.15), None)
        late = "never" if onset is None else f"{onset - started:.2f} s"
        print(f"{sink}{' (prepared again)' if again else ''}: {wait} s paused, "
              f"the tone reached the sink {late} after it was set playing", flush=True)
        pipeline.set_state(Gst.State.NULL)
        time.sleep(1.5)
    recorder.terminate()
    server.terminate()


if __name__ == "__main__":
    main()
