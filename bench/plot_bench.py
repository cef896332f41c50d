#!/usr/bin/env python3
"""Reads the store benchmark's JSON output, prints the store/SQLite ratio of every operation and size
with the store's OS calls per operation, and draws the times with gnuplot.

    plot_bench.py RESULTS.json OUTPUT_DIR
"""
import json
import os
import shutil
import subprocess
import sys

OPS = ["Write", "Read", "Exists", "Delete", "Compact"]
MODES = [("", "flushed"), ("NoFlush", "CPU-bound, no flush")]
TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        family, op, records = b["name"].split("/")
        runs[(family, op, int(records))] = dict(b, us=b["real_time"] * TO_US[b.get("time_unit", "ns")])
    return runs


def ratio_lines(runs):
    sizes = sorted({k[2] for k in runs})
    print("store / SQLite, time per operation (below 1: the store is faster); the store's OS calls per operation")
    for op in OPS:
        for n in sizes:
            parts = []
            calls = None
            for suffix, label in MODES:
                bag = runs.get(("BagBench" + suffix, op, n))
                lite = runs.get(("SqliteBench" + suffix, op, n))
                if not bag or not lite or lite["us"] <= 0:
                    continue
                parts.append(f"{label} {bag['us'] / lite['us']:6.2f} ({bag['us']:9.1f} us vs {lite['us']:9.1f} us)")
                calls = calls or bag
            if not parts:
                continue
            line = f"  {op:8s}{n:6d} records: " + "; ".join(parts)
            if calls:
                line += (f"; reads {calls['reads']:.1f} (least {calls['minReads']:.0f}), writes {calls['writes']:.1f},"
                         f" flushes {calls['flushes']:.1f}, lock waits {calls['lockWaits']:.1f}")
            print(line)


def plot(runs, out_dir):
    data_dir = os.path.join(out_dir, "data")
    os.makedirs(data_dir, exist_ok=True)
    panels = []
    for suffix, label in MODES:
        for op in OPS:
            sizes = sorted(k[2] for k in runs if k[0] == "BagBench" + suffix and k[1] == op)
            rows = []
            for n in sizes:
                lite = runs.get(("SqliteBench" + suffix, op, n))
                if lite:
                    rows.append(f"{n} {runs[('BagBench' + suffix, op, n)]['us']:.6g} {lite['us']:.6g}")
            path = os.path.join(data_dir, f"{op}{suffix}.dat")
            with open(path, "w", encoding="utf-8") as f:
                f.write("# records store_us sqlite_us\n" + "\n".join(rows) + "\n")
            panels.append((f"{op}, {label}", path, bool(rows)))
    png = os.path.join(out_dir, "bag_file_bench.png")
    script = [
        "set encoding utf8",
        f"set terminal pngcairo size 2000,800 font ',10'",
        f"set output '{png}'",
        f"set multiplot layout {len(MODES)},{len(OPS)} title 'bag file store and SQLite: µs per operation against records'",
        "set logscale xy",
        "set xlabel 'records'",
        "set ylabel 'µs per operation'",
        "set key top left",
        "set grid",
    ]
    for title, path, has_rows in panels:
        script.append(f"set title '{title}'")
        if has_rows:
            script.append(f"plot '{path}' using 1:2 with linespoints title 'store', "
                          f"'' using 1:3 with linespoints title 'SQLite'")
        else:
            script.append("unset logscale; plot 2 notitle; set logscale xy")
    script.append("unset multiplot")
    gp = os.path.join(out_dir, "bag_file_bench.gp")
    with open(gp, "w", encoding="utf-8") as f:
        f.write("\n".join(script) + "\n")
    if shutil.which("gnuplot") is None:
        print(f"gnuplot not found: the plot script is {gp}", file=sys.stderr)
        return 1
    subprocess.run(["gnuplot", gp], check=True)
    print(f"plot: {png}")
    return 0


def main():
    if len(sys.argv) != 3:
        print("usage: plot_bench.py RESULTS.json OUTPUT_DIR", file=sys.stderr)
        return 2
    try:
        runs = load(sys.argv[1])
    except (OSError, ValueError, KeyError) as e:
        print(f"plot_bench: cannot read {sys.argv[1]}: {e}", file=sys.stderr)
        return 2
    ratio_lines(runs)
    return plot(runs, sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
