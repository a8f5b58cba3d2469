#!/usr/bin/python3
"""Tiny stand-in colorizer and upscaler models with exactly known outputs.

Usage: gen_color_models.py OUTDIR. Writes only into OUTDIR/color-*/:
  color-colorizer/ddcolor_fp16.onnx   chroma planes a = x/4 - 64 + y/128,
                                      b = y/4 - 64 - x/128 (x column, y row)
  color-short/ddcolor_fp16.onnx       one 512x512 plane only (too few values)
  color-upscale/realesrgan_x4plus.onnx        nearest 4x of the input
  color-upscale/realesr_general_x4v3.onnx     1 - nearest 4x of the input
  color-overlap/realesr_general_x4v3.onnx     0.5 * nearest 4x + (tw/2048 + th/4096),
                                              so overlapping tiles disagree
  color-half/realesr_general_x4v3.onnx        nearest 2x only
  color-ramp/realesr_general_x4v3.onnx        0.5 * nearest 4x + r/4096, r the output
                                              row, so tiles stacked in rows disagree
  color-tall/realesr_general_x4v3.onnx        the same with 8 output rows per input
                                              row (columns still 4x)
  color-flat/realesr_general_x4v3.onnx        input flattened to two dimensions
  color-thin/realesr_general_x4v3.onnx        nearest 4x of the red plane only
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_value"))


def save(outdir, folder, file_name, nodes, input_shape, output_shape):
    graph = helper.make_graph(
        nodes,
        folder,
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, input_shape)],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, output_shape)],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path = os.path.join(outdir, folder)
    os.makedirs(path, exist_ok=True)
    onnx.save(model, os.path.join(path, file_name))


def colorizer(outdir, folder, planes):
    y, x = np.mgrid[0:512, 0:512].astype(np.float64)
    a = x / 4 - 64 + y / 128
    b = y / 4 - 64 - x / 128
    chroma = np.stack([a, b])[:planes].astype(np.float32)[None]
    nodes = [
        # 0 * input keeps the input consumed without changing the constant.
        const("zero", np.array(0.0, np.float32)),
        helper.make_node("Mul", ["input", "zero"], ["zeroed"]),
        const("starts", np.array([0], np.int64)),
        const("ends", np.array([planes], np.int64)),
        const("axes", np.array([1], np.int64)),
        helper.make_node("Slice", ["zeroed", "starts", "ends", "axes"], ["sliced"]),
        const("chroma", chroma),
        helper.make_node("Add", ["chroma", "sliced"], ["output"]),
    ]
    save(outdir, folder, "ddcolor_fp16.onnx", nodes, [1, 3, 512, 512], [1, planes, 512, 512])


def nearest(factor, src="input", out="up"):
    """factor: one for both axes, or (rows, columns)."""
    rows, cols = factor if isinstance(factor, tuple) else (factor, factor)
    return [
        const("scales_" + out, np.array([1, 1, rows, cols], np.float32)),
        helper.make_node(
            "Resize",
            [src, "", "scales_" + out],
            [out],
            mode="nearest",
            coordinate_transformation_mode="asymmetric",
            nearest_mode="floor",
        ),
    ]


DYNAMIC = [1, 3, "h", "w"]


def upscalers(outdir):
    save(outdir, "color-upscale", "realesrgan_x4plus.onnx",
         nearest(4, out="output"), DYNAMIC, [1, 3, "H", "W"])

    inverted = nearest(4) + [
        const("one", np.array(1.0, np.float32)),
        helper.make_node("Sub", ["one", "up"], ["output"]),
    ]
    save(outdir, "color-upscale", "realesr_general_x4v3.onnx", inverted, DYNAMIC, [1, 3, "H", "W"])

    def dim_over(index, divisor, out):
        return [
            helper.make_node("Shape", ["input"], [out + "_shape"]),
            const(out + "_index", np.array(index, np.int64)),
            helper.make_node("Gather", [out + "_shape", out + "_index"], [out + "_dim"], axis=0),
            helper.make_node("Cast", [out + "_dim"], [out + "_float"], to=TensorProto.FLOAT),
            const(out + "_divisor", np.array(divisor, np.float32)),
            helper.make_node("Div", [out + "_float", out + "_divisor"], [out]),
        ]

    overlap = nearest(4) + dim_over(3, 2048, "wterm") + dim_over(2, 4096, "hterm") + [
        helper.make_node("Add", ["wterm", "hterm"], ["tile_term"]),
        const("half", np.array(0.5, np.float32)),
        helper.make_node("Mul", ["up", "half"], ["halved"]),
        helper.make_node("Add", ["halved", "tile_term"], ["output"]),
    ]
    save(outdir, "color-overlap", "realesr_general_x4v3.onnx", overlap, DYNAMIC, [1, 3, "H", "W"])

    def row_ramp(factors):
        return nearest(factors) + [
            helper.make_node("Shape", ["up"], ["up_shape"]),
            const("row_axis", np.array(2, np.int64)),
            helper.make_node("Gather", ["up_shape", "row_axis"], ["rows"], axis=0),
            const("zero_row", np.array(0, np.int64)),
            const("row_step", np.array(1, np.int64)),
            helper.make_node("Range", ["zero_row", "rows", "row_step"], ["row_index"]),
            helper.make_node("Cast", ["row_index"], ["row_float"], to=TensorProto.FLOAT),
            const("ramp_divisor", np.array(4096, np.float32)),
            helper.make_node("Div", ["row_float", "ramp_divisor"], ["ramp_flat"]),
            const("ramp_shape", np.array([1, 1, -1, 1], np.int64)),
            helper.make_node("Reshape", ["ramp_flat", "ramp_shape"], ["ramp"]),
            const("half", np.array(0.5, np.float32)),
            helper.make_node("Mul", ["up", "half"], ["halved"]),
            helper.make_node("Add", ["halved", "ramp"], ["output"]),
        ]

    save(outdir, "color-ramp", "realesr_general_x4v3.onnx", row_ramp(4), DYNAMIC, [1, 3, "H", "W"])
    save(outdir, "color-tall", "realesr_general_x4v3.onnx", row_ramp((8, 4)), DYNAMIC,
         [1, 3, "H", "W"])

    save(outdir, "color-half", "realesr_general_x4v3.onnx",
         nearest(2, out="output"), DYNAMIC, [1, 3, "H", "W"])

    save(outdir, "color-flat", "realesr_general_x4v3.onnx",
         [helper.make_node("Flatten", ["input"], ["output"], axis=1)], DYNAMIC, [1, "n"])

    thin = nearest(4) + [
        const("starts", np.array([0], np.int64)),
        const("ends", np.array([1], np.int64)),
        const("axes", np.array([1], np.int64)),
        helper.make_node("Slice", ["up", "starts", "ends", "axes"], ["output"]),
    ]
    save(outdir, "color-thin", "realesr_general_x4v3.onnx", thin, DYNAMIC, [1, 1, "H", "W"])


def main():
    outdir = sys.argv[1]
    colorizer(outdir, "color-colorizer", 2)
    colorizer(outdir, "color-short", 1)
    upscalers(outdir)


if __name__ == "__main__":
    main()
