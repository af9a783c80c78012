#!/usr/bin/env python3
"""Downloads whole searches from a loopback nginx with the program's own
search path and with the tools a user might run instead, and reports wall
time, CPU time, peak memory and the TLS connections each one opened. Each
mix of images (bench_setup.MIXES) is served in its variants, plain, slowed
or behind an emulated network. bench/download/run.sh installs what this
needs, builds pixiv-downloader-cli against this benchmark's mirror address
and calls this script; see docs/benchmarks.md.

The parts: bench_setup (constants, mixes, the run's setup), served (test
data, nginx, the checks), netem (emulated networks), tools (the tools and
one measured run), report (tables and plot from the saved results, which
bench/report_all.py puts into the document).
"""
import argparse
import dataclasses
import json
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

from bench_setup import (DEFAULT_MIXES, MIXES, PER_PAGE, REPO, VARIANTS, Setup, log,
                         read_build)
from netem import NETWORKS, Emulator, enter_namespace
from report import machine_info, merge_results, relay_check
from served import Nginx, make_certs, make_images, make_listings
from tools import (CPU_MARGIN, OURS_OPTIONS, TOOLS, Workload, handshake_cost, measure, profile_ours,
                   tool_label, too_slow)


# Ours run otherwise, beside ours (--alt adds ours-alt).
OURS_TOOLS = ["ours-first", *OURS_OPTIONS]


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(REPO / "build-dlbench"),
                    help="build folder of pixiv-downloader-cli, configured with the "
                         "benchmark's address (bench/download/run.sh does it)")
    ap.add_argument("--mix", default=",".join(DEFAULT_MIXES),
                    help="comma-separated, from: " + ", ".join(
                        f"{n} ({m.title})" for n, m in MIXES.items()))
    ap.add_argument("--runs", type=int, default=3, help="timed runs per tool and variant")
    ap.add_argument("--variants", help="comma-separated, from: " + ",".join(VARIANTS)
                    + " (default: each mix's own)")
    ap.add_argument("--tools", help="comma-separated, from: " + ",".join(TOOLS[:1] + OURS_TOOLS + TOOLS[1:])
                    + " (default: each mix's own)")
    ap.add_argument("--pages", type=int, help="fewer listing pages than the mix has, for a "
                    "quick try")
    ap.add_argument("--seed", type=int, default=20200711, help="for the image bytes and sizes")
    ap.add_argument("--results", default=str(REPO / "bench/results"),
                    help="folder of the saved results: each mix's samples go to "
                         "download-MIX.json there, replacing the variants measured again "
                         "(bench/report_all.py makes the tables from them)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    ap.add_argument("--perf", metavar="DIR",
                    help="after the timed runs, profile one more run of ours per loopback "
                         "variant with perf (linux-perf) into DIR")
    ap.add_argument("--slow-once", type=float, default=4, metavar="F",
                    help=f"a peer more than F times the fastest peer's wall time and "
                         f"{CPU_MARGIN:g} times the cheapest one's CPU time in a variant's first "
                         "round runs no more rounds there (0: never)")
    ap.add_argument("--alt", metavar="PROGRAM",
                    help="another build of ours, run as the tool ours-alt beside it")
    ap.add_argument("--alt-env", metavar="NAME=VALUE", action="append", default=[],
                    help="an environment variable for --alt alone (repeatable)")
    ap.add_argument("--alt-label", metavar="TEXT", help="how the tables name --alt")
    args = ap.parse_args()
    args.mixes = {}
    for name in filter(None, args.mix.split(",")):
        if name not in MIXES:
            ap.error(f"unknown mix {name}")
        mix = MIXES[name]
        if args.pages:
            mix = dataclasses.replace(mix, pages=args.pages,
                                      files=min(mix.files, args.pages * PER_PAGE))
        args.mixes[name] = mix
    for v in (args.variants or "").split(","):
        if v and v not in VARIANTS:
            ap.error(f"unknown variant {v}")
    for t in (args.tools or "").split(","):
        if t and t not in TOOLS and t not in ("ours-alt", *OURS_TOOLS):
            ap.error(f"unknown tool {t}")
    return args


def plan(args, mix):
    """The variants and tools this run gives `mix`."""
    variants = args.variants.split(",") if args.variants else list(mix.variants)
    tools = args.tools.split(",") if args.tools else list(mix.tools or TOOLS)
    if args.alt and "ours-alt" not in tools:
        tools = ["ours", "ours-alt"] + [t for t in tools if t != "ours"]
    return [v for v in variants if v], [t for t in tools if t]


def serve_mix(setup: Setup, name, mix, seed):
    """The mix's listing pages and images in a folder of their own."""
    folder = setup.scratch / name
    www = folder / "www"
    digests = make_images(www, mix, seed)
    make_listings(www, mix)
    return Workload(folder, setup, mix, digests), www


def run_variant(setup: Setup, work, tools, nginx, emulator, variant):
    """Every round of one variant; gives the samples per tool and the pings."""
    samples = {t: [] for t in tools}
    pings = []
    dropped = set()
    for r in range(setup.runs):
        # A different order each round, so that no tool always follows the
        # same neighbour.
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for tool in (t for t in order if t not in dropped):
            extra = {}
            if emulator:
                emulator.start_relay()
                ping = emulator.ping()
                if ping:
                    pings.append(ping)
                    extra["ping_ms"] = ping["rtt_ms"]
                drops = emulator.drops()
            try:
                sample = measure(tool, work, setup, nginx)
            finally:
                if emulator:
                    emulator.stop_relay()
            if emulator:
                extra["drops"] = emulator.drops() - drops
            sample.update(extra, round=r)
            samples[tool].append(sample)
            log(f"{variant:10} run {r + 1}/{setup.runs} {tool:10} "
                f"wall {sample['wall']:6.2f} s  cpu {sample['cpu']:6.2f} s  "
                f"rss {sample['rss_mb']:6.1f} MB  conns {sample['connections']:3} "
                f"resumed {sample['resumed']:3} busiest {sample['busiest']:3} "
                f"{sample['protocols']}" + "".join(f"  {k} {v:.1f}" for k, v in extra.items()))
        if r == 0:
            dropped = too_slow(samples, setup.slow_once)
            for tool in sorted(dropped):
                log(f"{variant}: {tool} ran once only, more than {setup.slow_once:g}x the "
                    f"fastest peer's wall and {CPU_MARGIN:g}x the cheapest one's CPU")
    return samples, pings


def run_mix(setup: Setup, name, mix, variants, tools, nginx, args):
    """Every variant of one mix, after one unrecorded run of each tool."""
    began = time.monotonic()
    log(f"mix {name}: {mix.title}, {mix.pages} pages; variants {','.join(variants)}")
    work, www = serve_mix(setup, name, mix, args.seed)
    runs, pings = {}, {}
    try:
        # Binaries, Python modules and the served files in the page cache
        # before anything is timed.
        nginx.serve("plain", www)
        log("warm-up: one unrecorded run of each tool, plain")
        for tool in tools:
            measure(tool, work, setup, nginx)
        for variant in variants:
            emulator = (Emulator(NETWORKS[variant], nginx.ports[NETWORKS[variant].server], setup.front_port)
                        if variant in NETWORKS else None)
            nginx.serve(variant, www)
            if emulator:
                emulator.shape()
                log(f"{variant}: {emulator.net.describe()}")
            try:
                runs[variant], variant_pings = run_variant(setup, work, tools, nginx, emulator,
                                                           variant)
            finally:
                if emulator:
                    emulator.stop_relay()
                    emulator.unshape()
            if variant_pings:
                pings[variant] = variant_pings
        if args.perf:
            profile_mix(setup, name, work, www, variants, nginx, Path(args.perf))
    finally:
        if not args.keep:
            shutil.rmtree(setup.scratch / name, ignore_errors=True)
    total = sum(size for size, _ in work.digests.values())
    first = work.expected("ours-first")
    return {"mix": dataclasses.asdict(mix), "runs": runs, "pings": pings, "total_bytes": total,
            "images": len(work.digests), "first_pages": {
                "images": len(first), "bytes": sum(size for size, _ in first.values())},
            "elapsed": time.monotonic() - began}


def profile_mix(setup, name, work, www, variants, nginx, folder):
    if not shutil.which("perf"):
        log("--perf: no perf here (Debian package linux-perf)")
        return
    folder = folder.resolve()
    folder.mkdir(parents=True, exist_ok=True)
    # The loopback variants: the relay and the shaping are gone by now.
    for variant in (v for v in variants if v not in NETWORKS):
        nginx.serve(variant, www)
        profile_ours(work, setup, folder / f"ours-{name}-{variant}")


def main():
    args = parse_args()
    # Stopped from outside: the finally blocks still stop nginx and the
    # relay, and subprocess.run stops the running tool.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    plans = {name: plan(args, mix) for name, mix in args.mixes.items()}
    _, skipped = enter_namespace(sorted({v for variants, _ in plans.values() for v in variants}))
    build, program, port = read_build(Path(args.build).resolve())
    setup = Setup(build=build, program=program, front_port=port,
                  scratch=Path(tempfile.mkdtemp(prefix="pixiv-dlbench.")), runs=args.runs,
                  slow_once=args.slow_once,
                  alt_program=Path(args.alt).resolve() if args.alt else None,
                  alt_env=dict(e.split("=", 1) for e in args.alt_env), alt_label=args.alt_label)
    common = {"info": machine_info(), "args": {k: v for k, v in vars(args).items() if k != "mixes"},
              "skipped": skipped, "labels": {"ours-alt": tool_label("ours-alt", setup)}}
    nginx = Nginx(setup.scratch, port)
    try:
        log(f"test data in {setup.scratch}")
        make_certs(setup.scratch)
        for name, mix in args.mixes.items():
            variants, tools = plans[name]
            variants = [v for v in variants if v not in skipped]
            result = {**common, **run_mix(setup, name, mix, variants, tools, nginx, args)}
            if "handshake_ms" not in common:
                common["handshake_ms"] = handshake_cost(setup.ca, nginx.ports["plain"])
                result["handshake_ms"] = common["handshake_ms"]
            save(Path(args.results), name, result)
    finally:
        nginx.stop()
        if args.keep:
            log(f"kept {setup.scratch}")
        else:
            shutil.rmtree(setup.scratch, ignore_errors=True)
    log("python3 bench/report_all.py makes the tables")


def save(folder: Path, name, result):
    """Merges one mix's run into its saved results, right after the mix, so
    that a later failure loses nothing measured."""
    stem = f"download-{name}" + ("-relay" if relay_check(result["runs"]) else "")
    path = folder / f"{stem}.json"
    older = json.loads(path.read_text())["mixes"][name] if path.exists() else None
    merged = merge_results(older, result, name)
    folder.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"mixes": {name: merged}}, indent=1, ensure_ascii=False) + "\n")
    log(f"saved {path}")


if __name__ == "__main__":
    main()
