"""Audio and the Parakeet log-mel features expected for it, computed here with numpy in double
precision from the front end's definition (pre-emphasis 0.97; 256 zeros of padding on each side;
frames every 160 samples, a 400-point symmetric Hann window at the start of a 512-point FFT;
power spectrum; 128 Slaney mel bands with area normalisation; log(v + 2^-24); each band
normalised over time with the sample standard deviation plus 1e-5).

Usage: make_feature_fixtures.py OUTDIR
Writes, as little-endian float32: NAME.f32 (16 kHz samples) and NAME.features.f32 (frames x 128,
row-major) for NAME in tone (1 s at 440 Hz with faint noise), speech (espeak-ng, resampled by
sox) and short (100 samples: one frame, not normalised).
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

SR = 16000
N_FFT = 512
HOP = 160
WIN = 400
BANDS = 128


def hz_to_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    f_sp = 200.0 / 3
    mel = hz / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(hz >= min_log_hz, min_log_mel + np.log(np.maximum(hz, 1e-10) / min_log_hz) / logstep, mel)


def mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(mel >= min_log_mel, min_log_hz * np.exp(logstep * (mel - min_log_mel)), f_sp * mel)


def filterbank():
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SR / 2), BANDS + 2))
    freqs = np.fft.rfftfreq(N_FFT, 1.0 / SR)
    diff = np.diff(edges)
    ramps = edges[:, None] - freqs[None, :]
    lower = -ramps[:-2] / diff[:-1, None]
    upper = ramps[2:] / diff[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    return weights * (2.0 / (edges[2:] - edges[:-2]))[:, None]


def features(samples):
    x = samples.astype(np.float64)
    y = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
    padded = np.pad(y, (N_FFT // 2, N_FFT // 2))
    frames = (len(padded) - N_FFT) // HOP + 1
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(WIN) / (WIN - 1))
    buf = np.zeros((frames, N_FFT))
    for t in range(frames):
        buf[t, :WIN] = padded[t * HOP:t * HOP + WIN] * window
    power = np.abs(np.fft.rfft(buf, axis=1)) ** 2
    logmel = np.log(power @ filterbank().T + 2.0 ** -24)
    if frames >= 2:
        logmel = (logmel - logmel.mean(axis=0)) / (logmel.std(axis=0, ddof=1) + 1e-5)
    return logmel


def speech():
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.wav")
        out = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-s", "160", "-w", raw,
                        "The meeting starts at nine thirty on page twelve."], check=True)
        subprocess.run(["sox", raw, "-r", str(SR), "-c", "1", "-b", "16", out], check=True)
        with wave.open(out) as w:
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return (pcm.astype(np.float32) / 32768.0).astype(np.float32)


def tone():
    t = np.arange(SR) / SR
    rng = np.random.default_rng(7)
    return (0.5 * np.sin(2 * np.pi * 440 * t) + 1e-3 * rng.standard_normal(SR)).astype(np.float32)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(3)
    for name, samples in (("tone", tone()), ("speech", speech()),
                          ("short", (0.1 * rng.standard_normal(100)).astype(np.float32))):
        samples.astype("<f4").tofile(os.path.join(out, name + ".f32"))
        features(samples).astype("<f4").tofile(os.path.join(out, name + ".features.f32"))


if __name__ == "__main__":
    main()
