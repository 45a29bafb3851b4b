#!/usr/bin/env python3
"""The README's code blocks are parts of programs the suite builds and runs, so they cannot drift.

  readme_snippets.py check   every ```cpp block of README.md is, line for line (indentation aside),
                             the part of an examples/*.cpp between "// README: <title>" and
                             "// README: end"; exit status 1 naming a block that is not.
  readme_snippets.py cmake   prints the ```cmake blocks, for scripts/host_check.sh to build a host
                             project with them.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def blocks(language):
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```" + language + r"\n(.*?)^```$", text, re.M | re.S)


def lines(text):
    return [line.strip() for line in text.strip("\n").split("\n")]


def example_parts():
    parts = {}
    for source in sorted((ROOT / "examples").glob("*.cpp")):
        text = source.read_text(encoding="utf-8")
        for m in re.finditer(r"^ *// README: ([^\n]+)\n(.*?)^ *// README: end\n", text, re.M | re.S):
            parts[f"{source.name}: {m.group(1)}"] = lines(m.group(2))
    return parts


def check():
    parts = example_parts()
    found = blocks("cpp")
    if not found:
        print("README.md has no cpp block", file=sys.stderr)
        return 1
    bad = 0
    for block in found:
        wanted = lines(block)
        if not any(wanted == part for part in parts.values()):
            bad = 1
            print("README.md: this cpp block is no marked part of examples/*.cpp:\n" + block,
                  file=sys.stderr)
    if not bad:
        print(f"{len(found)} cpp block(s) of README.md match {', '.join(sorted(parts))}")
    return bad


def cmake():
    found = blocks("cmake")
    if not found:
        print("README.md has no cmake block", file=sys.stderr)
        return 1
    sys.stdout.write("".join(found))
    return 0


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else "check"
    sys.exit({"check": check, "cmake": cmake}[command]())
