"""Writes the tiny face models that the face tests load.

Usage: gen_face_models.py OUTDIR. Writes only into OUTDIR/faces-*/.

faces-detector/yunet_2023mar.onnx: consumes its input but always reports the
same planted anchors (see PLANTED); every other anchor scores 0.
faces-detector-short/: the same with kps_32 one anchor short.
faces-detector-missing/: the same without the obj_16 output.
faces-repairer/gfpgan_v1.4_fp16.onnx: output = -input.
faces-repairer-x4/: output = 4 * input, so most values leave [-1, 1].
faces-repairer-short/: output one column short of 512x512.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8
STRIDES = (8, 16, 32)
PER_ANCHOR = {"cls": 1, "obj": 1, "bbox": 4, "kps": 10}
# Outputs deliberately not in the decoding order: they are fetched by name.
OUTPUT_ORDER = [f"{kind}_{s}" for kind in ("kps", "bbox", "obj", "cls") for s in (32, 8, 16)]

# (stride, anchor, cls, obj, bbox dx dy dw dh, five landmark offsets)
PLANTED = [
    (8, 10 * 80 + 20, 1.0, 0.81, (0.5, 0.25, 0.0, 0.0),
     (-1.0, -1.0, 1.0, -1.0, 0.0, 0.5, -0.75, 1.5, 0.75, 1.5)),
    (32, 5 * 20 + 7, 0.75, 1.0, (0.0, 0.0, 0.0, 0.0),
     (-0.25, -0.25, 0.25, -0.25, 0.0, 0.0, -0.125, 0.25, 0.125, 0.25)),
    # Below the score threshold: never reported.
    (16, 0, 0.4, 1.0, (0.0, 0.0, 0.0, 0.0), (0.0,) * 10),
]


def save(model_dir, file_name, graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    os.makedirs(model_dir, exist_ok=True)
    onnx.save(model, os.path.join(model_dir, file_name))


def planted_arrays():
    arrays = {}
    for s in STRIDES:
        n = (640 // s) ** 2
        for kind, per in PER_ANCHOR.items():
            arrays[f"{kind}_{s}"] = np.zeros((1, n, per), dtype=np.float32)
    for s, j, cls, obj, bbox, kps in PLANTED:
        arrays[f"cls_{s}"][0, j, 0] = cls
        arrays[f"obj_{s}"][0, j, 0] = obj
        arrays[f"bbox_{s}"][0, j, :] = bbox
        arrays[f"kps_{s}"][0, j, :] = kps
    return arrays


def detector_graph(name, short=None, missing=None):
    arrays = planted_arrays()
    if short:
        arrays[short] = arrays[short][:, :-1, :]
    # zero = 0 * sum(input), added to every output so that the input is consumed.
    nodes = [
        helper.make_node("ReduceSum", ["input"], ["total"], keepdims=0),
        helper.make_node("Mul", ["total", "zero_f"], ["zero"]),
    ]
    inits = [numpy_helper.from_array(np.array(0, dtype=np.float32), "zero_f")]
    outputs = []
    for out in OUTPUT_ORDER:
        if out == missing:
            continue
        inits.append(numpy_helper.from_array(arrays[out], out + "_const"))
        nodes.append(helper.make_node("Add", [out + "_const", "zero"], [out]))
        outputs.append(helper.make_tensor_value_info(out, TensorProto.FLOAT, list(arrays[out].shape)))
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])
    return helper.make_graph(nodes, name, [inp], outputs, initializer=inits)


def repairer_graph(name, kind):
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 512, 512])
    inits = []
    if kind == "neg":
        nodes = [helper.make_node("Neg", ["input"], ["output"])]
        shape = [1, 3, 512, 512]
    elif kind == "x4":
        inits.append(numpy_helper.from_array(np.array(4, dtype=np.float32), "four"))
        nodes = [helper.make_node("Mul", ["input", "four"], ["output"])]
        shape = [1, 3, 512, 512]
    else:
        for n, v in (("starts", [0]), ("ends", [511]), ("axes", [3])):
            inits.append(numpy_helper.from_array(np.array(v, dtype=np.int64), n))
        nodes = [helper.make_node("Slice", ["input", "starts", "ends", "axes"], ["output"])]
        shape = [1, 3, 512, 511]
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, shape)
    return helper.make_graph(nodes, name, [inp], [out], initializer=inits)


def main():
    out = sys.argv[1]
    det = "yunet_2023mar.onnx"
    rep = "gfpgan_v1.4_fp16.onnx"
    save(os.path.join(out, "faces-detector"), det, detector_graph("faces_detector"))
    save(os.path.join(out, "faces-detector-short"), det, detector_graph("faces_detector_short", short="kps_32"))
    save(os.path.join(out, "faces-detector-missing"), det,
         detector_graph("faces_detector_missing", missing="obj_16"))
    save(os.path.join(out, "faces-repairer"), rep, repairer_graph("faces_repairer", "neg"))
    save(os.path.join(out, "faces-repairer-x4"), rep, repairer_graph("faces_repairer_x4", "x4"))
    save(os.path.join(out, "faces-repairer-short"), rep, repairer_graph("faces_repairer_short", "short"))


if __name__ == "__main__":
    main()
