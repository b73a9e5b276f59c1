#!/usr/bin/python3
"""Writes a stand-in for the small speech model: its real dimensions (12
layers, width 768, 12 heads, 80 mels, the multilingual vocabulary) with
random weights, about 488 MB, for timing whisper.cpp without a download.
Its transcripts mean nothing."""
import argparse

import make_speech_model as fixture


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("output")
    p.add_argument("--seed", type=int, default=5)
    a = p.parse_args()
    fixture.STATE, fixture.HEADS, fixture.LAYERS = 768, 12, 12
    fixture.write_model(a.output, "random", [b" hello"], 0.0, a.seed)


if __name__ == "__main__":
    main()
