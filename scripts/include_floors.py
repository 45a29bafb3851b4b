#!/usr/bin/env python3
"""Refuses an include or a call that reaches a floor above its room.

The rooms of src/, lowest first, as the code builds on them:
  src/common      the frame: trace contexts, error texts, the provider lookup, and the chain
                  policies' installer that the engine hands down at the library's start
  src/asn1        the object model (attributes, names, certificate identifiers) on the frame
  src/tsp         the time-stamp client: requests, tokens, its HTTP exchange and policy values
  src/ocsp        the OCSP client, which reuses the time-stamp client's exchange and loaders
  src/validation  the engine: chain policies, evidence, revocation and signer-chain checks
  src/cades       CAdES signing, enhancement and verification on the engine
  src/mscrypto    the XML Security Library's CryptoAPI backend (on the platform alone)
  src/xades       XAdES and the XML layer, on CAdES's service set-up and the backend
and of the platform, which has its own order:
  platform/src/support  configuration, home, trace and the process state the areas above hand
                        their forget functions to
  platform/src/net   the one HTTP client (transport only)
  platform/src/capi  the CryptoAPI: stores, chains, revocation, retrieval by URL, over net

A source or header of a room may include and call only its own room and the rooms below it; what
a lower room needs of a higher one is handed down to it (a callback, a result).
Includes: every quoted include is followed, whatever conditional it stands in, and a file that
reaches a header of a room above (directly or through headers in between) is named with the
chain. The public headers of include/ count in the room that implements them; the chain
policies' identifiers (include/trovane_chain_policies.h), the CAdES structures the layers below
share (include/cades_para.h) and the platform's include/ are vocabulary of every room.
Calls: `nm` lists each object's undefined symbols and definitions; an undefined symbol that only
a room above defines is named with the calling source, the symbol and that room's source.
Rooms not listed here (the platform's base, util, ...) are not judged.

usage: include_floors.py [--root DIR] [--objects DIR:OBJ...] [--as ROOM] [--calls-only] [FILE...]
With no FILE, the sources and headers of every room are checked; with FILEs, each is checked as
a file of ROOM (default: the lowest). DIR:OBJ names object files (a list separated by ';') of a
target whose sources lie in DIR (relative to the root); each stands for the source
DIR/<path after the build's "<target>.dir/" folder>, and counts in the room that path names.
Exit 1 names each include and call that reaches above its room."""
import argparse
import functools
import os
import re
import subprocess
import sys

FLOORS = [
    ["src/common", "src/asn1", "src/tsp", "src/ocsp", "src/validation", "src/cades",
     "src/mscrypto", "src/xades"],
    ["platform/src/support", "platform/src/net", "platform/src/capi"],
]
PUBLIC_HEADERS = {
    "include/trovane_common.h": "src/common",
    "include/trovane_tsp.h": "src/tsp",
    "include/trovane_ocsp.h": "src/ocsp",
    "include/trovane_validation.h": "src/validation",
    "include/trovane_cades.h": "src/cades",
    "include/trovane_xmlsec_mscrypto.h": "src/mscrypto",
    "include/trovane_xades.h": "src/xades",
    "include/trovane_xml.h": "src/xades",
}
SEARCH = {"src": ["src", "include", "platform/include"],
          "platform": ["platform/src", "platform/include"]}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".cpp", ".c", ".h")
STRONG = set("TDBRGSCu")  # global definitions; W and V are weak, lower case is local
WEAK = set("WV")


def floor_of(room):
    """(floor index, level) of a room."""
    for f, rooms in enumerate(FLOORS):
        if room in rooms:
            return f, rooms.index(room)
    return None


def room_of(rel):
    """The room a path relative to the root (or a build's mirror of it) stands in, or None."""
    if rel in PUBLIC_HEADERS:
        return PUBLIC_HEADERS[rel]
    path = "/" + rel.replace(os.sep, "/")
    best = None
    for rooms in FLOORS:
        for room in rooms:
            at = path.rfind("/" + room + "/")
            if at >= 0 and (best is None or at + len(room) > best[0]):
                best = (at + len(room), room)
    return best[1] if best else None


@functools.lru_cache(maxsize=None)
def room_at(root, path):
    return room_of(os.path.relpath(path, root))


def above(caller, callee):
    """Whether room callee stands above room caller on the same floor list."""
    a, b = floor_of(caller), floor_of(callee)
    return a is not None and b is not None and a[0] == b[0] and b[1] > a[1]


@functools.lru_cache(maxsize=None)
def resolve(root, including, name):
    rel = os.path.relpath(including, root)
    tree = "platform" if rel.startswith("platform" + os.sep) else "src"
    return resolve_in(root, os.path.dirname(including), tree, name)


@functools.lru_cache(maxsize=None)
def resolve_in(root, directory, tree, name):
    for base in [directory] + [os.path.join(root, d) for d in SEARCH[tree]]:
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None


def include_reach(root, start, room, texts):
    """The chain of includes from start to the first file of a room above room, or None."""
    seen = {start}
    stack = [(start, [start])]
    while stack:
        path, chain = stack.pop()
        if path not in texts:
            with open(path, encoding="utf-8", errors="replace") as f:
                texts[path] = INCLUDE.findall(f.read())
        for name in texts[path]:
            target = resolve(root, path, name)
            if target is None or target in seen:
                continue
            seen.add(target)
            target_room = room_at(root, target)
            if target_room is not None and above(room, target_room):
                return chain + [target], target_room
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


def check_includes(root, files, given_room):
    failures = 0
    texts = {}
    for f in files:
        rel = os.path.relpath(f, root)
        room = given_room or room_of(rel)
        found = include_reach(root, f, room, texts)
        if found is not None:
            chain, target_room = found
            failures += 1
            print("%s (%s) includes %s of %s, a room above it: %s" %
                  (rel, room, os.path.relpath(chain[-1], root), target_room,
                   " -> ".join(os.path.relpath(p, root) for p in chain)))
    return failures


def source_of(directory, obj):
    """The source an object file of a target whose sources lie in directory was built from."""
    parts = obj.replace(os.sep, "/").split("/")
    for i in range(len(parts) - 1, -1, -1):
        if parts[i].endswith(".dir"):
            rest = "/".join(parts[i + 1:])
            return directory + "/" + (rest[:-2] if rest.endswith(".o") else rest)
    return obj


def check_calls(sources):
    objects = sorted(sources)
    missing = [o for o in objects if not os.path.isfile(o)]
    if missing:
        print("object files missing (build the libraries first): %s" % " ".join(missing[:3]))
        return 1
    listing = subprocess.run(["nm", "-A", "-P"] + objects, capture_output=True, text=True,
                             check=True).stdout
    defined = {}  # symbol -> {"strong"/"weak": [(room, source)]}
    undefined = []  # (room, source, symbol)
    for line in listing.splitlines():
        obj, sep, rest = line.partition(": ")
        fields = rest.split()
        if not sep or len(fields) < 2:
            continue
        source = sources.get(obj)
        room = room_of(source) if source else None
        if room is None:
            continue
        symbol, kind = fields[0], fields[1]
        if kind == "U":
            undefined.append((room, source, symbol))
        elif kind in STRONG or kind in WEAK:
            strength = "strong" if kind in STRONG else "weak"
            defined.setdefault(symbol, {}).setdefault(strength, []).append((room, source))
    reported = []
    for room, source, symbol in undefined:
        definitions = defined.get(symbol)
        if not definitions:
            continue
        places = definitions.get("strong") or definitions.get("weak")
        if any(not above(room, r) for r, _ in places):
            continue  # defined in its own room, one below, or one not judged
        reported.append((source, room, symbol, places[0]))
    if not reported:
        return 0
    reported.sort()
    names = demangle([symbol for _, _, symbol, _ in reported])
    for (source, room, symbol, (target_room, target)), name in zip(reported, names):
        print("%s (%s) calls %s, defined in %s of %s, a room above it" %
              (source, room, name, target, target_room))
    return len(reported)


def demangle(symbols):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True,
                             text=True, check=True).stdout.splitlines()
        if len(out) == len(symbols):
            return out
    except (OSError, subprocess.CalledProcessError):
        pass
    return symbols


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--objects", nargs="*", default=[])
    parser.add_argument("--as", dest="room", default=None)
    parser.add_argument("--calls-only", action="store_true")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    root = os.path.normpath(os.path.abspath(args.root))
    sources = {}
    directory = ""
    for arg in args.objects:
        # A list the caller's shell or build tool split apart stays with the folder named before.
        head, sep, listed = arg.partition(":")
        if sep and head and os.path.isdir(os.path.join(root, head)):
            directory = head.strip("/")
        else:
            listed = arg
        for obj in listed.split(";"):
            if obj:
                sources[obj] = source_of(directory, obj)
    files = [os.path.normpath(os.path.abspath(f)) for f in args.files]
    room = args.room
    if files and room is None:
        room = FLOORS[0][0]
    if not files and not args.calls_only:
        for rooms in FLOORS:
            for r in rooms:
                for directory, _, names in os.walk(os.path.join(root, r)):
                    files += [os.path.join(directory, n) for n in sorted(names)
                              if n.endswith(SOURCE_SUFFIXES)]
    failures = check_includes(root, files, room)
    if sources:
        failures += check_calls(sources)
    if failures == 0:
        print("%d files and %d objects checked; none reaches a room above its own" %
              (len(files), len(sources)))
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--validation-rooms"]:
        sys.exit(validation_rooms_main(sys.argv[2:]))
    sys.exit(main())
