#!/usr/bin/env python3
"""Checks that a gathhost --json report holds the same packets as the packet lister's lines.

The report's layout is gathhost's own and may grow; what is read here is only the list of gatherers and,
in each, the packet's raw bytes where the report carries them: a list of byte values, or a hex string.
A report that carries raw bytes for no gatherer is not an error (the lister's lines are what the builds
are compared by), but one whose raw bytes differ from the lister's is.
    report_packets.py <report.json> <packets.txt>
"""
import json
import re
import sys

RAW_KEYS = ("bytes", "raw", "hex", "rawHex", "packetHex")


def raw_bytes(gatherer):
    for key in RAW_KEYS:
        value = gatherer.get(key)
        if isinstance(value, list) and all(isinstance(b, int) and 0 <= b < 256 for b in value):
            return bytes(value)
        if isinstance(value, str) and re.fullmatch(r"[0-9A-Fa-f\s]*", value):
            return bytes.fromhex("".join(value.split()))
    return None


def main():
    report_path, packets_path = sys.argv[1:3]
    with open(report_path, encoding="utf-8", errors="replace") as f:
        report = json.load(f)
    listed = {}
    with open(packets_path) as f:
        for line in f:
            fields = line.split(" ")
            # index name init update fill length hex
            listed[int(fields[0])] = bytes.fromhex(fields[6].strip()) if len(fields) > 6 else b""
    compared = 0
    for position, gatherer in enumerate(report.get("gatherers", [])):
        index = gatherer.get("index", position)
        raw = raw_bytes(gatherer)
        if raw is None:
            continue
        if raw != listed.get(index):
            print(f"report_packets: gatherer {index}: the report's bytes differ from the lister's", file=sys.stderr)
            return 1
        compared += 1
    print(f"report_packets: {compared} packets of the report match the lister's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
