#!/usr/bin/env python3
"""Writes the seed corpus: readable host-call sessions encoded the way
HostCallDriver.h decodes its input. Run from anywhere: fuzz/make_seeds.py"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
# Module indices follow the registration table, ordered by id.
COPY, TEXT_MEMORY, TEXT_MEMORY2 = 0, 1, 2


def create(slot, module):
    return bytes([slot, module])  # an empty slot is filled with module (operation % the module count)


def size_byte(size):
    if size <= 8:
        return size
    assert size % 2 == 0 and size // 2 <= 34
    return 165 + size // 2  # 2 * (b % 33) for b in 150..199


def deliver(slot, pin, data):
    return bytes([slot, 0, pin + 2, size_byte(len(data))]) + data + (b"\x01" if not data else b"") + b"\x00"


def deliver_int(slot, pin, value):
    return deliver(slot, pin, struct.pack("<i", value))


def deliver_text(slot, pin, text):
    return deliver(slot, pin, text.encode("utf-16-le"))


def announce(slot, pin):
    return bytes([slot, 3, pin + 2, 0])


def add_ref(slot):
    return bytes([slot, 6])


def release(slot):
    return bytes([slot, 7])


def text_memory(slot, module, source, store, recall, selector_pin):
    out = create(slot, module)
    for selector in range(4):
        out += deliver_text(slot, source, "text %d" % selector)
        out += deliver_int(slot, selector_pin, selector)
        out += deliver(slot, store, b"\x01") + announce(slot, store)
    out += deliver_text(slot, 1, "working")
    out += deliver(slot, recall, b"\x01") + announce(slot, recall)
    out += deliver(slot, recall, b"\x02") + announce(slot, recall)
    out += deliver_int(slot, selector_pin, 4) + announce(slot, recall)
    return out + release(slot)


SEEDS = {
    "txmemory": text_memory(0, TEXT_MEMORY, 1, 2, 4, 5),
    "txmemory2": text_memory(1, TEXT_MEMORY2, 2, 3, 5, 6),
    "copy": create(2, COPY)
    + deliver_text(2, 2, "abc")
    + b"".join(deliver_int(2, pin, pin * 3) for pin in range(3, 7))
    + deliver_int(2, 7, 5) + announce(2, 7)
    + b"".join(deliver_int(2, pin, -pin) for pin in range(3, 7))
    + deliver_int(2, 7, 10) + announce(2, 7)
    + deliver_int(2, 7, 0) + announce(2, 7)
    + deliver(2, 8, b"\x02") + deliver_int(2, 7, 5) + announce(2, 7)
    + release(2),
    "references": create(3, COPY) + add_ref(3) + bytes([3, 8, 0, 0]) + b"\x00" * 20 + release(3) + release(3)
    + release(3),
    "all three": text_memory(4, TEXT_MEMORY, 1, 2, 4, 5) + create(5, COPY) + deliver_text(5, 10, "held")
    + deliver_int(5, 7, 10) + announce(5, 7) + text_memory(6, TEXT_MEMORY2, 2, 3, 5, 6),
}

os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, "corpus", name.replace(" ", "_")), "wb") as seed:
        seed.write(data)
