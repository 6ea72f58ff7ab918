# SPDX-License-Identifier: MIT
"""The code blocks of the documentation: of Markdown (indented by four
spaces, or fenced with ```) and of the man page (between .EX and .EE)."""
import re


def indented_blocks(lines):
    """Markdown's indented code blocks: runs of lines indented by four spaces
    (blank lines inside them included), without that indent."""
    blocks, block = [], []
    # None ends the last block: a document may end with one, and a blank
    # line would only extend it.
    for line in lines + [None]:
        if line is not None and (line.startswith("    ") or (block and line.strip() == "")):
            block.append(line[4:])
            continue
        while block and block[-1].strip() == "":
            block.pop()
        if block:
            blocks.append("\n".join(block) + "\n")
        block = []
    return blocks


def fenced_blocks(lines):
    """Markdown's fenced code blocks, without their fences, and without the
    fence's own indent (a block inside a list item is indented with it)."""
    blocks, block, indent = [], None, 0
    for line in lines:
        if line.lstrip().startswith("```"):
            if block is None:
                block, indent = [], len(line) - len(line.lstrip(" "))
            else:
                blocks.append("\n".join(block) + "\n")
                block = None
        elif block is not None:
            strip = min(indent, len(line) - len(line.lstrip(" ")))
            block.append(line[strip:])
    return blocks


def markdown_blocks(text):
    lines = text.split("\n")
    return indented_blocks(lines) + fenced_blocks(lines)


def man_blocks(text):
    """The man page's examples, as a terminal shows them: roff's escapes for
    a minus and a backslash undone."""
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE\n", text, re.M | re.S)
    return [block.replace("\\-", "-").replace("\\e", "\\") for block in blocks]
