#!/usr/bin/env python3
"""A whole search with image_size = "large" against the same search of
originals: image requests, bytes the mirror sent, wall time and peak RSS.

The loopback nginx of the download benchmark serves a search of a few pages
whose works name, in imageUrls, an original and a large address, the large
file several times smaller as on pixiv's image server; each round runs the
search of originals, then of large images, each into an empty folder, and
checks that every file saved is the one served at that size.
bench/download/image_size_bench.sh builds the program and calls this; every
round's figures are saved in bench/results/image-size.json, from which
bench/report_all.py makes the table.
"""
import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from archive_rerun import served_counts
from bench_setup import (IMAGE_PATH, ORIGIN_IMAGE_BASE, PER_PAGE, REPO, SEARCH_INFORMATION, TAG, Mix,
                         free_port, image_id, log, measured)
from report import machine_info, run_facts
from served import Nginx, check_output, make_certs, make_images

# Originals of 1.5-3 MB, the large size of 150-350 KB: about the 5-10 times
# between them that users of slow links meet.
MIX = Mix("originals of 1.5-3 MB, large images of 150-350 KB", 3, 30, 1536, 3072)
LARGE_KB = (150, 350)
LARGE_FOLDER = "c/600x1200_90/img-master/img"
SIZES = ("original", "large")


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(REPO / "build-bench/src/pixiv-downloader-cli"))
    ap.add_argument("--runs", type=int, default=3, help="rounds of the two searches")
    ap.add_argument("--seed", type=int, default=20200711)
    ap.add_argument("--results", default=str(REPO / "bench/results"),
                    help="folder of the saved results (image-size.json there)")
    return ap.parse_args()


def large_file(ident, page):
    return f"{ident}_p{page}_master1200.jpg"


def make_listings(www: Path):
    """Listing pages whose works name both sizes, as the mirror's do."""
    folder = www / "listings"
    folder.mkdir()
    for page in range(1, MIX.pages + 1):
        works = []
        for i in range((page - 1) * PER_PAGE, page * PER_PAGE):
            ident = image_id(i)
            works.append({
                "id": ident, "artistId": 7, "title": f"illust{ident}", "type": "illust",
                "imageUrls": [{"large": f"{ORIGIN_IMAGE_BASE}/{LARGE_FOLDER}/{IMAGE_PATH}/{large_file(ident, p)}",
                               "original": f"{ORIGIN_IMAGE_BASE}/img-original/img/{IMAGE_PATH}/{ident}_p{p}.jpg"}
                              for p in range(MIX.work_page_count(i))],
            })
        (folder / f"page{page}.json").write_text(
            json.dumps({"message": SEARCH_INFORMATION, "data": works}, ensure_ascii=False,
                       separators=(",", ":")), encoding="utf-8")
    (folder / "page0.json").write_text(json.dumps({"message": SEARCH_INFORMATION}), encoding="utf-8")


def timed_run(program, d: Path, port, nginx, size, digests):
    out = d / "out"
    shutil.rmtree(out, ignore_errors=True)
    (out / "pixivimg").mkdir(parents=True)
    mirror = f"https://127.0.0.1:{port}"
    offset = nginx.log_size()
    status, wall, peak, stderr = measured([program, "--cacert", d / "ca.pem", "-C", out, "--api-base", mirror,
                                           "--image-base", mirror, "--image-size", size, "search", TAG,
                                           str(MIX.pages)])
    if status != 0:
        sys.exit(f"the program ended with {status}: {stderr}")
    if problem := check_output(out, digests, f"ours, {size}"):
        sys.exit(problem)
    # nginx writes its log line once the answer is sent; the client may end first.
    time.sleep(0.5)
    listings, images, sent = served_counts(nginx.read_log(offset), ("/img-original/", f"/{LARGE_FOLDER}/"))
    return {"wall": wall, "listings": listings, "images": images, "sent": sent,
            "peak_rss_kib": peak}


def main():
    a = parse_args()
    info = machine_info()
    samples = {size: [] for size in SIZES}
    with tempfile.TemporaryDirectory(prefix="pixiv-size-bench-") as scratch:
        d = Path(scratch)
        make_certs(d)
        www = d / "www"
        digests = {"original": make_images(www, MIX, a.seed),
                   "large": make_images(www, MIX, a.seed + 1, LARGE_KB, LARGE_FOLDER, large_file)}
        make_listings(www)
        port = free_port()
        nginx = Nginx(d, port)
        nginx.serve("plain", www)
        try:
            for round_ in range(a.runs):
                for size in SIZES:
                    samples[size].append(timed_run(a.program, d, port, nginx, size, digests[size]))
                log(f"round {round_ + 1} of {a.runs}")
        finally:
            nginx.stop()
    saved = {"info": info, "runs": a.runs, "samples": samples}
    path = Path(a.results) / "image-size.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(saved, indent=1) + "\n")
    print(render(samples))
    print(f"saved {path}")


def render(samples):
    """Each search's requests, bytes, wall time and peak RSS, and its bytes
    and wall time against the search of originals in the same round."""
    base = samples["original"]
    rows = ["| image_size | listing requests | image requests | bytes sent (MB) | bytes / originals "
            "| wall / originals, median | peak RSS (MiB), most |",
            "|---|--:|--:|--:|--:|--:|--:|"]
    for size, taken in samples.items():
        def paired(figure):
            return statistics.median(s[figure] / b[figure] for s, b in zip(taken, base))
        sent = statistics.median(s["sent"] for s in taken)
        rss = max(s["peak_rss_kib"] for s in taken) / 1024
        rows.append(f"| {size} | {taken[0]['listings']} | {taken[0]['images']} | {sent / 1e6:.1f} "
                    f"| {paired('sent'):.3f} | {paired('wall'):.2f} | {rss:.1f} |")
    return "\n".join(rows)


def sections(saved):
    """{section name: text} of the saved image size results."""
    info = saved["info"]
    facts = run_facts("`bash bench/download/image_size_bench.sh`",
                      f"{info['date']}; a search of {MIX.pages} pages ({MIX.works} works, {MIX.title}) "
                      f"from the loopback nginx, plain; {saved['runs']} rounds of the two searches in "
                      "turn, each into an empty folder, every file checked against the one served", info)
    return {"image-size-run": facts, "image-size": render(saved["samples"])}


if __name__ == "__main__":
    main()
