"""`generate` end to end on tiny real models, in both modes, with the real
generators, saliency, run logger and sinks."""

import json
import os
import signal
import subprocess
import sys
from collections import Counter

import numpy as np
import pytest
import torch

from vorn_kt.vision.engine import display_df, generate

CLASSES = ["ant", "bee", "cat", "dog", "eel"]


def tiny_torch_model():
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 6, 3, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(2), torch.nn.Flatten(), torch.nn.Linear(24, len(CLASSES)))


def settings(**extra):
    base = {"vorn_api_key": "test-key", "input_dim": [3, 8, 8], "max_steps": 4, "log_freq": 2,
            "verbose": 1, "seed": 3, "transform": "s"}
    base.update(extra)
    return base


def check_table_files(table):
    paths = [p for p in table["input"] if isinstance(p, str) and p]
    assert paths and all(p.startswith("vorn_files/") and os.path.isfile(p) for p in paths)
    return paths


@pytest.mark.parametrize("use_hipe", [False, True])
def test_pytorch_prototypes_and_isolation(workdir, capsys, use_hipe):
    model = tiny_torch_model()
    cfg = settings(isolation=True, use_hipe=use_hipe, use_baseline=True, max_isolate_classes=2)
    table, results = generate("e2e", model, CLASSES, cfg, target_classes=[1, 3])
    assert list(results) == ["prototypes", "isolations"]
    assert results["prototypes"].shape == (2, 3, 8, 8)
    assert results["prototypes"].dtype == np.float32
    assert len(results["isolations"]) == 2
    assert list(table.columns) == ["output_class", "target_class", "logits", "probs",
                                   "entanglement", "input"]
    assert len(table) == 2 * len(CLASSES)
    keys = list(zip(table["entanglement"], table["target_class"]))
    assert keys == sorted(keys, reverse=True)
    check_table_files(table)
    out = capsys.readouterr().out
    assert "Generating baseline...\n" in out and out.count("Isolating features for: ") == 2

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    shown = []
    real_show = plt.show
    plt.show = lambda: shown.append(plt.gcf())
    try:
        display_df(table)
    finally:
        plt.show = real_show
        plt.close("all")
    assert len(shown) == 1 and len(shown[0].axes) == table["input"].notnull().sum()


def test_samples_road(workdir):
    model = tiny_torch_model()
    samples = torch.rand(2, 3, 8, 8)
    table, results = generate("e2e", model, CLASSES, settings(use_hipe=True), samples=samples)
    assert list(results) == ["isolations"] and len(results["isolations"]) == 2
    assert list(table.columns) == ["output_class", "logits", "probs", "input"]
    assert list(table["probs"]) == sorted(table["probs"], reverse=True)


def test_tensorflow_mode_with_hipe_uses_the_generator(workdir, capsys):
    import tensorflow as tf
    tf.keras.utils.set_random_seed(0)
    model = tf.keras.Sequential([
        tf.keras.Input((8, 8, 3)), tf.keras.layers.Conv2D(4, 3, padding="same"),
        tf.keras.layers.GlobalAveragePooling2D(), tf.keras.layers.Dense(len(CLASSES))])
    cfg = settings(input_dim=[8, 8, 3], isolation=True, use_hipe=True, max_isolate_classes=2)
    table, results = generate("e2e-tf", model, CLASSES, cfg, target_classes=[0, 4], mode="tf")
    out = capsys.readouterr().out
    assert out.startswith("Tensorflow mode enabled.\n")
    assert out.count("Hierarchicial perturbation (HiPe) not yet implemented for Tensorflow, "
                     "sorry! Using default instead.") == 2
    assert results["prototypes"].shape == (2, 8, 8, 3)
    assert [iso.shape for iso in results["isolations"]] == [(2, 8, 8, 4)] * 2
    assert model.trainable is False
    check_table_files(table)


def test_every_sink_on(workdir, events_service, monkeypatch):
    """Weights & Biases (offline) and the events service both receive every
    logged step; the events job ends once, from finish."""
    import wandb
    from vorn_kt.utils import eventpost, runlog

    logged_steps, every_step = [], []
    real_log = eventpost.VornLogger.log

    def spy_log(self, step, data_log, file_log):
        every_step.append(step)
        # a step with nothing to send makes no request
        if any(items for items in file_log.values()) or any(
                getattr(v, "content_type", None) != "WANDB_TABLE" for v in data_log.values()):
            logged_steps.append(step)
        return real_log(self, step, data_log, file_log)

    monkeypatch.setattr(eventpost.VornLogger, "log", spy_log)
    wandb_logs = []

    class WandbSpy:
        def __getattr__(self, name):
            return getattr(wandb, name)

        def log(self, data):
            wandb_logs.append(data)
            return wandb.log(data)

    monkeypatch.setattr(runlog, "wandb", WandbSpy())
    monkeypatch.setenv("WANDB_API_KEY", "placeholder")  # restored after the test

    cfg = settings(vorn_logging=True, wandb_api_key="w" * 40, wandb_entity="team",
                   isolation=True, use_hipe=False, max_isolate_classes=1)
    table, results = generate("e2e-sinks", tiny_torch_model(), CLASSES, cfg, target_classes=[2])
    assert wandb.run is None  # finished by the logger

    records = events_service.json_bodies("/events/job/record")
    assert Counter(r["step"] for r in records) == Counter(logged_steps)
    assert len(wandb_logs) == len(every_step) >= len(logged_steps) > 0
    uploads = events_service.json_bodies("/events/job/upload")
    assert uploads and all(os.path.isfile(os.path.join("vorn_files", u["entity_name"]))
                           for u in uploads)
    assert len([c for c in events_service.calls() if c[0] == "PUT"]) == len(uploads)
    (start,) = events_service.json_bodies("/events/job/start")
    assert "vorn_api_key" not in start["config"] and "wandb_api_key" not in start["config"]
    assert events_service.exit_hooks.hooks == []  # the job has ended: nothing left for exit
    ends = events_service.json_bodies("/events/job/end")
    assert len(ends) == 1 and ends[0]["error"] is False


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_one_seed_gives_the_same_images(workdir, mode):
    if mode == "pt":
        model, dims = tiny_torch_model(), [3, 8, 8]
    else:
        import tensorflow as tf
        tf.keras.utils.set_random_seed(0)
        model = tf.keras.Sequential([
            tf.keras.Input((8, 8, 3)), tf.keras.layers.Conv2D(4, 3, padding="same"),
            tf.keras.layers.GlobalAveragePooling2D(), tf.keras.layers.Dense(len(CLASSES))])
        dims = [8, 8, 3]
    runs = [generate("seed", model, CLASSES,
                     settings(input_dim=dims, baseline_init="r", transform="m", verbose=0),
                     target_classes=[1, 1], mode=mode)[1]["prototypes"] for _ in range(2)]
    np.testing.assert_array_equal(runs[0], runs[1])


# -- isolation scores through the preprocessing --------------------------------

SHIFT = 10.0  # the preprocessing moves every value up by this much


class Phases:
    """Wraps the run functions so that every model and preprocessing call is
    recorded with the kind of run it happened in (None outside any run)."""

    def __init__(self, monkeypatch, mode):
        import vorn_kt.vision.saliency as saliency
        import vorn_kt.vision.tfgeneration as tfgeneration
        import vorn_kt.vision.generation as generation
        self.phase = None
        self.model_calls, self.pre_calls, self.runs = [], [], []
        gen_module = tfgeneration if mode == "tf" else generation
        for module, name in ((gen_module, "generator"), (saliency, "hierarchical_perturbation")):
            monkeypatch.setattr(module, name, self._wrap(getattr(module, name)))

    def _wrap(self, real):
        def run(**kwargs):
            self.phase = kwargs["type"]
            images, logits, logger = real(**kwargs)
            self.runs.append((kwargs["type"], images, logits, kwargs["model"]))
            self.phase = None
            return images, logits, logger
        return run

    def preprocessing(self, x):
        self.pre_calls.append(self.phase)
        return x + SHIFT

    def record_model_input(self, x):
        self.model_calls.append((self.phase, float(np.min(np.asarray(x)))))


def mean_model(mode, phases):
    """Class k scores (k + 1) times the image mean, minus a constant: every
    logit moves with the preprocessing's shift."""
    scale = np.arange(1.0, len(CLASSES) + 1, dtype=np.float32)
    if mode == "pt":
        class Mean(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.scale = torch.nn.Parameter(torch.tensor(scale))

            def forward(self, x):
                phases.record_model_input(x.detach())
                return x.mean(dim=(1, 2, 3))[:, None] * self.scale - self.scale ** 2

        return Mean()
    import tensorflow as tf

    class KerasMean(tf.keras.Model):
        def call(self, x):
            phases.record_model_input(x)
            return tf.reduce_mean(x, axis=(1, 2, 3))[:, None] * scale - scale ** 2

    return KerasMean()


@pytest.mark.parametrize("mode, use_hipe, road", [
    ("pt", True, "prototypes"), ("pt", False, "prototypes"),
    ("pt", True, "samples"), ("pt", False, "samples"),
    ("tf", False, "prototypes"), ("tf", False, "samples"),
])
def test_isolation_runs_score_through_the_preprocessing(workdir, monkeypatch, mode, use_hipe,
                                                        road):
    phases = Phases(monkeypatch, mode)
    model = mean_model(mode, phases)
    dims = [3, 8, 8] if mode == "pt" else [8, 8, 3]
    pre = [phases.preprocessing]
    cfg = settings(input_dim=dims, isolation=True, use_hipe=use_hipe, max_isolate_classes=2,
                   max_steps=1, verbose=0)
    if road == "samples":
        samples = np.random.default_rng(0).random([2] + dims, dtype=np.float32)
        samples = torch.tensor(samples) if mode == "pt" else __import__("tensorflow").constant(samples)
        table, results = generate("pre", model, CLASSES, cfg, target_classes=[1, 4],
                                  preprocessing=pre, samples=samples, mode=mode)
    else:
        table, results = generate("pre", model, CLASSES, cfg, target_classes=[0, 2],
                                  preprocessing=pre, mode=mode)

    kind = "saliency" if road == "samples" else "isolation"
    isolations = [run for run in phases.runs if run[0] == kind]
    assert len(isolations) == 2 == len(results["isolations"])
    in_runs = [low for phase, low in phases.model_calls if phase == kind]
    assert in_runs and all(low >= SHIFT / 2 for low in in_runs)
    assert len(in_runs) == phases.pre_calls.count(kind)
    # outside the runs too (class check, sample ranking), the model sees
    # preprocessed images
    assert all(low >= SHIFT / 2 for phase, low in phases.model_calls if phase is None)

    scale = np.arange(1.0, len(CLASSES) + 1)
    for _, images, logits, _ in isolations:
        images = np.asarray(images.cpu() if hasattr(images, "cpu") else images, dtype=np.float64)
        if not use_hipe:
            # one step: the alpha channel is still all ones, so the model saw the colour
            colour_axis = 1 if mode == "pt" else -1
            assert (np.take(images, [-1], axis=colour_axis) == 1).all()
            images = np.delete(images, -1, axis=colour_axis)
        expected = (images + SHIFT).mean(axis=(1, 2, 3))[:, None] * scale - scale ** 2
        np.testing.assert_allclose(np.asarray(logits), expected, rtol=1e-4)
    if road == "samples":
        # the result table shows the logits of the last sample's isolation
        last = np.asarray(isolations[-1][2])
        np.testing.assert_allclose(sorted(table["logits"].astype(float)),
                                   sorted(last[[0, 1], [1, 4]]), rtol=1e-5)
    if mode == "tf":
        assert model.trainable is False


# -- segmentation models -------------------------------------------------------

def tiny_model(mode, outputs=len(CLASSES), segmentation=False):
    """A tiny classifier, or a segmentation model (per-class maps of the
    image's size), of `outputs` classes."""
    if mode == "pt":
        torch.manual_seed(0)
        if segmentation:
            return torch.nn.Conv2d(3, outputs, 3, padding=1)
        return torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3, padding=1),
                                   torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
                                   torch.nn.Linear(4, outputs))
    import tensorflow as tf
    tf.keras.utils.set_random_seed(0)
    if segmentation:
        return tf.keras.Sequential([tf.keras.Input((8, 8, 3)),
                                    tf.keras.layers.Conv2D(outputs, 3, padding="same")])
    return tf.keras.Sequential([tf.keras.Input((8, 8, 3)), tf.keras.layers.Conv2D(4, 3, padding="same"),
                                tf.keras.layers.GlobalAveragePooling2D(),
                                tf.keras.layers.Dense(outputs)])


def mode_dims(mode):
    return [3, 8, 8] if mode == "pt" else [8, 8, 3]


@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("use_hipe", [True, False])
def test_segmentation_model_isolates_every_target(workdir, mode, use_hipe):
    cfg = settings(input_dim=mode_dims(mode), isolation=True, use_hipe=use_hipe,
                   max_isolate_classes=2)
    table, results = generate("seg", tiny_model(mode, segmentation=True), CLASSES, cfg,
                              target_classes=[1, 3], mode=mode)
    assert len(results["isolations"]) == 2
    assert results["prototypes"].shape[0] == 2
    check_table_files(table)


# -- bad input is refused before any work --------------------------------------

@pytest.mark.parametrize("mode, names, road, argument, match", [
    ("pt", 4, None, None, r"class_list has 4 classes but the model's output has 5"),
    ("tf", 6, None, None, r"class_list has 6 classes but the model's output has 5"),
    ("pt", 3, "samples", None, r"class_list has 3 classes but the model's output has 5"),
    ("tf", 7, "samples", None, r"class_list has 7 classes but the model's output has 5"),
    ("pt", 5, "samples", np.nan, r"^samples holds NaN"),
    ("tf", 5, "samples", np.inf, r"^samples holds NaN or infinite"),
    ("pt", 5, "base_input", -np.inf, r"^base_input holds NaN or infinite"),
    ("tf", 5, "base_input", np.nan, r"^base_input holds NaN"),
])
def test_bad_input_refused_before_any_run(workdir, mode, names, road, argument, match):
    dims = mode_dims(mode)
    image = np.full([1] + dims, 0.5, dtype=np.float32)
    if argument is not None:
        image[0, 1, 2, 0] = argument
    kwargs = {}
    if road == "samples":
        kwargs["samples"] = torch.tensor(image) if mode == "pt" else \
            __import__("tensorflow").constant(image)
    elif road == "base_input":
        kwargs["base_input"] = image.astype(np.float64)
    class_list = [f"c{k}" for k in range(names)]
    with pytest.raises(ValueError, match=match):
        generate("bad", tiny_model(mode), class_list, settings(input_dim=dims, verbose=0),
                 mode=mode, **kwargs)
    assert not os.path.exists("vorn_files")


OTHER_FRAMEWORK = {
    "pt": r'^model: expected a PyTorch model in mode "pt", got a Keras model \(Sequential\); '
          r'pass mode="tf" for a Keras or TensorFlow model$',
    "tf": r'^model: expected a Keras or TensorFlow model in mode "tf", got a PyTorch model '
          r'\(Sequential\); pass mode="pt" for a PyTorch model$',
}


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_a_model_of_the_other_framework_is_named_before_any_work(workdir, capsys, mode):
    model = tiny_model("tf" if mode == "pt" else "pt")
    with pytest.raises(ValueError, match=OTHER_FRAMEWORK[mode]):
        generate("other", model, CLASSES, settings(input_dim=mode_dims(mode)), mode=mode)
    assert capsys.readouterr().out == "" and not os.path.exists("vorn_files")


@pytest.mark.parametrize("mode, dtype", [("pt", "int64"), ("pt", "bool"), ("tf", "uint8"),
                                         ("tf", "bool")])
def test_base_input_of_ints_or_bools_runs_as_floats(workdir, mode, dtype):
    """The runs work in floats: ints and bools start them exactly as the same
    values in the generated image's float64 would; the caller's array stays."""
    values = np.random.default_rng(0).integers(0, 2, [1] + mode_dims(mode))
    base = values.astype(dtype)
    runs = []
    for start in (base, values.astype(np.float64)):
        _, results = generate("ints", tiny_model(mode), CLASSES,
                              settings(input_dim=mode_dims(mode), verbose=0),
                              target_classes=[1, 2], base_input=start, mode=mode)
        runs.append(results["prototypes"])
    assert np.isfinite(runs[0]).all()
    np.testing.assert_array_equal(runs[0], runs[1])
    assert base.dtype == dtype and np.array_equal(base, values)


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_segmentation_class_count_is_the_class_axis(workdir, mode):
    with pytest.raises(ValueError, match="class_list has 4 classes but the model's output has 5"):
        generate("bad", tiny_model(mode, segmentation=True), CLASSES[:4],
                 settings(input_dim=mode_dims(mode)), mode=mode)
    assert not os.path.exists("vorn_files")


# -- the alpha mask of a non-square image --------------------------------------

@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_alpha_mask_on_a_non_square_image(workdir, mode):
    """The centre-weighted mask takes the image's height and width (the
    transforms modules' `get_mask` is square)."""
    if mode == "pt":
        dims, model = [3, 16, 24], torch.nn.Sequential(
            torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.AdaptiveAvgPool2d(1),
            torch.nn.Flatten(), torch.nn.Linear(4, len(CLASSES)))
    else:
        import tensorflow as tf
        dims = [16, 24, 3]
        model = tf.keras.Sequential([tf.keras.Input((16, 24, 3)),
                                     tf.keras.layers.Conv2D(4, 3, padding="same"),
                                     tf.keras.layers.GlobalAveragePooling2D(),
                                     tf.keras.layers.Dense(len(CLASSES))])
    table, results = generate("mask", model, CLASSES,
                              settings(input_dim=dims, alpha_mask=True, max_steps=2, verbose=0),
                              target_classes=[2], mode=mode)
    alpha_shape = (1, 4, 16, 24) if mode == "pt" else (1, 16, 24, 4)
    assert results["prototypes"].shape == alpha_shape
    assert np.isfinite(results["prototypes"]).all()


# -- unusable model outputs, images and class names ----------------------------

class Counting:
    """A tiny model of either mode whose output `shape_output` turns into what
    a test needs; counts its calls."""

    def __init__(self, mode, shape_output=lambda out, calls: out):
        self.inner = tiny_model(mode)
        self.shape_output = shape_output
        self.calls = 0
        self.trainable = True

    def to(self, device):
        self.inner.to(device)
        return self

    def eval(self):
        self.inner.eval()
        return self

    def __call__(self, x):
        self.calls += 1
        return self.shape_output(self.inner(x), self.calls)


def _cast_int(mode):
    if mode == "pt":
        return lambda out, calls: out.long()
    import tensorflow as tf
    return lambda out, calls: tf.cast(out, tf.int32)


def _images(mode, shape, dtype="float32", tensor=True):
    values = np.random.default_rng(0).random(shape) * 255
    if not tensor:
        return values.astype(dtype)
    if mode == "pt":
        return torch.tensor(values).to(getattr(torch, dtype))
    import tensorflow as tf
    return tf.cast(tf.constant(values), tf.as_dtype(dtype))


# (mode, what the model returns, generate keywords, the message)
UNUSABLE = [
    ("pt", lambda out, calls: out[:, 0], {},
     r"^model: expected an output of logits, a float16, float32 or float64 torch tensor "
     r"\(N, K\), or of "
     r"per-class maps \(N, K, H, W\), N = 1 \(the images it scored\), got Tensor \(dtype "
     r"torch.float32, shape \(1,\)\)$"),
    ("pt", lambda out, calls: (out,), {}, r"^model: expected .*, got tuple$"),
    ("tf", lambda out, calls: (out, out), {}, r"^model: expected .* TensorFlow .*, got tuple$"),
    ("pt", lambda out, calls: {"logits": out}, {}, r"^model: expected .*, got dict$"),
    ("pt", "int", {}, r"^model: .*, got Tensor \(dtype torch.int64, shape \(1, 5\)\)$"),
    ("tf", "int", {}, r"^model: .*, got EagerTensor \(dtype int32, shape \(1, 5\)\)$"),
    ("pt", lambda out, calls: out[:, :, None], {}, r"^model: .* shape \(1, 5, 1\)\)$"),
    ("tf", lambda out, calls: out[:, :, None], {}, r"^model: .* shape \(1, 5, 1\)\)$"),
    ("pt", "int", {"samples": ("pt", [2, 3, 8, 8])},
     r"^model: .*, got Tensor \(dtype torch.int64, shape \(2, 5\)\)$"),
    ("pt", None, {"samples": ("pt", [2, 3, 8, 8], "uint8")},
     r"^samples: expected a float16, float32 or float64 torch tensor of images \(N, C, H, W\), "
     r"got Tensor \(dtype torch.uint8, shape \(2, 3, 8, 8\)\)$"),
    ("pt", None, {"samples": ("pt", [2, 3, 8, 8], "int64")}, r"^samples: .* torch.int64"),
    # floating point, but numpy cannot hold them
    ("pt", None, {"samples": ("pt", [2, 3, 8, 8], "bfloat16")},
     r"^samples: expected a float16, float32 or float64 torch tensor of images \(N, C, H, W\), "
     r"got Tensor \(dtype torch.bfloat16, shape \(2, 3, 8, 8\)\)$"),
    ("pt", None, {"samples": ("pt", [2, 3, 8, 8], "float8_e4m3fn")},
     r"^samples: expected a float16, .* got Tensor \(dtype torch.float8_e4m3fn, .*\)$"),
    ("tf", None, {"samples": ("tf", [2, 8, 8, 3], "uint8")},
     r"^samples: expected a floating-point TensorFlow tensor of images \(N, H, W, C\), got "
     r"EagerTensor \(dtype uint8, shape \(2, 8, 8, 3\)\)$"),
    ("pt", None, {"samples": ("pt", [8, 8])}, r"^samples: .* shape \(8, 8\)\)$"),
    ("pt", None, {"samples": ("numpy", [2, 3, 8, 8])},
     r"^samples: .*, got ndarray \(dtype float32, shape \(2, 3, 8, 8\)\)$"),
    # outputs the runs' float32 arithmetic cannot take, and outputs of another batch
    # bfloat16 is floating point too, but not among the dtypes the runs take
    ("pt", lambda out, calls: out.bfloat16(), {},
     r"^model: expected an output of logits, a float16, float32 or float64 torch tensor "
     r"\(N, K\), .* got Tensor \(dtype torch.bfloat16, shape \(1, 5\)\)$"),
    ("tf", lambda out, calls: __import__("tensorflow").cast(out, "float64"), {},
     r"^model: expected an output of logits, a float32 TensorFlow tensor .* float64"),
    ("pt", lambda out, calls: out[:1], {"samples": ("pt", [3, 3, 8, 8])},
     r"^model: .*, N = 3 \(the images it scored\), got Tensor \(.* shape \(1, 5\)\)$"),
    ("tf", lambda out, calls: __import__("tensorflow").concat([out, out], 0), {},
     r"^model: .*, N = 1 \(the images it scored\), .* shape \(2, 5\)\)$"),
    # base_input: real numbers (floats, ints, bools) of rank 4
    ("pt", None, {"base_input": ("numpy", [1, 3, 8, 8], "complex128")},
     r"^base_input: expected an array of real numbers \(floats, ints or bools\) of one image "
     r"\(1, C, H, W\), got ndarray \(dtype complex128, shape \(1, 3, 8, 8\)\)$"),
    ("tf", None, {"base_input": ("numpy", [1, 8, 8, 3], "U4")},
     r"^base_input: expected an array of real numbers .* \(1, H, W, C\), got ndarray "
     r"\(dtype str128, shape \(1, 8, 8, 3\)\)$"),
    ("tf", None, {"base_input": ("numpy", [8, 8, 3], "float64")},
     r"^base_input: expected an array of real numbers \(floats, ints or bools\) of one image "
     r"\(1, H, W, C\), .* shape \(8, 8, 3\)\)$"),
    ("pt", None, {"base_input": ("numpy", [3, 8, 8], "int64")}, r"^base_input: .* shape "
     r"\(3, 8, 8\)\)$"),
    ("pt", None, {"class_list": ["ant", "b\0e", "cat", "dog", "eel"]},
     r"^class_list: entry 1 \('b\\x00e'\) holds a NUL character$"),
    ("tf", None, {"class_list": ["ant", "bee", "c\ud800t", "dog", "eel"]},
     r"^class_list: entry 2 \('c\\ud800t'\) cannot be encoded as UTF-8 \(surrogates not "
     r"allowed at position 1\)$"),
]


@pytest.mark.parametrize("mode, output, kwargs, match", UNUSABLE)
def test_unusable_output_images_and_names_are_refused_up_front(workdir, mode, output, kwargs,
                                                                match):
    """Refused with a ValueError naming the argument before the second model
    call: the class-list check, the one scoring pass (of the starting image
    or the samples) at most, and nothing written."""
    if output == "int":
        output = _cast_int(mode)
    model = Counting(mode, output) if output else Counting(mode)
    kwargs = dict(kwargs)
    class_list = kwargs.pop("class_list", CLASSES)
    for name, (kind, shape, *dtype) in kwargs.items():
        kwargs[name] = _images(kind, shape, *dtype, tensor=kind != "numpy")
    with pytest.raises(ValueError, match=match):
        generate("unusable", model, class_list, settings(input_dim=mode_dims(mode), verbose=0),
                 mode=mode, **kwargs)
    assert model.calls <= 1
    assert not os.path.exists("vorn_files")


@pytest.mark.parametrize("mode, dtype", [
    ("pt", "float16"), ("pt", "float64"),
    # a Keras model casts its floating-point inputs itself
    ("tf", "float16"), ("tf", "bfloat16"), ("tf", "float64")])
@pytest.mark.parametrize("use_hipe", [True, False])
def test_samples_of_the_dtypes_taken_are_isolated_as_float32(workdir, mode, dtype, use_hipe):
    """torch.from_numpy gives float64 samples, say: they are scored and
    isolated as float32 copies, and the caller's tensor stays as it was."""
    samples = _images(mode, [2] + mode_dims(mode), dtype)
    before = samples.numpy().astype(np.float64)
    table, results = generate("samples", tiny_model(mode), CLASSES,
                              settings(input_dim=mode_dims(mode), use_hipe=use_hipe),
                              samples=samples, mode=mode)
    assert len(results["isolations"]) == 2 and table["logits"].notna().all()
    assert all(np.asarray(images).dtype == np.float32 for images in results["isolations"])
    framework = torch if mode == "pt" else __import__("tensorflow")
    assert samples.dtype == getattr(framework, dtype)
    np.testing.assert_array_equal(samples.numpy().astype(np.float64), before)


# -- runs whose numbers turn non-finite ----------------------------------------

def _nan_from_call(first):
    """Model outputs times NaN from its `first`-th call on."""
    return lambda out, calls: out * float("nan") if calls >= first else out


def _steps(kind, *steps):
    """Generator runs of `kind` whose logits or losses turn non-finite at `steps`."""
    return [(kind, "logits or losses", f"at step {step}") for step in steps]


@pytest.mark.parametrize("mode, extra, output, warned", [
    # the class check and the starting logits are calls 1 and 2, step k is call k + 3
    ("pt", {}, _nan_from_call(5), _steps("prototype", 2)),
    ("tf", {}, _nan_from_call(5), _steps("prototype", 2)),
    ("pt", {"hf_weight": 1e308}, None, _steps("prototype", 0)),
    ("pt", {"use_baseline": True, "baseline_init": 1e308}, None,
     _steps("baseline", 0) + _steps("prototype", 0)),
    ("tf", {"isolation": True, "max_isolate_classes": 2}, _nan_from_call(5),
     _steps("prototype", 2) + _steps("isolation", 0)),
    # hierarchical perturbation of the (NaN) prototype, and of samples
    ("pt", {"isolation": True, "use_hipe": True, "max_isolate_classes": 2}, _nan_from_call(5),
     _steps("prototype", 2) + [("isolation", "scores", "on the unperturbed image")]),
    ("pt", {"use_hipe": True, "samples": 2}, _nan_from_call(1),
     [("saliency", "scores", "on the unperturbed image")] * 2),
    ("pt", {"use_hipe": True, "samples": 1}, _nan_from_call(3),
     [("saliency", "scores", "at depth 1")]),
])
def test_non_finite_run_warns_once_and_keeps_its_table(workdir, mode, extra, output, warned):
    model = Counting(mode, output) if output else Counting(mode)
    extra = dict(extra)
    samples = extra.pop("samples", 0)
    kwargs = {"samples": torch.rand(samples, 3, 8, 8)} if samples else {}
    cfg = settings(input_dim=mode_dims(mode), max_steps=5, log_freq=2, **extra)
    with pytest.warns(UserWarning) as record:
        table, results = generate("nan", model, CLASSES, cfg, target_classes=[3], mode=mode,
                                  **kwargs)
    found = [str(w.message) for w in record if "NaN or infinite" in str(w.message)]
    assert len(found) == len(warned)
    for message, (kind, what, where) in zip(found, warned):
        assert message.startswith(f"{kind} run: the {what} became NaN or infinite "
                                  f"{where}; the run goes on")
        assert "learning rate" in message and "weights" in message and "model" in message
    if samples:
        assert len(results["isolations"]) == samples and table["logits"].isna().all()
    else:
        assert len(table) == len(CLASSES) and table["logits"].isna().all()
        assert results["prototypes"].shape[0] == 1
    check_table_files(table)


def test_finite_run_does_not_warn(workdir, recwarn):
    generate("finite", Counting("pt"), CLASSES, settings(max_steps=3), target_classes=[1])
    assert not [w for w in recwarn if "NaN" in str(w.message)]


# -- starting logits through the preprocessing ---------------------------------

def _scores(mode, model, images):
    """The model's logits on float32 images, as a numpy array."""
    if mode == "pt":
        with torch.no_grad():
            return model(torch.tensor(np.asarray(images), dtype=torch.float32)).numpy()
    import tensorflow as tf
    return model(tf.constant(np.asarray(images), dtype=tf.float32)).numpy()


def _shift(x):
    return x * 4.0 - 2.0


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_chart_starting_logits_are_the_scores_through_the_preprocessing(workdir, mode):
    import glob
    import json
    model = tiny_model(mode)
    x0 = np.random.default_rng(1).random([1] + mode_dims(mode))
    generate("pre", model, CLASSES, settings(input_dim=mode_dims(mode), max_steps=2),
             target_classes=[2], preprocessing=[_shift], base_input=x0, mode=mode)
    (chart,) = glob.glob("vorn_files/*prototype_entanglement.json")
    with open(chart) as f:
        records = sorted(json.load(f), key=lambda r: r["output_ix"])
    np.testing.assert_allclose([r["orig_logits"] for r in records],
                               _scores(mode, model, _shift(x0))[0], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_every_run_starts_from_the_scores_through_the_preprocessing(workdir, monkeypatch, mode):
    """Baseline and prototype runs: the starting logits (the bound of the
    baseline's clamp, the table's reference) are the model's scores of each
    run's own starting images through the preprocessing."""
    from vorn_kt.utils import runlog
    gen_module = __import__("vorn_kt.vision." + ("tfgeneration" if mode == "tf" else "generation"),
                            fromlist=["generator"])
    starts, reported = [], []
    real_generator, real_log = gen_module.generator, runlog.Logger.verbose_log

    def generator(**kwargs):
        starts.append((kwargs["type"], np.array(kwargs["input"], dtype=np.float32)))
        return real_generator(**kwargs)

    def verbose_log(self, *args, **kwargs):
        if kwargs.get("final"):
            reported.append(np.array(args[8]))
        return real_log(self, *args, **kwargs)

    monkeypatch.setattr(gen_module, "generator", generator)
    monkeypatch.setattr(runlog.Logger, "verbose_log", verbose_log)
    model = tiny_model(mode)
    cfg = settings(input_dim=mode_dims(mode), max_steps=2, use_baseline=True,
                   baseline_init="r")
    generate("pre", model, CLASSES, cfg, target_classes=[2, 4], preprocessing=_shift, mode=mode)
    assert [kind for kind, _ in starts] == ["baseline", "prototype"]
    for (kind, images), orig_logits in zip(starts, reported):
        np.testing.assert_allclose(orig_logits, _scores(mode, model, _shift(images)),
                                   rtol=1e-5, atol=1e-6)
        assert not np.allclose(orig_logits, _scores(mode, model, images), atol=1e-3)


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_without_preprocessing_runs_are_unchanged(workdir, monkeypatch, mode):
    """A seeded call without preprocessing gives the same table and images
    as one whose generator never receives the starting-logits model."""
    import pandas as pd
    import vorn_kt.vision.generation as generation
    import vorn_kt.vision.tfgeneration as tfgeneration
    gen_module = tfgeneration if mode == "tf" else generation

    def call():
        cfg = settings(input_dim=mode_dims(mode), max_steps=3, use_baseline=True,
                       baseline_init="r", transform="m", verbose=0, seed=11)
        return generate("same", tiny_model(mode), CLASSES, cfg, target_classes=[1, 1, 3],
                        mode=mode)

    table, results = call()
    real = gen_module.generator

    def without_orig_model(**kwargs):
        assert "orig_model" in kwargs
        kwargs.pop("orig_model")
        return real(**kwargs)

    monkeypatch.setattr(gen_module, "generator", without_orig_model)
    old_table, old_results = call()
    pd.testing.assert_frame_equal(table, old_table, check_exact=True)
    np.testing.assert_array_equal(results["prototypes"], old_results["prototypes"])


# -- Ctrl-C ---------------------------------------------------------------------

@pytest.mark.parametrize("use_hipe, which, sigint", [
    (False, "first", "python"), (False, "last", "python"), (True, "last", "python"),
    (False, "first", "ignored"), (False, "last", "ignored"), (True, "last", "ignored"),
    (False, "last", "custom"), (True, "last", "custom")])
def test_an_interrupt_inside_a_no_grad_exit_is_raised_and_leaves_gradients_on(
        workdir, monkeypatch, use_hipe, which, sigint):
    """A Ctrl-C that lands while a `torch.no_grad()` block of a run is being
    left (the first: the engine's output check; the last: the generator's or
    the hierarchical perturbation's) is raised as the call's exception, not
    swallowed, gradients are back on, and the next call in the process works.
    Whatever handles SIGINT: with SIGINT ignored (a script run as a
    background job) it is not lost, and a handler of the user's is not run
    for it."""
    handled = []
    handler = {"python": signal.default_int_handler, "ignored": signal.SIG_IGN,
               "custom": lambda *args: handled.append(args)}[sigint]
    real_no_grad = torch.no_grad
    exits = []

    torch_code = os.path.dirname(torch.__file__)

    class Interrupting(real_no_grad):
        at = None

        def __exit__(self, *exc):
            if sys._getframe(1).f_code.co_filename.startswith(torch_code):
                return super().__exit__(*exc)  # torch's own blocks (Module.to): not ours
            exits.append(1)
            if len(exits) == Interrupting.at:
                raise KeyboardInterrupt  # as if it landed before grad mode was restored
            return super().__exit__(*exc)

    cfg = settings(isolation=True, use_hipe=use_hipe, max_isolate_classes=1)
    model = tiny_model("pt")
    monkeypatch.setattr(torch, "no_grad", Interrupting)
    generate("ctrl-c", model, CLASSES, cfg, target_classes=[1])
    Interrupting.at, count = (1 if which == "first" else len(exits)), len(exits)
    exits.clear()
    previous = signal.signal(signal.SIGINT, handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            generate("ctrl-c", model, CLASSES, cfg, target_classes=[1])
    finally:
        signal.signal(signal.SIGINT, previous)
    monkeypatch.setattr(torch, "no_grad", real_no_grad)
    assert len(exits) >= Interrupting.at and torch.is_grad_enabled() and handled == []
    table, _ = generate("ctrl-c", tiny_model("pt"), CLASSES, cfg, target_classes=[1])
    assert table["logits"].notna().all() and count > 1


# -- file names the file system's encoding cannot hold -------------------------

UNENCODABLE_NAME_RUN = r'''
import json, os, sys, warnings
import torchvision  # noqa: F401  (before tensorflow)
import torch
from vorn_kt.vision.engine import generate

torch.manual_seed(0)
model = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.AdaptiveAvgPool2d(1),
                            torch.nn.Flatten(), torch.nn.Linear(4, 3))
settings = {"vorn_api_key": "test-key", "input_dim": [3, 8, 8], "max_steps": 4, "log_freq": 2,
            "verbose": 1, "transform": "s", "isolation": sys.argv[1] == "isolation",
            "isolate_classes": [[1, 2], [0, 1]]}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    table, results = generate("names", model, ["ant", "bee \U0001f41d", "cat"], settings,
                              target_classes=[1, 0])
print(json.dumps({
    "warnings": [str(w.message) for w in caught],
    "images": {t: p if isinstance(p, str) and p else None  # the row of the target itself
               for o, t, p in zip(table["output_class"], table["target_class"], table["input"])
               if o == t},
    "prototypes": list(results["prototypes"].shape),
    "isolations": len(results.get("isolations", [])),
    "files": sorted(os.listdir("vorn_files"))}))
'''


@pytest.mark.parametrize("isolation", ["prototypes", "isolation"])
def test_a_name_the_file_system_cannot_hold_skips_only_its_files(workdir, isolation):
    """In an ASCII locale a class name with an emoji cannot be a file name:
    one warning, its images have no path, and the other files are written.
    The console cannot print it either: the stage line that names it is
    printed with a backslash escape instead, and the run goes on."""
    import vorn_kt
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.dirname(vorn_kt.__file__)), os.environ.get("PYTHONPATH", "")]))
    env.pop("PYTHONUTF8", None)
    python = [sys.executable, "-X", "utf8=0"]
    encoding = subprocess.run(python + ["-c", "import sys; print(sys.getfilesystemencoding())"],
                              env=env, capture_output=True, text=True, check=True).stdout
    if encoding.strip() != "ascii":
        pytest.skip(f"the C locale's file system encoding is {encoding.strip()} here")
    done = subprocess.run(python + ["-c", UNENCODABLE_NAME_RUN, isolation], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.splitlines()[-1])
    if isolation == "isolation":
        lines = done.stdout.splitlines()
        assert "Isolating features for: ['bee \\U0001f41d', 'cat']" in lines
        assert "Isolating features for: ['ant', 'bee \\U0001f41d']" in lines
        assert "Isolating salient features..." in lines  # lines it can print: unchanged
        assert out["isolations"] == 2 and out["prototypes"] == [2, 3, 8, 8]
        return
    (warning,) = [w for w in out["warnings"] if "Could not write" in w]
    assert "'vorn_files/prototype_2_0_bee \\U0001f41d.png'" in warning
    assert "encoding (ascii) cannot hold its name" in warning
    assert out["prototypes"] == [2, 3, 8, 8]
    assert out["images"] == {"bee \U0001f41d": None, "ant": "vorn_files/prototype_3_1_ant.png"}
    assert out["files"] == ["prototype_2_1_ant.png", "prototype_3_1_ant.png",
                            "prototype_prototype_entanglement.json"]
