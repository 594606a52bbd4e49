#!/usr/bin/env python3
"""Remote desktop server figures: signaling latency, memory per room, ping during typing.

    python3 bench/rd_bench.py [--samples N]

Each figure starts its own server process (uvicorn on a free port of 127.0.0.1) and
drives it with real WebSocket clients from this process:

- signaling latency: one host and 32 viewers in one room; a viewer's signal to the host,
  one at a time and in bursts of all 32 viewers at once (median and 99th percentile);
- memory: the server's resident set before and after 100 rooms of 5 peers;
- ping round trip on one connection while the control owner of another room types a
  5,000-character text, replayed by a backend that takes 1 ms per character.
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
    import uvicorn

    from remote_desktop.app import WEBSOCKET_OPTIONS, create_app
    from remote_desktop.config import Settings
    from remote_desktop.input_bridge import Backend, InputBridge

    backend = Backend(mouse=None, keyboard=SlowKeyboard(type_delay), buttons={}, keys={})
    bridge = InputBridge(rate=0, loader=lambda: backend)
    app = create_app(Settings(token=TOKEN, stun_url=" ", max_viewers=32), bridge=bridge)
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    config = uvicorn.Config(app, log_level="warning", **WEBSOCKET_OPTIONS)
    uvicorn.Server(config).run(sockets=[sock])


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

    @classmethod
    async def open(cls, port: int) -> "Client":
        from websockets.asyncio.client import connect

        for _ in range(100):
            try:
                return cls(await connect(f"ws://127.0.0.1:{port}/ws", max_size=None))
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
        await probe.request({"type": "ping"})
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
        await pinger.request({"type": "ping"})
        await typist.send({"type": "input", "event": {"type": "text", "text": "x" * chars}})
        typed = asyncio.create_task(typist.request({"type": "ping", "t": "typed"}))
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


async def run_all(args) -> None:
    await signaling_latency(args.samples)
    await memory(100, 5)
    await ping_while_typing(5000, 0.001)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mode", nargs="?", default="bench", choices=["bench", "serve"])
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--type-delay", type=float, default=0.0)
    args = parser.parse_args()
    if args.mode == "serve":
        serve(args.type_delay)
    else:
        asyncio.run(run_all(args))


if __name__ == "__main__":
    main()
