#!/usr/bin/python3
"""Writes the seed corpora under tests/fuzz/corpus/<target>/.

Seeds come from two places: the string literals of the unit tests' fixtures that
have the shape of the target's input, and hand-written samples of the writers'
output forms. Seed files are named by a hash of their content, so running this
again adds nothing twice. Run it after changing a fixture or adding a target:

    /usr/bin/python3 tests/fuzz/make_corpus.py
"""
import base64
import glob
import hashlib
import json
import os
import re
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")

LITERAL = re.compile(r'R"\((.*?)\)"|"((?:[^"\\\n]|\\.)*)"', re.S)


def unescape(s):
    out = bytearray()
    i = 0
    while i < len(s):
        c = s[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        n = s[i + 1]
        simple = {"n": b"\n", "r": b"\r", "t": b"\t", "0": b"\0", "\\": b"\\", '"': b'"', "'": b"'"}
        if n == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", s[i + 2:])
            out.append(int(m.group(0), 16))
            i += 2 + len(m.group(0))
        elif n in simple:
            out += simple[n]
            i += 2
        else:
            out += ("\\" + n).encode()
            i += 2
    return bytes(out)


def literals(pattern):
    """Every string literal of the matching sources, adjacent literals joined."""
    found = []
    for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
        text = open(path, encoding="utf-8", errors="replace").read()
        for m in LITERAL.finditer(text):
            found.append(m.group(1).encode() if m.group(1) is not None else unescape(m.group(2)))
    return found


def write(target, seeds):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    n = 0
    for s in seeds:
        if len(s) > 4096:
            continue
        name = hashlib.sha1(s).hexdigest()[:16]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(s)
        n += 1
    print(f"{target}: {n} seeds")


def json_like(items, first=b"{["):
    return [s for s in items if s[:1] in [bytes([c]) for c in first]]


def frame(payload):
    n = len(payload)
    if n <= 0x3F:
        head = struct.pack("<B", n << 2)
    elif n <= 0x3FFF:
        head = struct.pack("<H", (n << 2) | 1)
    elif n <= 0x3FFFFF:
        head = struct.pack("<I", (n << 2) | 2)[:3]
    else:
        head = struct.pack("<I", (n << 2) | 3)
    return head + payload


def main():
    # Frames: a chunking seed, a limit byte, then a stream of frames.
    streams = [b"", frame(b"a"), frame(b"hello") + frame(b""), frame(b"x" * 70) + frame(b"y" * 3),
               frame(b"z" * 300), b"\x03\x00\x00\x01", b"\x01\x01", frame(b"q" * 20)[:5]]
    write("frames", [bytes([s, lim]) + st for s in (0, 77) for lim in (0, 200) for st in streams])

    # Sealed frames: flags, position, payload.
    write("sealed_frames", [bytes([f, p]) + pl for f in range(4) for p in (0, 17, 0x85)
                            for pl in (b"", b"a", b"hello world", bytes(range(40)))])

    # Rendezvous messages: the wire vectors of the unit tests.
    hexes = [s for s in literals("tests/unit/rendezvous/*.cpp")
             if re.fullmatch(rb"(?:[0-9A-F]{2} ?)+", s)]
    write("rendezvous_message", [bytes.fromhex(h.decode()) for h in hexes] + [b""])

    # IPC messages: the fixtures' messages and every unit variant as the writer
    # writes it.
    ipc = json_like(literals("tests/unit/ipc_data/*.cpp") + literals("tests/unit/ipc_records/*.cpp")
                    + literals("tests/unit/handler/*.cpp"))
    units = ["Authorize", "Close", "Test", "TestRendezvousServer", "Deployed", "Empty", "Disconnected",
             "SwitchSidesBack", "VoiceCallIncoming", "StartVoiceCall", "CheckHwcodec",
             "ClearTrustedDevices"]
    msgs = [b'{"t":"%s"}' % u.encode() for u in units] + [
        b'{"t":"ChatMessage","c":{"text":"hi"}}', b'{"t":"ClickTime","c":12}',
        b'{"t":"Config","c":["id",null]}', b'{"t":"Config","c":["id","x"]}',
        b'{"t":"Options","c":{"a":"1"}}', b'{"t":"RawMessage","c":[1,2,3]}',
        b'{"t":"OnlineStatus","c":[5,true]}', b'{"t":"ConfirmedKey","c":[[1],[2]]}',
        b'{"t":"RemoveTrustedDevices","c":[[1,2],[3]]}', b'{"c":[1,"a"],"t":"FileTransferLog"}',
        b'["UserSid",7]', b'{"t":"Socks","c":{"proxy":"p","username":"u","password":"w"}}']
    write("ipc_data", ipc + msgs)
    # Content with a variant byte: each fixture's content under a few variants.
    contents = [m[m.find(b'"c":') + 4:-1] for m in msgs if b'"c":' in m] + ipc
    # The variants whose content is a record, two per content picked by its hash.
    records = [0, 16, 18, 20, 23, 25, 26, 31, 33, 42, 43, 44, 45, 46, 47, 58]
    picked = []
    for c in contents:
        h = hashlib.sha1(c).digest()
        picked += [bytes([records[h[0] % 16]]) + c, bytes([h[1] % 60]) + c]
    write("ipc_data_readers", picked + [bytes([v]) + b"null" for v in range(60)])

    # Trusted devices.
    write("trusted_devices", json_like(literals("tests/unit/identity/trusted_devices_test.cpp"), b"[")
          + [b'[{"hwid":[1,2],"time":5,"id":"1","name":"n","platform":"Mac OS"}]',
             b'[["ab",0,"","",""]]', b"[]"])

    # Hardware-codec record.
    write("hwcodec", json_like(literals("tests/unit/hwcodec/*.cpp")) + [
        b'{"signature":1,"ram_encode":[{"name":"h264_videotoolbox","format":"H264","priority":0,'
        b'"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],"ram_decode":[]}'])

    # Record files: the fixtures' TOML documents.
    toml = [s for s in literals("tests/unit/config/*.cpp") if b"=" in s and b"\n" in s]
    write("record_file", toml + [
        b"enc_id = '00abc'\npassword = ''\nsalt = 'abc123'\nkey_confirmed = true\n\n[keys_confirmed]\n",
        b"rendezvous_server = 'rs:21116'\nnat_type = 1\nserial = 0\n\n[options]\nallow-x = 'Y'\n",
        b"remote_id = ''\n\n[ui_flutter]\n"])

    # HTTP reply heads: a slot-count byte, then the head.
    heads = [s for s in literals("tests/unit/connect/*.cpp") if s.startswith(b"HTTP/")]
    heads += [b"HTTP/1.1 200 Connection established\r\n\r\n", b"HTTP/1.0 407 Auth\r\nA: b\r\n\r\n",
              b"\r\nHTTP/1.1 200 OK\nX: y\n\n"]
    write("http_response_head", [bytes([16]) + h for h in heads] + [bytes([1]) + heads[-1]])

    # URLs.
    urls = [s for s in literals("tests/unit/connect/*.cpp") if re.match(rb"[a-z0-9]+://|[A-Za-z0-9.\[]+:\d", s)]
    urls += [b"http://user:pw@proxy.example:3128", b"https://[::1]:8443/", b"socks5://10.0.0.7:1080",
             b"127.0.0.1:1080", b"http://0x7f.1/", b"HTTP://EXAMPLE.com:80/a/../b?q#f", b"x:/opaque path",
             "http://u:p@B\u00c4PLE.example:8080/".encode(), "https://\u65e5\u672c.jp/".encode(),
             "http://fa\u00df.\u05d0\u05d1\u3002xn--ls8h/".encode(), b"http://xn--bple-loa.%C3%A4/",
             "http://\uff10x\uff17f.\uff11/".encode(), b"file:\\i"]
    write("whatwg_url", urls)
    targets = [b"example.com:443", b"[2001:db8::1]:22", b"10.0.0.1:80"]
    write("proxy_url", [bytes([len(t)]) + t + u for t in targets for u in urls])

    # WebRTC endpoint texts and session descriptions: the fixtures' descriptions,
    # as JSON and as endpoint texts.
    sdp = (b"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           b"a=fingerprint:sha-256 AB:CD\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
           b"c=IN IP4 0.0.0.0\r\na=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\n"
           b"a=end-of-candidates\r\na=sctp-port:5000\r\n")
    descs = json_like(literals("tests/unit/webrtc/endpoint_test.cpp"), b"{") + [
        b'{"type":"offer","sdp":' + json.dumps(sdp.decode()).encode() + b'}',
        b'{"ice_policy":"all","sdp":"v=0\\r\\n","type":"answer"}']
    eps = [s for s in literals("tests/unit/webrtc/endpoint_test.cpp") if s.startswith(b"webrtc://")]
    eps += [b"webrtc://" + base64.b64encode(d) for d in descs]
    write("webrtc_endpoint", [b"\x00" + d for d in descs] + [b"\x01" + e for e in eps]
          + [b"\x03" + e for e in eps[:4]])

    # ICE-server options.
    ice = [s for s in literals("tests/unit/webrtc/endpoint_test.cpp") if re.match(rb"(stuns?|turns?):", s)]
    ice += [b"stun:stun.example.org:3478,turn:u:p@turn.example.org?transport=tcp",
            b"turns://user:pass@[::1]:5349, stun:10.0.0.1", b"turn:host", b""]
    write("ice_servers", ice)

    # STUN: a datagram (flag 0) or a request to write (flag 1).
    tid = bytes(range(1, 13))
    def stun(mtype, attrs):
        body = b"".join(struct.pack(">HH", t, len(v)) + v + b"\0" * (-len(v) % 4) for t, v in attrs)
        return struct.pack(">HHI", mtype, len(body), 0x2112A442) + tid + body
    xaddr = struct.pack(">BBH", 0, 1, 5000 ^ 0x2112) + bytes(a ^ b for a, b in zip(bytes([127, 0, 0, 1]), bytes.fromhex("2112A442")))
    datagrams = [stun(0x0101, [(0x0020, xaddr)]), stun(0x0101, [(0x0001, struct.pack(">BBH", 0, 1, 5000) + bytes([10, 0, 0, 1]))]),
                 stun(0x0111, [(0x0009, b"\0\0\x04\x00Bad Request")]), stun(0x0001, [(0x8022, b"zandorix")]),
                 stun(0x0101, [(0x0020, struct.pack(">BBH", 0, 2, 1) + bytes(16))])]
    datagrams += [unhexed for unhexed in (bytes.fromhex(h.decode()) for h in
                  (s for s in literals("tests/unit/probes/stun_client_test.cpp") if re.fullmatch(rb"(?:[0-9a-fA-F]{2})+", s) and len(s) >= 40))]
    write("stun_message", [b"\x00" + d for d in datagrams] + [b"\x01" + tid + b"zandorix", b"\x01" + tid])

    # Version-check replies.
    vc = json_like(literals("tests/unit/http/version_check_test.cpp"))
    vc += [b'{"url":"https://releases.example/zandorix/1.5.1"}', b'[]', b'["x"]', b'{"url":null}']
    write("version_check", vc)

    # Switch-grant replies.
    sg = json_like(literals("tests/unit/rendezvous_api/switch_grant_test.cpp"))
    sg += [b'{"accepted":true}', b'{"accepted":false,"server_time":1766793600}', b'{"accepted":false}',
           b'{"accepted":"true"}', b'{"accepted":false,"server_time":9223372036854775808}',
           b'{"accepted":false,"server_time":-1}', b'{"accepted":false,"server_time":1.5}',
           b'{"accepted":true,"accepted":false}', b'[]', b'null']
    write("switch_grant_reply", sg)

    # Signed key-exchange parameters (the opened record).
    kx = b"zxkx-params"
    write("signed_kx_params", [kx, kx + b"\x0a\x20" + bytes(range(32)) + b"\x10\x01", kx + b"\x10\x09\x10\x03",
                               kx + b"\x18\x05\x0a\x00", kx + b"\x0b", b"zxkx-param"])

    # The updater's allow-list.
    au = [s for s in literals("tests/unit/updater/allowlist_test.cpp") if s.startswith((b"http", b"HTTP"))]
    au += [b"https://releases.zandorix.test/zandorix/zandorix/releases/download/1.5.1/Zandorix-1.5.1.dmg",
           b"https://RELEASES.zandorix.test:443/zandorix/zandorix/releases/download/1.5.1/a%20b.dmg?x#y"]
    write("update_allowlist", au)

    # Custom client: the file text, or a message to sign.
    cc = [s for s in literals("tests/unit/custom_client/*.cpp") if s.startswith(b"{")]
    cc += [b'{"app-name":"Acme","default-settings":{"view_style":"adaptive"},"override-settings":{"a":"b"},'
           b'"preset-device-name":"x"}', b'{"k":"v","k":"w"}']
    write("custom_client", [b"\x01" + m for m in cc]
          + [b"\x00" + base64.b64encode(bytes(64) + m) for m in cc[:5]] + [b"\x00", b"\x00!!"])


# Dictionaries: the names and keys of each format, taken from the string literals
# of its reader's sources, plus the format's own punctuation and words. Entries are
# written in libFuzzer's dictionary syntax (backslash escapes inside quotes).
DICTS = {
    "ipc_data": (["src/ipc/data.cpp", "src/ipc/records/*.cpp", "libs/qem_common/src/json/*.cpp"],
                 ['"t"', '"c"', "null", "true", "false", "{}", "[]", "\\u0000", "\\ud800", "1e400", "-0"]),
    "ipc_data_readers": (["src/ipc/data.cpp", "src/ipc/records/*.cpp", "libs/qem_common/src/json/*.cpp"],
                         ['"t"', '"c"', "null", "true", "false", "{}", "[]", "\\ud800", "1e400", "-0"]),
    "trusted_devices": (["libs/qem_common/src/config/trusted_device*.cpp"],
                        ['"hwid"', '"time"', '"id"', '"name"', '"platform"', "[]", "null"]),
    "hwcodec": (["libs/velmo/src/common/*.cpp"],
                ['"signature"', '"ram_encode"', '"ram_decode"', '"name"', '"format"', '"priority"',
                 '"hwdevice"', '"mc_name"', "null", "18446744073709551615"]),
    "record_file": (["libs/qem_common/src/config/*.cpp"],
                    ["[", "]", "[[", "]]", "=", "'" * 3, '"' * 3, "\\n", "true", "false", "1979-05-27",
                     "inf", "0x"]),
    "http_response_head": ([], ["HTTP/1.1 ", "HTTP/1.0 ", "200", " OK", "\r\n", "\n", ": ",
                                "Content-Length", "Proxy-Agent"]),
    "whatwg_url": ([], ["http://", "https://", "socks5://", "file:", "://", "@", ":", "[", "]", "::",
                        "%2e", "%", "0x", "/../", "/./", "?", "#", "\t", "xn--"]),
    "proxy_url": ([], ["http://", "https://", "socks5://", "@", ":", "[", "]", "::", "%0d%0a", "%00",
                       "\r\n", "0x7f", ":443", ":80"]),
    "webrtc_endpoint": (["libs/qem_common/src/webrtc/endpoint.cpp"],
                        ['"type"', '"sdp"', '"ice_policy"', '"offer"', '"answer"', '"pranswer"', '"rollback"',
                         "webrtc://", "a=fingerprint:", "m=application ", "a=candidate:", "\r\n"]),
    "ice_servers": ([], ["stun:", "stuns:", "turn:", "turns:", "://", "@", ":", ",", "?transport=tcp", "[", "]",
                         "%40", "%3A"]),
    "version_check": ([], ['"url"', "null", "[]", "{}", "\\u0000", "\\ud800"]),
    "switch_grant_reply": ([], ['"accepted"', '"server_time"', "true", "false", "null", "{}",
                                "9223372036854775807", "-9223372036854775808", "1e3", "\\u0000"]),
    "update_allowlist": ([], ["https://", "releases.zandorix.test", "/zandorix/zandorix/releases/download/",
                              "%2e", "%2E", "%2f", "..", "\\", ":443", "?", "#", "@", "\t"]),
    "custom_client": (["src/common/custom_client.cpp"],
                      ['"app-name"', '"default-settings"', '"override-settings"', "{}", "null"]),
}


def dict_entry(text):
    out = []
    for b in text.encode():
        if b in (0x22, 0x5C) or b < 0x20 or b > 0x7E:
            out.append("\\x%02X" % b)
        else:
            out.append(chr(b))
    return '"' + "".join(out) + '"'


def dictionaries():
    folder = os.path.join(ROOT, "tests", "fuzz", "dict")
    os.makedirs(folder, exist_ok=True)
    for target, (sources, extra) in DICTS.items():
        words = set(extra)
        for pattern in sources:
            for s in literals(pattern):
                if re.fullmatch(rb"[A-Za-z_][A-Za-z0-9_.-]{1,40}", s):
                    words.add(s.decode() if target == "record_file" else '"%s"' % s.decode())
        with open(os.path.join(folder, target + ".dict"), "w") as f:
            f.write("# Names and keys of the format; written by make_corpus.py.\n")
            for w in sorted(words):
                f.write(dict_entry(w) + "\n")
        print(f"{target}.dict: {len(words)} entries")


if __name__ == "__main__":
    main()
    dictionaries()
