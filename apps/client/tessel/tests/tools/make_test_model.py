#!/usr/bin/python3
"""Writes a small ONNX sentence model for the engine's tests.

usage: make_test_model.py OUTPUT VARIANT [WIDTH] [VOCAB]

The model gathers a fixed pseudo-random table row per token id, zeroes the
rows of padding positions and adds 0.5 everywhere, so text positions and
padding positions are both recognisable. Variants break one part of the
contract at a time: "ok", "rank2", "renamed_output", "short_seq",
"double_batch", "int_output", "renamed_input".
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def build(variant, width, vocab):
    table = np.random.RandomState(1234).uniform(-1.0, 1.0, size=(vocab, width)).astype(np.float32)
    ids_name = "ids" if variant == "renamed_input" else "input_ids"
    inputs = [
        helper.make_tensor_value_info(ids_name, TensorProto.INT64, ["batch", "seq"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"]),
    ]
    inits = [
        numpy_helper.from_array(table, "emb_table"),
        numpy_helper.from_array(np.array([-1], dtype=np.int64), "unsq_axes"),
        numpy_helper.from_array(np.array([0.5], dtype=np.float32), "half"),
    ]
    nodes = [
        helper.make_node("Gather", ["emb_table", ids_name], ["gathered"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "unsq_axes"], ["mask_3d"]),
        helper.make_node("Mul", ["gathered", "mask_3d"], ["masked"]),
        helper.make_node("Add", ["masked", "half"], ["hidden"]),
    ]
    out_name = "pooled" if variant == "renamed_output" else "last_hidden_state"
    out_type = TensorProto.FLOAT
    out_shape = ["batch", "seq", width]
    if variant == "rank2":
        nodes.append(helper.make_node("ReduceMean", ["hidden"], [out_name], axes=[2], keepdims=0))
        out_shape = ["batch", "seq"]
    elif variant == "short_seq":
        inits += [
            numpy_helper.from_array(np.array([0], dtype=np.int64), "s_start"),
            numpy_helper.from_array(np.array([-1], dtype=np.int64), "s_end"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "s_axes"),
        ]
        nodes.append(helper.make_node("Slice", ["hidden", "s_start", "s_end", "s_axes"], [out_name]))
        out_shape = ["batch", "seq_short", width]
    elif variant == "double_batch":
        nodes.append(helper.make_node("Concat", ["hidden", "hidden"], [out_name], axis=0))
        out_shape = ["batch2", "seq", width]
    elif variant == "int_output":
        nodes.append(helper.make_node("Cast", ["hidden"], [out_name], to=TensorProto.INT64))
        out_type = TensorProto.INT64
    else:
        nodes.append(helper.make_node("Identity", ["hidden"], [out_name]))
    outputs = [helper.make_tensor_value_info(out_name, out_type, out_shape)]
    graph = helper.make_graph(nodes, "tessel_test_model", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def main():
    out, variant = sys.argv[1], sys.argv[2]
    width = int(sys.argv[3]) if len(sys.argv) > 3 else 768
    vocab = int(sys.argv[4]) if len(sys.argv) > 4 else 1024
    onnx.save(build(variant, width, vocab), out)


if __name__ == "__main__":
    main()
