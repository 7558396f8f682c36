#!/usr/bin/env python3
"""tools/judge_upgrade.py: the image digest it expects, the settings it
compares, the backup files it reads, and its verdicts.

    python3 tests/tools/judge_upgrade_test.py [SHORT_IMAGE.hex]

The data directory holds a simulated controller's summary as ktsim wrote it
before an upgrade (before.json) and the backup file ktflash made of that
controller (TQ35210-61000004102117-31.cbi): what the judge takes for a clean
backup must be what the program writes.
"""

import copy
import hashlib
import io
import json
import os
import shutil
import sys
import tempfile
import unittest
from contextlib import redirect_stdout, redirect_stderr

sys.dont_write_bytecode = True  # nothing left beside the scripts
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "firmware", "tools"))

import judge_upgrade as judge  # noqa: E402
import make_test_image  # noqa: E402

DATA = os.path.join(HERE, "data")
BACKUP = "TQ35210-61000004102117-31.cbi"
SHIPPED_HEX = os.path.join(ROOT, "firmware", "images", "kt-line-tq-13.00.170-synthetic.hex")
SHORT_HEX = None  # the build's short test image, when given


def before_summary():
    with open(os.path.join(DATA, "before.json")) as f:
        return json.load(f)


def hex_record(address16, rtype, payload):
    body = bytes([len(payload), address16 >> 8 & 0xFF, address16 & 0xFF, rtype]) + payload
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper() + "\n"


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="judge-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path


class ImageDigest(Scratch):
    def test_the_hex_files_the_build_compiles_in_give_the_generators_octets(self):
        # The HEX parse and the generator's data are two ways to the same
        # octets: the digest ktsim reports after a whole upgrade.
        cases = [(SHIPPED_HEX, make_test_image.BLOCK_COUNT)]
        if SHORT_HEX:
            cases.append((SHORT_HEX, 60))
        for path, blocks in cases:
            with self.subTest(path=os.path.basename(path)):
                want = hashlib.sha256(make_test_image.image_data(blocks)).hexdigest()
                self.assertEqual(judge.image_sha256_of_hex(path), want)

    def test_the_manifest_names_the_image_of_each_hardware_id(self):
        self.write("a.hex", hex_record(0x3000, 0x00, b"\x01\x02") + hex_record(0, 0x01, b""))
        manifest = self.write("m.txt", "# two images\n[image]\nhex = a.hex\nhardware-id = 28\n\n"
                                       "[image]\nhex = a.hex\nhardware-id = 5\n")
        digest = hashlib.sha256(b"\x01\x02").hexdigest()
        self.assertEqual(judge.manifest_images(manifest), {28: digest, 5: digest})

    def test_records_in_any_order_and_a_gap_read_as_the_flash_holds_them(self):
        text = (hex_record(0, 0x04, b"\x08\x00") + hex_record(0x3004, 0x00, b"\xcc\xdd") +
                hex_record(0x3000, 0x00, b"\xaa\xbb") + hex_record(0, 0x05, b"\x08\x00\x30\x00") +
                hex_record(0, 0x01, b""))
        data, first = judge.image_data_from_hex(self.write("g.hex", text))
        self.assertEqual(first, 0x08003000)
        self.assertEqual(data, b"\xaa\xbb\xff\xff\xcc\xdd")

    def test_a_damaged_file_is_refused_with_its_place(self):
        good = hex_record(0x3000, 0x00, b"\x01\x02")
        cases = [
            ("bad checksum", good[:-3] + "00\n" + hex_record(0, 0x01, b""), "g.hex:1: bad checksum"),
            ("no end record", good, "no end-of-file record"),
            ("not a record", "hello\n", "g.hex:1: not an Intel HEX record"),
            ("cut short", good[:9] + "\n", "g.hex:1: record length"),
        ]
        for what, text, says in cases:
            with self.subTest(what):
                with self.assertRaises(judge.JudgeError) as e:
                    judge.image_sha256_of_hex(self.write("g.hex", text))
                self.assertIn(says, str(e.exception))


class Settings(unittest.TestCase):
    def test_only_what_an_upgrade_changes_on_purpose_is_left_out(self):
        before = before_summary()["controllers"][0]
        cases = [
            # (what, class, instance, member, new tagged or None to remove, differences)
            ("a setpoint", "3", "1", "1", "0116", 1),
            ("the calibration of instance 1", "3", "1", "7", "0800000000", 0),
            ("the calibration of instance 2", "3", "2", "7", "0800000000", 0),
            ("the settle indicator", "16", "1", "9", "070101", 0),
            ("the commit command", "17", "1", "51", "07016a", 0),
            ("another bus setting", "17", "1", "2", "0104", 1),
            ("the build", "1", "1", "5", "05000000aa", 0),
            ("the release", "1", "1", "3", "050000000e", 0),
            ("the serial number", "1", "1", "7", "0500000000", 1),
            ("the model number", "1", "1", "9", "0904585800", 1),
            ("member 3 of the identity class's instance 2", "1", "2", "3", "0101", 1),
            ("a member gone", "22", "1", "1", None, 1),
            ("a member new", "21", "1", "9", "0101", 1),
        ]
        self.assertEqual(judge.settings_differences(before, copy.deepcopy(before)), [])
        for what, c, i, m, tagged, count in cases:
            with self.subTest(what):
                after = copy.deepcopy(before)
                ms = after["store"].setdefault(c, {}).setdefault(i, {})
                if tagged is None:
                    del ms[m]
                else:
                    ms[m] = {"tagged": tagged}
                diff = judge.settings_differences(before, after)
                self.assertEqual(len(diff), count, diff)
                if count:
                    self.assertIn("class %s instance %s member %s" % (c, i, m), diff[0])


class Backups(Scratch):
    def test_the_programs_backup_of_a_controller_is_what_the_judge_calls_clean(self):
        before = before_summary()["controllers"][0]
        self.assertEqual(judge.backup_file_name(before), BACKUP)
        whole, text = judge.backup_state(os.path.join(DATA, BACKUP), before)
        self.assertTrue(whole, text)

    def test_a_backup_that_is_not_whole_or_not_the_controllers_says_where(self):
        before = before_summary()["controllers"][0]
        with open(os.path.join(DATA, BACKUP), "rb") as f:
            good = f.read()
        first_length = good[0] | good[1] << 8
        moved = copy.deepcopy(before)
        moved["address"] = 21  # its zone then reads 6
        cases = [
            ("empty", b"", before, "0 records where a clean backup holds 9"),
            ("one octet short", good[:-1], before, "unreadable: ends inside the record"),
            ("a length alone", good + b"\x05", before, "unreadable: ends inside the length"),
            ("a record too long", b"\xff\x01" + good, before, "unreadable: a record of 511 octets"),
            ("a record short of one record", good[2 + first_length:], before, "record 0 (class"),
            ("a value changed", good[:-1] + bytes([good[-1] ^ 1]), before, "differs from a clean backup"),
            ("the controller at another zone", good, moved, "(class 17 instance 1) differs"),
        ]
        for what, data, controller, says in cases:
            with self.subTest(what):
                whole, text = judge.backup_state(self.write(BACKUP, data), controller)
                self.assertFalse(whole)
                self.assertIn(says, text)

    def test_names_are_made_as_the_program_makes_them(self):
        cases = [
            ("TQ35210-6100000", 4102117, "TQ35210-61000004102117"),
            ("a/b\\c:d", 7, "a_b_c_d7"),
            ("x..y", 1, "x__y1"),
            ("TQ", 0xFFFFFFFF, "TQ-1"),
            ("T\x01Q\x7f", 5, "T_Q_5"),
        ]
        for model, serial, prefix in cases:
            with self.subTest(model=model):
                self.assertEqual(judge.file_prefix(model, serial), prefix)


class Verdicts(Scratch):
    def after(self, **changes):
        summary = before_summary()
        c = summary["controllers"][0]
        c["flash"] = {"sha256": "ab" * 32, "blocks": 60}
        c["store"]["1"]["1"]["5"] = {"tagged": "05000000aa"}  # the new build
        for key, value in changes.items():
            if key == "setpoint":
                c["store"]["3"]["1"]["1"] = {"tagged": value}
            else:
                c[key] = value
        return summary

    def test_each_of_flash_settings_and_backup_decides(self):
        cases = [
            ("all as it should be", {}, False, True, "flash holds the image, settings equal, no backup file left"),
            ("another flash", {"flash": {"sha256": "cd" * 32, "blocks": 60}}, False, False, "flash differs"),
            ("nothing written", {"flash": None}, False, False, "flash not written"),
            ("a setting lost", {"setpoint": "0100"}, False, False, "settings differ in 1 member"),
            ("a backup file left", {}, True, False, "backup file %s left, whole" % BACKUP),
        ]
        for what, changes, leave_backup, verified, says in cases:
            with self.subTest(what):
                workdir = tempfile.mkdtemp(dir=self.dir)
                if leave_backup:
                    shutil.copy(os.path.join(DATA, BACKUP), workdir)
                [v] = judge.judge(before_summary(), self.after(**changes), workdir, image_sha256="ab" * 32)
                self.assertEqual(v.verified, verified, v.line())
                self.assertIn(says, v.line())
                self.assertTrue(v.line().endswith("NOT verified") != verified, v.line())

    def test_the_command_says_so_in_its_exit_status(self):
        before = self.write("before.json", json.dumps(before_summary()))
        good = self.write("good.json", json.dumps(self.after()))
        lost = self.write("lost.json", json.dumps(self.after(setpoint="0100")))
        cases = [
            ("verified", ["--after", good, "--image-sha256", "AB" * 32], 0, "verified"),
            ("not verified", ["--after", lost, "--image-sha256", "ab" * 32], 1, "NOT verified"),
            ("no such summary", ["--after", "missing.json", "--image-sha256", "ab" * 32], 2, "missing.json"),
        ]
        for what, args, status, says in cases:
            with self.subTest(what):
                out, err = io.StringIO(), io.StringIO()
                with redirect_stdout(out), redirect_stderr(err):
                    got = judge.main(["--before", before, "--workdir", self.dir] + args)
                self.assertEqual(got, status, out.getvalue() + err.getvalue())
                self.assertIn(says, out.getvalue() + err.getvalue())


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].endswith(".hex"):
        SHORT_HEX = sys.argv.pop(1)
    unittest.main()
