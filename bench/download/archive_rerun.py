#!/usr/bin/env python3
"""A re-run of a whole search whose images are all saved already, with and
without the archive: listing and image requests, bytes the mirror sent, and
wall time. The search is the download benchmark's "mid" mix (10 pages of 30
works, images of 300-600 KB) from its loopback nginx, plain. A first run
with the archive saves every image and records it; then each round runs the
re-run without the archive (every image fetched again and dropped, its file
being there), with it, and with it and stop_after_known = 30 (one listing
page), in turn. bench/download/archive_rerun.sh builds the program and calls
this; the table goes into its section of docs/benchmarks.md.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_setup import MIXES, REPO, TAG, log, read_build
from report import replace_section
from served import Nginx, check_output, make_certs, make_images, make_listings

SECTION = "archive-rerun"


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(REPO / "build-archbench"))
    ap.add_argument("--runs", type=int, default=5, help="rounds of the three re-runs")
    ap.add_argument("--seed", type=int, default=20200711)
    ap.add_argument("--doc", default=str(REPO / "docs/benchmarks.md"),
                    help="document whose marked section takes the table; '' to leave it alone")
    return ap.parse_args()


def served_counts(lines):
    """Listing and image requests, and body bytes sent, from access log lines."""
    listings = images = sent = 0
    for line in lines:
        fields = line.split(" ", 8)
        if len(fields) < 9:
            continue
        sent += int(fields[6])
        if '"/img-original/' in fields[8]:
            images += 1
        elif '"/illustrations' in fields[8]:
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
                "without archive": [],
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
    table = report(samples, a.runs, mix)
    print(table)
    if a.doc:
        replace_section(Path(a.doc), SECTION, table)


def machine():
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                if l.startswith("model name")), "?")
    head = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True).stdout.strip()
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    return (f"Measured {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} cores of {cpu}, "
            f"load {load} at the end, built from {os.environ.get('PIXIV_BENCH_SOURCE', head)}.")


def report(samples, runs, mix):
    base = samples["without archive"]
    base_wall = statistics.median(s[0] for s in base)
    base_sent = statistics.median(s[3] for s in base)
    rows = ["| re-run | listing requests | image requests | bytes sent (MB) | wall (s), median "
            "| bytes, ratio | wall, ratio |", "|---|---|---|---|---|---|---|"]
    for name, taken in samples.items():
        wall = statistics.median(s[0] for s in taken)
        sent = statistics.median(s[3] for s in taken)
        rows.append(f"| {name} | {taken[0][1]} | {taken[0][2]} | {sent / 1e6:.1f} | {wall:.2f} "
                    f"| {sent / base_sent:.4f} | {wall / base_wall:.3f} |")
    return "\n".join([
        "## A re-run with the archive",
        "",
        f"Made by `bash bench/download/archive_rerun.sh`: a search of {mix.pages} pages "
        f"({mix.images} works, {mix.title}) from the loopback nginx, every image saved by a "
        f"first run; then {runs} rounds of the three re-runs in turn. Requests and bytes as "
        "the mirror's access log counts them (bodies), wall time from start to exit; the "
        "ratios are to the re-run without the archive.",
        "",
        machine(),
        "",
        *rows,
    ])


if __name__ == "__main__":
    main()
