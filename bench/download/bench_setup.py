"""What every part of the download benchmark shares: where things are, the
mixes of images and the variants it serves, and the setup of one run, which
is made once in main and handed to whatever needs it."""
import os
import re
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TAG = "bench"
PER_PAGE = 30
FIRST_ID = 80000001
SEARCH_INFORMATION = "搜索结果获取成功"
ORIGIN_IMAGE_BASE = "https://i.pximg.net"
IMAGE_PATH = "2020/07/11/00/00/01"
RATE = "2m"  # nginx units: 2 MiB/s
RATE_TEXT = "2 MiB/s"
# The far mirror's own hold on each connection.
FAR_RATE = "1m"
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
    "near-conn": f"near mirror holding each connection to {RATE_TEXT}: 40 ms, 200 Mbit/s",
    "far-conn": "far mirror holding each connection to 1 MiB/s: 200 ms, 50 Mbit/s",
    # Not run by default: the relay's own cost, at the near mirror's rate.
    "direct-200": "200 Mbit/s, no relay",
    "relay0-200": "200 Mbit/s through the relay at 0 ms",
}
FIVE_VARIANTS = ("plain", "request", "connection", "near", "far")
# Connections held to a rate behind a long path, where one connection cannot
# fill it.
HELD_VARIANTS = ("near-conn", "far-conn")


@dataclass(frozen=True)
class Mix:
    """One set of served images: `pages` listing pages of 30 works, their
    images drawn from `files` distinct files of random bytes (the works
    beyond them reuse the files in turn, as hard links, so a long search
    costs no more disk on the server side)."""
    title: str
    pages: int
    files: int
    min_kb: int
    max_kb: int
    variants: tuple = FIVE_VARIANTS + HELD_VARIANTS
    tools: tuple = None  # None: every tool
    # The most pages a work has: work i has 1 + i % work_pages of them.
    work_pages: int = 1

    @property
    def works(self):
        return self.pages * PER_PAGE

    def work_page_count(self, index):
        return 1 + index % self.work_pages

    @property
    def images(self):
        """(work index, page) of every image, work by work."""
        return [(i, page) for i in range(self.works) for page in range(self.work_page_count(i))]


MIXES = {
    "small": Mix("images of 150-350 KB", 10, 300, 150, 350),
    # A constant tuned on one mix must hold on another.
    "mid": Mix("images of 300-600 KB", 10, 300, 300, 600),
    # What real originals are like: many are PNGs of several MB.
    "large": Mix("large originals, 4-16 MB", 2, 60, 4 * 1024, 16 * 1024, ("plain",)),
    # Whether memory grows with the length of a search: ours alone.
    "pages200": Mix("a 200-page search, images of 150-350 KB", 200, 300, 150, 350,
                    ("plain",), ("ours",)),
    # Works of several pages, fetched with --all-pages; ours-first is the
    # same search without it, the first pages alone.
    "multipage": Mix("works of 1-10 pages, images of 300-600 KB", 5, 300, 300, 600,
                     ("plain",), ("ours", "ours-first", "curl-300", "curl-100", "aria2c",
                                  "requests"), 10),
    # What --limit-rate and --max-connections hold ours to, beside ours
    # without them: the mid mix on loopback and with each connection slowed,
    # where ours opens many.
    "mid-limits": Mix("images of 300-600 KB, ours' own pace options", 10, 300, 300, 600,
                      ("plain", "connection"), ("ours", "ours-rate", "ours-conns")),
}
DEFAULT_MIXES = ("small", "mid", "large", "pages200", "multipage", "mid-limits")


@dataclass
class Setup:
    """Everything a run needs that is not a constant: the program's build,
    the address every tool talks to, the scratch folder and the options."""
    build: dict            # PIXIV_* values of the program's CMake cache
    program: Path
    front_port: int        # the one address, https://127.0.0.1:PORT, of every variant
    scratch: Path
    runs: int
    slow_once: float
    alt_program: Path = None   # another build of ours, run as the tool ours-alt
    alt_env: dict = field(default_factory=dict)
    alt_label: str = None      # how the tables name it

    @property
    def ca(self):
        return self.scratch / "ca.pem"


def read_build(build_dir: Path):
    """The program and the endpoints it was built with, from the CMake cache;
    the listing API and the image server must be the benchmark's one
    address. Gives (cache values, program, port)."""
    cache = (build_dir / "CMakeCache.txt").read_text()
    values = dict(re.findall(r"^(PIXIV_[A-Z_]+):[A-Z]+=(.*)$", cache, re.M))
    m = re.fullmatch(r"https://127\.0\.0\.1:(\d+)", values.get("PIXIV_API_BASE", ""))
    if not m or values.get("PIXIV_IMAGE_BASE") != values["PIXIV_API_BASE"]:
        sys.exit(f"{build_dir} must be configured with -DPIXIV_API_BASE and -DPIXIV_IMAGE_BASE "
                 "both https://127.0.0.1:PORT (bench/download/run.sh does it)")
    program = build_dir / "src/pixiv-downloader-cli"
    if not program.exists():
        sys.exit(f"{program} is missing; build the pixiv-downloader-cli target first")
    return values, program, int(m.group(1))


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


def measured(cmd, **kw):
    """Runs cmd to its end: (exit status, wall seconds, peak RSS in KiB,
    its error output). The peak is the process's own, from wait4."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, **kw)
    stderr = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, time.monotonic() - start, usage.ru_maxrss, stderr
