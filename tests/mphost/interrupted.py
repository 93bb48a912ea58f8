#!/usr/bin/env python3
"""mphost interrupted at several moments of a run: it must end its children,
leave no folder and no process, say in its last line that it was
interrupted, write reports that parse, and exit with the signal's code. A
run killed outright leaves folders that the next run removes, saying so.

    interrupted.py --mphost PROGRAM --library LIBRARY --work FOLDER
                   [--wine-run SCRIPT]

The moments are counted in the run's own result lines, never in time, so
that a busy machine interrupts at the same moments. Under Wine (--wine-run)
a SIGINT is the console's Ctrl+C, and a SIGTERM ends the program outright
(Wine acts on it, not the program), as SIGKILL does natively; the run has a
Wine prefix of its own, so that its temporary folder is this test's alone.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree

CLOSING = re.compile(r"^interrupted by (.+) after [0-9.]+ s: (\d+) passed, (\d+) failed, (\d+) not run$")
PLAY_CLOSING = re.compile(r"^.*long[.]mps: interrupted by (SIGINT [(]Ctrl[+]C[)]|Ctrl[+]C) (during|after) \S")
# A run long enough to be interrupted on any machine.
LONG_RUN = ["--cycles", "2000", "--rounds", "2000000"]

failures = []


def fail(case, why):
    failures.append(f"{case}: {why}")


class Run:
    """mphost started with its output read line by line as it comes."""

    def __init__(self, command, env):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                        text=True, errors="replace")
        self.lines = []
        self.seen = threading.Condition()
        self.errors = ""
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.error_reader = threading.Thread(target=self.read_errors, daemon=True)
        self.error_reader.start()

    def read(self):
        for line in self.process.stdout:
            with self.seen:
                self.lines.append(line.rstrip("\n"))
                self.seen.notify_all()
        with self.seen:
            self.seen.notify_all()

    def read_errors(self):
        self.errors = self.process.stderr.read()

    def wait_for(self, pattern, count):
        """Until `count` lines match, or the run ends; whether they came."""
        matching = re.compile(pattern)
        deadline = time.monotonic() + 600  # a bound for a broken build only
        with self.seen:
            while time.monotonic() < deadline:
                if sum(1 for line in self.lines if matching.search(line)) >= count:
                    return True
                if self.process.poll() is not None and not self.reader.is_alive():
                    return False
                self.seen.wait(0.1)
        return False

    def end(self):
        code = self.process.wait(timeout=600)
        self.reader.join()
        self.error_reader.join()
        return code


def mphost_processes(marker):
    """The processes whose environment holds `marker`: mphost's, its
    children's and what they started (under Wine, of those its server
    started, only mphost's)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if marker.encode() in environ.read():
                    with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                        words = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
                    if "WINEPREFIX" not in marker or "mphost.exe" in words:
                        found.append((int(entry), words))
        except OSError:
            continue
    return found


def left_in(temp):
    return sorted(name for name in os.listdir(temp) if name.startswith("mphost-"))


def the_parent(run, wine, marker):
    """The process to signal: mphost itself (under Wine the program, not the
    script that starts it, and only this test's: its environment holds
    `marker`)."""
    if not wine:
        return run.process.pid
    for pid, words in mphost_processes(marker):
        if "--child-channel" not in words and "wine-run" not in words:
            return pid
    return None


def check_reports(case, work, cause):
    try:
        with open(os.path.join(work, "report.json"), encoding="utf-8") as file:
            report = json.load(file)
    except (OSError, ValueError) as error:
        fail(case, f"the JSON report does not parse: {error}")
        return
    if report.get("interrupted") != cause:
        fail(case, f"the JSON report's interrupted is {report.get('interrupted')!r}, not {cause!r}")
    checks = [check for library in report["libraries"] for check in library["checks"]]
    not_run = [check for check in checks if check["status"] == "not-run"]
    if len(not_run) != report["not_run"] or not not_run:
        fail(case, f"{len(not_run)} checks of the status not-run, the report counts {report['not_run']}")
    try:
        suites = ElementTree.parse(os.path.join(work, "report.xml")).getroot()
    except (OSError, ElementTree.ParseError) as error:
        fail(case, f"the JUnit report does not parse: {error}")
        return
    said = [p.get("value") for p in suites.iter("property") if p.get("name") == "interrupted"]
    skipped = [s for s in suites.iter("skipped") if s.get("type") == "not-run"]
    if said != [cause] or len(skipped) != len(not_run):
        fail(case, f"the JUnit report says interrupted {said}, {len(skipped)} cases not run")


def interrupt(case, options, env, command, wait, signals, code, reports, marker, temp):
    print(case, flush=True)
    for name in ("report.json", "report.xml"):
        if os.path.exists(os.path.join(options.work, name)):
            os.remove(os.path.join(options.work, name))
    run = Run(command, env)
    pattern, count = wait
    if not run.wait_for(pattern, count):
        run.end()
        fail(case, f"the run ended before {count} lines matched {pattern!r}")
        return
    parent = the_parent(run, options.wine_run is not None, marker)
    for number in signals:
        os.kill(parent, number)
    exit_code = run.end()
    if exit_code != code:
        fail(case, f"exit code {exit_code}, not {code} (stderr: {run.errors.strip()[-300:]!r})")
    closing = (PLAY_CLOSING if "play" in command else CLOSING).match(run.lines[-1]) if run.lines else None
    if len(signals) > 1:
        pass  # the second ends it at once: whether the closing line came first is the race of the two
    elif closing is None:
        fail(case, f"the last line is {run.lines[-1:]!r}, not one that says it was interrupted")
    elif reports:
        check_reports(case, options.work, closing.group(1))
    time.sleep(0.5 if options.wine_run else 0)  # a Wine process's end reaches the server after its exit code
    if left_in(temp):
        fail(case, f"left {left_in(temp)} in the temporary folder")
    if mphost_processes(marker):
        fail(case, f"left the processes {mphost_processes(marker)}")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--mphost", "--library", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--wine-run")
    options = parser.parse_args()
    wine = options.wine_run is not None
    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    env = dict(os.environ)
    if wine:
        prefix = os.path.join(options.work, "..", os.path.basename(options.work) + "-wine-prefix")
        env["MP_WINEPREFIX"] = os.path.abspath(prefix)
        marker = "WINEPREFIX=" + os.path.abspath(prefix)
        temp = os.path.join(os.path.abspath(prefix), "drive_c", "users", os.environ.get("USER", "root"), "Temp")
        start = [options.wine_run, options.mphost]
        # The prefix made, and its temporary folder with it.
        subprocess.run(start + ["--version"], env=env, stdout=subprocess.DEVNULL, check=True)
        os.makedirs(temp, exist_ok=True)
    else:
        temp = os.path.join(options.work, "temp")
        os.makedirs(temp)
        env["TMPDIR"] = temp
        marker = "TMPDIR=" + temp
        start = [options.mphost]
    validate = start + ["validate", options.library] + LONG_RUN
    reports = ["--report", os.path.join(options.work, "report.json"), "--junit",
               os.path.join(options.work, "report.xml")]
    # A session far longer than the moment it is interrupted at.
    session = os.path.join(options.work, "long.mps")
    with open(session, "w", encoding="utf-8") as script:
        script.write('create a "My OLK TxMemory"\n' + 'set a liveText "a text"\n' * 100000 + "release a\n")
    play = start + ["play", session, "--library", options.library]
    results = r"^(pass|FAIL|CRASH|TIMEOUT|skip) "
    sigint = 130
    # case, command, the lines to wait for (a pattern, how many), the
    # signals, the exit code, whether it writes reports
    cases = [
        ("SIGINT at the first result", validate + reports, (results, 1), [signal.SIGINT], sigint, True),
        ("SIGINT at the 30th result", validate + reports, (results, 30), [signal.SIGINT], sigint, True),
        ("SIGINT twice at the 10th result", validate, (results, 10), [signal.SIGINT, signal.SIGINT], sigint, False),
        ("SIGINT in play at the 20th call", play, (r"^a +", 20), [signal.SIGINT], sigint, False),
    ]
    if not wine:
        cases += [
            ("SIGTERM at the first result", validate + reports, (results, 1), [signal.SIGTERM], 143, True),
            ("SIGTERM at the 30th result", validate + reports, (results, 30), [signal.SIGTERM], 143, True),
            ("SIGHUP at the 10th result", validate, (results, 10), [signal.SIGHUP], 129, False),
            ("SIGINT in mphost's own process", validate + ["--in-process"] + reports, (results, 10), [signal.SIGINT],
             sigint, True),
        ]
    for case, command, wait, signals, code, writes in cases:
        interrupt(case, options, env, command, wait, signals, code, writes, marker, temp)

    # Killed outright: the next run removes what it left, in one line.
    print("killed outright", flush=True)
    outright = signal.SIGTERM if wine else signal.SIGKILL
    run = Run(validate, env)
    if run.wait_for(results, 10):
        # Killed while it has children, whose folders it then cannot remove.
        while not left_in(temp) and run.process.poll() is None:
            time.sleep(0.01)
        os.kill(the_parent(run, wine, marker), outright)
    run.end()
    time.sleep(1)
    left = left_in(temp)
    after = subprocess.run(start + ["validate", options.library, "--only", "entry.exported"], env=env,
                           capture_output=True, text=True, errors="replace")
    said = re.search(r"^mphost: removed (\d+) folders? left in .* by mphost runs that are no longer running "
                     r"\(mphost-\d+-\d+", after.stderr, re.M)
    if not left:
        fail("killed outright", "the run left no folder to remove: nothing was tested")
    elif said is None or int(said.group(1)) != len(left):
        fail("killed outright", f"{len(left)} folders left, the next run said {after.stderr.strip()!r}")
    if left_in(temp):
        fail("killed outright", f"the next run left {left_in(temp)}")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
