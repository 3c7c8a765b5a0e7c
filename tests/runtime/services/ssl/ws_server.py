#!/usr/bin/python3
"""A TLS WebSocket server on 127.0.0.1 for the TLS service's tests.

    ws_server.py <certificate> <key> <messages file>

Prints its port, then answers one WebSocket upgrade and sends every message
of the file (each a u32 little-endian length and its bytes) as one binary
frame. Ends after 20 seconds at the latest.
"""
import asyncio
import ssl
import struct
import sys

import websockets


def messages(path):
    data = open(path, 'rb').read()
    out, at = [], 0
    while at + 4 <= len(data):
        n = struct.unpack_from('<I', data, at)[0]
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return out


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    to_send = messages(sys.argv[3])
    done = asyncio.Event()

    async def serve(ws, path=None):
        for m in to_send:
            await ws.send(m)
        await asyncio.sleep(2)
        done.set()

    async with websockets.serve(serve, '127.0.0.1', 0, ssl=context, compression=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        try:
            await asyncio.wait_for(done.wait(), 20)
        except asyncio.TimeoutError:
            pass


asyncio.run(main())
