"""vorn_kt.vision.tftransforms: the TensorFlow twin of the transforms module
(channels-last batches): augmentation lists, the random transform made of
Keras layers, alpha compositing, the mask, composition and normalisation."""

import numpy as np
import pytest

# torchvision (loaded by the PyTorch module) must be imported before
# tensorflow in one process: the other way round it crashes at import
from vorn_kt.vision import transforms as torch_transforms  # noqa: I001
import tensorflow as tf

from vorn_kt.vision import tftransforms as T

FUNCTIONS = ["get_transforms", "random_transform", "sigmoid", "add_alpha", "add_alpha_np",
             "get_mask", "compose", "normalise", "normalise_each", "p_sigmoid", "img_normalise"]


def test_module_surface_in_order():
    names = [k for k in vars(T) if not k.startswith("__")]
    assert names == ["tf", "np"] + FUNCTIONS
    assert T.tf is tf and T.np is np
    for name in FUNCTIONS:
        assert getattr(T, name).__name__ == name


@pytest.mark.parametrize("factory, args", [
    ("random_transform", ()), ("add_alpha", ()), ("compose", ([],)), ("img_normalise", ()),
])
def test_factories_hand_out_named_closures(factory, args):
    made = getattr(T, factory)(*args)
    assert made is not getattr(T, factory)(*args)
    assert made.__name__ == "inner"
    assert made.__qualname__ == f"{factory}.<locals>.inner"
    assert str(made).startswith(f"<function {factory}.<locals>.inner at 0x")
    with pytest.raises(TypeError):
        made()


# ---------------------------------------------------------------- get_transforms

@pytest.mark.parametrize("level, kwargs", [
    ("s", dict(degrees=5, translate=(0.05, 0.05), scale=(0.95, 1.05))),
    ("m", dict(degrees=10, translate=(0.05, 0.05), scale=(0.9, 1.1))),
    ("l", dict(degrees=20, translate=(0.1, 0.1), scale=(0.8, 1.2))),
    ("xl", dict(degrees=30, translate=(0.2, 0.2), scale=(0.7, 1.3))),
    ("seg", None), ("shift", None), ("M", None), (None, None),
])
def test_levels(monkeypatch, level, kwargs):
    calls = []
    monkeypatch.setattr(T, "random_transform", lambda **kw: calls.append(kw) or "R")
    out = T.get_transforms(level, None, alpha=False)
    assert out == ([] if kwargs is None else ["R"])
    assert repr(calls) == repr([] if kwargs is None else [kwargs])


def test_list_order_and_copy():
    def p1(x):
        return x

    pre = [p1]
    out = T.get_transforms(transf="s", preprocessing=pre)
    assert [f.__qualname__ for f in out] == ["add_alpha.<locals>.inner", "test_list_order_and_copy.<locals>.p1",
                                             "random_transform.<locals>.inner"]
    assert out[1] is p1 and pre == [p1]
    assert T.get_transforms("none", (p1,), False) == [(p1,)]


# --------------------------------------------------------------- random transform

@pytest.fixture
def layer_log(monkeypatch):
    """Stand-in Keras layers that record how they are built and applied."""
    log = []

    def layer(name, effect):
        def build(**kwargs):
            def call(x):
                log.append((name, kwargs, x))
                return effect(x)
            return call
        return build

    layers = tf.keras.layers
    monkeypatch.setattr(layers, "Rescaling", layer("Rescaling", lambda x: x + 1))
    monkeypatch.setattr(layers, "RandomTranslation", layer("RandomTranslation", lambda x: x * 2))
    monkeypatch.setattr(layers, "RandomRotation", layer("RandomRotation", lambda x: x - 3))
    return log


@pytest.mark.parametrize("degrees, translate, scale", [
    (30, (0.2, 0.2), (0.7, 1.3)), (1, (0, 0), (1, 1)), (0, (0.1, 0.3), (0.5, 0.6)),
])
def test_random_transform_draws_and_layer_chain(layer_log, degrees, translate, scale):
    for seed in (0, 5):
        np.random.seed(seed)
        out = T.random_transform(degrees, translate, scale)(10.0)
        after = np.random.rand()
        np.random.seed(seed)
        angle = np.random.randint(-degrees, degrees) if degrees != 0 else 0
        scaling = scale[0] + np.random.rand() * (scale[1] - scale[0])
        assert after == np.random.rand()  # no other numpy draw
        assert out == (10.0 + 1) * 2 - 3
        (n1, k1, x1), (n2, k2, x2), (n3, k3, x3) = layer_log[-3:]
        assert (n1, k1, x1) == ("Rescaling", {"scale": scaling}, 10.0)
        assert (n2, k2, x2) == ("RandomTranslation",
                                {"height_factor": translate[0], "width_factor": translate[1]}, 11.0)
        assert (n3, x3) == ("RandomRotation", 22.0)
        assert k3 == {"factor": abs(angle / 360.0)} and type(k3["factor"]) is float


def test_random_transform_with_real_layers():
    x = tf.random.uniform([2, 12, 12, 3])
    assert T.random_transform()(x).shape == x.shape
    same = T.random_transform(0, (0, 0), (1, 1))(x)
    np.testing.assert_array_equal(same.numpy(), x.numpy())
    doubled = T.random_transform(0, (0, 0), (2, 2))(x)
    np.testing.assert_allclose(doubled.numpy(), 2 * x.numpy())
    moved = T.random_transform(20, (0.3, 0.3), (1, 1))
    assert any(not np.array_equal(moved(x).numpy(), x.numpy()) for _ in range(3))


def test_random_transform_passes_gradients():
    x = tf.Variable(tf.random.uniform([1, 16, 16, 3]))
    with tf.GradientTape() as tape:
        loss = tf.reduce_sum(T.compose(T.get_transforms("xl", None, False))(x))
    grad = tape.gradient(loss, x)
    assert grad is not None and float(tf.reduce_sum(tf.abs(grad))) > 0


def test_random_transform_bad_degrees_fail_at_call():
    inner = T.random_transform(-5)
    with pytest.raises(ValueError):
        inner(tf.zeros([1, 4, 4, 3]))


# ----------------------------------------------------------------- alpha

def rgba(colour, alpha, shape=(2, 4, 4, 3)):
    x = np.empty(shape[:3] + (shape[3] + 1,), np.float32)
    x[..., :-1] = colour
    x[..., -1] = alpha
    return x


@pytest.mark.parametrize("sigmoid", [False, True])
def test_add_alpha_replays_seeded_background(sigmoid):
    x = tf.constant(np.random.rand(2, 5, 5, 4).astype(np.float32) * 2 - 0.5)
    tf.random.set_seed(4)
    got = T.add_alpha(sigmoid)(x)
    tf.random.set_seed(4)
    bgd = tf.random.uniform([1, 5, 5, 3], dtype=x.dtype) * tf.reduce_max(x)
    a = tf.sigmoid(x[..., -1:]) if sigmoid else tf.clip_by_value(x[..., -1:], 0, 1)
    np.testing.assert_array_equal(got.numpy(), (x[..., :-1] * a + bgd * (1 - a)).numpy())


def test_add_alpha_cases():
    colour = np.random.rand(2, 4, 4, 3).astype(np.float32) * 0.5
    x = rgba(colour, 1.0)
    np.testing.assert_array_equal(T.add_alpha()(tf.constant(x)).numpy(), colour)
    x = rgba(0.25, 0.0)
    x[0, 0, 0, -1] = -3.0
    x[1, 0, 0, 0] = 2.0
    out = T.add_alpha()(tf.constant(x)).numpy()
    np.testing.assert_array_equal(out[0, 1:], out[1, 1:])
    assert out.min() >= 0 and out.max() < 2.0 and out.max() > 0.5
    half = T.add_alpha(sigmoid=True)(tf.constant(rgba(1.0, 0.0))).numpy()
    assert np.all((half >= 0.5) & (half < 1.0))


def test_add_alpha_gradients():
    x = rgba(0.4, np.array([-0.5, 0.5, 1.5, 0.2], np.float32), shape=(1, 4, 4, 3))
    x[0, 0, 0, 0] = 2.0
    x = tf.Variable(x)
    for sigmoid in (False, True):
        with tf.GradientTape() as tape:
            loss = tf.reduce_sum(T.add_alpha(sigmoid)(x))
        alpha_grad = tape.gradient(loss, x).numpy()[0, :, :, -1]
        if sigmoid:
            assert np.all(alpha_grad != 0)
        else:
            assert np.all(alpha_grad[:, [0, 2]] == 0) and np.all(alpha_grad[:, 1] != 0)


@pytest.mark.parametrize("sigmoid", [False, True])
def test_add_alpha_np(sigmoid):
    x = np.random.rand(1, 5, 6, 4).astype(np.float32) * 3 - 1
    before = x.copy()
    np.random.seed(9)
    out = T.add_alpha_np(x, sigmoid)
    np.random.seed(9)
    bgd = np.random.uniform(0, np.max(x), [1, 5, 6, 3]).astype(np.float32)
    a = x[..., -1:]
    a = 1 / (1 + np.exp(-a)) if sigmoid else np.clip(a, 0, 1)
    np.testing.assert_array_equal(out, x[..., :-1] * a + bgd * (1 - a))
    assert out.shape == (1, 5, 6, 3) and out.dtype == np.float32
    np.testing.assert_array_equal(x, before)


# ----------------------------------------------------------------- mask

@pytest.mark.parametrize("dims", [(5, 5), (4, 4), (3, 3), (2, 2), (1, 1), (224, 224),
                                  (5,), (3, 5, 2), (16, 24), (24, 16), (3, 5), (2, 1)])
def test_get_mask_matches_profile(dims):
    size = max(dims)  # a square of the largest side, whatever the others
    p = np.array([2 * min(i, size - 1 - i) for i in range(size)], np.float64)
    want = np.outer(p, p) / (p.max() ** 2 + 1e-8)
    mask = T.get_mask(dims)
    assert mask.dtype == tf.float32 and mask.shape == (size, size)
    np.testing.assert_allclose(mask.numpy(), want, atol=1e-6)
    if size >= 3:
        assert mask.numpy().max() == 1.0


def _square_mask_as_built_before(dim):
    """The square mask as the module has always built it, step by step."""
    r = tf.range(dim, dtype=tf.float32)
    mask1d = (dim - 1) - tf.abs(r - tf.reverse(r, axis=[-1]))
    return T.normalise(tf.linalg.matmul(tf.expand_dims(mask1d, -1), tf.expand_dims(mask1d, 0)))


@pytest.mark.parametrize("side", [1, 2, 3, 4, 5, 16, 17, 224])
def test_square_mask_is_unchanged(side):
    want = _square_mask_as_built_before(side).numpy()
    for dims in ((side, side), [side, side], (side,)):
        mask = T.get_mask(dims)
        assert mask.dtype == tf.float32 and mask.shape == want.shape
        assert mask.numpy().tobytes() == want.tobytes()


def test_get_mask_same_as_pytorch_module():
    for dims in [(5, 3), (6, 6), (17, 2), (16, 24)]:
        np.testing.assert_allclose(T.get_mask(dims).numpy(),
                                   torch_transforms.get_mask(dims).numpy(), atol=1e-7)


# ----------------------------------------------------- compose and normalise

def test_compose():
    fns = [lambda x: x * 2, lambda x: x + 1]
    composed = T.compose(fns)
    assert composed(3) == 7
    fns.append(lambda x: -x)
    assert composed(3) == -7
    obj = object()
    assert T.compose([])(obj) is obj
    with pytest.raises(TypeError):
        T.compose(fns[0])(3)


def test_normalise():
    out = T.normalise(tf.constant([0.0, 1.0, 2.0], tf.float64))
    np.testing.assert_array_equal(out.numpy(), [0, 1 / (2 + 1e-8), 2 / (2 + 1e-8)])
    np.testing.assert_array_equal(T.normalise(tf.fill([2, 2], 7.0)).numpy(), np.zeros((2, 2)))


def test_normalise_each_keeps_constant_samples():
    x = tf.constant(np.stack([np.linspace(0, 10, 6), np.linspace(-1, 1, 6),
                              np.full(6, 3.0)]).reshape(3, 2, 3))
    out = T.normalise_each(x)
    assert out.dtype == tf.float64 and out.shape == x.shape
    for i in (0, 1):
        assert out[i].numpy().min() == 0 and out[i].numpy().max() == pytest.approx(1.0)
    np.testing.assert_array_equal(out[2].numpy(), np.full((2, 3), 3.0))
    single = tf.random.uniform([1, 4, 4, 3])
    np.testing.assert_allclose(T.normalise_each(single).numpy(), T.normalise(single).numpy())


def test_normalise_each_gradient_flows_through_min_and_max():
    x = tf.Variable([[0.0, 1.0, 2.0]], dtype=tf.float64)
    with tf.GradientTape() as tape:
        loss = tf.reduce_sum(T.normalise_each(x))
    np.testing.assert_allclose(tape.gradient(loss, x).numpy(), [[-0.25, 0.5, -0.25]])


def test_normalise_each_inside_tf_function():
    out = tf.function(lambda x: T.normalise_each(x))(tf.constant([[0.0, 2.0], [3.0, 3.0]]))
    np.testing.assert_allclose(out.numpy(), [[0.0, 1.0], [3.0, 3.0]])


# ------------------------------------------------------ p_sigmoid, img_normalise

def test_p_sigmoid_and_sigmoid():
    x = tf.linspace(-3.0, 3.0, 7)
    np.testing.assert_allclose(T.p_sigmoid(x).numpy(), tf.sigmoid(4 * x).numpy(), rtol=1e-6)
    np.testing.assert_array_equal(T.p_sigmoid(x, c=0).numpy(), np.full(7, 0.5))
    assert float(T.p_sigmoid(tf.constant(1.0))) == pytest.approx(0.982, abs=1e-3)
    np.testing.assert_array_equal(T.sigmoid(x).numpy(), tf.sigmoid(x).numpy())


def test_img_normalise():
    pixel = tf.constant([0.485, 0.456, 0.406])
    out = T.img_normalise()(tf.broadcast_to(pixel, [1, 2, 2, 3]))
    np.testing.assert_allclose(out.numpy(), np.zeros((1, 2, 2, 3)), atol=1e-6)
    out = T.img_normalise(mean=0.5, std=0.5)(tf.constant([[0.0, 1.0]]))
    np.testing.assert_array_equal(out.numpy(), [[-1.0, 1.0]])
    with pytest.raises(tf.errors.InvalidArgumentError):
        T.img_normalise()(tf.zeros([1, 2, 2, 4]))
