#!/usr/bin/env python3
"""The whole program the way a user meets it.

Starts a private X display with a window manager, a private PulseAudio server
(null sinks and a pipe-source microphone) and the real program from a private
copy of its installed layout, whose resource models are the fixture speech
model (it hears " hello world" in any speech) and the fixture English ->
Chinese translator. WebKitWebDriver drives the page; every step's wait is
bounded and a failure names the step, what the page showed and what the
program wrote to standard error.

    program_e2e.py --program P --speech-model M --translator DIR --runtime LIB
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))

from desktop_session import DesktopSession, StepFailed, report, wait_for  # noqa: E402


def speech_wav(directory, text="hello world"):
    path = os.path.join(directory, "speech.wav")
    subprocess.run(["espeak-ng", "-w", path, text], check=True, capture_output=True)
    return path


def run(args):
    with DesktopSession.from_arguments(args) as app:

        app.step = "1: the page shows the pipe microphone and Start"
        wait_for(lambda: app.option_labels("Microphone"), app, 60,
                 lambda labels: app.MIC_DESCRIPTION in labels)
        # The page's own script and style sheet ran under the content security
        # policy, and nothing on it failed.
        if app.js("return getComputedStyle(document.querySelector('.toolbar')).backgroundColor") != "rgb(33, 33, 35)":
            raise StepFailed(app, "the page's style sheet is not applied")
        if app.page_problems():
            raise StepFailed(app, "the page reports: %s" % app.page_problems())

        app.step = "1b: English for Chinese speech offers the model download; Cancel and Escape close the offer"
        app.choose("Spoken language", "zh")
        wait_for(lambda: app.option_labels("Translation"), app, 60, lambda labels: labels == ["English", "Off"])
        for close in ("Cancel", "Escape"):
            app.choose("Translation", "en")
            wait_for(app.dialog_open, app, 60, bool)
            if "Download Chinese → English?" not in app.js("return document.querySelector('dialog').innerText"):
                raise StepFailed(app, "the offer does not name the download")
            if close == "Cancel":
                app.press("Cancel")
            else:
                app.key(close)
            wait_for(app.dialog_open, app, 60, lambda shown: not shown)
            # Declining the download leaves translation off.
            if app.picker_label("Translation") != "Off ▾":
                raise StepFailed(app, "after %s the translation reads %r" % (close, app.picker_label("Translation")))
        app.choose("Spoken language", "en")
        app.choose("Translation", "zh")
        wait_for(lambda: app.picker_label("Translation"), app, 60, lambda label: label == "简体中文 ▾")

        app.press("Start")
        wait_for(lambda: app.button_text(), app, 60, lambda text: text == "Stop")

        app.step = "2: speech played into the default sink"
        wav = speech_wav(app.dir)

        app.step = "3: a Computer audio bubble reads \"hello world\" and gets its translation"
        # "Stop" shows before the lane's stream records: played again until heard.
        wait_for(lambda: (app.pulse.play(wav), app.bubbles("system"))[1], app, 180,
                 lambda rows: any(r["final"] and "hello world" in r["text"] for r in rows), interval=0.5)
        wait_for(lambda: app.bubbles("system"), app, 180,
                 lambda rows: any(r["final"] and "hello world" in r["text"] and r["translation"] for r in rows))

        app.step = "4: \"CC\" shows the floating panel above the main window"
        app.press_cc()
        panel = wait_for(app.panel_window, app, 60, lambda w: w is not None)
        wait_for(lambda: app.window_state(panel), app, 60,
                 lambda state: "_NET_WM_STATE_ABOVE" in state)
        wait_for(lambda: app.stacked_above(panel, app.main_window()), app, 60, bool)
        # Mapped and raised before it has painted: wait for a picture with content.
        wait_for(lambda: app.image_has_content(app.window_screenshot(panel)), app, 60, bool)

        app.step = "5: the pipe microphone gives a Microphone bubble on the right"
        before = len(app.bubbles("mic"))
        app.feed_mic(wav)
        wait_for(lambda: app.bubbles("mic"), app, 180,
                 lambda rows: len(rows) > before and rows[-1]["final"] and rows[-1]["right"])

        app.step = "6a: the captured sink goes away: Computer audio follows the new default output"
        app.pulse.unload_sink(app.pulse.SINKS[0].name)
        before = len(app.bubbles("system"))
        wait_for(lambda: app.pulse.default_sink(), app, 60, lambda name: name and name != app.pulse.SINKS[0].name)
        wait_for(lambda: (app.pulse.play(wav), app.bubbles("system"))[1], app, 180,
                 lambda rows: len(rows) > before and rows[-1]["final"], interval=0.5)

        app.step = "6b: no output left: Computer audio shows its failure, Microphone goes on"
        for sink in app.pulse.SINKS[1:]:
            app.pulse.unload_sink(sink.name)
        app.choose("Computer audio", "off")
        app.choose("Computer audio", "on")
        wait_for(lambda: app.status("system"), app, 60, bool)
        before = len(app.bubbles("mic"))
        app.feed_mic(wav)
        wait_for(lambda: app.bubbles("mic"), app, 180,
                 lambda rows: len(rows) > before and rows[-1]["final"])
        if app.status("mic"):
            raise StepFailed(app, "the Microphone lane shows a status: " + app.status("mic"))

        app.step = "7: Stop, close the window, the program exits 0 and leaves nothing behind"
        app.press("Stop")
        wait_for(lambda: app.button_text(), app, 60, lambda text: text == "Start")
        if app.page_problems():
            raise StepFailed(app, "the page reports: %s" % app.page_problems())
        app.close_and_check_clean_exit()
    print("1 passed, 0 failed")


def main():
    parser = argparse.ArgumentParser()
    DesktopSession.add_arguments(parser)
    args = parser.parse_args()
    return report(run, args)


if __name__ == "__main__":
    sys.exit(main())
