#!/usr/bin/env python3
"""The listing reader's benchmark beside the Python re reference: saves the
rounds that bench/run_listing.sh ran, and makes their table.

usage: listing_table.py WORK ROUNDS RESULTS.json

WORK holds, for each round R from 1 to ROUNDS, ours-R.json (listing_bench's
--benchmark_out, one repetition) and python-R.jsonl (what
listing_reference.py printed); they are saved, with the machine and the
commit, in RESULTS.json, which bench/report_all.py makes the table from.
MB are 10^6 bytes on both sides. Exits non-zero when the two sides did not
read the same number of works: then they did not do the same job.
"""

import json
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "download"))
from report import machine_info  # noqa: E402

INPUTS = {0: "page", 1: "large"}
CASES = {  # ours -> reference
    "BM_DownloadPool": "pool",
    "BM_ListingTest": "listing_test",
}
NAMES = {"pool": "get_downloadpool", "listing_test": "listing_test"}


def ours_round(path):
    """{input/case: (MB/s, works found)} of one listing_bench run."""
    found = {}
    for run in json.loads(Path(path).read_text(encoding="utf-8"))["benchmarks"]:
        if run.get("run_type") == "aggregate":
            continue
        name, _, arg = run["run_name"].partition("/")
        key = f"{INPUTS[int(arg)]}/{CASES[name]}"
        found[key] = {"mb_per_s": run["bytes_per_second"] / 1e6,
                      "entries": int(run["entries"]) if "entries" in run else None}
    return found


def reference_round(path):
    """{input/case: (MB/s, works found, bytes)} of one listing_reference.py run."""
    rows = (json.loads(line) for line in Path(path).read_text(encoding="utf-8").splitlines() if line)
    return {f"{r['input']}/{r['case']}": {"mb_per_s": r["mb_per_s"], "entries": r["entries"],
                                         "bytes": r["bytes"]} for r in rows}


def save(work: Path, rounds, out: Path):
    saved = {"info": machine_info(), "rounds": []}
    same_job = True
    for r in range(1, rounds + 1):
        ours, python = ours_round(work / f"ours-{r}.json"), reference_round(work / f"python-{r}.jsonl")
        for key, mine in ours.items():
            if mine["entries"] is not None and mine["entries"] != python[key]["entries"]:
                print(f"{key}: ours found {mine['entries']} works, Python {python[key]['entries']}",
                      file=sys.stderr)
                same_job = False
        saved["rounds"].append({"ours": ours, "python": python})
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(saved, indent=1) + "\n")
    print(f"saved {out}")
    return same_job


def render(rounds):
    """Medians of each side and the median over rounds of ours / Python in
    the same round."""
    rows = []
    for input_name in INPUTS.values():
        for case in CASES.values():
            key = f"{input_name}/{case}"
            ours = [r["ours"][key]["mb_per_s"] for r in rounds]
            python = [r["python"][key]["mb_per_s"] for r in rounds]
            size = rounds[0]["python"][key]["bytes"]
            rows.append((f"{input_name} ({size / 1e6:.2f} MB)", NAMES[case],
                         f"{statistics.median(ours):,.0f}", f"{statistics.median(python):,.0f}",
                         f"{statistics.median(a / b for a, b in zip(ours, python)):.2f}x"))
    header = ("input", "measured", "ours MB/s", "Python re MB/s", "ours / Python")
    lines = ["| " + " | ".join(header) + " |", "|---|---|--:|--:|--:|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def sections(saved):
    """{section name: text} of the saved listing results."""
    info = saved["info"]
    facts = "\n".join([
        "| | |", "|---|---|",
        "| made by | `bash bench/run_listing.sh` (also run by `bash bench/run_all.sh`) |",
        f"| when | {info['date']}; {len(saved['rounds'])} rounds, each ours then Python |",
        f"| source | program built from {info['source']} |",
        f"| machine | {info['nproc']} cores ({info['cpu']}), {info['memory']}, Debian "
        f"{info['debian']}; {info['python'].split(',')[0]}; load average {info['load']} at the "
        "start |"])
    return {"listing-run": facts, "listing": render(saved["rounds"])}


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    ok = save(Path(sys.argv[1]), int(sys.argv[2]), Path(sys.argv[3]))
    saved = json.loads(Path(sys.argv[3]).read_text())
    print(render(saved["rounds"]))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
