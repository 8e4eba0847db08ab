"""WebSocket peer for the connector tests (python3-websockets).

Records every opening request (path and headers, one JSON line each) and acts by
the request path:
  /echo               echoes every message with its type
  /text-then-binary   sends text "txt", then binary "bin", then echoes
  /ping-then-binary   sends a ping, then binary "after-ping", then echoes
  /tiny               sends binary messages of 0 and 1 bytes, then echoes
  /close              sends binary "bye", then closes normally
  /drop               sends binary "x", then drops the TCP connection
  /noread             never reads
"""
import argparse
import asyncio
import json
import ssl

import websockets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    record = open(args.record, "a", buffering=1)

    async def handler(ws, path=None):
        path = getattr(ws, "path", path) or "/"
        record.write(json.dumps({"path": path, "headers": list(ws.request_headers.raw_items())}) + "\n")
        if path == "/text-then-binary":
            await ws.send("txt")
            await ws.send(b"bin")
        elif path == "/ping-then-binary":
            await ws.ping(b"p")
            await ws.send(b"after-ping")
        elif path == "/tiny":
            await ws.send(b"")
            await ws.send(b"\x07")
        elif path == "/close":
            await ws.send(b"bye")
            await ws.close(1000, "done")
            return
        elif path == "/drop":
            await ws.send(b"x")
            await asyncio.sleep(0.05)
            ws.transport.abort()
            return
        elif path == "/noread":
            ws.transport.pause_reading()
            await asyncio.sleep(3600)
            return
        try:
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

    async def serve():
        async with websockets.serve(handler, "127.0.0.1", args.port, ssl=ctx, max_size=None,
                                    ping_interval=None, compression=None):
            await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
