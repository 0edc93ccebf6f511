"""Paired timing shared by the generation benchmarks: `generate` and a bare
loop doing the same per-step work alternate (their order swaps every pair, so
drift of a loaded machine falls on both alike); the result is the median of
the per-pair ratios beside the median time per step of each side."""

import argparse
import contextlib
import os
import statistics
import sys
import tempfile
import time

# the checkout's package, when run as `python benchmarks/<script>.py`
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))


def run_quietly(function, *args):
    """Calls `function` with its prints and progress bars sent to /dev/null,
    in a scratch working directory (the run logger writes vorn_files/)."""
    with open(os.devnull, "w") as devnull, tempfile.TemporaryDirectory() as scratch, \
            contextlib.redirect_stdout(devnull), contextlib.redirect_stderr(devnull):
        here = os.getcwd()
        os.chdir(scratch)
        try:
            return function(*args)
        finally:
            os.chdir(here)


def seconds(function, *args):
    began = time.perf_counter()
    run_quietly(function, *args)
    return time.perf_counter() - began


def compare(name, run_generate, run_bare, steps, repeats):
    """Times `run_generate(steps)` against `run_bare(steps)` in `repeats`
    alternating pairs, after one warm-up step of each; prints one line and
    returns the median ratio."""
    run_quietly(run_generate, 1)
    run_quietly(run_bare, 1)
    gen_times, bare_times = [], []
    for pair in range(repeats):
        if pair % 2:
            bare_times.append(seconds(run_bare, steps))
            gen_times.append(seconds(run_generate, steps))
        else:
            gen_times.append(seconds(run_generate, steps))
            bare_times.append(seconds(run_bare, steps))
    ratio = statistics.median(g / b for g, b in zip(gen_times, bare_times))
    print(f"{name}: generate {statistics.median(gen_times) / steps * 1e3:.1f} ms/step, "
          f"bare loop {statistics.median(bare_times) / steps * 1e3:.1f} ms/step, "
          f"ratio {ratio:.3f} (median of {repeats} pairs)", flush=True)
    return ratio


def parse_args(description, models):
    """The generation benchmarks' options; `models` maps the --only keys."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--steps", type=int, default=10, help="steps per run (ResNet-18; x5 small)")
    parser.add_argument("--repeats", type=int, default=5, help="timed pairs")
    parser.add_argument("--threads", type=int, default=2, help="CPU threads of the framework")
    parser.add_argument("--targets", type=int, default=3, help="prototypes per run")
    parser.add_argument("--only", choices=sorted(models))
    return parser.parse_args()


def compare_models(models, args, run_generate, bare_loop):
    """`compare` for each entry (name, build, classes, side, step factor) of
    `models` that --only selects; the two runners take (model, classes,
    targets, side, steps)."""
    targets = list(range(1, args.targets + 1))
    for key, (name, build, classes, side, scale) in models.items():
        if args.only not in (None, key):
            continue
        model, steps = build(), args.steps * scale
        compare(f"{name}, {steps} steps",
                lambda n: run_generate(model, classes, targets, side, n),
                lambda n: bare_loop(model, classes, targets, side, n),
                steps, args.repeats)
