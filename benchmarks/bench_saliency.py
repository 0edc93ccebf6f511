"""Model calls and time of one hierarchical perturbation saliency map of a
224 x 224 image, beside Captum's Occlusion at the finest window of the
perturbation grid (two cells of 3 pixels, a stride of one cell).

    PYTHONPATH=src python benchmarks/bench_saliency.py [--models small,resnet18]
        [--size 224] [--threads N] [--device cpu]

Captum is used here only; without it the comparison is skipped
(pip install captum==0.9.0).
"""

import argparse
import contextlib
import io
import math
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

from vorn_kt.utils.config import Config  # noqa: E402
import vorn_kt.vision.saliency as saliency  # noqa: E402


class NullLogger:
    """Takes the run's records and drops them (no files, no services)."""

    def update(self, *args):
        pass

    def verbose_log(self, *args, final=False):
        pass


class CallMeter:
    """Counts the calls and images a model sees and the time spent in it."""

    def __init__(self, model):
        self.calls = self.images = 0
        self.seconds = 0.0
        self._start = None
        model.register_forward_pre_hook(self._pre)
        model.register_forward_hook(self._post)

    def _pre(self, module, args):
        self._start = time.perf_counter()

    def _post(self, module, args, output):
        self.seconds += time.perf_counter() - self._start
        self.calls += 1
        self.images += args[0].shape[0]

    def reset(self):
        self.calls = self.images = 0
        self.seconds = 0.0


def small_cnn(num_classes=10):
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 16, 3, stride=2, padding=1), torch.nn.ReLU(),
        torch.nn.Conv2d(16, 32, 3, stride=2, padding=1), torch.nn.ReLU(),
        torch.nn.Conv2d(32, 64, 3, stride=2, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
        torch.nn.Linear(64, num_classes))


def build_model(name):
    torch.manual_seed(0)
    if name == "small":
        return small_cnn()
    if name == "resnet18":
        import torchvision
        return torchvision.models.resnet18(weights=None)
    raise SystemExit(f"unknown model {name!r} (use small or resnet18)")


def finest_window(size):
    """Cell side and window side of the last depth for an image of `size`."""
    num_cells = int(max(np.ceil(np.log2(size)), 1) / 2)
    depth = int(np.log2(size / num_cells)) - 1
    cell = size // (num_cells * 2 ** depth)
    return cell, 2 * cell, num_cells * 2 ** depth


def run_hipe(model, meter, image, target, num_classes, device):
    config = Config(config={"vorn_api_key": "benchmark", "device": device, "max_steps": 100,
                            "class_list": [str(i) for i in range(num_classes)], "verbose": 0})
    mask = np.zeros((1, num_classes))
    mask[0, target] = 1
    meter.reset()
    start = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):  # progress bars
        saliency.hierarchical_perturbation(config, model, mask, image, logger=NullLogger())
    return time.perf_counter() - start


def run_occlusion(model, meter, image, target, cell, window):
    from captum.attr import Occlusion
    occlusion = Occlusion(model)
    inputs = torch.tensor(image)
    meter.reset()
    start = time.perf_counter()
    with torch.no_grad():
        occlusion.attribute(inputs, target=target, sliding_window_shapes=(3, window, window),
                            strides=(3, cell, cell), baselines=0, perturbations_per_eval=1)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", default="small,resnet18")
    parser.add_argument("--size", type=int, default=224)
    parser.add_argument("--threads", type=int, default=0, help="torch threads (0: default)")
    parser.add_argument("--device", default="cpu")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)

    try:
        import captum  # noqa: F401
        have_captum = True
    except ImportError:
        have_captum = False
        print("captum is not installed: the Occlusion comparison is skipped "
              "(pip install captum==0.9.0)")

    rng = np.random.default_rng(0)
    image = rng.random((1, 3, args.size, args.size), dtype=np.float32)
    cell, window, grid = finest_window(args.size)
    positions = math.ceil((args.size - window) / cell) + 1  # as Occlusion counts them
    print(f"image {args.size}x{args.size}, torch threads {torch.get_num_threads()}, "
          f"device {args.device}; finest grid {grid} cells of {cell} px: "
          f"window {window}x{window}, stride {cell} "
          f"(Occlusion: {positions}x{positions} = {positions ** 2} windows)")

    for name in args.models.split(","):
        model = build_model(name).to(args.device).eval()
        meter = CallMeter(model)
        with torch.no_grad():
            logits = model(torch.tensor(image, device=args.device))
        num_classes = logits.shape[1]
        target = int(logits.argmax())

        hipe_time = run_hipe(model, meter, image, target, num_classes, args.device)
        hipe = (meter.calls, meter.images, hipe_time, meter.seconds)
        print(f"\n[{name}] target class {target}")
        print(f"  HiPe      : {hipe[0]:6d} model calls ({hipe[1]} images), "
              f"{hipe[2]:8.2f} s (model {hipe[3]:.2f} s)")
        if not have_captum:
            continue
        occ_time = run_occlusion(model, meter, image, target, cell, window)
        occ = (meter.calls, meter.images, occ_time, meter.seconds)
        print(f"  Occlusion : {occ[0]:6d} model calls ({occ[1]} images), "
              f"{occ[2]:8.2f} s (model {occ[3]:.2f} s)")
        print(f"  Occlusion / HiPe: calls x{occ[0] / hipe[0]:.2f}, time x{occ[2] / hipe[2]:.2f}")


if __name__ == "__main__":
    main()
