#!/usr/bin/env python3
"""Start-up of the real program against a bare Qt 6 window of the same size:
time from process start to the window being mapped and first painted, and
resident memory once idle. Both run under the same private Xvfb and are
watched from outside by window_watch, so neither program is changed.
bench/download/startup.sh builds the three programs and calls this script.
"""
import argparse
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
from report import machine_info, replace_section  # noqa: E402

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


def render(table):
    lines = ["| program | mapped, ms | first paint, ms | fastest first paint, ms "
             "| last paint, ms | idle RSS MB |",
             "|---|--:|--:|--:|--:|--:|"]
    for program, r in table.items():
        name = PROGRAMS[program][1]
        if program == "pixiv_downloader":
            name = f"**{name}**"
        lines.append(f"| {name} | {r['map']:.1f} | {r['paint']:.1f} | {r['paint_min']:.1f} | "
                     f"{r['last_paint']:.1f} | {r['rss_mb']:.1f} |")
    ours = table.get("pixiv_downloader")
    against = [(table.get("bare_label"), "the window with one Chinese label"),
               (table.get("bare_window"), "the bare window without text")]
    if ours and any(other for other, _ in against):
        lines += ["", "| ours against | first paint | fastest first paint | mapped | idle RSS |",
                  "|---|--:|--:|--:|--:|"]
        for other, name in against:
            if other:
                lines.append(f"| {name} | **{ours['paint'] / other['paint']:.2f}x** | "
                             f"{ours['paint_min'] / other['paint_min']:.2f}x | "
                             f"{ours['map'] / other['map']:.2f}x | "
                             f"**{ours['rss_mb'] - other['rss_mb']:+.1f} MB** |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=str(REPO / "build-dlbench"))
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--settle", type=float, default=2.0,
                    help="seconds after the first paint before RSS is read")
    ap.add_argument("--doc", default=str(REPO / "docs/benchmarks.md"))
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

    table = {p: {k: statistics.median(s[k] for s in v) for k in v[0]}
             for p, v in samples.items()}
    # On a shared machine a burst of other work can slow a few runs in a
    # row; the fastest run shows what the program costs when left alone.
    for p, v in samples.items():
        table[p]["paint_min"] = min(s["paint"] for s in v)
    text = render(table)
    print()
    print(text)
    if not args.doc:
        return
    command = "bash bench/download/startup.sh" + (f" --startup-runs {args.runs}" if args.runs != 15 else "")
    facts = "\n".join([
        "| | |", "|---|---|",
        f"| made by | `{command}` (also run by `bash bench/download/run.sh`) |",
        f"| when | {info['date']}; medians of {args.runs} runs each after one unrecorded "
        f"warm-up, programs in turn; idle RSS read {args.settle:g} s after the first paint |",
        f"| source | {info['source']} |",
        f"| machine | {info['nproc']} cores ({info['cpu']}), {info['memory']}, Debian "
        f"{info['debian']}; load average {info['load']} at the start; Qt {qt_version()} "
        "(xcb platform) under Xvfb |"])
    replace_section(Path(args.doc), "startup-run", facts)
    replace_section(Path(args.doc), "startup", text)
    print(f"wrote {args.doc} ({(time.monotonic() - began) / 60:.1f} minutes)")


def qt_version():
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libqt6core6"],
                             capture_output=True, text=True).stdout
        return out.split("+")[0] or "6"
    except Exception:
        return "6"


if __name__ == "__main__":
    main()
