#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The stack each route of a library needs, summed over its call chain.

Reads the .ci files that g++ writes with -fcallgraph-info=su for the objects
of a build tree and prints, for each entry point named in a routes file, its
own frame (all that a call which cannot move needs, the decisions being out
of line) and the deepest chain of this library's own functions below it,
diagnostic lines included. A
"+" marks a chain with a frame sized at run time (the moved path, or a second
read sized to what the call returned): those bytes come on top, and the last
column is the most they come to, with names of any length: each such room is
on the stack only up to stack_room bytes (read from src/wide/room.h), a
longer one is mapped, and at most three are held at once (readlink's moved
link path, its target read again, a folder looked at to show it back; a
two-path call holds two). Calls into
libc count as nothing here, and the first call's lookup (look_up, the dynamic
loader's work) is left out. Usage: stack_usage.py BUILD_DIR ROUTES_FILE
"""
import pathlib
import re
import sys

node_re = re.compile(r'node: \{ title: "([^"]+)" label: "(?:[^"\\]|\\.)*?\\n(\d+) bytes \(([^)]*)\)"')
edge_re = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')


def main():
    build, routes_file = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    frames, calls = {}, {}
    for ci in build.rglob("*.ci"):
        if "wide" not in str(ci) and "core" not in str(ci):
            continue
        text = ci.read_text()
        for title, size, kind in node_re.findall(text):
            frames[title] = (int(size), kind != "static")
        for source, target in edge_re.findall(text):
            calls.setdefault(source, set()).add(target)
    # A local function's title carries its file; calls to it from another
    # file name it bare.
    by_bare = {title.split(":", 1)[1]: title for title in frames if ":" in title}

    def resolve(name):
        return name if name in frames else by_bare.get(name)

    memo = {}

    def deepest(title, seen=()):
        if title in memo:
            return memo[title]
        size, dynamic = frames[title]
        best, best_dynamic = 0, False
        for target in calls.get(title, ()):
            found = resolve(target)
            if found is None or found in seen or "look_up" in found:
                continue
            below, below_dynamic = deepest(found, seen + (title,))
            if below > best:
                best, best_dynamic = below, below_dynamic
        memo[title] = (size + best, dynamic or best_dynamic)
        return memo[title]

    names = [line.split()[0] for line in routes_file.read_text().splitlines() if line and not line.startswith("#")]
    room_h = pathlib.Path(__file__).resolve().parent.parent / "src" / "wide" / "room.h"
    stack_room = int(re.search(r"stack_room = (\d+);", room_h.read_text()).group(1))
    print(f"{'route':28} {'own':>5} {'chain':>7} {'any name':>9}")
    for name in names:
        # A route of several versions: its entry point of the first one.
        title = resolve(name) or resolve(f"shm_versioned_{name}_0")
        if title is None:
            continue
        own = frames[title][0]
        total, dynamic = deepest(title)
        at_most = total + (3 * stack_room if dynamic else 0)
        print(f"{name:28} {own:5} {total:6}{'+' if dynamic else ' '} {at_most:9}")


main()
