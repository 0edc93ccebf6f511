"""The objective modules `vorn_kt.objectives` (PyTorch) and
`vorn_kt.tfobjectives` (TensorFlow): values against hand-computed numbers in
both back-ends, the calling convention, shapes and gradients."""

import math

import numpy as np
import pytest
import torch

# torchvision (loaded by the PyTorch transforms) must come before tensorflow
import vorn_kt.objectives as ptobj  # isort: skip
import tensorflow as tf  # isort: skip
import vorn_kt.tfobjectives as tfobj  # isort: skip

BACKENDS = ("pt", "tf")
IMAGE_KEYS = ("input", "orig_input")
LN3 = math.log(3.0)

NAMES = [
    "logit_objective", "combined_objective", "combined_logit_objective",
    "prob_objective", "log_prob_objective", "minimise_logit_variance",
    "minimise_prob_variance", "minimise_prob_range", "minimise_logit_range",
    "minimise_diff", "alpha_objective", "contrast_alpha_objective",
    "masked_alpha_objective", "maximise_diversity", "minimise_hf",
    "minimise_alpha_hf", "minimise_var",
]
TF_NAMES = [n for n in NAMES if n != "combined_objective"]


def module(backend):
    return ptobj if backend == "pt" else tfobj


def to_backend(backend, key, value):
    """Numpy (images channels first) to a tensor of the back-end."""
    if value is None:
        return None
    value = np.asarray(value, dtype=np.float32)
    if backend == "pt":
        return torch.tensor(value)
    if key in IMAGE_KEYS:
        value = value.transpose(0, 2, 3, 1)
    return tf.constant(value)


def call(backend, name, **kwargs):
    fn = getattr(module(backend), name)
    out = fn(**{k: to_backend(backend, k, v) for k, v in kwargs.items()})
    return out.detach().numpy() if backend == "pt" else out.numpy()


def image(*rows_per_channel):
    """One channels-first image (1, C, H, W) from its channels."""
    return np.array([rows_per_channel], dtype=np.float32)


def seven(input=None, orig_input=None, orig_logits=None, all_logits=None,
          logits=None, target_mask=None, alpha_mask=None):
    """The full keyword set a generator passes."""
    return dict(input=input, orig_input=orig_input, orig_logits=orig_logits,
                all_logits=all_logits, logits=logits, target_mask=target_mask,
                alpha_mask=alpha_mask)


# ---- values ---------------------------------------------------------------

Z123, T3 = [[1.0, 2.0, 3.0]], [[0.0, 0.0, 1.0]]
DIAG = image([[0.0, 0.0], [0.0, 1.0]])
CHECKER = image([[0.0, 1.0], [1.0, 0.0]])
ROW = image([[0.0, 1.0, 0.0]])
ALPHA_ROW = image([[0.0, LN3]])                      # logistic 0.5, 0.75
HALVES = image([[7.0, -3.0], [2.0, 9.0]],            # colour channel
               [[0.0, 0.0], [LN3, LN3]])             # alpha: 0.5 up, 0.75 down
UPPER_MASK = [[1.0, 1.0], [0.0, 0.0]]
ZERO_ALPHA = image([[5.0, 1.0], [2.0, 3.0]], [[0.0, 0.0], [0.0, 0.0]])
START3 = np.concatenate([image([[0.0, 0.0]]), image([[1.0, 1.0]]), image([[0.0, 4.0]])])

# (name, keywords, expected in objectives, expected in tfobjectives)
CASES = [
    ("logit_objective", dict(logits=[[2, -4, 6]], target_mask=T3), [-2.0], [-2.0]),
    ("combined_logit_objective", dict(logits=[[2, -4, 6]], target_mask=T3),
     [-(6 + 2 / 3)], [-(6 + 2 / 3)]),
    ("logit_objective", dict(logits=Z123, target_mask=T3), [-1.0], [-1.0]),
    ("combined_logit_objective", dict(logits=Z123, target_mask=T3), [-2.0], [-2.0]),
    ("prob_objective", dict(logits=Z123, target_mask=T3), [-0.66524], [-0.66524]),
    ("log_prob_objective", dict(logits=Z123, target_mask=T3),
     [-math.log(0.665241)], [-math.log(0.665241)]),
    ("prob_objective", dict(logits=[[0.3] * 4], target_mask=[[0, 1, 0, 0]]), [-0.25], [-0.25]),
    # an all-zero mask row
    ("logit_objective", dict(logits=Z123, target_mask=[[0, 0, 0]]), [0.0], [0.0]),
    ("prob_objective", dict(logits=Z123, target_mask=[[0, 0, 0]]), [0.0], [0.0]),
    ("combined_logit_objective", dict(logits=Z123, target_mask=[[0, 0, 0]]), [2.0], [2.0]),
    ("log_prob_objective", dict(logits=Z123, target_mask=[[0, 0, 0]]), [0.0], [0.0]),
    # several targets: each adds its own -log p
    ("log_prob_objective", dict(logits=[[0.0] * 4], target_mask=[[1, 1, 0, 0]]),
     [2 * math.log(4)], [2 * math.log(4)]),
    # a target whose probability underflows to 0 in float32
    ("log_prob_objective", dict(logits=[[0.0, 200.0]], target_mask=[[1, 0]]), [200.0], [200.0]),
    # two rows, each from its own row
    ("prob_objective", dict(logits=[[0.0, 0.0], [0.0, LN3]], target_mask=[[1, 0], [0, 1]]),
     [-0.5, -0.75], [-0.5, -0.75]),
    # spread: unbiased (PyTorch) against population (TensorFlow) variance
    ("minimise_logit_variance", dict(input=image([[0.0]]), logits=[[1, 2, 3, 4]]), [5 / 3], [1.25]),
    ("minimise_logit_range", dict(input=image([[0.0]]), logits=[[1, 2, 3, 4]]), [3.0], [3.0]),
    ("minimise_prob_range", dict(input=image([[0.0]]), logits=[[0.0, LN3]]), [0.5], [0.5]),
    ("minimise_prob_variance", dict(input=image([[0.0]]), logits=[[0.0, LN3]]), [0.125], [0.0625]),
    ("minimise_prob_variance", dict(input=image([[0.0]]), logits=[[4.0, 4.0, 4.0]]), [0.0], [0.0]),
    # the batch size follows `input`: rows beyond it are not read
    ("minimise_logit_range",
     dict(input=np.zeros((2, 1, 1, 1)), logits=[[0, 1], [0, 5], [0, 100]]), [1.0, 5.0], [1.0, 5.0]),
    # input objectives
    ("minimise_diff", dict(input=DIAG, orig_input=DIAG), [0.0], [0.0]),
    ("minimise_diff", dict(input=DIAG, orig_input=DIAG - 1), [1.0], [1.0]),
    ("minimise_diff", dict(input=image([[0.0, 2.0]]), orig_input=START3), [1.0, 1.0, 1.0], [1.0, 1.0, 1.0]),
    ("alpha_objective", dict(input=ZERO_ALPHA), [0.5], [0.5]),
    ("contrast_alpha_objective", dict(input=ZERO_ALPHA), [0.0], [0.0]),
    ("contrast_alpha_objective", dict(input=ALPHA_ROW), [-0.125 * math.sqrt(2)], [-0.125]),
    ("masked_alpha_objective", dict(input=ZERO_ALPHA, alpha_mask=np.ones((2, 2))), [0.0], [0.0]),
    ("masked_alpha_objective", dict(input=ZERO_ALPHA, alpha_mask=np.zeros((2, 2))), [0.5], [0.5]),
    # weight 1 - mask[h, w] with h counting rows: a2 / 2
    ("masked_alpha_objective", dict(input=HALVES, alpha_mask=UPPER_MASK), [0.375], [0.375]),
    ("alpha_objective", dict(input=HALVES), [0.625], [0.625]),
    # diversity: one image alone, and two images (-1.3 / 6)
    ("maximise_diversity",
     dict(logits=[[5, 0, 1]], all_logits=[[5, 0, 1]], target_mask=[[1, 0, 0]]), [0.0], [0.0]),
    ("maximise_diversity",
     dict(logits=[[5, 0, 1]], all_logits=[[5, 0, 1], [0, 2, 4]], target_mask=[[1, 0, 0]]),
     [-1.3 / 6], [-1.3 / 6]),
    # the other image's target logit changes within its row's min and max
    ("maximise_diversity",
     dict(logits=[[5, 0, 1]], all_logits=[[5, 0, 1], [2, 0, 4]], target_mask=[[1, 0, 0]]),
     [-0.8 / 6], [-0.8 / 6]),
    ("maximise_diversity",
     dict(logits=[[5, 0, 1]], all_logits=[[5, 0, 1], [3, 0, 4]], target_mask=[[1, 0, 0]]),
     [-0.8 / 6], [-0.8 / 6]),
    # a constant row: zeros in PyTorch, its own values in TensorFlow
    ("maximise_diversity",
     dict(logits=[[5, 0, 1]], all_logits=[[5, 0, 1], [3, 3, 3]], target_mask=[[1, 0, 0]]),
     [-0.2 / 6], [-5.8 / 6]),
    ("maximise_diversity",
     dict(logits=[[5, 0, 1], [5, 0, 1]], all_logits=[[5, 0, 1], [0, 2, 4]], target_mask=[[1, 0, 0]]),
     [-1.3 / 6], [-1.3 / 6]),
    # smoothness: PyTorch compares the edge with itself, TensorFlow wraps
    ("minimise_hf", dict(input=np.full((1, 2, 3, 3), 0.7)), [0.0], [0.0]),
    ("minimise_hf", dict(input=DIAG), [0.25], [0.5]),
    ("minimise_hf", dict(input=CHECKER), [1 / 3], [2 / 3]),
    ("minimise_hf", dict(input=ROW), [2 / 9], [4 / 9]),
    ("minimise_alpha_hf", dict(input=np.concatenate([np.full_like(DIAG, 3.0), DIAG], axis=1)),
     [0.25], [0.5]),
    ("minimise_alpha_hf", dict(input=DIAG), [0.25], [0.5]),
    ("minimise_var", dict(input=image([[0.0, 2.0], [2.0, 0.0]])), [1.0], [1.0]),
    ("minimise_var", dict(input=np.full((1, 2, 2, 2), 3.0)), [0.0], [0.0]),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name,kwargs,expected_pt,expected_tf", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_values(backend, name, kwargs, expected_pt, expected_tf):
    expected = expected_pt if backend == "pt" else expected_tf
    out = call(backend, name, **kwargs)
    assert out.shape == (len(expected),)
    np.testing.assert_allclose(out, expected, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("logits,mask,expected", [
    ([[3.0, 2.0]], [[0.0, 1.0]], [-1.88080]),
    ([[5.0, -1.0]], [[1.0, 0.0]], [-4.98327]),
    # one minimum for the whole batch: A changes, B stays as alone
    ([[5.0, -1.0], [-3.0, 1.0]], [[1.0, 0.0], [1.0, 0.0]], [-6.47323, 1.5]),
    ([[-3.0, 1.0]], [[1.0, 0.0]], [1.5]),
])
def test_combined_objective(logits, mask, expected):
    out = call("pt", "combined_objective", logits=logits, target_mask=mask)
    np.testing.assert_allclose(out, expected, rtol=1e-5)


def test_combined_objective_shift_carries_no_gradient():
    logits = torch.tensor([[3.0, 2.0]], requires_grad=True)
    ptobj.combined_objective(logits=logits, target_mask=torch.tensor([[0.0, 1.0]])).sum().backward()
    s = torch.sigmoid(torch.tensor(2.0)).item()
    # d/dz1 of -(z1 + 2 * sigmoid(z1)) / 2 with the shift (2) held constant
    np.testing.assert_allclose(logits.grad.numpy(), [[0.0, -(1 + 2 * s * (1 - s)) / 2]], rtol=1e-5)


# ---- calling convention and module surfaces -------------------------------

def test_module_surfaces():
    public = [n for n in vars(ptobj) if not n.startswith("_")]
    assert public == ["torch", "normalise", "normalise_each", "get_device"] + NAMES
    tf_public = [n for n in vars(tfobj) if not n.startswith("_")]
    assert tf_public == ["tf", "normalise_each"] + TF_NAMES
    assert not hasattr(tfobj, "combined_objective")
    assert ptobj.torch is torch and tfobj.tf is tf
    from vorn_kt.utils.utils import get_device
    from vorn_kt.vision import tftransforms, transforms
    assert ptobj.normalise is transforms.normalise
    assert ptobj.normalise_each is transforms.normalise_each
    assert ptobj.get_device is get_device
    assert tfobj.normalise_each is tftransforms.normalise_each


@pytest.mark.parametrize("backend", BACKENDS)
def test_function_names(backend):
    mod = module(backend)
    for name in NAMES if backend == "pt" else TF_NAMES:
        assert getattr(mod, name).__name__ == name
        assert getattr(mod, name).__module__ == mod.__name__
    assert "minimise_diff" in str([mod.alpha_objective, mod.minimise_diff])


@pytest.mark.parametrize("backend", BACKENDS)
def test_arguments(backend):
    mod = module(backend)
    z = to_backend(backend, "logits", Z123)
    m = to_backend(backend, "target_mask", T3)
    expected = [-1.0]
    for out in (mod.logit_objective(z, m), mod.logit_objective(logits=z, target_mask=m),
                mod.logit_objective(z, target_mask=m),
                mod.logit_objective(**seven(logits=z, target_mask=m, orig_logits=z))):
        np.testing.assert_allclose(np.asarray(out), expected)
    bad_calls = [
        lambda: mod.logit_objective(z, m, m),
        lambda: mod.logit_objective(logits=z),
        lambda: mod.logit_objective(z, logits=z, target_mask=m),
        lambda: mod.maximise_diversity(z, z),
        lambda: mod.minimise_hf(),
    ]
    for bad in bad_calls:
        with pytest.raises(TypeError):
            bad()


@pytest.mark.parametrize("backend", BACKENDS)
def test_contrast_alpha_takes_input_only(backend):
    mod = module(backend)
    x = to_backend(backend, "input", ALPHA_ROW)
    with pytest.raises(TypeError, match="contrast_alpha_objective"):
        mod.contrast_alpha_objective(**seven(input=x))
    with pytest.raises(TypeError):
        mod.contrast_alpha_objective(x, x)
    assert np.asarray(mod.contrast_alpha_objective(x)).shape == (1,)
    assert np.asarray(mod.contrast_alpha_objective(input=x)).shape == (1,)


def generator_call(backend, rng):
    """The seven keywords for image 1 of a three-image run with alpha: 3x8x8
    colour plus alpha, ten classes."""
    x = rng.normal(size=(1, 4, 8, 8))
    start = rng.normal(size=(3, 4, 8, 8))
    logits = rng.normal(size=(1, 10))
    all_logits = np.concatenate([rng.normal(size=(1, 10)), logits, rng.normal(size=(1, 10))])
    mask = np.zeros((1, 10))
    mask[0, 4] = 1
    alpha_mask = np.outer(np.hanning(8), np.hanning(8))
    values = seven(input=x, orig_input=start[1:2], orig_logits=logits - 1, all_logits=all_logits,
                   logits=logits, target_mask=mask, alpha_mask=alpha_mask)
    return {k: to_backend(backend, k, v) for k, v in values.items()}


@pytest.mark.parametrize("backend", BACKENDS)
def test_generator_call_shapes(backend):
    mod = module(backend)
    kwargs = generator_call(backend, np.random.default_rng(0))
    names = [n for n in (NAMES if backend == "pt" else TF_NAMES) if n != "contrast_alpha_objective"]
    results = [getattr(mod, name)(**kwargs) for name in names]
    for name, out in zip(names, results):
        assert tuple(out.shape) == (1,), name
        assert out.dtype == (torch.float32 if backend == "pt" else tf.float32), name
    stacked = torch.stack(results) if backend == "pt" else tf.stack(results)
    assert tuple(stacked.shape) == (len(names), 1)
    assert np.isfinite(np.asarray(stacked)).all()


BATCH_OBJECTIVES = [n for n in TF_NAMES if n != "maximise_diversity"]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", BATCH_OBJECTIVES)
def test_each_entry_from_its_own_image(backend, name):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(2, 3, 6, 6))
    values = dict(input=x, orig_input=rng.normal(size=(2, 3, 6, 6)),
                  logits=rng.normal(size=(2, 5)), target_mask=np.eye(5)[[1, 3]],
                  alpha_mask=rng.uniform(size=(6, 6)))
    if name == "contrast_alpha_objective":
        values = dict(input=x)
    together = call(backend, name, **values)
    for b in range(2):
        alone = {k: v if k == "alpha_mask" else v[b:b + 1] for k, v in values.items()}
        np.testing.assert_allclose(together[b], call(backend, name, **alone)[0], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", ["alpha_objective", "contrast_alpha_objective",
                                  "masked_alpha_objective", "minimise_alpha_hf"])
def test_colour_channels_do_not_matter(backend, name):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(1, 4, 5, 5))
    y = x.copy()
    y[:, :3] = rng.normal(size=(1, 3, 5, 5))
    kwargs = {} if name == "contrast_alpha_objective" else dict(alpha_mask=np.eye(5))
    np.testing.assert_allclose(call(backend, name, input=x, **kwargs),
                               call(backend, name, input=y, **kwargs), rtol=1e-6)


@pytest.mark.parametrize("backend", BACKENDS)
def test_alpha_reads_the_logistic(backend):
    out = call(backend, "alpha_objective", input=np.concatenate(
        [image([[-60.0, -60.0]]), image([[60.0, 60.0]]), image([[0.3, 0.3]])]))
    np.testing.assert_allclose(out, [0.0, 1.0, 1 / (1 + math.exp(-0.3))], atol=1e-6)


# ---- gradients ------------------------------------------------------------

def grads_pt(name, wrt, **kwargs):
    tensors = {k: to_backend("pt", k, v) for k, v in kwargs.items()}
    for k in wrt:
        tensors[k].requires_grad_(True)
    loss = getattr(ptobj, name)(**tensors)
    loss.sum().backward()
    return loss.detach().numpy(), [tensors[k].grad for k in wrt]


def grads_tf(name, wrt, **kwargs):
    tensors = {k: to_backend("tf", k, v) for k, v in kwargs.items()}
    for k in wrt:
        tensors[k] = tf.Variable(tensors[k])
    with tf.GradientTape() as tape:
        loss = getattr(tfobj, name)(**tensors)
    return loss.numpy(), tape.gradient(loss, [tensors[k] for k in wrt])


def grads(backend, name, wrt, **kwargs):
    loss, gs = (grads_pt if backend == "pt" else grads_tf)(name, wrt, **kwargs)
    return loss, [None if g is None else np.asarray(g) for g in gs]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("logits,mask", [
    ([[1.0, 2.0, 3.0]], [[0.0, 0.0, 1.0]]),
    ([[0.0, 200.0, -50.0]], [[1.0, 0.0, 0.0]]),   # target probability underflows
    ([[0.0, 0.0, 0.0]], [[1.0, 1.0, 0.0]]),
    ([[1.0, 2.0, 3.0]], [[0.0, 0.0, 0.0]]),
])
def test_log_prob_objective_is_finite(backend, logits, mask):
    loss, (g,) = grads(backend, "log_prob_objective", ["logits"], logits=logits, target_mask=mask)
    assert np.isfinite(loss).all() and np.isfinite(g).all()
    p = np.exp(logits) / np.exp(logits).sum()
    if sum(mask[0]) == 1:
        # -log p of the target: gradient p - onehot
        np.testing.assert_allclose(g, p - np.array(mask), atol=1e-5)
    if sum(mask[0]) == 0:
        np.testing.assert_allclose(g, 0.0)


@pytest.mark.parametrize("backend", BACKENDS)
def test_log_prob_objective_falls_as_target_rises(backend):
    losses = [call(backend, "log_prob_objective", logits=[[0.0, t, 1.0]], target_mask=[[0, 1, 0]])[0]
              for t in (-1.0, 0.0, 2.0, 5.0)]
    assert all(a > b for a, b in zip(losses, losses[1:]))


@pytest.mark.parametrize("backend", BACKENDS)
def test_diversity_gradient_reaches_logits_only(backend):
    _, (g_logits, g_all) = grads(backend, "maximise_diversity", ["logits", "all_logits"],
                                 logits=[[5.0, 0.5, 1.0, 3.0]],
                                 all_logits=[[5.0, 0.5, 1.0, 3.0], [0.0, 2.0, 4.0, 1.0]],
                                 target_mask=[[1.0, 0.0, 0.0, 0.0]])
    assert g_all is None or not g_all.any()
    assert np.isfinite(g_logits).all() and g_logits.any()


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", ["minimise_hf", "minimise_alpha_hf", "minimise_var",
                                  "alpha_objective", "masked_alpha_objective", "minimise_diff"])
def test_image_objectives_differentiate(backend, name):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(1, 4, 6, 6))
    loss, (g,) = grads(backend, name, ["input"], input=x, orig_input=np.zeros_like(x),
                       alpha_mask=np.full((6, 6), 0.5), logits=[[1.0, 2.0]])
    assert np.isfinite(g).all() and g.any()
    if name in ("minimise_alpha_hf", "alpha_objective", "masked_alpha_objective"):
        # only the alpha channel (last) gets a gradient
        colour = g[:, :3] if backend == "pt" else g[..., :3]
        assert not colour.any()


def test_minimise_hf_leaves_input_unchanged():
    x = torch.tensor(np.random.default_rng(4).normal(size=(1, 2, 4, 4)), dtype=torch.float32)
    before = x.clone()
    ptobj.minimise_hf(input=x)
    assert torch.equal(x, before)


# ---- names looked up when called ------------------------------------------

@pytest.mark.parametrize("backend", BACKENDS)
def test_names_looked_up_at_call_time(backend, monkeypatch):
    mod = module(backend)
    seen = []

    def fake_hf(input):
        seen.append(tuple(input.shape))
        return "hf"

    def fake_normalise_each(x):
        seen.append("normalise_each")
        return x

    monkeypatch.setattr(mod, "minimise_hf", fake_hf)
    monkeypatch.setattr(mod, "normalise_each", fake_normalise_each)
    x = to_backend(backend, "input", np.zeros((1, 4, 3, 3)))
    assert mod.minimise_alpha_hf(input=x, logits=None) == "hf"
    assert seen == [(1, 1, 3, 3) if backend == "pt" else (1, 3, 3, 1)]
    z = to_backend(backend, "logits", [[5.0, 0.0, 1.0]])
    out = mod.maximise_diversity(logits=z, all_logits=z * 2, target_mask=z * 0)
    assert seen[1:] == ["normalise_each"] * 2
    np.testing.assert_allclose(np.asarray(out), [-2.0])
