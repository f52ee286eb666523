#!/usr/bin/env python3
"""Checks the direction of the project's #include "..." lines.

Each file belongs to the folder in FOLDERS with the longest matching path
prefix; each quoted include names the folder it is taken from (its first
path component, or "include" for the public headers, included as
"pzqueue/..."). An include from a folder into another must be an arrow of
FOLDERS. The check also fails on an include circle among files, on a folder
that is not in the table, and on a table whose arrows make a circle.

To add a folder: give it a line in FOLDERS with the folders it may include,
and add it to the lists of the folders that may include it.

Usage: scripts/check-includes.py [ROOT]   (default: the repository root)
"""
import os
import re
import subprocess
import sys

# folder -> the folders that its files may include (besides its own).
LOW = ["platform"]
# wire/ (stanzas, JIDs, XML text, namespaces) sits below everything that
# touches the network; the plug-in's xml/ and protocol/ share its header-only
# helpers (ascii.h, utf8.h, jid.h's rule).
HOST_SIDE = ["include", "hostapi", "wire", "platform"]
PLUGIN_SIDE = ["plugin", "queue", "protocol", "xml", "include", "hostapi",
               "wire", "platform"]
FOLDERS = {
    "platform": [],
    "wire": [],
    "wire/tests": ["wire"],
    "xml": ["wire"] + LOW,
    "hostapi": LOW,
    "include": ["hostapi"],
    "protocol": ["xml", "include", "hostapi", "wire", "platform"],
    "queue": ["protocol", "include", "hostapi", "platform"],
    "plugin": ["queue", "protocol", "include", "hostapi", "platform"],
    "host": HOST_SIDE,
    "host/tests": ["host"] + HOST_SIDE,
    "tools": ["live", "host"] + HOST_SIDE,
    "tests": ["tools", "host", "connection", "service", "service/tests"] +
             PLUGIN_SIDE,
    "fuzz": ["host", "connection", "service", "service/tests"] + PLUGIN_SIDE,
    "bench": ["host", "service", "live", "live/testing", "connection"] +
             PLUGIN_SIDE,
    "connection": ["wire"] + LOW,
    "connection/tests": ["connection", "tests", "wire"] + LOW,
    "service": ["connection", "wire"] + LOW,
    "service/tests": ["service", "connection", "wire"] + LOW,
    "live": ["connection", "host"] + HOST_SIDE,
    "live/testing": ["tests"] + LOW,
    "live/demo": ["live/testing", "tests"] + LOW,
    "live/tests": ["live", "live/testing", "connection", "tests",
                   "host"] + HOST_SIDE,
}

SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    best = None
    for folder in FOLDERS:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def included_path(name):
    return "include/" + name if name.startswith("pzqueue/") else name


def table_cycle():
    state = {}

    def visit(folder, trail):
        state[folder] = "open"
        for target in FOLDERS.get(folder, []):
            if state.get(target) == "open":
                return trail + [folder, target]
            if target not in state:
                found = visit(target, trail + [folder])
                if found:
                    return found
        state[folder] = "done"
        return None

    for folder in FOLDERS:
        if folder not in state:
            found = visit(folder, [])
            if found:
                return found
    return None


def file_cycle(graph):
    state = {}
    for start in sorted(graph):
        if start in state:
            continue
        stack = [(start, iter(sorted(graph[start])))]
        state[start] = "open"
        while stack:
            node, children = stack[-1]
            child = next(children, None)
            if child is None:
                state[node] = "done"
                stack.pop()
            elif child in graph and state.get(child) == "open":
                trail = [n for n, _ in stack]
                return trail[trail.index(child):] + [child]
            elif child in graph and child not in state:
                state[child] = "open"
                stack.append((child, iter(sorted(graph[child]))))
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..")
    files = subprocess.run(["git", "-C", root, "ls-files"], check=True,
                           capture_output=True, text=True).stdout.split()
    errors = []
    cycle = table_cycle()
    if cycle:
        errors.append("the table's arrows make a circle: " + " -> ".join(cycle))
    graph = {}
    for path in files:
        if not SOURCE.search(path):
            continue
        source = folder_of(path)
        if source is None:
            errors.append(f"{path}: its folder is not in the table")
            continue
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        graph[path] = set()
        for match in INCLUDE.finditer(text):
            target_path = included_path(match.group(1))
            graph[path].add(target_path)
            target = folder_of(target_path)
            if target is None:
                errors.append(f"{path}: includes \"{match.group(1)}\" from "
                              "a folder that is not in the table")
            elif target != source and target not in FOLDERS[source]:
                errors.append(f"{path}: {source}/ may not include {target}/ "
                              f"(\"{match.group(1)}\")")
    cycle = file_cycle(graph)
    if cycle:
        errors.append("include circle: " + " -> ".join(cycle))
    for error in errors:
        print(error, file=sys.stderr)
    if not errors:
        print(f"includes: {len(graph)} files, every arrow allowed, no circle")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
