#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: small bag files, sound ones and damaged ones, built by hand."""
import os
import struct

SIG, MAGIC, FREE = 0x444D4931, 0xFE348911, 0xFFFFFFFF
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Image:
    def __init__(self, n=20, sig=SIG):
        self.n, self.b = n, bytearray()
        self.sig = sig

    def put(self, at, v):
        if len(self.b) < at + 4:
            self.b.extend(b"\0" * (at + 4 - len(self.b)))
        self.b[at:at + 4] = struct.pack("<I", v)
        return self

    def header(self, first, n=None, magic=MAGIC):
        return self.put(0, self.sig).put(4, magic).put(8, self.n if n is None else n).put(12, first)

    def block(self, at, nxt, slots=()):
        self.put(at, nxt)
        for i in range(self.n):
            k, o, l = slots[i] if i < len(slots) else (FREE, 0, 0)
            self.put(at + 4 + 12 * i, k).put(at + 8 + 12 * i, o).put(at + 12 + 12 * i, l)
        return self

    def data(self, at, blob):
        if len(self.b) < at + len(blob):
            self.b.extend(b"\0" * (at + len(blob) - len(self.b)))
        self.b[at:at + len(blob)] = blob
        return self

    def size(self, n):
        del self.b[n:]
        self.b.extend(b"\0" * (n - len(self.b)))
        return self


def blob(n, seed):
    return bytes((seed * 31 + i * 7) & 0xFF for i in range(n))


seeds = {}
seeds["fresh"] = Image().header(16).block(16, 0)
seeds["three_records"] = (Image().header(16).block(16, 0, [(3, 260, 10), (1, 270, 10), (2, 280, 10)])
                          .data(260, blob(30, 1)))
img = Image().header(16)
slots = [(k, 260 + 50 * (k - 1), 50) for k in range(1, 21)]
img.block(16, 1310, slots).block(1310, 0, [(21, 1260, 50)])
for k in range(1, 22):
    img.data(260 + 50 * (k - 1), blob(50, k))
seeds["two_blocks"] = img
seeds["merge"] = (Image().header(16).block(16, 260, [(FREE, 700, 50), (1, 750, 10)])
                  .block(260, 0, [(FREE, 600, 100)]).size(760))
seeds["surplus"] = (Image().header(16).block(16, 290, [(3, 280, 10), (FREE, 0, 0), (1, 260, 10)])
                    .data(260, blob(30, 2)).block(290, 0, [(FREE, 0, 0), (2, 270, 10)]))
seeds["one_entry_blocks"] = (Image(1).header(16).block(16, 32, [(FREE, 40, 0)]).block(32, 48)
                             .block(48, 0, [(FREE, 64, 10)]).size(74))
seeds["ten_entries"] = Image(10).header(16).block(16, 0, [(5, 140, 4)]).data(140, b"abcd")
seeds["zero_length"] = Image().header(16).block(16, 0, [(9, 260, 0), (FREE, 260, 0), (4, 260, 3)]).data(260, b"xyz")
full = [(k, 504, 0) for k in range(1, 21)]
seeds["loop"] = Image().header(16).block(16, 260, full).block(260, 260, [(21, 504, 0)]).size(504)
seeds["loop_first"] = Image().header(16).block(16, 260, full).block(260, 16, [(21, 504, 0)]).size(504)
seeds["link_past_end"] = Image().header(16).block(16, 260, full).block(260, 5000).size(504)
seeds["bad_signature"] = Image(sig=0x444D4932).header(16).block(16, 0)
seeds["first_past_end"] = Image().header(100).block(16, 0)
seeds["outside"] = (Image().header(16).block(16, 0, [(FREE, 300, 100), (FREE, 0xFFFFFFF0, 0x20), (FREE, 4, 8),
                                                      (7, 310, 50), (8, 260, 10)]).size(320))
seeds["duplicate_key"] = Image().header(16).block(16, 0, [(1, 260, 5), (1, 265, 5)]).data(260, blob(10, 3))

os.makedirs(here, exist_ok=True)
for name, image in seeds.items():
    with open(os.path.join(here, name + ".bag"), "wb") as f:
        f.write(bytes(image.b))

# Programs behind the marker b"ZOPS": each byte pair is an operation and a key choice (see the fuzzer);
# op % 10 == 9 plans a fault (kind, which call, how), at the head of a program before the first open.
programs = {}
programs["create_faulted"] = b"ZOPS" + bytes([9, 8, 1, 0, 0, 1, 40, 3, 1, 4, 1])          # creation, write fails
programs["fresh_ops"] = bytes(seeds["fresh"].b) + b"ZOPS" + bytes([0, 1, 20, 0, 2, 200, 3, 1, 4, 2, 7, 0, 5, 1])
programs["hundredth_delete"] = (bytes(seeds["two_blocks"].b) + b"ZOPS" +
                                bytes([8, 0, 120, 9, 2, 30, 1, 0, 3, 50, 4, 3, 7, 0]))            # burst, torn write
programs["compaction_faulted"] = bytes(seeds["two_blocks"].b) + b"ZOPS" + bytes([9, 2, 1, 1, 7, 0, 4, 4])
for name, blob_ in programs.items():
    with open(os.path.join(here, name + ".bag"), "wb") as f:
        f.write(blob_)
