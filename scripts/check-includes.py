#!/usr/bin/env python3
"""Checks the direction of the project's #include "..." lines.

Each file belongs to the folder in FOLDERS with the longest matching path
prefix, and so does each quoted include (the public headers, included as
"pzqueue/...", belong to "include"). An include from a folder into another
must be an arrow of FOLDERS. The check also fails on an include circle among files, on a folder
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
HOST_SIDE = ["include", "hostapi", "platform"]
PLUGIN_SIDE = ["plugin", "queue", "protocol", "xml", "include", "hostapi",
               "platform"]
SERVICE = ["service/daemon", "service/config", "service/database",
           "service/status", "service/logic", "service/log"]
FOLDERS = {
    # The plug-in, from the bottom up.
    "platform": [],
    # The programs' version line.
    "version": [],
    # The wire layer: stanzas, JIDs, escaping, namespaces; no I/O.
    "wire": [],
    "xml": ["wire"] + LOW,
    "hostapi": LOW,
    "include": ["hostapi"],
    "protocol": ["xml", "include", "hostapi", "wire", "platform"],
    "queue": ["protocol", "include", "hostapi", "platform"],
    "plugin": ["queue", "protocol", "include", "hostapi", "platform"],
    # The host's stand-ins and the host program.
    "host": ["wire"] + HOST_SIDE,
    "host_program": ["live", "host", "version"] + HOST_SIDE,
    # The connection layer and the service: logic knows nothing else of
    # the service, daemon knows all of it.
    "connection": ["wire"] + LOW,
    "service/log": [],
    "service/logic": ["wire"],
    "service/database": ["service/logic"] + LOW,
    "service/config": ["service/database", "service/logic", "service/log",
                       "wire"] + LOW,
    # The status server reads what the loop thread gives it, never the
    # daemon that feeds it.
    "service/status": ["service/logic", "service/log", "wire"] + LOW,
    "service/daemon": ["service/config", "service/database",
                       "service/status", "service/logic", "service/log",
                       "connection", "wire", "version"] + LOW,
    "live": ["connection", "host", "wire"] + HOST_SIDE,
    # The test support, and the programs over all of the above.
    "testing": ["service/daemon", "service/logic", "connection", "host",
                "wire"] + HOST_SIDE,
    "programs/host": ["host_program"] + LOW,
    "programs/service": ["service/daemon"] + LOW,
    "programs/live_demo": ["testing", "version"] + LOW,
    # Tests, benchmarks and fuzz targets: each beside what it tests.
    "platform/tests": LOW,
    "wire/tests": ["wire", "testing"] + LOW,
    "xml/tests": ["xml", "testing"] + LOW,
    "queue/tests": ["queue", "protocol", "include", "hostapi", "platform"],
    "plugin/tests": ["testing", "host"] + PLUGIN_SIDE,
    "host/tests": ["host", "testing", "wire"] + HOST_SIDE,
    "host_program/tests": ["host_program", "host", "testing"] + HOST_SIDE,
    "connection/tests": ["connection", "testing", "wire"] + LOW,
    "service/tests": SERVICE + ["testing", "connection", "wire"] + LOW,
    "live/tests": ["live", "testing", "connection", "host", "wire"] +
                  HOST_SIDE,
    "testing/tests": ["testing", "connection", "wire"] + LOW,
    "programs/tests": ["testing", "connection", "wire"] + LOW,
    "deploy/tests": ["testing"] + LOW,
    "fuzz": ["testing", "host", "connection", "wire"] + SERVICE +
            PLUGIN_SIDE,
    "bench": ["testing", "host", "live", "connection", "wire"] + SERVICE +
             PLUGIN_SIDE,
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
