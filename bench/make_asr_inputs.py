"""Inputs of asr_bench: 60 s of espeak-ng speech at 16 kHz (little-endian float32) and a
Whisper model of the base model's dimensions with random weights.

Usage: make_asr_inputs.py OUTDIR
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TEXT = ("Good morning everyone. Let us start with the budget for the next quarter. "
        "The numbers on page twelve show that travel costs went down, while hardware went up. "
        "Anna will send the updated sheet by Friday, and we meet again next week at nine thirty. ")


def speech(seconds):
    with tempfile.TemporaryDirectory() as tmp:
        raw, out = os.path.join(tmp, "raw.wav"), os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, TEXT * 4], check=True)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", out], check=True)
        with wave.open(out) as w:
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
    reps = int(np.ceil(seconds * 16000 / len(pcm)))
    return np.tile(pcm, reps)[: seconds * 16000]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    speech(60).astype("<f4").tofile(os.path.join(out, "speech-60s.f32"))
    subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "transcriber", "make_whisper_model.py"),
                    os.path.join(out, "ggml-base-random.bin"), "base"], check=True)


if __name__ == "__main__":
    main()
