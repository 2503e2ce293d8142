"""Writes a Whisper model in whisper.cpp's ggml file format with random weights.

It keeps the multilingual vocabulary size (51,865 tokens: whisper.cpp enables the language tokens
and language detection only for such a vocabulary) and the 30 s audio window, so whisper.cpp
loads and runs it like a real model; its words are noise.

Usage: make_whisper_model.py OUT.bin [tiny-test|tiny-brief|base]
  tiny-test  width 64, one layer each side, two heads (a few MB; for the tests)
  tiny-brief the same, but its decoder all but always says end-of-text, so a window is decoded
             in a few steps (tests that run the default decoding settings on speech)
  base       the dimensions of Whisper's base model (width 512, six layers, eight heads)
"""
import struct
import sys

import numpy as np

DIMS = {
    "tiny-test": dict(state=64, heads=2, layers=1),
    "tiny-brief": dict(state=64, heads=2, layers=1, brief=True),
    "base": dict(state=512, heads=8, layers=6),
}
N_VOCAB = 51865
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT_BINS = 201
TEXT_TOKENS = 50257  # the token texts in the file; whisper.cpp adds the special tokens after them
TOKEN_EOT = 50257  # end of text, the first special token of a multilingual vocabulary
TOKEN_BEG = 50364  # the first timestamp, <|0.00|>


def mel_filters():
    # Triangular filters over the 201 bins of Whisper's 400-point FFT (their shape does not
    # matter to a random model; whisper.cpp only needs the table).
    centers = np.linspace(0, N_FFT_BINS - 1, N_MELS + 2)
    bins = np.arange(N_FFT_BINS)[None, :]
    lo, mid, hi = centers[:-2, None], centers[1:-1, None], centers[2:, None]
    return np.maximum(0, np.minimum((bins - lo) / (mid - lo), (hi - bins) / (hi - mid))).astype(np.float32)


def tokens():
    for i in range(TEXT_TOKENS):
        yield bytes([i]) if i < 256 else b" w%d" % i


def tensors(state, layers, rng):
    def w(*shape):
        return (0.02 * rng.standard_normal(shape)).astype(np.float32)

    def ln(prefix):
        yield prefix + ".weight", np.ones(state, np.float32)
        yield prefix + ".bias", np.zeros(state, np.float32)

    def attention(prefix):
        yield prefix + ".query.weight", w(state, state)
        yield prefix + ".query.bias", w(state)
        yield prefix + ".key.weight", w(state, state)
        yield prefix + ".value.weight", w(state, state)
        yield prefix + ".value.bias", w(state)
        yield prefix + ".out.weight", w(state, state)
        yield prefix + ".out.bias", w(state)

    def mlp(prefix):
        yield prefix + ".mlp.0.weight", w(4 * state, state)
        yield prefix + ".mlp.0.bias", w(4 * state)
        yield prefix + ".mlp.2.weight", w(state, 4 * state)
        yield prefix + ".mlp.2.bias", w(state)
        yield from ln(prefix + ".mlp_ln")

    yield "encoder.positional_embedding", w(N_AUDIO_CTX, state)
    yield "encoder.conv1.weight", w(state, N_MELS, 3)
    yield "encoder.conv1.bias", w(state, 1)
    yield "encoder.conv2.weight", w(state, state, 3)
    yield "encoder.conv2.bias", w(state, 1)
    for i in range(layers):
        p = f"encoder.blocks.{i}"
        yield from attention(p + ".attn")
        yield from ln(p + ".attn_ln")
        yield from mlp(p)
    yield from ln("encoder.ln_post")

    yield "decoder.positional_embedding", w(N_TEXT_CTX, state)
    yield "decoder.token_embedding.weight", w(N_VOCAB, state)
    for i in range(layers):
        p = f"decoder.blocks.{i}"
        yield from attention(p + ".attn")
        yield from ln(p + ".attn_ln")
        yield from attention(p + ".cross_attn")
        yield from ln(p + ".cross_attn_ln")
        yield from mlp(p)
    yield from ln("decoder.ln")


# Kept in 32-bit floats: one-dimensional tensors, the convolution biases and the positional
# embeddings; everything else is written in 16-bit floats.
F32_NAMES = {"encoder.conv1.bias", "encoder.conv2.bias", "encoder.positional_embedding", "decoder.positional_embedding"}


def brief(name, data):
    """The decoder's last layer norm gives one fixed vector whatever the input, and the token
    embedding (which also scores the output) points end-of-text and the first timestamp along
    it: scores 16 and 12, the others' a few tenths. A window is then decoded as <|0.00|> (the
    library wants a timestamp first) and end-of-text, both likely enough that no fallback
    follows, and the window moves on by its whole length. (Another first timestamp would move
    it by that timestamp only, and a few seconds of audio would take dozens of windows.)"""
    direction = np.ones(data.shape[-1], np.float32)
    if name == "decoder.ln.weight":
        return np.zeros_like(data)
    if name == "decoder.ln.bias":
        return direction
    if name == "decoder.token_embedding.weight":
        data = data.copy()
        data[TOKEN_EOT] = 2 * direction / np.linalg.norm(direction)
        data[TOKEN_BEG] = 1.5 * direction / np.linalg.norm(direction)
    return data


def main():
    out = sys.argv[1]
    dims = DIMS[sys.argv[2] if len(sys.argv) > 2 else "tiny-test"]
    state, heads, layers = dims["state"], dims["heads"], dims["layers"]
    rng = np.random.default_rng(21)
    with open(out, "wb") as f:
        f.write(struct.pack("<i", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, state, heads, layers, N_TEXT_CTX, state, heads, layers,
                            N_MELS, 1))
        filters = mel_filters()
        f.write(struct.pack("<2i", *filters.shape))
        f.write(filters.astype("<f4").tobytes())
        f.write(struct.pack("<i", TEXT_TOKENS))
        for t in tokens():
            f.write(struct.pack("<i", len(t)))
            f.write(t)
        for name, data in tensors(state, layers, rng):
            if dims.get("brief"):
                data = brief(name, data)
            f32 = data.ndim < 2 or name in F32_NAMES
            data = data.astype("<f4" if f32 else "<f2")
            encoded = name.encode()
            f.write(struct.pack("<3i", data.ndim, len(encoded), 0 if f32 else 1))
            f.write(struct.pack("<%di" % data.ndim, *reversed(data.shape)))
            f.write(encoded)
            f.write(data.tobytes())


if __name__ == "__main__":
    main()
