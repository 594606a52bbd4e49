#!/usr/bin/env python3
"""Remote desktop server figures: signaling latency, memory, and the server under abuse.

    python3 bench/rd_bench.py [--samples N] [--idle N] [--only NAME ...]

Each figure starts its own server process (uvicorn with the server's own limits, on a
free port of 127.0.0.1) and drives it with real WebSocket clients from this process:

- latency: one host and 32 viewers in one room; a viewer's signal to the host, one at a
  time and in bursts of all 32 viewers at once (median and 99th percentile);
- rooms: the server's resident set before and after 100 rooms of 5 peers;
- typing: ping round trip on one connection while the control owner of another room types
  a 5,000-character text, replayed by a backend that takes 1 ms per character;
- stuck: a viewer that stops reading while the host keeps sending it offers: ping round
  trips of the host and the other viewers until the server drops the stuck one, and
  whether the host stayed connected;
- idle: 10,000 idle joined connections (from 200 loopback addresses, under the
  per-address cap): memory per connection, and the resident set after they all closed;
- flood: 1,000 connections that never say hello from one address, and the time a new
  client from another address needs to open a room and join it meanwhile;
- qr: eight clients fetching different 512-character QR codes without pause, beside a
  WebSocket that pings: its round trips.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bundle"))

TOKEN = "bench"
HOST_HELLO = {"type": "hello", "role": "host", "token": TOKEN}


# ---------------------------------------------------------------------------
# Server side (run as `rd_bench.py serve`)


class SlowKeyboard:
    """Takes `delay` seconds per typed character, like a real desktop's key injection."""

    def __init__(self, delay: float):
        self.delay = delay

    def type(self, text: str) -> None:
        for _ in text:
            time.sleep(self.delay)

    def press(self, key) -> None:
        pass

    release = press


def serve(type_delay: float) -> None:
    from remote_desktop.app import create_app
    from remote_desktop.config import Settings
    from remote_desktop.input_bridge import Backend, InputBridge
    from remote_desktop.serving import raise_descriptor_limit, serve as run, uvicorn_options

    raise_descriptor_limit()
    backend = Backend(mouse=None, keyboard=SlowKeyboard(type_delay), buttons={}, keys={})
    bridge = InputBridge(rate=0, loader=lambda: backend)
    app = create_app(Settings(token=TOKEN, stun_url=" ", max_viewers=32, public_url="http://127.0.0.1"),
                     bridge=bridge)
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    asyncio.run(run(app, uvicorn_options(app, log_level="warning"), sockets=[sock]))


class Server:
    def __init__(self, type_delay: float = 0.0):
        self.proc = subprocess.Popen([sys.executable, __file__, "serve", "--type-delay", str(type_delay)],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def rss_kib(self) -> int:
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(10)


# ---------------------------------------------------------------------------
# Clients


class Client:
    def __init__(self, ws):
        self.ws = ws

    opened = 0

    @classmethod
    async def open(cls, port: int, source: str = "") -> "Client":
        """A connection from `source`, by default from the next of the loopback addresses
        that take turns to stay under the server's cap per address."""
        from websockets.asyncio.client import connect

        if not source:
            source = source_address(Client.opened)
            Client.opened += 1

        for _ in range(100):
            try:
                return cls(await connect(f"ws://127.0.0.1:{port}/ws", max_size=None, ping_interval=None,
                                         local_addr=(source, 0), compression=None))
            except OSError:
                await asyncio.sleep(0.05)
        raise RuntimeError("server does not accept connections")

    async def send(self, message: dict) -> None:
        await self.ws.send(json.dumps(message))

    async def recv(self) -> dict:
        return json.loads(await asyncio.wait_for(self.ws.recv(), 30))

    async def request(self, message: dict) -> dict:
        await self.send(message)
        return await self.recv()


async def open_room(port: int, viewers: int) -> tuple[Client, list[Client], str]:
    """A host and its viewers; every notice about the joins has been read."""
    host = await Client.open(port)
    room = await host.request({"type": "hello", "role": "host", "token": TOKEN})
    peers = []
    for _ in range(viewers):
        viewer = await Client.open(port)
        joined = await viewer.request({"type": "hello", "role": "viewer", "token": TOKEN,
                                       "room": room["room"]})
        assert joined["type"] == "joined", joined
        for member in [host, *peers]:
            assert (await member.recv())["type"] == "viewer-joined"
        peers.append(viewer)
    return host, peers, room["peer"]


async def close_all(clients: list[Client]) -> None:
    await asyncio.gather(*(c.ws.close() for c in clients))


def percentile(samples: list[float], p: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, round(p / 100 * (len(ordered) - 1)))]


def report(name: str, samples_s: list[float]) -> None:
    ms = [s * 1000 for s in samples_s]
    print(f"{name}: median {statistics.median(ms):.3f} ms, p99 {percentile(ms, 99):.3f} ms, "
          f"max {max(ms):.3f} ms ({len(ms)} samples)")


# ---------------------------------------------------------------------------
# Figures


async def signaling_latency(samples: int) -> None:
    server = Server()
    try:
        host, viewers, host_id = await open_room(server.port, 32)
        one_at_a_time = []
        for i in range(samples):
            start = time.perf_counter()
            await viewers[i % 32].send({"type": "signal", "to": host_id, "data": {"kind": "ice", "i": i}})
            message = await host.recv()
            one_at_a_time.append(time.perf_counter() - start)
            assert message["data"]["i"] == i
        bursts = []
        for _ in range(max(1, samples // 32)):
            start = time.perf_counter()
            await asyncio.gather(*(v.send({"type": "signal", "to": host_id, "data": {"kind": "ice"}})
                                   for v in viewers))
            for _ in viewers:
                await host.recv()
                bursts.append(time.perf_counter() - start)
        report("signal viewer -> host, one at a time (1 host, 32 viewers)", one_at_a_time)
        report("signal viewer -> host, bursts of 32 at once", bursts)
        await close_all([host, *viewers])
    finally:
        server.stop()


async def memory(rooms: int, peers_per_room: int) -> None:
    server = Server()
    try:
        probe = await Client.open(server.port)
        await probe.request(HOST_HELLO)
        base = server.rss_kib()
        clients = [probe]
        for _ in range(rooms):
            host, viewers, _ = await open_room(server.port, peers_per_room - 1)
            clients += [host, *viewers]
        await probe.request({"type": "ping"})
        loaded = server.rss_kib()
        peers = rooms * peers_per_room
        print(f"server memory: {base / 1024:.1f} MiB idle, {loaded / 1024:.1f} MiB with {rooms} rooms "
              f"of {peers_per_room} peers (+{(loaded - base) / peers:.1f} KiB per peer)")
        await close_all(clients)
    finally:
        server.stop()


async def ping_while_typing(chars: int, delay: float) -> None:
    server = Server(type_delay=delay)
    try:
        _, (typist,), _ = await open_room(server.port, 1)
        pinger = await Client.open(server.port)
        await pinger.request(HOST_HELLO)
        await typist.send({"type": "input", "event": {"type": "text", "text": "x" * chars}})
        typed = asyncio.create_task(wait_for_input_events(server.port, 1))
        start, rtts = time.perf_counter(), []
        while not typed.done():
            sent = time.perf_counter()
            await pinger.request({"type": "ping", "t": sent})
            rtts.append(time.perf_counter() - sent)
            await asyncio.sleep(0.005)
        typing = time.perf_counter() - start
        report(f"ping round trip while another connection types {chars} characters "
               f"({delay * 1000:g} ms each, {typing:.1f} s)", rtts)
        await close_all([typist, pinger])
    finally:
        server.stop()


async def ping_rtts(client: Client, count: int, pause: float = 0.005) -> list[float]:
    rtts = []
    for i in range(count):
        sent = time.perf_counter()
        answer = await client.request({"type": "ping", "t": i})
        assert answer == {"type": "pong", "t": i}, answer
        rtts.append(time.perf_counter() - sent)
        await asyncio.sleep(pause)
    return rtts


async def stuck_viewer(samples: int) -> None:
    """A viewer stops reading; the host keeps offering to it (32 KiB each) while everybody
    else pings."""
    server = Server()
    try:
        host, viewers, host_id = await open_room(server.port, 3)
        stuck = viewers.pop()
        joined = [host, *viewers]
        stuck.ws.transport.pause_reading()
        stuck_id = None
        for member in joined:
            await member.send({"type": "ping", "t": "id"})
        # The stuck viewer's id: ask the host's view of the room through a signal.
        await stuck.send({"type": "signal", "to": host_id, "data": {"kind": "request"}})
        while stuck_id is None:
            message = await host.recv()
            if message["type"] == "signal":
                stuck_id = message["from"]
        for member in viewers:
            while (await member.recv())["type"] != "pong":
                pass
        blob = {"kind": "offer", "sdp": "x" * 32_000}
        dropped = asyncio.Event()
        rtts: list[float] = []

        async def offers() -> None:
            while not dropped.is_set():
                await host.send({"type": "signal", "to": stuck_id, "data": blob})
                await asyncio.sleep(0.01)

        async def pinger(client: Client) -> None:
            while not dropped.is_set() or len(rtts) < samples:
                sent = time.perf_counter()
                await client.send({"type": "ping", "t": sent})
                while True:
                    message = await client.recv()
                    if message["type"] == "pong":
                        break
                    if message["type"] == "peer-left" and message["peer"] == stuck_id:
                        dropped.set()
                rtts.append(time.perf_counter() - sent)
                await asyncio.sleep(0.005)

        start = time.perf_counter()
        await asyncio.wait_for(asyncio.gather(offers(), *(pinger(c) for c in joined)), 120)
        took = time.perf_counter() - start
        await Client.open(server.port)
        status = json.loads(await asyncio.to_thread(http_get, server.port, "/api/status"))
        report(f"ping round trip of the host and 2 viewers while a third viewer stops reading "
               f"(dropped after {took:.1f} s)", rtts)
        print(f"  host still connected: {'yes' if status['hosts'] == 1 else 'NO'}")
        await close_all([*joined, stuck])
    finally:
        server.stop()


async def wait_for_input_events(port: int, count: int) -> None:
    """Until the server's input bridge has handled `count` events (it counts an event
    once it is done with it)."""
    while json.loads(await asyncio.to_thread(http_get, port, "/api/status"))["input_events"] < count:
        await asyncio.sleep(0.05)


def http_get(port: int, path: str) -> str:
    import urllib.request

    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as answer:
        return answer.read().decode()


def source_address(index: int, per_address: int = 50) -> str:
    n = index // per_address
    return f"127.0.{1 + n // 250}.{1 + n % 250}"


async def settled_rss(server: Server, quiet: float = 2.0, limit: float = 30.0) -> int:
    """The server's resident set once it stopped shrinking for `quiet` seconds: it hands
    memory back a second after a burst of closes ends, and that takes a while on a
    busy machine."""
    deadline = time.monotonic() + limit
    low, since = server.rss_kib(), time.monotonic()
    while time.monotonic() - since < quiet and time.monotonic() < deadline:
        await asyncio.sleep(0.25)
        now = server.rss_kib()
        if now < low:
            low, since = now, time.monotonic()
    return low


async def idle_connections(count: int) -> None:
    server = Server()
    try:
        probe = await Client.open(server.port)
        await probe.request(HOST_HELLO)
        await asyncio.sleep(0.5)
        base = server.rss_kib()
        clients: list[Client] = []
        for start in range(0, count, 200):
            batch = await asyncio.gather(*(Client.open(server.port, source_address(i))
                                           for i in range(start, min(count, start + 200))))
            answers = await asyncio.gather(*(c.request({"type": "hello", "role": "host", "token": TOKEN})
                                             for c in batch))
            assert all(a["type"] == "room" for a in answers), answers[0]
            clients += batch
        await probe.request({"type": "ping"})
        loaded = server.rss_kib()
        await close_all(clients)
        after = await settled_rss(server)
        print(f"idle connections: {base / 1024:.1f} MiB before, {loaded / 1024:.1f} MiB with {count} "
              f"joined and idle (+{(loaded - base) / count:.1f} KiB each), {after / 1024:.1f} MiB "
              f"after they closed (+{(after - base) / 1024:.1f} MiB kept)")
        await close_all([probe])
    finally:
        server.stop()


async def unauthenticated_flood(count: int, samples: int) -> None:
    server = Server()
    try:
        flood: list = []
        opened = refused = 0
        for _ in range(count):
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", server.port), 5)
                writer.write(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             b"Sec-WebSocket-Version: 13\r\n\r\n")
                flood.append(writer)
                opened += 1
            except (OSError, asyncio.TimeoutError):
                refused += 1
        await asyncio.sleep(0.5)
        times = []
        for _ in range(samples):
            start = time.perf_counter()
            host = await Client.open(server.port, "127.0.0.2")
            room = await host.request({"type": "hello", "role": "host", "token": TOKEN})
            viewer = await Client.open(server.port, "127.0.0.3")
            joined = await viewer.request({"type": "hello", "role": "viewer", "token": TOKEN, "room": room["room"]})
            assert joined["type"] == "joined", joined
            times.append(time.perf_counter() - start)
            await close_all([host, viewer])
        report(f"a new host and viewer open and join a room while {count} connections without hello "
               f"come from one address ({opened} connected, the server kept at most 64)", times)
        for writer in flood:
            writer.close()
    finally:
        server.stop()


async def qr_flood(samples: int) -> None:
    server = Server()
    try:
        pinger = await Client.open(server.port)
        await pinger.request(HOST_HELLO)
        report("ping round trip, nothing else going on", await ping_rtts(pinger, samples // 2, 0.01))
        stop = asyncio.Event()
        fetched = [0]

        async def fetcher(n: int) -> None:
            import urllib.parse

            i = 0
            while not stop.is_set():
                text = f"{n}-{i}-" + "h" * 500
                i += 1
                await asyncio.to_thread(http_get, server.port, "/api/qr.svg?url=" + urllib.parse.quote(text))
                fetched[0] += 1

        tasks = [asyncio.create_task(fetcher(n)) for n in range(8)]
        await asyncio.sleep(0.5)
        rtts = await ping_rtts(pinger, samples, 0.01)
        stop.set()
        await asyncio.gather(*tasks, return_exceptions=True)
        report(f"ping round trip while 8 clients fetch different 512-character QR codes "
               f"({fetched[0]} rendered)", rtts)
        await close_all([pinger])
    finally:
        server.stop()


FIGURES = ["latency", "rooms", "typing", "stuck", "idle", "flood", "qr"]


async def run_all(args) -> None:
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    only = set(args.only or FIGURES)
    if "latency" in only:
        await signaling_latency(args.samples)
    if "rooms" in only:
        await memory(100, 5)
    if "typing" in only:
        await ping_while_typing(5000, 0.001)
    if "stuck" in only:
        await stuck_viewer(args.samples)
    if "idle" in only:
        await idle_connections(args.idle)
    if "flood" in only:
        await unauthenticated_flood(1000, 50)
    if "qr" in only:
        await qr_flood(args.samples)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mode", nargs="?", default="bench", choices=["bench", "serve"])
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--idle", type=int, default=10_000)
    parser.add_argument("--only", nargs="*", choices=FIGURES)
    parser.add_argument("--type-delay", type=float, default=0.0)
    args = parser.parse_args()
    if args.mode == "serve":
        from remote_desktop.__main__ import prefer_system_allocator

        prefer_system_allocator()       # as the server's own command does
        serve(args.type_delay)
    else:
        asyncio.run(run_all(args))


if __name__ == "__main__":
    main()
