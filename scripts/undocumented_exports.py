#!/usr/bin/env python3
"""Lists the functions that the public headers (include/*.h) declare without a comment.

A declaration counts as commented when the comment ends right above it. An unbroken run of
declarations under one comment shares it only for the forms of its first function (the Ex and
Encoded forms of a reader: names that begin with the first one's name), for the names the comment
spells and for those a pattern in it matches (xmlSecMSCryptoTransform*GetKlass). Exits 1 when any
is left without one, so the test suite keeps the headers documented.
Usage: scripts/undocumented_exports.py [include-dir]
"""
import fnmatch
import os
import re
import sys

DECL_START = re.compile(r"^[A-Za-z_][\w\s\*:<>,]*?\b([A-Za-z_]\w*)\s*\(")
NOT_A_FUNCTION = ("typedef", "static_assert", "struct", "extern \"C\"", "return", "#")


def declarations(lines):
    """Yields (first line index, last line index, name) of each top-level function declaration."""
    depth = 0
    i = 0
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        match = DECL_START.match(line)
        if depth == 0 and match and not stripped.startswith(NOT_A_FUNCTION):
            end = i
            while ";" not in lines[end] and "{" not in lines[end] and end + 1 < len(lines):
                end += 1
            if ";" in lines[end]:
                yield i, end, match.group(1)
                i = end + 1
                continue
        if not stripped.startswith("//"):
            # Braces of structures and enumerations; extern "C" blocks hold declarations.
            if not stripped.startswith("extern \"C\""):
                depth += line.count("{")
            depth -= line.count("}")
            depth = max(depth, 0)
        i += 1


def undocumented(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    spans = list(declarations(lines))
    covered = {}
    for first, last, name in spans:
        for k in range(first, last + 1):
            covered[k] = name
    missing = []
    for first, _, name in spans:
        k = first - 1
        while k >= 0 and k in covered:
            k -= 1
        above = lines[k].strip() if k >= 0 else ""
        if not (above.startswith("//") or above.endswith("*/")):
            missing.append((first + 1, name))
            continue
        if k == first - 1:
            continue  # its own comment
        head = covered[k + 1]  # the first declaration of the run
        comment = []
        while k >= 0 and lines[k].strip().startswith("//"):
            comment.insert(0, lines[k].strip())
            k -= 1
        text = " ".join(comment)
        patterns = re.findall(r"\b\w+\*\w*", text)
        if not (name.startswith(head) or re.search(r"\b" + name + r"\b", text)
                or any(fnmatch.fnmatchcase(name, p) for p in patterns)):
            missing.append((first + 1, name))
    return missing


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    include = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "include")
    count = 0
    for name in sorted(os.listdir(include)):
        if not name.endswith(".h"):
            continue
        for line, function in undocumented(os.path.join(include, name)):
            print(f"{name}:{line}: {function} has no comment")
            count += 1
    if count:
        print(f"{count} exported functions without a comment", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
