"""Settings object, outside utilities, class lists and the package surface."""

import copy
import json
import random
import subprocess
import sys

import numpy as np
import pytest

import vorn_kt
from vorn_kt.utils import config as config_module
from vorn_kt.utils.config import Config
from vorn_kt.utils.utils import calc_entanglement, get_device, get_labels, normalise, set_seed
from vorn_kt.vision import class_lists


def make(**settings):
    settings.setdefault("vorn_api_key", "key")
    return Config(config=settings)


def test_only_api_key_gives_defaults():
    cfg = make()
    v = cfg.vision_config
    assert v.target_classes == [[0]] and v.target_class_ix == [0]
    assert v.input_dim == [3, 224, 224] and v.mode == "pt"
    assert cfg.user_config.vorn_logging is False
    assert cfg.user_config.wandb_api_key is None
    assert cfg.max_steps == v.max_steps >= 1
    assert cfg.device == cfg.user_config.device == "cpu"
    assert cfg.class_list is None
    assert v.max_isolate_classes == 3


def test_routing_of_written_keys():
    classes = ["a", "b", "c"]
    cfg = make(project_name="p", device="cpu", mode="tf", class_list=classes,
               target_classes=[2, 0, 2], verbose=3, max_steps=7)
    assert cfg.vision_config.project_name == "p"
    assert cfg.vision_config.mode == "tf"
    assert cfg.vision_config.input_dim == [224, 224, 3]
    assert cfg.class_list is classes and cfg.vision_config.class_list is classes
    assert cfg.vision_config.target_classes == [[2], [0], [2]]
    assert cfg.vision_config.target_class_ix == [2, 0, 2]
    assert cfg.user_config.verbose == 3 and not hasattr(cfg.vision_config, "verbose")
    assert cfg.max_steps == 7
    # read live
    cfg.vision_config.max_steps = 9
    assert cfg.max_steps == 9


def test_target_classes_numpy_and_nested():
    cfg = make(target_classes=np.array([4, 1]))
    assert cfg.vision_config.target_classes == [[4], [1]]
    assert all(type(i) is int for t in cfg.vision_config.target_classes for i in t)
    cfg = make(target_classes=[[3, 5], 1])
    assert cfg.vision_config.target_classes == [[3, 5], [1]]
    assert cfg.vision_config.target_class_ix == [3, 1]


def test_vision_config_copy_is_independent_and_json():
    cfg = make(project_name="p", class_list=["x"], device="cpu", mode="pt",
               target_classes=[0], vorn_api_key="SECRET-ONE", wandb_api_key="SECRET-TWO")
    snapshot = copy.copy(cfg.vision_config)
    cfg.vision_config.objective = "prob_objective"
    assert snapshot.objective == "logit_objective"
    text = json.dumps(vars(snapshot))
    assert json.loads(text)["target_classes"] == [[0]]
    assert "vorn_api_key" not in vars(snapshot) and "wandb_api_key" not in vars(snapshot)
    assert "SECRET" not in repr(cfg)


@pytest.mark.parametrize("settings, key", [
    ({"max_steps": 0}, "max_steps"),
    ({"max_steps": 2.5}, "max_steps"),
    ({"log_freq": 0}, "log_freq"),
    ({"find_lr_steps": 10, "num_lr_windows": 0}, "num_lr_windows"),
    ({"find_lr_steps": 10, "num_lr_windows": 11}, "num_lr_windows"),
    ({"input_dim": [3, 224]}, "input_dim"),
    ({"input_dim": [3, 0, 8]}, "input_dim"),
    ({"input_dim": "3x8x8"}, "input_dim"),
    ({"baseline_init": "random"}, "baseline_init"),
    ({"baseline_init": None}, "baseline_init"),
    ({"vorn_api_key": None}, "vorn_api_key"),
    ({"verbose": 2.5}, "verbose"),
])
def test_bad_settings_raise_naming_the_key(settings, key):
    with pytest.raises(ValueError, match=key):
        make(**settings)


def test_values_the_system_allows_stay_allowed():
    make(find_lr_steps=0, num_lr_windows=0)  # no sweep: windows unchecked
    make(find_lr_steps=4, num_lr_windows=4)
    make(baseline_init="r")
    make(baseline_init=0)
    with pytest.raises(ValueError, match="vorn_api_key"):
        Config(config={})


def test_debug_unlock_key_is_a_setting():
    key = config_module.DEBUG_UNLOCK_KEY
    assert len(key) == 8 and key.isalpha() and key.isupper()


def test_utils_package_exports_nothing():
    namespace = {}
    exec("from vorn_kt.utils import *", namespace)
    assert set(namespace) == {"__builtins__"}


def test_version_is_a_str():
    assert isinstance(vorn_kt.__version__, str) and vorn_kt.__version__


def test_get_device():
    assert get_device("pt") == "cpu"
    assert get_device("tf") == "/CPU:0"
    import tensorflow as tf
    import torch
    torch.zeros(1).to(get_device("pt"))
    with tf.device(get_device("tf")):
        tf.zeros(1)
    with pytest.raises(ValueError):
        get_device("jax")


def test_set_seed_reproduces_every_source():
    import tensorflow as tf
    import torch

    def draw():
        layer = tf.keras.layers.RandomRotation(0.3)
        image = tf.reshape(tf.range(64, dtype=tf.float32), (1, 8, 8, 1))
        return (random.random(), np.random.rand(), torch.rand(1).item(),
                float(tf.random.uniform(())), layer(image, training=True).numpy())

    set_seed(3)
    first = draw()
    set_seed(3)
    second = draw()
    assert first[:4] == second[:4]
    np.testing.assert_array_equal(first[4], second[4])


def test_get_labels():
    classes = ["cat", "dog", "eel"]
    assert get_labels([2, 0], classes) == ["eel", "cat"]
    assert get_labels([[1], [0, 2], []], classes) == ["dog", "cat_eel", ""]
    probs = np.array([[0.1, 0.7, 0.2], [0.5, 0.25, 0.25]])
    captions = get_labels([[1], [0, 2]], classes, probs)
    assert captions == ["dog: 0.700", "cat: 0.500, eel: 0.250"]
    assert get_labels([[]], classes, np.zeros((1, 3))) == [""]
    with pytest.raises(IndexError):
        get_labels([5], classes)


def test_normalise():
    out = normalise(np.array([[2.0, 4.0], [6.0, 10.0]]))
    np.testing.assert_allclose(out, [[0, 0.25], [0.5, 1]])
    flat = normalise(np.full((2, 3, 3), 7.0))
    assert flat.shape == (2, 3, 3) and not np.isnan(flat).any() and (flat == 0).all()


def test_calc_entanglement():
    orig = np.array([[0.0, 1.0, 2.0, 3.0],
                     [1.0, 1.0, 1.0, 1.0]])
    new = np.array([[4.0, 1.0, 4.0, 1.0],    # target 0 raised most
                    [0.0, 0.0, 0.0, 0.0]])   # nothing raised
    ent = calc_entanglement(orig, new)
    np.testing.assert_allclose(ent, [[1.0, 0.0, 0.5, -0.5], [0, 0, 0, 0]])
    assert ent.shape == orig.shape


def test_class_lists():
    assert len(class_lists.imagenet) == 1000 and class_lists.imagenet[0] == "tench"
    assert len(class_lists.pascal_voc) == 21 and class_lists.pascal_voc[0] == "__background__"
    assert len(class_lists.imagenette) == 10
    assert all(name in class_lists.imagenet for name in class_lists.imagenette)


def test_torch_and_tensorflow_import_together_in_both_orders():
    for order in ("import torch, tensorflow", "import tensorflow, torch"):
        subprocess.run([sys.executable, "-c", order + "; torch.ones(1); tensorflow.ones(1)"],
                       check=True, capture_output=True)


# The public callables whose help text names what they take: (module, name
# within it, the arguments the text names).
GENERATOR = ["config", "model", "target_mask", "input", "objectives", "transforms", "type",
             "logger", "orig_model"]
LOGGER_ARGS = ["config", "target_mask", "objectives", "transforms", "base_classes", "type"]
STEP = ["step", "data_log", "file_log"]
HELP = [
    ("vorn_kt.vision.generation", "generator", GENERATOR),
    ("vorn_kt.vision.tfgeneration", "generator", GENERATOR),
    ("vorn_kt.visualisation.chartspec", "entanglement_chart", ["values"]),
    ("vorn_kt.visualisation.chartspec", "entanglement_matrix", ["values"]),
    ("vorn_kt.visualisation.chartspec", "entanglement_chart_and_matrix", ["values"]),
    ("vorn_kt.visualisation.chartspec", "entanglement_graph", ["vega_json"]),
    ("vorn_kt.utils.runlog", "Logger", LOGGER_ARGS),
    ("vorn_kt.utils.runlog", "Logger.update", LOGGER_ARGS),
    ("vorn_kt.utils.runlog", "Logger.step_log", ["step", "logits", "probs", "losses", "lrs",
                                                 "return_log"]),
    ("vorn_kt.utils.runlog", "Logger.verbose_log", ["step", "post_proc", "transformed_input",
                                                    "orig_logits", "seg_mask", "final"]),
    ("vorn_kt.utils.runlog", "Logger.get_table", []),
    ("vorn_kt.utils.runlog", "Logger.finish", []),
    ("vorn_kt.utils.runlog", "VornFile", ["content_type", "path", "pixels", "caption", "mode"]),
    ("vorn_kt.utils.runlog", "VornFile.to_wandb_image", []),
    ("vorn_kt.utils.runlog", "VornData", ["content_type", "path", "columns", "rows",
                                          "vega_preset"]),
    ("vorn_kt.utils.runlog", "VornData.to_wandb", []),
    ("vorn_kt.utils.runlog", "VornData.to_st", ["entity", "project"]),
    ("vorn_kt.utils.eventpost", "VornLogger", ["vorn_api_key", "config"]),
    ("vorn_kt.utils.eventpost", "VornLogger.upload_file", ["iteration_step", "file_path",
                                                           "content_type"]),
    ("vorn_kt.utils.eventpost", "VornLogger.create_request_session", ["vorn_api_key"]),
    ("vorn_kt.utils.eventpost", "VornLogger.upload_log", ["iteration_step", "payload"]),
    ("vorn_kt.utils.eventpost", "VornLogger.wait_for_completion", []),
    ("vorn_kt.utils.eventpost", "VornLogger.finish", ["error", "error_message"]),
    ("vorn_kt.utils.eventpost", "VornLogger.log", STEP),
    ("vorn_kt.utils.eventpost", "VornLogger.log_thread", STEP),
    ("vorn_kt.vision.saliency", "hierarchical_perturbation", []),
    ("vorn_kt.vision.tfsaliency", "hierarchical_perturbation", []),
    ("vorn_kt.vision.saliency", "normalise", []),
    ("vorn_kt.vision.tfsaliency", "normalise", []),
    ("vorn_kt.vision.engine", "generate", [
        "project_name", "model", "class_list", "config", "target_classes", "preprocessing",
        "samples", "device", "base_input", "input_mask", "mode"]),
    ("vorn_kt.vision.engine", "display_df", ["df", "plt.show", "savefig"]),
]


@pytest.mark.parametrize("module, name, arguments", HELP,
                         ids=[f"{m.rsplit('.', 1)[1]}.{n}" for m, n, _ in HELP])
def test_help_text_names_the_arguments(module, name, arguments):
    import importlib
    import re
    obj = importlib.import_module(module)
    for part in name.split("."):
        obj = getattr(obj, part)
    # the text beyond the signature line that every compiled function has
    short = name.rsplit(".", 1)[-1]
    text = "\n".join(line for line in (obj.__doc__ or "").splitlines()
                     if line.strip() and not line.startswith(short + "("))
    assert text
    for argument in arguments:
        assert re.search(rf"\b{argument}\b", text), argument


# The header line of help(): the function's own signature, not that of the
# object behind a compiled function ("generate(...) method of ... instance").
@pytest.mark.parametrize("name, signature", [
    ("generate", "(project_name, model, class_list, config, target_classes=None, "
                 "preprocessing=None, samples=None, device=None, base_input=None, "
                 "input_mask=None, mode='pt')"),
    ("display_df", "(df)"),
])
def test_help_opens_with_the_signature(name, signature):
    import inspect
    import pydoc

    from vorn_kt.vision import engine
    fn = getattr(engine, name)
    assert str(inspect.signature(fn)) == signature
    lines = pydoc.render_doc(fn, renderer=pydoc.plaintext).splitlines()
    assert lines[2] == name + signature
    assert "pybind11" not in "\n".join(lines)


# A paragraph for help() on every public module.
MODULES = ["vorn_kt", "vorn_kt.utils", "vorn_kt.utils.config", "vorn_kt.utils.utils",
           "vorn_kt.utils.eventpost", "vorn_kt.utils.runlog", "vorn_kt.utils.lrsweep",
           "vorn_kt.visualisation", "vorn_kt.visualisation.chartspec", "vorn_kt.vision",
           "vorn_kt.vision.class_lists", "vorn_kt.vision.engine", "vorn_kt.vision.models",
           "vorn_kt.vision.generation", "vorn_kt.vision.tfgeneration",
           "vorn_kt.vision.saliency", "vorn_kt.vision.tfsaliency",
           "vorn_kt.vision.transforms", "vorn_kt.vision.tftransforms",
           "vorn_kt.objectives", "vorn_kt.tfobjectives"]


@pytest.mark.parametrize("name", MODULES)
def test_public_modules_say_what_they_are(name):
    import importlib
    doc = importlib.import_module(name).__doc__ or ""
    # at least a sentence that goes beyond the module's own name
    assert len(doc.split()) >= 8, doc
