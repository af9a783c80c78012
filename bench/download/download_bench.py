#!/usr/bin/env python3
"""Downloads one whole search (10 listing pages, 300 images) from a loopback
nginx with the program's own search path and with the tools a user might run
instead, and reports wall time, CPU time, peak memory and the TLS
connections each one opened. bench/download/run.sh installs what this needs,
builds pixiv-downloader-cli against this benchmark's mirror address and calls
this script; see docs/benchmarks.md.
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
    "near": "near mirror: 40 ms round trip, 200 Mbit/s",
    "far": "far mirror: 200 ms round trip, 50 Mbit/s",
    # Not run by default: the relay's own cost, at the near mirror's rate.
    "direct-200": "200 Mbit/s, no relay",
    "relay0-200": "200 Mbit/s through the relay at 0 ms",
}
DEFAULT_VARIANTS = ["plain", "request", "connection", "near", "far"]
RELAY_CHECK = ["direct-200", "relay0-200"]


class Network:
    """How an emulated variant reaches nginx's plain server: a round trip
    added by bench/download/delay_relay.py (None: no relay) and a bottleneck
    (tbf) on what flows towards the client."""

    def __init__(self, rtt_ms, rate_mbit):
        self.rtt_ms, self.rate_mbit = rtt_ms, rate_mbit

    def describe(self):
        relay = "no relay" if self.rtt_ms is None else f"relay at {self.rtt_ms} ms"
        return f"{relay}, tbf {self.rate_mbit} Mbit/s"


NETWORKS = {
    "near": Network(40, 200),
    "far": Network(200, 50),
    "direct-200": Network(None, 200),
    "relay0-200": Network(0, 200),
}
TOOLS = ["ours", "curl-300", "curl-100", "aria2c", "gallery-dl", "requests"]
# Another build of ours, run beside it in the same rounds (--alt), for
# comparing two versions of the program; not among the peers.
ALT = {"program": None, "env": {}}
TOOL_LABELS = {
    "ours": "ours (pixiv-downloader-cli)",
    "ours-alt": "ours, other build (--alt)",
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
        {plain_front}
        root {d}/www;
        charset utf-8;
        location = /illustrations {{ try_files /listings/page$listing_page.json =404; }}
        location /img-original/img/ {{ }}
    }}

    server {{
        listen 127.0.0.1:{slow_request} ssl http2;
        {request_front}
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
        {connection_front}
        proxy_pass 127.0.0.1:{plain};
        proxy_download_rate {rate};
    }}
}}
"""


# Every tool of every variant talks to one address, https://127.0.0.1:PORT,
# since the program gets its mirror's address when it is built (run.sh picks
# the port): per variant, nginx serves it with that variant's server, or the
# delay relay listens there. Set from the build by read_build().
FRONT_PORT = None
# Which of nginx's servers answers on the front port in each variant; none
# where the relay does.
FRONT_SERVER = {"plain": "plain", "request": "request", "connection": "connection",
                "direct-200": "plain"}


class Nginx:
    def __init__(self, d: Path):
        self.d = d
        self.ports = {"plain": free_port(), "request": free_port(), "connection": free_port()}
        (d / "tmp").mkdir()
        self.log = d / "access.log"
        self.proc = None

    def serve(self, variant):
        """(Re)starts nginx with the front port given to the variant's server."""
        self.stop()
        role = FRONT_SERVER.get(variant)
        listen = {"plain": f"listen 127.0.0.1:{FRONT_PORT} ssl http2;",
                  "request": f"listen 127.0.0.1:{FRONT_PORT} ssl http2;",
                  "connection": f"listen 127.0.0.1:{FRONT_PORT};"}
        (self.d / "nginx.conf").write_text(NGINX_CONF.format(
            d=self.d, plain=self.ports["plain"], slow_request=self.ports["request"],
            slow_connection=self.ports["connection"], rate=RATE,
            **{f"{r}_front": listen[r] if r == role else "" for r in listen}))
        conf = self.d / "nginx.conf"
        run(["nginx", "-t", "-q", "-p", self.d, "-e", self.d / "error.log", "-c", conf])
        self.proc = subprocess.Popen(["nginx", "-p", self.d, "-e", self.d / "error.log",
                                      "-c", conf, "-g", "daemon off;"])
        deadline = time.monotonic() + 10
        for port in list(self.ports.values()) + ([FRONT_PORT] if role else []):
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


class Emulator:
    """One emulated network: tc shaping on the namespace's loopback while
    the variant runs, and a fresh relay for every run so that nothing a
    previous tool left in flight competes with the next one."""

    def __init__(self, network: Network, target_port, scratch: Path):
        self.net = network
        self.target = target_port
        self.scratch = scratch
        self.relay = None
        # Without a relay nginx itself answers on the front port.
        self.port = FRONT_PORT
        self.echo_port = None if network.rtt_ms is None else free_port()

    def tc(self, *args, check=True):
        return subprocess.run(["tc", *args], check=check, capture_output=True, text=True)

    def shape(self):
        # Only what flows towards the clients (source port: the relay's, or
        # nginx's without one) goes through the bottleneck; everything else
        # on lo is left to htb's direct path, unshaped. Its queue holds one
        # round trip at the bottleneck's rate, the usual rule for a router.
        latency = max(self.net.rtt_ms or 0, 40)
        # The loopback's 64 KiB packets would make the queue a handful of
        # packets long, and one drop a loss of 44 packets' worth: an internet
        # path carries 1500-byte ones. A burst this small also makes tbf cut
        # the kernel's larger segments (GSO) into packets of that size.
        run(["ip", "link", "set", "lo", "mtu", "1500"])
        self.tc("qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "r2q", "10000")
        self.tc("class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb",
                "rate", "40gbit")
        self.tc("qdisc", "add", "dev", "lo", "parent", "1:1", "handle", "10:", "tbf",
                "rate", f"{self.net.rate_mbit}mbit", "burst", "32kb", "latency", f"{latency}ms")
        for port in (self.port, self.echo_port):
            if port:
                self.tc("filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio",
                        "1", "u32", "match", "ip", "sport", str(port), "0xffff", "flowid", "1:1")

    def unshape(self):
        self.tc("qdisc", "del", "dev", "lo", "root", check=False)
        run(["ip", "link", "set", "lo", "mtu", "65536"])

    def drops(self):
        """Packets the bottleneck has dropped so far."""
        out = self.tc("-s", "qdisc", "show", "dev", "lo", check=False).stdout
        m = re.search(r"qdisc tbf 10:.*?dropped (\d+)", out, re.S)
        return int(m.group(1)) if m else 0

    def start_relay(self):
        if self.net.rtt_ms is None:
            return
        self.relay = subprocess.Popen(
            [DEBIAN_PYTHON, REPO / "bench/download/delay_relay.py", "--listen", str(self.port),
             "--to", str(self.target), "--rtt-ms", str(self.net.rtt_ms),
             "--echo-port", str(self.echo_port)],
            stdout=subprocess.PIPE, text=True)
        if self.relay.stdout.readline().strip() != "ready":
            raise RuntimeError("the delay relay did not start")

    def stop_relay(self):
        if self.relay:
            self.relay.terminate()
            try:
                self.relay.wait(5)
            except subprocess.TimeoutExpired:
                self.relay.kill()
                self.relay.wait()
            self.relay = None

    def ping(self, count=10):
        """Round trip of one byte through the relay and the bottleneck on an
        idle network, in ms (median), and the first one on a new connection,
        which also pays for the stand-in TCP handshake."""
        if self.net.rtt_ms is None:
            return None
        times = []
        with socket.create_connection(("127.0.0.1", self.echo_port), timeout=10) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for _ in range(count + 1):
                start = time.monotonic()
                s.sendall(b"x")
                if s.recv(1) != b"x":
                    raise RuntimeError("the relay's echo answered wrongly")
                times.append((time.monotonic() - start) * 1000)
        return {"rtt_ms": statistics.median(times[1:]), "first_ms": times[0]}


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
    """The same 300 addresses and headers, written out once in each tool's
    own input format."""

    def __init__(self, d: Path, build, count):
        self.d = d / "jobs"
        self.d.mkdir()
        self.base = build["PIXIV_IMAGE_BASE"]
        template = image_headers("@ID@", build)
        self.jobs = []
        for i in range(count):
            ident = image_id(i)
            self.jobs.append({
                "id": ident,
                "url": f"{self.base}/img-original/img/{IMAGE_PATH}/{ident}_p0.jpg",
                "headers": [h.replace("@ID@", str(ident)) for h in template],
                "file": f"{ident}_p0.jpg",
            })
        self.user_agent = template[0].split(": ", 1)[1]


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


def read_build(build_dir: Path):
    """The program and the endpoints it was built with, from the CMake cache;
    the listing API and the image server must be the benchmark's one
    address."""
    global FRONT_PORT
    cache = (build_dir / "CMakeCache.txt").read_text()
    values = dict(re.findall(r"^(PIXIV_[A-Z_]+):[A-Z]+=(.*)$", cache, re.M))
    m = re.fullmatch(r"https://127\.0\.0\.1:(\d+)", values.get("PIXIV_API_BASE", ""))
    if not m or values.get("PIXIV_IMAGE_BASE") != values["PIXIV_API_BASE"]:
        sys.exit(f"{build_dir} must be configured with -DPIXIV_API_BASE and -DPIXIV_IMAGE_BASE "
                 "both https://127.0.0.1:PORT (bench/download/run.sh does it)")
    FRONT_PORT = int(m.group(1))
    values["program"] = build_dir / "src/pixiv-downloader-cli"
    if not values["program"].exists():
        sys.exit(f"{values['program']} is missing; build the pixiv-downloader-cli target first")
    return values


def tool_command(tool, work: Workload, ca, program, out):
    """(argv, cwd) that downloads every image of `work` into `out`."""
    if tool in ("ours", "ours-alt"):
        # The program writes to pixivimg/<Tag>/ under its working folder.
        (out / "pixivimg").mkdir()
        program = ALT["program"] if tool == "ours-alt" else program
        return [program, "--cacert", ca, "search", TAG, str(PAGES)], out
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


def measure(tool, work, ca, program, scratch: Path, nginx: Nginx, digests):
    out = scratch / "out"
    if out.exists():
        shutil.rmtree(out)
    out.mkdir()
    argv, cwd = tool_command(tool, work, ca, program, out)
    timing = scratch / "time.txt"
    tool_log = scratch / f"{tool}.log"
    offset = nginx.log_size()
    start = time.monotonic()
    with open(tool_log, "wb") as logf:
        env = {**os.environ, **ALT["env"]} if tool == "ours-alt" else None
        rc = subprocess.run(["/usr/bin/time", "-o", timing, "-f", "%e %U %S %M",
                             "timeout", "-k", "5", str(TOOL_TIMEOUT_S), *map(str, argv)], env=env,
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


NAMESPACE_ENV = "PIXIV_BENCH_NETNS"


def enter_namespace(variants):
    """The emulated variants change the loopback device (tc) and so run in a
    private network namespace, never on the machine's own. Re-runs this
    script under `unshare -n` when they are asked for; gives the variants
    that can run and those skipped."""
    emulated = [v for v in variants if v in NETWORKS]
    if not emulated:
        return variants, []
    if os.environ.get(NAMESPACE_ENV) == "1":
        run(["ip", "link", "set", "lo", "up"])
        log("in a private network namespace (unshare -n): tc and the relay change "
            "nothing outside it")
        return variants, []
    usable = (os.geteuid() == 0 and shutil.which("unshare") and shutil.which("tc")
              and subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0)
    if usable:
        os.environ[NAMESPACE_ENV] = "1"
        os.execvp("unshare", ["unshare", "-n", "--", sys.executable, *sys.argv])
    log(f"cannot create a private network namespace (needs root, unshare and tc); "
        f"skipping {', '.join(emulated)}: nothing on this machine's own network is changed")
    return [v for v in variants if v not in NETWORKS], emulated


def profile_ours(work, ca, program, scratch: Path, stem: Path):
    """One more, untimed run of ours under perf, for where its CPU time goes."""
    out = scratch / "out"
    if out.exists():
        shutil.rmtree(out)
    out.mkdir()
    argv, cwd = tool_command("ours", work, ca, program, out)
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
            med["conn_min"] = min(s["connections"] for s in good)
            med["conn_max"] = max(s["connections"] for s in good)
            if all("drops" in s for s in good):
                med["drops"] = statistics.median(s["drops"] for s in good)
            med["runs"] = len(samples)
            med["failed"] = len(samples) - len(good)
            table[variant][tool] = med
    return table


def ratios(row_table):
    peers = {t: r for t, r in row_table.items() if not t.startswith("ours") and "wall" in r}
    if "wall" not in row_table.get("ours", {}) or not peers:
        return None
    fastest = min(peers, key=lambda t: peers[t]["wall"])
    cheapest = min(peers, key=lambda t: peers[t]["cpu"])
    ours = row_table["ours"]
    full = ours["connections"] - ours["resumed"]
    return {"fastest": fastest, "wall_ratio": ours["wall"] / peers[fastest]["wall"],
            "cheapest": cheapest, "cpu_ratio": ours["cpu"] / peers[cheapest]["cpu"],
            "full_handshakes": full}


def render_tables(table, images, data, variants=None):
    lines = []
    handshake_ms = data.get("handshake_ms")
    for variant, rows in table.items():
        if variants is not None and variant not in variants:
            continue
        title = VARIANTS[variant]
        lines.append(f"#### {title[0].upper()}{title[1:]}")
        lines.append("")
        pings = data.get("pings", {}).get(variant)
        if pings:
            lines.append(
                f"Round trip measured through the relay and the bottleneck before each run "
                f"(one byte echoed, idle line): **{statistics.median(p['rtt_ms'] for p in pings):.1f} ms**; "
                f"the first on a new connection, which also waits out the stand-in for the "
                f"TCP handshake: {statistics.median(p['first_ms'] for p in pings):.1f} ms.")
            lines.append("")
        emulated = variant in NETWORKS
        drops_head = " bottleneck drops |" if emulated else ""
        lines.append("| tool | wall s | CPU s | peak RSS MB | TLS connections | resumed "
                     "| most requests on one connection |" + drops_head + " protocol |")
        lines.append("|---|--:|--:|--:|--:|--:|--:|" + ("--:|" if emulated else "") + "---|")
        for tool in TOOLS[:1] + ["ours-alt"] + TOOLS[1:]:
            if tool not in rows:
                continue
            r = rows[tool]
            name = f"**{TOOL_LABELS[tool]}**" if tool == "ours" else TOOL_LABELS[tool]
            if r.get("failed"):
                name += f" ({r['failed']} of {r['runs']} runs failed)"
            if "wall" not in r:
                lines.append(f"| {name} | failed | | | | | |" + (" |" if emulated else "") + " |")
                continue
            if r["runs"] < data["args"]["runs"]:
                name += f" ({r['runs']} run{'s' if r['runs'] > 1 else ''})"
            drops = f" {r['drops']:.0f} |" if emulated and "drops" in r else (" |" if emulated else "")
            lines.append(f"| {name} | {r['wall']:.2f} | {r['cpu']:.2f} | {r['rss_mb']:.1f} | "
                         f"{r['connections']:.0f} | {r['resumed']:.0f} | {r['busiest']:.0f} |"
                         f"{drops} {r['protocols']} |")
        q = ratios(rows)
        if q:
            lines.append("")
            lines.append(
                f"Ours: wall **{q['wall_ratio']:.2f}x** the fastest peer ({TOOL_LABELS[q['fastest']]}), "
                f"CPU **{q['cpu_ratio']:.2f}x** the cheapest peer ({TOOL_LABELS[q['cheapest']]}); "
                f"{q['full_handshakes']:.0f} full TLS handshakes for {images} images and "
                f"{PAGES} listings" + (f" (about {q['full_handshakes'] * handshake_ms:.1f} ms of CPU "
                f"at {handshake_ms:.2f} ms each)" if handshake_ms else "") +
                f"; {rows['ours']['conn_min']} to {rows['ours']['conn_max']} connections "
                f"opened in a run.")
        lines.append("")
    return "\n".join(lines)


def render_targets(table, data, variants):
    """One line per variant: ours against the fastest and the cheapest peer,
    how much the connections opened varied, and the full handshakes."""
    handshake_ms = data.get("handshake_ms")
    lines = ["| variant | ours wall / fastest peer | ours CPU / cheapest peer | connections "
             "opened, fewest to most | full TLS handshakes (their CPU) |",
             "|---|--:|--:|--:|--:|"]
    for variant in variants:
        q = ratios(table.get(variant, {}))
        if not q:
            continue
        ours = table[variant]["ours"]
        cost = f" ({q['full_handshakes'] * handshake_ms:.1f} ms)" if handshake_ms else ""
        lines.append(f"| {VARIANTS[variant]} | {q['wall_ratio']:.2f}x ({TOOL_LABELS[q['fastest']]}) | "
                     f"{q['cpu_ratio']:.2f}x ({TOOL_LABELS[q['cheapest']]}) | "
                     f"{ours['conn_min']} to {ours['conn_max']} | {q['full_handshakes']:.0f}{cost} |")
    return "\n".join(lines) if len(lines) > 2 else ""


def plot(table, path: Path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    variants = [v for v in DEFAULT_VARIANTS if v in table]
    if not variants:
        return
    columns = min(3, len(variants))
    rows_of_plots = (len(variants) + columns - 1) // columns
    fig, axes = plt.subplots(rows_of_plots, columns, figsize=(5.2 * columns, 4.2 * rows_of_plots),
                             squeeze=False)
    for ax in axes.flat[len(variants):]:
        ax.set_visible(False)
    for ax, variant in zip(axes.flat, variants):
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
        # Short ranges (the emulated mirrors) would label every minor tick.
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_xlabel("wall time, s (median, log scale; lower is better)")
        ax.set_xlim(min(walls) / 2, max(walls) * 4)
        for i, w in enumerate(walls):
            ax.text(w * 1.08, i, f"{w:.2f} s", va="center", fontsize=8)
        ax.grid(axis="x", alpha=0.3)
    fig.suptitle("Downloading one search (10 listings, 300 images) from nginx on loopback, "
                 "plain, slowed and behind an emulated network",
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
    defaults = {"runs": 5, "variants": ",".join(DEFAULT_VARIANTS), "tools": ",".join(TOOLS),
                "images": 300, "min_kb": 150, "max_kb": 350, "seed": 20200711, "slow_once": 4}
    for key, default in defaults.items():
        if a.get(key, default) != default:
            words += ["--" + key.replace("_", "-"), str(a[key])]
    return " ".join(words)


def write_doc(doc: Path, plot_path: Path, table, data):
    a, info = data["args"], data["info"]
    sizes = (a["min_kb"], a["max_kb"], data["total_bytes"])
    rel_plot = os.path.relpath(plot_path, doc.parent)
    command = command_line(a)
    runs, images = a["runs"], a["images"]
    skipped = data.get("skipped") or []
    skipped_text = (f"\n\n**Not run:** {', '.join(skipped)}: the script could not create a "
                    "private network namespace (it needs root and `unshare -n`).") if skipped else ""
    handshake = data.get("handshake_ms")
    handshake_text = (f" A full TLS handshake with this server costs a client {handshake:.2f} ms "
                      "of CPU (`openssl s_time -new`, user time), which prices the full "
                      "handshakes given under each table.") if handshake else ""
    if not any(v in table for v in DEFAULT_VARIANTS):
        write_relay_check(doc, table, data)
        return
    body = f"""## Downloading a whole search

Made by `{command}` on {info['date']} ({data['elapsed'] / 60:.1f} minutes for this part), medians of
{runs} rounds; in each round every tool runs once, in a rotating order, each run into an
empty folder. Source: {info['source']}.

Machine: {info['nproc']} cores ({info['cpu']}), {info['memory']}, Debian {info['debian']},
kernel {info['kernel']}, load average {info['load']} at the start (the machine was shared).
{info['curl']}; {info['nginx']}; {info['aria2']}; gallery-dl {info['gallery-dl']};
{info['python']}.

nginx (2 workers, bound to 127.0.0.1, started and stopped by the script, P-256
certificate from a CA the script makes, TLS 1.2 and 1.3, session cache and tickets
on, HTTP/2 offered over ALPN) serves a 10-page search listing of 30 works a page and {images}
distinct files of random bytes between {sizes[0]} and {sizes[1]} KB
({sizes[2] / 1024 / 1024:.0f} MB in all). {OURS_TEXT.format(images=images)} Wall time, CPU
time (user + system, everything the process spends, listings included) and peak RSS
come from `/usr/bin/time`; TLS connections and resumed sessions from nginx's access log
(`$connection`, `$ssl_session_reused`), counting every request the run made. Every
run is checked: all files there and byte for byte equal to the served ones, every
image request with the given headers.{handshake_text} A peer more than {a.get('slow_once', 4):g}x
the fastest peer's wall time and {CPU_MARGIN:g}x the cheapest peer's CPU time in a variant's
first round can be neither, and is run once only there (marked "1 run").

The variants: *plain*; *each request slowed* (`limit_rate {RATE}` in the image
location, which nginx applies per request, so per HTTP/2 stream); *each connection
slowed* (nginx's stream module in front of the HTTPS server with
`proxy_download_rate {RATE}`, so one multiplexed connection cannot carry everything);
*near mirror* and *far mirror*, which look like the internet. {EMULATION_TEXT}{skipped_text}

Ours against the peers, medians of the rounds (targets: at most 1.0x each, and the
connections opened within a factor of 2):

{render_targets(table, data, DEFAULT_VARIANTS)}

![Wall time per tool and variant]({rel_plot})

{render_tables(table, images, data, DEFAULT_VARIANTS)}
"""
    replace_section(doc, "download", body)


def write_relay_check(doc: Path, table, data):
    """The relay's own cost: the same bottleneck with and without it."""
    a, info = data["args"], data["info"]
    body = f"""## Does the delay relay limit throughput?

Made by `{command_line(a)}` on {info['date']}, medians of {a['runs']} rounds, source
{info['source']}. The near mirror's bottleneck (tbf, 200 Mbit/s) with the relay holding
chunks for 0 ms against the same bottleneck on nginx's own port with no relay. If the relay
limited throughput itself, the second table would be slower than the first.

{render_tables(table, a["images"], data, RELAY_CHECK)}
"""
    replace_section(doc, "download-relay", body)


OURS_TEXT = ("Ours is the shipped command-line program, `pixiv-downloader-cli --cacert CA "
             "search bench 10`, built with this benchmark's address as its mirror (the CMake "
             "cache variables `PIXIV_API_BASE` and `PIXIV_IMAGE_BASE`); it fetches the 10 "
             "listing pages itself and runs the search button's code. Every other tool gets "
             "the same {images} image addresses with the same eight headers as the program "
             "sends (the list in `download_bench.py`, checked against nginx's access log).")

EMULATION_TEXT = """This kernel has no netem, so the whole benchmark runs in a private network namespace
(`unshare -n`; the script re-runs itself there, and nothing of the machine's own network
changes): there tc puts a tbf bottleneck (200 Mbit/s near, 50 Mbit/s far; its queue holds
one round trip at that rate, at least 40 ms) on what flows from the relay to the clients,
under an htb root whose u32 filter picks that traffic by source port, everything else on
the loopback staying unshaped. `bench/download/delay_relay.py` stands between the clients
and nginx and holds each chunk for half the round trip in each direction (and a client's
first chunk one round trip more, for the TCP handshake that the kernel finishes locally
at once); it reads as fast as data comes, so it adds delay but no limit of its own (see the
next section). A fresh relay serves every run, so nothing a previous tool left in flight
competes with the next; before each run a one-byte echo through the relay and the
bottleneck measures the round trip. "Bottleneck drops" are packets tbf dropped during
the run because its queue was full."""


# -------------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=str(REPO / "build-dlbench"),
                    help="build folder of pixiv-downloader-cli, configured with the "
                         "benchmark's address (bench/download/run.sh does it)")
    ap.add_argument("--runs", type=int, default=5, help="timed runs per tool and variant")
    ap.add_argument("--variants", default=",".join(DEFAULT_VARIANTS),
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
    ap.add_argument("--slow-once", type=float, default=4, metavar="F",
                    help="a peer more than F times the fastest peer's wall time and 1.5 "
                         "times the cheapest one's CPU time in a variant's first round runs "
                         "no more rounds there (0: never)")
    ap.add_argument("--alt", metavar="PROGRAM",
                    help="another build of ours, run as the tool ours-alt beside it")
    ap.add_argument("--alt-env", metavar="NAME=VALUE", action="append", default=[],
                    help="an environment variable for --alt alone (repeatable)")
    ap.add_argument("--from-results", metavar="JSON",
                    help="run nothing; print and write the report of an earlier run")
    args = ap.parse_args()
    # Stopped from outside: the finally blocks still stop nginx and the
    # relay, and subprocess.run stops the running tool.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.from_results:
        report(json.loads(Path(args.from_results).read_text()), args.doc, args.plot)
        return

    variants = [v for v in args.variants.split(",") if v]
    tools = [t for t in args.tools.split(",") if t]
    if args.alt:
        ALT["program"] = Path(args.alt).resolve()
        ALT["env"] = dict(e.split("=", 1) for e in args.alt_env)
        tools = tools if "ours-alt" in tools else ["ours", "ours-alt"] + [t for t in tools if t != "ours"]
        TOOL_LABELS["ours-alt"] = f"ours, {ALT['program'].name} " + " ".join(args.alt_env)
    for v in variants:
        if v not in VARIANTS:
            ap.error(f"unknown variant {v}")
    for t in tools:
        if t not in TOOLS and t != "ours-alt":
            ap.error(f"unknown tool {t}")
    if args.images > PAGES * PER_PAGE:
        ap.error(f"at most {PAGES * PER_PAGE} images fit in {PAGES} pages")
    variants, skipped = enter_namespace(variants)
    build = read_build(Path(args.build).resolve())
    program = build["program"]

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
        nginx.serve("plain")
        ca = scratch / "ca.pem"
        emulators = {v: Emulator(NETWORKS[v], nginx.ports["plain"], scratch)
                     for v in variants if v in NETWORKS}
        work = Workload(scratch, build, args.images)
        handshake = handshake_cost(ca, nginx.ports["plain"])
        if handshake:
            log(f"a full TLS handshake costs a client {handshake:.2f} ms of CPU (openssl s_time)")

        # Binaries, Python modules and the served files in the page cache
        # before anything is timed.
        log("warm-up: one unrecorded run of each tool, plain")
        for tool in tools:
            measure(tool, work, ca, program, scratch, nginx, digests)

        runs = {v: {t: [] for t in tools} for v in variants}
        pings = {}
        for variant in variants:
            emulator = emulators.get(variant)
            nginx.serve(variant)
            if emulator:
                emulator.shape()
                log(f"{variant}: {emulator.net.describe()}")
            dropped = set()
            try:
                for r in range(args.runs):
                    # A different order each round, so that no tool always
                    # follows the same neighbour.
                    order = tools[r % len(tools):] + tools[:r % len(tools)]
                    for tool in order:
                        if tool in dropped:
                            continue
                        extra = {}
                        if emulator:
                            emulator.start_relay()
                            ping = emulator.ping()
                            if ping:
                                pings.setdefault(variant, []).append(ping)
                                extra["ping_ms"] = ping["rtt_ms"]
                            drops = emulator.drops()
                        try:
                            sample = measure(tool, work, ca, program, scratch, nginx, digests)
                        finally:
                            if emulator:
                                emulator.stop_relay()
                        if emulator:
                            extra["drops"] = emulator.drops() - drops
                        sample.update(extra)
                        runs[variant][tool].append(sample)
                        log(f"{variant:10} run {r + 1}/{args.runs} {tool:10} "
                            f"wall {sample['wall']:6.2f} s  cpu {sample['cpu']:6.2f} s  "
                            f"rss {sample['rss_mb']:6.1f} MB  conns {sample['connections']:3} "
                            f"resumed {sample['resumed']:3} busiest {sample['busiest']:3} "
                            f"{sample['protocols']}"
                            + "".join(f"  {k} {v:.1f}" for k, v in extra.items()))
                    if r == 0:
                        dropped = too_slow(runs[variant], args.slow_once)
                        for tool in sorted(dropped):
                            log(f"{variant}: {tool} ran once only, more than {args.slow_once:g}x "
                                f"the fastest peer's wall and {CPU_MARGIN:g}x the cheapest one's CPU")
            finally:
                if emulator:
                    emulator.stop_relay()
                    emulator.unshape()
        if args.perf:
            if shutil.which("perf"):
                folder = Path(args.perf).resolve()
                folder.mkdir(parents=True, exist_ok=True)
                # The loopback variants: the relay and the shaping are gone by now.
                for variant in (v for v in variants if v not in NETWORKS):
                    nginx.serve(variant)
                    profile_ours(work, ca, program, scratch, folder / f"ours-{variant}")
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
            "elapsed": time.monotonic() - began, "total_bytes": total,
            "handshake_ms": handshake, "pings": pings, "skipped": skipped}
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
    print(render_tables(table, a["images"], data))
    print(f"{data['elapsed'] / 60:.1f} minutes")
    if not doc:
        return
    Path(plot_path).parent.mkdir(parents=True, exist_ok=True)
    Path(doc).parent.mkdir(parents=True, exist_ok=True)
    plot(table, Path(plot_path))
    write_doc(Path(doc), Path(plot_path), table, data)
    print(f"wrote {doc} and {plot_path}")

if __name__ == "__main__":
    main()
