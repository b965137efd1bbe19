"""Merge throughput against `cat`.

Writes FILES inputs of SIZE_MB megabytes each (a small PLY header and random
records) into one folder, then times, alternately and REPEAT times each,
`cat` of the inputs into one file and merge_ply_files_py of the same inputs
into another file of the same folder. Both read from the page cache and write
to the same disk. Prints the best throughput of each and their ratio.

    PYTHONPATH=build-x/pkg python bench/merge/bench_merge.py [--dir DIR]
"""

import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time

from tarnbeck.splat import _core

CHUNK = 16 << 20


def write_input(path, size, seed):
    header = (b"ply\nformat binary_little_endian 1.0\n"
              b"element vertex %d\nproperty float x\nproperty float y\nproperty float z\n"
              b"end_header\n")
    stride = 12
    count = (size - len(header % 0) - 8) // stride
    header = header % count
    block = os.urandom(CHUNK)
    with open(path, "wb") as f:
        f.write(header)
        left = size - len(header)
        i = seed
        while left > 0:
            n = min(left, CHUNK)
            # rotate the random block so that the files differ
            f.write((block[i % 4096:] + block[:i % 4096])[:n])
            left -= n
            i += 977
    return len(header)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", help="folder for inputs and outputs (default: a temporary one)")
    parser.add_argument("--files", type=int, default=4)
    parser.add_argument("--size-mb", type=int, default=256)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="bench_merge_", dir=args.dir)
    try:
        size = args.size_mb << 20
        inputs = [os.path.join(root, f"in{i}.ply") for i in range(args.files)]
        header_sizes = [write_input(path, size, i) for i, path in enumerate(inputs)]
        total = size * args.files
        cat_out = os.path.join(root, "cat.out")
        merge_out = os.path.join(root, "merge.ply")
        config = json.dumps({"input_files": inputs, "output_file": merge_out})

        def run_cat():
            with open(cat_out, "wb") as out:
                subprocess.run(["cat", *inputs], stdout=out, check=True)

        def run_merge():
            # the merge prints on fd 1; keep the benchmark's own output readable
            saved = os.dup(1)
            devnull = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(devnull, 1)
                _core.merge_ply_files_py(config)
            finally:
                os.dup2(saved, 1)
                os.close(saved)
                os.close(devnull)

        run_cat()  # bring the inputs into the page cache
        cat_times, merge_times = [], []
        for _ in range(args.repeat):
            for out, fn, times in ((cat_out, run_cat, cat_times),
                                   (merge_out, run_merge, merge_times)):
                if os.path.exists(out):
                    os.remove(out)
                os.sync()
                times.append(timed(fn))
        # the merge writes one header; cat writes them all
        assert os.path.getsize(merge_out) == os.path.getsize(cat_out) - sum(header_sizes[1:])

        mb = total / (1 << 20)
        cat_rate = mb / min(cat_times)
        merge_rate = mb / min(merge_times)
        print(f"inputs: {args.files} x {args.size_mb} MiB in {root}")
        print(f"cat:   best {min(cat_times):.3f} s  {cat_rate:8.1f} MiB/s  "
              f"(runs: {', '.join(f'{t:.3f}' for t in cat_times)})")
        print(f"merge: best {min(merge_times):.3f} s  {merge_rate:8.1f} MiB/s  "
              f"(runs: {', '.join(f'{t:.3f}' for t in merge_times)})")
        print(f"merge/cat throughput ratio: {merge_rate / cat_rate:.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
