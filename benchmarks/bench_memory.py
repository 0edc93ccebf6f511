"""Peak memory of a PyTorch `generate` call against the bare loop of
bench_generation.py doing the same work.

    PYTHONPATH=src python benchmarks/bench_memory.py [--steps 10] [--targets 3]
        [--repeats 3] [--threads 2]

ResNet-18 with random weights, the default 224x224 input, one prototype per
target. Each measurement runs in a fresh interpreter, which imports torch and
torchvision and builds the model, notes its resident memory, then runs one
side; the growth is the peak resident memory of the process (ru_maxrss) minus
that starting point, so `generate`'s growth includes the libraries it loads.
A second figure counts from after each side has imported its modules (for
`generate` the engine and the mode "pt" modules with the libraries they bind
at load; for the bare loop the transforms and objectives): the growth of the
run alone. The two sides alternate; the figures are medians. Also reports
whether a PyTorch `generate` left TensorFlow loaded (it must not).
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child(side, args):
    import torch

    import bench_generation as bench
    torch.set_num_threads(args.threads)
    model = bench.resnet18()
    start = resident_bytes()
    if side == "generate":
        import vorn_kt.objectives  # noqa: F401
        import vorn_kt.vision.engine  # noqa: F401
        import vorn_kt.vision.generation  # noqa: F401
        import vorn_kt.vision.saliency  # noqa: F401
    else:
        import vorn_kt.objectives  # noqa: F401
        import vorn_kt.vision.transforms  # noqa: F401
    loaded = resident_bytes()
    targets = list(range(1, args.targets + 1))
    run = bench.run_generate if side == "generate" else bench.bare_loop
    bench.paired.run_quietly(run, model, 1000, targets, 224, args.steps)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"start": start, "loaded": loaded, "peak": peak,
                      "tensorflow": "tensorflow" in sys.modules}))


def measure(side, args):
    done = subprocess.run(
        [sys.executable, os.path.join(HERE, "bench_memory.py"), "--child", side,
         "--steps", str(args.steps), "--targets", str(args.targets),
         "--threads", str(args.threads)],
        capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=10)
    parser.add_argument("--targets", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--child", choices=["generate", "bare"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args)
        return
    runs = {"generate": [], "bare": []}
    for pair in range(args.repeats):
        for side in (("bare", "generate") if pair % 2 else ("generate", "bare")):
            runs[side].append(measure(side, args))
    mib = 1024 * 1024
    growth = {side: statistics.median((r["peak"] - r["start"]) / mib for r in rs)
              for side, rs in runs.items()}
    run_growth = {side: statistics.median((r["peak"] - r["loaded"]) / mib for r in rs)
                  for side, rs in runs.items()}
    peak = {side: statistics.median(r["peak"] / mib for r in rs) for side, rs in runs.items()}
    print(f"ResNet-18 224x224, {args.targets} targets, {args.steps} steps, {args.threads} threads, "
          f"median of {args.repeats} fresh processes each")
    for side, label in (("generate", "generate"), ("bare", "bare loop")):
        print(f"{label}: peak {peak[side]:.0f} MiB, growth {growth[side]:.0f} MiB, "
              f"of which the run alone {run_growth[side]:.0f} MiB")
    print(f"growth ratio {growth['generate'] / growth['bare']:.2f}, the run alone "
          f"{run_growth['generate'] / run_growth['bare']:.2f}; TensorFlow loaded after "
          f"generate: {any(r['tensorflow'] for r in runs['generate'])}")


if __name__ == "__main__":
    main()
