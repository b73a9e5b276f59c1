#!/usr/bin/env python3
"""The program's first run without its speech model, as a user meets it.

The same private desktop as program_e2e.py, but the program's layout lacks
"ggml-small.bin" (what a first `./run` leaves when it could not fetch the
models). Start must end in the failure shown on both lanes, with the page
ready to start again, not in "Listening" for ever.

    no_speech_model_e2e.py --program P --translator DIR --runtime LIB
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))

from desktop_session import DesktopSession, StepFailed, report, wait_for  # noqa: E402

FAILED = "Local inference failed. Check the installed models or reinstall."


def run(args):
    with DesktopSession(args.program, None, args.translator, args.runtime) as app:
        app.step = "1: the page is ready with the pipe microphone"
        wait_for(lambda: app.option_labels("Microphone"), app, 60,
                 lambda labels: app.MIC_DESCRIPTION in labels)

        app.step = "2: Start shows the failure on both lanes and returns to Start"
        app.press("Start")
        wait_for(lambda: (app.status("system"), app.status("mic")), app, 60,
                 lambda shown: shown == (FAILED, FAILED))
        wait_for(app.button_text, app, 60, lambda text: text == "Start")
        indicator = app.js("return document.querySelector('.indicator').textContent")
        if indicator != "Ready":
            raise StepFailed(app, "the indicator reads %r" % indicator)
        if "could not be loaded" not in app.program_stderr():
            raise StepFailed(app, "standard error does not say why")
        if app.page_problems():
            raise StepFailed(app, "the page reports: %s" % app.page_problems())

        app.step = "3: close the window, the program exits 0 and leaves nothing behind"
        app.close_and_check_clean_exit()
    print("1 passed, 0 failed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--translator", required=True, help="directory of the translation model")
    parser.add_argument("--runtime", required=True, help="the ONNX Runtime library")
    args = parser.parse_args()
    return report(run, args)


if __name__ == "__main__":
    sys.exit(main())
