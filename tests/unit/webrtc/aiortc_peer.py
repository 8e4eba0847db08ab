"""The independent WebRTC peer of the webrtc tests, on aiortc.

Usage: aiortc_peer.py ROLE SCENARIO DIR [ICE_JSON]
  ROLE offer:  writes DIR/offer (an endpoint text), waits for DIR/answer (one).
  ROLE answer: waits for DIR/offer (an endpoint text), checks its form, writes
               DIR/answer (an endpoint text with the full SDP).
Writes DIR/fingerprint ("sha-256 AB:..."), DIR/candidates (one SDP candidate per
line), then DIR/done with the scenario's result ("ok" or the failure).
Speaks the stream's fragment format: a header byte (0 last, 1 more) + payload.
"""

import asyncio
import base64
import hashlib
import json
import os
import subprocess
import sys

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription

FRAG_END, FRAG_MORE, PIECE = 0, 1, 60000


def fragments(message):
    if not message:
        return [bytes([FRAG_END])]
    out = []
    for off in range(0, len(message), PIECE):
        piece = message[off:off + PIECE]
        out.append(bytes([FRAG_END if off + PIECE >= len(message) else FRAG_MORE]) + piece)
    return out


def write(dir_, name, text):
    tmp = os.path.join(dir_, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(dir_, name))


async def wait_file(dir_, name, timeout=30.0):
    path = os.path.join(dir_, name)
    for _ in range(int(timeout / 0.01)):
        if os.path.exists(path):
            with open(path) as f:
                return f.read()
        await asyncio.sleep(0.01)
    raise TimeoutError("no " + name)


def endpoint_of(desc, relay_only=False):
    obj = {} if relay_only else {"ice_policy": "all"}
    obj["sdp"] = desc.sdp
    obj["type"] = desc.type
    return "webrtc://" + base64.b64encode(json.dumps(obj, separators=(",", ":")).encode()).decode()


def check_endpoint(text):
    """The form our endpoint texts must have; returns the description."""
    assert text.startswith("webrtc://"), "prefix"
    raw = base64.b64decode(text[len("webrtc://"):], validate=True).decode("utf-8")
    pairs = json.loads(raw, object_pairs_hook=lambda p: p)
    keys = [k for k, _ in pairs]
    assert keys == ["ice_policy", "sdp", "type"], "member order %r" % keys
    assert raw == json.dumps(dict(pairs), separators=(",", ":"), ensure_ascii=False), "not compact"
    obj = dict(pairs)
    sdp = obj["sdp"]
    assert "a=candidate:" not in sdp and "a=end-of-candidates" not in sdp, "candidate lines"
    assert sdp.endswith("\r\n") and sdp.count("\n") == sdp.count("\r\n"), "line ends"
    return RTCSessionDescription(sdp=sdp, type=obj["type"])


async def run(role, scenario, dir_, ice):
    servers = [RTCIceServer(**s) for s in ice]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
    opened = asyncio.get_event_loop().create_future()
    result = {"ok": None}
    channels = {}
    closed = set()

    def watch(ch):
        channels[ch.label] = ch

        @ch.on("close")
        def _():
            closed.add(ch.label)

    inbox = asyncio.Queue()

    def main_channel(ch):
        watch(ch)

        # Registered at once: a message may arrive before the opener resumes.
        @ch.on("message")
        def _(m):
            inbox.put_nowait(m)
        if ch.readyState == "open" and not opened.done():
            opened.set_result(ch)

        @ch.on("open")
        def _():
            if not opened.done():
                opened.set_result(ch)

    if role == "offer":
        if scenario == "channels":
            watch(pc.createDataChannel("unordered", ordered=False))
            watch(pc.createDataChannel("lossy", maxRetransmits=0))
            main_channel(pc.createDataChannel("first"))
            # "second" comes once "first" is open: announcements on different
            # streams may arrive in any order, and the first reliable one wins.
        else:
            main_channel(pc.createDataChannel("data"))
        await pc.setLocalDescription(await pc.createOffer())
        write(dir_, "fingerprint", fingerprint_of(pc))
        write(dir_, "offer", endpoint_of(pc.localDescription))
        answer = check_endpoint_any(await wait_file(dir_, "answer"))
        await pc.setRemoteDescription(answer)
    else:
        @pc.on("datachannel")
        def _(ch):
            main_channel(ch)

        offer = check_endpoint(await wait_file(dir_, "offer"))
        await pc.setRemoteDescription(offer)
        await pc.setLocalDescription(await pc.createAnswer())
        write(dir_, "fingerprint", fingerprint_of(pc))
        write(dir_, "answer", endpoint_of(pc.localDescription))

    ch = await asyncio.wait_for(opened, 20)
    if role == "offer" and scenario == "channels":
        watch(pc.createDataChannel("second"))
    write(dir_, "candidates", "\n".join(remote_candidates(pc)))

    buf = bytearray()

    if scenario == "echo":
        # Every reassembled message goes back fragmented, until an empty one.
        while True:
            m = await asyncio.wait_for(inbox.get(), 30)
            assert m and m[0] in (FRAG_END, FRAG_MORE), "bad fragment from the stream"
            buf += m[1:]
            if m[0] == FRAG_END:
                message, buf = bytes(buf), bytearray()
                for f in fragments(message):
                    ch.send(f)
                    while ch.bufferedAmount > (1 << 20):
                        await asyncio.sleep(0.005)
                if not message:
                    break
    elif scenario in ("bad_header", "empty_more", "empty", "text"):
        await asyncio.wait_for(inbox.get(), 30)  # the stream's go-ahead
        if scenario == "text":
            ch.send("\x01hel")  # a FRAG_MORE fragment as a text message
            ch.send(b"\x00lo")
        else:
            ch.send({"bad_header": b"\x02abc", "empty_more": b"\x01", "empty": b""}[scenario])
        await asyncio.sleep(1.0)
    elif scenario == "channels":
        await asyncio.wait_for(inbox.get(), 30)
        for f in fragments(b"on the first"):
            ch.send(f)
        for _ in range(300):
            if {"unordered", "lossy", "second"} <= closed:
                break
            await asyncio.sleep(0.01)
        missing = {"unordered", "lossy", "second"} - closed
        assert not missing, "not closed: %r" % sorted(missing)
        assert "first" not in closed, "first closed"
    elif scenario == "vanish":
        await asyncio.wait_for(inbox.get(), 30)
        ch.close()
        await asyncio.sleep(0.2)
        await pc.close()
        write(dir_, "done", "ok")
        return
    elif scenario == "silent":
        # The peer vanishes without a word: its UDP sockets pass to a holder
        # that never reads or answers, so when this process is killed nothing
        # on the path reports it (no ICMP "port unreachable"). The test kills
        # this process with SIGKILL once DIR/silent exists, and the holder by
        # the pid it finds there.
        await asyncio.wait_for(inbox.get(), 30)  # the stream's go-ahead
        ice = pc.sctp.transport.transport._connection
        fds = [p.transport.get_extra_info("socket").fileno() for p in ice._protocols]
        holder = subprocess.Popen(["/usr/bin/sleep", "180"], pass_fds=fds)
        write(dir_, "silent", "%d %d" % (os.getpid(), holder.pid))
        await asyncio.sleep(120)
    elif scenario == "relay":
        while True:
            m = await asyncio.wait_for(inbox.get(), 30)
            buf += m[1:]
            if m[0] == FRAG_END:
                break
        for f in fragments(hashlib.sha256(bytes(buf)).hexdigest().encode()):
            ch.send(f)
        await asyncio.sleep(0.5)
    write(dir_, "done", "ok")
    await asyncio.sleep(0.5)
    await pc.close()


def check_endpoint_any(text):
    raw = base64.b64decode(text[len("webrtc://"):]).decode()
    obj = json.loads(raw)
    return RTCSessionDescription(sdp=obj["sdp"], type=obj["type"])


def fingerprint_of(pc):
    fp = pc.sctp.transport.getLocalParameters().fingerprints[0]
    return fp.algorithm + " " + fp.value


def remote_candidates(pc):
    t = pc.sctp.transport.transport
    pair = t._connection._nominated.get(1) if hasattr(t._connection, "_nominated") else None
    out = []
    if pair is not None:
        out.append("nominated " + pair.remote_candidate.type + " " + pair.remote_candidate.host)
    return out


def main():
    role, scenario, dir_ = sys.argv[1:4]
    ice = json.loads(sys.argv[4]) if len(sys.argv) > 4 else []
    try:
        asyncio.run(asyncio.wait_for(run(role, scenario, dir_, ice), 60))
    except BaseException as e:  # the test reads the reason
        write(dir_, "done", "failed: %s: %s" % (type(e).__name__, e))
        raise


if __name__ == "__main__":
    main()
