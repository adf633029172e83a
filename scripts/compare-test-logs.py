#!/usr/bin/env python3
"""Compares the logs that two runs of the test suite left behind, to judge whether a change
kept every log record's text and the order of the records (a refactoring must).

    scripts/compare-test-logs.py [options] RUN_A RUN_B
    scripts/compare-test-logs.py --list RUN_A

RUN_A and RUN_B are build folders in which the 64-bit suite ran, each from a clean test-work:
    rm -rf build/test-work && mkdir build/test-work && (cd build && ctest -j4 --timeout 600)
or copies of such a test-work folder (a run kept before a change: `mv build/test-work
/somewhere/before`). Prints the logs found in only one run and a unified diff of each log whose
masked text differs; exit status 0 when every log compares equal, 1 when something differs.
Two runs of one tree compare equal (checked on this suite: eight runs, 940 logs each, every pair).

Options: --list (the logs of RUN_A with their keys), --context N (lines of context, default 3),
--max-lines N (lines of diff shown per log, default 60; 0: all), --keep-dumps (compare the bytes
of the engine's hex dumps too), --source-lines (mask the source line numbers that end the engine's
error records, for a change that moves code), --raw (no masks and no special treatment at all).

Logs: every regular file under test-work named "*.log" or "*.log.N" (zyb.log and its numbered
copies zyb.1.log ..., engine.log, the tests' helpers.log and install.log, pcscd/pcscd.log),
"completed_log_N.txt" (the engine log's completed files) and "card-events" (what the virtual
card received). Lock files, valgrind reports and the tests' data files are no logs.

Keys. A log is keyed by its path below test-work, with the parts that change from run to run
masked: three or more digits after "-" or "_" at the end of a folder name (the test process's
pid: "zyb-ZybLog-Rolls-12345", "ops-12345") become "<n>", six random letters and digits at the end
of a folder name (mkdtemp: "fuzz-Ab3xYz") "<tmp>". Logs that share a key (ops-<pid> folders of
several tests) are paired: equal texts first, then the most similar ones.

Masks, each for something that differs between two runs of the same code:
- "<time>": record time stamps "2026-12-17 14:00:11.123" (the core log's "<stamp> DEBUG ..." and
  the engine log's "<stamp>:<engine id>:..."), and times of day "14:00:11" (certificates, tools);
- "<build>", "<source>": the build folder (found as the path before "/test-work/" in the logs,
  so that a copied test-work still works) and the source folder (CMakeCache.txt, else the build
  folder's parent);
- "<n>", "<tmp>": pids and mkdtemp parts of folder names inside paths, as in the keys;
- "pid <pid>": numbers after "pid", "pid=" or "pid:";
- "<addr>": addresses ("ctx = 0x55d4...", 0x and six or more hex digits; also decimal numbers of
  twelve or more digits) - they move with address space randomisation;
- "<thread>": OpenSSL's error lines begin with the thread's id ("80C8611D8A7F0000:error:...");
- "<usec>": pcscd's log lines begin with the microseconds since its previous line;
- "SG<slot><serial>": the software token's serial number is random ("SG0B58EB765DA71");
- "<guid>": identifiers that zyb_get_guid makes at random;
- "<signature>": GOST signatures are randomised (the plug-in logs their first characters);
- "<pem ...>", "<der>", "<fingerprint>", "<value>": certificates, requests and keys that the
  tests generate afresh in every run (PEM blocks, base64 DER "MI...", SHA-1 fingerprints
  "45:81:0C:...", pkcs11-tool's public key values in helpers.log);
- "XX": the bytes of the engine's hex dumps (">>>Digest final MD" ... "<<<Digest final MD"):
  digests and keys of data that holds random keys or times (--keep-dumps keeps them).
Special treatment (the tables ORDER_FREE and LEFT_OUT below, with the reason for each):
- logs that processes or threads write at the same time, and pcscd's log of the card tests in
  the order CTest ran them, are compared as sorted lines;
- logs whose text depends on timing (where files roll over under many writers, how much a
  killed process wrote, which of racing processes generated a key) are left out;
- "off" events at the start and at the end of card-events: whether pcscd has powered the card
  off yet (a card it has just found, before the test's first connect; a card left idle after
  the test's last command, before the test ends) is a matter of timing. (An idle power-off in
  the middle of a test was not seen; it would show as a difference.)
- the lengths ("..._len: 277") in the logs of the X509Test tests (TEST_MASKS): their
  certificates carry ECDSA signatures, whose DER form is 70 to 72 bytes long at random.
"""

import argparse
import difflib
import os
import re
import sys

LOG_NAME = re.compile(r"(\.log(\.\d+)?$)|(^completed_log_\d+\.txt$)|(^card-events(\.txt)?$)")
NOT_LOG = re.compile(r"\.lock$")

# Folder-name parts that differ between runs.
PID_SUFFIX = re.compile(r"(?<=[-_])\d{3,}$")
TMP_SUFFIX = re.compile(r"(?<=[-_])[A-Za-z0-9]{6}$")


def mask_component(part, is_dir):
    if not is_dir:
        return part
    masked = PID_SUFFIX.sub("<n>", part)
    if masked == part and TMP_SUFFIX.search(part) and re.search(r"\d|[A-Z]", part[-6:]):
        masked = TMP_SUFFIX.sub("<tmp>", part)
    return masked


def key_of(rel):
    parts = rel.split(os.sep)
    return "/".join(mask_component(p, i < len(parts) - 1) for i, p in enumerate(parts))


class Masks:
    def __init__(self, build, source, keep_dumps=False, source_lines=False):
        self.rules = []
        if source_lines:
            # The engine's error records end with the source file and line that wrote them; code
            # that moves within a file changes the line, not the record.
            self.rules.append((re.compile(r"(:[\w.]+\.(?:cpp|c|h)):\d+$", re.M), r"\1:<line>"))
        for path, name in ((build, "<build>"), (source, "<source>")):
            if path:
                self.rules.append((re.compile(re.escape(path.rstrip("/"))), name))
        self.rules += [
            (re.compile(r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d(\.\d+)?"), "<time>"),
            (re.compile(r"(?<![\d:])\d\d:\d\d:\d\d(\.\d+)?(?![\d:])"), "<time>"),
            # Folder names with a pid or a mkdtemp part, as the keys mask them.
            (re.compile(r"(?<=/)([A-Za-z][\w.-]*?[-_])\d{3,}(?=/|\b)"), r"\1<n>"),
            (re.compile(r"(/tmp/[\w.]*?[-_.])[A-Za-z0-9]{6}\b"), r"\1<tmp>"),
            (re.compile(r"(?<=/)(fuzz-)[A-Za-z0-9]{6}\b"), r"\1<tmp>"),
            (re.compile(r"\b(pid[ =:]?\s*)\d+"), r"\1<pid>"),
            (re.compile(r"\bSG(\d+)[0-9A-F]{12}\b"), r"SG\1<serial>"),
            (re.compile(r"\b0x[0-9a-f]{6,}\b"), "<addr>"),
            (re.compile(r"^[0-9A-F]{16}(?=:error:)", re.M), "<thread>"),
            (re.compile(r"^\d{8}(?= \w+\.c:\d+:)", re.M), "<usec>"),
            (re.compile(r"(Signature:\t\d+ bytes, begins )\S+"), r"\1<signature>"),
            (re.compile(r"-----BEGIN ([A-Z ]+)-----\n[A-Za-z0-9+/=\n]*?-----END \1-----"), r"<pem \1>"),
            (re.compile(r"\b[0-9A-F]{2}(?::[0-9A-F]{2}){19}\b"), "<fingerprint>"),
            (re.compile(r"\bMI[A-Za-z0-9+/]{60,}={0,2}"), "<der>"),
            (re.compile(r"^(\s+(?:VALUE:\s+)?)[0-9a-f]{64}$", re.M), r"\1<value>"),
            (re.compile(r"(?<![\w.])\d{12,}(?![\w.])"), "<addr>"),
            (re.compile(r"\b[0-9A-Z]{8}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{12}\b"), "<guid>"),
        ]
        # The bytes of the engine's hex dumps (between ">>>title" and "<<<title").
        self.dump = re.compile(r"^(>>>.*\n)((?:[0-9A-F]{2}(?: [0-9A-F]{2})*\n)*)(?=<<<)", re.M)
        self.keep_dumps = keep_dumps

    def apply(self, text):
        for pattern, repl in self.rules:
            text = pattern.sub(repl, text)
        if not self.keep_dumps:
            text = self.dump.sub(lambda m: m.group(1) + re.sub(r"[0-9A-F]{2}", "XX", m.group(2)), text)
        return text


def find_logs(work):
    found = []
    for root, dirs, files in os.walk(work):
        dirs.sort()
        for name in sorted(files):
            if LOG_NAME.search(name) and not NOT_LOG.search(name):
                path = os.path.join(root, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    found.append(os.path.relpath(path, work))
    return found


def work_of(folder):
    folder = os.path.abspath(folder)
    if os.path.isdir(os.path.join(folder, "test-work")):
        return os.path.join(folder, "test-work")
    return folder  # a test-work folder itself, or a copy of one


def source_of(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return os.path.dirname(build)


def build_of(texts):
    """The build folder the run used: the most frequent path before "/test-work/" in the logs (a
    copied test-work folder still names its original place)."""
    counts = {}
    for text in texts:
        for m in re.finditer(r"(/[^\s'\"]*?)/test-work/", text):
            counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    return max(counts, key=counts.get) if counts else None


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", errors="backslashreplace")


# Logs whose records come from processes or threads that run at the same time (or from tests
# that CTest runs in an order of its own): compared as sorted lines.
ORDER_FREE = [
    (r"^pcscd/pcscd\.log$", "the card daemon's log of every card test, in the order CTest ran them"),
    (r"ScrivetProcesses\.(EverySpellingOfADirectorySharesOneLock|ProcessesPreparingOneNewDirectoryAllSucceed)/",
     "processes write one log at the same time"),
    (r"ScrivetProcesses\.ForkNeverWaitsAndKeepsTheRecordsOfBothProcesses/",
     "a process and its child write one log at the same time"),
    (r"ScrivetRotation\.QueuedRecordsAreWrittenOnceByTheProcessThatMadeThem/",
     "the parent's writer thread writes its queued records while its children write theirs"),
    (r"^zyb-ZybLog-LinesOfACallAreWrittenOnceAcrossAFork-",
     "the parent's writer thread writes its queued line while its child writes its own"),
    (r"^gostcard/KeyTransportTest\.TwoThreadsOnTwoInstances/", "two threads write one log"),
    (r"^guid-processes-<n>/", "processes write one log at the same time"),
]
# Logs whose text depends on timing: left out.
LEFT_OUT = [
    (r"ScrivetProcesses\.ManyProcessesLoseAndTearNoRecord/",
     "where the files roll over depends on how the writing processes interleave"),
    (r"ScrivetProcesses\.LogDeletedWhileProcessesWriteIsMadeAgain/",
     "how many records land before and after the deletion depends on timing"),
    (r"^ops-<n>/racer-logs-\d+/", "processes generate keys at the same time; which one wins varies"),
    (r"^ops-<n>/log_crash-kill/", "the process is killed at a moment that varies"),
]


# Masks for the logs of particular tests.
TEST_MASKS = [
    (r"^zyb-X509Test-", re.compile(r"(_len: )\d+"), r"\1<len>",
     "the test signs its certificates with ECDSA, whose DER signature is 70 to 72 bytes long"),
]

LEFT_OUT_SEEN = set()


def treatment(key):
    for pattern, _ in LEFT_OUT:
        if re.search(pattern, key):
            return "left out"
    for pattern, _ in ORDER_FREE:
        if re.search(pattern, key):
            return "sorted"
    return None


def collect(folder, raw, keep_dumps=False, source_lines=False):
    work = work_of(folder)
    if not os.path.isdir(work):
        sys.exit(f"{folder}: not a folder")
    texts = {rel: read_text(os.path.join(work, rel)) for rel in find_logs(work)}
    build = build_of(texts.values())
    masks = Masks(build, build and source_of(build), keep_dumps, source_lines)
    by_key = {}
    for rel, text in sorted(texts.items()):
        key = key_of(rel)
        how = None if raw else treatment(key)
        if how == "left out":
            LEFT_OUT_SEEN.add(key)
            continue
        if not raw:
            text = masks.apply(text)
            for pattern, mask, repl, _ in TEST_MASKS:
                if re.search(pattern, key):
                    text = mask.sub(repl, text)
            if how == "sorted":
                text = "\n".join(sorted(text.splitlines())) + "\n"
            if os.path.basename(rel).startswith("card-events"):
                # Whether pcscd has powered the card off yet (a card it has just found, or one
                # left idle after the test's last command) is a matter of timing.
                text = re.sub(r"\A(off\n)+", "", text)
                text = re.sub(r"(^off\n)+\Z", "", text, flags=re.M)
        by_key.setdefault(key, []).append((text, rel))
    return by_key


def pair_up(entries_a, entries_b):
    """Pairs the logs of one key (several when processes of one test share a folder name): equal
    texts first, then each remaining log of A with the most similar remaining log of B. Yields
    (a, b) with None for a log that has no partner."""
    rest_b = list(entries_b)
    rest_a = []
    for entry in entries_a:
        same = next((e for e in rest_b if e[0] == entry[0]), None)
        if same is not None:
            rest_b.remove(same)
            yield entry, same
        else:
            rest_a.append(entry)
    for entry in rest_a:
        if not rest_b:
            yield entry, None
            continue
        lines = entry[0].splitlines()
        best = max(rest_b, key=lambda e: difflib.SequenceMatcher(None, lines, e[0].splitlines()).quick_ratio())
        rest_b.remove(best)
        yield entry, best
    for entry in rest_b:
        yield None, entry


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_a", metavar="RUN_A")
    parser.add_argument("build_b", metavar="RUN_B", nargs="?")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--context", type=int, default=3)
    parser.add_argument("--max-lines", type=int, default=60)
    parser.add_argument("--keep-dumps", action="store_true")
    parser.add_argument("--raw", action="store_true")
    parser.add_argument("--source-lines", action="store_true")
    args = parser.parse_args()
    a = collect(args.build_a, args.raw, args.keep_dumps, args.source_lines)
    if args.list:
        for key, entries in sorted(a.items()):
            for _, rel in entries:
                print(f"{key}\t{rel}")
        return 0
    if args.build_b is None:
        parser.error("two build folders are needed")
    b = collect(args.build_b, args.raw, args.keep_dumps, args.source_lines)

    total = equal = 0
    for key in sorted(set(a) | set(b)):
        for x, y in pair_up(a.get(key, []), b.get(key, [])):
            total += 1
            if x is None:
                print(f"only in {args.build_b}: {key} ({y[1]})")
            elif y is None:
                print(f"only in {args.build_a}: {key} ({x[1]})")
            elif x[0] == y[0]:
                equal += 1
            else:
                diff = list(difflib.unified_diff(x[0].splitlines(), y[0].splitlines(), f"a/{x[1]}", f"b/{y[1]}",
                                                 lineterm="", n=args.context))
                shown = diff if args.max_lines == 0 else diff[:args.max_lines]
                print("\n".join(shown))
                if len(shown) < len(diff):
                    print(f"... ({len(diff) - len(shown)} more lines of diff)")
    print(f"{sum(map(len, a.values()))} logs in {args.build_a}, {sum(map(len, b.values()))} in {args.build_b}: "
          f"{equal} equal, {total - equal} differ or are missing ({len(LEFT_OUT_SEEN)} left out as timing-dependent)",
          file=sys.stderr)
    return 0 if equal == total else 1


if __name__ == "__main__":
    sys.exit(main())
