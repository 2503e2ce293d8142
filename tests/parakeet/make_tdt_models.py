"""Writes a small Parakeet TDT model folder whose decoding is known in advance.

The networks have the real input and output names, types and ranks:
  encoder        audio_signal (1, 128, T) float, length (1) int64
                 -> outputs (1, 2, T) float, encoded_lengths (1) int64
  decoder_joint  encoder_outputs (1, 2, 1) float, targets (1, 1) int32, target_length (1) int32,
                 input_states_1 / input_states_2 (2, 1, 640) float
                 -> outputs (1, 1, 1, V + DURATIONS) float, output_states_1 / _2 (2, 1, 640) float

The encoder writes each frame's index into channel 0 (channel 1 is the frame's mean feature).
The decoder-joint network looks its scores up in a table by (frame index, emitted-token count,
last token): the count comes from the states, which it raises by one on every call (so they grow
only where the decoder keeps them, after a token), state 1 read at its first element and state 2
at its last. Every step off the planned path scores the token "WRONG".

A third folder, tdt_words, reads any audio as "the page" (for tests that run the whole program on
speech and look for one line per utterance).

Usage: make_tdt_models.py OUTDIR   (writes OUTDIR/tdt/, OUTDIR/tdt_bad_state/ and OUTDIR/tdt_words/)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto as T, helper, numpy_helper

VOCAB = ["<unk>", "\u2581the", "\u2581page", "1", "2", "\u2581a", "4", "<pad>", "\u2581WRONG", "s", "\u2581na", "<blk>"]
V = len(VOCAB)
BLANK = V - 1
DURATIONS = 16
FRAMES = 24        # frame indices the table covers
SUMS = 40          # state 1 + state 2 (twice the emitted count) the table covers
STATE = [2, 1, 640]

# The planned decoding, step by step: (frame, emitted so far, last token) -> (token, duration).
# With 3040 samples (20 feature frames) it emits "the page 1 2 <pad> a 4" and ten "s", and reads
# "the page 12 a 4ssssssssss".
PLAN = [
    (0, 0, BLANK, 1, 0),   # "the", stay on frame 0
    (0, 1, 1, 2, 0),       # "page"
    (0, 2, 2, 3, 1),       # "1", next frame
    (1, 3, 3, 4, 0),       # "2"
    (1, 4, 4, BLANK, 3),   # blank with duration 3: frame 4, states unchanged
    (4, 4, 4, 7, 0),       # "<pad>" (kept as a token, left out of the text)
    (4, 5, 7, 5, 0),       # "a"
    (4, 6, 5, 6, 1),       # "4"
    (5, 7, 6, BLANK, 0),   # blank, duration 0: next frame
] + [
    (6, 7 + i, 6 if i == 0 else 9, 9, 0) for i in range(10)  # "s" ten times, then the cap moves on
] + [
    (7, 17, 9, BLANK, 13),  # blank with duration 13: past the last frame
]


def scores(token, duration):
    row = np.zeros(V + DURATIONS, dtype=np.float32)
    row[token] = 10.0
    row[V + duration] = 10.0
    return row


# The words variant: any audio reads "the page". Both words on the first frame, then blanks of
# duration 1 to the end, whatever the frame.
WORDS_PLAN = [
    (0, 0, BLANK, 1, 0),   # "the"
    (0, 1, 1, 2, 0),       # "page"
]


def table(words=False):
    if words:
        rows = np.tile(scores(BLANK, 1), (SUMS * FRAMES * V, 1))
        plan = WORDS_PLAN
    else:
        rows = np.tile(scores(VOCAB.index("\u2581WRONG"), 1), (SUMS * FRAMES * V, 1))
        plan = PLAN
    for frame, count, last, token, duration in plan:
        rows[(2 * count * FRAMES + frame) * V + last] = scores(token, duration)
    return rows


def const(name, value, dtype):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.array(value, dtype=dtype), name))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(path):
    nodes = [
        helper.make_node("Shape", ["audio_signal"], ["shape"]),
        const("two", 2, np.int64),
        helper.make_node("Gather", ["shape", "two"], ["frames"], axis=0),
        const("zero", 0, np.int64),
        const("one", 1, np.int64),
        helper.make_node("Range", ["zero", "frames", "one"], ["index"]),
        helper.make_node("Cast", ["index"], ["index_f"], to=T.FLOAT),
        const("axes01", [0, 1], np.int64),
        helper.make_node("Unsqueeze", ["index_f", "axes01"], ["ramp"]),
        helper.make_node("ReduceMean", ["audio_signal"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("Concat", ["ramp", "mean"], ["outputs"], axis=1),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", T.FLOAT, [1, 128, "T"]),
         helper.make_tensor_value_info("length", T.INT64, [1])],
        [helper.make_tensor_value_info("outputs", T.FLOAT, [1, 2, "T"]),
         helper.make_tensor_value_info("encoded_lengths", T.INT64, [1])])
    save(graph, path)


def decoder_joint(path, bad_state=False, words=False):
    rows = table(words)
    nodes = [
        helper.make_node("Constant", [], ["table"], value=numpy_helper.from_array(rows, "table")),
        # frame index from encoder channel 0
        const("starts0", [0, 0, 0], np.int64), const("ends1", [1, 1, 1], np.int64),
        helper.make_node("Slice", ["encoder_outputs", "starts0", "ends1"], ["frame3"]),
        helper.make_node("Cast", ["frame3"], ["frame_i"], to=T.INT64),
        # emitted count: state 1's first element plus state 2's last one
        helper.make_node("Slice", ["input_states_1", "starts0", "ends1"], ["s1"]),
        const("starts_last", [1, 0, 639], np.int64), const("ends_last", [2, 1, 640], np.int64),
        helper.make_node("Slice", ["input_states_2", "starts_last", "ends_last"], ["s2"]),
        helper.make_node("Add", ["s1", "s2"], ["sum_f"]),
        helper.make_node("Cast", ["sum_f"], ["sum_i"], to=T.INT64),
        helper.make_node("Cast", ["targets"], ["last_i"], to=T.INT64),
        const("shape1", [1], np.int64),
        helper.make_node("Reshape", ["frame_i", "shape1"], ["frame"]),
        helper.make_node("Reshape", ["sum_i", "shape1"], ["sum"]),
        helper.make_node("Reshape", ["last_i", "shape1"], ["last"]),
        const("frames_c", [FRAMES], np.int64), const("vocab_c", [V], np.int64),
        helper.make_node("Mul", ["sum", "frames_c"], ["k1"]),
        helper.make_node("Add", ["k1", "frame"], ["k2"]),
        helper.make_node("Mul", ["k2", "vocab_c"], ["k3"]),
        helper.make_node("Add", ["k3", "last"], ["k4"]),
        const("kmin", [0], np.int64), const("kmax", [rows.shape[0] - 1], np.int64),
        helper.make_node("Max", ["k4", "kmin"], ["k5"]),
        helper.make_node("Min", ["k5", "kmax"], ["key"]),
        helper.make_node("Gather", ["table", "key"], ["row"], axis=0),
        const("out_shape", [1, 1, 1, V + DURATIONS], np.int64),
        helper.make_node("Reshape", ["row", "out_shape"], ["outputs"]),
        const("one_f", 1.0, np.float32),
        helper.make_node("Add", ["input_states_1", "one_f"], ["next1"]),
        helper.make_node("Add", ["input_states_2", "one_f"], ["output_states_2"]),
    ]
    if bad_state:
        # A state output of four dimensions whose first three do not hold its values.
        nodes.append(helper.make_node("Concat", ["next1", "next1"], ["next1_wide"], axis=2))
        nodes.append(const("wide", [2, 1, 640, 2], np.int64))
        nodes.append(helper.make_node("Reshape", ["next1_wide", "wide"], ["output_states_1"]))
        state1_shape = [2, 1, 640, 2]
    else:
        nodes.append(helper.make_node("Identity", ["next1"], ["output_states_1"]))
        state1_shape = STATE
    graph = helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", T.FLOAT, [1, 2, 1]),
         helper.make_tensor_value_info("targets", T.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", T.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", T.FLOAT, STATE),
         helper.make_tensor_value_info("input_states_2", T.FLOAT, STATE)],
        [helper.make_tensor_value_info("outputs", T.FLOAT, [1, 1, 1, V + DURATIONS]),
         helper.make_tensor_value_info("output_states_1", T.FLOAT, state1_shape),
         helper.make_tensor_value_info("output_states_2", T.FLOAT, STATE)])
    save(graph, path)


def folder(path, bad_state=False, words=False):
    os.makedirs(path, exist_ok=True)
    # The names of the catalogued model's files.
    encoder(os.path.join(path, "encoder-model.int8.onnx"))
    decoder_joint(os.path.join(path, "decoder_joint-model.int8.onnx"), bad_state, words)
    with open(os.path.join(path, "vocab.txt"), "w", encoding="utf-8") as f:
        for i, token in enumerate(VOCAB):
            f.write(f"{token} {i}\n")


def main():
    out = sys.argv[1]
    folder(os.path.join(out, "tdt"))
    folder(os.path.join(out, "tdt_bad_state"), bad_state=True)
    folder(os.path.join(out, "tdt_words"), words=True)


if __name__ == "__main__":
    main()
