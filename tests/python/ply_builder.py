"""A small PLY writer for test fixtures.

A file is its header lines, each ended by a line feed (or by the given line
end), followed by raw record bytes. Header lines may be str (encoded as UTF-8)
or bytes (written as they are, for malformed headers). Nothing is checked: the
tests need files that are wrong on purpose.
"""

import struct
from pathlib import Path

# Struct codes of the PLY property types, little-endian.
TYPE_CODES = {
    "char": "b", "int8": "b",
    "uchar": "B", "uint8": "B",
    "short": "h", "int16": "h",
    "ushort": "H", "uint16": "H",
    "int": "i", "int32": "i",
    "uint": "I", "uint32": "I",
    "float": "f", "float32": "f",
    "double": "d", "float64": "d",
}

XYZ = (("float", "x"), ("float", "y"), ("float", "z"))

# The properties of a typical Gaussian-splat scene.
SPLAT_PROPERTIES = (
    XYZ
    + (("float", "nx"), ("float", "ny"), ("float", "nz"))
    + tuple(("float", f"f_dc_{i}") for i in range(3))
    + tuple(("float", f"f_rest_{i}") for i in range(9))
    + (("float", "opacity"),)
    + tuple(("float", f"scale_{i}") for i in range(3))
    + tuple(("float", f"rot_{i}") for i in range(4))
)


def header_bytes(lines, line_end=b"\n"):
    """The header: every line followed by line_end."""
    out = bytearray()
    for line in lines:
        out += line.encode("utf-8") if isinstance(line, str) else line
        out += line_end
    return bytes(out)


def vertex_header(count, properties=XYZ, comments=(), extra_lines=()):
    """Header lines of a binary little-endian file with one vertex element;
    extra_lines come after the vertex properties, before "end_header"."""
    lines = ["ply", "format binary_little_endian 1.0"]
    lines += [f"comment {c}" for c in comments]
    lines.append(f"element vertex {count}")
    lines += [f"property {t} {n}" for t, n in properties]
    lines += list(extra_lines)
    lines.append("end_header")
    return lines


def record_format(properties):
    return "<" + "".join(TYPE_CODES[t] for t, _ in properties)


def pack_records(properties, rows):
    """Packs rows (sequences of values in property order) as records."""
    fmt = struct.Struct(record_format(properties))
    return b"".join(fmt.pack(*row) for row in rows)


def write_ply(path, header_lines, records=b"", line_end=b"\n"):
    """Writes header lines and record bytes to path; returns the path."""
    path = Path(path)
    path.write_bytes(header_bytes(header_lines, line_end) + records)
    return path


def write_vertex_ply(path, properties, rows, comments=()):
    """A well-formed binary file of the given vertex rows."""
    return write_ply(path, vertex_header(len(rows), properties, comments),
                     pack_records(properties, rows))
