#!/usr/bin/env python3
"""Runs a benchmark program in N fresh processes and prints, for each row, the median and the
spread of its CPU time and of its counters over the processes.

  bench/spread.py [-n N] PROGRAM [BENCHMARK ARGS...]

A figure that holds in one process and not in another (a cache's layout, an order of look-ups, a
store read) shows as a spread here, not in one run's repetitions. Each process gets its own
`--benchmark_out`; the program's console output is discarded.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def run_once(program, args):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    try:
        subprocess.run([program, *args, "--benchmark_out=" + path, "--benchmark_out_format=json"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(path) as f:
            return json.load(f)["benchmarks"]
    finally:
        os.unlink(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=10, help="fresh processes (default 10)")
    parser.add_argument("program")
    parser.add_argument("args", nargs=argparse.REMAINDER)
    opts = parser.parse_args()

    rows = {}  # name -> figure -> values, one per process, in the order the program prints them
    skip = {"iterations", "real_time", "repetitions", "repetition_index", "threads",
            "family_index", "per_family_instance_index"}
    for i in range(opts.n):
        for bench in run_once(opts.program, opts.args):
            if bench.get("run_type") != "iteration":
                continue
            figures = rows.setdefault(bench["name"], {})
            figures.setdefault("cpu_us", []).append(bench["cpu_time"] / 1000.0)
            for key, value in bench.items():
                if isinstance(value, (int, float)) and key not in skip and key != "cpu_time":
                    figures.setdefault(key, []).append(value)
        print(f"process {i + 1}/{opts.n} done", file=sys.stderr)

    for name, figures in rows.items():
        parts = []
        for key, values in figures.items():
            parts.append(f"{key} {statistics.median(values):.3g} ({min(values):.3g} to {max(values):.3g})")
        print(f"{name}: " + ", ".join(parts))


if __name__ == "__main__":
    main()
