#!/usr/bin/env python3
"""Puts the listing reader's benchmark beside the Python re reference.

usage: listing_table.py OURS.json REFERENCE.jsonl

OURS.json is listing_bench's --benchmark_out (JSON, with repetitions, so
that medians are there); REFERENCE.jsonl is what listing_reference.py
printed. MB are 10^6 bytes on both sides. Exits non-zero when the two sides
did not read the same number of works: then they did not do the same job.
"""

import json
import sys

INPUTS = {0: "page", 1: "large"}
CASES = {  # ours -> reference
    "BM_DownloadPool": "pool",
    "BM_ListingTest": "listing_test",
}


def medians(path):
    with open(path, encoding="utf-8") as f:
        runs = json.load(f)["benchmarks"]
    found = {}
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        name, _, arg = run["run_name"].partition("/")
        found[(name, INPUTS[int(arg)])] = run
    return found


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ours = medians(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        reference = {(r["input"], r["case"]): r for r in map(json.loads, f) if r}

    rows = []
    same_job = True
    for input_name in INPUTS.values():
        for bench, case in CASES.items():
            mine, theirs = ours[(bench, input_name)], reference[(input_name, case)]
            ours_mb = mine["bytes_per_second"] / 1e6
            ratio = ours_mb / theirs["mb_per_s"]
            if "entries" in mine and int(mine["entries"]) != theirs["entries"]:
                print(f"{input_name}: ours found {int(mine['entries'])} works, Python {theirs['entries']}",
                      file=sys.stderr)
                same_job = False
            what = "get_downloadpool" if case == "pool" else "listing_test"
            rows.append((f"{input_name} ({theirs['bytes'] / 1e6:.2f} MB)", what,
                         f"{ours_mb:,.0f}", f"{theirs['mb_per_s']:,.0f}", f"{ratio:.2f}x"))

    header = ("input", "measured", "ours MB/s", "Python re MB/s", "ours / Python")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(c.ljust(w) if i < 2 else c.rjust(w)
                                       for i, (c, w) in enumerate(zip(r, widths))) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    print("\nlisting_test stops at the first marker, near the start of both answers: its MB/s is\n"
          "the answer's size over a time that does not grow with it.")
    print("Medians of 5 runs each.")
    sys.exit(0 if same_job else 1)


if __name__ == "__main__":
    main()
