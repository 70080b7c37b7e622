#!/usr/bin/env python3
"""Runs a transcript of shell commands and checks a document's examples against it.

A transcript is indented as cram's are: a line "  $ command" is run (with
"  > more" lines continuing it), the indented lines after it are its
standard output and standard error together, and "  [N]" after them is its
exit status where that is not 0. Unindented lines are comments. Every
command runs in one shell, in a fresh folder, with the built tools first on
PATH and ORV_EXAMPLE naming the example folder.

Each "$ command" of the document's examples (the fenced blocks of a
Markdown file, the EXAMPLES section of a manual page) must be a command of
the transcript, in the same order, and the lines shown after it must be
its output, where a line "..." stands for any number of lines. A command
of the tools written in a Markdown file's text (`orv-lsfs -x some
demo.img 'levels/*'`) must be one too, anywhere, where it names a file and
no placeholder in capitals (FOLDER, N). Where the transcript of a manual
page runs the tool's --help, the forms it prints first are the page's
SYNOPSIS, word for word.

  transcript.py TRANSCRIPT DOCUMENT --bin DIR --example DIR
"""

import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

MARK = "@@orv-transcript-status@@"


def parse_transcript(text):
    """[(command, expected output lines, status)] of a transcript."""
    steps = []
    for line in text.splitlines():
        if line.startswith("  $ "):
            steps.append([line[4:], [], 0])
        elif line.startswith("  > ") and steps and not steps[-1][1]:
            steps[-1][0] += "\n" + line[4:]
        elif line.startswith("  ") and steps:
            status = re.fullmatch(r"  \[(\d+)\]", line)
            if status:
                steps[-1][2] = int(status.group(1))
            else:
                steps[-1][1].append(line[2:])
        elif line.startswith("  "):
            sys.exit("transcript: output before any command: %r" % line)
    return [tuple(step) for step in steps]


def run(steps, bin_dir, example):
    """The same steps with the output and status each command gave."""
    script = ""
    for command, _, _ in steps:
        script += "%s\nprintf '\\n%s %%d\\n' $?\n" % (command, MARK)
    with tempfile.TemporaryDirectory(prefix="orv-transcript-") as folder:
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                   ORV_EXAMPLE=example, LC_ALL="C")
        done = subprocess.run(["sh", "-c", script], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    text = done.stdout.decode("utf-8", "backslashreplace")
    # out1 \n MARK s1 \n out2 \n MARK s2 \n ...: a command that ended the
    # shell leaves the rest without a status.
    pieces = re.split(r"\n%s (\d+)\n" % MARK, text)
    got = []
    for i, (command, _, _) in enumerate(steps):
        output = pieces[2 * i] if 2 * i < len(pieces) else ""
        lines = output.split("\n") if output else []
        if lines and lines[-1] == "":
            lines.pop()
        status = int(pieces[2 * i + 1]) if 2 * i + 1 < len(pieces) else -1
        got.append((command, lines, status))
    return got


def render(steps):
    lines = []
    for command, output, status in steps:
        lines += ["  $ " + command.replace("\n", "\n  > ")]
        lines += ["  " + line for line in output]
        if status != 0:
            lines.append("  [%d]" % status)
    return lines


def unroff(line):
    return re.sub(r"\\(\(rs|.)", lambda m: {"&": "", "-": "-", "(rs": "\\"}.get(m.group(1),
                                                                             m.group(1)), line)


def document_examples(path):
    """[(command, shown output lines)] of the document's examples."""
    text = open(path, encoding="utf-8").read()
    if path.endswith(".md"):
        blocks = re.findall(r"^ *```[a-z]*\n(.*?)^ *```", text, re.S | re.M)
    else:
        section = text.split("\n.SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0]
        blocks = [unroff_block(block) for block in re.findall(r"^\.nf\n(.*?)^\.fi", section,
                                                                re.S | re.M)]
    examples = []
    for block in blocks:
        for line in block.splitlines():
            if line.startswith("$ "):
                examples.append((line[2:], []))
            elif examples and block.lstrip().startswith("$ "):
                examples[-1][1].append(line)
    return examples


def inline_examples(path):
    """The tools' commands written in a Markdown file's text, outside its blocks."""
    if not path.endswith(".md"):
        return []
    text = re.sub(r"^ *```.*?^ *```", "", open(path, encoding="utf-8").read(), flags=re.S | re.M)
    commands = []
    for span in re.findall(r"`([^`]+)`", text):
        command = " ".join(span.split())
        words = command.split(" ")
        if words[0] not in ("orv-mkfs", "orv-lsfs"):
            continue
        if any(re.fullmatch(r"[A-Z]+", word) for word in words):
            continue
        if all(word.startswith("-") for word in words[1:]):
            continue
        commands.append(command)
    return commands


def roff_words(line):
    """The text that one line of a SYNOPSIS puts on the page."""
    if not line.startswith("."):
        return unroff(line)
    macro, _, rest = line.partition(" ")
    words = [unroff(re.sub(r"\\f[BIRP]", "", word.strip('"')))
             for word in re.findall(r'"[^"]*"|\S+', rest)]
    return (" " if macro in (".B", ".I") else "").join(words)


def synopsis_forms(path):
    """Each form of the command line in a manual page's SYNOPSIS, as text."""
    text = open(path, encoding="utf-8").read()
    section = text.split("\n.SH SYNOPSIS\n", 1)[1].split("\n.SH ", 1)[0]
    forms = [[]]
    for line in section.splitlines():
        if line == ".br":
            forms.append([])
        elif line:
            forms[-1].append(roff_words(line))
    return [" ".join(form) for form in forms]


def check_synopsis(document, steps):
    """The page's SYNOPSIS against the forms its --help prints."""
    helps = [output for command, output, _ in steps if " --help" in command]
    if document.endswith(".md") or not helps:
        return []
    printed = []
    for line in helps[0]:
        if not (line.startswith("usage: ") or line.startswith("       ")):
            break
        printed.append(" ".join(line.split()[1 if line.startswith("usage: ") else 0:]))
    shown = synopsis_forms(document)
    if printed == shown:
        return []
    return ["%s: the SYNOPSIS is not what --help prints:\n%s" % (document, "\n".join(
        difflib.unified_diff(printed, shown, "--help", "SYNOPSIS", lineterm="")))]


def check_inline(commands, steps, document):
    ran = {step[0] for step in steps}
    return ["%s: a command in the text is not in the transcript: %s" % (document, command)
            for command in commands if command not in ran]


def unroff_block(block):
    return "\n".join(unroff(line) for line in block.splitlines())


def shown_matches(shown, output):
    """Whether the lines shown match the output, "..." standing for any lines."""
    pattern = "".join(".*?" if line == "..." else re.escape(line + "\n") for line in shown)
    return re.fullmatch(pattern, "".join(line + "\n" for line in output), re.S) is not None


def check_document(examples, steps, document):
    faults = []
    at = 0
    for command, shown in examples:
        while at < len(steps) and steps[at][0] != command:
            at += 1
        if at == len(steps):
            faults.append("%s: example not in the transcript, or out of order: $ %s"
                          % (document, command))
            break
        if not shown_matches(shown, steps[at][1]):
            faults.append("%s: the output shown for $ %s is not what the transcript has:\n%s"
                          % (document, command, "\n".join(shown)))
        at += 1
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("transcript")
    parser.add_argument("document")
    parser.add_argument("--bin", required=True)
    parser.add_argument("--example", required=True)
    args = parser.parse_args()
    expected = parse_transcript(open(args.transcript, encoding="utf-8").read())
    got = run(expected, os.path.abspath(args.bin), os.path.abspath(args.example))
    faults = check_document(document_examples(args.document), expected, args.document)
    faults += check_inline(inline_examples(args.document), expected, args.document)
    faults += check_synopsis(args.document, got)
    if render(got) != render(expected):
        faults.append("%s: the commands gave other output:\n%s" % (args.transcript, "\n".join(
            difflib.unified_diff(render(expected), render(got), "expected", "got", lineterm=""))))
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
