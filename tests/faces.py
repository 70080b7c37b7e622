#!/usr/bin/env python3
"""Checks that each header is the face of the source of its name.

A function that a header of the source folders (common, image, tool,
unpack, lsfs) declares must be defined in the source of the header's name
(foo.h, foo.cpp), or in one of its sources for one system (foo_posix.cpp,
foo_win32.cpp, foo_none.cpp). Prints each function defined elsewhere, or
nowhere, and exits with 1 if there is one.
"""

import pathlib
import re
import sys

FOLDERS = ["common", "image", "tool", "unpack", "lsfs"]
SYSTEMS = ["", "_posix", "_win32", "_none"]

# A declaration at the start of a line: a return type, the name, its
# arguments, and a semicolon; no body.
DECLARATION = re.compile(r"^(?:\[\[noreturn\]\] )?(?!return\b|using\b|typedef\b|friend\b)"
                         r"[A-Za-z_][\w:<>,*& ]*?[\s*&]([a-z_][a-z0-9_]*)\(([^;{}()]*)\)\s*;",
                         re.M | re.S)
# A definition at the start of a line: the same, with a body.
DEFINITION = r"^(?:\[\[noreturn\]\] )?[A-Za-z_][\w:<>,*& ]*?[\s*&]%s\([^;{}()]*\)\s*(?:const\s*)?\{"


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def outside_anonymous_namespaces(text):
    """The text without what anonymous namespaces hold, which is a source's own."""
    kept, at = [], 0
    for match in re.finditer(r"^namespace\s*\{", text, re.M):
        if match.start() < at:
            continue
        kept.append(text[at:match.start()])
        depth, i = 0, match.end() - 1
        while i < len(text):
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
            if depth == 0:
                break
        at = i
    kept.append(text[at:])
    return "".join(kept)


def declared(header):
    """The functions a header declares outside any struct."""
    text = without_comments(header.read_text())
    # Drop what braces hold: struct members, inline bodies, enum values.
    flat, depth = [], 0
    for char in text:
        if char == "{":
            depth += 1
        elif char == "}":
            depth -= 1
        elif depth == 0:
            flat.append(char)
    return sorted(set(match.group(1) for match in DECLARATION.finditer("".join(flat))))


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    sources = {path: outside_anonymous_namespaces(without_comments(path.read_text()))
               for folder in FOLDERS for path in sorted((root / folder).glob("*.cpp"))}
    wrong = []
    for folder in FOLDERS:
        for header in sorted((root / folder).glob("*.h")):
            own = {header.with_name(header.stem + system + ".cpp") for system in SYSTEMS}
            for name in declared(header):
                pattern = re.compile(DEFINITION % re.escape(name), re.M | re.S)
                places = [path for path, text in sources.items() if pattern.search(text)]
                elsewhere = [path for path in places if path not in own]
                if elsewhere:
                    wrong.append("%s: %s is defined in %s" % (
                        header.relative_to(root), name,
                        ", ".join(str(path.relative_to(root)) for path in elsewhere)))
                elif not places:
                    wrong.append("%s: %s is defined nowhere" % (header.relative_to(root), name))
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
