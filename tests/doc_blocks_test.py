#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The documentation's code blocks are found wherever a document puts them:
a block is never dropped, so no example is left unchecked unseen."""
import sys

from doc_blocks import markdown_blocks

CASES = [
    # (what, document, blocks expected)
    ("indented, between paragraphs", "text\n\n    $ a\n    b\n\ntext\n", ["$ a\nb\n"]),
    ("indented, last in the document", "text\n\n    $ a\n    b\n", ["$ a\nb\n"]),
    ("indented, last, no final newline", "text\n\n    $ a\n    b", ["$ a\nb\n"]),
    ("indented, last, blank lines after", "text\n\n    $ a\n    b\n\n\n", ["$ a\nb\n"]),
    ("indented, a blank line inside", "    $ a\n\n    b\ntext\n", ["$ a\n\nb\n"]),
    ("indented by three: no block", "text\n\n   $ a\n", []),
    ("fenced", "```\n$ a\nb\n```\n", ["$ a\nb\n"]),
    ("fenced in a list item", "- step:\n\n  ```\n  $ a\n  b\n  ```\n", ["$ a\nb\n"]),
    ("fenced in a list item, a line indented further", "- x\n  ```\n  $ a\n   b\n  ```\n", ["$ a\n b\n"]),
]


def main():
    failed = 0
    for what, document, expected in CASES:
        found = markdown_blocks(document)
        if found != expected:
            print(f"{what}: {found!r}, expected {expected!r}", file=sys.stderr)
            failed += 1
    print(f"{len(CASES) - failed} of {len(CASES)} cases hold")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
