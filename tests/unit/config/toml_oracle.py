"""Independent check of a TOML file: parses it with the standard library's tomllib
and compares the data (types and key order included) with an expected JSON file.

usage: toml_oracle.py TOML_FILE EXPECTED_JSON_FILE
exit 0 when equal, 1 with both forms printed when not, 2 when the file is not TOML.
"""
import json
import sys
import tomllib


def tagged(v):
    # JSON cannot tell an integer key order or int from bool apart reliably across
    # languages, so both sides are compared as tagged trees.
    if isinstance(v, bool):
        return ["bool", v]
    if isinstance(v, int):
        return ["int", v]
    if isinstance(v, str):
        return ["str", v]
    if isinstance(v, list):
        return ["array", [tagged(e) for e in v]]
    if isinstance(v, dict):
        return ["table", [[k, tagged(e)] for k, e in v.items()]]
    return ["other", repr(v)]


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    try:
        data = tomllib.loads(raw.decode("utf-8"))
    except Exception as e:  # noqa: BLE001 - any rejection is the answer
        print(f"not TOML: {e}")
        return 2
    with open(sys.argv[2], "rb") as f:
        expected = json.loads(f.read().decode("utf-8"))
    got = tagged(data)
    if got != expected:
        print("got:     ", json.dumps(got, ensure_ascii=True))
        print("expected:", json.dumps(expected, ensure_ascii=True))
        return 1
    return 0


sys.exit(main())
