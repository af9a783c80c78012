#!/usr/bin/env python3
"""Start-up of the real program against a bare Qt 6 window of the same size:
time from process start to the window being mapped and first painted, and
resident memory once idle. Both run under the same private Xvfb and are
watched from outside by window_watch, so neither program is changed.
bench/download/startup.sh builds the three programs and calls this script,
which saves every run's figures in bench/results/startup.json;
bench/report_all.py makes the tables from them.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_setup import REPO, log  # noqa: E402
from report import machine_info  # noqa: E402

PROGRAMS = {
    "pixiv_downloader": (["src/pixiv_downloader"], "pixiv_downloader (the program)"),
    "bare_window": (["bench/download/bare_window"], "bare Qt 6 window, 980x500"),
    "bare_label": (["bench/download/bare_window", "--label"],
                   "bare window + one label with Chinese text"),
}


class Xvfb:
    def __init__(self):
        read_end, write_end = os.pipe()
        # -displayfd: the server picks a free display and tells us which.
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
             "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def watch(build: Path, program, env, settle):
    out = subprocess.run(
        [build / "bench/download/window_watch", "--size", "980x500", "--settle", str(settle),
         "--timeout", "30", "--", build / PROGRAMS[program][0][0], *PROGRAMS[program][0][1:]],
        env=env, capture_output=True, text=True, timeout=60, cwd=env["BENCH_CWD"])
    m = re.search(r"map_ms=([\d.]+) paint_ms=([\d.]+) last_paint_ms=([\d.]+) idle_rss_kb=(\d+)",
                  out.stdout)
    if out.returncode != 0 or not m:
        raise RuntimeError(f"window_watch failed for {program}: {out.stderr.strip()}")
    return {"map": float(m.group(1)), "paint": float(m.group(2)),
            "last_paint": float(m.group(3)), "rss_mb": int(m.group(4)) / 1024}


def paired(samples, ours, other, figure, compare):
    """The median over rounds of compare(ours, other) in the same round."""
    return statistics.median(compare(a[figure], b[figure])
                             for a, b in zip(samples[ours], samples[other]))


def render(samples):
    """The medians of every program and ours against the two bare windows,
    paired by round."""
    table = {p: {k: statistics.median(s[k] for s in v) for k in v[0]}
             for p, v in samples.items()}
    lines = ["| program | mapped, ms | first paint, ms | fastest first paint, ms "
             "| last paint, ms | idle RSS MB |",
             "|---|--:|--:|--:|--:|--:|"]
    for program, r in table.items():
        name = PROGRAMS[program][1]
        if program == "pixiv_downloader":
            name = f"**{name}**"
        # On a shared machine a burst of other work can slow a few runs in
        # a row; the fastest run shows what the program costs left alone.
        fastest = min(s["paint"] for s in samples[program])
        lines.append(f"| {name} | {r['map']:.1f} | {r['paint']:.1f} | {fastest:.1f} | "
                     f"{r['last_paint']:.1f} | {r['rss_mb']:.1f} |")
    ours = "pixiv_downloader"
    against = [(other, name) for other, name in
               (("bare_label", "the window with one Chinese label"),
                ("bare_window", "the bare window without text")) if other in samples]
    if ours in samples and against:
        ratio, more = (lambda a, b: a / b), (lambda a, b: a - b)
        lines += ["", "| ours against, paired by round | first paint | mapped | idle RSS |",
                  "|---|--:|--:|--:|"]
        for other, name in against:
            lines.append(f"| {name} | **{paired(samples, ours, other, 'paint', ratio):.2f}x** | "
                         f"{paired(samples, ours, other, 'map', ratio):.2f}x | "
                         f"**{paired(samples, ours, other, 'rss_mb', more):+.1f} MB** |")
    return "\n".join(lines)


def sections(saved):
    """{section name: text} of the saved start-up results."""
    info = saved["info"]
    runs = saved["runs"]
    command = "bash bench/download/startup.sh" + (f" --startup-runs {runs}" if runs != 15 else "")
    facts = "\n".join([
        "| | |", "|---|---|",
        f"| made by | `{command}` (also run by `bash bench/download/run.sh`) |",
        f"| when | {info['date']}; {runs} rounds, each program once a round in turn, after "
        f"one unrecorded warm-up; idle RSS read {saved['settle']:g} s after the first paint |",
        f"| source | program built from {info['source']} |",
        f"| machine | {info['nproc']} cores ({info['cpu']}), {info['memory']}, Debian "
        f"{info['debian']}; load average {info['load']} at the start; Qt {saved['qt']} "
        "(xcb platform) under Xvfb |"])
    return {"startup-run": facts, "startup": render(saved["samples"])}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=str(REPO / "build-dlbench"))
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--settle", type=float, default=2.0,
                    help="seconds after the first paint before RSS is read")
    ap.add_argument("--results", default=str(REPO / "bench/results"),
                    help="folder of the saved results (startup.json there)")
    args = ap.parse_args()
    build = Path(args.build).resolve()

    info = machine_info()
    began = time.monotonic()
    xvfb = Xvfb()
    cwd = tempfile.mkdtemp(prefix="pixiv-startup.")
    runtime = tempfile.mkdtemp(prefix="pixiv-startup-xdg.")
    env = {**os.environ, "DISPLAY": xvfb.display, "QT_QPA_PLATFORM": "xcb",
           "XDG_RUNTIME_DIR": runtime, "BENCH_CWD": cwd}
    samples = {p: [] for p in PROGRAMS}
    try:
        log(f"Xvfb on {xvfb.display}; warm-up")
        for program in PROGRAMS:
            watch(build, program, env, 0.2)
        for r in range(args.runs):
            order = list(PROGRAMS)[r % len(PROGRAMS):] + list(PROGRAMS)[:r % len(PROGRAMS)]
            for program in order:
                s = watch(build, program, env, args.settle)
                samples[program].append(s)
                log(f"run {r + 1}/{args.runs} {program:16} mapped {s['map']:6.1f} ms  "
                    f"painted {s['paint']:6.1f} ms  idle RSS {s['rss_mb']:5.1f} MB")
    finally:
        xvfb.stop()
        subprocess.run(["rm", "-rf", cwd, runtime])

    saved = {"info": info, "runs": args.runs, "settle": args.settle, "qt": qt_version(),
             "samples": samples}
    path = Path(args.results) / "startup.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(saved, indent=1, ensure_ascii=False) + "\n")
    print()
    print(render(samples))
    print(f"saved {path} ({(time.monotonic() - began) / 60:.1f} minutes)")


def qt_version():
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libqt6core6"],
                             capture_output=True, text=True).stdout
        return out.split("+")[0] or "6"
    except Exception:
        return "6"


if __name__ == "__main__":
    main()
