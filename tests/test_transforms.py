"""vorn_kt.vision.transforms: augmentation lists, the random affine transform
with noise fill, alpha compositing, the centre-weighted mask, composition and
normalisation for PyTorch batches (channels first)."""

import numpy as np
import pytest
import torch
from torchvision.transforms.functional import InterpolationMode, affine

from vorn_kt.vision import transforms as T

FUNCTIONS = ["get_transforms", "random_transform", "sigmoid", "add_alpha", "add_alpha_np",
             "get_mask", "compose", "normalise", "normalise_each", "p_sigmoid", "img_normalise"]


def test_module_surface_in_order():
    names = [k for k in vars(T) if not k.startswith("__")]
    assert names == ["torch", "Normalize", "affine", "InterpolationMode", "np"] + FUNCTIONS
    assert T.torch is torch and T.np is np and T.affine is affine
    for name in FUNCTIONS:
        assert getattr(T, name).__name__ == name


@pytest.mark.parametrize("factory, args", [
    ("random_transform", ()), ("add_alpha", ()), ("compose", ([],)), ("img_normalise", ()),
])
def test_factories_hand_out_named_closures(factory, args):
    made = getattr(T, factory)(*args)
    other = getattr(T, factory)(*args)
    assert made is not other
    assert made.__name__ == "inner"
    assert made.__qualname__ == f"{factory}.<locals>.inner"
    assert made.__module__ == "vorn_kt.vision.transforms"
    assert str(made).startswith(f"<function {factory}.<locals>.inner at 0x")
    with pytest.raises(TypeError):
        made()
    with pytest.raises(TypeError):
        made(torch.zeros(1, 3, 4, 4), torch.zeros(1))


# ---------------------------------------------------------------- get_transforms

@pytest.fixture
def recorded(monkeypatch):
    """Replaces the module's factories by recorders, so the list shows what
    get_transforms asked for."""
    calls = []

    def random_transform(**kwargs):
        calls.append(kwargs)
        return ("random", kwargs)

    monkeypatch.setattr(T, "random_transform", random_transform)
    monkeypatch.setattr(T, "add_alpha", lambda: "alpha")
    return calls


@pytest.mark.parametrize("level, kwargs", [
    ("seg", dict(degrees=10, translate=(0, 0), scale=(0.75, 1.5))),
    ("s", dict(degrees=5, translate=(0.05, 0.05), scale=(0.95, 1.05))),
    ("m", dict(degrees=10, translate=(0.05, 0.05), scale=(0.9, 1.1))),
    ("l", dict(degrees=20, translate=(0.1, 0.1), scale=(0.8, 1.2))),
    ("xl", dict(degrees=30, translate=(0.2, 0.2), scale=(0.7, 1.3))),
    ("shift", dict(degrees=0, translate=(0.2, 0.2))),  # default zoom range stays
    ("S", None), (" s", None), ("none", None), (None, None),
])
def test_levels(recorded, level, kwargs):
    out = T.get_transforms(level, None, False)
    if kwargs is None:
        assert out == [] and recorded == []
    else:
        assert out == [("random", kwargs)]
        assert repr(recorded) == repr([kwargs])  # integers stay integers


def p1(x):
    return x


def p2(x):
    return x


@pytest.mark.parametrize("preprocessing, alpha, expected", [
    (None, True, ["alpha", "R"]),
    ([p1, p2], False, [p1, p2, "R"]),
    (p1, True, ["alpha", p1, "R"]),
    ((p1, p2), False, [(p1, p2), "R"]),
    ([], 1, ["alpha", "R"]),
])
def test_list_order(recorded, preprocessing, alpha, expected):
    out = T.get_transforms("xl", preprocessing, alpha)
    assert [("R" if isinstance(e, tuple) and e[0] == "random" else e) for e in out] == expected


def test_list_subclass_is_one_entry_and_callers_list_untouched(recorded):
    class Steps(list):
        pass

    steps = Steps([p1])
    assert T.get_transforms("none", steps, False) == [steps]
    plain = [p1, p2]
    out = T.get_transforms("xl", plain, True)
    assert plain == [p1, p2] and len(out) == 4 and out is not plain


def test_real_lists_are_new_every_call():
    first = T.get_transforms("m", None)
    second = T.get_transforms("m", None)
    assert len(first) == 2 and first is not second
    assert all(a is not b for a, b in zip(first, second))
    assert [f.__qualname__ for f in first] == ["add_alpha.<locals>.inner",
                                               "random_transform.<locals>.inner"]
    with pytest.raises(TypeError):
        T.get_transforms("m")
    with pytest.raises(TypeError):
        T.get_transforms("m", None, True, 1)


def test_shift_level_still_zooms():
    """"shift" rotates by 0 (no angle draw) and zooms within (0.7, 1.3)."""
    x = torch.rand(1, 3, 8, 8)
    torch.manual_seed(3)
    got = T.get_transforms("shift", None, False)[0](x)
    torch.manual_seed(3)
    assert torch.equal(got, replay_random(x, 0, (0.2, 0.2), (0.7, 1.3)))


# --------------------------------------------------------------- random transform

def replay_random(x, degrees, translate, scale, interpolation=InterpolationMode.NEAREST):
    """The draws and operations of the random transform, in their order."""
    angle = torch.randint(-degrees, degrees, (1,)).item() if degrees != 0 else 0
    shift = [x.shape[-2] * torch.rand(1) * translate[0], x.shape[-1] * torch.rand(1) * translate[1]]
    zoom = scale[0] + torch.rand(1) * (scale[1] - scale[0])
    tfx = affine(x, angle=angle, translate=shift, scale=zoom, shear=0,
                 interpolation=interpolation, fill=-1)
    out = []
    for t in range(tfx.shape[0]):
        lo, hi = x[t].amin(), x[t].amax()
        noise = torch.rand_like(x[t]) * (hi - lo) + lo
        out.append(torch.where(tfx[t] == -1, noise, tfx[t]))
    return torch.stack(out)


@pytest.mark.parametrize("params", [
    dict(),
    dict(degrees=0, translate=(0.2, 0.2), scale=(0.7, 1.3)),
    dict(degrees=1, translate=(0, 0), scale=(0.75, 1.5)),
    dict(degrees=20, translate=(0.1, 0.3), scale=(0.8, 1.2),
         interpolation=InterpolationMode.BILINEAR),
])
def test_random_transform_replays_seeded_draws(params):
    x = torch.rand(3, 3, 10, 12) * 4 - 1
    inner = T.random_transform(**params)
    defaults = dict(degrees=30, translate=(0.2, 0.2), scale=(0.7, 1.3))
    replay = {**defaults, **params}
    for seed in (0, 1, 7):
        torch.manual_seed(seed)
        got = inner(x)
        after = torch.rand(1)  # the generator advanced by exactly the same draws
        torch.manual_seed(seed)
        want = replay_random(x, **replay)
        assert torch.equal(got, want)
        assert torch.equal(after, torch.rand(1))
        assert got.shape == x.shape and got.dtype == x.dtype


def test_random_transform_identity_replaces_minus_one_with_noise():
    x = torch.arange(16.0).reshape(1, 1, 4, 4)
    x[0, 0, 1, 2] = -1
    out = T.random_transform(0, (0, 0), (1, 1))(x)
    keep = x != -1
    assert torch.equal(out[keep], x[keep])
    assert -1 <= out[0, 0, 1, 2] < 15 and out[0, 0, 1, 2] != -1


def test_random_transform_fills_uncovered_with_sample_range():
    x = torch.full((2, 3, 16, 16), 2.0)
    x[1] = 5.0
    torch.manual_seed(0)
    out = T.random_transform(30, (0.2, 0.2), (0.7, 0.71))(x)  # zooms out: uncovered border
    assert torch.all(out[0] == 2.0) and torch.all(out[1] == 5.0)
    y = torch.rand(1, 3, 16, 16) + 3  # values in [3, 4)
    out = T.random_transform(30, (0.2, 0.2), (0.7, 0.71))(y)
    assert out.min() >= y.min() and out.max() <= y.max()


def test_random_transform_gradient_reaches_input():
    x = torch.rand(1, 3, 8, 8, requires_grad=True)
    torch.manual_seed(0)
    T.random_transform(10, (0.2, 0.2), (0.7, 0.8))(x).sum().backward()
    assert x.grad is not None and x.grad.abs().sum() > 0


def test_random_transform_bad_parameters_fail_at_call():
    inner = T.random_transform(-5)
    with pytest.raises(RuntimeError):
        inner(torch.rand(1, 3, 4, 4))
    with pytest.raises(ValueError):
        T.random_transform(0, (0, 0), (0, 0))(torch.rand(1, 3, 4, 4))


# ----------------------------------------------------------------- alpha

def rgba(colour, alpha, shape=(2, 3, 4, 4)):
    n, c, h, w = shape
    x = torch.empty(n, c + 1, h, w)
    x[:, :c] = colour
    x[:, c] = alpha
    return x


def test_add_alpha_replays_seeded_background():
    x = torch.rand(2, 4, 5, 5) * 2 - 0.5
    torch.manual_seed(4)
    got = T.add_alpha()(x)
    torch.manual_seed(4)
    bgd = torch.rand_like(x[:1, :-1]) * x.max()
    alpha = x[:, -1:].clamp(0, 1)
    assert torch.equal(got, x[:, :-1] * alpha + bgd * (1 - alpha))
    torch.manual_seed(4)
    alpha = torch.sigmoid(x[:, -1:])
    assert torch.equal(T.add_alpha(sigmoid=True)(x), x[:, :-1] * alpha + bgd * (1 - alpha))


def test_add_alpha_opaque_transparent_and_shared_background():
    colour = torch.rand(2, 3, 4, 4) * 0.5
    x = rgba(colour, 1.5)
    assert torch.equal(T.add_alpha()(x), colour)
    x = rgba(0.25, -1.0)
    x[0, 3, 0, 0] = 2.0  # the maximum counts the alpha channel
    out = T.add_alpha()(x)
    assert torch.all(out[0, :, 0, 0] == 0.25)
    assert torch.equal(out[0, :, 1:], out[1, :, 1:])  # one background for the batch
    assert out.min() >= 0 and out.max() < 2.0 and out.max() > 0.5
    half = T.add_alpha(True)(rgba(1.0, 0.0))
    assert torch.all((half >= 0.5) & (half < 1.0))


def test_add_alpha_draws_a_new_background_each_call():
    x = rgba(0.5, 0.3)
    inner = T.add_alpha()
    assert not torch.equal(inner(x), inner(x))


def test_add_alpha_gradients():
    x = rgba(0.4, torch.tensor([[-0.5, 0.5, 1.5, 0.2]]).expand(4, 4), shape=(1, 3, 4, 4))
    x[0, 0, 0, 0] = 2.0  # the maximum, which scales the background, is a colour value
    x.requires_grad_(True)
    torch.manual_seed(0)
    T.add_alpha()(x).sum().backward()
    alpha_grad = x.grad[0, 3]
    assert torch.all(alpha_grad[:, 0] == 0) and torch.all(alpha_grad[:, 2] == 0)
    assert torch.all(alpha_grad[:, 1] != 0)
    x.grad = None
    T.add_alpha(sigmoid=True)(x).sum().backward()
    assert torch.all(x.grad[0, 3] != 0)


@pytest.mark.parametrize("sigmoid", [False, True])
def test_add_alpha_np(sigmoid):
    x = (np.random.rand(1, 4, 5, 6).astype(np.float32) * 3 - 1)
    before = x.copy()
    np.random.seed(2)
    out = T.add_alpha_np(x, sigmoid=sigmoid) if sigmoid else T.add_alpha_np(x)
    np.random.seed(2)
    bgd = np.random.uniform(0, np.max(x), [1, 3, 5, 6]).astype(np.float32)
    a = x[:, -1:]
    a = 1 / (1 + np.exp(-a)) if sigmoid else np.clip(a, 0, 1)
    np.testing.assert_array_equal(out, x[:, :-1] * a + bgd * (1 - a))
    assert out.shape == (1, 3, 5, 6) and out.dtype == np.float32
    np.testing.assert_array_equal(x, before)


def test_add_alpha_np_negative_maximum():
    x = np.full((1, 4, 3, 3), -2.0)
    x[0, 0, 0, 0] = -0.5
    out = T.add_alpha_np(x)
    assert np.all((out >= -0.5) & (out <= 0))


# ----------------------------------------------------------------- mask

@pytest.mark.parametrize("dims, middle_row", [
    ((5, 5), [0, 0.5, 1, 0.5, 0]),
    ((3, 5), [0, 0.5, 1, 0.5, 0]),      # the largest entry is the side
    ((5, 3), [0, 0.5, 1, 0.5, 0]),
    ((5,), [0, 0.5, 1, 0.5, 0]),
    ((3, 5, 2), [0, 0.5, 1, 0.5, 0]),
    ((4, 4), [0, 1, 1, 0]),
    ((3, 3), [0, 1, 0]),
    ((1, 1), [0]),
    ((2, 2), [0, 0]),
    ((2, 1), [0, 0]),
])
def test_get_mask_values(dims, middle_row):
    mask = T.get_mask(dims)
    size = max(dims)
    assert mask.shape == (size, size) and mask.dtype == torch.get_default_dtype()
    torch.testing.assert_close(mask[size // 2], torch.tensor(middle_row, dtype=mask.dtype))
    if size == 5:
        assert mask[1, 1] == pytest.approx(0.25)


def test_get_mask_large_is_symmetric_with_zero_border():
    mask = T.get_mask(dims=[224, 224])
    assert torch.equal(mask, mask.T) and torch.equal(mask, mask.flip(0))
    assert torch.equal(mask, mask.flip(1))
    for edge in (mask[0], mask[-1], mask[:, 0], mask[:, -1]):
        assert torch.all(edge == 0)
    assert torch.all(mask[111:113, 111:113] == 1) and mask.max() == 1
    with pytest.raises(ValueError):
        T.get_mask(())


def _square_mask_as_built_before(dim):
    """The square mask as the module has always built it, step by step."""
    r = torch.arange(dim)
    mask1d = (dim - 1) - torch.abs(r - torch.flip(r, (0,)))
    return T.normalise(torch.outer(mask1d, mask1d))


@pytest.mark.parametrize("side", [1, 2, 3, 4, 5, 16, 17, 224])
def test_square_mask_is_unchanged(side):
    want = _square_mask_as_built_before(side)
    for dims in ((side, side), [side, side], (side,)):
        mask = T.get_mask(dims)
        assert mask.dtype == want.dtype and mask.shape == want.shape
        assert mask.numpy().tobytes() == want.numpy().tobytes()


@pytest.mark.parametrize("height, width", [(16, 24), (24, 16), (5, 3), (3, 8), (2, 6)])
def test_get_mask_is_square_for_any_sides(height, width):
    side = max(height, width)
    mask = T.get_mask((height, width))
    assert mask.shape == (side, side)
    assert torch.equal(mask, T.get_mask((side, side)))


# ----------------------------------------------------- compose and normalise

def test_compose_order_and_live_list():
    f = lambda x: x + [1]  # noqa: E731
    g = lambda x: x + [2]  # noqa: E731
    h = lambda x: x + [3]  # noqa: E731
    obj = object()
    assert T.compose([])(obj) is obj
    fns = [f, g]
    composed = T.compose(fns)
    assert composed([]) == [1, 2]
    fns.append(h)
    assert composed([]) == [1, 2, 3]
    once = T.compose(iter([f]))
    assert once([]) == [1] and once([]) == []
    bad = T.compose(f)  # not iterable: fails only when called
    with pytest.raises(TypeError):
        bad([])


def test_compose_propagates_errors_and_stops():
    seen = []

    def boom(x):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        T.compose([boom, seen.append])(1)
    assert seen == []


def test_normalise():
    out = T.normalise(np.array([0.0, 1.0, 2.0]))
    np.testing.assert_array_equal(out, [0, 1 / (2 + 1e-8), 2 / (2 + 1e-8)])
    assert torch.equal(T.normalise(torch.full((2, 3), 7.0)), torch.zeros(2, 3))
    ints = T.normalise(torch.tensor([1, 3]))
    assert ints.dtype == torch.float32


def test_normalise_each():
    x = torch.stack([torch.linspace(0, 10, 6), torch.linspace(-1, 1, 6),
                     torch.full((6,), 3.0)]).reshape(3, 2, 3)
    out = T.normalise_each(x)
    assert out.shape == x.shape
    for i in (0, 1):
        assert out[i].min() == 0 and out[i].max() == pytest.approx(1.0)
    assert torch.equal(out[2], torch.zeros(2, 3))
    single = torch.rand(1, 3, 4, 4)
    torch.testing.assert_close(T.normalise_each(single), T.normalise(single))
    with pytest.raises(AttributeError):
        T.normalise_each(np.zeros((2, 3)))


def test_normalise_each_gradient_flows_through_min_and_max():
    x = torch.tensor([[0.0, 1.0, 2.0]], dtype=torch.float64, requires_grad=True)
    T.normalise_each(x).sum().backward()
    torch.testing.assert_close(x.grad, torch.tensor([[-0.25, 0.5, -0.25]], dtype=torch.float64))


# ------------------------------------------------------ p_sigmoid, img_normalise

def test_p_sigmoid():
    x = torch.linspace(-3, 3, 7)
    torch.testing.assert_close(T.p_sigmoid(x), torch.sigmoid(4 * x))
    assert torch.all(T.p_sigmoid(x, 0) == 0.5)
    assert T.p_sigmoid(torch.tensor(0.0), c=-2) == 0.5
    assert float(T.p_sigmoid(torch.tensor(1.0))) == pytest.approx(0.982, abs=1e-3)
    torch.testing.assert_close(T.sigmoid(x), torch.sigmoid(x))


def test_img_normalise():
    mean = torch.tensor([0.485, 0.456, 0.406]).view(1, 3, 1, 1)
    out = T.img_normalise()(mean.expand(2, 3, 4, 4).clone())
    torch.testing.assert_close(out, torch.zeros(2, 3, 4, 4))
    out = T.img_normalise(mean=[0.5], std=[0.5])(torch.tensor([0.0, 1.0]).view(1, 1, 1, 2))
    assert out.flatten().tolist() == [-1.0, 1.0]
    with pytest.raises(TypeError):
        T.img_normalise(mean=0.5, std=0.5)
    with pytest.raises(RuntimeError):
        T.img_normalise()(torch.rand(1, 4, 4, 4))
