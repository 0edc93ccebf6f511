"""Cost per record of the events client and its drain, paired against another
build of the package.

    PYTHONPATH=src python benchmarks/bench_events.py [--against 341abe0]
        [--this <commit-or-path>] [--records 300] [--repeats 10] [--cpus 0,1]

A loopback stand-in of the events service (tests/events_service.py: HTTPS,
a certificate made for the run, every request answered at once) runs in this
process. Each run is a fresh interpreter whose PYTHONPATH is one side's src/:
it builds one `VornLogger`, logs --records steps (a small dict of metrics
each, no files) as fast as it can, then waits for the uploads
(`wait_for_completion`) and ends the job (`finish`). Measured: the logging
loop divided by the records (what `log` costs the caller while the uploads
go on behind it), the drain (`wait_for_completion` and `finish`) and the
peak resident memory of the process (ru_maxrss). Every run must deliver the
record of each step once and end its job as a success, else the benchmark
stops and says what the service got: a side that drops records is not timed
as fast.

The sides: this checkout's src/ as built (or --this), against --against.
Either may be a checkout whose modules are built (its src/ is used) or a
commit, which is checked out as a git worktree under build/bench-<commit>/
and built there with its scripts/build.sh against $VENV (the worktree and
its build are kept and reused). One warm-up run each, then --repeats pairs
whose order swaps every pair; printed are the medians of each side and the
median and range of the per-pair ratios (this side over the other).
"""

import argparse
import glob
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KEY = "bench-key"
CONFIG = {"project_name": "bench-events", "lr": 0.05, "classes": ["cat", "dog"]}
RECORD = "/api/events/job/record"
END = "/api/events/job/end"


def child(args):
    """One run, in a fresh interpreter: prints its figures as JSON."""
    if args.cpus:
        os.sched_setaffinity(0, parse_cpus(args.cpus))
    from vorn_kt.utils import eventpost

    eventpost.BASE_URL = args.base_url
    steps = [(step, {"metrics": {"loss": 1.0 / (step + 1), "logit": 0.5 * step,
                                 "smoothness": 0.01 * step}})
             for step in range(args.records)]
    client = eventpost.VornLogger(KEY, CONFIG)
    began = time.perf_counter()
    for step, data_log in steps:
        client.log(step, data_log, {})
    logged = time.perf_counter()
    client.wait_for_completion()
    client.finish()
    drained = time.perf_counter()
    print(json.dumps({
        "per_record": (logged - began) / args.records,
        "drain": drained - logged,
        "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "module": os.path.realpath(eventpost.__file__),
        "threads": eventpost.MAX_THREADS,
    }))


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.strip().partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def git(*args, cwd=ROOT):
    return subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True,
                          check=True).stdout.strip()


def built(src):
    return glob.glob(os.path.join(src, "vorn_kt", "utils", "eventpost*.so"))


def stale_note(label, src):
    """A note when the events client's sources under `src` are newer than
    its built module (the working tree mid-edit, say)."""
    sources = [os.path.join(src, "vorn_kt", "utils", "eventpost.cpp")]
    sources += glob.glob(os.path.join(src, "**", "*.hpp"), recursive=True)
    sources = [p for p in sources if os.path.exists(p)]
    module = min(map(os.path.getmtime, built(src)))
    if sources and max(map(os.path.getmtime, sources)) > module:
        print(f"note: {label}: the events client's sources are newer than its built module "
              f"(measured as built; scripts/build.sh rebuilds)", flush=True)


def resolve(spec, venv):
    """(label, src directory) of one side: a built checkout, or a commit
    checked out and built in a worktree under build/."""
    if os.path.isdir(spec):
        checkout = os.path.abspath(spec)
        src = os.path.join(checkout, "src")
        if not built(src):
            sys.exit(f"{checkout}: no built modules in src/ (run its scripts/build.sh)")
        try:
            head = git("rev-parse", "--short", "HEAD", cwd=checkout)
            changed = git("status", "--porcelain", "--", "src", cwd=checkout)
            label = f"{checkout} ({head}{', src/ changed' if changed else ''})"
        except (subprocess.CalledProcessError, FileNotFoundError):
            label = checkout
        stale_note(label, src)
        return label, src
    try:
        sha = git("rev-parse", "--verify", "--quiet", f"{spec}^{{commit}}")
    except subprocess.CalledProcessError:
        sys.exit(f"{spec!r} is neither a directory nor a commit of {ROOT}")
    worktree = os.path.join(ROOT, "build", f"bench-{sha[:12]}")
    if not os.path.isdir(worktree):
        os.makedirs(os.path.dirname(worktree), exist_ok=True)
        git("worktree", "add", "--detach", worktree, sha)
    elif git("rev-parse", "HEAD", cwd=worktree) != sha:
        sys.exit(f"{worktree} is not a checkout of {sha}: remove it (git worktree remove)")
    print(f"building {spec} in {worktree} ...", flush=True)
    env = dict(os.environ, VENV=venv, BUILD_DIR=os.path.join(worktree, "build", "dev"))
    done = subprocess.run(["bash", os.path.join(worktree, "scripts", "build.sh")], env=env,
                          capture_output=True, text=True)
    if done.returncode or not built(os.path.join(worktree, "src")):
        sys.exit(f"building {spec} failed:\n{done.stdout[-4000:]}{done.stderr[-4000:]}")
    src = os.path.join(worktree, "src")
    return f"{spec} ({sha[:9]}, in {os.path.relpath(worktree, ROOT)})", src


def run(service, side, args, scratch):
    """One run of a side (label, src): its figures, after checking what the
    service got from it."""
    label, src = side
    env = dict(os.environ, PYTHONPATH=src, REQUESTS_CA_BUNDLE=service.ca_path)
    for name in ("NO_PROXY", "no_proxy"):
        env[name] = "127.0.0.1,localhost"
    command = [sys.executable, os.path.abspath(__file__), "--child", "--base-url",
               service.base_url, "--records", str(args.records)]
    if args.cpus:
        command += ["--cpus", args.cpus]
    before = len(service.requests)
    done = subprocess.run(command, env=env, cwd=scratch, capture_output=True, text=True,
                          timeout=600)
    got = service.requests[before:]
    problem = None
    if done.returncode:
        problem = f"exit status {done.returncode}"
    else:
        figures = json.loads(done.stdout.strip().splitlines()[-1])
        records = [r for r in got if (r.method, r.path) == ("POST", RECORD)]
        ends = [r for r in got if (r.method, r.path) == ("POST", END)]
        steps = sorted(r.json()["step"] for r in records)
        if not figures["module"].startswith(os.path.realpath(src) + os.sep):
            problem = f"loaded {figures['module']}, not from {src}"
        elif steps != list(range(args.records)):
            problem = f"the service got {len(records)} records of {args.records} steps"
        elif any(r.answered != 200 for r in records):
            problem = "records left unanswered"
        elif len(ends) != 1 or ends[0].json().get("error") is not False:
            problem = f"job ends: {[r.body for r in ends]}"
    if problem:
        sys.exit(f"{label}: {problem}\n{done.stdout[-2000:]}{done.stderr[-4000:]}")
    if done.stderr.strip():
        print(f"note: {label} wrote to stderr: {done.stderr.strip()[-500:]}", flush=True)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", default="341abe0",
                        help="the other side: a commit, or a checkout with built modules")
    parser.add_argument("--this", default=ROOT,
                        help="this side (default: this checkout's src/ as built)")
    parser.add_argument("--records", type=int, default=300, help="records logged per run")
    parser.add_argument("--repeats", type=int, default=10, help="timed pairs")
    parser.add_argument("--cpus", help="processors of the runs, e.g. 0,1 or 0-3 "
                                       "(default: those this process may use)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--base-url", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from events_service import EventsService

    cpus = parse_cpus(args.cpus) if args.cpus else os.sched_getaffinity(0)
    if not cpus <= os.sched_getaffinity(0):
        sys.exit(f"--cpus {args.cpus}: not all of them are available to this process")
    venv = os.environ.get("VENV", sys.prefix)
    sides = {"this": resolve(args.this, venv), "against": resolve(args.against, venv)}
    names = {"per_record": ("time per record", "ms", 1e3),
             "drain": ("drain", "ms", 1e3),
             "peak": ("peak RSS", "MiB", 1 / 2**20)}
    results = {"this": [], "against": []}
    with tempfile.TemporaryDirectory() as scratch, EventsService(scratch) as service:
        threads = {name: run(service, sides[name], args, scratch)["threads"]  # warm-up
                   for name in ("this", "against")}
        for pair in range(args.repeats):
            for name in (("against", "this") if pair % 2 else ("this", "against")):
                results[name].append(run(service, sides[name], args, scratch))

    print(f"events client: {args.records} records of metrics (no files) per run, "
          f"{args.repeats} pairs after one warm-up run each, fresh interpreter per run")
    print(f"runs on {len(cpus)} processors ({','.join(map(str, sorted(cpus)))}); "
          f"client pool of {threads['this']} threads (against: {threads['against']}); "
          f"service in this process")
    print(f"this:    {sides['this'][0]}\nagainst: {sides['against'][0]}")
    for key, (title, unit, scale) in names.items():
        this, other = ([r[key] for r in results[n]] for n in ("this", "against"))
        ratios = [a / b for a, b in zip(this, other)]
        print(f"{title}: this {statistics.median(this) * scale:.3f} {unit}, against "
              f"{statistics.median(other) * scale:.3f} {unit}, ratio "
              f"{statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f})")


if __name__ == "__main__":
    main()
