#!/usr/bin/env python3
"""Writes the synthetic test image that ktflash carries when no real
controller firmware is chosen at build time.

The image has the geometry of the KT-LINE TQ image (hardware id 28,
version 13.00.170): 1850 blocks of 128 octets from flash address 0x08003000,
the last block at 0x0803CC80. Its content is plainly not firmware: every
block starts with the text

    KTFLASH SYNTHETIC TEST IMAGE - NOT CONTROLLER FIRMWARE

followed by " BLOCK nnnn @0xAAAAAAAA " (the block index and its flash
address) and a fill from a fixed xorshift32 generator, so that no two blocks
are alike and a test can tell one from another. The output is the same on
every run and every machine.

    python3 firmware/tools/make_test_image.py            # rewrites the image in firmware/images/
    python3 firmware/tools/make_test_image.py -o x.hex   # writes it elsewhere
    python3 firmware/tools/make_test_image.py --check    # exit 1 when the committed file differs
"""

import argparse
import os
import sys
import zlib

FIRST_ADDRESS = 0x08003000
BLOCK_SIZE = 128
BLOCK_COUNT = 1850
MARKER = b"KTFLASH SYNTHETIC TEST IMAGE - NOT CONTROLLER FIRMWARE"
SEED = 0x4B544653  # "KTFS"
RECORD_SIZE = 16   # data octets per Intel HEX data record

DEFAULT_OUTPUT = os.path.normpath(os.path.join(
    os.path.dirname(os.path.abspath(__file__)), os.pardir, "images",
    "kt-line-tq-13.00.170-synthetic.hex"))


def xorshift32(state):
    state ^= (state << 13) & 0xFFFFFFFF
    state ^= state >> 17
    state ^= (state << 5) & 0xFFFFFFFF
    return state & 0xFFFFFFFF


def image_data(block_count=BLOCK_COUNT):
    out = bytearray()
    state = SEED
    for n in range(block_count):
        address = FIRST_ADDRESS + BLOCK_SIZE * n
        block = bytearray(MARKER)
        block += b" BLOCK %04d @0x%08X " % (n, address)
        while len(block) < BLOCK_SIZE:
            state = xorshift32(state)
            block.append(state & 0xFF)
        assert len(block) == BLOCK_SIZE
        out += block
    return bytes(out)


def record(address16, rtype, payload):
    body = bytes([len(payload), (address16 >> 8) & 0xFF, address16 & 0xFF, rtype]) + payload
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper() + "\n"


def intel_hex(data, first_address):
    lines = []
    upper = None
    for offset in range(0, len(data), RECORD_SIZE):
        address = first_address + offset
        if address >> 16 != upper:
            upper = address >> 16
            lines.append(record(0, 0x04, upper.to_bytes(2, "big")))
        chunk = data[offset:offset + RECORD_SIZE]
        # Records never cross a 64 KiB window: the first address and the
        # record size are both multiples of 16.
        lines.append(record(address & 0xFFFF, 0x00, chunk))
    # Start linear address record, as toolchains write it; the loader ignores it.
    lines.append(record(0, 0x05, first_address.to_bytes(4, "big")))
    lines.append(record(0, 0x01, b""))
    return "".join(lines)


def main():
    parser = argparse.ArgumentParser(description="Write the synthetic KT-LINE test image (Intel HEX).")
    parser.add_argument("-o", "--output", default=DEFAULT_OUTPUT, help="file to write")
    parser.add_argument("--check", action="store_true",
                        help="compare with the file instead of writing it; exit 1 when it differs")
    parser.add_argument("--blocks", type=int, default=BLOCK_COUNT,
                        help="write only the first BLOCKS blocks (a short image for tests; "
                             "its blocks are those of the whole image)")
    args = parser.parse_args()
    if not 1 <= args.blocks <= BLOCK_COUNT:
        parser.error("--blocks must be from 1 to %d" % BLOCK_COUNT)

    data = image_data(args.blocks)
    text = intel_hex(data, FIRST_ADDRESS)
    if args.check:
        try:
            with open(args.output, "r", newline="") as f:
                current = f.read()
        except OSError as e:
            print("%s: %s" % (args.output, e.strerror), file=sys.stderr)
            return 1
        if current != text:
            print("%s differs from the generated test image; run %s to rewrite it"
                  % (args.output, os.path.relpath(__file__)), file=sys.stderr)
            return 1
        print("%s matches the generated test image" % args.output)
        return 0
    with open(args.output, "w", newline="") as f:
        f.write(text)
    print("wrote %s: %d blocks of %d octets from 0x%08X, data CRC-32 0x%08X"
          % (args.output, args.blocks, BLOCK_SIZE, FIRST_ADDRESS, zlib.crc32(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
