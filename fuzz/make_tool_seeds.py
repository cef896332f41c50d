#!/usr/bin/env python3
"""Writes the seed corpora of the tools' fuzzers from real bags and packets, and a few built by hand.

    make_tool_seeds.py [--report REPORT.json] [--bag BAG]...

REPORT.json: a gathhost --json report (scripts/run-main.sh --json), whose gatherers' raw packets become
packet seeds; BAG: a bag file a publication wrote (beside the report, the run's bag), which becomes a
bagtool seed and, record by record, a DMI records seed. Without them only the hand-built seeds and those
kept from earlier runs are there. Seeds named found_* are inputs a fuzzer found; this script never
removes a file.

corpus-packets/: one byte choosing the packet ID (0 keyboard, 1 video, 2 ports, 3 mouse, 4 printer),
    then the packet.
corpus-dmi/: records as dmi_records_fuzzer reads them: a byte choosing the key, a 16-bit length, the
    bytes.
corpus-bagtool/: a bag, then optionally "ZJRN" and the journal beside it.
"""
import argparse
import glob
import json
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
SIG, MAGIC, FREE = 0x444D4931, 0xFE348911, 0xFFFFFFFF
PACKET_IDS = [0x10203047, 0x10203046, 0x1020304A, 0x10203048, 0x1020304C]
DMI_KEYS = [0x001D0001, 0x001DFFFF, 0x00140001, 0x0014FFFF, 0x001C0001, 0x001CFFFF,
            0x00140002, 0x001D0002, 0x000B0001, 0x000CFFFF]


def write(corpus, name, data):
    os.makedirs(os.path.join(here, corpus), exist_ok=True)
    with open(os.path.join(here, corpus, name), "wb") as f:
        f.write(data)


def int_attr(i, v, t=5):
    return struct.pack("<IIHiB", i, 15, t, v, 0)


def str_attr(i, text, t=8):
    b = text.encode("latin-1")
    return struct.pack("<IIHI", i, len(b) + 17, t, len(b)) + b + b"\0\0\0"


def group(key, attrs, expiry=FREE):
    return struct.pack("<III", key, expiry, len(attrs)) + b"".join(attrs)


def index(first, last, entries):
    return struct.pack("<IHH", len(entries), first, last) + b"".join(struct.pack("<HHHH", *e) for e in entries)


def bag(records, entries=20):
    at = 16 + 4 + 12 * entries
    block, data = struct.pack("<I", 0), b""
    for key, value in records:
        block += struct.pack("<III", key, at + len(data), len(value))
        data += value
    block += struct.pack("<III", FREE, 0, 0) * (entries - len(records))
    return struct.pack("<IIII", SIG, MAGIC, entries, 16) + block + data


def records_seed(records):
    return b"".join(struct.pack("<BH", DMI_KEYS.index(k), len(v)) + v for k, v in records)


def parse_bag(data):
    """The live records of a sound bag, in chain order."""
    n, at, out = struct.unpack_from("<I", data, 8)[0], struct.unpack_from("<I", data, 12)[0], []
    while at:
        for i in range(n):
            k, o, l = struct.unpack_from("<III", data, at + 4 + 12 * i)
            if k != FREE:
                out.append((k, data[o:o + l]))
        at = struct.unpack_from("<I", data, at)[0]
    return out


def hand_built():
    keyboard = group(0x001D0001, [str_attr(1, "Enhanced"), str_attr(2, "Enhanced"), int_attr(3, -1),
                                  int_attr(4, -1), int_attr(5, -1)])
    video = group(0x00140001, [int_attr(i, v) for i, v in [(1, 1), (2, 7), (3, 0xFFFF), (4, -1), (5, -1), (6, -1),
                                                          (7, 2048), (8, -1), (9, -1), (10, 768), (11, 1024),
                                                          (13, 0), (12, 16), (14, 0), (15, -1), (16, -1), (17, -1)]])
    mouse = group(0x001C0001, [int_attr(1, 3), int_attr(2, -1), int_attr(3, 0xBEEF), str_attr(4, "COM1"),
                               str_attr(5, ""), str_attr(6, ""), int_attr(7, -1), int_attr(8, -1)])
    video_index = index(1, 1, [(1, 1, 0xFFFF, 0xFFFF)])
    published = [(0x001D0001, keyboard), (0x0014FFFF, video_index), (0x00140001, video), (0x001C0001, mouse)]
    write("corpus-dmi", "published.bin", records_seed(published))
    write("corpus-dmi", "index_three.bin", records_seed([(0x0014FFFF, index(5, 1, [(1, 1, 0xFFFF, 3), (3, 2, 1, 5),
                                                                                  (5, 3, 3, 0xFFFF)]))]))
    write("corpus-dmi", "short_groups.bin", records_seed([(0x001D0001, keyboard[:20]), (0x00140001, video[:12])]))
    write("corpus-bagtool", "published.bag", bag(published))
    write("corpus-bagtool", "index_unlinked.bag", bag([(0x0014FFFF, index(1, 1, [(1, 1, 0xFFFF, 0xFFFF),
                                                                                (1, 2, 0xFFFF, 0xFFFF)]))]))
    # Packets of each gatherer with their fixed parts and a text or two.
    kb = bytearray(32)
    struct.pack_into("<IIIH3s5sHHH", kb, 0, 32, PACKET_IDS[0], 0, 4, b"US", b"0409", 12, 0, 1)
    write("corpus-packets", "keyboard.bin", bytes([0]) + kb)
    video_packet = bytearray(123) + b"Adapter\0Monitor\0"
    struct.pack_into("<III", video_packet, 0, len(video_packet), PACKET_IDS[1], 1)
    struct.pack_into("<I", video_packet, 16, 0xFFFFFFFF)
    struct.pack_into("<6I", video_packet, 68, 123, 131, 0, 999, 123, 131)
    write("corpus-packets", "video.bin", bytes([1]) + bytes(video_packet))
    ports = bytearray(296)
    struct.pack_into("<IIIHHHH", ports, 0, 296, PACKET_IDS[2], 0, 2, 2, 0x3, 0x1)
    struct.pack_into("<I", ports, 92, 9600)
    struct.pack_into("<HHHH", ports, 284, 255, 1, 0x1, 0x1)
    write("corpus-packets", "ports.bin", bytes([2]) + bytes(ports))
    mouse_packet = bytearray(39) + b"Serial mouse\0"
    struct.pack_into("<IIIHHHHH", mouse_packet, 0, len(mouse_packet), PACKET_IDS[3], 0, 2, 1, 3, 400, 10)
    struct.pack_into("<H", mouse_packet, 34, 39)
    write("corpus-packets", "mouse.bin", bytes([3]) + bytes(mouse_packet))
    printer = bytearray(24 + 384)
    struct.pack_into("<IIIIII", printer, 0, len(printer), PACKET_IDS[4], 0, 1, 384, 24)
    printer[24:24 + 6] = b"driver"
    printer[24 + 128:24 + 128 + 5] = b"Laser"
    printer[24 + 256:24 + 256 + 5] = b"LPT1:"
    write("corpus-packets", "printer.bin", bytes([4]) + bytes(printer))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report")
    parser.add_argument("--bag", action="append", default=[])
    args = parser.parse_args()
    hand_built()
    # The store fuzzer's bags, each without its program, and the tool's reproducers kept there.
    for path in sorted(glob.glob(os.path.join(here, "corpus", "*.bag"))):
        data = open(path, "rb").read()
        cut = data.rfind(b"ZOPS")
        write("corpus-bagtool", "store_" + os.path.basename(path), data if cut < 0 else data[:cut])
    if args.report:
        report = json.load(open(args.report))
        for g in report.get("gatherers", []):
            packet_id = int(g["packetId"], 16)
            raw = bytes.fromhex(g.get("raw", "").replace(" ", ""))
            if packet_id in PACKET_IDS and raw:
                write("corpus-packets", "real_" + g["name"] + ".bin", bytes([PACKET_IDS.index(packet_id)]) + raw)
    for path in args.bag:
        data = open(path, "rb").read()
        name = "real_" + os.path.basename(path)
        write("corpus-bagtool", name, data)
        wanted = [(k, v) for k, v in parse_bag(data) if k in DMI_KEYS]
        write("corpus-dmi", name + ".bin", records_seed(wanted))


if __name__ == "__main__":
    main()
