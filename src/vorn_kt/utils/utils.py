"""Small helpers that the delivered modules import at load."""

import random

import numpy as np


def get_device(mode="pt"):
    """A compute device for the framework of `mode`, as a plain string that
    torch's `to` and TensorFlow's `device` scope both accept."""
    if mode == "tf":
        import tensorflow as tf
        return "/GPU:0" if tf.config.list_physical_devices("GPU") else "/CPU:0"
    if mode != "pt":
        raise ValueError(f"mode: expected \"pt\" or \"tf\", got {mode!r}")
    import torch
    if torch.cuda.is_available():
        return "cuda"
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        return "mps"
    return "cpu"


def set_seed(seed):
    """Seeds Python's `random`, numpy, torch and TensorFlow/Keras."""
    random.seed(seed)
    np.random.seed(seed)
    try:
        import torch
    except ImportError:
        pass
    else:
        torch.manual_seed(seed)
    try:
        import tensorflow as tf
    except ImportError:
        pass
    else:
        # seeds Python's random, numpy, TensorFlow and the Keras backend
        tf.keras.utils.set_random_seed(seed)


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
