"""Both frameworks in one process, and each road loading only its own
framework. Import order and loaded modules are process-wide, so each case runs
in a fresh interpreter."""

import importlib
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vorn_kt
from vorn_kt.utils.utils import get_device, require_framework

SRC = str(Path(vorn_kt.__file__).resolve().parents[1])

# tiny models and runs of both modes, defined but not run
RUNS = """
import sys
import numpy as np

CLASSES = ["ant", "bee", "cat", "dog"]
SETTINGS = {"vorn_api_key": "key", "max_steps": 2, "log_freq": 1, "verbose": 0,
            "find_lr_steps": 2, "num_lr_windows": 1}

def pt_run():
    import torch
    from vorn_kt.vision.engine import generate
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.AdaptiveAvgPool2d(1),
                                torch.nn.Flatten(), torch.nn.Linear(4, len(CLASSES)))
    _, results = generate("pt", model, CLASSES, dict(SETTINGS, input_dim=[3, 16, 16]),
                          target_classes=[1, 2])
    assert np.isfinite(np.asarray(results["prototypes"])).all()

def tf_run():
    import tensorflow as tf
    from vorn_kt.vision.engine import generate
    model = tf.keras.Sequential([tf.keras.Input((16, 16, 3)), tf.keras.layers.Conv2D(4, 3),
                                 tf.keras.layers.GlobalAveragePooling2D(),
                                 tf.keras.layers.Dense(len(CLASSES))])
    _, results = generate("tf", model, CLASSES, dict(SETTINGS, input_dim=[16, 16, 3]),
                          target_classes=[1, 2], mode="tf")
    assert np.isfinite(np.asarray(results["prototypes"])).all()
"""


def run_script(body, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, os.environ.get("PYTHONPATH", "")]),
               OMP_NUM_THREADS="2", TF_CPP_MIN_LOG_LEVEL="2")
    return subprocess.run([sys.executable, "-c", RUNS + textwrap.dedent(body)], cwd=cwd,
                          env=env, capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("body", [
    # TensorFlow loaded before the package (a notebook that already uses Keras)
    """
    import tensorflow
    import vorn_kt
    pt_run()
    tf_run()
    """,
    # the package loads TensorFlow itself in a Keras run, then a PyTorch run
    """
    tf_run()
    pt_run()
    """,
    # the package first, then TensorFlow by the user, then a PyTorch run
    """
    import vorn_kt.vision.engine
    import tensorflow
    pt_run()
    """,
], ids=["tensorflow-first", "tf-run-first", "package-then-tensorflow"])
def test_both_frameworks_in_one_process(tmp_path, body):
    done = run_script(body, tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]


def test_pytorch_run_leaves_tensorflow_unloaded(tmp_path):
    done = run_script("""
    pt_run()
    print(sorted(name for name in ("tensorflow", "keras") if name in sys.modules))
    """, tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == "[]"


@pytest.mark.parametrize("mode,package,extra", [
    ("pt", "torch", "torch"), ("pt", "torchvision", "torch"), ("tf", "tensorflow", "tf")])
def test_missing_framework_names_the_extra(monkeypatch, mode, package, extra):
    monkeypatch.setitem(sys.modules, package, None)  # what an absent package looks like
    with pytest.raises(ImportError, match=rf'pip install "vorn_kt\[{extra}\]"') as info:
        require_framework(mode)
    assert info.value.name == package
    if package != "torchvision":
        with pytest.raises(ImportError, match=rf"vorn_kt\[{extra}\]"):
            get_device(mode)
    from vorn_kt.vision.engine import generate
    with pytest.raises(ImportError, match=rf'pip install "vorn_kt\[{extra}\]"'):
        generate("p", object(), ["a"], {"vorn_api_key": "k"}, mode=mode)


@pytest.mark.parametrize("module, package, extra", [
    ("vorn_kt.vision.models", "torch", "torch"),
    ("vorn_kt.vision.models", "transformers", "torch"),
    ("vorn_kt.vision.transforms", "torchvision", "torch"),
    ("vorn_kt.objectives", "torch", "torch"),
    ("vorn_kt.tfobjectives", "tensorflow", "tf"),
    ("vorn_kt.vision.tfgeneration", "tensorflow", "tf"),
])
def test_importing_a_module_of_a_missing_framework_names_it(monkeypatch, module, package,
                                                            extra):
    monkeypatch.setitem(sys.modules, package, None)  # what an absent package looks like
    monkeypatch.delitem(sys.modules, module, raising=False)
    with pytest.raises(ImportError) as info:
        importlib.import_module(module)
    assert info.value.name == package
    assert re.fullmatch(rf'{re.escape(module)} needs \S.* \({package} is not installed\): '
                        rf'pip install "vorn_kt\[{extra}\]"', str(info.value))


def test_installed_frameworks_and_bad_mode():
    import tensorflow
    import torch
    assert require_framework("pt") is torch and require_framework("tf") is tensorflow
    with pytest.raises(ValueError, match="mode"):
        require_framework("jax")


def test_tensorflow_generator_stacks_lists(workdir, monkeypatch):
    # stacking a single tensor is deprecated (a warning per step, later an error)
    import tensorflow as tf
    from vorn_kt.vision.engine import generate
    real_stack, args = tf.stack, []

    def stack(values, *rest, **kwargs):
        args.append(values)
        return real_stack(values, *rest, **kwargs)

    monkeypatch.setattr(tf, "stack", stack)
    model = tf.keras.Sequential([tf.keras.Input((8, 8, 3)), tf.keras.layers.Conv2D(2, 3),
                                 tf.keras.layers.GlobalAveragePooling2D(),
                                 tf.keras.layers.Dense(3)])
    generate("stack", model, ["a", "b", "c"], {"vorn_api_key": "key", "input_dim": [8, 8, 3],
                                              "max_steps": 2, "verbose": 0},
             target_classes=[1], mode="tf")
    assert args and all(isinstance(values, (list, tuple)) for values in args)


@pytest.mark.parametrize("tensorflow_loaded,triton_loaded,triton_installed,hidden", [
    (True, False, True, True),    # the one case that would crash later
    (True, False, False, False),  # nothing to hide
    (True, True, True, False),    # triton came first: it already works
    (False, False, True, False),  # TensorFlow not loaded: torch keeps triton
])
def test_triton_is_hidden_only_after_tensorflow(monkeypatch, tensorflow_loaded, triton_loaded,
                                                triton_installed, hidden):
    import importlib.util
    import types
    monkeypatch.delitem(sys.modules, "triton", raising=False)
    if triton_loaded:
        monkeypatch.setitem(sys.modules, "triton", types.ModuleType("triton"))
    if tensorflow_loaded:
        monkeypatch.setitem(sys.modules, "tensorflow", types.ModuleType("tensorflow"))
    else:
        monkeypatch.delitem(sys.modules, "tensorflow", raising=False)
    real_find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: (
        object() if triton_installed else None) if name == "triton" else real_find_spec(name, *a))
    vorn_kt._hide_triton_after_tensorflow()
    assert ("triton" in sys.modules and sys.modules["triton"] is None) == hidden
