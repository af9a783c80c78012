#!/usr/bin/env python3
"""A watch list of 50 entries with nothing new, against 50 single runs of
the same queries: listing and image requests, bytes the mirror sent, wall
time and peak RSS.

The loopback nginx of the download benchmark serves a search of 3 pages of
30 works (every keyword gets the same pages); a first run saves every image
and records it in the archive. Then each round runs, in turn: `watch` on a
list of 50 entries `search tagNN 3`; the 50 searches one program each with
the archive, as a script would run them today (every page asked); and the
50 searches with `--stop-after-known 30`, which is what watch runs each
entry with. Nothing is new, so no image may be requested, which is checked.
bench/download/watch_bench.sh builds the program and calls this; every
round's figures are saved in bench/results/watch.json, from which
bench/report_all.py makes the table.
"""
import argparse
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

from archive_rerun import served_counts
from bench_setup import REPO, Mix, free_port, log, measured
from report import machine_info, run_facts
from served import Nginx, check_output, make_certs, make_images, make_listings

ENTRIES = 50
MIX = Mix("images of 20-40 KB", 3, 90, 20, 40)
WATCH = "watch, one program for 50 entries"
SIDES = (WATCH, "50 single runs with the archive", "50 single runs, --stop-after-known 30")


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(REPO / "build-bench/src/pixiv-downloader-cli"))
    ap.add_argument("--runs", type=int, default=3, help="rounds of the three sides")
    ap.add_argument("--seed", type=int, default=20200711)
    ap.add_argument("--results", default=str(REPO / "bench/results"),
                    help="folder of the saved results (watch.json there)")
    return ap.parse_args()


def tag(n):
    return f"tag{n:02d}"


def main():
    a = parse_args()
    info = machine_info()
    samples = {side: [] for side in SIDES}
    with tempfile.TemporaryDirectory(prefix="pixiv-watch-bench-") as scratch:
        d = Path(scratch)
        make_certs(d)
        www = d / "www"
        digests = make_images(www, MIX, a.seed)
        make_listings(www, MIX)
        port = free_port()
        nginx = Nginx(d, port)
        nginx.serve("plain", www)
        mirror = f"https://127.0.0.1:{port}"
        out = d / "out"
        (out / "pixivimg").mkdir(parents=True)
        common = [a.program, "--cacert", d / "ca.pem", "-C", out, "--api-base", mirror, "--image-base", mirror,
                  "--archive", d / "archive.db"]
        watch_list = d / "watch.txt"
        watch_list.write_text("".join(f"search {tag(n)} {MIX.pages}\n" for n in range(1, ENTRIES + 1)))
        commands = {
            WATCH: [[*common, "watch", watch_list]],
            SIDES[1]: [[*common, "search", tag(n), str(MIX.pages)] for n in range(1, ENTRIES + 1)],
            SIDES[2]: [[*common, "--stop-after-known", "30", "search", tag(n), str(MIX.pages)]
                       for n in range(1, ENTRIES + 1)],
        }

        def side_run(side):
            offset = nginx.log_size()
            wall, peak = 0.0, 0
            for cmd in commands[side]:
                status, took, rss, stderr = measured(cmd)
                if status != 0:
                    sys.exit(f"{side}: the program ended with {status}: {stderr}")
                wall, peak = wall + took, max(peak, rss)
            # nginx writes its log line once the answer is sent; the client may end first.
            time.sleep(0.5)
            lines = nginx.read_log(offset)
            listings, images, sent = served_counts(lines)
            return {"wall": wall, "listings": listings, "images": images, "sent": sent, "peak_rss_kib": peak,
                    "connections": len({line.split(" ", 1)[0] for line in lines if line})}

        try:
            log("first run: every image saved and recorded")
            side_run(WATCH)
            if problem := check_output(out, digests, "ours"):
                sys.exit(problem)
            for round_ in range(a.runs):
                for side in SIDES:
                    taken = side_run(side)
                    if taken["images"]:
                        sys.exit(f"{side}: {taken['images']} images requested with nothing new")
                    samples[side].append(taken)
                log(f"round {round_ + 1} of {a.runs}")
        finally:
            nginx.stop()
    saved = {"info": info, "runs": a.runs, "samples": samples}
    path = Path(a.results) / "watch.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(saved, indent=1) + "\n")
    print(render(samples))
    print(f"saved {path}")


def render(samples):
    """Each side's requests, bytes, wall time and peak RSS, and its bytes and
    wall time against watch's in the same round."""
    base = samples[WATCH]
    rows = ["| 50 queries, nothing new | listing requests | image requests | TLS connections "
            "| bytes sent (KB) | bytes / watch | wall / watch, median | peak RSS (MiB), most |",
            "|---|--:|--:|--:|--:|--:|--:|--:|"]
    for side, taken in samples.items():
        def paired(figure):
            return statistics.median(s[figure] / b[figure] for s, b in zip(taken, base))
        sent = statistics.median(s["sent"] for s in taken)
        rss = max(s["peak_rss_kib"] for s in taken) / 1024
        rows.append(f"| {side} | {taken[0]['listings']} | {taken[0]['images']} | {taken[0]['connections']} "
                    f"| {sent / 1e3:.1f} "
                    f"| {paired('sent'):.2f} | {paired('wall'):.2f} | {rss:.1f} |")
    return "\n".join(rows)


def sections(saved):
    """{section name: text} of the saved watch results."""
    info = saved["info"]
    facts = run_facts("`bash bench/download/watch_bench.sh`",
                      f"{info['date']}; {ENTRIES} searches of {MIX.pages} pages of 30 works from the loopback "
                      f"nginx, plain, every image in the archive; {saved['runs']} rounds of the three sides "
                      "in turn", info)
    return {"watch-run": facts, "watch": render(saved["samples"])}


if __name__ == "__main__":
    main()
