#!/usr/bin/env python3
"""A TCP relay that makes a loopback server look far away: every chunk that
comes in on either side is passed on half a round trip later, and nothing
else holds it back. Bandwidth is not its business (tc shapes that); it
reads as fast as data comes and keeps up to --buffer bytes per direction in
flight, which is far more than a round trip's worth at the rates it is
used with.

The kernel finishes a client's TCP handshake with the relay at once, so a
real network's first round trip would be missing; the first chunk a client
sends (its TLS hello) is held one round trip longer to stand in for it.

usage: delay_relay.py --listen PORT --to PORT --rtt-ms MS [--echo-port PORT]
--echo-port also relays PORT to an echo server of its own, for pinging
through the same delays. Prints "ready" once it listens.
"""
import argparse
import asyncio
import collections
import sys
import time

CHUNK = 256 * 1024


class Direction:
    """One direction of one relayed connection."""

    def __init__(self, reader, writer, delay_s, first_extra_s, buffer_bytes):
        self.reader, self.writer = reader, writer
        self.delay_s, self.first_extra_s = delay_s, first_extra_s
        self.buffer_bytes = buffer_bytes
        self.queue = collections.deque()
        self.queued = 0
        self.more = asyncio.Event()   # something queued or the end came
        self.room = asyncio.Event()   # the queue is below its cap
        self.room.set()
        self.ended = False

    async def read(self):
        first = True
        try:
            while True:
                await self.room.wait()
                data = await self.reader.read(CHUNK)
                if not data:
                    break
                due = time.monotonic() + self.delay_s + (self.first_extra_s if first else 0)
                first = False
                self.queue.append((due, data))
                self.queued += len(data)
                if self.queued >= self.buffer_bytes:
                    self.room.clear()
                self.more.set()
        except (ConnectionError, OSError):
            pass
        self.ended = True
        self.more.set()

    async def write(self):
        try:
            while True:
                if not self.queue:
                    if self.ended:
                        break
                    self.more.clear()
                    await self.more.wait()
                    continue
                due, data = self.queue[0]
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                self.queue.popleft()
                self.queued -= len(data)
                if self.queued < self.buffer_bytes:
                    self.room.set()
                self.writer.write(data)
                await self.writer.drain()
            if self.writer.can_write_eof():
                self.writer.write_eof()
        except (ConnectionError, OSError):
            pass


async def relay(client_reader, client_writer, target_port, half_rtt_s, rtt_s, buffer_bytes):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    up = Direction(client_reader, server_writer, half_rtt_s, rtt_s, buffer_bytes)
    down = Direction(server_reader, client_writer, half_rtt_s, 0, buffer_bytes)
    try:
        await asyncio.gather(up.read(), up.write(), down.read(), down.write())
    finally:
        for w in (server_writer, client_writer):
            w.close()


async def echo(reader, writer):
    try:
        while data := await reader.read(CHUNK):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    writer.close()


async def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--to", type=int, required=True)
    ap.add_argument("--rtt-ms", type=float, required=True)
    ap.add_argument("--echo-port", type=int)
    ap.add_argument("--buffer", type=int, default=16 * 1024 * 1024)
    a = ap.parse_args()
    rtt = a.rtt_ms / 1000

    def relaying(port):
        return lambda r, w: relay(r, w, port, rtt / 2, rtt, a.buffer)

    # A backlog the size of the busiest tool's burst: with asyncio's default
    # of 100, the SYNs of a tool opening 300 connections at once overflow it
    # and are retried a second and more later.
    servers = [await asyncio.start_server(relaying(a.to), "127.0.0.1", a.listen, backlog=4096)]
    if a.echo_port:
        echo_server = await asyncio.start_server(echo, "127.0.0.1", 0)
        echo_port = echo_server.sockets[0].getsockname()[1]
        servers += [echo_server, await asyncio.start_server(relaying(echo_port), "127.0.0.1",
                                                            a.echo_port, backlog=64)]
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
