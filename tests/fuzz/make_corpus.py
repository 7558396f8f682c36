#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/:
a handful of small valid inputs and near misses for each, in the input
layout its target describes at the top of its source file.

    python3 tests/fuzz/make_corpus.py           # rewrite the seeds
    python3 tests/fuzz/make_corpus.py --check   # exit 1 when the committed seeds differ

The seeds only start the fuzzer off; what it finds beyond them stays in the
fuzz build directory.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


# ---------------------------------------------------------------- line frames

def header_crc(octets):
    crc = 0xFF
    for o in octets:
        crc ^= o
        for _ in range(8):
            crc = (crc >> 1) ^ 0x81 if crc & 1 else crc >> 1
    return (~crc) & 0xFF


def data_crc(octets):
    crc = 0xFFFF
    for o in octets:
        crc ^= o
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    crc = (~crc) & 0xFFFF
    return bytes([crc & 0xFF, crc >> 8])


def frame(ftype, dest, src, data=b"", length=None):
    n = len(data) if length is None else length
    head = bytes([ftype, dest, src, n >> 8, n & 0xFF])
    out = b"\x55\xff" + head + bytes([header_crc(head)])
    if data:
        out += data + data_crc(data)
    return out


# Chunk kinds of the link receiver target.
def raw(octets):
    out = b""
    for i in range(0, len(octets), 256):
        part = octets[i:i + 256]
        out += bytes([0, len(part) - 1]) + part
    return out


def good_frame(ftype, dest, src, data=b"", declared=None, break_check=False):
    n = len(data) if declared is None else declared
    return bytes([1 | (4 if break_check else 0), ftype, dest, src, n >> 8, n & 0xFF]) + data


def pause(ms):
    return bytes([2, ms])


def error(octet):
    return bytes([3, octet])


def link_receiver():
    ts = 3
    request = bytes([0x01, 0x03, 0x01, 0x01, 0x09, 0x01])
    reply = bytes([0x01, 0x03, 0x01, 0x01, 0x09, 0x01, 0x09, 0x03, 0x41, 0x42, 0x00])
    return {
        "token_for_us": bytes([ts]) + raw(frame(0, ts, 4)),
        "poll_for_master": bytes([ts]) + raw(frame(1, ts, 7)),
        "data_not_expecting_reply": bytes([ts]) + raw(frame(6, ts, 4, b"\x01\x02\x03")),
        "broadcast": bytes([ts]) + raw(frame(6, 255, 4, b"\x01\x81")),
        "request_for_us": bytes([ts]) + good_frame(5, ts, 9, request),
        # Waiting for a reply, then the reply, a postponement, or nothing.
        "reply_while_waiting": bytes([ts | 0x40]) + good_frame(6, ts, 4, reply),
        "postponed_while_waiting": bytes([ts | 0x40]) + good_frame(7, ts, 4),
        "bad_reply_while_waiting": bytes([ts | 0x40]) + good_frame(6, ts, 4, reply, break_check=True),
        "no_reply": bytes([ts | 0x40 | 0x80]) + pause(255) + pause(255),
        # A token that makes the station send a request, then its answer.
        "token_then_reply": bytes([ts | 0x20]) + good_frame(0, ts, 4) + pause(10)
        + good_frame(6, ts, 4, reply),
        "longest_frame": bytes([ts]) + good_frame(6, ts, 4, bytes(range(256)) + bytes(range(245))),
        "too_long_frame": bytes([ts]) + good_frame(6, ts, 4, b"\x00" * 4, declared=502),
        "cut_short": bytes([ts]) + good_frame(6, ts, 4, b"\x01\x02", declared=40) + pause(200),
        "receive_errors": bytes([ts]) + raw(b"\x55\xff\x06") + error(0x03) + raw(frame(0, ts, 4)),
        "immediate_upcall": bytes([ts | 0x10]) + raw(b"\x55\xff\x00\x03"),
        "silence": bytes([ts]) + pause(255) + pause(255) + pause(255),
    }


# ---------------------------------------------------------------- tagged values

def tagged_value():
    return {
        "u8": b"\x01\x2a",
        "s16": b"\x04\xff\xfe",
        "int32": b"\x05\x00\x01\x02\x03",
        "float": b"\x08\x3f\x80\x00\x00",
        "enum": b"\x07\x01\x05",
        "enum_list": b"\x07\x03\x05\x06\x07",
        "text": b"\x09\x04abc\x00",
        "text_without_zero": b"\x09\x03abc",
        "bytes": b"\x0a\x03\x02\x01\x02",
        "quad_array": b"\x0e\x01\x01\x02\x03\x04",
        "word_list": b"\x0f\x01\x12\x34",
        "triple": b"\x0c\x01\x02\x03",
        "u16u8": b"\x0d\x12\x34\x56",
        "word32": b"\x11\xde\xad\xbe\xef",
        "word16": b"\x12\xbe\xef",
        "none": b"\x0b",
        "unknown": b"\x13",
        "cut_short": b"\x05\x00\x01",
    }


# ---------------------------------------------------------------- service replies

def service_replies():
    def pick(service, cls=0):
        return bytes([cls * 10 + service])

    text = b"\x09\x08TQ35210\x00"
    identity = (b"\x01\x05\x01\x01\x06" + b"\x01\x05\x00\x00\x00\x1c" + b"\x02\x05\x00\x00\x00\x07"
                + b"\x03\x01\x0d" + b"\x07\x06\x00\x3e\x97\xe5" + b"\x09" + text
                + b"\x0b\x09\x04abc\x00")
    return {
        "ping_controller": pick(0) + b"\x01\x81\x00\x01\x02",
        "ping_loader": pick(0) + b"\x01\x81\x00",
        "read_member": pick(1) + b"\x01\x03\x01\x01\x09\x01" + text,
        "read_member_refused": pick(1) + b"\x01\x83\x02",
        "read_member_bytes": pick(1) + b"\x01\x03\x01\x11\x02\x01\x0a\x02\x01\x02",
        "write_member": pick(2) + b"\x01\x04\x11\x33\x01",
        "write_member_refused": pick(2) + b"\x01\x84",
        "identity": pick(3) + identity,
        "identity_cut_short": pick(3) + identity[:-4],
        "loader_identity": pick(4) + b"\x01\xeb\x1cTQ-LOADER\x00junk",
        "transfer_finished": pick(5) + b"\x01\x11\x04\x02\x0c\x00\x07\x00\x03abc",
        "transfer_needs_reset": pick(5) + b"\x01\x11\x03\x02\x0c\x03",
        "transfer_declares_more": pick(5) + b"\x01\x11\x04\x02\x0c\x00\x07\x01\x00ab",
        "list_classes": pick(6) + b"\x01\x02\x02\x04\x01\x03\x10\x11",
        "list_classes_short": pick(6) + b"\x01\x02\x02\x09\x01",
        "list_instances": pick(7, 3) + b"\x01\x02\x03\x03\x02\x01\x02",
        "read_instance": pick(8, 3) + b"\x01\x05\x03\x02\x02\x07\x01\x05\x08\x02\x00\x10",
        "write_instance": pick(9, 3) + b"\x01\x0a\x03\x02\x02",
        "write_instance_refused": pick(9, 3) + b"\x01\x8a\x03\x02",
    }


# ---------------------------------------------------------------- port probe

def port_probe():
    token = lambda d, s: frame(0, d, s)
    return {
        "quiet": b"\x30",
        "tokens_passed": b"\x30" + token(1, 0) + token(0, 1) + token(1, 0),
        "four_tokens_to_one": b"\x30" + token(2, 5) * 4,
        "data_frames": b"\x30" + frame(6, 9, 2, b"\x01\x81") + frame(5, 2, 9, b"\x01\x03"),
        "noise": b"\xf0\x55\x55\xff\x00\x01\x02\xff\x55\x13",
        "range_all_taken": b"\x10" + token(0, 1) + token(1, 0),
    }


# ---------------------------------------------------------------- backup file

def record(body):
    return bytes([len(body) & 0xFF, len(body) >> 8]) + body


def backup_file():
    calibrated = b"\x03\x01\x03" + b"\x06\x01\x05" + b"\x07\x05\x00\x00\x01\x00" + b"\x08\x09\x03ab\x00"
    plain = b"\x11\x01\x02" + b"\x01\x01\x07" + b"\x33\x07\x01\x6a"
    # The identity of the controller the fuzz target checks files against:
    # serial number 4102117, model number TQ35210-6100000.
    model = b"TQ35210-6100000"
    identity = (b"\x01\x01\x03" + b"\x01\x05\x00\x00\x00\x1c" + b"\x07\x05\x00\x3e\x97\xe5"
                + b"\x09\x09" + bytes([len(model) + 1]) + model + b"\x00")
    return {
        "whole_backup": record(identity) + record(plain) + record(calibrated),
        "other_controller": record(identity.replace(b"\x3e\x97\xe5", b"\x3e\x97\xe6")),
        "empty": b"",
        "one_record": record(plain),
        "two_records": record(plain) + record(calibrated),
        "calibration_member": record(calibrated),
        "cut_short": record(plain)[:-3],
        "length_cut_short": record(plain) + b"\x05",
        "unusable_length": b"\x02\x00\x01\x02" + record(plain),
        "too_long": b"\xff\x01" + bytes(20),
    }


# ---------------------------------------------------------------- Intel HEX

def hex_record(rtype, address, payload):
    body = bytes([len(payload), address >> 8, address & 0xFF, rtype]) + payload
    check = (0x100 - sum(body) % 256) % 256
    return ":" + (body + bytes([check])).hex().upper() + "\n"


def intel_hex():
    block = [hex_record(0, 0x3000 + 16 * i, bytes(range(16 * i, 16 * i + 16))) for i in range(8)]
    end = hex_record(1, 0, b"")
    linear = hex_record(4, 0, b"\x08\x00")
    good = linear + "".join(block) + end
    return {
        "one_block": good.encode(),
        "segment_address": (hex_record(2, 0, b"\x10\x00") + "".join(block) + end).encode(),
        "start_records": (linear + hex_record(5, 0, b"\x08\x00\x30\x00") + "".join(block)
                          + hex_record(3, 0, b"\x00\x00\x00\x00") + end).encode(),
        "crlf_and_blank_lines": good.replace("\n", "\r\n\r\n").encode(),
        "gap": (linear + "".join(block[:3]) + "".join(block[4:]) + end).encode(),
        "not_whole_block": (linear + "".join(block[:7]) + end).encode(),
        "bad_checksum": (linear + block[0][:-3] + "00\n" + end).encode(),
        "no_end": (linear + "".join(block)).encode(),
        "top_of_address_space": (hex_record(4, 0, b"\xff\xff") + "".join(
            hex_record(0, 0xFF80 + 16 * i, bytes(16)) for i in range(8)) + end).encode(),
    }


# ---------------------------------------------------------------- options

def options():
    def words(*ws):
        return b"\x00".join(w.encode() if isinstance(w, str) else w for w in ws)
    return {
        "port_and_address": words("-cttyUSB0", "-a17"),
        "switches": words("-pno", "-fYES", "-bNo", "-vyes"),
        "long_options": words("--trace", "--capture=line.pcap"),
        "help": words("--help"),
        "unknown_long": words("--bogus"),
        "long_port": words("-c" + "x" * 21),
        "capture_without_file": words("--capture="),
        "rs485_delays": words("--rs485=2,0", "--rs485"),
        "rs485_bad_delays": words("--rs485=101,1"),
        "address_overflow": words("-a99999999999999999999"),
        "control_characters": words(b"--\x1b[2J\n"),
    }


TARGETS = {
    "link_receiver": link_receiver,
    "tagged_value": tagged_value,
    "service_replies": service_replies,
    "port_probe": port_probe,
    "backup_file": backup_file,
    "intel_hex": intel_hex,
    "options": options,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    args = parser.parse_args()
    differ = []
    for target, make in TARGETS.items():
        directory = os.path.join(CORPUS, target)
        seeds = make()
        if args.check:
            have = set(os.listdir(directory)) if os.path.isdir(directory) else set()
            if have != set(seeds):
                differ.append(directory)
            for name, data in seeds.items():
                path = os.path.join(directory, name)
                if not os.path.isfile(path) or open(path, "rb").read() != data:
                    differ.append(path)
            continue
        os.makedirs(directory, exist_ok=True)
        for old in os.listdir(directory):
            if old not in seeds:
                os.remove(os.path.join(directory, old))
        for name, data in seeds.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
    if differ:
        print("seeds differ from what make_corpus.py writes: " + ", ".join(sorted(set(differ))),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
