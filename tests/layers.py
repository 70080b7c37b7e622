#!/usr/bin/env python3
"""Checks that no folder of the source includes one above it.

The folders, from the bottom: common (the system and the file layer), image
(the layout, the writer, the reader and its walk), tool (orv-mkfs and what
goes into every image), unpack (orv-lsfs -x), lsfs (orv-lsfs). Prints each
include that reaches up, and exits with 1 if there is one.
"""

import pathlib
import re
import sys

ORDER = ["common", "image", "tool", "unpack", "lsfs"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/')


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    wrong = []
    for rank, folder in enumerate(ORDER):
        for path in sorted((root / folder).glob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            for number, line in enumerate(path.read_text().splitlines(), 1):
                match = INCLUDE.match(line)
                if match and match.group(1) in ORDER and ORDER.index(match.group(1)) > rank:
                    wrong.append("%s:%d: %s includes %s, above it" %
                                 (path.relative_to(root), number, folder, match.group(1)))
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
