"""Bad settings and arguments are refused before any work, valid ones keep
working, and the caller's objects are never changed; the alpha mask and the
input mask fit the image in both modes."""

import json
import math
import os
import reprlib

import numpy as np
import pytest
import torch

from vorn_kt import objectives, tfobjectives
from vorn_kt.utils.config import Config
from vorn_kt.vision import generation, tfgeneration, tftransforms, transforms
from vorn_kt.vision.engine import generate

CLASSES = [f"class{i}" for i in range(10)]


def tiny_model(classes=len(CLASSES)):
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.ReLU(),
                               torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
                               torch.nn.Linear(4, classes))


def settings(**extra):
    base = {"vorn_api_key": "test-key", "input_dim": [3, 8, 8], "max_steps": 2,
            "log_freq": 1, "verbose": 0, "transform": "s"}
    base.update(extra)
    return base


NAN, INF = float("nan"), float("inf")

# (settings, generate keywords, the key the message names, the bad value)
BAD = [
    ({"lr": "0.1"}, {}, "lr", "0.1"),
    ({"lr": INF}, {}, "lr", INF),
    ({"lr": 0}, {}, "lr", 0),
    ({"isolation_lr": -0.1}, {}, "isolation_lr", -0.1),
    ({"min_lr": 0}, {}, "min_lr", 0),
    ({"min_lr": 0.6, "max_lr": 0.5}, {}, "min_lr", 0.6),
    ({"max_lr": NAN}, {}, "max_lr", NAN),
    ({"verbose": "1"}, {}, "verbose", "1"),
    ({"verbose": None}, {}, "verbose", None),
    ({"verbose": 5}, {}, "verbose", 5),
    ({"verbose": True}, {}, "verbose", True),
    ({"seed": None}, {}, "seed", None),
    ({"seed": 1.5}, {}, "seed", 1.5),
    ({"seed": -1}, {}, "seed", -1),
    ({"hf_weight": NAN}, {}, "hf_weight", NAN),
    ({"alpha_weight": "1"}, {}, "alpha_weight", "1"),
    ({"diversity_weight": INF}, {}, "diversity_weight", INF),
    ({"isolation_hf_weight": None}, {}, "isolation_hf_weight", None),
    ({"baseline_init": NAN}, {}, "baseline_init", NAN),
    ({"baseline_init": True}, {}, "baseline_init", True),
    ({"objective": "logits"}, {}, "objective", "logits"),
    ({"objective": "minimise_var"}, {}, "objective", "minimise_var"),
    ({"objective": None}, {}, "objective", None),
    ({"use_alpha": "yes"}, {}, "use_alpha", "yes"),
    ({"isolation": 2}, {}, "isolation", 2),
    ({"vorn_logging": "no"}, {}, "vorn_logging", "no"),
    ({"transform": "XL"}, {}, "transform", "XL"),
    ({"transform": "seg"}, {"mode": "tf"}, "transform", "seg"),
    ({"max_steps": 0}, {}, "max_steps", 0),
    ({"log_freq": 1.0}, {}, "log_freq", 1.0),
    ({"max_isolate_classes": 0}, {}, "max_isolate_classes", 0),
    ({"find_lr_steps": 4, "num_lr_windows": 5}, {}, "num_lr_windows", 5),
    ({"find_lr_steps": "4"}, {}, "find_lr_steps", "4"),
    ({"input_dim": [3, 8.0, 8]}, {}, "input_dim", [3, 8.0, 8]),
    ({"isolate_classes": [[1, 10]]}, {"target_classes": [1]}, "isolate_classes", 10),
    ({"isolate_classes": [[1], [2]]}, {"target_classes": [1]}, "isolate_classes",
     [[1], [2]]),
    ({"wandb_entity": 7}, {}, "wandb_entity", 7),
    ({}, {"target_classes": [-1]}, "target_classes", -1),
    ({}, {"target_classes": [10]}, "target_classes", 10),
    ({}, {"target_classes": [1.5]}, "target_classes", 1.5),
    ({}, {"target_classes": ["3"]}, "target_classes", "3"),
    ({}, {"target_classes": [True]}, "target_classes", True),
    ({}, {"target_classes": [[2, 10]]}, "target_classes", 10),
    ({}, {"target_classes": []}, "target_classes", []),
    ({}, {"target_classes": 3}, "target_classes", 3),
    ({}, {"class_list": "abcdefghij"}, "class_list", "abcdefghij"),
    ({}, {"class_list": list(range(10))}, "class_list", None),
    ({}, {"class_list": None}, "class_list", None),
]


@pytest.mark.parametrize("extra, kwargs, key, value", BAD,
                         ids=[f"{row[2]}={row[3]!r}" for row in BAD])
def test_bad_settings_are_refused_before_any_work(workdir, capsys, extra, kwargs, key, value):
    kwargs = dict(kwargs)
    class_list = kwargs.pop("class_list", CLASSES)
    with pytest.raises(ValueError) as err:
        generate("validation", tiny_model(), class_list, settings(**extra), **kwargs)
    message = str(err.value)
    assert message.startswith(key + ":") and "expected" in message
    if value is not None:
        assert reprlib.repr(value) in message
    assert not os.path.exists("vorn_files")
    assert "Generating" not in capsys.readouterr().out


def test_api_keys_are_not_shown_in_messages():
    with pytest.raises(ValueError, match="wandb_api_key") as err:
        Config(config={"vorn_api_key": "k", "wandb_api_key": 12345678})
    assert "12345678" not in str(err.value)


def test_valid_settings_keep_working_and_serialise():
    cfg = Config(config={
        "vorn_api_key": "k", "class_list": tuple(CLASSES), "seed": np.int64(7),
        "lr": np.float32(0.25), "hf_weight": -1, "alpha_weight": np.float64(2.0),
        "use_alpha": np.bool_(True), "isolation": 1, "use_hipe": 0, "verbose": np.int32(4),
        "max_steps": np.int64(3), "input_dim": (3, np.int64(8), 8), "transform": None,
        "baseline_init": np.float32(0.5), "target_classes": [np.int64(9), [2, 3], np.array(4)],
        "isolate_classes": [[1], np.array([2, 3]), (0,)], "find_lr_steps": 3,
        "num_lr_windows": 3, "min_lr": 0.5, "max_lr": 0.5, "objective": "prob_objective"})
    v = cfg.vision_config
    assert v.target_classes == [[9], [2, 3], [4]] and v.target_class_ix == [9, 2, 4]
    assert v.isolate_classes == [[1], [2, 3], [0]]
    assert v.use_alpha is True and v.isolation == 1 and v.transform is None
    assert cfg.user_config.verbose == 4 and v.seed == 7 and v.lr == pytest.approx(0.25)
    json.dumps(vars(v))  # numpy numbers become Python's own
    for mode, level in (("pt", "shift"), ("pt", "seg"), ("tf", "xl")):
        Config(config={"vorn_api_key": "k", "mode": mode, "transform": level})


def test_preprocessing_list_is_never_changed(workdir):
    first, second = transforms.img_normalise(), (lambda x: x)
    pre = [first, second]
    for alpha in (True, False):
        generate("validation", tiny_model(), CLASSES, settings(use_alpha=alpha, transform="xl"),
                 target_classes=[1], preprocessing=pre)
    assert len(pre) == 2 and pre[0] is first and pre[1] is second
    for module in (transforms, tftransforms):
        for alpha in (True, False):
            out = module.get_transforms("xl", pre, alpha)
            assert out is not pre and len(out) == 3 + alpha
            assert out[int(alpha):int(alpha) + 2] == [first, second]
        assert len(pre) == 2 and pre[0] is first and pre[1] is second


# ---- the alpha mask of a non-square image ------------------------------------

def test_non_square_alpha_mask_run_through_generate(workdir):
    table, results = generate("validation", tiny_model(), CLASSES,
                              settings(input_dim=[3, 16, 24], alpha_mask=True),
                              target_classes=[1, 2])
    assert results["prototypes"].shape == (2, 4, 16, 24)
    assert np.isfinite(results["prototypes"]).all()


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_masked_alpha_objective_weights_an_h_by_w_mask(mode):
    module = objectives if mode == "pt" else tfobjectives
    mask_module = transforms if mode == "pt" else tftransforms
    mask = mask_module.get_mask((4, 6))
    alpha = np.zeros((1, 4, 6), np.float32)  # logistic 0.5 everywhere
    if mode == "pt":
        image = torch.tensor(np.concatenate([np.zeros((1, 3, 4, 6), np.float32),
                                             alpha[:, None]], axis=1))
    else:
        import tensorflow as tf
        image = tf.constant(np.concatenate([np.zeros((1, 4, 6, 3), np.float32),
                                            alpha[..., None]], axis=-1))
    loss = np.asarray(module.masked_alpha_objective(input=image, alpha_mask=mask))
    want = 0.5 * (1 - np.asarray(mask)).mean()
    np.testing.assert_allclose(loss, [want], rtol=1e-6)


def _run_config(mode, dims):
    return Config(config={"vorn_api_key": "k", "mode": mode, "device": "cpu" if mode == "pt"
                          else "/CPU:0", "verbose": 0, "max_steps": 2, "log_freq": 100,
                          "class_list": CLASSES[:5], "input_dim": dims, "use_alpha": True})


class QuietLogger:
    def update(self, config, target_mask, *args):
        self.target_class_labels = ["t"] * len(target_mask)

    def step_log(self, *args, **kwargs):
        pass

    def verbose_log(self, *args, **kwargs):
        pass


def test_tensorflow_generator_with_an_h_by_w_alpha_mask():
    import tensorflow as tf
    tf.keras.utils.set_random_seed(0)
    model = tf.keras.Sequential([tf.keras.Input((16, 24, 3)), tf.keras.layers.Conv2D(4, 3),
                                 tf.keras.layers.GlobalAveragePooling2D(),
                                 tf.keras.layers.Dense(5)])
    image = np.random.RandomState(0).rand(1, 16, 24, 4).astype(np.float32)
    out, logits, _ = tfgeneration.generator(
        config=_run_config("tf", [16, 24, 3]), model=model, target_mask=np.eye(5)[:1],
        input=image, objectives=[tfobjectives.logit_objective,
                                 tfobjectives.masked_alpha_objective],
        transforms=[tftransforms.add_alpha()], alpha_mask=tftransforms.get_mask((16, 24)),
        logger=QuietLogger())
    assert out.shape == (1, 16, 24, 4) and np.isfinite(out).all()


# ---- a numpy input mask in the PyTorch generator -------------------------------

@pytest.mark.parametrize("dtype", [np.float64, np.bool_])
def test_pytorch_generator_takes_a_numpy_input_mask(dtype):
    x = np.random.RandomState(0).rand(2, 3, 8, 8)
    keep = np.ones_like(x)
    keep[:, :, :4] = 0  # the top half stays as it is
    config = Config(config={"vorn_api_key": "k", "device": "cpu", "verbose": 0,
                            "max_steps": 3, "class_list": CLASSES[:5], "input_dim": [3, 8, 8]})
    masks = {"numpy": keep.astype(dtype), "tensor": torch.tensor(keep.astype(dtype))}
    runs = {}
    for form, mask in masks.items():
        runs[form], _, _ = generation.generator(
            config, tiny_model(5), np.eye(5)[1:3], x, input_mask=mask, logger=QuietLogger())
    np.testing.assert_array_equal(runs["numpy"], runs["tensor"])
    np.testing.assert_array_equal(runs["numpy"][:, :, :4], x[:, :, :4].astype(np.float32))
    assert not np.allclose(runs["numpy"][:, :, 4:], x[:, :, 4:])
    assert masks["numpy"].dtype == dtype and not masks["numpy"][:, :, :4].any()
