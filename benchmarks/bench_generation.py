"""Time per step of a PyTorch `generate` call against a bare loop doing the
same per-step work.

    PYTHONPATH=src python benchmarks/bench_generation.py [--steps 10] [--repeats 5]
        [--threads 2] [--targets 3] [--only small|resnet18]

`generate` runs with its default settings (transform "m", the logit and the
smoothness objectives, Adam at lr 0.05, no baseline, no isolation, the real
run logger writing vorn_files/) at verbose 0, except `max_steps`, on the CPU:
a small CNN at 32x32 (10 classes) and ResNet-18 with random weights at the
default 224x224 (1000 classes), one prototype per target. The bare loop
optimises one image per target from the same flat start with the same
augmentation and objective functions of the package, the same weights and
Adam, and nothing else. Both sides include their one-off work (for
`generate`: settings, the first pass, the result table and files). Prints
per-step times and the median of the paired ratios (see paired.py).
"""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import torch  # noqa: E402
import torchvision  # noqa: E402
from torch import nn  # noqa: E402

import paired  # noqa: E402  (also puts the checkout's src/ on the path)

DEFAULT_LR = 0.05
DEFAULT_HF_WEIGHT = 1.0
DEFAULT_START = 0.5  # baseline_init


def small_cnn(classes=10):
    torch.manual_seed(0)
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(),
        nn.Conv2d(16, 32, 3, padding=1, stride=2), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, classes))


def resnet18(classes=1000):
    torch.manual_seed(0)
    return torchvision.models.resnet18(weights=None, num_classes=classes)


def run_generate(model, classes, targets, side, steps):
    from vorn_kt.vision.engine import generate
    settings = {"vorn_api_key": "benchmark", "verbose": 0, "max_steps": steps}
    if side != 224:
        settings["input_dim"] = [3, side, side]
    return generate("benchmark", model, [f"class {i}" for i in range(classes)], settings,
                    target_classes=list(targets))


def bare_loop(model, classes, targets, side, steps):
    """One image per target, each with its own Adam: augment, forward, the
    logit objective plus the weighted smoothness objective, backward, step."""
    from vorn_kt.objectives import logit_objective, minimise_hf
    from vorn_kt.vision.transforms import get_transforms
    augmentations = get_transforms("m", None, False)
    model.eval()
    masks = torch.zeros(len(targets), classes)
    masks[range(len(targets)), list(targets)] = 1
    images = [nn.Parameter(torch.full((1, 3, side, side), DEFAULT_START)) for _ in targets]
    optimisers = [torch.optim.Adam([image], lr=DEFAULT_LR) for image in images]
    for _ in range(steps):
        for k, (image, optimiser) in enumerate(zip(images, optimisers)):
            x = image
            for augment in augmentations:
                x = augment(x)
            logits = model(x)
            loss = torch.stack([logit_objective(logits=logits, target_mask=masks[k:k + 1]),
                                DEFAULT_HF_WEIGHT * minimise_hf(input=image)]).mean()
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
    return [image.detach() for image in images]


MODELS = {"small": ("small CNN 32x32", small_cnn, 10, 32, 5),
          "resnet18": ("ResNet-18 224x224", resnet18, 1000, 224, 1)}


def main():
    args = paired.parse_args(__doc__.splitlines()[0], MODELS)
    torch.set_num_threads(args.threads)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, CPU, "
          f"{args.targets} targets")
    paired.compare_models(MODELS, args, run_generate, bare_loop)


if __name__ == "__main__":
    main()
