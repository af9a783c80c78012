"""The served side: test data (certificates, images, listing pages), the
nginx that serves it in each variant, and what its access log and the
downloaded files tell about a run."""
import hashlib
import json
import os
import random
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

from bench_setup import (IMAGE_PATH, ORIGIN_IMAGE_BASE, PER_PAGE, RATE, FAR_RATE, SEARCH_INFORMATION,
                         Mix, free_port, image_id, run)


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


def make_images(www: Path, mix: Mix, seed, kb=None, folder="img-original/img", name=None):
    """Distinct incompressible files, then hard links to them for the images
    beyond them; returns {(id, page): (size, sha1)} for every image. The
    originals unless given another size's range of KB, folder and names."""
    rng = random.Random(seed)
    min_kb, max_kb = kb or (mix.min_kb, mix.max_kb)
    name = name or image_file
    folder = www / folder / IMAGE_PATH
    folder.mkdir(parents=True)
    digests, distinct = {}, []
    for n, (i, page) in enumerate(mix.images):
        key = (image_id(i), page)
        path = folder / name(*key)
        if n < mix.files:
            data = rng.randbytes(rng.randint(min_kb * 1024, max_kb * 1024))
            path.write_bytes(data)
            digests[key] = (len(data), hashlib.sha1(data).hexdigest())
            distinct.append(key)
        else:
            source = distinct[n % mix.files]
            os.link(folder / name(*source), path)
            digests[key] = digests[source]
    return digests


def image_file(ident, page):
    return f"{ident}_p{page}.jpg"


def make_listings(www: Path, mix: Mix):
    """Pages in the shape the listing reader takes (tests/support/listing_fixtures.h)."""
    folder = www / "listings"
    folder.mkdir()
    for page in range(1, mix.pages + 1):
        works = []
        for i in range((page - 1) * PER_PAGE, page * PER_PAGE):
            ident = image_id(i)
            works.append({
                "id": ident, "artistId": 7, "title": f"illust{ident}", "type": "illust",
                "imageUrls": [{"original": f"{ORIGIN_IMAGE_BASE}/img-original/img/"
                                            f"{IMAGE_PATH}/{image_file(ident, p)}"}
                              for p in range(mix.work_page_count(i))],
            })
        body = {"message": SEARCH_INFORMATION, "data": works}
        (folder / f"page{page}.json").write_text(
            json.dumps(body, ensure_ascii=False, separators=(",", ":")), encoding="utf-8")
    # What the mirror answers past the last page.
    (folder / "page0.json").write_text(json.dumps({"message": SEARCH_INFORMATION},
                                                  ensure_ascii=False), encoding="utf-8")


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
                     '$ssl_curve $ssl_protocol $server_protocol $status $body_bytes_sent '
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
        "~^[1-9][0-9]{{0,2}}$" $arg_page;
        default 0;
    }}

    server {{
        listen 127.0.0.1:{plain} ssl http2;
        {plain_front}
        root {www};
        charset utf-8;
        location = /illustrations {{ try_files /listings/page$listing_page.json =404; }}
        location /img-original/img/ {{ }}
    }}

    server {{
        listen 127.0.0.1:{slow_request} ssl http2;
        {request_front}
        root {www};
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
    server {{
        listen 127.0.0.1:{far_connection};
        proxy_pass 127.0.0.1:{plain};
        proxy_download_rate {far_rate};
    }}
}}
"""

# Every tool of every variant talks to one address, https://127.0.0.1:PORT,
# since the program gets its mirror's address when it is built (run.sh picks
# the port): per variant, nginx serves it with that variant's server, or the
# delay relay listens there. Which of nginx's servers answers on the front
# port in each variant; none where the relay does.
FRONT_SERVER = {"plain": "plain", "request": "request", "connection": "connection",
                "direct-200": "plain"}


class Nginx:
    def __init__(self, d: Path, front_port):
        self.d = d
        self.front_port = front_port
        self.ports = {"plain": free_port(), "request": free_port(), "connection": free_port(),
                      "far-connection": free_port()}
        (d / "tmp").mkdir()
        self.log = d / "access.log"
        self.proc = None

    def serve(self, variant, www: Path):
        """(Re)starts nginx on `www` with the front port given to the
        variant's server."""
        self.stop()
        role = FRONT_SERVER.get(variant)
        listen = {"plain": f"listen 127.0.0.1:{self.front_port} ssl http2;",
                  "request": f"listen 127.0.0.1:{self.front_port} ssl http2;",
                  "connection": f"listen 127.0.0.1:{self.front_port};"}
        conf = self.d / "nginx.conf"
        conf.write_text(NGINX_CONF.format(
            d=self.d, www=www, plain=self.ports["plain"], slow_request=self.ports["request"],
            slow_connection=self.ports["connection"], rate=RATE,
            far_connection=self.ports["far-connection"], far_rate=FAR_RATE,
            **{f"{r}_front": listen[r] if r == role else "" for r in listen}))
        run(["nginx", "-t", "-q", "-p", self.d, "-e", self.d / "error.log", "-c", conf])
        self.proc = subprocess.Popen(["nginx", "-p", self.d, "-e", self.d / "error.log",
                                      "-c", conf, "-g", "daemon off;"])
        deadline = time.monotonic() + 10
        for port in list(self.ports.values()) + ([self.front_port] if role else []):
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


# The fields of the `bench` log format before its quoted ones.
LOG_FIELDS = ("connection", "requests", "reused", "group", "tls", "protocol", "status", "bytes", "port")


def log_entry(line):
    """One access log line's fields by name, the quoted ones together as
    "quoted"; None for a line of another shape."""
    fields = line.split(" ", len(LOG_FIELDS))
    if len(fields) <= len(LOG_FIELDS):
        return None
    return {**dict(zip(LOG_FIELDS, fields)), "quoted": fields[-1]}


def connection_stats(lines, user_agent):
    """Counts from the access log lines of one run. `user_agent` is the one
    every image request must carry; each must also name its own work in
    the Referer, which shows that a tool really sent the headers it was
    given."""
    connections, resumed, protocols, bad = {}, set(), set(), 0
    requests = wrong_headers = 0
    for line in lines:
        entry = log_entry(line)
        if not entry:
            continue
        conn, reused, status = entry["connection"], entry["reused"], entry["status"]
        quoted = re.findall(r'"([^"]*)"', entry["quoted"])
        if len(quoted) == 3:
            uri, referer, agent = quoted
            m = re.search(r"/img-original/img/.*/(\d+)_p\d+\.jpg$", uri)
            if m and (agent != user_agent or f"/illusts/{m.group(1)}?" not in referer):
                wrong_headers += 1
        requests += 1
        connections[conn] = connections.get(conn, 0) + 1
        if reused == "r":
            resumed.add(conn)
        # The key exchange is the client's pick from its TLS library's
        # settings, and a handshake's main cost.
        protocols.add(f"{entry['protocol']} {entry['tls']} {entry['group']}")
        if status != "200":
            bad += 1
    return {"connections": len(connections), "resumed": len(resumed), "requests": requests,
            "busiest": max(connections.values(), default=0),
            "protocols": ",".join(sorted(protocols)), "non_200": bad,
            "wrong_headers": wrong_headers}


def check_output(out: Path, digests, tool):
    """Every image arrived whole: the right number of files, each equal to
    its source. A page after the first is named _pN by every tool; the
    first is _p0 or has no page. Returns a problem description or None."""
    found = {}
    for root, _, files in os.walk(out):
        for name in files:
            m = re.search(r"(\d{8})(?:_p(\d+))?\.jpg$", name)
            if m and not name.endswith(".part"):
                found[(int(m.group(1)), int(m.group(2) or 0))] = Path(root) / name
    missing = [key for key in digests if key not in found]
    if missing:
        return f"{tool}: {len(missing)} of {len(digests)} images missing"
    extra = [key for key in found if key not in digests]
    if extra:
        return f"{tool}: {len(extra)} images more than asked for"
    for key, path in found.items():
        size, digest = digests[key]
        with open(path, "rb") as f:
            # In pieces: a large original is not read whole into memory.
            sha1 = hashlib.file_digest(f, "sha1")
        if path.stat().st_size != size or sha1.hexdigest() != digest:
            return f"{tool}: {path.name} differs from the served file"
    return None
