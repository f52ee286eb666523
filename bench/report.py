#!/usr/bin/env python3
"""Prints the push table and the other results of one pzqueue_bench run.

Reads the JSON that pzqueue_bench wrote with --benchmark_out. With
repetitions, the median of each benchmark is used. Standard library only.
"""
import json
import sys

SIZES = ["status", "1", "3", "30", "300"]
PREFILLS = ["0", "100", "1000"]


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    medians = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            runs[b["run_name"]] = None
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[b["run_name"]] = b
        else:
            runs.setdefault(b["run_name"], b)
    runs.update(medians)
    return data.get("context", {}), runs


def ns(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def fmt_time(value):
    if value is None:
        return "-"
    if value >= 1e6:
        return "%.2f ms" % (value / 1e6)
    if value >= 1e3:
        return "%.2f us" % (value / 1e3)
    return "%.1f ns" % value


def find(runs, name):
    for key in (name, name + "/manual_time", name + "/iterations:1"):
        if key in runs:
            return runs[key]
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: report.py BENCH.json")
    context, runs = load(sys.argv[1])
    print("pzqueue_bench on %s, %s CPUs, load %s" % (
        context.get("host_name", "?"), context.get("num_cpus", "?"),
        context.get("load_avg", "?")))
    print()
    print("Push handling: (1) raw Expat, (2) libxml2 DOM read, "
          "(3) OnQueryInfo on the loaded plug-in")
    header = ("push", "bytes", "prefill", "(1) expat", "(2) libxml2",
              "(3) plug-in", "3/1", "3/2")
    rows = [header]
    for size in SIZES:
        expat = find(runs, "push/expat/" + size)
        dom = find(runs, "push/libxml2/" + size)
        for prefill in PREFILLS:
            plugin = find(runs, "push/plugin/%s/prefill:%s" % (size, prefill))
            t1 = ns(expat) if expat else None
            t2 = ns(dom) if dom else None
            t3 = ns(plugin) if plugin else None
            size_bytes = plugin.get("bytes") if plugin else None
            rows.append((
                size if size == "status" else size + " items",
                "%d" % size_bytes if size_bytes else "-",
                prefill,
                fmt_time(t1), fmt_time(t2), fmt_time(t3),
                "%.2f" % (t3 / t1) if t1 and t3 else "-",
                "%.2f" % (t3 / t2) if t2 and t3 else "-",
            ))
    print_table(rows)

    element = [(size, find(runs, "push/element/" + size),
                find(runs, "push/expat/" + size)) for size in SIZES]
    if any(e for _, e, _ in element):
        print()
        print("The element layer alone: parse into the tree and read every "
              "item's attributes, no store")
        rows = [("push", "element layer", "(1) expat", "ratio")]
        for size, e, x in element:
            if e and x:
                rows.append((size, fmt_time(ns(e)), fmt_time(ns(x)),
                             "%.2f" % (ns(e) / ns(x))))
        print_table(rows)

    print()
    print("Store, count and request path")
    rows = [("benchmark", "time")]
    for name in sorted(runs):
        if name.startswith(("store/", "count/", "request/")):
            b = runs[name]
            rows.append((name.replace("/manual_time", ""),
                         fmt_time(ns(b)) if b else "error"))
    print_table(rows)

    print()
    print("Heap of one 300-item push (bytes as allocated, glibc usable sizes)")
    rows = [("benchmark", "peak", "retained", "allocations",
             "warm peak", "warm allocations")]
    for name in ("memory/expat/300", "memory/libxml2/300", "memory/plugin/300"):
        b = find(runs, name)
        if not b:
            continue
        get = lambda key: "%d" % b[key] if key in b else "-"
        rows.append((name, get("peak_bytes"), get("retained_bytes"),
                     get("allocations"), get("warm_peak_bytes"),
                     get("warm_allocations")))
    print_table(rows)


def print_table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    for n, row in enumerate(rows):
        print("  ".join(str(c).rjust(w) if i else str(c).ljust(w)
                        for i, (c, w) in enumerate(zip(row, widths))))
        if n == 0:
            print("  ".join("-" * w for w in widths))


if __name__ == "__main__":
    main()
