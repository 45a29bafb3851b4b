#!/usr/bin/env python3
"""Sums the stacks written by lockprof.c by the lock taker and the first two frames of the program.

usage: lockprof_report.py PROGRAM OUTPUT [FRAMES]
"""
import collections
import re
import subprocess
import sys

program, path = sys.argv[1], sys.argv[2]
frames_shown = int(sys.argv[3]) if len(sys.argv) > 3 else 2
names = {}


def name(module, offset):
    key = (module, offset)
    if key not in names:
        binary = program if module.startswith('./') or module == program else module
        out = subprocess.run(['addr2line', '-f', '-C', '-e', binary, hex(int(offset, 16) - 1)],
                             capture_output=True, text=True).stdout
        names[key] = out.split('\n')[0][:90]
    return names[key]


counts, waits = collections.Counter(), collections.Counter()
lines = open(path).read().split('\n')
print(lines[0])
current, frames = None, []


def flush():
    if current is None:
        return
    ours = [f for module, f in frames if module.startswith('./') or module == program]
    first = frames[0][1] if frames else '?'
    key = f"{current[0]} | {first} || {' <- '.join(ours[:frames_shown])}"
    counts[key] += current[1]
    waits[key] += current[2]


for line in lines[1:]:
    m = re.match(r'== (\w) count=(\d+) wait_ms=([\d.]+)', line)
    if m:
        flush()
        current, frames = (m.group(1), int(m.group(2)), float(m.group(3))), []
        continue
    m = re.match(r'(.*)\(\+(0x[0-9a-f]+)\)\[', line)
    if m:
        frames.append((m.group(1), name(m.group(1), m.group(2))))
        continue
    m = re.match(r'(.*)\((.*)\+(0x[0-9a-f]+)\)\[', line)
    if m:
        frames.append((m.group(1), m.group(2)[:80]))
flush()
for key, wait in sorted(waits.items(), key=lambda kv: (-kv[1], -counts[kv[0]]))[:40]:
    print(f"{counts[key]:7d} {wait:9.1f} ms  {key}")
