#!/usr/bin/env python3
"""The soak's runs: complete default upgrades of one simulated controller on
ktsim's faulty line, each driven as a technician drives ktflash and judged
from ktsim's summaries and ktflash's working directory. Started by
tools/soak.sh, which builds the programs and, with --load, keeps the cores
busy; see there for what a soak does and how long it takes.

    tools/soak.py --build BUILD --work DIR [--interrupt] [--full] [--seed S] [--under-load] N

Each run has a directory of its own under DIR (run-001, ...): the scenario,
ktsim's command line, its output, its summaries (initial.json as the line
started, interrupted.json after an interruption, summary.json at the end),
its frame log, and ktflash's working directory (work/) with what the
terminal showed (terminal-*.out). They are kept.

A run is judged
  verified        the flash holds the image, the settings equal those before
                  (but for what an upgrade changes on purpose), no backup
                  file is left;
  failed cleanly  ktflash said what failed (its report's FAILED, or an error
                  before a prompt the technician gave up at), it ended with a
                  non-zero status, and the backup file is kept and whole (or
                  the settings were never lost, so nothing needs restoring);
  lost            anything else, a hang included.
After an interruption (--interrupt) every file under a backup's name must
read whole, as a clean backup of the controller does, and a backup file must
be there whenever the controller's settings are not (yet) back or it is not
in its application; the upgrade is then run again and judged as above.
"""

import argparse
import errno
import fcntl
import json
import os
import pty
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import judge_upgrade as judge  # noqa: E402

CONTROLLER = "Soak"
ADDRESS = 20
MODEL = "TQ35210-6100000"

# ktsim's controller timings for the short runs: ktflash's fixed pauses are
# a hundredth of theirs with KTFLASH_SIM_TIMING=fast, so the controller
# starts, restarts and settles quickly too.
SHORT_TIMING = {"loader_entry_ms": 300, "leave_ms": 300, "restart_ms": 300,
                "loader_reboot_ms": 300, "settle_ms": 200}

# Patience: a whole upgrade of the short image takes about 35 s (20 s of
# them the scan), of the whole image about 3 minutes plus the pauses.
LIMIT_SHORT_S = 300
LIMIT_FULL_S = 1200
# Prompts answered before the technician gives up (Ctrl+C).
PROMPT_ANSWERS = 3
# The question after a failed backup; answered with its default (no).
UNSAVED_PROMPT = "Program it anyway?"
# Scans made again when the controller is not in the table.
RESCANS = 2

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def plain(raw):
    """What the terminal showed, as lines of text (escape sequences out)."""
    text = ANSI.sub("", raw.decode("utf-8", "replace"))
    return text.replace("\r\n", "\n").replace("\r", "\n")


# ----------------------------------------------------------------- ktsim

class Line:
    """One ktsim line with one controller, for one run."""

    def __init__(self, ktsim, run_dir, scenario, seed, rates):
        self.run_dir = run_dir
        self.port_dir = tempfile.mkdtemp(prefix="ks", dir="/tmp")  # ktflash keeps 20 characters of a port
        self.port = os.path.join(self.port_dir, "t0")
        self.summary = os.path.join(run_dir, "summary.json")
        self.initial = os.path.join(run_dir, "initial.json")
        with open(os.path.join(run_dir, "scenario.json"), "w") as f:
            json.dump(scenario, f, indent=1)
        args = [ktsim, "--scenario", os.path.join(run_dir, "scenario.json"), "--baud", "38400",
                "--seed", str(seed), "--endpoint", self.port, "--summary", self.summary,
                "--initial-summary", self.initial, "--log", os.path.join(run_dir, "frames.log")]
        for name, rate in rates.items():
            args += ["--" + name, repr(rate)]
        with open(os.path.join(run_dir, "ktsim.cmd"), "w") as f:
            f.write(" ".join(args) + "\n")
        self.out = open(os.path.join(run_dir, "ktsim.out"), "wb")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(os.path.join(run_dir, "ktsim.out"), "rb") as f:
                if b"ktsim: ready" in f.read():
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("ktsim did not start: see %s" % os.path.join(run_dir, "ktsim.out"))

    def snapshot(self, name):
        """The summary as it is now (SIGUSR1), kept as `name`."""
        if os.path.exists(self.summary):
            os.remove(self.summary)
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not os.path.exists(self.summary):
            time.sleep(0.02)
        path = os.path.join(self.run_dir, name)
        os.replace(self.summary, path)
        return judge.load_summary(path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        shutil.rmtree(self.port_dir, ignore_errors=True)


# -------------------------------------------------------------- ktflash

class Session:
    """ktflash on a pseudo-terminal of its own, answered as a technician
    answers it: the port, the controller, and any key a prompt asks for (a
    few times, then Ctrl+C)."""

    def __init__(self, program, workdir, env, log):
        self.log = log
        self.raw = b""
        self.status = None  # ("exit", code) or ("signal", number)
        self.gave_up = ""
        self.signalled = False  # SIGINT sent by finish(stop_at=...)
        self.notes = []
        pid, fd = pty.fork()
        if pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
                os.chdir(workdir)
                os.execve(program, [program], env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.started = time.monotonic()

    def text(self):
        return plain(self.raw)

    def pump(self, timeout):
        """Reads what the program wrote within `timeout` s; False once it ended."""
        if self.status is not None:
            return False
        r, _, _ = select.select([self.fd], [], [], timeout)
        if r:
            try:
                data = os.read(self.fd, 65536)
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                data = b""
            self.raw += data
        self.reap()
        return self.status is None

    def reap(self):
        if self.status is not None:
            return
        pid, st = os.waitpid(self.pid, os.WNOHANG)
        if pid == 0:
            return
        # Whatever is still in the terminal.
        while True:
            try:
                r, _, _ = select.select([self.fd], [], [], 0.05)
                data = os.read(self.fd, 65536) if r else b""
            except OSError:
                data = b""
            if not data:
                break
            self.raw += data
        self.status = ("exit", os.WEXITSTATUS(st)) if os.WIFEXITED(st) else ("signal", os.WTERMSIG(st))

    def type(self, text):
        os.write(self.fd, text.encode())

    def wait_for(self, pattern, deadline, after=0):
        """Waits until the text from offset `after` holds `pattern`; its end, or -1."""
        return self.wait_for_any([pattern], deadline, after)[1]

    def choose_port(self, port, deadline):
        end = self.wait_for("Select a port: ", deadline)
        if end < 0:
            return "no port menu"
        name = os.path.basename(port)
        for line in self.text()[:end].split("\n"):
            m = re.match(r"\s*\[\s*(\d+)\] (.*?)\s*$", line)
            if m and m.group(2) == name:
                self.type(m.group(1) + "\n")
                return ""
        return "port %s not in the menu" % name

    def wait_for_any(self, patterns, deadline, after=0):
        """Waits for the first of `patterns` from offset `after`: (pattern,
        its end), or (None, -1) when the program ended or time ran out."""
        while True:
            t = self.text()
            found = sorted((t.find(p, after), p) for p in patterns if t.find(p, after) >= 0)
            if found:
                at, p = found[0]
                return p, at + len(p)
            if self.status is not None or time.monotonic() > deadline:
                return None, -1
            self.pump(0.2)

    def choose_controller(self, serial, deadline):
        """Picks the controller's row in the table: by its serial number, or
        the one row there is. A scan that did not find it is made again, as
        a technician would, a few times."""
        after = 0
        for scan in range(RESCANS + 1):
            prompt, end = self.wait_for_any(["Select: ", "Select an option: "], deadline, after)
            if prompt is None:
                return "no device table"
            table = self.text()[after:end]
            after = end
            if prompt == "Select an option: ":  # No Devices Found: [1] Rescan [2] Next Port [3] Quit
                if scan < RESCANS:
                    self.notes.append("no devices found, rescanned")
                    self.type("1\n")
                    continue
                self.type("3\n")
                return "no devices found in %d scans" % (RESCANS + 1)
            rows, rescan = [], None
            for line in table.split("\n"):
                m = re.match(r"\s*\[\s*(\d+)\]\s+\d+\s+.*\s(-?\d+)\s+\d\d\.\d\d\.\d\d", line)
                if m:
                    rows.append((m.group(1), int(m.group(2))))
                m = re.match(r"\s*\[\s*(\d+)\] Rescan\s*$", line)
                if m:
                    rescan = m.group(1)
            mine = [n for n, s in rows if s == serial]
            if mine:
                self.type(mine[-1] + "\n")
                return ""
            if len(rows) == 1:
                self.notes.append("chose the one row (serial %d not in the table)" % serial)
                self.type(rows[0][0] + "\n")
                return ""
            if scan < RESCANS and rescan:
                self.notes.append("controller not in the table, rescanned")
                self.type(rescan + "\n")
                continue
            self.type("%d\n" % (len(rows) + 5))  # no such choice: the dialogue ends
            return "controller not in the table in %d scans" % (RESCANS + 1)
        return "no device table"

    def finish(self, deadline, stop_at=None):
        """Answers prompts until the program ends or `deadline` passes (a
        hang). With `stop_at` (a time), sends SIGINT then and returns."""
        answered = {}
        seen = 0
        unsaved_seen = 0
        while self.status is None:
            now = time.monotonic()
            if stop_at is not None and now >= stop_at:
                os.kill(self.pid, signal.SIGINT)
                self.signalled = True
                return
            if now > deadline:
                return
            self.pump(0.1 if stop_at is None else min(0.1, max(0.0, stop_at - now)))
            t = self.text()
            # A controller whose settings could not be saved: the default
            # (not programmed), as a technician who keeps the settings answers.
            asked = t.find(UNSAVED_PROMPT, unsaved_seen)
            if asked >= 0:
                unsaved_seen = asked + 1
                time.sleep(0.2)
                self.type("\n")
                self.notes.append("not programmed: its settings were not saved")
                continue
            at = t.find("Press any key", seen)
            if at >= 0:
                seen = at + 1
                line = t[t.rfind("\n", 0, at) + 1:t.find("\n", at) if t.find("\n", at) >= 0 else len(t)]
                answered[line] = answered.get(line, 0) + 1
                if answered[line] > PROMPT_ANSWERS:
                    self.gave_up = line.strip()
                    self.type("\x03")  # the technician gives up: Ctrl+C
                else:
                    time.sleep(0.2)
                    self.type(" ")

    def end(self, timeout):
        """Waits for the end after a signal; the rest is a hang."""
        deadline = time.monotonic() + timeout
        while self.status is None and time.monotonic() < deadline:
            self.pump(0.1)

    def kill(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            self.end(10)

    def close(self):
        with open(self.log, "wb") as f:
            f.write(self.raw)
        try:
            os.close(self.fd)
        except OSError:
            pass

    def status_text(self):
        if self.status is None:
            return "still running"
        kind, n = self.status
        return "exit status %d" % n if kind == "exit" else "killed by %s" % signal.Signals(n).name

    def failed_status(self):
        return self.status is not None and self.status != ("exit", 0)

    def report(self):
        """The lines of the report ktflash printed at its end."""
        t = self.text()
        at = t.rfind("Upgrade report:")
        return t[at:].split("\n") if at >= 0 else []


# ----------------------------------------------------------------- plans

def fault_plan(index, seed, interrupt):
    """Which faults a run has. The first two runs have fixed sets, so that
    a soak of two covers them all; later runs draw them from their seed."""
    rng = random.Random(seed)
    plan = {"corrupt": rng.random() < 0.75, "drop_frames": rng.random() < 0.75,
            "drop_replies": rng.random() < 0.5, "delay": rng.random() < 0.5,
            "reboot": rng.random() < 0.5, "refuse": not interrupt and rng.random() < 0.2}
    if index == 1:
        plan.update(corrupt=True, drop_frames=True, drop_replies=True, delay=True, reboot=True, refuse=False)
    elif index == 2:
        plan.update(corrupt=True, drop_frames=True, refuse=not interrupt)
    plan["delay_ms"] = rng.randint(20, 400)
    plan["reboot_after"] = rng.randint(10, 50)
    # A member the restore writes back: its instance write is refused.
    plan["refused"] = rng.choice([(3, 1, 1), (3, 2, 3), (5, 1, 2), (21, 1, 2), (22, 1, 1)])
    # Late answers that meet the next question. Drawn last, so that a seed
    # draws the other faults as it always did.
    plan["late"] = rng.random() < 0.5
    if index == 1:
        plan["late"] = True
    return plan


def describe(plan, full):
    parts = []
    if plan["corrupt"]:
        parts.append("corrupt 1e-4")
    if plan["drop_frames"]:
        parts.append("drop-frames 0.02")
    if plan["drop_replies"]:
        parts.append("drop_replies 0.02")
    if plan["delay"]:
        parts.append("delay_rate 0.05 x %d ms" % plan["delay_ms"])
    if plan.get("late"):
        parts.append("late_replies 0.03")
    if plan["reboot"]:
        parts.append("reboot_after_block %d" % reboot_block(plan, full))
    if plan["refuse"]:
        parts.append("refuse_member %d/%d/%d" % plan["refused"])
    return ", ".join(parts) or "no faults"


def reboot_block(plan, full):
    # In the middle of the flash: of 60 blocks, or of 1850 for the whole image.
    return plan["reboot_after"] * (1850 // 60) if full else plan["reboot_after"]


def scenario_for(plan, serial, full):
    c = {"name": CONTROLLER, "address": ADDRESS,
         "identity": {"hardware_id": 28, "release": 13, "prototype": 0, "build": 160,
                      "serial_number": serial, "model_number": MODEL, "device_name": CONTROLLER},
         "after_upgrade": {"version": {"release": 13, "prototype": 0, "build": 170}}}
    if not full:
        c["timing"] = dict(SHORT_TIMING)
    faults = {}
    if plan["drop_replies"]:
        faults["drop_replies"] = 0.02
    if plan["delay"]:
        faults["delay_rate"] = 0.05
        faults["delay_ms"] = plan["delay_ms"]
    if plan.get("late"):
        faults["late_replies"] = 0.03
    if plan["reboot"]:
        faults["reboot_after_block"] = reboot_block(plan, full)
    if plan["refuse"]:
        cls, inst, member = plan["refused"]
        faults["refuse_member"] = {"class": cls, "instance": inst, "member": member}
    if faults:
        c["faults"] = faults
    return {"controllers": [c]}


def rates_for(plan):
    rates = {}
    if plan["corrupt"]:
        rates["corrupt"] = 1e-4
    if plan["drop_frames"]:
        rates["drop-frames"] = 0.02
    return rates


# --------------------------------------------------------------- verdicts

def said_what_failed(session):
    """ktflash said what failed: its report names a FAILED step or says not
    every controller ended as asked, or an error came before the prompt the
    technician gave up at."""
    report = "\n".join(session.report())
    if "FAILED" in report or "Not every controller ended as asked" in report:
        return True
    if session.gave_up:
        t = session.text()
        before = t[:t.rfind(session.gave_up)] if session.gave_up in t else t
        return any(w in before for w in ("Error", "FAILED", "Failed", "could not", "cannot"))
    return False


def named_the_backup(session, name):
    return name in session.text()


def classify(session, before, after, workdir, image_sha256):
    """(verdict, reasons) of one upgrade."""
    [v] = judge.judge(before, after, workdir, image_sha256=image_sha256, names=[CONTROLLER])
    facts = [v.line().split(": ", 1)[1].rsplit(": ", 1)[0]]
    if session.status is None:
        return "lost", ["ktflash hung (killed after the time limit)"] + facts
    if session.gave_up:
        facts.append("gave up at the prompt %r" % session.gave_up)
    facts.append("ktflash: " + session.status_text())
    if v.verified:
        if session.failed_status():
            facts.append("but it said the upgrade failed")
        return "verified", facts
    if not session.failed_status():
        return "lost", ["ktflash ended with status 0 but the upgrade is not verified"] + facts
    if not said_what_failed(session):
        return "lost", ["ktflash did not say what failed"] + facts
    if v.backup_left:
        if not v.backup_whole:
            return "lost", ["the backup file is not whole"] + facts
        if not session.gave_up and not named_the_backup(session, v.backup_name):
            return "lost", ["ktflash kept the backup file without naming it"] + facts
        return "failed cleanly", facts
    if not v.settings:
        return "failed cleanly", facts + ["nothing to restore"]
    return "lost", ["the settings are lost and no backup file is left"] + facts


def check_interruption(before, snapshot, workdir):
    """What is wrong in the working directory after an interruption: files
    under a backup's name that are not whole, and a backup file gone while
    the controller still needs it."""
    problems = []
    ctl = judge.controllers_by_name(before)[CONTROLLER]
    now = judge.controllers_by_name(snapshot)[CONTROLLER]
    name = judge.backup_file_name(ctl)
    for f in sorted(os.listdir(workdir)):
        if f.endswith("-31.cbi"):
            whole, text = judge.backup_state(os.path.join(workdir, f), ctl)
            if not whole:
                problems.append("%s is %s" % (f, text))
    needed = judge.settings_differences(ctl, now) or now.get("mode") != "application"
    if needed and not os.path.exists(os.path.join(workdir, name)):
        why = "its settings are not back" if judge.settings_differences(ctl, now) else \
            "it is in mode %s" % now.get("mode")
        problems.append("no backup file %s while the controller needs it (%s)" % (name, why))
    state = "controller %s at %s" % (now.get("mode"), now.get("address"))
    if judge.settings_differences(ctl, now):
        state += ", settings not back"
    return problems, state


def stage_of(text):
    """Where an interrupted upgrade was, from what the terminal showed last."""
    stages = [("Restoring Device Settings", "restore"), ("Programming:", "programming"),
              ("Backing up Device Settings", "backup"), ("ZONE:", "start")]
    best, at = "scan", -1
    for key, name in stages:
        k = text.rfind(key)
        if k > at:
            best, at = name, k
    if "Upgrade report:" in text:
        best = "report"
    return best


# -------------------------------------------------------------------- run

class Soak:
    def __init__(self, a):
        self.a = a
        build = os.path.abspath(a.build)
        self.ktsim = os.path.join(build, "sim", "ktsim")
        if a.full:
            self.program = os.path.join(build, "app", "ktflash")
            manifest = a.manifest
        else:
            self.program = os.path.join(build, "tests", "app", "ktflash_short")
            manifest = os.path.join(build, "tests", "app", "short-image", "short.txt")
        for p in (self.ktsim, self.program, manifest):
            if not os.path.exists(p):
                raise SystemExit("soak: %s is missing: build it first (tools/soak.sh does)" % p)
        self.image_sha256 = judge.manifest_images(manifest)[28]
        self.limit = LIMIT_FULL_S if a.full else LIMIT_SHORT_S
        # How long an upgrade takes from its start (the controller chosen):
        # the median of the whole ones seen so far, a guess before the first.
        self.spans = []
        self.guess = 150.0 if a.full else 15.0
        self.counts = {"verified": 0, "failed cleanly": 0, "lost": 0}
        self.interrupted = 0  # runs whose first dialogue got its SIGINT

    def env(self, run_dir, port):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KTFLASH_")}
        env.update({"KTFLASH_PORTS": port, "KTFLASH_STATE_DIR": os.path.join(run_dir, "state"),
                    "LANG": "C", "LC_ALL": "C", "TERM": "xterm"})
        if not self.a.full:
            env["KTFLASH_SIM_TIMING"] = "fast"
        return env

    def session(self, run_dir, line, name):
        s = Session(self.program, os.path.join(run_dir, "work"), self.env(run_dir, line.port),
                    os.path.join(run_dir, "terminal-%s.out" % name))
        return s

    def upgrade(self, run_dir, line, serial, name, interrupt_after=None):
        """One whole dialogue; with `interrupt_after` (s), SIGINT that long
        after the controller's upgrade started."""
        s = self.session(run_dir, line, name)
        deadline = time.monotonic() + self.limit
        try:
            problem = s.choose_port(line.port, deadline) or s.choose_controller(serial, deadline)
            if problem:
                s.notes.append(problem)
                s.finish(min(deadline, time.monotonic() + 30))
            else:
                start = s.wait_for("ZONE:", deadline)
                begun = time.monotonic()
                if interrupt_after is not None and start >= 0:
                    s.finish(deadline, stop_at=begun + interrupt_after)
                    s.end(20)
                else:
                    s.finish(deadline)
                    if s.status is not None and start >= 0 and "Upgrade report:" in s.text():
                        self.spans.append(time.monotonic() - begun)
            if s.status is None:
                s.kill()
                s.status = None  # judged as a hang
        finally:
            s.close()
        return s

    def run(self, index):
        a = self.a
        seed = a.seed + index
        run_dir = os.path.join(a.work, "run-%03d" % index)
        os.makedirs(os.path.join(run_dir, "work"))
        plan = fault_plan(index, seed, a.interrupt)
        serial = 4100000 + index
        started = time.monotonic()
        line = Line(self.ktsim, run_dir, scenario_for(plan, serial, a.full), seed, rates_for(plan))
        extra = []
        try:
            before = judge.load_summary(line.initial)
            workdir = os.path.join(run_dir, "work")
            problems = []
            if a.interrupt:
                span = sorted(self.spans)[len(self.spans) // 2] if self.spans else self.guess
                delay = random.Random(seed * 7919).uniform(0.0, span)
                first = self.upgrade(run_dir, line, serial, "interrupted", interrupt_after=delay)
                stage = stage_of(first.text())
                if first.status is None:
                    problems.append("ktflash hung after SIGINT")
                time.sleep(1.5)  # a controller between modes settles in one
                snapshot = line.snapshot("interrupted.json")
                found, state = check_interruption(before, snapshot, workdir)
                problems += found
                left = [f for f in os.listdir(workdir) if f.endswith(".part")]
                if left:
                    state += ", partial file %s left (never restored from)" % ", ".join(left)
                if first.signalled:
                    self.interrupted += 1
                    extra.append("SIGINT %.1f s into the upgrade (%s; %s; %s)" % (
                        delay, stage, first.status_text(), state))
                else:
                    # The dialogue ended before the chosen moment (no
                    # controller found, or the upgrade was quicker): the rerun
                    # is then just one more upgrade.
                    why = "; ".join(first.notes) or "the dialogue ended before %.1f s" % delay
                    extra.append("no SIGINT sent (%s; %s; %s)" % (why, first.status_text(), state))
            final = self.upgrade(run_dir, line, serial, "upgrade" if not a.interrupt else "rerun")
        finally:
            line.stop()
        after = judge.load_summary(line.summary)
        verdict, facts = classify(final, before, after, workdir, self.image_sha256)
        if problems:
            verdict, facts = "lost", problems + facts
        self.counts[verdict] += 1
        took = time.monotonic() - started
        what = "rerun " if a.interrupt else ""
        print("run %03d seed %d [%s] %.0f s: %s%s%s" % (
            index, seed, describe(plan, a.full), took, "; ".join(extra) + "; " if extra else "", what,
            verdict.upper() if verdict == "lost" else verdict) + " (" + "; ".join(facts + final.notes) + ")",
            flush=True)
        with open(os.path.join(run_dir, "verdict.txt"), "w") as f:
            f.write("%s\n%s\n" % (verdict, "\n".join(extra + facts + final.notes)))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("count", type=int)
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--interrupt", action="store_true")
    p.add_argument("--full", action="store_true")
    p.add_argument("--manifest", help="the catalogue manifest the build used (with --full)")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--under-load", action="store_true", help="say so in the output")
    a = p.parse_args()
    if a.seed is None:
        a.seed = int(time.time()) % 100000 * 1000
    if a.full and not a.manifest:
        p.error("--full needs --manifest")
    os.makedirs(a.work, exist_ok=True)
    soak = Soak(a)
    mode = "interrupted and rerun " if a.interrupt else ""
    print("soak: %d %supgrades of %s, %s%s; seed %d; logs in %s" % (
        a.count, mode, os.path.basename(soak.program),
        "real timings" if a.full else "KTFLASH_SIM_TIMING=fast and short controller timings",
        ", both cores kept busy" if a.under_load else "", a.seed, a.work), flush=True)
    for i in range(1, a.count + 1):
        try:
            soak.run(i)
        except Exception as e:  # a run that could not even be set up is lost too
            soak.counts["lost"] += 1
            print("run %03d: LOST (the soak could not run it: %s)" % (i, e), flush=True)
    c = soak.counts
    print("soak: logs in %s" % a.work)
    if a.interrupt:
        print("soak: SIGINT sent in %d of %d runs (in the others the dialogue ended first)" % (
            soak.interrupted, a.count))
    print("soak: %d upgrades, %d verified, %d failed cleanly, %d lost" % (
        a.count, c["verified"], c["failed cleanly"], c["lost"]), flush=True)
    return 1 if c["lost"] else 0


if __name__ == "__main__":
    sys.exit(main())
