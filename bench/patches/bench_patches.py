"""Times patches() from Python, conversion of the positions and building the
BoundingBox list included, on positions spread in two dimensions (uniform
and clustered) with the default arguments. The native-only times come from
bench/patches/run.sh.

    PYTHONPATH=build-x/pkg python bench/patches/bench_patches.py [--repeat N]

The planner's closing lines go to standard output (fd 1); the times are
printed on standard error.
"""

import argparse
import random
import statistics
import sys
import time

from tarnbeck.splat import patches


def uniform(n, rng):
    return [(rng.uniform(0, 2000), rng.uniform(0, 1500)) for _ in range(n)]


def clustered(n, rng):
    centres = [(rng.uniform(0, 10000), rng.uniform(0, 6000), rng.uniform(300, 900))
               for _ in range(200)]
    weights = [1 + c % 7 for c in range(200)]
    out = []
    for cx, cy, s in rng.choices(centres, weights, k=n):
        out.append((cx + rng.gauss(0, s), cy + rng.gauss(0, s)))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = random.Random(12345)
    for name, make in (("uniform", uniform), ("clustered", clustered)):
        for n in (10_000, 100_000, 1_000_000):
            positions = make(n, rng)
            times = []
            outcome = ""
            for _ in range(args.repeat):
                start = time.perf_counter()
                try:
                    outcome = f"{len(patches(positions, None, None, None))} patches"
                except ValueError:
                    outcome = "no plan"
                times.append(time.perf_counter() - start)
            print(f"{name:9} {n:8} positions: {outcome:13} best {min(times) * 1e3:8.1f} ms, "
                  f"median {statistics.median(times) * 1e3:8.1f} ms", file=sys.stderr)


if __name__ == "__main__":
    main()
