"""Cost of a prototype run of `generator` per optimisation step, against a bare
PyTorch loop that does the same per-image forward pass, backward pass and Adam
step with the same model and objective.

    PYTHONPATH=src python benchmarks/bench_generation.py [--steps N] [--repeats R]

Runs on the CPU at verbose 0 with the real run logger (no events service, no
Weights & Biases), on a small CNN at 32x32 and on ResNet-18 with random
weights at 224x224. Prints the time per step of each and their ratio; the aim
is a ratio of at most 1.10 on ResNet-18. Runs of the two kinds alternate;
the times are medians of `--repeats` runs and the ratio is the median of the
ratios of each run to the bare loop timed right after it. The generator's
time includes its one pass on the starting batch before the loop and its
final report.
"""

import argparse
import contextlib
import os
import statistics
import time

import torchvision  # before TensorFlow, which the sweep module loads
import numpy as np
import torch
from torch import nn

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

from vorn_kt.objectives import combined_logit_objective  # noqa: E402
from vorn_kt.utils.config import Config  # noqa: E402
from vorn_kt.vision.generation import generator  # noqa: E402

NUM_CLASSES = 10


def small_cnn():
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(),
        nn.Conv2d(16, 32, 3, padding=1, stride=2), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, NUM_CLASSES))


def resnet18():
    return torchvision.models.resnet18(weights=None, num_classes=NUM_CLASSES)


def settings(side, steps):
    return Config(config=dict(
        vorn_api_key="benchmark", vorn_logging=False, device="cpu", verbose=0,
        max_steps=steps, log_freq=steps, lr=0.05, class_list=[f"c{i}" for i in range(NUM_CLASSES)],
        target_classes=[1], input_dim=[3, side, side]))


def time_generator(model, start, mask, steps, logger):
    config = settings(start.shape[-1], steps)
    began = time.perf_counter()
    _, _, logger = generator(config, model, mask, start, logger=logger)
    return time.perf_counter() - began, logger


def time_bare_loop(model, start, mask, steps):
    began = time.perf_counter()
    model.eval()
    batch = torch.tensor(start, dtype=torch.float32)
    targets = torch.tensor(mask, dtype=torch.float32)
    images = [nn.Parameter(batch[k:k + 1].clone()) for k in range(len(batch))]
    optimisers = [torch.optim.Adam([image], lr=0.05) for image in images]
    for _ in range(steps):
        for k, (image, optimiser) in enumerate(zip(images, optimisers)):
            logits = model(image)
            loss = combined_logit_objective(logits=logits, target_mask=targets[k:k + 1]).mean()
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
    return time.perf_counter() - began


def bench(name, model, side, steps, repeats, devnull):
    torch.manual_seed(0)
    start = np.random.RandomState(0).rand(1, 3, side, side)
    mask = np.zeros((1, NUM_CLASSES))
    mask[0, 1] = 1
    # warm-up: builds the run logger once, as `generate` does for its runs
    with contextlib.redirect_stderr(devnull):  # the progress bar
        _, logger = time_generator(model, start, mask, 1, None)
    time_bare_loop(model, start, mask, 1)
    run_times, bare_times = [], []
    for _ in range(repeats):
        with contextlib.redirect_stderr(devnull):  # the progress bar
            run_times.append(time_generator(model, start, mask, steps, logger)[0])
        bare_times.append(time_bare_loop(model, start, mask, steps))
    run = statistics.median(run_times) / steps
    bare = statistics.median(bare_times) / steps
    # each run against the bare loop timed right after it, so that a busy
    # machine slows both sides of a pair alike
    ratio = statistics.median(r / b for r, b in zip(run_times, bare_times))
    print(f"{name}: generator {run * 1e3:.1f} ms/step, bare loop {bare * 1e3:.1f} ms/step, "
          f"ratio {ratio:.3f}")
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=10, help="optimisation steps per run")
    parser.add_argument("--repeats", type=int, default=3, help="timed runs of each kind")
    parser.add_argument("--threads", type=int, default=None,
                        help="torch CPU threads (default: torch's own choice)")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, CPU, "
          f"{args.steps} steps, median of {args.repeats}")
    with open(os.devnull, "w") as devnull:
        bench("small CNN 32x32", small_cnn(), 32, args.steps * 5, args.repeats, devnull)
        bench("ResNet-18 224x224", resnet18(), 224, args.steps, args.repeats, devnull)


if __name__ == "__main__":
    main()
