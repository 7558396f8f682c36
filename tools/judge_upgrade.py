#!/usr/bin/env python3
"""Judges an upgrade run against ktsim: for each controller, whether its
flash holds the image, whether its settings are what they were before the
upgrade, and whether a backup file is left in ktflash's working directory
(and if so, whether it is whole).

    tools/judge_upgrade.py --before INITIAL.json --after SUMMARY.json \\
        --image-manifest firmware/images/catalogue.txt --workdir DIR
    tools/judge_upgrade.py --image-sha256-of IMAGE.hex

INITIAL.json is what `ktsim --initial-summary` wrote as the line started,
SUMMARY.json what ktsim wrote at its end (or when sent SIGUSR1). The image
the flash must hold is given by the catalogue manifest the program was built
from (each controller is judged against the image for its hardware id), by
an Intel HEX file, or by its SHA-256 directly.

The flash digest ktsim reports covers the flash from the lowest to the
highest octet written since the erase, gaps as erased flash (0xFF); an image
is written without gaps, so the digest is that of the image's octets in
address order, which is what this script computes from the HEX file.

Settings are compared member by member, store to store, leaving out what an
upgrade changes on purpose: class 16 (the settle indicator), class 17
instance 1 member 51 (the commit command), the version members 3, 4 and 5 of
the identity (class 1 instance 1), and member 7 of class 3 (the unit's own
calibration, which the restore never writes back).

A backup file is the controller's "<model><serial>-31.cbi" (named from the
identity before the upgrade). A whole one holds, record by record, what a
clean backup of the controller's store before the upgrade reads: every
instance of every class but 16, in order, each member that can be read.

Exit status: 0 when every controller judged is verified (flash holds the
image, settings equal, no backup file left), 1 when one is not, 2 when the
input cannot be read. Standard library only: the soak (tools/soak.py) and
tools/demo.sh use it as it is.
"""

import argparse
import hashlib
import json
import os
import sys

ACTIVE_SET = 31
NEVER_BACKED_UP = 16
RECORD_BODY_MIN = 3
RECORD_BODY_MAX = 510
MAX_DATA_LENGTH = 501  # the longest reply a controller sends


class JudgeError(Exception):
    """Input that cannot be judged (a missing or malformed file)."""


# ------------------------------------------------------------------ image

def image_data_from_hex(path):
    """The image's octets in address order from an Intel HEX file, gaps as
    erased flash (0xFF), and its first address."""
    chunks = {}
    base = 0
    try:
        with open(path, "r") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise JudgeError("%s: %s" % (path, e.strerror))
    ended = False
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line:
            continue
        where = "%s:%d" % (path, number)
        if not line.startswith(":"):
            raise JudgeError("%s: not an Intel HEX record" % where)
        try:
            rec = bytes.fromhex(line[1:])
        except ValueError:
            raise JudgeError("%s: not hexadecimal" % where)
        if len(rec) < 5 or len(rec) != rec[0] + 5:
            raise JudgeError("%s: record length does not match its count" % where)
        if sum(rec) & 0xFF:
            raise JudgeError("%s: bad checksum" % where)
        count, offset, rtype, payload = rec[0], rec[1] << 8 | rec[2], rec[3], rec[4:4 + rec[0]]
        if rtype == 0x00:
            if count:
                chunks[base + offset] = payload
        elif rtype == 0x01:
            ended = True
            break
        elif rtype == 0x02:
            base = int.from_bytes(payload, "big") << 4
        elif rtype == 0x04:
            base = int.from_bytes(payload, "big") << 16
        elif rtype in (0x03, 0x05):
            pass
        else:
            raise JudgeError("%s: unknown record type 0x%02X" % (where, rtype))
    if not ended:
        raise JudgeError("%s: no end-of-file record" % path)
    if not chunks:
        raise JudgeError("%s: no data" % path)
    first = min(chunks)
    end = max(a + len(d) for a, d in chunks.items())
    data = bytearray(b"\xff" * (end - first))
    for address, payload in chunks.items():
        data[address - first:address - first + len(payload)] = payload
    return bytes(data), first


def image_sha256_of_hex(path):
    data, _ = image_data_from_hex(path)
    return hashlib.sha256(data).hexdigest()


def manifest_images(path):
    """{hardware id: SHA-256 of its image} from a catalogue manifest."""
    try:
        with open(path, "r") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise JudgeError("%s: %s" % (path, e.strerror))
    sections = []
    for line in lines:
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        if text == "[image]":
            sections.append({})
        elif "=" in text and sections:
            key, value = text.split("=", 1)
            sections[-1][key.strip()] = value.strip()
    images = {}
    for s in sections:
        if "hex" not in s or "hardware-id" not in s:
            raise JudgeError("%s: an [image] without hex or hardware-id" % path)
        hex_path = s["hex"]
        if not os.path.isabs(hex_path):
            hex_path = os.path.join(os.path.dirname(os.path.abspath(path)), hex_path)
        images.setdefault(int(s["hardware-id"], 0), image_sha256_of_hex(hex_path))
    if not images:
        raise JudgeError("%s: no [image] sections" % path)
    return images


# -------------------------------------------------------------- summaries

def load_summary(path):
    try:
        with open(path, "r") as f:
            return json.load(f)
    except OSError as e:
        raise JudgeError("%s: %s" % (path, e.strerror))
    except ValueError as e:
        raise JudgeError("%s: not JSON (%s)" % (path, e))


def controllers_by_name(summary):
    return {c["name"]: c for c in summary.get("controllers", [])}


def changed_on_purpose(cls, instance, member):
    """The members an upgrade changes on purpose: not compared."""
    if cls == 16:
        return True
    if cls == 17 and instance == 1 and member == 51:
        return True
    if cls == 1 and instance == 1 and member in (3, 4, 5):
        return True
    return cls == 3 and member == 7


def members(store):
    """{(class, instance, member): tagged hex} of a summary's store."""
    out = {}
    for c, instances in store.items():
        for i, ms in instances.items():
            for m, v in ms.items():
                out[(int(c), int(i), int(m))] = v.get("tagged", "")
    return out


def settings_differences(before, after):
    """What differs between two controllers' stores, leaving out what an
    upgrade changes on purpose: a list of texts, empty when equal."""
    a = members(before.get("store", {}))
    b = members(after.get("store", {}))
    out = []
    for key in sorted(set(a) | set(b)):
        if changed_on_purpose(*key):
            continue
        was, now = a.get(key), b.get(key)
        if was == now:
            continue
        name = "class %d instance %d member %d" % key
        if was is None:
            out.append("%s is new (%s)" % (name, now))
        elif now is None:
            out.append("%s is gone (was %s)" % (name, was))
        else:
            out.append("%s: %s, was %s" % (name, now, was))
    return out


# ---------------------------------------------------------------- backups

def file_prefix(model_number, serial_number):
    """The backup file's "<model><serial>", as ktflash makes it."""
    out = []
    for ch in model_number:
        u = ord(ch)
        out.append("_" if u < 0x20 or u > 0x7E or ch in '/\\:*?"<>|' else ch)
    text = "".join(out)
    while ".." in text:
        text = text.replace("..", "__", 1)
    serial = serial_number & 0xFFFFFFFF
    if serial >= 0x80000000:
        serial -= 0x100000000
    return text + str(serial)


def backup_file_name(controller):
    identity = controller["identity"]
    return "%s-%d.cbi" % (file_prefix(identity["model_number"], identity["serial_number"]), ACTIVE_SET)


def tagged_size(data, pos):
    """Octets the tagged value at data[pos] takes, or None."""
    if pos >= len(data):
        return None
    t = data[pos]
    fixed = {1: 2, 2: 2, 3: 3, 4: 3, 18: 3, 5: 5, 6: 5, 8: 5, 17: 5, 11: 1, 16: 1, 255: 1, 12: 4, 13: 4}
    if t in fixed:
        n = fixed[t]
    elif t in (7, 9, 10, 14, 15):
        if pos + 1 >= len(data):
            return None
        c = data[pos + 1]
        n = 2 + {7: c, 9: c, 10: c, 14: 4 * c, 15: 2 * c}[t]
    else:
        return None
    return n if pos + n <= len(data) else None


def read_backup(path):
    """The records of a backup file: [(class, instance, [(member, tagged
    hex)])]. Raises JudgeError saying where a file is not whole."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise JudgeError("%s: %s" % (path, e.strerror))
    records = []
    pos = 0
    while pos < len(data):
        if pos + 2 > len(data):
            raise JudgeError("ends inside the length of a record at offset %d" % pos)
        length = data[pos] | data[pos + 1] << 8
        if not RECORD_BODY_MIN <= length <= RECORD_BODY_MAX:
            raise JudgeError("a record of %d octets at offset %d" % (length, pos))
        body = data[pos + 2:pos + 2 + length]
        if len(body) < length:
            raise JudgeError("ends inside the record at offset %d" % pos)
        cls, instance, count = body[0], body[1], body[2]
        ms = []
        at = 3
        for _ in range(count):
            if at >= len(body):
                raise JudgeError("record at offset %d holds fewer members than it says" % pos)
            n = tagged_size(body, at + 1)
            if n is None:
                raise JudgeError("record at offset %d: member %d has no whole value" % (pos, body[at]))
            ms.append((body[at], body[at + 1:at + 1 + n].hex()))
            at += 1 + n
        if at != len(body):
            raise JudgeError("record at offset %d has octets after its last member" % pos)
        records.append((cls, instance, ms))
        pos += 2 + length
    return records


def live_tagged(controller, cls, instance, member, tagged):
    """The value a read gives for a member whose value the controller makes
    as it is read: the zone (class 17 member 1) is that of its address."""
    if cls == 17 and instance == 1 and member == 1:
        t = bytes.fromhex(tagged)
        width = {1: 1, 2: 1, 3: 2, 4: 2, 5: 4, 6: 4, 17: 4, 18: 2}.get(t[0]) if t else None
        if width:
            address = controller.get("address", 0)
            zone = address - 15 if address >= 16 else 0
            return (bytes([t[0]]) + zone.to_bytes(width, "big")).hex()
    return tagged


def clean_backup_records(controller):
    """The records a clean backup of this controller (as the summary shows
    it) holds: every instance of every class but 16, in order, with each
    member a read gives (not the write-only ones), as one reply carries."""
    records = []
    store = controller.get("store", {})
    for c in sorted(store, key=int):
        if int(c) == NEVER_BACKED_UP:
            continue
        for i in sorted(store[c], key=int):
            ms = []
            size = 5
            for m in sorted(store[c][i], key=int):
                tagged = store[c][i][m].get("tagged", "")
                if not tagged or tagged[:2] == "10":  # write-only
                    continue
                value = live_tagged(controller, int(c), int(i), int(m), tagged)
                if size + 1 + len(value) // 2 > MAX_DATA_LENGTH or len(ms) == 255:
                    break
                size += 1 + len(value) // 2
                ms.append((int(m), value))
            records.append((int(c), int(i), ms))
    return records


def backup_state(path, controller):
    """(whole, text): whether the backup file at `path` reads whole and holds
    what a clean backup of `controller` (before the upgrade) holds."""
    try:
        got = read_backup(path)
    except JudgeError as e:
        return False, "unreadable: %s" % e
    want = clean_backup_records(controller)
    if got == want:
        return True, "whole (%d records, as a clean backup)" % len(got)
    for k, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return False, "record %d (class %d instance %d) differs from a clean backup's" % (k, g[0], g[1])
    return False, "%d records where a clean backup holds %d" % (len(got), len(want))


# ---------------------------------------------------------------- verdict

class Verdict:
    def __init__(self, name):
        self.name = name
        self.flash_ok = False
        self.flash_text = ""
        self.settings = []  # differences
        self.backup_name = ""
        self.backup_left = False
        self.backup_whole = False
        self.backup_text = ""

    @property
    def verified(self):
        return self.flash_ok and not self.settings and not self.backup_left

    def line(self):
        parts = [self.flash_text]
        if self.settings:
            shown = "; ".join(self.settings[:4])
            more = len(self.settings) - 4
            parts.append("settings differ in %d member%s (%s%s)" % (
                len(self.settings), "" if len(self.settings) == 1 else "s", shown,
                "; %d more" % more if more > 0 else ""))
        else:
            parts.append("settings equal")
        if self.backup_left:
            parts.append("backup file %s left, %s" % (self.backup_name, self.backup_text))
        else:
            parts.append("no backup file left")
        return "%s: %s: %s" % (self.name, ", ".join(parts), "verified" if self.verified else "NOT verified")


def judge_controller(before, after, expected_sha256, workdir):
    v = Verdict(before["name"])
    flash = after.get("flash") or {}
    got = flash.get("sha256")
    if expected_sha256 is None:
        v.flash_text = "no image for hardware id %s" % before.get("hardware_id")
    elif got == expected_sha256:
        v.flash_ok = True
        v.flash_text = "flash holds the image"
    elif got is None:
        v.flash_text = "flash not written"
    else:
        v.flash_text = "flash differs from the image (%d blocks written since the erase)" % flash.get("blocks", 0)
    v.settings = settings_differences(before, after)
    v.backup_name = backup_file_name(before)
    path = os.path.join(workdir, v.backup_name)
    v.backup_left = os.path.exists(path)
    if v.backup_left:
        v.backup_whole, v.backup_text = backup_state(path, before)
    return v


def judge(before_summary, after_summary, workdir, image_sha256=None, images=None, names=None):
    """Verdicts for the controllers of `before_summary` (or those named)."""
    after = controllers_by_name(after_summary)
    verdicts = []
    for c in before_summary.get("controllers", []):
        if names and c["name"] not in names:
            continue
        if c["name"] not in after:
            raise JudgeError("controller %s is not in the summary after" % c["name"])
        sha = image_sha256 if image_sha256 else (images or {}).get(c.get("hardware_id"))
        verdicts.append(judge_controller(c, after[c["name"]], sha, workdir))
    return verdicts


def main(argv=None):
    p = argparse.ArgumentParser(description="Judge an upgrade against ktsim's summaries before and after it.")
    p.add_argument("--before", help="ktsim's --initial-summary file")
    p.add_argument("--after", help="ktsim's summary after the upgrade")
    p.add_argument("--workdir", default=".", help="ktflash's working directory (default: here)")
    image = p.add_mutually_exclusive_group()
    image.add_argument("--image-manifest", help="catalogue manifest the program was built from")
    image.add_argument("--image-hex", help="the image as an Intel HEX file")
    image.add_argument("--image-sha256", help="the SHA-256 of the image's octets")
    p.add_argument("--controller", action="append", help="judge only this controller (by its scenario name)")
    p.add_argument("--image-sha256-of", metavar="HEX", help="print the digest of an Intel HEX image and exit")
    a = p.parse_args(argv)
    try:
        if a.image_sha256_of:
            print(image_sha256_of_hex(a.image_sha256_of))
            return 0
        if not a.before or not a.after:
            p.error("--before and --after are needed")
        sha, images = None, None
        if a.image_manifest:
            images = manifest_images(a.image_manifest)
        elif a.image_hex:
            sha = image_sha256_of_hex(a.image_hex)
        elif a.image_sha256:
            sha = a.image_sha256.lower()
        else:
            p.error("name the image: --image-manifest, --image-hex or --image-sha256")
        verdicts = judge(load_summary(a.before), load_summary(a.after), a.workdir, sha, images, a.controller)
    except JudgeError as e:
        print("judge_upgrade: %s" % e, file=sys.stderr)
        return 2
    if not verdicts:
        print("judge_upgrade: no controller to judge", file=sys.stderr)
        return 2
    for v in verdicts:
        print(v.line())
    return 0 if all(v.verified for v in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
