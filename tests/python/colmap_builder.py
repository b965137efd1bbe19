"""COLMAP binary models from plain records, and a plain reader to check them.

The three files of a sparse model (cameras.bin, images.bin, points3D.bin) are
each a little-endian unsigned 64-bit count followed by that many records.
This module writes them field by field from the records below, independently
of the module under test, and reads them back into the same records.
"""

import struct
from dataclasses import dataclass, field
from pathlib import Path

NO_POINT3D = 2**64 - 1

# Parameters of the camera models 0 to 5.
CAMERA_MODEL_PARAMS = {0: 3, 1: 4, 2: 4, 3: 5, 4: 8, 5: 8}


@dataclass
class Camera:
    camera_id: int
    model_id: int = 1
    width: int = 640
    height: int = 480
    params: list = None  # defaults to as many values as the model has

    def __post_init__(self):
        if self.params is None:
            n = CAMERA_MODEL_PARAMS.get(self.model_id, 0)
            self.params = [100.0 * self.camera_id + i + 0.5 for i in range(n)]


@dataclass
class Image:
    image_id: int
    camera_id: int
    qvec: tuple = (1.0, 0.0, 0.0, 0.0)  # w, x, y, z
    tvec: tuple = (0.0, 0.0, 0.0)
    name: object = None  # str, or bytes written as they are
    points2d: list = field(default_factory=list)  # (x, y, point3d_id)

    def __post_init__(self):
        if self.name is None:
            self.name = f"image_{self.image_id}.jpg"


@dataclass
class Point3D:
    point3d_id: int
    xyz: tuple
    rgb: tuple = (10, 20, 30)
    error: float = 0.25
    track: list = field(default_factory=list)  # (image_id, point2d_idx)


def image_at(image_id, camera_id, x, y, z, points2d=()):
    """An image with the identity rotation whose camera centre is (x, y, z)."""
    return Image(image_id, camera_id, tvec=(-x, -y, -z), points2d=list(points2d))


def obs(point3d_id, x=1.5, y=2.5):
    return (x, y, point3d_id)


def camera_record(c):
    return struct.pack("<IIQQ", c.camera_id, c.model_id, c.width, c.height) + struct.pack(
        f"<{len(c.params)}d", *c.params)


def image_record(im):
    name = im.name.encode() if isinstance(im.name, str) else bytes(im.name)
    out = struct.pack("<I4d3dI", im.image_id, *im.qvec, *im.tvec, im.camera_id)
    out += name + b"\0" + struct.pack("<Q", len(im.points2d))
    out += b"".join(struct.pack("<ddQ", x, y, pid) for x, y, pid in im.points2d)
    return out


def point3d_record(p):
    out = struct.pack("<Q3d3Bd", p.point3d_id, *p.xyz, *p.rgb, p.error)
    out += struct.pack("<Q", len(p.track))
    out += b"".join(struct.pack("<II", i, k) for i, k in p.track)
    return out


def cameras_bytes(cameras):
    return struct.pack("<Q", len(cameras)) + b"".join(camera_record(c) for c in cameras)


def images_bytes(images):
    return struct.pack("<Q", len(images)) + b"".join(image_record(i) for i in images)


def points3d_bytes(points):
    return struct.pack("<Q", len(points)) + b"".join(point3d_record(p) for p in points)


def write_model(directory, cameras, images, points):
    """Writes the three files into directory (created when missing)."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "cameras.bin").write_bytes(cameras_bytes(cameras))
    (directory / "images.bin").write_bytes(images_bytes(images))
    (directory / "points3D.bin").write_bytes(points3d_bytes(points))
    return directory


class _Cursor:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.at + size > len(self.data):
            raise ValueError("file ends inside a record")
        values = struct.unpack_from(fmt, self.data, self.at)
        self.at += size
        return values

    def name(self):
        end = self.data.index(b"\0", self.at)
        raw = self.data[self.at:end]
        self.at = end + 1
        return raw.decode()

    def done(self):
        if self.at != len(self.data):
            raise ValueError(f"{len(self.data) - self.at} bytes after the last record")


def read_cameras(path):
    """The records of a cameras.bin, in file order; the file must end after them."""
    cur = _Cursor(Path(path).read_bytes())
    (count,) = cur.take("<Q")
    out = []
    for _ in range(count):
        cid, model, w, h = cur.take("<IIQQ")
        out.append(Camera(cid, model, w, h, list(cur.take(f"<{CAMERA_MODEL_PARAMS[model]}d"))))
    cur.done()
    return out


def read_images(path):
    cur = _Cursor(Path(path).read_bytes())
    (count,) = cur.take("<Q")
    out = []
    for _ in range(count):
        iid, *rest = cur.take("<I4d3dI")
        qvec, tvec, cid = tuple(rest[:4]), tuple(rest[4:7]), rest[7]
        name = cur.name()
        (n,) = cur.take("<Q")
        points = [cur.take("<ddQ") for _ in range(n)]
        out.append(Image(iid, cid, qvec, tvec, name, points))
    cur.done()
    return out


def read_points3d(path):
    cur = _Cursor(Path(path).read_bytes())
    (count,) = cur.take("<Q")
    out = []
    for _ in range(count):
        pid, x, y, z, r, g, b, error = cur.take("<Q3d3Bd")
        (n,) = cur.take("<Q")
        track = [cur.take("<II") for _ in range(n)]
        out.append(Point3D(pid, (x, y, z), (r, g, b), error, track))
    cur.done()
    return out
