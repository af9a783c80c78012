#!/usr/bin/env python3
"""What every filter costs the listing reader: get_downloadpool with the
options that already read the answer as JSON (metadata, keep_extension)
against the same with every filter on as well, set so that it keeps every
work, on a 30-work page and on a 10 MB answer.

usage: filter_table.py LISTING_BENCH ROUNDS RESULTS.json

A round runs each side once per answer, the two sides in turn, each in a
process of its own so that its peak RSS is its own; the ratio is taken
between the two runs of one round, made under the same load. Saves every
round in RESULTS.json, from which bench/report_all.py makes the table.
Exits non-zero when the two sides did not make the same jobs.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "download"))
from report import machine_info, run_facts  # noqa: E402

INPUTS = {0: "page", 1: "large"}
SIDES = {  # benchmark -> how the table names it
    "BM_DownloadPoolJsonOptions": "JSON options (metadata, keep_extension)",
    "BM_DownloadPoolEveryFilter": "the same and every filter",
}
BASE, FILTERED = SIDES
TARGET = 1.2


def one_run(program, name, arg, out: Path):
    """MB/s, jobs made, works left out and peak RSS (KiB) of one benchmark
    run in its own process."""
    proc = subprocess.Popen([program, f"--benchmark_filter=^{name}/{arg}$",
                             f"--benchmark_out={out}", "--benchmark_out_format=json"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{name}/{arg} ended with {proc.returncode}")
    (run,) = [r for r in json.loads(out.read_text())["benchmarks"] if r.get("run_type") != "aggregate"]
    return {"mb_per_s": run["bytes_per_second"] / 1e6, "entries": int(run["entries"]),
            "left_out": int(run["left_out"]), "peak_rss_kib": usage.ru_maxrss}


def measure(program, rounds):
    taken = []
    with tempfile.TemporaryDirectory() as work:
        for r in range(rounds):
            print(f"round {r + 1}/{rounds}", file=sys.stderr)
            taken.append({f"{INPUTS[arg]}/{name}": one_run(program, name, arg, Path(work) / "out.json")
                          for arg in INPUTS for name in SIDES})
    return taken


def same_jobs(rounds):
    ok = True
    for r in rounds:
        for input_name in INPUTS.values():
            base, filtered = r[f"{input_name}/{BASE}"], r[f"{input_name}/{FILTERED}"]
            if filtered["left_out"] or base["entries"] != filtered["entries"]:
                print(f"{input_name}: {base['entries']} jobs with the JSON options, {filtered['entries']} "
                      f"with every filter ({filtered['left_out']} left out)", file=sys.stderr)
                ok = False
    return ok


def render(rounds):
    """Medians of each side, and the median over rounds of the time with
    every filter / the time without, in the same round."""
    rows = []
    for input_name in INPUTS.values():
        base = [r[f"{input_name}/{BASE}"] for r in rounds]
        filtered = [r[f"{input_name}/{FILTERED}"] for r in rounds]
        ratio = statistics.median(b["mb_per_s"] / f["mb_per_s"] for b, f in zip(base, filtered))
        for name, taken in ((BASE, base), (FILTERED, filtered)):
            rss = max(t["peak_rss_kib"] for t in taken) / 1024
            rows.append((f"{input_name} ({taken[0]['entries']} jobs)", SIDES[name],
                         f"{statistics.median(t['mb_per_s'] for t in taken):,.1f}", f"{rss:,.1f}",
                         "1.00x" if name == BASE else f"{ratio:.2f}x",
                         "" if name == BASE else ("met" if ratio <= TARGET else "missed")))
    header = ("answer", "options", "MB/s, median", "peak RSS (MiB), most",
              "time / JSON options", f"at most {TARGET}x")
    lines = ["| " + " | ".join(header) + " |", "|---|---|--:|--:|--:|--|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def sections(saved):
    """{section name: text} of the saved filter results."""
    info = saved["info"]
    facts = run_facts("`bash bench/run_filters.sh` (also run by `bash bench/run_all.sh`)",
                      f"{info['date']}; {len(saved['rounds'])} rounds, each both sides in turn, each run "
                      "a process of its own", info)
    return {"listing-filters-run": facts, "listing-filters": render(saved["rounds"])}


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    info = machine_info()
    rounds = measure(sys.argv[1], int(sys.argv[2]))
    out = Path(sys.argv[3])
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"info": info, "rounds": rounds}, indent=1) + "\n")
    print(f"saved {out}")
    print(render(rounds))
    sys.exit(0 if same_jobs(rounds) else 1)


if __name__ == "__main__":
    main()
