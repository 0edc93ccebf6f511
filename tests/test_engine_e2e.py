"""`generate` end to end on tiny real models, in both modes, with the real
generators, saliency, run logger and sinks."""

import os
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
