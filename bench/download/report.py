"""The report of the download benchmark's saved results: medians, paired
ratios, the generated tables and the plot. bench/report_all.py puts the
tables into the marked sections of docs/benchmarks.md; the document's prose
is written by hand, nothing here writes any."""
import datetime
import os
import platform
import statistics
import subprocess
from pathlib import Path

from bench_setup import DEBIAN_PYTHON, PER_PAGE, REPO, VARIANTS
from netem import NETWORKS
from tools import OURS_OPTIONS, RATE_LIMIT_MIB, TOOLS, tool_label


def short_curl_version(line):
    """curl and the libraries that matter here, from `curl --version`."""
    words = line.split()
    keep = [w.replace("/", " ") for w in words if w.split("/")[0] in ("libcurl", "OpenSSL", "nghttp2")]
    return " ".join(words[:2]) + (" (" + ", ".join(keep) + ")" if keep else "")


def machine_info():
    def first_line(cmd):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            return (r.stdout or r.stderr).strip().splitlines()[0]
        except Exception:
            return "?"

    cpu = "?"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    mem_kb = int(next(l for l in open("/proc/meminfo") if l.startswith("MemTotal")).split()[1])
    requests_version = first_line([DEBIAN_PYTHON, "-c", "import requests; print(requests.__version__)"])
    python_version = first_line([DEBIAN_PYTHON, "--version"])
    return {
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "nproc": os.cpu_count(),
        "memory": f"{mem_kb / 1024 / 1024:.1f} GiB",
        "cpu": cpu,
        "debian": Path("/etc/debian_version").read_text().strip(),
        "kernel": platform.release(),
        "curl": short_curl_version(first_line(["curl", "--version"])),
        "nginx": first_line(["nginx", "-v"]),
        "aria2": first_line(["aria2c", "--version"]),
        "python": f"{python_version}, requests {requests_version}",
        "source": measured_source(),
        "load": " ".join(open("/proc/loadavg").read().split()[:3]),
    }


# What the programs measured are built from.
PROGRAM_SOURCES = ("src", "cmake", "CMakeLists.txt")


def measured_source():
    """The last commit that changed the program's sources: what a table
    measured, and unlike the benchmark's own commit still there after a
    rebase. run.sh notes it when it builds (PIXIV_BENCH_SOURCE), which is
    what was measured even if the sources change during the run."""
    if os.environ.get("PIXIV_BENCH_SOURCE"):
        return os.environ["PIXIV_BENCH_SOURCE"]
    git = ["git", "-C", str(REPO)]
    commit = subprocess.run(git + ["log", "-1", "--format=%h", "--", *PROGRAM_SOURCES],
                            capture_output=True, text=True).stdout.strip() or "an unknown commit"
    dirty = subprocess.run(git + ["status", "--porcelain", "--", *PROGRAM_SOURCES],
                           capture_output=True, text=True).stdout.strip()
    return commit + (" with uncommitted changes" if dirty else "")


def run_facts(made_by, when, info):
    """The first table of a section: what made its results, when, from which
    source and on what machine, which was shared while it ran."""
    return "\n".join([
        "| | |", "|---|---|", f"| made by | {made_by} |", f"| when | {when} |",
        f"| source | program built from {info['source']} |",
        f"| machine | {info['nproc']} cores ({info['cpu']}), {info['memory']}, Debian "
        f"{info['debian']}; load average {info['load']} at the start; shared with other work "
        "while it ran, hence times as ratios within a round |"])


def summarise(runs):
    """Medians over runs, per variant and tool."""
    table = {}
    for variant, per_tool in runs.items():
        table[variant] = {}
        for tool, samples in per_tool.items():
            good = [s for s in samples if not s.get("failed")]
            if not good:
                table[variant][tool] = {"runs": len(samples), "failed": len(samples)}
                continue
            med = {k: statistics.median(s[k] for s in good)
                   for k in ("wall", "cpu", "rss_mb", "connections", "resumed", "busiest")}
            med["protocols"] = ",".join(sorted({s["protocols"] for s in good}))
            med["conn_min"] = min(s["connections"] for s in good)
            med["conn_max"] = max(s["connections"] for s in good)
            if all("drops" in s for s in good):
                med["drops"] = statistics.median(s["drops"] for s in good)
            med["runs"] = len(samples)
            med["failed"] = len(samples) - len(good)
            table[variant][tool] = med
    return table


def paired(ours, peer, figure):
    """The median over the rounds in which both ran well of ours / peer in
    that round: the machine's load moves both alike within a round, so the
    ratio is steadier than one of medians taken over different moments."""
    def by_round(samples):
        return {s.get("round", i): s[figure] for i, s in enumerate(samples) if not s.get("failed")}
    mine, theirs = by_round(ours), by_round(peer)
    quotients = [mine[r] / theirs[r] for r in mine.keys() & theirs.keys() if theirs[r] > 0]
    return statistics.median(quotients) if quotients else None


def ratios(runs, who="ours"):
    """Ours (or the other build of ours) against the fastest, the cheapest
    and the leanest peer: for each figure the peer that ours compares worst
    with, round by round. Gives {figure: (ratio, peer)}."""
    peers = [t for t in runs if not t.startswith("ours")]
    if who not in runs or not peers:
        return None
    best = {}
    for figure in ("wall", "cpu", "rss_mb"):
        found = [(q, t) for t in peers if (q := paired(runs[who], runs[t], figure)) is not None]
        if not found:
            return None
        best[figure] = max(found)
    return best


def tool_rows(rows, rounds, emulated, labels):
    """The table of one variant: every tool's medians; a tool run in fewer
    rounds than the others says how many."""
    drops_head = " bottleneck drops |" if emulated else ""
    lines = ["| tool | wall s | CPU s | peak RSS MB | TLS connections | resumed "
             "| most requests on one connection |" + drops_head + " protocol, key exchange |",
             "|---|--:|--:|--:|--:|--:|--:|" + ("--:|" if emulated else "") + "---|"]
    for tool in TOOLS[:1] + ["ours-alt", "ours-first", *OURS_OPTIONS] + TOOLS[1:]:
        if tool not in rows:
            continue
        r = rows[tool]
        name = f"**{labels(tool)}**" if tool == "ours" else labels(tool)
        if r.get("failed"):
            name += f" ({r['failed']} of {r['runs']} runs failed)"
        if "wall" not in r:
            lines.append(f"| {name} | failed | | | | | |" + (" |" if emulated else "") + " |")
            continue
        if r["runs"] < rounds:
            name += f" ({r['runs']} run{'s' if r['runs'] > 1 else ''})"
        drops = f" {r['drops']:.0f} |" if emulated and "drops" in r else (" |" if emulated else "")
        lines.append(f"| {name} | {r['wall']:.2f} | {r['cpu']:.2f} | {r['rss_mb']:.1f} | "
                     f"{r['connections']:.0f} | {r['resumed']:.0f} | {r['busiest']:.0f} |"
                     f"{drops} {r['protocols']} |")
    return "\n".join(lines)


def path_limit(variant, total_bytes):
    """The least time an emulated path lets the images through: their bytes
    over its bottleneck's rate; None on the loopback."""
    net = NETWORKS.get(variant)
    return total_bytes * 8 / (net.rate_mbit * 1e6) if net else None


def targets_table(runs, table, pings, handshake_ms, labels, total_bytes=None):
    """One line per variant: ours against the fastest, the cheapest and the
    leanest peer (paired by round), how much the connections opened varied,
    the full handshakes and, for an emulated network, ours against the
    path's limit and the round trip measured."""
    lines = ["| variant | ours wall / fastest peer | ours CPU / cheapest peer "
             "| ours peak RSS / lowest peer | connections opened, fewest to most "
             "| full TLS handshakes (their CPU) | ours wall / the path's limit "
             "| round trip idle, first on a new connection |",
             "|---|--:|--:|--:|--:|--:|--:|--:|"]
    for variant, rows in table.items():
        # The other build, when there is one, on a line of its own below.
        for who in ("ours", "ours-alt"):
            q = ratios(runs[variant], who)
            if not q:
                continue
            ours = rows[who]
            full = ours["connections"] - ours["resumed"]
            cost = f" ({full * handshake_ms:.1f} ms)" if handshake_ms else ""
            ping = pings.get(variant)
            rtt = (f"{statistics.median(p['rtt_ms'] for p in ping):.1f} ms, "
                   f"{statistics.median(p['first_ms'] for p in ping):.1f} ms" if ping else "")
            cells = [f"{q[f][0]:.2f}x ({labels(q[f][1])})" for f in ("wall", "cpu", "rss_mb")]
            name = VARIANTS[variant] + ("" if who == "ours" else f", {labels(who)}")
            limit = path_limit(variant, total_bytes) if total_bytes else None
            to_limit = f"{ours['wall'] / limit:.2f}x ({limit:.1f} s)" if limit else ""
            lines.append(f"| {name} | {' | '.join(cells)} | "
                         f"{ours['conn_min']} to {ours['conn_max']} | {full:.0f}{cost} | "
                         f"{to_limit} | {rtt} |")
    return "\n".join(lines) if len(lines) > 2 else ""


def run_part(name, result):
    """What one run of a mix was: kept with the results, so that tables
    merged from several runs still say where each variant comes from."""
    a, info = result["args"], result["info"]
    return {"command": command_line(a, name), "date": info["date"], "source": info["source"],
            "load": info["load"], "minutes": result["elapsed"] / 60, "rounds": a["runs"],
            "variants": list(result["runs"])}


def merge_results(older, newer, name):
    """A new run of a mix over its saved results: a variant measured again
    replaces the earlier one, the others stay, each still naming the run
    (and so the commit) it comes from."""
    newer.setdefault("parts", [run_part(name, newer)])
    if older:
        newer["runs"] = {**older["runs"], **newer["runs"]}
        newer["pings"] = {**older.get("pings", {}), **newer.get("pings", {})}
        newer["labels"] = {**older.get("labels", {}), **newer.get("labels", {})}
        if older.get("handshake_ms") and not newer.get("handshake_ms"):
            newer["handshake_ms"] = older["handshake_ms"]
        measured = set(newer["parts"][-1]["variants"])
        kept = []
        for part in older["parts"]:
            part["variants"] = [v for v in part["variants"] if v not in measured]
            if part["variants"]:
                kept.append(part)
        newer["parts"] = kept + newer["parts"]
    return newer


def facts_table(result):
    """How, when and on what a mix was measured, and which of its variants
    have no saved results."""
    info, mix = result["info"], result["mix"]
    works = mix["pages"] * PER_PAGE
    most = mix.get("work_pages", 1)
    images = result.get("images", works)
    served = (f"{mix['pages']} listing pages of {PER_PAGE} works"
              + (f", work i of 1 + i mod {most} pages: {images} images" if most > 1 else "")
              + f"; {mix['files']} distinct files of random bytes, {size_text(mix['min_kb'])} to "
              f"{size_text(mix['max_kb'])}, {result['total_bytes'] / 2**20:,.0f} MB for the "
              + (f"{images} images" if most > 1 else f"{works} works"))
    if images > mix["files"]:
        served += (f" ({'images' if most > 1 else 'works'} beyond the distinct files reuse "
                   "them in turn)")
    parts = result["parts"]
    rows = [("made by", f"`{p['command']}`"
                        + (f" ({', '.join(p['variants'])})" if len(parts) > 1 else "")
                        + f" on {p['date']}, program built from {p['source']}: "
                        f"{p['minutes']:.1f} minutes, {p['rounds']} round"
                        f"{'s' if p['rounds'] != 1 else ''}; load average {p['load']} at the start")
            for p in parts]
    rows += [
        ("machine", f"{info['nproc']} cores ({info['cpu']}), {info['memory']}, Debian "
                    f"{info['debian']}, kernel {info['kernel']}"),
        ("tools", f"{info['curl']}; {info['nginx']}; {info['aria2']}; {info['python']}"),
        ("served", served),
    ]
    if result.get("handshake_ms"):
        rows.append(("a full TLS handshake", f"{result['handshake_ms']:.2f} ms of client CPU "
                                             "(`openssl s_time -new`, user time)"))
    # The relay's check is no part of the mix's own variants.
    missing = [v for v in mix["variants"]
               if v not in result["runs"] and not relay_check(result["runs"])]
    if missing:
        rows.append(("not measured", "; ".join(VARIANTS[v] for v in missing)
                     + ": no saved results"))
    return "\n".join(["| | |", "|---|---|"] + [f"| {k} | {v} |" for k, v in rows])


def size_text(kb):
    return f"{kb // 1024} MB" if kb >= 1024 and kb % 1024 == 0 else f"{kb} KB"


# The relay's own cost, measured on its own; its facts have a section of
# their own.
RELAY_CHECK = {"direct-200", "relay0-200"}


def relay_check(runs):
    """Whether these are the relay's check, kept apart from the mix's own."""
    return bool(runs) and set(runs) <= RELAY_CHECK


def mix_sections(name, result):
    """{section name: generated text} for one mix's saved results. The
    relay's check, measured on its own, is a mix's results of its own."""
    def labels(tool):
        return result.get("labels", {}).get(tool) or tool_label(tool)

    result.setdefault("parts", [run_part(name, result)])
    table = summarise(result["runs"])
    relay = relay_check(table)
    stem = f"download-{name}-relay" if relay else f"download-{name}"
    sections = {f"{stem}-run": facts_table(result)}
    targets = targets_table(result["runs"], table, result.get("pings", {}),
                            result.get("handshake_ms"), labels, result.get("total_bytes"))
    if targets:
        sections[f"{stem}-targets"] = targets
    for variant, rows in table.items():
        sections[f"download-{name}-{variant}"] = tool_rows(
            rows, max(r["runs"] for r in rows.values()), variant in NETWORKS, labels)
    if any("ours-first" in runs for runs in result["runs"].values()):
        sections[f"download-{name}-all-pages"] = all_pages_table(result, table)
    if any(t in runs for runs in result["runs"].values() for t in OURS_OPTIONS):
        sections[f"download-{name}-pace"] = pace_table(result, labels)
    return sections


def pace_table(result, labels):
    """Ours with and without its pace options, every round: the least and
    the most wall time and connections, and the wall time over the least
    the rate limit allows, the images' bytes over that rate."""
    least = result["total_bytes"] / (RATE_LIMIT_MIB * 2**20)
    lines = [f"| variant | run | wall s, least to most | least wall / the images' bytes over "
             f"{RATE_LIMIT_MIB} MiB/s ({least:.1f} s) | TLS connections, fewest to most |",
             "|---|---|--:|--:|--:|"]
    for variant, runs in result["runs"].items():
        for tool in ["ours", *OURS_OPTIONS]:
            good = [s for s in runs.get(tool, []) if not s.get("failed")]
            if not good:
                continue
            walls = [s["wall"] for s in good]
            conns = [s["connections"] for s in good]
            lines.append(f"| {VARIANTS[variant]} | {labels(tool)} | {min(walls):.2f} to "
                         f"{max(walls):.2f} | {min(walls) / least:.2f}x | {min(conns)} to "
                         f"{max(conns)} |")
    return "\n".join(lines)


def all_pages_table(result, table):
    """Ours with --all-pages against ours without it on the same search, per
    variant: how much more it saves and what that costs, paired by round."""
    first = result["first_pages"]
    lines = ["| variant | images saved, without / with | MB saved, without / with "
             "| wall s, without / with | wall, with / without | CPU, with / without "
             "| peak RSS, with / without |",
             "|---|--:|--:|--:|--:|--:|--:|"]
    for variant, runs in result["runs"].items():
        rows = table[variant]
        if "wall" not in rows.get("ours", {}) or "wall" not in rows.get("ours-first", {}):
            continue
        quotients = [paired(runs["ours"], runs["ours-first"], f) for f in ("wall", "cpu", "rss_mb")]
        lines.append(f"| {VARIANTS[variant]} | {first['images']} / {result['images']} "
                     f"| {first['bytes'] / 2**20:,.0f} / {result['total_bytes'] / 2**20:,.0f} "
                     f"| {rows['ours-first']['wall']:.2f} / {rows['ours']['wall']:.2f} | "
                     + " | ".join(f"{q:.2f}x" for q in quotients) + " |")
    return "\n".join(lines)


def command_line(a, mix):
    """The run.sh call that repeats a run of this mix with these options."""
    words = ["bash", "bench/download/run.sh", "--only", "download", "--mix", mix]
    defaults = {"runs": 3, "variants": None, "tools": None, "pages": None, "seed": 20200711,
                "slow_once": 4}
    for key, default in defaults.items():
        if a.get(key, default) != default:
            words += ["--" + key.replace("_", "-"), str(a[key])]
    if a.get("alt"):
        alt = Path(a["alt"]).resolve()
        words += ["--alt", str(alt.relative_to(REPO) if alt.is_relative_to(REPO) else alt)]
        words += [f"--alt-env {pair}" for pair in a.get("alt_env") or []]
        words += [f'--alt-label "{a["alt_label"]}"'] if a.get("alt_label") else []
    return " ".join(words)


def plot(results, path: Path):
    """Wall time per tool: a column of plots per mix, a row per variant."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    columns = []
    for result in results.values():
        table = summarise(result["runs"])
        # Ours alone (the 200-page search) has nothing to compare.
        shown = {v: rows for v, rows in table.items()
                 if any("wall" in r for t, r in rows.items() if not t.startswith("ours"))}
        if shown:
            columns.append((result["mix"], shown))
    if not columns:
        return False
    variants = [v for v in VARIANTS if any(v in shown for _, shown in columns)]
    fig, axes = plt.subplots(len(variants), len(columns),
                             figsize=(5.6 * len(columns), 3.0 * len(variants)), squeeze=False)
    for column, (mix, shown) in enumerate(columns):
        for row, variant in enumerate(variants):
            ax = axes[row][column]
            if variant not in shown:
                ax.set_visible(False)
                continue
            rows = shown[variant]
            tools = [t for t in TOOLS if "wall" in rows.get(t, {})]
            walls = [rows[t]["wall"] for t in tools]
            colors = ["#d62728" if t == "ours" else "#4c72b0" for t in tools]
            y = range(len(tools))
            ax.barh(y, walls, color=colors)
            ax.set_yticks(list(y))
            ax.set_yticklabels([tool_label(t).replace(", ", ",\n") for t in tools], fontsize=8)
            ax.invert_yaxis()
            ax.set_title(f"{mix['title']}\n{VARIANTS[variant]}", fontsize=9)
            # Logarithmic: the slow sequential tools are 100 times the fast
            # ones, and a linear axis would flatten every difference among
            # the fast.
            ax.set_xscale("log")
            # Short ranges (the emulated mirrors) would label every minor tick.
            ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
            ax.set_xlabel("wall time, s (median, log scale; lower is better)", fontsize=8)
            ax.set_xlim(min(walls) / 2, max(walls) * 4)
            for i, w in enumerate(walls):
                ax.text(w * 1.08, i, f"{w:.2f} s", va="center", fontsize=8)
            ax.grid(axis="x", alpha=0.3)
    fig.suptitle("Downloading one search from nginx on loopback or behind an emulated path:\n"
                 "wall time per tool, mix and variant", fontsize=11)
    # Room at the top for the title.
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return True


def sections(results):
    """{section name: text} for every mix in `results` ({mix name: its
    saved results})."""
    found = {}
    for name, result in results.items():
        found.update(mix_sections(name, result))
    return found
