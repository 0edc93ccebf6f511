"""Small helpers that the delivered modules import at load."""

import importlib
import random
import sys

import numpy as np

from vorn_kt import _FRAMEWORKS, _missing_framework


def _check_mode(mode):
    if mode not in _FRAMEWORKS:
        raise ValueError(f"mode: expected \"pt\" or \"tf\", got {mode!r}")


def _import_for(mode, package):
    try:
        return importlib.import_module(package)
    except ModuleNotFoundError as err:
        if err.name != package:  # the package is there, something it needs is not
            raise
        raise _missing_framework(f'mode "{mode}"', mode, package) from err


def require_framework(mode):
    """Imports the framework of `mode` ("pt" or "tf") and returns its main
    module (torch or tensorflow). When the framework is not installed, the
    ImportError says which extra of this package installs it."""
    _check_mode(mode)
    modules = [_import_for(mode, package) for package in _FRAMEWORKS[mode][1]]
    return modules[0]


def get_device(mode="pt"):
    """A compute device for the framework of `mode`, as a plain string that
    torch's `to` and TensorFlow's `device` scope both accept."""
    _check_mode(mode)
    if mode == "tf":
        tf = _import_for(mode, "tensorflow")
        return "/GPU:0" if tf.config.list_physical_devices("GPU") else "/CPU:0"
    torch = _import_for(mode, "torch")
    if torch.cuda.is_available():
        return "cuda"
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        return "mps"
    return "cpu"


def set_seed(seed):
    """Seeds Python's `random`, numpy, and those of torch and TensorFlow/Keras
    that are already loaded: a run seeds the framework its mode has imported
    and never starts the other one."""
    random.seed(seed)
    np.random.seed(seed)
    torch = sys.modules.get("torch")
    if torch is not None:
        torch.manual_seed(seed)
    tf = sys.modules.get("tensorflow")
    if tf is not None:
        # seeds Python's random, numpy, TensorFlow and the Keras backend
        tf.keras.utils.set_random_seed(seed)
        # generate calls this after loading its mode's modules: a mode "tf"
        # run has loaded TensorFlow by now, so a later PyTorch run must not
        # load triton (see the package initialiser)
        from vorn_kt import _hide_triton_after_tensorflow
        _hide_triton_after_tensorflow()


def _label(index, class_list):
    if hasattr(index, "tolist"):
        index = index.tolist()
    if isinstance(index, (list, tuple)):
        return "_".join(class_list[int(i)] for i in index)
    return class_list[int(index)]


def get_labels(indices, class_list, probs=None):
    """One label per entry of `indices` (an index, or a list of indices whose
    names are joined with "_"; an empty list gives ""). With `probs` (one row
    per entry, one column per class) one caption per entry instead, naming
    each class with its probability."""
    labels = [_label(index, class_list) for index in indices]
    if probs is None:
        return labels
    probs = np.asarray(probs)
    captions = []
    for row, index in enumerate(indices):
        if hasattr(index, "tolist"):
            index = index.tolist()
        if not isinstance(index, (list, tuple)):
            index = [index]
        captions.append(", ".join(
            f"{class_list[int(i)]}: {float(probs[row, int(i)]):.3f}" for i in index))
    return captions


def normalise(arr):
    """Min-max normalisation to [0, 1]; a constant array gives zeros."""
    arr = np.asarray(arr, dtype=np.float64)
    if arr.size == 0:
        return arr.copy()
    low, high = arr.min(), arr.max()
    span = high - low
    if not span > 0:
        return np.zeros_like(arr)
    return (arr - low) / span


def calc_entanglement(orig_logits, logits):
    """Relative logit gain: each class's change of logit over the optimisation
    divided by the largest change in its row (as a rule the target's), so the
    most raised class scores 1, an untouched class about 0 and a suppressed one
    below 0. A row whose largest change is not positive gives zeros."""
    orig = np.asarray(orig_logits, dtype=np.float64)
    new = np.asarray(logits, dtype=np.float64)
    delta = new - orig
    if delta.ndim == 1:
        delta = delta[None, :]
        squeeze = True
    else:
        squeeze = False
    top = delta.max(axis=-1, keepdims=True) if delta.shape[-1] else np.zeros(delta.shape[:-1] + (1,))
    safe = np.where(top > 0, top, 1.0)
    out = np.where(top > 0, delta / safe, 0.0)
    return out[0] if squeeze else out
