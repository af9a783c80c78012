#!/usr/bin/env python3
"""A re-run of a whole search whose images are all saved already, with and
without the archive: listing and image requests, bytes the mirror sent, and
wall time. The search is the download benchmark's "mid" mix (10 pages of 30
works, images of 300-600 KB) from its loopback nginx, plain. A first run
with the archive saves every image and records it; then each round runs the
re-run without the archive (every image fetched again and dropped, its file
being there), with it, and with it and stop_after_known = 30 (one listing
page), in turn. bench/download/archive_rerun.sh builds the program and calls
this; every round's figures are saved in bench/results/archive-rerun.json,
from which bench/report_all.py makes the table.
"""
import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_setup import MIXES, REPO, TAG, log, read_build
from report import machine_info
from served import Nginx, check_output, log_entry, make_certs, make_images, make_listings

BASELINE = "without archive"


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(REPO / "build-archbench"))
    ap.add_argument("--runs", type=int, default=5, help="rounds of the three re-runs")
    ap.add_argument("--seed", type=int, default=20200711)
    ap.add_argument("--results", default=str(REPO / "bench/results"),
                    help="folder of the saved results (archive-rerun.json there)")
    return ap.parse_args()


def served_counts(lines, image_folders=("/img-original/",)):
    """Listing and image requests, and body bytes sent, from access log lines."""
    listings = images = sent = 0
    for line in lines:
        entry = log_entry(line)
        if not entry:
            continue
        sent += int(entry["bytes"])
        if any(f'"{folder}' in entry["quoted"] for folder in image_folders):
            images += 1
        elif '"/illustrations' in entry["quoted"]:
            listings += 1
    return listings, images, sent


def timed_run(program, ca, out, nginx, options, pages):
    offset = nginx.log_size()
    start = time.monotonic()
    done = subprocess.run([program, "--cacert", ca, "-C", out, *options, "search", TAG, str(pages)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"the program ended with {done.returncode}: {done.stderr}")
    # nginx writes its log line once the answer is sent; the client may end first.
    time.sleep(0.5)
    return (wall, *served_counts(nginx.read_log(offset)))


def main():
    a = parse_args()
    info = machine_info()
    build, program, port = read_build(Path(a.build))
    mix = MIXES["mid"]
    with tempfile.TemporaryDirectory(prefix="pixiv-archive-bench-") as scratch:
        d = Path(scratch)
        make_certs(d)
        www = d / "www"
        digests = make_images(www, mix, a.seed)
        make_listings(www, mix)
        nginx = Nginx(d, port)
        nginx.serve("plain", www)
        try:
            out = d / "out"
            (out / "pixivimg").mkdir(parents=True)
            archive = d / "archive.db"
            with_archive = ["--archive", str(archive)]
            log("first run: every image saved and recorded")
            timed_run(program, d / "ca.pem", out, nginx, with_archive, mix.pages)
            if problem := check_output(out, digests, "ours"):
                sys.exit(problem)
            variants = {
                BASELINE: [],
                "archive": with_archive,
                "archive, stop_after_known = 30": with_archive + ["--stop-after-known", "30"],
            }
            samples = {name: [] for name in variants}
            for round_ in range(a.runs):
                for name, options in variants.items():
                    samples[name].append(timed_run(program, d / "ca.pem", out, nginx, options,
                                                   mix.pages))
                log(f"round {round_ + 1} of {a.runs}")
        finally:
            nginx.stop()
    saved = {"info": info, "runs": a.runs, "mix": "mid",
             "samples": {name: [dict(zip(FIGURES, s)) for s in taken]
                         for name, taken in samples.items()}}
    path = Path(a.results) / "archive-rerun.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(saved, indent=1) + "\n")
    print(render(saved["samples"]))
    print(f"saved {path}")


# What timed_run gives, in its order.
FIGURES = ("wall", "listings", "images", "sent")


def render(samples):
    """Each re-run's requests, bytes and wall time, and its bytes and wall
    time against the re-run without the archive in the same round."""
    base = samples[BASELINE]
    rows = ["| re-run | listing requests | image requests | bytes sent (MB) | wall (s), median "
            "| bytes, % of without archive | wall / without archive |",
            "|---|--:|--:|--:|--:|--:|--:|"]
    for name, taken in samples.items():
        def paired(figure):
            return statistics.median(s[figure] / b[figure] for s, b in zip(taken, base))
        wall = statistics.median(s["wall"] for s in taken)
        sent = statistics.median(s["sent"] for s in taken)
        rows.append(f"| {name} | {taken[0]['listings']} | {taken[0]['images']} "
                    f"| {sent / 1e6:.2f} | {wall:.2f} | {100 * paired('sent'):.3f}% "
                    f"| {paired('wall'):.3f} |")
    return "\n".join(rows)


def sections(saved):
    """{section name: text} of the saved re-run results."""
    info, mix = saved["info"], MIXES[saved["mix"]]
    facts = "\n".join([
        "| | |", "|---|---|",
        "| made by | `bash bench/download/archive_rerun.sh` |",
        f"| when | {info['date']}; a search of {mix.pages} pages ({mix.works} works, "
        f"{mix.title}) from the loopback nginx, every image saved by a first run, then "
        f"{saved['runs']} rounds of the three re-runs in turn |",
        f"| source | program built from {info['source']} |",
        f"| machine | {info['nproc']} cores ({info['cpu']}), {info['memory']}, Debian "
        f"{info['debian']}; load average {info['load']} at the start |"])
    return {"archive-rerun-run": facts, "archive-rerun": render(saved["samples"])}


if __name__ == "__main__":
    main()
