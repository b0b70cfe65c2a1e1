#!/usr/bin/python3
"""Independent check of a safetensors file, with the standard library only.

Prints one line per tensor in data order: name, dtype, shape, byte count.
Exits with status 1 and a message when the file breaks the format: header
length, JSON header, padding, offsets that do not tile the data area, or a
byte count that does not fit the dtype and shape.
"""
import json
import struct
import sys

SIZES = {"F32": 4, "F16": 2, "BF16": 2, "F64": 8, "I64": 8, "I32": 4, "U8": 1, "I8": 1, "BOOL": 1}


def main(path):
    data = open(path, "rb").read()
    if len(data) < 8:
        sys.exit("file too short")
    (n,) = struct.unpack("<Q", data[:8])
    if 8 + n > len(data):
        sys.exit("header length beyond the file")
    raw = data[8 : 8 + n]
    if n % 8 != 0:
        sys.exit("header not padded to 8 bytes")
    text = raw.decode("utf-8")
    if text != text.rstrip(" ") + " " * (len(text) - len(text.rstrip(" "))):
        sys.exit("bad padding")
    header = json.loads(text)
    body = len(data) - 8 - n
    entries = []
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        count = 1
        for d in info["shape"]:
            count *= d
        if count * SIZES[info["dtype"]] != end - begin:
            sys.exit(f"{name}: {end - begin} bytes do not fit {info['dtype']} {info['shape']}")
        entries.append((begin, end, name, info))
    entries.sort()
    at = 0
    for begin, end, name, info in entries:
        if begin != at:
            sys.exit(f"{name}: gap or overlap at {at}")
        at = end
    if at != body:
        sys.exit(f"data area has {body} bytes, tensors cover {at}")
    order = list(k for k in header.keys() if k != "__metadata__")
    print("header-order " + ",".join(order))
    for begin, end, name, info in entries:
        print(f"{name} {info['dtype']} {info['shape']} {end - begin}")


if __name__ == "__main__":
    main(sys.argv[1])
