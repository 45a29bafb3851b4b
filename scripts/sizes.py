#!/usr/bin/env python3
"""Refuses a source file or a function past its size: no file under src/ over 1,000 lines, no
function in src/validation or platform/src/capi/revocation over 100 lines (from the first line of
its signature to its closing brace). A lambda counts with the function it stands in.

usage: sizes.py [--root DIR] [--file-limit N] [--function-limit N] [FILE...]
With no FILE, the tree is checked; with FILEs, each is checked against both limits. Exit 1 names
each file and function past its limit."""
import argparse
import os
import bisect
import re
import sys

FILE_ROOTS = ["src"]
FUNCTION_ROOTS = ["src/validation", "platform/src/capi/revocation"]
SOURCE_SUFFIXES = (".cpp", ".c", ".h")
SCOPE = re.compile(r"^(template\s*<.*>\s*)?(typedef\s+)?(namespace|class|struct|union|enum)\b",
                   re.DOTALL)
LEADING = re.compile(r"\s*(?:(?:public|protected|private)\s*:(?!:)\s*)*")
QUALIFIERS = {"const", "override", "final", "noexcept", "mutable", "try"}


def blank_out(text):
    """The text with comments, string and character literals and preprocessor lines turned into
    spaces, every newline kept, so that braces count and line numbers stay."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        raw = re.match(r'R"([^(\s]*)\(', text[i:i + 20])
        if raw:
            close = text.find(")" + raw.group(1) + '"', i)
            end = n if close < 0 else close + len(raw.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
            continue
        if c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
            continue
        if c == "\n":
            line_start = True
        out.append(c)
        i += 1
    return "".join(out)


def kind_of_brace(statement):
    """What an opening brace outside any function body opens, from the text before it since the
    last ';', '{' or '}': 'scope' (namespace, class, plain block), 'func' or 'data' (an
    initializer, whose content is skipped)."""
    s = statement.strip()
    if not s:
        return "scope"
    if SCOPE.match(s):
        return "scope"
    if s.endswith("=") or s.endswith(","):
        return "data"
    if s.endswith(")"):
        return "func"
    word = re.search(r"(\w+)$", s)
    if word:
        if word.group(1) in QUALIFIERS:
            return "func"
        return "data"  # a braced initializer: of a variable, or of a member in a constructor
    if s.endswith(">") and "->" in s and "(" in s:
        return "func"  # a trailing return type
    if s.endswith("]") or s.endswith(">"):
        return "data"
    return "scope"


def function_name(statement):
    head = statement.split("(", 1)[0]
    names = re.findall(r"[~\w:]+|operator\s*\S+", head)
    return names[-1] if names else "(unnamed)"


def functions(text):
    """(name, first line, last line) of each function body outside any other function."""
    code = blank_out(text)
    found = []
    statement_start = 0
    lines = [0]  # the offset each line starts at
    for k, ch in enumerate(code):
        if ch == "\n":
            lines.append(k + 1)

    def line_of(offset):
        return bisect.bisect_right(lines, offset)

    opened = []  # (kind, start offset of the statement, name)
    for k, ch in enumerate(code):
        inside = any(kind in ("func", "data") for kind, _, _ in opened)
        if ch == ";" and not inside:
            statement_start = k + 1
        elif ch == "{":
            if inside:
                opened.append(("nested", k, None))
                continue
            statement = code[statement_start:k]
            kind = kind_of_brace(statement)
            # The function starts at its first word, after any access label.
            stripped = LEADING.match(statement).end()
            opened.append((kind, statement_start + stripped, function_name(statement)))
            if kind == "scope":
                statement_start = k + 1
        elif ch == "}":
            if not opened:
                continue
            kind, start, name = opened.pop()
            if kind == "func":
                found.append((name, line_of(start), line_of(k)))
                statement_start = k + 1
            elif kind == "scope":
                statement_start = k + 1
            # after 'data' the statement goes on (a member initializer, or up to its ';')
    return found


def in_roots(root, path, roots):
    rel = os.path.relpath(path, root)
    return any(rel == r or rel.startswith(r + os.sep) for r in roots)


def walk(root, roots):
    files = []
    for r in roots:
        for directory, _, names in os.walk(os.path.join(root, r)):
            files += [os.path.join(directory, n) for n in sorted(names)
                      if n.endswith(SOURCE_SUFFIXES)]
    return sorted(files)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--file-limit", type=int, default=1000)
    parser.add_argument("--function-limit", type=int, default=100)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    root = os.path.normpath(os.path.abspath(args.root))
    if args.files:
        given = [os.path.normpath(os.path.abspath(f)) for f in args.files]
        sized, measured = given, given
    else:
        sized, measured = walk(root, FILE_ROOTS), walk(root, FUNCTION_ROOTS)
    failures = 0
    for path in sized:
        with open(path, encoding="utf-8", errors="replace") as f:
            count = f.read().count("\n")
        if count > args.file_limit:
            failures += 1
            print("%s: %d lines (at most %d)" % (os.path.relpath(path, root), count,
                                                  args.file_limit))
    for path in measured:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name, first, last in functions(text):
            size = last - first + 1
            if size > args.function_limit:
                failures += 1
                print("%s:%d: %s is %d lines (at most %d)" % (
                    os.path.relpath(path, root), first, name, size, args.function_limit))
    if failures == 0:
        print("%d files and the functions of %d checked; none past its limit" %
              (len(sized), len(measured)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
