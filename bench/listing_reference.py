#!/usr/bin/env python3
"""The listing reader's three patterns with Python's re, as a script tool that
downloads from the same listings would read them: the reference the C++
reader is measured against.

usage: listing_reference.py INPUT_DIR [REPETITIONS]

INPUT_DIR is what `listing_bench --write-inputs=INPUT_DIR` wrote: page.txt,
large.txt (the answers, UTF-8) and information.txt (the endpoint's success
text). Prints one JSON object per measurement on standard output, the median
of REPETITIONS (5 unless given).

The patterns are compiled once, outside the timing, and run over str, so
that "." counts characters as the C++ reader's RE2 patterns do. Only the
matching is timed: what the C++ side does besides (pairing, file names, the
folder) is left out here, which only flatters the reference.
"""

import json
import re
import statistics
import sys
import time
from pathlib import Path

ORIGIN_IMAGE_BASE = "https://i.pximg.net"
REPETITIONS = 5
MIN_SECONDS = 0.2  # per repetition, as Google Benchmark's default minimum time


def patterns(information):
    marker = re.compile(re.escape('{"message":"' + information + '"') + r"([^\n}]*)\}")
    image = re.compile(
        r'"original":"' + re.escape(ORIGIN_IMAGE_BASE)
        + r'/img-original/img/(.{4}/.{2}/.{2}/.{2}/.{2}/.{2}/([0-9]*)_p0.*?g)"'
    )
    title = re.compile(r'"artistId":.*?,"title":"(.*?)","type"')
    return marker, image, title


def seconds_per_call(call, repetitions):
    """Median over repetitions of the mean time of one call."""
    results = []
    for _ in range(repetitions):
        calls = 0
        start = time.perf_counter()
        while True:
            call()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= MIN_SECONDS:
                break
        results.append(elapsed / calls)
    return statistics.median(results)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    inputs = Path(sys.argv[1])
    repetitions = int(sys.argv[2]) if len(sys.argv) == 3 else REPETITIONS
    information = (inputs / "information.txt").read_text(encoding="utf-8")
    marker, image, title = patterns(information)

    for name in ("page", "large"):
        html = (inputs / f"{name}.txt").read_text(encoding="utf-8")
        size = len(html.encode("utf-8"))

        def listing_test():
            found = marker.search(html)
            return found is not None and found.group(1) != ""

        def pool():
            if not listing_test():
                raise RuntimeError(f"{name}: no listing")
            return image.findall(html), title.findall(html)

        images, titles = pool()
        for case, call in (("pool", pool), ("listing_test", listing_test)):
            seconds = seconds_per_call(call, repetitions)
            print(json.dumps({
                "input": name,
                "case": case,
                "bytes": size,
                "seconds": seconds,
                "mb_per_s": size / seconds / 1e6,
                "entries": min(len(images), len(titles)),
            }))


if __name__ == "__main__":
    main()
