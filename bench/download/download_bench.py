#!/usr/bin/env python3
"""Downloads one whole search (10 listing pages, 300 images) from a loopback
nginx with the program's own search path and with the tools a user might run
instead, and reports wall time, CPU time, peak memory and the TLS
connections each one opened. bench/download/run.sh installs what this needs,
builds search_driver and calls this script; see docs/benchmarks.md.
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TAG = "bench"
PAGES = 10
PER_PAGE = 30
FIRST_ID = 80000001
SEARCH_INFORMATION = "搜索结果获取成功"
ORIGIN_IMAGE_BASE = "https://i.pximg.net"
IMAGE_PATH = "2020/07/11/00/00/01"
RATE = "2m"  # nginx units: 2 MiB/s
RATE_TEXT = "2 MiB/s"
# Debian's interpreter with Debian's python3-requests, whatever else is first
# on PATH.
DEBIAN_PYTHON = "/usr/bin/python3"
TOOL_TIMEOUT_S = 300

VARIANTS = {
    "plain": "plain",
    "request": f"each request slowed to {RATE_TEXT} (limit_rate)",
    "connection": f"each TCP connection slowed to {RATE_TEXT} (stream proxy)",
}
TOOLS = ["ours", "curl-300", "curl-100", "aria2c", "gallery-dl", "requests"]
TOOL_LABELS = {
    "ours": "ours (search_driver)",
    "curl-300": "curl --parallel-max 300",
    "curl-100": "curl --parallel-max 100",
    "aria2c": "aria2c -j 300 -x 1",
    "gallery-dl": "gallery-dl",
    "requests": "python requests, thread per image",
}


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def image_id(index):
    return FIRST_ID + index


def title_of(ident):
    return f"illust{ident}"


# ---------------------------------------------------------------- test data


def make_certs(d: Path):
    """A CA and a server certificate for 127.0.0.1, both P-256 as in the
    tests' loopback mirror."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run(["openssl", "req", "-x509", *ec, "-keyout", d / "ca.key", "-out", d / "ca.pem",
         "-days", "2", "-subj", "/CN=pixiv bench CA"], **quiet)
    run(["openssl", "req", *ec, "-keyout", d / "server.key", "-out", d / "server.csr",
         "-subj", "/CN=127.0.0.1"], **quiet)
    (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                               "basicConstraints=CA:FALSE\n")
    run(["openssl", "x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem",
         "-CAkey", d / "ca.key", "-CAcreateserial", "-days", "2", "-extfile", d / "san.ext",
         "-out", d / "server.pem"], **quiet)


def make_images(www: Path, count, min_kb, max_kb, seed):
    """Distinct incompressible files; returns {id: (size, sha1)}."""
    rng = random.Random(seed)
    folder = www / "img-original" / "img" / IMAGE_PATH
    folder.mkdir(parents=True)
    digests = {}
    for i in range(count):
        ident = image_id(i)
        data = rng.randbytes(rng.randint(min_kb * 1024, max_kb * 1024))
        (folder / f"{ident}_p0.jpg").write_bytes(data)
        digests[ident] = (len(data), hashlib.sha1(data).hexdigest())
    return digests


def make_listings(www: Path, count):
    """Pages in the shape the listing reader takes (tests/support/listing_fixtures.h)."""
    folder = www / "listings"
    folder.mkdir()
    for page in range(1, PAGES + 1):
        works = []
        for i in range((page - 1) * PER_PAGE, min(page * PER_PAGE, count)):
            ident = image_id(i)
            works.append({
                "id": ident, "artistId": 7, "title": title_of(ident), "type": "illust",
                "imageUrls": [{"original": f"{ORIGIN_IMAGE_BASE}/img-original/img/"
                                            f"{IMAGE_PATH}/{ident}_p0.jpg"}],
            })
        body = {"message": SEARCH_INFORMATION, "data": works}
        (folder / f"page{page}.json").write_text(
            json.dumps(body, ensure_ascii=False, separators=(",", ":")), encoding="utf-8")
    # What the mirror answers past the last page.
    (folder / "page0.json").write_text(json.dumps({"message": SEARCH_INFORMATION},
                                                  ensure_ascii=False), encoding="utf-8")


# -------------------------------------------------------------------- nginx


NGINX_CONF = """
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
user root;
worker_processes 2;
worker_rlimit_nofile 16384;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 8192; }}

http {{
    types {{ image/jpeg jpg; application/json json; }}
    default_type application/octet-stream;
    charset_types application/json;
    client_body_temp_path {d}/tmp/body;
    proxy_temp_path {d}/tmp/proxy;
    fastcgi_temp_path {d}/tmp/fastcgi;
    uwsgi_temp_path {d}/tmp/uwsgi;
    scgi_temp_path {d}/tmp/scgi;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;

    log_format bench '$connection $connection_requests $ssl_session_reused '
                     '$ssl_protocol $server_protocol $status $body_bytes_sent '
                     '$server_port "$request_uri" "$http_referer" "$http_user_agent"';
    access_log {d}/access.log bench;

    # TLS 1.3 as a CDN offers it (nginx 1.22 leaves it out unless asked),
    # session IDs and tickets both.
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    ssl_session_cache shared:SSL:10m;
    ssl_session_timeout 10m;
    ssl_session_tickets on;

    map $arg_page $listing_page {{
        "~^[1-9][0-9]?$" $arg_page;
        default 0;
    }}

    server {{
        listen 127.0.0.1:{plain} ssl http2;
        root {d}/www;
        charset utf-8;
        location = /illustrations {{ try_files /listings/page$listing_page.json =404; }}
        location /img-original/img/ {{ }}
    }}

    server {{
        listen 127.0.0.1:{slow_request} ssl http2;
        root {d}/www;
        charset utf-8;
        location = /illustrations {{ try_files /listings/page$listing_page.json =404; }}
        # Per request, so per HTTP/2 stream: one connection can carry many.
        location /img-original/img/ {{ limit_rate {rate}; }}
    }}
}}

stream {{
    # TLS passes through untouched; only the bytes towards the client are
    # held back, per TCP connection.
    server {{
        listen 127.0.0.1:{slow_connection};
        proxy_pass 127.0.0.1:{plain};
        proxy_download_rate {rate};
    }}
}}
"""


class Nginx:
    def __init__(self, d: Path):
        self.d = d
        self.ports = {"plain": free_port(), "request": free_port(), "connection": free_port()}
        (d / "tmp").mkdir()
        (d / "nginx.conf").write_text(NGINX_CONF.format(
            d=d, plain=self.ports["plain"], slow_request=self.ports["request"],
            slow_connection=self.ports["connection"], rate=RATE))
        self.log = d / "access.log"
        self.proc = None

    def start(self):
        conf = self.d / "nginx.conf"
        run(["nginx", "-t", "-q", "-p", self.d, "-e", self.d / "error.log", "-c", conf])
        self.proc = subprocess.Popen(["nginx", "-p", self.d, "-e", self.d / "error.log",
                                      "-c", conf, "-g", "daemon off;"])
        deadline = time.monotonic() + 10
        for port in self.ports.values():
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or self.proc.poll() is not None:
                        raise RuntimeError("nginx did not start; see " + str(self.d / "error.log"))
                    time.sleep(0.05)

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)

    def log_size(self):
        return self.log.stat().st_size if self.log.exists() else 0

    def read_log(self, offset):
        with open(self.log, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace").splitlines()


def connection_stats(lines, user_agent):
    """Counts from the access log lines of one run. `user_agent` is the one
    every image request must carry; each must also name its own work in
    the Referer, which shows that a tool really sent the headers it was
    given."""
    connections, resumed, protocols, bad = {}, set(), set(), 0
    requests = wrong_headers = 0
    for line in lines:
        fields = line.split(" ", 8)
        if len(fields) < 9:
            continue
        conn, _, reused, tls, proto, status = fields[:6]
        quoted = re.findall(r'"([^"]*)"', fields[8])
        if len(quoted) == 3:
            uri, referer, agent = quoted
            m = re.search(r"/img-original/img/.*/(\d+)_p0\.jpg$", uri)
            if m and (agent != user_agent or f"/illusts/{m.group(1)}?" not in referer):
                wrong_headers += 1
        requests += 1
        connections[conn] = connections.get(conn, 0) + 1
        if reused == "r":
            resumed.add(conn)
        protocols.add(f"{proto} {tls}")
        if status != "200":
            bad += 1
    return {"connections": len(connections), "resumed": len(resumed), "requests": requests,
            "busiest": max(connections.values(), default=0),
            "protocols": ",".join(sorted(protocols)), "non_200": bad,
            "wrong_headers": wrong_headers}


# -------------------------------------------------------------------- tools


def quote_curl(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Workload:
    """The same 300 addresses and headers, written out once per variant in
    each tool's own input format."""

    def __init__(self, d: Path, variant, base, driver, count):
        self.d = d / f"jobs-{variant}"
        self.d.mkdir()
        self.base = base
        template = subprocess.run([driver, "--base", base, "--image-headers", "@ID@"],
                                  check=True, capture_output=True, text=True).stdout.splitlines()
        if len(template) != 8:
            raise RuntimeError(f"expected the eight image headers, got {template}")
        self.jobs = []
        for i in range(count):
            ident = image_id(i)
            self.jobs.append({
                "id": ident,
                "url": f"{base}/img-original/img/{IMAGE_PATH}/{ident}_p0.jpg",
                "headers": [h.replace("@ID@", str(ident)) for h in template],
                "file": f"{ident}_p0.jpg",
            })
        self.user_agent = template[0].split(": ", 1)[1]
        if not template[0].startswith("User-Agent: "):
            raise RuntimeError(f"the first image header is not the User-Agent: {template[0]}")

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

    def gallery_dl_input(self):
        # A "-key = value" line sets an option for the next address alone, so
        # each image gets its own Referer like everywhere else.
        path = self.d / "gallery-dl.txt"
        with open(path, "w") as f:
            for job in self.jobs:
                headers = dict(h.split(": ", 1) for h in job["headers"])
                f.write(f"-headers = {json.dumps(headers)}\n")
                f.write(job["url"] + "\n")
        return path

    def requests_jobs(self, out):
        path = self.d / "requests.json"
        path.write_text(json.dumps([
            {"url": j["url"], "headers": dict(h.split(": ", 1) for h in j["headers"]),
             "out": str(out / j["file"])} for j in self.jobs]))
        return path


def tool_command(tool, work: Workload, ca, driver, out):
    """(argv, cwd) that downloads every image of `work` into `out`."""
    if tool == "ours":
        # The program writes to pixivimg/<Tag>/ under its working folder.
        (out / "pixivimg").mkdir()
        return [driver, "--base", work.base, "--ca", ca, "--tag", TAG,
                "--pages", str(PAGES)], out
    if tool in ("curl-300", "curl-100"):
        return ["curl", "--parallel", "--parallel-max", tool.split("-")[1],
                "--config", work.curl_config(ca, out)], out
    if tool == "aria2c":
        return ["aria2c", "--input-file", work.aria2_input(), "--dir", out,
                "--max-concurrent-downloads=300", "--max-connection-per-server=1",
                "--split=1", f"--ca-certificate={ca}", "--check-certificate=true",
                "--file-allocation=none", "--auto-file-renaming=false",
                "--allow-overwrite=true", "--console-log-level=warn",
                "--summary-interval=0", "--download-result=hide", "--quiet=true"], out
    if tool == "gallery-dl":
        return ["gallery-dl", "--ignore-config", "--quiet", "--directory", out,
                "--option", f"verify={ca}", "--option", "cache.file=",
                "--input-file", work.gallery_dl_input()], out
    if tool == "requests":
        return [DEBIAN_PYTHON, REPO / "bench/download/requests_threads.py",
                work.requests_jobs(out), ca], out
    raise ValueError(tool)


def check_output(out: Path, digests, tool):
    """Every image arrived whole: the right number of files, each equal to
    its source. Returns a problem description or None."""
    found = {}
    for root, _, files in os.walk(out):
        for name in files:
            m = re.search(r"(\d{8})(?:_p0)?\.jpg$", name)
            if m and not name.endswith(".part"):
                found[int(m.group(1))] = Path(root) / name
    missing = [i for i in digests if i not in found]
    if missing:
        return f"{tool}: {len(missing)} of {len(digests)} images missing"
    for ident, path in found.items():
        size, digest = digests[ident]
        data = path.read_bytes()
        if len(data) != size or hashlib.sha1(data).hexdigest() != digest:
            return f"{tool}: {path.name} differs from the served file"
    return None


def measure(tool, work, ca, driver, scratch: Path, nginx: Nginx, digests):
    out = scratch / "out"
    if out.exists():
        shutil.rmtree(out)
    out.mkdir()
    argv, cwd = tool_command(tool, work, ca, driver, out)
    timing = scratch / "time.txt"
    tool_log = scratch / f"{tool}.log"
    offset = nginx.log_size()
    start = time.monotonic()
    with open(tool_log, "wb") as logf:
        rc = subprocess.run(["/usr/bin/time", "-o", timing, "-f", "%e %U %S %M",
                             "timeout", "-k", "5", str(TOOL_TIMEOUT_S), *map(str, argv)],
                            cwd=cwd, stdout=logf, stderr=subprocess.STDOUT).returncode
    wall = time.monotonic() - start
    # nginx writes a request's line when it finishes it, which may trail the
    # client's exit by a moment.
    time.sleep(0.3)
    stats = connection_stats(nginx.read_log(offset), work.user_agent)
    _, user, system, max_kb = timing.read_text().strip().splitlines()[-1].split()
    problem = None if rc == 0 else f"{tool} exited with {rc}; see {tool_log}"
    problem = problem or check_output(out, digests, tool)
    if not problem and stats["wrong_headers"]:
        problem = f"{tool}: {stats['wrong_headers']} image requests without the given headers"
    if problem:
        # Reported and left out of the medians; the other runs go on.
        tail = tool_log.read_text(errors="replace")[-800:]
        log(f"FAILED: {problem}\n--- last output of {tool} ---\n{tail}")
    shutil.rmtree(out)
    return {"wall": wall, "cpu": float(user) + float(system), "rss_mb": int(max_kb) / 1024,
            **stats, "failed": problem}


def profile_ours(work, ca, driver, scratch: Path, stem: Path):
    """One more, untimed run of ours under perf, for where its CPU time goes."""
    out = scratch / "out"
    if out.exists():
        shutil.rmtree(out)
    out.mkdir()
    argv, cwd = tool_command("ours", work, ca, driver, out)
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


# ------------------------------------------------------------------ report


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
    head = first_line(["git", "-C", REPO, "rev-parse", "--short", "HEAD"])
    dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--", "src"],
                           capture_output=True, text=True).stdout.strip()
    # run.sh notes the source as it was when it built the binaries, which is
    # what was measured even if src/ changed during the run.
    built_from = os.environ.get("PIXIV_BENCH_SOURCE")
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
        "gallery-dl": first_line(["gallery-dl", "--version"]),
        "python": f"{python_version}, requests {requests_version}",
        "source": built_from or head + (" with uncommitted changes in src/" if dirty else ""),
        "load": " ".join(open("/proc/loadavg").read().split()[:3]),
    }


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
            med["runs"] = len(samples)
            med["failed"] = len(samples) - len(good)
            table[variant][tool] = med
    return table


def ratios(row_table):
    peers = {t: r for t, r in row_table.items() if t != "ours" and "wall" in r}
    if "wall" not in row_table.get("ours", {}) or not peers:
        return None
    fastest = min(peers, key=lambda t: peers[t]["wall"])
    cheapest = min(peers, key=lambda t: peers[t]["cpu"])
    ours = row_table["ours"]
    full = ours["connections"] - ours["resumed"]
    return {"fastest": fastest, "wall_ratio": ours["wall"] / peers[fastest]["wall"],
            "cheapest": cheapest, "cpu_ratio": ours["cpu"] / peers[cheapest]["cpu"],
            "full_handshakes": full}


def render_tables(table, images):
    lines = []
    for variant, rows in table.items():
        title = VARIANTS[variant]
        lines.append(f"#### {title[0].upper()}{title[1:]}")
        lines.append("")
        lines.append("| tool | wall s | CPU s | peak RSS MB | TLS connections | resumed "
                     "| most requests on one connection | protocol |")
        lines.append("|---|--:|--:|--:|--:|--:|--:|---|")
        for tool in TOOLS:
            if tool not in rows:
                continue
            r = rows[tool]
            name = f"**{TOOL_LABELS[tool]}**" if tool == "ours" else TOOL_LABELS[tool]
            if r.get("failed"):
                name += f" ({r['failed']} of {r['runs']} runs failed)"
            if "wall" not in r:
                lines.append(f"| {name} | failed | | | | | | |")
                continue
            lines.append(f"| {name} | {r['wall']:.2f} | {r['cpu']:.2f} | {r['rss_mb']:.1f} | "
                         f"{r['connections']:.0f} | {r['resumed']:.0f} | {r['busiest']:.0f} | "
                         f"{r['protocols']} |")
        q = ratios(rows)
        if q:
            lines.append("")
            lines.append(
                f"Ours: wall **{q['wall_ratio']:.2f}x** the fastest peer ({TOOL_LABELS[q['fastest']]}), "
                f"CPU **{q['cpu_ratio']:.2f}x** the cheapest peer ({TOOL_LABELS[q['cheapest']]}); "
                f"{q['full_handshakes']:.0f} full TLS handshakes for {images} images and "
                f"{PAGES} listings ({10 * q['full_handshakes'] / images:.2f} per ten images).")
        lines.append("")
    return "\n".join(lines)


def plot(table, path: Path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    variants = list(table)
    fig, axes = plt.subplots(1, len(variants), figsize=(5.2 * len(variants), 4.2),
                             squeeze=False)
    for ax, variant in zip(axes[0], variants):
        rows = table[variant]
        tools = [t for t in TOOLS if "wall" in rows.get(t, {})]
        walls = [rows[t]["wall"] for t in tools]
        colors = ["#d62728" if t == "ours" else "#4c72b0" for t in tools]
        y = range(len(tools))
        ax.barh(y, walls, color=colors)
        ax.set_yticks(list(y))
        ax.set_yticklabels([TOOL_LABELS[t].replace(", ", ",\n") for t in tools], fontsize=8)
        ax.invert_yaxis()
        ax.set_title(VARIANTS[variant], fontsize=10)
        # Logarithmic: the slow sequential tools are 100 times the fast ones,
        # and a linear axis would flatten every difference among the fast.
        ax.set_xscale("log")
        ax.set_xlabel("wall time, s (median, log scale; lower is better)")
        ax.set_xlim(min(walls) / 2, max(walls) * 4)
        for i, w in enumerate(walls):
            ax.text(w * 1.08, i, f"{w:.2f} s", va="center", fontsize=8)
        ax.grid(axis="x", alpha=0.3)
    fig.suptitle("Downloading one search (10 listings, 300 images) from a loopback nginx",
                 fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def replace_section(doc: Path, name, body):
    """Rewrites only this benchmark's part of the shared results file."""
    begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
    text = doc.read_text() if doc.exists() else "# Benchmarks\n"
    block = f"{begin}\n{body.rstrip()}\n{end}"
    if begin in text and end in text:
        text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
    else:
        text = text.rstrip() + "\n\n" + block + "\n"
    doc.write_text(text)


def command_line(a):
    """The run.sh call that repeats a run with these options."""
    words = ["bash", "bench/download/run.sh"]
    defaults = {"runs": 5, "variants": ",".join(VARIANTS), "tools": ",".join(TOOLS),
                "images": 300, "min_kb": 150, "max_kb": 350, "seed": 20200711}
    for key, default in defaults.items():
        if a.get(key, default) != default:
            words += ["--" + key.replace("_", "-"), str(a[key])]
    return " ".join(words)


def write_doc(doc: Path, plot_path: Path, table, info, a, sizes, elapsed):
    rel_plot = os.path.relpath(plot_path, doc.parent)
    command = command_line(a)
    runs, images = a["runs"], a["images"]
    body = f"""## Downloading a whole search

Made by `{command}` on {info['date']} ({elapsed / 60:.1f} minutes for this part), medians of
{runs} runs per tool and variant, each run into an empty folder. Source: {info['source']}.

Machine: {info['nproc']} cores ({info['cpu']}), {info['memory']}, Debian {info['debian']},
kernel {info['kernel']}, load average {info['load']} at the start (the machine was shared).
{info['curl']}; {info['nginx']}; {info['aria2']}; gallery-dl {info['gallery-dl']};
{info['python']}.

nginx (2 workers, bound to 127.0.0.1, started and stopped by the script, P-256
certificate from a CA the script makes, TLS 1.2 and 1.3, session cache and tickets
on, HTTP/2 offered over ALPN) serves a 10-page search listing of 30 works a page and {images}
distinct files of random bytes between {sizes[0]} and {sizes[1]} KB
({sizes[2] / 1024 / 1024:.0f} MB in all). Our tool runs the search button's code
(`pixiv_search`, then waiting for the workers) through `search_driver`, which also
fetches the 10 listings; every other tool gets the same {images} image addresses with
the same eight headers, which `search_driver --image-headers` prints from the
program's own `image_request_headers`. Wall time, CPU time (user + system) and peak RSS
come from `/usr/bin/time`; TLS connections and resumed sessions from nginx's access log
(`$connection`, `$ssl_session_reused`), counting every request the run made. Every
run is checked: all files there and byte for byte equal to the served ones.

The variants: *plain*; *each request slowed* (`limit_rate {RATE}` in the image
location, which nginx applies per request, so per HTTP/2 stream); *each connection
slowed* (nginx's stream module in front of the HTTPS server with
`proxy_download_rate {RATE}`, so one multiplexed connection cannot carry everything).

{render_tables(table, images)}
![Wall time per tool and variant]({rel_plot})
"""
    replace_section(doc, "download", body)


# -------------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=str(REPO / "build-dlbench"),
                    help="build folder holding bench/download/search_driver")
    ap.add_argument("--runs", type=int, default=5, help="timed runs per tool and variant")
    ap.add_argument("--variants", default=",".join(VARIANTS),
                    help="comma-separated, from: " + ",".join(VARIANTS))
    ap.add_argument("--tools", default=",".join(TOOLS),
                    help="comma-separated, from: " + ",".join(TOOLS))
    ap.add_argument("--images", type=int, default=300, help="at most 300")
    ap.add_argument("--min-kb", type=int, default=150, help="smallest image size")
    ap.add_argument("--max-kb", type=int, default=350, help="largest image size")
    ap.add_argument("--seed", type=int, default=20200711, help="for the image bytes and sizes")
    ap.add_argument("--doc", default=str(REPO / "docs/benchmarks.md"),
                    help="results file to update; '' to leave it alone")
    ap.add_argument("--plot", default=str(REPO / "docs/benchmark-download.png"))
    ap.add_argument("--results", default=None,
                    help="JSON file for every sample "
                         "(default: BUILD/bench-download-DATE-TIME.json)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    ap.add_argument("--perf", metavar="DIR",
                    help="after the timed runs, profile one more run of ours per variant "
                         "with perf (linux-perf) into DIR")
    ap.add_argument("--from-results", metavar="JSON",
                    help="run nothing; print and write the report of an earlier run")
    args = ap.parse_args()
    if args.from_results:
        report(json.loads(Path(args.from_results).read_text()), args.doc, args.plot)
        return

    variants = [v for v in args.variants.split(",") if v]
    tools = [t for t in args.tools.split(",") if t]
    for v in variants:
        if v not in VARIANTS:
            ap.error(f"unknown variant {v}")
    for t in tools:
        if t not in TOOLS:
            ap.error(f"unknown tool {t}")
    if args.images > PAGES * PER_PAGE:
        ap.error(f"at most {PAGES * PER_PAGE} images fit in {PAGES} pages")
    driver = Path(args.build).resolve() / "bench/download/search_driver"
    if not driver.exists():
        sys.exit(f"{driver} is missing; build the search_driver target first")

    began = time.monotonic()
    info = machine_info()
    scratch = Path(tempfile.mkdtemp(prefix="pixiv-dlbench."))
    nginx = None
    try:
        log(f"test data in {scratch}")
        make_certs(scratch)
        www = scratch / "www"
        digests = make_images(www, args.images, args.min_kb, args.max_kb, args.seed)
        make_listings(www, args.images)
        total = sum(s for s, _ in digests.values())
        nginx = Nginx(scratch)
        nginx.start()
        ca = scratch / "ca.pem"
        work = {v: Workload(scratch, v, f"https://127.0.0.1:{nginx.ports[v]}", driver,
                            args.images) for v in variants}

        # Binaries, Python modules and the served files in the page cache
        # before anything is timed.
        log("warm-up: one unrecorded run of each tool, plain")
        warm = work.get("plain") or Workload(scratch, "plain",
                                             f"https://127.0.0.1:{nginx.ports['plain']}",
                                             driver, args.images)
        for tool in tools:
            measure(tool, warm, ca, driver, scratch, nginx, digests)

        runs = {v: {t: [] for t in tools} for v in variants}
        for variant in variants:
            for r in range(args.runs):
                # A different order each round, so that no tool always follows
                # the same neighbour.
                order = tools[r % len(tools):] + tools[:r % len(tools)]
                for tool in order:
                    sample = measure(tool, work[variant], ca, driver, scratch, nginx, digests)
                    runs[variant][tool].append(sample)
                    log(f"{variant:10} run {r + 1}/{args.runs} {tool:10} "
                        f"wall {sample['wall']:6.2f} s  cpu {sample['cpu']:6.2f} s  "
                        f"rss {sample['rss_mb']:6.1f} MB  conns {sample['connections']:3} "
                        f"resumed {sample['resumed']:3} busiest {sample['busiest']:3} {sample['protocols']}")
        if args.perf:
            if shutil.which("perf"):
                folder = Path(args.perf).resolve()
                folder.mkdir(parents=True, exist_ok=True)
                for variant in variants:
                    profile_ours(work[variant], ca, driver, scratch, folder / f"ours-{variant}")
            else:
                log("--perf: no perf here (Debian package linux-perf)")
    finally:
        if nginx:
            nginx.stop()
        if args.keep:
            log(f"kept {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)

    data = {"info": info, "args": vars(args), "runs": runs, "medians": summarise(runs),
            "elapsed": time.monotonic() - began, "total_bytes": total}
    stamp = time.strftime("%Y%m%d-%H%M%S")
    results = Path(args.results or Path(args.build) / f"bench-download-{stamp}.json")
    results.write_text(json.dumps(data, indent=1, ensure_ascii=False))
    print(f"all samples: {results}")
    report(data, args.doc, args.plot)


def report(data, doc, plot_path):
    """Prints the tables and, unless `doc` is empty, rewrites the document's
    section and the plot."""
    a = data["args"]
    table = summarise(data["runs"])
    print()
    print(render_tables(table, a["images"]))
    print(f"{data['elapsed'] / 60:.1f} minutes")
    if not doc:
        return
    Path(plot_path).parent.mkdir(parents=True, exist_ok=True)
    Path(doc).parent.mkdir(parents=True, exist_ok=True)
    plot(table, Path(plot_path))
    write_doc(Path(doc), Path(plot_path), table, data["info"], a,
              (a["min_kb"], a["max_kb"], data["total_bytes"]), data["elapsed"])
    print(f"wrote {doc} and {plot_path}")

if __name__ == "__main__":
    main()
