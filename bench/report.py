#!/usr/bin/env python3
"""Prints the push table and the other results of pzqueue_bench rounds.

    report.py ROUND.json...            print the tables
    report.py --settled PCT ROUND.json...
                                       exit 0 when no benchmark's median
                                       moved by PCT percent or more with the
                                       last round, 1 otherwise

Each ROUND.json is what one run of pzqueue_bench wrote with --benchmark_out,
with every repetition in it (not only the aggregates). A time in the tables
is the median of every repetition of every round, and beside it the
coefficient of variation of those repetitions. A ratio is that of two such
medians, and beside it the lowest and the highest ratio that the medians of
one round alone gave. Standard library only.
"""
import json
import statistics
import sys

SIZES = ["status", "1", "3", "30", "300"]
PREFILLS = ["0", "100", "1000"]


def ns(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


class Results:
    """The repetitions of every benchmark, round by round."""

    def __init__(self, paths):
        self.context = {}
        self.rounds = []  # one {name: [ns, ...]} per round
        self.errors = set()
        self.first = {}  # name: the first run, for its counters
        for path in paths:
            with open(path) as f:
                data = json.load(f)
            self.context = data.get("context", self.context)
            times = {}
            for b in data["benchmarks"]:
                if b.get("run_type") == "aggregate":
                    continue
                name = b["run_name"]
                if b.get("error_occurred"):
                    self.errors.add(name)
                    continue
                self.first.setdefault(name, b)
                times.setdefault(name, []).append(ns(b))
            self.rounds.append(times)

    def names(self):
        return sorted(set().union(*self.rounds) - self.errors)

    def key(self, name):
        for key in (name, name + "/manual_time", name + "/iterations:1"):
            if key in self.first and key not in self.errors:
                return key
        return None

    def samples(self, key, rounds=None):
        out = []
        for times in self.rounds if rounds is None else rounds:
            out.extend(times.get(key, []))
        return out

    def median(self, key, rounds=None):
        values = self.samples(key, rounds)
        return statistics.median(values) if values else None

    def cv(self, key):
        values = self.samples(key)
        if len(values) < 2:
            return None
        return statistics.stdev(values) / statistics.mean(values)

    def ratio_range(self, top, bottom):
        ratios = []
        for times in self.rounds:
            if times.get(top) and times.get(bottom):
                ratios.append(statistics.median(times[top]) /
                              statistics.median(times[bottom]))
        return (min(ratios), max(ratios)) if ratios else None


def fmt_time(value):
    if value is None:
        return "-"
    if value >= 1e6:
        return "%.2f ms" % (value / 1e6)
    if value >= 1e3:
        return "%.2f us" % (value / 1e3)
    return "%.1f ns" % value


def fmt_cv(cv):
    return "-" if cv is None else "%.1f%%" % (100 * cv)


def time_cells(results, key):
    if key is None:
        return ["-", "-"]
    return [fmt_time(results.median(key)), fmt_cv(results.cv(key))]


def ratio_cells(results, top, bottom):
    if top is None or bottom is None:
        return ["-", "-"]
    spread = results.ratio_range(top, bottom)
    return ["%.2f" % (results.median(top) / results.median(bottom)),
            "%.2f-%.2f" % spread if spread else "-"]


def settled(results, percent):
    """Whether the last round moved every median by less than `percent`."""
    if len(results.rounds) < 2:
        return False
    before = results.rounds[:-1]
    worst = (0.0, "")
    for name in results.names():
        if name.startswith("memory/"):
            continue  # one iteration of heap counting: not a time
        old = results.median(name, before)
        new = results.median(name)
        if old is None or new is None:
            continue
        move = abs(new - old) / old * 100
        worst = max(worst, (move, name))
    print("round %d: the largest move of a median is %.2f%% (%s)" % (
        len(results.rounds), worst[0], worst[1]), file=sys.stderr)
    return worst[0] < percent


def main(argv):
    if len(argv) >= 3 and argv[0] == "--settled":
        sys.exit(0 if settled(Results(argv[2:]), float(argv[1])) else 1)
    if not argv:
        sys.exit(__doc__)
    results = Results(argv)
    context = results.context
    reps = [len(t) for t in results.rounds[0].values()] if results.rounds else []
    print("pzqueue_bench on %s, %s CPUs, load %s; %d round(s) of %s "
          "repetitions" % (
              context.get("host_name", "?"), context.get("num_cpus", "?"),
              context.get("load_avg", "?"), len(results.rounds),
              max(reps) if reps else "?"))
    print("Times: median of all repetitions, with their coefficient of "
          "variation.")
    print("Ratios: of the medians, with the lowest and highest ratio of "
          "one round's medians.")
    print()
    print("Push handling: (1) raw Expat, (2) libxml2 DOM read, "
          "(3) OnQueryInfo on the loaded plug-in")
    rows = [("push", "bytes", "prefill", "(1) expat", "cv", "(2) libxml2",
             "cv", "(3) plug-in", "cv", "3/1", "rounds", "3/2", "rounds")]
    for size in SIZES:
        expat = results.key("push/expat/" + size)
        dom = results.key("push/libxml2/" + size)
        for prefill in PREFILLS:
            plugin = results.key("push/plugin/%s/prefill:%s" % (size, prefill))
            size_bytes = results.first[plugin].get("bytes") if plugin else None
            rows.append([size if size == "status" else size + " items",
                         "%d" % size_bytes if size_bytes else "-", prefill] +
                        time_cells(results, expat) +
                        time_cells(results, dom) +
                        time_cells(results, plugin) +
                        ratio_cells(results, plugin, expat) +
                        ratio_cells(results, plugin, dom))
    print_table(rows)

    if any(results.key("push/element/" + size) for size in SIZES):
        print()
        print("The element layer alone: parse into the tree and read every "
              "item's attributes, no store")
        rows = [("push", "element layer", "cv", "(1) expat", "cv", "ratio",
                 "rounds")]
        for size in SIZES:
            element = results.key("push/element/" + size)
            expat = results.key("push/expat/" + size)
            rows.append([size] + time_cells(results, element) +
                        time_cells(results, expat) +
                        ratio_cells(results, element, expat))
        print_table(rows)

    print()
    print("Store, count and request path")
    rows = [("benchmark", "time", "cv")]
    for name in results.names():
        if name.startswith(("store/", "count/", "request/")):
            rows.append([name.replace("/manual_time", "")] +
                        time_cells(results, name))
    print_table(rows)

    print()
    print("Heap of one 300-item push (bytes as allocated, glibc usable sizes)")
    rows = [("benchmark", "peak", "retained", "allocations",
             "warm peak", "warm allocations")]
    for name in ("memory/expat/300", "memory/libxml2/300", "memory/plugin/300"):
        key = results.key(name)
        if not key:
            continue
        b = results.first[key]
        get = lambda field: "%d" % b[field] if field in b else "-"
        rows.append((name, get("peak_bytes"), get("retained_bytes"),
                     get("allocations"), get("warm_peak_bytes"),
                     get("warm_allocations")))
    print_table(rows)
    errors = sorted(results.errors)
    if errors:
        print()
        print("Failed: " + ", ".join(errors))


def print_table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    for n, row in enumerate(rows):
        print("  ".join(str(c).rjust(w) if i else str(c).ljust(w)
                        for i, (c, w) in enumerate(zip(row, widths))))
        if n == 0:
            print("  ".join("-" * w for w in widths))


if __name__ == "__main__":
    main(sys.argv[1:])
