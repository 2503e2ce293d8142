"""Writes small speaker-segmentation networks whose frame scores the test chooses.

Both have the real interface: one input "input_values" (1, 1, n) float; the first also the real
output "logits" (1, F, 7) float. The network cuts the samples into frames of 160 (n must be a
multiple of 160, so F = n / 160) and gives each frame's first seven samples as its seven class
scores, so a test writes the scores it wants into the samples. The second network gives the same
values under the output name "scores".

Usage: make_segmentation_models.py OUTDIR   (writes OUTDIR/segmentation.onnx and
OUTDIR/segmentation_no_logits.onnx)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto as T, helper, numpy_helper

FRAME = 160


def network(path, output):
    consts = [
        numpy_helper.from_array(np.array([1, -1, FRAME], dtype=np.int64), "frame_shape"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "first"),
        numpy_helper.from_array(np.array([7], dtype=np.int64), "seven"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "axis"),
    ]
    nodes = [
        helper.make_node("Reshape", ["input_values", "frame_shape"], ["frames"]),
        helper.make_node("Slice", ["frames", "first", "seven", "axis"], [output]),
    ]
    graph = helper.make_graph(
        nodes,
        "main_graph",
        [helper.make_tensor_value_info("input_values", T.FLOAT, ["batch_size", "num_channels", "num_samples"])],
        [helper.make_tensor_value_info(output, T.FLOAT, ["batch_size", "num_frames", 7])],
        initializer=consts,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="pytorch")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    network(os.path.join(out, "segmentation.onnx"), "logits")
    network(os.path.join(out, "segmentation_no_logits.onnx"), "scores")


if __name__ == "__main__":
    main()
