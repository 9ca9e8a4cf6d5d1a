#!/usr/bin/env python3
"""Put single-line faults into a copy of the tree, one at a time, and see
whether the unit tests notice.

Run by hand, not in CI: each fault rebuilds the targets it needs in a scratch
copy of the tree with a build directory of its own (kept between runs, so the
builds are incremental), runs the named ctest tests, and prints "caught" or
"survived". The scratch copy is restored after every fault; the working tree
is never touched.

    tools/mutants.py                    # every row, on the committed HEAD
    tools/mutants.py -k engine/         # rows whose file or name has this text
    tools/mutants.py --list             # the table only
    tools/mutants.py --baseline -k tuner  # first check the tests pass unchanged

A row is (file, exact text, replacement, ninja targets, ctest regex, what a
user would suffer). The text must occur exactly once in the file; a row whose
text is missing (the code moved on) is reported, not guessed at.
"""

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import time

Row = collections.namedtuple("Row", "file text replacement targets tests harm")


def row(file, text, replacement, targets, tests, harm):
    return Row(file, text, replacement, targets.split(), tests, harm)


SCHED = ("scheduler_test", "scheduler_test\\.")
WORKER = ("recording_worker_test", "worker_test\\.")
TUNER = ("tuner_stream_test", "TunerStream\\.")
CLOUD = ("cloud_client_test", "cloud_test\\.")
MULTI = ("multistorage_test", "multistorage_test\\.")
EVENT = ("recording_event_test", "recording_event")
LINEUP = ("lineup_test", "Lineup")
CHANNEL = ("live_channel_test", "live_channel_test\\.")
CLIENT = ("live_client_test", "live_client_test\\.")
PLAY = ("play_test", "Play")
LIVE = ("live_stream_test", "live_stream")

# Faults found by an outside review that every test let through at the time.
REVIEW = [
    row("src/cloud/event_download.cpp",
        "    if (cloud->events) event_list_refresh_begin(cloud->events->events);\n", "",
        *CLOUD, "a programme cancelled in the cloud is recorded all the same"),
    row("src/engine/scheduler.cpp",
        "return listed->record_end_time > added->record_end_time ? 1 : 0;", "return 0;",
        *SCHED, "a shorter recording behind a longer one runs past its end"),
    row("src/engine/scheduler.cpp",
        "if (!space.can_share_stream && space.free_streams == 0) {", "if (space.free_streams == 0) {",
        *SCHED, "a second recording of a channel being recorded is refused when all tuners are busy"),
    row("src/engine/recording_worker.cpp",
        "  case worker_state::checking_other_storage:\n  case worker_state::start:",
        "  case worker_state::start:",
        "recording_worker_test scheduler_test", "worker_test\\.|scheduler_test\\.",
        "space figures sent to other engines are wrong, so two engines may both admit"),
    row("src/cloud/recorded_sync.cpp",
        "  if (timer_is_set(&cloud->sync_timer)) return;\n"
        "  timer_set_jitter(&cloud->sync_timer, cloud_sync_later_ms",
        "  timer_set_jitter(&cloud->sync_timer, cloud_sync_later_ms",
        *CLOUD, "a busy library postpones the recorded sync for ever"),
    row("src/engine/tuner_stream.cpp",
        "    s->state = tuner_stream_state::reconnecting;\n    s->device_id = 0;\n",
        "    s->state = tuner_stream_state::reconnecting;\n",
        *TUNER, "a dropped stream is retried on the wrong tuner"),
    row("src/engine/tuner_stream.cpp",
        "    webclient_request_set_timeout(request, webclient_no_timeout);\n", "",
        *TUNER, "every recording longer than 30 s is cut, reconnected and marked partial"),
    row("src/engine/tuner_stream.cpp",
        "      recording_worker_data(second, s->file_type, s->offset, copy);\n", "",
        *TUNER, "the overlapping recording is empty"),
    row("src/engine/discover_client.cpp",
        "if (address_is_zero(destination) || value == 0 || value == 0xFFFFFFFF) return EINVAL;",
        "if (address_is_zero(destination)) return EINVAL;",
        "discover_client_test", "DiscoverClient\\.",
        "broadcasts go to the zero and all-ones directed broadcast addresses"),
    row("src/net/x509.cpp",
        "if (dates && !x509_valid_at(issuer, now)) return false;",
        "if (false && dates && !x509_valid_at(issuer, now)) return false;",
        "x509_test", "X509Test\\.", "an expired intermediate or anchor is accepted"),
]

# Faults of a pass over the engine, cloud, live and streaming code: one per
# decision a user would feel.
PASS = []

TABLE = REVIEW + PASS


def run(command, cwd, log, timeout):
    env = dict(os.environ)
    env.setdefault("CCACHE_BASEDIR", cwd if not cwd.endswith("/build") else os.path.dirname(cwd))
    with open(log, "ab") as out:
        out.write(("\n$ " + " ".join(command) + "\n").encode())
        out.flush()
        try:
            return subprocess.run(["nice", "-n", "10"] + command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout, env=env).returncode
        except subprocess.TimeoutExpired:
            out.write(b"\n(timed out)\n")
            return -1


def sync_tree(repo, rev, scratch):
    """Bring the scratch copy to `rev` of `repo`, rewriting only the files
    that differ, so the build there stays incremental."""
    with tempfile.TemporaryDirectory(prefix="qv-mutants-export-") as export:
        archive = subprocess.run(["git", "-C", repo, "archive", rev], check=True, stdout=subprocess.PIPE).stdout
        subprocess.run(["tar", "-x", "-C", export], input=archive, check=True)
        changed = 0
        for folder, _, files in os.walk(export):
            for name in files:
                source = os.path.join(folder, name)
                target = os.path.join(scratch, os.path.relpath(source, export))
                with open(source, "rb") as f:
                    data = f.read()
                try:
                    with open(target, "rb") as f:
                        if f.read() == data:
                            continue
                except FileNotFoundError:
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy2(source, target)
                changed += 1
    return changed


def configure(scratch, build, log):
    if os.path.exists(os.path.join(build, "build.ninja")):
        return True
    env_launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    command = ["cmake", "-S", scratch, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
               "-DQV_WERROR=ON"] + (env_launcher if shutil.which("ccache") else [])
    return run(command, scratch, log, 600) == 0


def build_and_test(build, targets, tests, log, jobs):
    if run(["ninja", "-C", build, "-j", str(jobs)] + targets, build, log, 1800) != 0:
        return "build failed"
    code = run(["ctest", "--test-dir", build, "-R", tests, "--no-tests=error", "-j", str(jobs),
                "--timeout", "300"], build, log, 3600)
    return "passed" if code == 0 else "failed"


def folder_of(r):
    parts = r.file.split("/")
    return "/".join(parts[:2]) if parts[0] == "src" else parts[0]


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-k", "--keyword", action="append", default=[],
                        help="only rows whose file, text or harm holds this (repeatable: any)")
    parser.add_argument("--scratch", default=os.path.join(tempfile.gettempdir(), "qv-mutants"),
                        help="the scratch copy, kept between runs (default %(default)s)")
    parser.add_argument("--rev", default="HEAD", help="the commit to copy (default HEAD)")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--baseline", action="store_true", help="run the chosen rows' tests unchanged first")
    parser.add_argument("--list", action="store_true", help="print the table and stop")
    args = parser.parse_args()

    rows = [r for r in TABLE if not args.keyword or any(k in r.file or k in r.text or k in r.harm
                                                        for k in args.keyword)]
    if args.list:
        for i, r in enumerate(rows):
            print(f"{i:3} {r.file}: {r.text.strip()[:70]!r} -> {r.replacement.strip()[:40]!r} [{r.tests}]")
        return 0

    scratch = os.path.abspath(args.scratch)
    tree = os.path.join(scratch, "tree")
    build = os.path.join(tree, "build")
    log = os.path.join(scratch, "mutants.log")
    os.makedirs(tree, exist_ok=True)
    open(log, "w").close()
    print(f"scratch {tree}: {sync_tree(here, args.rev, tree)} files brought to {args.rev}; log {log}", flush=True)
    if not configure(tree, build, log):
        print("configure failed; see the log")
        return 2

    if args.baseline:
        targets = sorted({t for r in rows for t in r.targets})
        tests = "|".join(sorted({r.tests for r in rows}))
        outcome = build_and_test(build, targets, tests, log, args.jobs)
        print(f"baseline: {outcome}", flush=True)
        if outcome != "passed":
            return 2

    results = []
    for i, r in enumerate(rows):
        path = os.path.join(tree, r.file)
        with open(path) as f:
            original = f.read()
        count = original.count(r.text)
        if count != 1:
            outcome = "text missing" if count == 0 else f"text found {count} times"
        else:
            started = time.monotonic()
            try:
                with open(path, "w") as f:
                    f.write(original.replace(r.text, r.replacement))
                with open(log, "a") as out:
                    out.write(f"\n==== row {i}: {r.file}: {r.harm}\n")
                tested = build_and_test(build, r.targets, r.tests, log, args.jobs)
            finally:
                with open(path, "w") as f:
                    f.write(original)
            outcome = {"failed": "caught", "passed": "SURVIVED", "build failed": "build failed"}[tested]
            outcome += f" ({time.monotonic() - started:.0f}s)"
        results.append((r, outcome))
        print(f"{i:3} {outcome:16} {r.file}: {r.harm}", flush=True)

    print("\nper folder: put in, caught")
    folders = collections.OrderedDict()
    for r, outcome in results:
        put, caught = folders.get(folder_of(r), (0, 0))
        folders[folder_of(r)] = (put + 1, caught + outcome.startswith("caught"))
    for folder, (put, caught) in folders.items():
        print(f"  {folder:14} {put:3} {caught:3}")
    survivors = [r for r, outcome in results if not outcome.startswith("caught")]
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
