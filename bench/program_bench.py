#!/usr/bin/env python3
"""Figures a user feels, from the running program on a private desktop:

- end of the played speech -> the final Computer audio bubble on the page (ms);
- end of the played speech -> the floating panel showing the caption (ms);
- CPU (% of one core) and RSS (MiB) summed over the program's processes, idle
  with the window open and during a two-lane session.

    program_bench.py --program build/bin/sonaline --speech-model M --translator DIR --runtime LIB [--utterances N]

With the fixture models the speech recogniser takes almost no time, so the
latency is the pipeline's own; give the real resource models to see the
recogniser's share.
"""
import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))

from desktop_session import DesktopSession, wait_for  # noqa: E402

WHISPER_THREADS = 4
TRANSLATOR_THREADS = 2
TICKS = os.sysconf("SC_CLK_TCK")


def usage(pids):
    """(CPU seconds, RSS bytes) summed over the processes."""
    cpu = 0.0
    rss = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / TICKS
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1]) * 1024
        except (OSError, IndexError, ValueError):
            continue
    return cpu, rss


def measure(app, seconds):
    pids = app.processes()
    cpu0, _ = usage(pids)
    t0 = time.monotonic()
    peak = 0
    while time.monotonic() - t0 < seconds:
        peak = max(peak, usage(app.processes())[1])
        time.sleep(0.25)
    cpu1, _ = usage(pids)
    return 100.0 * (cpu1 - cpu0) / (time.monotonic() - t0), peak / (1024 * 1024)


def final_hello_count(app):
    return sum(1 for r in app.bubbles("system") if r["final"] and "hello world" in r["text"])


def main():
    parser = argparse.ArgumentParser()
    DesktopSession.add_arguments(parser)
    parser.add_argument("--utterances", type=int, default=5)
    parser.add_argument("--window", type=float, default=10.0, help="seconds per CPU/RSS reading")
    args = parser.parse_args()

    with DesktopSession.from_arguments(args) as app:
        wav = os.path.join(app.dir, "speech.wav")
        subprocess.run(["espeak-ng", "-w", wav, "hello world"], check=True, capture_output=True)
        wait_for(lambda: app.option_labels("Microphone"), app, 30, lambda l: app.MIC_DESCRIPTION in l)

        idle_cpu, idle_rss = measure(app, args.window)

        app.press_cc()
        app.press("Start")
        wait_for(app.button_text, app, 20, lambda t: t == "Stop")
        to_page, to_panel = [], []
        for _ in range(args.utterances):
            # Switching the lane off and on clears its line, which hides the
            # panel, so the next caption's arrival is seen as the panel mapping.
            app.choose("Computer audio", "off")
            wait_for(app.panel_window, app, 10, lambda w: w is None)
            app.choose("Computer audio", "on")
            time.sleep(1.0)  # let the new capture settle before the speech starts
            before = final_hello_count(app)
            app.pulse.play(wav)
            end = time.monotonic()
            page_at = panel_at = None
            deadline = end + 60
            while (page_at is None or panel_at is None) and time.monotonic() < deadline:
                if panel_at is None and app.panel_window() is not None:
                    panel_at = time.monotonic()
                if page_at is None and final_hello_count(app) > before:
                    page_at = time.monotonic()
                time.sleep(0.005)
            if page_at is None or panel_at is None:
                print("an utterance was not captioned within 60 s", file=sys.stderr)
                return 1
            to_page.append((page_at - end) * 1000)
            to_panel.append((panel_at - end) * 1000)

        # Both lanes busy: speech looping into the sink and into the microphone.
        stop = threading.Event()

        def loop(feed):
            while not stop.is_set():
                feed()

        players = [threading.Thread(target=loop, args=(lambda: app.pulse.play(wav),), daemon=True),
                   threading.Thread(target=loop, args=(lambda: app.feed_mic(wav, 0.7),), daemon=True)]
        for p in players:
            p.start()
        busy_cpu, busy_rss = measure(app, args.window)
        stop.set()
        for p in players:
            p.join(30)
        app.press("Stop")

    size = os.path.getsize(args.speech_model)
    print("speech model: %s (%.1f MB), whisper threads %d, translator intra-op threads %d"
          % (os.path.realpath(args.speech_model), size / 1e6, WHISPER_THREADS, TRANSLATOR_THREADS))
    print("end of speech -> final bubble: median %.0f ms (min %.0f, max %.0f, %d utterances)"
          % (statistics.median(to_page), min(to_page), max(to_page), len(to_page)))
    print("end of speech -> floating panel: median %.0f ms (min %.0f, max %.0f)"
          % (statistics.median(to_panel), min(to_panel), max(to_panel)))
    print("idle, window open: CPU %.1f %% of one core, RSS %.0f MiB" % (idle_cpu, idle_rss))
    print("two-lane session: CPU %.1f %% of one core, RSS %.0f MiB" % (busy_cpu, busy_rss))
    return 0


if __name__ == "__main__":
    sys.exit(main())
