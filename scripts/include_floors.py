#!/usr/bin/env python3
"""Refuses an include that reaches a floor above its room: no source or header of src/common,
src/tsp or src/ocsp may reach the validation engine's public header, directly or through the
headers it includes. Every quoted include is followed, whatever conditional it stands in.

usage: include_floors.py [--root DIR] [FILE...]
With no FILE, the sources and headers of the lower rooms are checked; exit 1 names each path that
reaches the engine."""
import argparse
import os
import re
import sys

LOWER_ROOMS = ["src/common", "src/tsp", "src/ocsp"]
ENGINE_HEADER = "include/trovane_validation.h"
SEARCH = ["src", "include", "platform/include"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def resolve(root, including, name):
    for base in [os.path.dirname(including)] + [os.path.join(root, d) for d in SEARCH]:
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None


def path_to_engine(root, start, engine):
    """The chain of includes from start to the engine's header, or None."""
    seen = {start}
    stack = [(start, [start])]
    while stack:
        path, chain = stack.pop()
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            target = resolve(root, path, name)
            if target is None or target in seen:
                continue
            if target == engine:
                return chain + [target]
            seen.add(target)
            stack.append((target, chain + [target]))
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    root = os.path.normpath(os.path.abspath(args.root))
    engine = os.path.join(root, ENGINE_HEADER)
    files = [os.path.normpath(os.path.abspath(f)) for f in args.files]
    if not files:
        for room in LOWER_ROOMS:
            for directory, _, names in os.walk(os.path.join(root, room)):
                files += [os.path.join(directory, n) for n in sorted(names)
                          if n.endswith((".cpp", ".c", ".h"))]
    failures = 0
    for f in files:
        chain = path_to_engine(root, f, engine)
        if chain is not None:
            failures += 1
            print("%s reaches the validation engine's public header: %s" %
                  (os.path.relpath(f, root), " -> ".join(os.path.relpath(p, root) for p in chain)))
    if failures == 0:
        print("%d files checked; none reaches %s" % (len(files), ENGINE_HEADER))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
