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


# ---- The three rooms of the validation engine ----
# src/validation holds three rooms, each a folder: engine/ (the interfaces, the validation
# process, the chain policies and their observers, the trace), evidence/ (what a signature
# carries and what a validation gathers: the reference classes, the collection and extraction,
# the evidence sources and sinks) and checks/ (the revocation checkers, the factories that put
# processes together from them, the signer's and the time-stamp authority's chain checks). A
# room's files include their own room's headers and those of the rooms below, never above:
# engine below evidence below checks. private.h, the engine's guard, stays beside the rooms.
VALIDATION = "src/validation"
VALIDATION_ROOMS = ["engine", "evidence", "checks"]


def validation_room(root, path):
    """The room of a file of src/validation, at any depth in it; of a file elsewhere (a fixture),
    the folder it stands in when that is named as a room."""
    base = os.path.join(root, VALIDATION) + os.sep
    if path.startswith(base):
        name = path[len(base):].split(os.sep)[0]
    else:
        name = os.path.basename(os.path.dirname(path))
    return name if name in VALIDATION_ROOMS else None


def validation_back_includes(root, path):
    """Each include of path that reaches a room above path's own, as (line, include, room)."""
    own = validation_room(root, path)
    if own is None:
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    found = []
    for number, line in enumerate(lines, 1):
        match = INCLUDE.match(line)
        if match is None:
            continue
        target = resolve(root, path, match.group(1))
        if target is None or not target.startswith(os.path.join(root, VALIDATION) + os.sep):
            continue
        room = validation_room(root, target)
        if room is not None and VALIDATION_ROOMS.index(room) > VALIDATION_ROOMS.index(own):
            found.append((number, match.group(1), room))
    return found


def validation_rooms_main(argv):
    """usage: include_floors.py --validation-rooms [--root DIR] [FILE...]
    With no FILE, every file of src/validation; exit 1 names each include that points up a room,
    and each file of src/validation outside the rooms (private.h aside)."""
    parser = argparse.ArgumentParser(prog="include_floors.py --validation-rooms")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("files", nargs="*")
    args = parser.parse_args(argv)
    root = os.path.normpath(os.path.abspath(args.root))
    files = [os.path.normpath(os.path.abspath(f)) for f in args.files]
    failures = 0
    if not files:
        base = os.path.join(root, VALIDATION)
        for directory, _, names in os.walk(base):
            for n in sorted(names):
                path = os.path.join(directory, n)
                if not n.endswith((".cpp", ".c", ".h")):
                    continue
                files.append(path)
                if validation_room(root, path) is None and path != os.path.join(base, "private.h"):
                    failures += 1
                    print("%s is outside the rooms %s" %
                          (os.path.relpath(path, root), ", ".join(VALIDATION_ROOMS)))
    for f in files:
        for number, name, room in validation_back_includes(root, f):
            failures += 1
            print("%s:%d includes \"%s\", a header of the %s room above its %s room" %
                  (os.path.relpath(f, root), number, name, room, validation_room(root, f)))
    if failures == 0:
        print("%d files checked; includes run %s" % (len(files), " < ".join(VALIDATION_ROOMS)))
    return 1 if failures else 0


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
    if sys.argv[1:2] == ["--validation-rooms"]:
        sys.exit(validation_rooms_main(sys.argv[2:]))
    sys.exit(main())
