#!/usr/bin/env python3
"""Driving the gimbal over the network through `vizizaru serve`'s WebSocket API.

One JSON object per WebSocket message. The client authenticates with its first message,
takes control (the lease: one pilot at a time), streams live rates with `vel` messages (the
server stops the axes when they are not refreshed in time: the dead man), then runs a command
line as the shell would and waits for its `done`. Every message it hears is printed as it came.

    vizizaru --simulate serve --token-file ~/.config/vizizaru-token    # in one terminal
    python3 examples/ws_client.py --token-file ~/.config/vizizaru-token

Needs Debian's python3-websockets (the asyncio API of version 10). Exits 0 when every step
went through, 1 on the first error the server reports or when it does not answer in time.
"""

import argparse
import asyncio
import json
import sys

import websockets

RATE = 20.0  # degrees per second, pan
PERIOD = 0.05  # seconds between vel messages: well inside the server's dead man (0.3 s)
STREAM = 2.0  # seconds of streaming
WAIT = 15.0  # seconds for an answer (a gimbal still being looked for, a move under way)


class Failed(Exception):
    pass


class Client:
    def __init__(self, ws):
        self.ws = ws
        self.heard = asyncio.Queue()
        self.errors = []
        self.me = None  # this client's number, from the hello

    async def listen(self):
        """Prints every message; errors are kept, the rest queued for `expect`."""
        try:
            async for text in self.ws:
                message = json.loads(text)
                print(f"< {text}", flush=True)
                if "error" in message:
                    self.errors.append(message["error"])
                elif message.get("event") == "stale" and message["client"] == self.me:
                    self.errors.append("the dead man stopped the axes: the rates came too late")
                await self.heard.put(message)
        except websockets.exceptions.ConnectionClosed:
            pass
        await self.heard.put(None)  # the connection is gone

    async def send(self, message, echo=True):
        text = json.dumps(message)
        if echo:
            print(f"> {text}", flush=True)
        await self.ws.send(text)

    async def expect(self, wanted, what, timeout=WAIT):
        """The first message for which `wanted` is true; an error message fails."""
        async def first():
            while True:
                message = await self.heard.get()
                if message is None:
                    raise Failed(f"the server closed the connection while waiting for {what}")
                if "error" in message:
                    raise Failed(message["error"])
                if wanted(message):
                    return message

        try:
            return await asyncio.wait_for(first(), timeout)
        except asyncio.TimeoutError:
            raise Failed(f"no {what} within {timeout:g} s") from None


async def drive(url, token):
    async with websockets.connect(url, open_timeout=WAIT) as ws:
        client = Client(ws)
        listener = asyncio.create_task(client.listen())
        try:
            await client.send({"auth": token})
            hello = await client.expect(lambda m: m.get("event") == "hello", "hello")
            me = client.me = hello["client"]
            if hello["role"] != "operator":
                raise Failed("this token only watches: give the operator's token")
            if hello["link"] != "connected":
                await client.expect(
                    lambda m: m.get("event") == "link" and m["state"] == "connected",
                    "connected gimbal")

            await client.send({"op": "take"})
            await client.expect(lambda m: m.get("event") == "lease" and m["pilot"] == me,
                                "lease")

            # Live rates: the first one starts the axes at once, each next one keeps them
            # going; all zeros stops them.
            seq = 0
            print(f"> vel pan {RATE:g} deg/s every {PERIOD * 1000:g} ms for {STREAM:g} s")
            for _ in range(round(STREAM / PERIOD)):
                seq += 1
                await client.send({"op": "vel", "pan": RATE, "tilt": 0, "roll": 0, "seq": seq},
                                  echo=False)
                await asyncio.sleep(PERIOD)
                if client.errors:
                    raise Failed(client.errors[0])
            seq += 1
            await client.send({"op": "vel", "pan": 0, "tilt": 0, "roll": 0, "seq": seq})
            if client.errors:
                raise Failed(client.errors[0])

            # A command line, as the shell runs it; its output and done carry our id.
            await client.send({"line": "move --pan 0 --tilt 0 --seconds 1", "id": 1})
            done = await client.expect(lambda m: "done" in m and m.get("id") == 1, "done")
            if not done["ok"]:
                raise Failed(f"move: {done.get('error', 'failed')}")

            await client.send({"op": "stop"})
            await client.expect(lambda m: m.get("event") == "stopped", "stopped")
            await client.send({"op": "release"})
            await client.expect(lambda m: m.get("event") == "lease" and m["pilot"] is None,
                                "release")
        finally:
            listener.cancel()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", default="ws://127.0.0.1:8470/api/ws",
                        help="the server's WebSocket (default: %(default)s)")
    token = parser.add_mutually_exclusive_group(required=True)
    token.add_argument("--token-file", help="read the token from the first line of this file")
    token.add_argument("--token", help="the token itself (visible to others in ps: prefer a file)")
    args = parser.parse_args()

    if args.token_file:
        try:
            with open(args.token_file, encoding="utf-8") as f:
                args.token = f.readline().strip()
        except OSError as e:
            sys.exit(f"error: {e}")
    try:
        asyncio.run(drive(args.url, args.token))
    except Failed as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except (OSError, websockets.exceptions.WebSocketException, asyncio.TimeoutError) as e:
        print(f"error: {args.url}: {e}", file=sys.stderr)
        return 1
    print("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
