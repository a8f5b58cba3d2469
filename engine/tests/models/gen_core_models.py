"""Writes the tiny models that the engine core tests load.

Usage: gen_core_models.py OUTDIR. Writes only into OUTDIR/core-*/.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8


def save(model_dir, file_name, graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    os.makedirs(model_dir, exist_ok=True)
    onnx.save(model, os.path.join(model_dir, file_name))


def image_input(height="height", width="width"):
    return helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, height, width])


def upscaler_graph():
    """input [1,3,H,W] -> output [1,3,4H,4W], each pixel repeated 4x4."""
    scales = numpy_helper.from_array(np.array([1, 1, 4, 4], dtype=np.float32), "scales")
    node = helper.make_node("Resize", ["input", "", "scales"], ["output"], mode="nearest",
                            coordinate_transformation_mode="asymmetric", nearest_mode="floor")
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, "out_height", "out_width"])
    return helper.make_graph([node], "core_upscale", [image_input()], [out], initializer=[scales])


def identity_graph():
    node = helper.make_node("Identity", ["input"], ["output"])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, "height", "width"])
    return helper.make_graph([node], "core_identity", [image_input()], [out])


def f16_graph():
    """First output float16, second the same values as float32."""
    nodes = [
        helper.make_node("Cast", ["input"], ["half"], to=TensorProto.FLOAT16),
        helper.make_node("Identity", ["input"], ["output"]),
    ]
    outs = [
        helper.make_tensor_value_info("half", TensorProto.FLOAT16, [1, 3, "height", "width"]),
        helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, "height", "width"]),
    ]
    return helper.make_graph(nodes, "core_f16", [image_input()], outs)


def multi_graph():
    """Outputs in a fixed order that is not the order of their names:
    zeta = 2x, alpha = x + 1, seq = [x] (not a tensor), mid = -x."""
    two = numpy_helper.from_array(np.array(2, dtype=np.float32), "two")
    one = numpy_helper.from_array(np.array(1, dtype=np.float32), "one")
    nodes = [
        helper.make_node("Mul", ["input", "two"], ["zeta"]),
        helper.make_node("Add", ["input", "one"], ["alpha"]),
        helper.make_node("SequenceConstruct", ["input"], ["seq"]),
        helper.make_node("Neg", ["input"], ["mid"]),
    ]
    shape = [1, 3, 2, 2]
    outs = [
        helper.make_tensor_value_info("zeta", TensorProto.FLOAT, shape),
        helper.make_tensor_value_info("alpha", TensorProto.FLOAT, shape),
        helper.make_tensor_sequence_value_info("seq", TensorProto.FLOAT, shape),
        helper.make_tensor_value_info("mid", TensorProto.FLOAT, shape),
    ]
    return helper.make_graph(nodes, "core_multi", [image_input(2, 2)], outs, initializer=[two, one])


ALL_FILES = [
    "yunet_2023mar.onnx",
    "gfpgan_v1.4_fp16.onnx",
    "ddcolor_fp16.onnx",
    "realesrgan_x4plus.onnx",
    "realesr_general_x4v3.onnx",
]


def main():
    out = sys.argv[1]
    for name in ("realesrgan_x4plus.onnx", "realesr_general_x4v3.onnx"):
        save(os.path.join(out, "core-upscale"), name, upscaler_graph())
    # One loadable file under every kind's name.
    for name in ALL_FILES:
        save(os.path.join(out, "core-all"), name, identity_graph())
    save(os.path.join(out, "core-f16"), "realesrgan_x4plus.onnx", f16_graph())
    save(os.path.join(out, "core-multi"), "realesrgan_x4plus.onnx", multi_graph())


if __name__ == "__main__":
    main()
