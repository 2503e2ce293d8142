"""Writes small speaker-segmentation networks whose frame scores the test chooses.

Both have the real interface: one input "input_values" (1, 1, n) float; the first also the real
output "logits" (1, F, 7) float. The network cuts the samples into frames of 160 (n must be a
multiple of 160, so F = n / 160) and gives each frame's first seven samples as its seven class
scores, so a test writes the scores it wants into the samples. The second network gives the same
values under the output name "scores".

Beside them, in OUTDIR/misfits/, networks that differ from the interface in one way each, for the
build's interface check (tools/check_segmentation_model): an input of rank 2, two inputs, an
integer input, "logits" of five values per frame, and "logits" of rank 2.

Usage: make_segmentation_models.py OUTDIR   (writes OUTDIR/segmentation.onnx,
OUTDIR/segmentation_no_logits.onnx and OUTDIR/misfits/*.onnx)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto as T, helper, numpy_helper

FRAME = 160
INPUT_SHAPE = ["batch_size", "num_channels", "num_samples"]


def network(path, output="logits", input_type=T.FLOAT, input_shape=INPUT_SHAPE, width=7, flat=False,
            extra_input=False):
    """The frame-score network; the arguments change one part of its interface."""
    frame_shape = [-1, FRAME] if flat else [1, -1, FRAME]
    consts = [
        numpy_helper.from_array(np.array(frame_shape, dtype=np.int64), "frame_shape"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "first"),
        numpy_helper.from_array(np.array([width], dtype=np.int64), "width"),
        numpy_helper.from_array(np.array([len(frame_shape) - 1], dtype=np.int64), "axis"),
    ]
    samples = "input_values"
    nodes = []
    if input_type != T.FLOAT:
        nodes.append(helper.make_node("Cast", ["input_values"], ["samples"], to=T.FLOAT))
        samples = "samples"
    nodes += [
        helper.make_node("Reshape", [samples, "frame_shape"], ["frames"]),
        helper.make_node("Slice", ["frames", "first", "width", "axis"], [output]),
    ]
    inputs = [helper.make_tensor_value_info("input_values", input_type, input_shape)]
    if extra_input:
        inputs.append(helper.make_tensor_value_info("state", T.FLOAT, [2, 1, 64]))
    output_shape = ["num_frames", width] if flat else ["batch_size", "num_frames", width]
    graph = helper.make_graph(
        nodes,
        "main_graph",
        inputs,
        [helper.make_tensor_value_info(output, T.FLOAT, output_shape)],
        initializer=consts,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="pytorch")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out = sys.argv[1]
    misfits = os.path.join(out, "misfits")
    os.makedirs(misfits, exist_ok=True)
    network(os.path.join(out, "segmentation.onnx"))
    network(os.path.join(out, "segmentation_no_logits.onnx"), output="scores")
    network(os.path.join(misfits, "input_rank_2.onnx"), input_shape=["batch_size", "num_samples"])
    network(os.path.join(misfits, "two_inputs.onnx"), extra_input=True)
    network(os.path.join(misfits, "integer_input.onnx"), input_type=T.INT64)
    network(os.path.join(misfits, "logits_width_5.onnx"), width=5)
    network(os.path.join(misfits, "logits_rank_2.onnx"), flat=True)


if __name__ == "__main__":
    main()
