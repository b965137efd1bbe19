"""The same job as OrthoCells(path).extract_all_cells(cells), done with numpy.

A structured np.fromfile of the vertex block, one boolean mask per cell
(closed bounds, compared as 64-bit floats), and for every non-empty cell the
header with its new vertex count followed by the selected records. Only the
header forms that the benchmark writes are handled (one vertex element of
scalar properties).
"""

import numpy as np

TYPES = {"char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1",
         "short": "<i2", "int16": "<i2", "ushort": "<u2", "uint16": "<u2",
         "int": "<i4", "int32": "<i4", "uint": "<u4", "uint32": "<u4",
         "float": "<f4", "float32": "<f4", "double": "<f8", "float64": "<f8"}


def read_header(path):
    lines, size = [], 0
    with open(path, "rb") as f:
        for raw in f:
            size += len(raw)
            line = raw.decode("utf-8").strip()
            lines.append(line)
            if line == "end_header":
                break
    count, fields = 0, []
    for line in lines:
        words = line.split()
        if line.startswith("element vertex "):
            count = int(words[2])
        elif line.startswith("property ") and len(words) >= 3:
            fields.append((words[2], TYPES[words[1]]))
    return lines, size, count, np.dtype(fields)


def header_text(lines, count):
    out = []
    for line in lines:
        out.append(f"element vertex {count}" if line.startswith("element vertex ") else line)
    return ("\n".join(out) + "\n").encode("utf-8")


def extract_all_cells(path, cells):
    lines, header_size, count, dtype = read_header(path)
    data = np.fromfile(path, dtype=dtype, count=count, offset=header_size)
    x = data["x"].astype(np.float64)
    y = data["y"].astype(np.float64)
    for x_min, x_max, y_min, y_max, output_path in cells:
        mask = (x >= x_min) & (x <= x_max) & (y >= y_min) & (y <= y_max)
        selected = data[mask]
        if len(selected) == 0:
            continue
        with open(output_path, "wb") as f:
            f.write(header_text(lines, len(selected)))
            selected.tofile(f)
