#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every shell example of the README, of docs/*.md and of the checker's man
page that shows output ("$ command", then what it prints) is what the
command prints now. Each runs under bash in a folder that holds the stage
scripts/demo-stage makes (this machine's cat, cp, find and rm, and the two
libraries just built), with the built shm-marigold-check first on PATH; and
the table of docs/which-library.md is what scripts/coverage prints.

In an example, a line "…" stands for any lines and "…" inside a line for any
text; runs of blanks compare as one. Nothing else is normalised. The
programs shown are Debian 12's: on another system a mismatch is a skip.

    doc_examples.py SOURCE_DIR LIBRARY_DIR CHECKER
"""
import difflib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

from doc_blocks import man_blocks, markdown_blocks

ELLIPSIS = "…"


def documents(source):
    """(name, code blocks) of every document with examples."""
    names = ["README.md"] + sorted(os.path.relpath(p, source) for p in glob.glob(os.path.join(source, "docs", "*.md")))
    for name in names:
        with open(os.path.join(source, name), encoding="utf-8") as f:
            yield name, markdown_blocks(f.read())
    man = os.path.join("src", "check", "shm-marigold-check.1")
    with open(os.path.join(source, man), encoding="utf-8") as f:
        yield man, man_blocks(f.read())


def examples(blocks):
    """(command, lines it prints) of each "$ " line of the blocks that is
    followed by output."""
    found = []
    for block in blocks:
        command = None
        for line in block.rstrip("\n").split("\n"):
            if line.startswith("$ "):
                command = line[2:]
                found.append((command, []))
            elif command is not None:
                found[-1][1].append(line)
    return [(command, shown) for command, shown in found if shown]


def blanks(line):
    return re.sub(r"[ \t]+", " ", line).rstrip()


def pattern(shown):
    parts = []
    for line in shown:
        line = blanks(line)
        if line.strip() == ELLIPSIS:
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append("[^\n]*".join(re.escape(piece) for piece in line.split(ELLIPSIS)) + "\n")
    return re.compile("".join(parts))


def normalised(output):
    return "".join(blanks(line) + "\n" for line in output.rstrip("\n").split("\n"))


def matches(shown, output):
    return pattern(shown).fullmatch(normalised(output)) is not None


def staleness(name, command, shown, output):
    """What is wrong with the example of `command`, or None."""
    # The comparison itself must be able to fail: an example that matches
    # whatever follows its output shows nothing.
    if matches(shown, output + "one more line\n"):
        return f"{name}: the example of `{command}` would match any output"
    if not matches(shown, output):
        return "".join(difflib.unified_diff([line + "\n" for line in shown], output.splitlines(True),
                                            f"{name}: $ {command}", "printed now"))
    return None


def on_debian_12():
    try:
        with open("/etc/os-release") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return False
    return fields.get("ID") == "debian" and fields.get("VERSION_ID", "").strip('"') == "12"


def main():
    source, library_dir, checker = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="doc-examples-")
    try:
        subprocess.run(["bash", os.path.join(source, "scripts", "demo-stage"), work, library_dir], check=True)
        bin_dir = os.path.join(work, "bin-for-examples")
        os.mkdir(bin_dir)
        os.symlink(os.path.abspath(checker), os.path.join(bin_dir, "shm-marigold-check"))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), LC_ALL="C")
        checked, stale = 0, []
        for name, blocks in documents(source):
            for command, shown in examples(blocks):
                run = subprocess.run(["bash", "-c", command], cwd=work, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, timeout=300)
                output = run.stdout.decode("utf-8", "backslashreplace")
                checked += 1
                problem = staleness(name, command, shown, output)
                if problem:
                    stale.append(problem)
        if checked == 0:
            print("FAIL: no example found", file=sys.stderr)
            return 1
        # The table of docs/which-library.md is what scripts/coverage prints.
        with open(os.path.join(source, "docs", "which-library.md"), encoding="utf-8") as f:
            table = [line + "\n" for line in f.read().split("\n") if line.startswith("|")]
        coverage = subprocess.run(["bash", os.path.join(source, "scripts", "coverage")],
                                  env=dict(env, SHM_MARIGOLD_CHECK=os.path.abspath(checker)), stdout=subprocess.PIPE,
                                  check=True, timeout=300)
        printed = coverage.stdout.decode("utf-8", "backslashreplace").splitlines(True)
        checked += 1
        if not table or table != printed:
            stale.append("".join(difflib.unified_diff(table, printed, "docs/which-library.md", "scripts/coverage")))
        for problem in stale:
            print(problem, file=sys.stderr)
        if stale and not on_debian_12():
            # CTest counts this exit status as skipped.
            print(f"skipped: {len(stale)} of {checked} examples differ on this system, not Debian 12 whose programs "
                  "they show")
            return 77
        if stale:
            print(f"FAIL: {len(stale)} of {checked} examples are not what the commands print now", file=sys.stderr)
            return 1
        print(f"{checked} examples are what the commands print now")
        return 0
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
