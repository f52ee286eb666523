#!/usr/bin/env python3
"""Checks a built program against its man page, and its --version line.

For each PROGRAM [PAGE] given:
  - `PROGRAM --version` exits 0 and prints one line
    "NAME VERSION (DESCRIPTION)", NAME the program's file name without
    ".exe", VERSION the one given with --expect-version, DESCRIPTION
    `git describe` output or "unknown";
  - `PROGRAM --help` exits 0, and every option that it names (--word, -x)
    has an entry (a .TP tag) in the OPTIONS section of PAGE, and every
    entry there is an option that --help names;
  - groff, when installed, formats PAGE with no warning.

Usage: scripts/check-man-pages.py --expect-version X.Y.Z PROGRAM [PAGE]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

# An option: "--word" or "-x", not part of a longer word such as "plug-in".
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9-]*|-[A-Za-z])(?![\w-])")
DESCRIBE = r"(unknown|[A-Za-z0-9._+-]+)"


def run(program, argument, errors):
    done = subprocess.run([program, argument], capture_output=True,
                          text=True, timeout=60)
    if done.returncode != 0:
        errors.append(f"{argument} exits {done.returncode}, not 0")
    return done.stdout


def page_text(line):
    """The text of a roff line: hyphens plain, font changes dropped."""
    line = re.sub(r"\\f[BIRP]|\\f\(..|\\f\[[^]]*\]", "", line)
    return line.replace("\\-", "-").replace("\\(dq", '"')


def page_options(path):
    """The options in the tags of the OPTIONS section and its subsections."""
    options = set()
    in_options = False
    tag_next = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(".SH"):
                in_options = line.split(None, 1)[1:] == ["OPTIONS"]
                continue
            if not in_options:
                continue
            if line.startswith(".TP"):
                tag_next = True
            elif tag_next:
                options.update(OPTION.findall(page_text(line)))
                tag_next = False
    return options


def check_version(program, expected, errors):
    name = os.path.basename(program)
    if name.endswith(".exe"):
        name = name[:-4]
    line = run(program, "--version", errors)
    pattern = (re.escape(name) + " " + re.escape(expected) + r" \(" +
               DESCRIBE + r"\)\n")
    if not re.fullmatch(pattern, line):
        errors.append(f"--version printed {line!r}, not "
                      f"\"{name} {expected} (DESCRIPTION)\" and a line break")


def check_page(program, page, errors):
    listed = set(OPTION.findall(run(program, "--help", errors)))
    if not listed:
        errors.append("--help names no option")
    documented = page_options(page)
    for option in sorted(listed - documented):
        errors.append(f"{page}: no entry under OPTIONS for {option}, which "
                      "--help names")
    for option in sorted(documented - listed):
        errors.append(f"{page}: an entry for {option}, which --help does not "
                      "name")
    groff = shutil.which("groff")
    if groff:
        done = subprocess.run([groff, "-man", "-ww", "-z", page],
                              capture_output=True, text=True)
        if done.returncode != 0 or done.stderr:
            errors.append(f"{page}: groff warns: {done.stderr.strip()}")
    return len(listed)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect-version", required=True)
    parser.add_argument("program")
    parser.add_argument("page", nargs="?")
    args = parser.parse_args()
    errors = []
    check_version(args.program, args.expect_version, errors)
    count = 0
    if args.page:
        count = check_page(args.program, args.page, errors)
    for error in errors:
        print(f"{args.program}: {error}", file=sys.stderr)
    if not errors:
        print(f"{args.program}: --version well formed" +
              (f", {count} options all in {args.page}" if args.page else ""))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
