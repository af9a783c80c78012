"""Network emulation for the near and far mirrors: a delay relay in front
of nginx and a tc bottleneck on the loopback of a private network
namespace, never of the machine's own network."""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

from bench_setup import DEBIAN_PYTHON, REPO, free_port, log, run


class Network:
    """How an emulated variant reaches nginx's plain server: a round trip
    added by bench/download/delay_relay.py (None: no relay) and a bottleneck
    (tbf) on what flows towards the client."""

    def __init__(self, rtt_ms, rate_mbit, server="plain"):
        # server: which of nginx's servers the relay passes on to (the
        # stream proxies hold each connection to a rate).
        self.rtt_ms, self.rate_mbit, self.server = rtt_ms, rate_mbit, server

    def describe(self):
        relay = "no relay" if self.rtt_ms is None else f"relay at {self.rtt_ms} ms"
        return f"{relay} to nginx's {self.server} server, tbf {self.rate_mbit} Mbit/s"


NETWORKS = {
    "near": Network(40, 200),
    "far": Network(200, 50),
    "near-conn": Network(40, 200, "connection"),
    "far-conn": Network(200, 50, "far-connection"),
    "direct-200": Network(None, 200),
    "relay0-200": Network(0, 200),
}


class Emulator:
    """One emulated network: tc shaping on the namespace's loopback while
    the variant runs, and a fresh relay for every run so that nothing a
    previous tool left in flight competes with the next one."""

    def __init__(self, network: Network, target_port, front_port):
        self.net = network
        self.target = target_port
        self.relay = None
        # Without a relay nginx itself answers on the front port.
        self.port = front_port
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
