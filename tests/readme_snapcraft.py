#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The README shows examples/snapcraft.yaml as it is: its one code block that
is a snapcraft.yaml (YAML with parts) is the file's text, less the file's
license line.

    readme_snapcraft.py SOURCE_DIR
"""
import os
import sys

from doc_blocks import indented_blocks

try:
    import yaml
except ImportError:
    # CTest counts this exit status as skipped.
    print("skipped: python3 has no yaml module (Debian package python3-yaml)")
    sys.exit(77)


def is_snapcraft(text):
    try:
        document = yaml.safe_load(text)
    except yaml.YAMLError:
        return False
    return isinstance(document, dict) and "parts" in document


def main():
    source = sys.argv[1]
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read().split("\n")
    with open(os.path.join(source, "examples", "snapcraft.yaml")) as f:
        example = f.read()
    example = "".join(line for line in example.splitlines(True) if not line.startswith("# SPDX-License-Identifier"))
    shown = [block for block in indented_blocks(readme) if is_snapcraft(block)]
    if len(shown) != 1:
        print(f"FAIL: the README has {len(shown)} snapcraft.yaml blocks, not 1", file=sys.stderr)
        return 1
    if shown[0] != example:
        import difflib
        sys.stderr.writelines(difflib.unified_diff(example.splitlines(True), shown[0].splitlines(True),
                                                   "examples/snapcraft.yaml", "README.md"))
        print("FAIL: the README's snapcraft.yaml is not examples/snapcraft.yaml", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
