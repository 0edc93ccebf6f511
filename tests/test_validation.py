"""Bad settings and arguments are refused before any work, valid ones keep
working, and the caller's objects are never changed; the alpha mask and the
input mask fit the image in both modes."""

import json
import math
import os
import re
import reprlib
import warnings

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


def tiny_tf_model():
    import tensorflow as tf
    tf.keras.utils.set_random_seed(0)
    return tf.keras.Sequential([tf.keras.Input((8, 8, 3)),
                                tf.keras.layers.Conv2D(4, 3, padding="same"),
                                tf.keras.layers.GlobalAveragePooling2D(),
                                tf.keras.layers.Dense(len(CLASSES))])


def settings(**extra):
    base = {"vorn_api_key": "test-key", "input_dim": [3, 8, 8], "max_steps": 2,
            "log_freq": 1, "verbose": 0, "transform": "s"}
    base.update(extra)
    return base


NAN, INF = float("nan"), float("inf")
FLOAT32_MAX = float(np.finfo(np.float32).max)
# the largest rate: torch's Adam divides it by 0.1 at its first step
MAX_RATE = 3.4e37

SWEEP = {"find_lr_steps": 4, "num_lr_windows": 2}

# Values that would crash a run or silently corrupt its numbers:
# (settings, generate keywords, the key the message names, the bad value)
BAD = [
    ({"lr": "0.1"}, {}, "lr", "0.1"),
    ({"lr": INF}, {}, "lr", INF),
    ({"lr": -0.1}, {}, "lr", -0.1),
    ({"isolation_lr": -0.1}, {}, "isolation_lr", -0.1),
    ({"min_lr": 0, **SWEEP}, {}, "min_lr", 0),
    ({"min_lr": -1e-3, **SWEEP}, {}, "min_lr", -1e-3),
    ({"max_lr": -0.5, **SWEEP}, {}, "max_lr", -0.5),
    ({"max_lr": NAN}, {}, "max_lr", NAN),
    ({"min_lr": "0.001"}, {}, "min_lr", "0.001"),
    # rates whose first Adam step float32 cannot hold: torch refuses them only
    # when a run sets them
    ({"lr": 1e300}, {}, "lr", 1e300),
    ({"lr": 3.5e37}, {}, "lr", 3.5e37),
    ({"isolation_lr": np.float64(1e38), "isolation": True}, {}, "isolation_lr", 1e38),
    ({"min_lr": 1e300, "max_lr": 1e301, **SWEEP}, {}, "min_lr", 1e300),
    ({"max_lr": FLOAT32_MAX, **SWEEP}, {}, "max_lr", FLOAT32_MAX),
    ({"max_lr": -1e300}, {}, "max_lr", -1e300),
    # a search whose rate ratio overflows steps at infinite rates
    ({"min_lr": 1e-300, "max_lr": 1e10, **SWEEP}, {}, "max_lr", 1e10),
    ({"verbose": "1"}, {}, "verbose", "1"),
    ({"verbose": None}, {}, "verbose", None),
    ({"verbose": 1.5}, {}, "verbose", 1.5),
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
    ({"use_alpha": np.array([1, 0])}, {}, "use_alpha", np.array([1, 0])),
    ({"vorn_logging": np.zeros(3)}, {}, "vorn_logging", np.zeros(3)),
    ({"max_steps": 0}, {}, "max_steps", 0),
    ({"log_freq": 1.0}, {}, "log_freq", 1.0),
    ({"max_isolate_classes": 0}, {}, "max_isolate_classes", 0),
    ({"find_lr_steps": 4, "num_lr_windows": 5}, {}, "num_lr_windows", 5),
    ({"find_lr_steps": "4"}, {}, "find_lr_steps", "4"),
    ({"input_dim": [3, 8.0, 8]}, {}, "input_dim", [3, 8.0, 8]),
    ({"isolation": True, "isolate_classes": [[1, 10]]}, {"target_classes": [1]},
     "isolate_classes", 10),
    ({"isolation": True, "isolate_classes": [[1]]}, {"target_classes": [1, 2]},
     "isolate_classes", [[1]]),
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


# Values for which the system defines an outcome, accepted with it:
# (settings, what the settings object holds afterwards, the outcome to check)
ACCEPTED = [
    ({"objective": None}, {"objective": "logit_objective"}, None),
    ({"objective": "minimise_var"}, {"objective": "logit_objective"}, None),
    ({"objective": 3}, {"objective": "logit_objective"}, None),
    ({"transform": "none"}, {"transform": "none"}, "no random transform"),
    ({"transform": ""}, {"transform": ""}, "no random transform"),
    ({"transform": "S"}, {"transform": "S"}, "no random transform"),
    ({"transform": None}, {"transform": None}, "no random transform"),
    ({"transform": "seg", "mode": "tf"}, {"transform": "seg"}, "no random transform"),
    ({"transform": "shift", "mode": "tf"}, {"transform": "shift"}, "no random transform"),
    ({"lr": 0, "isolation_lr": 0}, {"lr": 0.0, "isolation_lr": 0.0}, "frozen image"),
    # whole-number rates are stored as floats: Keras optimisers take no int rate
    ({"lr": 0, "isolation_lr": 1, "isolation": True, "use_hipe": False, "mode": "tf"},
     {"lr": 0.0, "isolation_lr": 1.0}, "frozen image"),
    ({"min_lr": 1, "max_lr": np.int64(2), **SWEEP}, {"min_lr": 1.0, "max_lr": 2.0}, None),
    ({"min_lr": 0.5, "max_lr": 0.1, **SWEEP}, {"min_lr": 0.5, "max_lr": 0.1}, "downward sweep"),
    ({"min_lr": 0, "max_lr": -1}, {"min_lr": 0.0, "max_lr": -1.0}, None),  # no sweep to run
    ({"lr": MAX_RATE, "isolation_lr": np.float64(MAX_RATE)},
     {"lr": MAX_RATE, "isolation_lr": MAX_RATE}, None),
    ({"min_lr": 1e-38, "max_lr": MAX_RATE, **SWEEP}, {"min_lr": 1e-38, "max_lr": MAX_RATE},
     None),
    ({"min_lr": 1e-200, "max_lr": 1e6, **SWEEP}, {"min_lr": 1e-200, "max_lr": 1e6}, None),
    ({"lr": 1e6, "isolation_lr": 1e6}, {"lr": 1e6, "isolation_lr": 1e6}, None),
    ({"use_alpha": "yes", "isolation": 2, "use_hipe": None, "alpha_mask": "",
      "use_baseline": [0], "stop_lr_early": [], "logit_clamp": np.bool_(False),
      "alpha_only": 0.0},
     {"use_alpha": True, "isolation": True, "use_hipe": False, "alpha_mask": False,
      "use_baseline": True, "stop_lr_early": False, "logit_clamp": False,
      "alpha_only": False}, None),
    ({"vorn_logging": None, "verbose": -1}, {"vorn_logging": False, "verbose": -1}, None),
    ({"verbose": 7}, {"verbose": 7}, None),
    ({"isolate_classes": [[1], [2]]}, {"isolate_classes": [[1], [2]]}, None),
]


@pytest.mark.parametrize("extra, holds, outcome", ACCEPTED,
                         ids=[repr(row[0])[:60] for row in ACCEPTED])
def test_values_with_a_defined_outcome_are_accepted(workdir, extra, holds, outcome):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cfg = Config(config={"vorn_api_key": "k", **extra})
    assert not [w for w in caught if "not a setting" in str(w.message)]
    for key, value in holds.items():
        group = cfg.user_config if key in ("vorn_logging", "verbose") else cfg.vision_config
        got = getattr(group, key)
        assert got == value and type(got) is type(value), key
    json.dumps(vars(cfg.vision_config))
    v = cfg.vision_config
    if outcome == "no random transform":
        module = tftransforms if v.mode == "tf" else transforms
        assert module.get_transforms(v.transform, None, False) == []
    elif outcome == "downward sweep":
        from vorn_kt.utils.lrsweep import LRSweep
        sweep = LRSweep(torch.zeros(1), v.min_lr, v.max_lr, v.num_lr_windows, v.find_lr_steps,
                        v.stop_lr_early, v.mode, "x")
        assert sweep.mult < 1 and sweep.mult ** v.num_lr_windows == pytest.approx(0.2)
    elif outcome == "frozen image":
        extra = dict(extra)
        mode = extra.pop("mode", "pt")
        model = tiny_model()
        if mode == "tf":
            model = tiny_tf_model()
            extra["input_dim"] = [8, 8, 3]
        _, results = generate("validation", model, CLASSES,
                              settings(baseline_init=0.5, **extra), target_classes=[1], mode=mode)
        assert (results["prototypes"] == 0.5).all()


@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("key", ["lr", "isolation_lr", "min_lr", "max_lr"])
@pytest.mark.parametrize("sweep", [{}, SWEEP], ids=["no search", "search"])
def test_rates_above_the_largest_are_refused_naming_the_key_and_the_bound(mode, key, sweep):
    above = math.nextafter(MAX_RATE, INF)
    with pytest.raises(ValueError, match=rf"^{key}: expected .*at most 3\.4e\+37 in size "
                                         rf"\(Adam divides .*\), got {re.escape(repr(above))}$"):
        Config(config={"vorn_api_key": "k", "mode": mode, key: above, **sweep})
    cfg = Config(config={"vorn_api_key": "k", "mode": mode, key: MAX_RATE, **sweep})
    assert getattr(cfg.vision_config, key) == MAX_RATE


@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("extra", [
    {"lr": MAX_RATE},
    {"isolation_lr": MAX_RATE, "isolation": True, "use_hipe": False, "max_isolate_classes": 1},
    # the search's first step runs at min_lr, its last window at max_lr
    {"min_lr": MAX_RATE, "max_lr": 1e-3, "find_lr_steps": 1, "num_lr_windows": 1},
    {"min_lr": 1e-3, "max_lr": MAX_RATE, "find_lr_steps": 1, "num_lr_windows": 1},
], ids=["lr", "isolation_lr", "min_lr", "max_lr"])
def test_runs_at_the_largest_rate_finish(workdir, mode, extra):
    """The images may turn non-finite (with a warning), but no step fails."""
    model, dims = (tiny_model(), [3, 8, 8]) if mode == "pt" else (tiny_tf_model(), [8, 8, 3])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table, results = generate("validation", model, CLASSES,
                                  settings(input_dim=dims, **extra), target_classes=[1],
                                  mode=mode)
    assert results["prototypes"].shape == (1, *dims) and len(table) == len(CLASSES)
    assert len(results.get("isolations", [None])) == 1


def test_misspelt_keys_are_kept_and_named_once():
    given = {"vorn_api_key": "k", "max_step": 3, "isolaton": True, "Use_Alpha": True,
             "colour_space": "rgb"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cfg = Config(config=given)
    assert len(caught) == 1 and caught[0].category is UserWarning
    assert str(caught[0].message).splitlines() == [
        "max_step: not a setting; did you mean max_steps?",
        "isolaton: not a setting; did you mean isolation?",
        "Use_Alpha: not a setting; did you mean use_alpha?",
        "colour_space: not a setting"]
    assert caught[0].filename == __file__  # points at the caller
    v = cfg.vision_config
    assert v.max_step == 3 and v.max_steps == 200 and v.isolaton is True
    # every key that some module reads, and the keys generate writes: silent
    known = dict(settings(), project_name="p", device="cpu", mode="pt", class_list=CLASSES,
                 target_classes=[1], target_class_ix=[1], isolate_classes=None,
                 vorn_logging=False, wandb_api_key=None, wandb_entity=None, seed=1,
                 objective="prob_objective", hf_weight=1, use_alpha=False, alpha_only=False,
                 alpha_weight=1, alpha_mask=False, baseline_init="r", use_baseline=False,
                 diversity_weight=1, isolation=False, max_isolate_classes=2, use_hipe=False,
                 isolation_hf_weight=1, lr=0.1, isolation_lr=0.1, find_lr_steps=0, min_lr=0.1,
                 max_lr=1, num_lr_windows=1, stop_lr_early=False, logit_clamp=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Config(config=known)
    with pytest.raises(ValueError, match="^config: expected setting names that are str"):
        Config(config={"vorn_api_key": "k", 5: 1})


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

def _hw_mask(height, width):
    """The centre-weighted mask of an H x W image: the triangular profile
    along each side, peak 1."""
    p_h, p_w = ([2 * min(i, n - 1 - i) for i in range(n)] for n in (height, width))
    mask = np.outer(p_h, p_w).astype(np.float32)
    return mask / mask.max()


def test_non_square_alpha_mask_run_through_generate(workdir):
    table, results = generate("validation", tiny_model(), CLASSES,
                              settings(input_dim=[3, 16, 24], alpha_mask=True),
                              target_classes=[1, 2])
    assert results["prototypes"].shape == (2, 4, 16, 24)
    assert np.isfinite(results["prototypes"]).all()


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_masked_alpha_objective_weights_an_h_by_w_mask(mode):
    module = objectives if mode == "pt" else tfobjectives
    mask = _hw_mask(4, 6)
    if mode == "pt":
        mask = torch.tensor(mask)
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
        transforms=[tftransforms.add_alpha()], alpha_mask=tf.constant(_hw_mask(16, 24)),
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
