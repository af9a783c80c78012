"""The downloaders compared: ours and the peers, each given the same image
addresses and headers in its own input format, and one timed, checked run
of any of them."""
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

from bench_setup import (DEBIAN_PYTHON, IMAGE_PATH, REPO, TAG, TOOL_TIMEOUT_S, Mix, Setup,
                         image_id, log)
from served import Nginx, check_output, connection_stats, image_file

TOOLS = ["ours", "curl-300", "curl-100", "aria2c", "requests"]
# Ours with options of its own pace, beside ours without them: what each
# option holds it to.
RATE_LIMIT_MIB = 20
OURS_OPTIONS = {
    "ours-rate": ["--limit-rate", f"{RATE_LIMIT_MIB}M"],
    "ours-conns": ["--max-connections", "2"],
}
TOOL_LABELS = {
    "ours": "ours (pixiv-downloader-cli)",
    "ours-first": "ours without --all-pages (first pages only)",
    **{tool: "ours " + " ".join(options) for tool, options in OURS_OPTIONS.items()},
    "curl-300": "curl --parallel-max 300",
    "curl-100": "curl --parallel-max 100",
    "aria2c": "aria2c -j 300 -x 1",
    "requests": "python requests, thread per image",
}


def tool_label(tool, setup: Setup = None):
    if tool == "ours-alt":
        if setup and setup.alt_label:
            return setup.alt_label
        if setup and setup.alt_program:
            env = " ".join(f"{k}={v}" for k, v in setup.alt_env.items())
            return f"ours, {setup.alt_program.name} {env}".rstrip()
        return "ours, other build (--alt)"
    return TOOL_LABELS[tool]


def quote_curl(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def image_headers(ident, build):
    """The eight headers of the program's image request, in its order, for
    the peers to send alike; the access log check catches any drift in the
    User-Agent and the Referer."""
    host = re.sub(r"^https://", "", build["PIXIV_IMAGE_BASE"]).split(":")[0].split("/")[0]
    return [
        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
        "Gecko) Chrome/70.0.3538.102 Safari/537.36 Edge/18.18362",
        f"Referer: {build['PIXIV_WEB_BASE']}/illusts/{ident}?VNK={build['PIXIV_REFERER_TOKEN']}",
        "Accept: image/png, image/svg+xml, image/*; q=0.8, */*; q=0.5",
        f"Host: {host}",
        "Cache-Control: max-age=0",
        "Accept-Encoding: gzip, deflate, br",
        "Connection: Keep-Alive",
        "Accept-Language: zh-CN",
    ]


class Workload:
    """One mix's image addresses and headers, written out once in each
    tool's own input format; with the served files' digests for the checks."""

    def __init__(self, d: Path, setup: Setup, mix: Mix, digests):
        self.d = d / "jobs"
        self.d.mkdir()
        self.mix = mix
        self.digests = digests
        self.base = setup.build["PIXIV_IMAGE_BASE"]
        template = image_headers("@ID@", setup.build)
        self.jobs = []
        for i, page in mix.images:
            ident = image_id(i)
            self.jobs.append({
                "id": ident,
                "url": f"{self.base}/img-original/img/{IMAGE_PATH}/{image_file(ident, page)}",
                "headers": [h.replace("@ID@", str(ident)) for h in template],
                "file": image_file(ident, page),
            })
        self.user_agent = template[0].split(": ", 1)[1]

    def expected(self, tool):
        """The images `tool` must save: the first pages alone for ours-first."""
        if tool != "ours-first":
            return self.digests
        return {key: d for key, d in self.digests.items() if key[1] == 0}

    def curl_config(self, ca, out):
        path = self.d / "curl.conf"
        with open(path, "w") as f:
            for n, job in enumerate(self.jobs):
                # A "next" with no address after it fails every transfer.
                if n:
                    f.write("next\n")
                f.write(f"url = {quote_curl(job['url'])}\n")
                f.write(f"output = {quote_curl(str(out / job['file']))}\n")
                f.write(f"cacert = {quote_curl(str(ca))}\n")
                for h in job["headers"]:
                    f.write(f"header = {quote_curl(h)}\n")
                f.write("silent\nshow-error\n")
        return path

    def aria2_input(self):
        path = self.d / "aria2.txt"
        with open(path, "w") as f:
            for job in self.jobs:
                f.write(job["url"] + "\n")
                f.write(f"  out={job['file']}\n")
                for h in job["headers"]:
                    f.write(f"  header={h}\n")
        return path

    def requests_jobs(self, out):
        path = self.d / "requests.json"
        path.write_text(json.dumps([
            {"url": j["url"], "headers": dict(h.split(": ", 1) for h in j["headers"]),
             "out": str(out / j["file"])} for j in self.jobs]))
        return path


def tool_command(tool, work: Workload, setup: Setup, out):
    """(argv, cwd, extra environment) that downloads every image of `work`
    into `out`."""
    ca = setup.ca
    if tool in ("ours", "ours-alt", "ours-first", *OURS_OPTIONS):
        # The program writes to pixivimg/<Tag>/ under its working folder.
        (out / "pixivimg").mkdir()
        alt = tool == "ours-alt"
        program = setup.alt_program if alt else setup.program
        # Works of several pages: every page, as the peers get, but for
        # ours-first, which shows what the option adds.
        pages = ["--all-pages"] if work.mix.work_pages > 1 and tool != "ours-first" else []
        return ([program, *pages, *OURS_OPTIONS.get(tool, []), "--cacert", ca, "search", TAG,
                 str(work.mix.pages)], out,
                setup.alt_env if alt else {})
    if tool in ("curl-300", "curl-100"):
        return ["curl", "--parallel", "--parallel-max", tool.split("-")[1],
                "--config", work.curl_config(ca, out)], out, {}
    if tool == "aria2c":
        return ["aria2c", "--input-file", work.aria2_input(), "--dir", out,
                "--max-concurrent-downloads=300", "--max-connection-per-server=1",
                "--split=1", f"--ca-certificate={ca}", "--check-certificate=true",
                "--file-allocation=none", "--auto-file-renaming=false",
                "--allow-overwrite=true", "--console-log-level=warn",
                "--summary-interval=0", "--download-result=hide", "--quiet=true"], out, {}
    if tool == "requests":
        return [DEBIAN_PYTHON, REPO / "bench/download/requests_threads.py",
                work.requests_jobs(out), ca], out, {}
    raise ValueError(tool)


def fresh_folder(setup: Setup):
    out = setup.scratch / "out"
    if out.exists():
        shutil.rmtree(out)
    out.mkdir()
    return out


def measure(tool, work: Workload, setup: Setup, nginx: Nginx):
    """One timed run of `tool` into an empty folder, checked: exit status,
    every file byte for byte, every image request with the given headers."""
    out = fresh_folder(setup)
    argv, cwd, env = tool_command(tool, work, setup, out)
    timing = setup.scratch / "time.txt"
    tool_log = setup.scratch / f"{tool}.log"
    offset = nginx.log_size()
    start = time.monotonic()
    with open(tool_log, "wb") as logf:
        rc = subprocess.run(["/usr/bin/time", "-o", timing, "-f", "%e %U %S %M",
                             "timeout", "-k", "5", str(TOOL_TIMEOUT_S), *map(str, argv)],
                            env={**os.environ, **env} if env else None,
                            cwd=cwd, stdout=logf, stderr=subprocess.STDOUT).returncode
    wall = time.monotonic() - start
    # nginx writes a request's line when it finishes it, which may trail the
    # client's exit by a moment.
    time.sleep(0.3)
    stats = connection_stats(nginx.read_log(offset), work.user_agent)
    _, user, system, max_kb = timing.read_text().strip().splitlines()[-1].split()
    problem = None if rc == 0 else f"{tool} exited with {rc}; see {tool_log}"
    problem = problem or check_output(out, work.expected(tool), tool)
    if not problem and stats["wrong_headers"]:
        problem = f"{tool}: {stats['wrong_headers']} image requests without the given headers"
    if problem:
        # Reported and left out of the medians; the other runs go on.
        tail = tool_log.read_text(errors="replace")[-800:]
        log(f"FAILED: {problem}\n--- last output of {tool} ---\n{tail}")
    shutil.rmtree(out)
    return {"wall": wall, "cpu": float(user) + float(system), "rss_mb": int(max_kb) / 1024,
            **stats, "failed": problem}


# With --slow-once: how far above the cheapest peer's CPU time a slow tool's
# must be too before it is left out of the later rounds.
CPU_MARGIN = 1.5


def too_slow(per_tool, factor):
    """Tools of a variant's first round that cannot be the fastest nor the
    cheapest peer by a wide margin; another round of them tells nothing."""
    if not factor:
        return set()
    first = {t: s[0] for t, s in per_tool.items() if s and not s[0].get("failed")}
    peers = {t: s for t, s in first.items() if not t.startswith("ours")}
    if not peers:
        return set()
    fastest = min(s["wall"] for s in peers.values())
    cheapest = min(s["cpu"] for s in peers.values())
    return {t for t, s in peers.items()
            if s["wall"] > factor * fastest and s["cpu"] > CPU_MARGIN * cheapest}


def handshake_cost(ca, port):
    """Client CPU of one full TLS handshake with the bench's server, in ms,
    from openssl s_time (new session every time)."""
    try:
        out = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new",
                              "-time", "3", "-CAfile", ca], capture_output=True, text=True,
                             timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    m = re.search(r"([\d.]+) connections/user sec", out)
    return 1000 / float(m.group(1)) if m and float(m.group(1)) > 0 else None


def profile_ours(work: Workload, setup: Setup, stem: Path):
    """One more, untimed run of ours under perf, for where its CPU time goes."""
    out = fresh_folder(setup)
    argv, cwd, _ = tool_command("ours", work, setup, out)
    data = stem.with_suffix(".data")
    with open(stem.with_suffix(".log"), "wb") as logf:
        subprocess.run(["timeout", "-k", "5", str(TOOL_TIMEOUT_S), "perf", "record", "-F", "4000",
                        "-g", "-o", data, "--", *map(str, argv)],
                       cwd=cwd, stdout=logf, stderr=subprocess.STDOUT)
    with open(stem.with_suffix(".txt"), "w") as report_file:
        subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                        "--sort", "dso,sym", "--percent-limit", "0.5", "-g", "none"],
                       stdout=report_file, stderr=subprocess.DEVNULL)
    shutil.rmtree(out)
    log(f"profile of ours: {stem.with_suffix('.txt')}")
