#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How doc_examples.py reads the documentation and compares an example with
what a command prints: each rule beside a case that must not match.

    doc_examples_test.py SOURCE_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from doc_blocks import man_blocks, markdown_blocks  # noqa: E402
from doc_examples import documents, examples, matches, staleness  # noqa: E402

# (what, lines shown, output printed, whether they match)
MATCHES = [
    ("the same lines", ["a: covered", "2 files"], "a: covered\n2 files\n", True),
    ("a line that differs", ["a: covered", "2 files"], "a: not covered\n2 files\n", False),
    ("runs of blanks compare as one", ["a:  b\tc"], "a: b  c\n", True),
    ("a blank is not nothing", ["a: b"], "a:b\n", False),
    ("… in a line stands for text", ["a: … more"], "a: x, y and 2 more\n", True),
    ("… in a line keeps the rest of it", ["a: … more"], "a: x, y and 2 less\n", False),
    ("… in a line stays in that line", ["a: …", "end"], "a: x\nb\nend\n", False),
    ("a line … stands for lines", ["first", "…", "end"], "first\nb\nc\nend\n", True),
    ("a line … stands for none", ["first", "…", "end"], "first\nend\n", True),
    ("a line … stands for whole lines", ["first", "…", "end"], "first\nxend\n", False),
    ("a line … keeps what follows it", ["first", "…", "end"], "first\nb\nc\n", False),
    ("a line more is a mismatch", ["a"], "a\nb\n", False),
    ("a line fewer is a mismatch", ["a", "b"], "a\n", False),
]

# (what, blocks, the (command, lines shown) found)
EXAMPLES = [
    ("one line of output", ["$ true x\nx\n"], [("true x", ["x"])]),
    ("two commands of a block", ["$ a\n1\n$ b\n2\n3\n"], [("a", ["1"]), ("b", ["2", "3"])]),
    ("a command without output shows nothing to check", ["$ a\n$ b\n2\n"], [("b", ["2"])]),
    ("a block without a command", ["just text\n"], []),
]

# (what, document, how it is read, the blocks found)
BLOCKS = [
    ("indented", "text\n\n    $ a\n    1\n\nmore\n", markdown_blocks, ["$ a\n1\n"]),
    ("fenced", "text\n```\n$ a\n1\n```\n", markdown_blocks, ["$ a\n1\n"]),
    ("not code", "text\n  $ a\n", markdown_blocks, []),
    ("the man page's, its escapes undone", ".EX\n$ a \\-v\n\\e1\n.EE\n", man_blocks, ["$ a -v\n\\1\n"]),
    ("the man page's text", ".PP\n$ a\n", man_blocks, []),
]


def main():
    failed = []
    for what, shown, output, expected in MATCHES:
        if matches(shown, output) != expected:
            failed.append(f"matches: {what}")
    for what, blocks, expected in EXAMPLES:
        if examples(blocks) != expected:
            failed.append(f"examples: {what}: {examples(blocks)}")
    for what, text, read, expected in BLOCKS:
        if read(text) != expected:
            failed.append(f"blocks: {what}: {read(text)}")
    # An example that would match any output is stale whatever is printed.
    for what, shown, output, expected in [("the same lines", ["a"], "a\n", None),
                                          ("ending in a line …", ["a", "…"], "a\n", "would match any output")]:
        problem = staleness("doc", "a", shown, output)
        if (problem is None) != (expected is None) or (expected and expected not in problem):
            failed.append(f"staleness: {what}: {problem}")
    names = [name for name, _ in documents(sys.argv[1])]
    for name in ["README.md", "docs/checker.md", os.path.join("src", "check", "shm-marigold-check.1")]:
        if name not in names:
            failed.append(f"documents: {name} is not read")
    for problem in failed:
        print(f"FAIL: {problem}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
