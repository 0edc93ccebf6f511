"""Hierarchical perturbation saliency (vorn_kt.vision.saliency and its
TensorFlow twin vorn_kt.vision.tfsaliency).

The models here are linear: the logit of class k is the sum over channels and
pixels of the image times a weight map W[k], so the drop of a class's score
when a window is replaced by zeros ("fade") is known exactly. Most cases run
on both frameworks through a small adapter that converts images between
channels first and channels last."""

import numpy as np
import pytest
import torch

from vorn_kt.utils.config import Config

SIZE = 32
CLASSES = ["a", "b", "c"]


def make_config(mode="pt", **extra):
    settings = {"vorn_api_key": "test-key", "device": "cpu", "max_steps": 100,
                "class_list": CLASSES, "mode": mode, "verbose": 1}
    settings.update(extra)
    return Config(config=settings)


class RecordingLogger:
    """Stands in for the run logger and keeps what the run hands over."""

    def __init__(self):
        self.updates = []
        self.records = []

    def update(self, *args):
        self.updates.append(args)

    def verbose_log(self, *args, final=False):
        self.records.append((args, final))

    @property
    def steps(self):
        return [(args[0], final) for args, final in self.records]


def weight_maps(*maps, size=(SIZE, SIZE)):
    """One weight map per class (a class without a map scores 0 always)."""
    w = np.zeros((len(CLASSES),) + size, dtype=np.float32)
    for k, m in enumerate(maps):
        w[k] = m
    return w


def region(rows, cols, value=1.0, size=(SIZE, SIZE)):
    m = np.zeros(size, dtype=np.float32)
    m[rows, cols] = value
    return m


TOP_LEFT = region(slice(0, 16), slice(0, 16))


class TorchLinear(torch.nn.Module):
    def __init__(self, weights):
        super().__init__()
        self.weights = torch.nn.Parameter(torch.tensor(weights))
        self.batches = []   # batch size of every call, in order
        self.singles = []   # every batch of one, channels first (numpy)

    def forward(self, x):
        self.batches.append(x.shape[0])
        if x.shape[0] == 1:
            self.singles.append(x.detach().numpy()[0].copy())
        return torch.einsum("bchw,khw->bk", x, self.weights)


class PT:
    name = "pt"

    def __init__(self):
        import vorn_kt.vision.saliency as module
        self.module = module

    def model(self, weights):
        return TorchLinear(weights)

    def image(self, chw):
        return chw[None].astype(np.float32)

    @staticmethod
    def cf(array):
        """A logged or returned image batch, channels first."""
        return np.asarray(array)

    def result(self, value):
        assert isinstance(value, torch.Tensor) and not value.requires_grad
        assert value.device.type == "cpu"
        return value.numpy()


class TF:
    name = "tf"

    def __init__(self):
        import tensorflow as tf
        import vorn_kt.vision.tfsaliency as module
        self.tf = tf
        self.module = module

    def model(self, weights):
        tf = self.tf

        class KerasLinear(tf.keras.Model):
            def __init__(self):
                super().__init__()
                self.w = tf.constant(weights)
                self.batches = []
                self.singles = []

            def call(self, x):
                self.batches.append(int(x.shape[0]))
                if x.shape[0] == 1:
                    self.singles.append(np.moveaxis(x.numpy()[0], -1, 0).copy())
                return tf.einsum("bhwc,khw->bk", x, self.w)

        return KerasLinear()

    def image(self, chw):
        return np.moveaxis(chw, 0, -1)[None].astype(np.float32)

    @staticmethod
    def cf(array):
        return np.moveaxis(np.asarray(array), -1, 1)

    def result(self, value):
        assert isinstance(value, np.ndarray)
        return value


@pytest.fixture(scope="module", params=["pt", "tf"])
def fw(request):
    return PT() if request.param == "pt" else TF()


@pytest.fixture(scope="module")
def pt():
    return PT()


@pytest.fixture(scope="module")
def tfw():
    return TF()


def textured(size=(SIZE, SIZE), seed=0):
    """A fixed image with values in [0.5, 1): every replaced pixel lowers a
    positive weight's score."""
    rng = np.random.default_rng(seed)
    return (0.5 + 0.5 * rng.random((3,) + size)).astype(np.float32)


def depth_counts(model, num_targets):
    """Windows evaluated per depth, from the call log: after the first call
    (the unperturbed image) every depth is its window calls (batches of one)
    followed by one call on the T blended images (T > 1 here)."""
    assert num_targets > 1
    counts, current = [], 0
    for batch in model.batches[1:]:
        if batch == num_targets:
            counts.append(current)
            current = 0
        else:
            current += 1
    return counts


# --------------------------------------------------------------------------
# the map, the results and the records


def test_quadrant_class_is_salient_there_and_constant_class_gets_nothing(fw):
    chw = textured()
    model = fw.model(weight_maps(TOP_LEFT))
    logger = RecordingLogger()
    config = make_config(fw.name)
    target_mask = np.array([[1, 0, 0], [0, 1, 0]])  # class a: top-left quadrant; b: constant 0

    input_c, logits, returned = fw.module.hierarchical_perturbation(
        config, model, target_mask, fw.image(chw), substrate="fade", logger=logger)

    assert returned is logger
    assert len(logger.updates) == 1
    cfg, mask, objectives, transforms, base_classes, kind = logger.updates[0]
    assert cfg is config and mask is target_mask and objectives == [] and len(transforms) == 1
    assert base_classes is None and kind == "feature_isolation"

    # 32 pixels: grids of 4, 8 and 16 cells; the constant class's map stays zero,
    # so its threshold and every window value are 0 and every window is kept
    assert model.batches[0] == 1
    assert depth_counts(model, 2) == [25, 81, 289]
    assert logger.steps == [(33, False), (66, False), (100, True)]

    args, _ = logger.records[-1]
    step, rec_logits, probs, losses, lrs, n_input, input_a, blended, orig, seg = args
    assert losses is None and orig is None and seg is None and lrs == [None, None]
    input_c, logits = fw.result(input_c), fw.result(logits)
    np.testing.assert_array_equal(rec_logits, logits)
    np.testing.assert_allclose(probs, torch.softmax(torch.tensor(logits), -1).numpy(), rtol=1e-5)
    np.testing.assert_array_equal(fw.cf(blended), fw.cf(input_c))
    assert input_c.dtype == np.float32 and fw.cf(input_c).shape == (2, 3, SIZE, SIZE)
    assert logits.shape == (2, 3)

    input_a, n_input, input_c = fw.cf(input_a), fw.cf(n_input), fw.cf(input_c)
    assert input_a.shape == (2, 4, SIZE, SIZE)
    np.testing.assert_array_equal(input_a[:, :3], n_input)
    sal = input_a[:, 3]
    assert sal[0].max() == pytest.approx(1.0)
    assert sal[0, :16, :16].mean() > 0.5
    assert sal[0, 16:, 16:].mean() < 0.01
    assert sal[0, -1, -1] == 0.0
    # blended image: the normalised input where salient, the substrate (zeros) elsewhere
    np.testing.assert_allclose(input_c, n_input * sal[:, None], atol=1e-6)
    # the blended images are what the returned logits score
    np.testing.assert_allclose(logits[:, 0], (input_c[:, :, :, :] * TOP_LEFT).sum(axis=(1, 2, 3)),
                               rtol=1e-4)
    if fw.name == "pt":
        # a map with nothing in it normalises to zeros: the pure substrate
        np.testing.assert_array_equal(sal[1], 0.0)
        np.testing.assert_array_equal(input_c[1], 0.0)
        assert not model.training
    else:
        # TensorFlow leaves a flat map as it is: all ones, the normalised input
        np.testing.assert_array_equal(sal[1], 1.0)
        np.testing.assert_allclose(input_c[1], n_input[1])
        assert model.trainable is False


def test_real_logger_builds_saliency_table(fw, workdir):
    model = fw.model(weight_maps(TOP_LEFT, region(slice(16, 32), slice(16, 32))))
    config = make_config(fw.name)
    target_mask = np.array([[1, 0, 0], [0, 0, 1]])

    _, logits, logger = fw.module.hierarchical_perturbation(
        config=config, model=model, target_mask=target_mask, input=fw.image(textured()),
        post_processing=[], type="saliency", base_classes=None, logger=None, max_depth=2)
    try:
        names, rows = logger.get_table()
        assert names == ["output_class", "logits", "probs", "input"]
        assert list(rows[:, 0]) == ["a", "c"]
        logits = fw.result(logits)
        np.testing.assert_allclose(rows[:, 1].astype(float), [logits[0, 0], logits[1, 2]], rtol=1e-6)
        assert list(rows[:, 3]) == ["vorn_files/saliency_100_0_a.png", "vorn_files/saliency_100_1_c.png"]
        for path in rows[:, 3]:
            assert (workdir / path).is_file()
        assert (workdir / "vorn_files/saliency_50_0_a.png").is_file()  # the depth log

        # a second run re-keys the same logger
        _, _, again = fw.module.hierarchical_perturbation(
            config, model, target_mask[:1], fw.image(textured()), type="saliency",
            logger=logger, max_depth=1)
        assert again is logger
        assert len(logger.get_table()[1]) == 1
    finally:
        logger.finish()


# --------------------------------------------------------------------------
# grid arithmetic


def replaced_rectangle(image):
    """Rows and columns (start, stop) of the zeros in a ones image."""
    rows = np.nonzero((image == 0).any(axis=(0, 2)))[0]
    cols = np.nonzero((image == 0).any(axis=(0, 1)))[0]
    return rows[0], rows[-1] + 1, cols[0], cols[-1] + 1


def expected_rectangles(height, width, n):
    """Windows of two by two cells at a stride of one cell over positions -1
    to n - 1, x outer and y inner, clipped at the grid's edges."""
    yc, xc = height // n, width // n
    rects = []
    for x in range(-1, n):
        for y in range(-1, n):
            x1, x2, y1, y2 = max(0, x), min(x + 2, n), max(0, y), min(y + 2, n)
            rects.append((y1 * yc, y2 * yc, x1 * xc, x2 * xc))
    return rects


@pytest.mark.parametrize("height, width, max_depth, grids, steps", [
    (32, 32, -1, [4, 8, 16], [33, 66, 100]),
    (28, 28, -1, [4, 8], [50, 100]),    # the last 4 rows and columns are never replaced
    (32, 32, 10, [4, 8, 16], [33, 66, 100]),
    (32, 32, 2, [4, 8], [50, 100]),
    (20, 37, -1, [4, 8], [50, 100]),    # a square grid of 9 x 5 pixel cells at first
    (4, 4, -1, [2], [100]),
    (8, 8, -1, [2, 4], [50, 100]),
])
def test_windows_cover_the_grid_and_are_evaluated_last_kept_first(fw, height, width, max_depth,
                                                                  grids, steps):
    # a class that never changes keeps every window of every depth
    model = fw.model(np.zeros((3, height, width), dtype=np.float32))
    logger = RecordingLogger()
    fw.module.hierarchical_perturbation(
        make_config(fw.name), model, np.array([[1, 0, 0], [0, 1, 0]]),
        fw.image(np.ones((3, height, width), dtype=np.float32)), substrate="fade",
        max_depth=max_depth, logger=logger)

    assert depth_counts(model, 2) == [(n + 1) ** 2 for n in grids]
    windows = model.singles[1:]
    for n in grids:
        depth_windows, windows = windows[:(n + 1) ** 2], windows[(n + 1) ** 2:]
        got = [replaced_rectangle(image) for image in depth_windows]
        assert got == expected_rectangles(height, width, n)[::-1]
        never = np.ones((height, width), dtype=bool)
        for y1, y2, x1, x2 in got:
            never[y1:y2, x1:x2] = False
        assert never.sum() == height * width - (height // n * n) * (width // n * n)
    assert logger.steps == [(s, s == steps[-1]) for s in steps]


def test_keep_test_thresholds_exact_window_counts(pt):
    """Class a reads the top-left pixel alone. The four first-depth windows
    over it drop its score by the pixel's value d, so the map is d times the
    bilinear interpolation of [2, 1, 0, 0] x [2, 1, 0, 0] on the 4-cell grid:
    maximum 4d, minimum 0, mean 0.459d. The second-depth window (kx, ky) on
    the 8-cell grid then reaches d f(kx) f(ky) with f over positions -1..7 of
    2, 2, 1.516, 1.129, 0.694, 0.298, 0.047, 0, 0: 13 windows reach the
    mid-range 2d and 29 the mean."""
    weights = weight_maps(region(0, 0))
    counts = {}
    for mode in ("mid-range", "mean"):
        model = pt.model(weights)
        pt.module.hierarchical_perturbation(
            make_config(), model, np.array([[1, 0, 0]]), pt.image(np.ones((3, SIZE, SIZE))),
            substrate="fade", threshold_mode=mode, max_depth=2, logger=RecordingLogger())
        counts[mode] = len(model.batches)
    # unperturbed + 25 + blend + kept + blend
    assert counts == {"mid-range": 1 + 25 + 1 + 13 + 1, "mean": 1 + 25 + 1 + 29 + 1}


def test_var_mode_keeps_a_window_for_every_target_or_none(fw):
    model = fw.model(weight_maps(TOP_LEFT))
    # twice the same class: equal thresholds and equal window maxima, so a
    # variance of 0 on both sides and every window is kept
    fw.module.hierarchical_perturbation(
        make_config(fw.name), model, np.array([[1, 0, 0], [1, 0, 0]]), fw.image(textured()),
        substrate="fade", threshold_mode="var", logger=RecordingLogger())
    assert depth_counts(model, 2) == [25, 81, 289]


def test_var_mode_single_target_tensorflow_keeps_every_window(tfw):
    # the population variance of one value is 0: every window passes
    model = tfw.model(weight_maps(TOP_LEFT))
    logger = RecordingLogger()
    tfw.module.hierarchical_perturbation(
        make_config("tf"), model, np.array([[1, 0, 0]]), tfw.image(textured()),
        substrate="fade", threshold_mode="var", logger=logger)
    assert len(model.batches) == 1 + 25 + 1 + 81 + 1 + 289 + 1
    assert logger.steps == [(33, False), (66, False), (100, True)]


def test_early_stop_logs_last_completed_depth_again_as_final(fw):
    # class a reads the left half, class c the right half a little more
    # strongly: after the first depth every window's two maxima differ more
    # than the two thresholds do, so in "var" mode the second depth keeps none
    weights = weight_maps(region(slice(None), slice(0, 16)), np.zeros((SIZE, SIZE)),
                          region(slice(None), slice(16, 32), 1.1))
    model = fw.model(weights)
    logger = RecordingLogger()
    input_c, logits, _ = fw.module.hierarchical_perturbation(
        make_config(fw.name), model, np.array([[1, 0, 0], [0, 0, 1]]), fw.image(textured()),
        substrate="fade", threshold_mode="var", logger=logger)

    assert model.batches == [1] + [1] * 25 + [2]  # nothing after the first depth
    assert logger.steps == [(33, False), (33, True)]
    (first, _), (final, _) = logger.records
    for a, b in zip(first, final):
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(fw.cf(final[7]), fw.cf(fw.result(input_c)))
    np.testing.assert_array_equal(final[1], fw.result(logits))


# --------------------------------------------------------------------------
# substrates, runs without a completed depth, bad input


def test_substrates_fill_windows_and_background(fw):
    height, width = SIZE, 37   # longest side 37: blur kernel int(sqrt(37)) = 6, made odd: 7
    chw = textured((height, width))
    caller = np.full((1, 3, height, width), 0.25, dtype=np.float32)
    if fw.name == "pt":
        caller_substrate = torch.tensor(caller)
    else:
        caller_substrate = fw.image(caller[0])
    results = {}
    for substrate in ("blur", "noise", "fade", caller_substrate):
        model = fw.model(np.zeros((3, height, width), dtype=np.float32))
        input_c, _, _ = fw.module.hierarchical_perturbation(
            make_config(fw.name), model, np.array([[1, 0, 0]]), fw.image(chw),
            substrate=substrate, max_depth=0, logger=RecordingLogger())
        key = substrate if isinstance(substrate, str) else "caller"
        results[key] = fw.cf(fw.result(input_c))[0]
    np.testing.assert_array_equal(results["fade"], 0.0)
    np.testing.assert_array_equal(results["caller"], 0.25)
    assert 0.0 <= results["noise"].min() and results["noise"].max() < 1.0
    assert results["noise"].std() > 0.2
    blur = results["blur"]
    assert blur.shape == (3, height, width)
    assert blur.std() < chw.std() / 2
    if fw.name == "pt":
        from torchvision.transforms.functional import gaussian_blur
        expected = gaussian_blur(torch.tensor(chw[None]), [7, 7])[0].numpy()
        np.testing.assert_allclose(blur, expected, atol=1e-6)
    else:
        # a constant image blurs to itself, borders included
        flat = np.full((3, height, width), 0.5, dtype=np.float32)
        input_c, _, _ = fw.module.hierarchical_perturbation(
            make_config("tf"), fw.model(np.zeros((3, height, width), np.float32)),
            np.array([[1, 0, 0]]), fw.image(flat), substrate="blur", max_depth=0,
            logger=RecordingLogger())
        np.testing.assert_allclose(input_c, 0.5, atol=1e-6)


def test_window_holds_the_substrate_from_the_same_position(fw):
    height, width = 8, 8
    substrate = np.arange(3 * height * width, dtype=np.float32).reshape(1, 3, height, width)
    model = fw.model(np.zeros((3, height, width), dtype=np.float32))
    sub = torch.tensor(substrate) if fw.name == "pt" else fw.image(substrate[0])
    chw = np.full((3, height, width), -1.0, dtype=np.float32)
    fw.module.hierarchical_perturbation(
        make_config(fw.name), model, np.array([[1, 0, 0], [0, 1, 0]]), fw.image(chw),
        substrate=sub, max_depth=1, logger=RecordingLogger())
    # the first window evaluated: x = y = 1 on the 2-cell grid, the bottom-right cell
    image = model.singles[1]
    np.testing.assert_array_equal(image[:, 4:, 4:], substrate[0, :, 4:, 4:])
    assert (image[:, :4] == -1).all() and (image[:, :, :4] == -1).all()


NO_DEPTH = [
    pytest.param((SIZE, SIZE), {"max_depth": 0}, id="max_depth-0"),
    pytest.param((SIZE, SIZE), {"max_depth": -3}, id="max_depth-negative"),
    pytest.param((3, 40), {}, id="shorter-side-3"),
]


@pytest.mark.parametrize("size, kwargs", NO_DEPTH)
def test_run_without_a_completed_depth_returns_the_pure_substrate(fw, size, kwargs):
    _check_no_depth(fw, size, dict(kwargs), np.array([[1, 0, 0], [0, 1, 0]]))


@pytest.mark.filterwarnings("ignore:.*degrees of freedom is <= 0:UserWarning")
def test_var_mode_single_target_pytorch_completes_no_depth(pt):
    # the unbiased variance of one value is not a number: no window passes
    _check_no_depth(pt, (SIZE, SIZE), {"threshold_mode": "var"}, np.array([[1, 0, 0]]))


def _check_no_depth(fw, size, kwargs, target_mask):
    model = fw.model(weight_maps(region(0, 0, size=size), size=size))
    logger = RecordingLogger()
    substrate = np.full((1, 3) + size, 0.25, dtype=np.float32)
    substrate = torch.tensor(substrate) if fw.name == "pt" else fw.image(substrate[0])
    input_c, logits, _ = fw.module.hierarchical_perturbation(
        make_config(fw.name), model, target_mask, fw.image(textured(size)),
        substrate=substrate, logger=logger, **kwargs)
    t = len(target_mask)
    input_c = fw.cf(fw.result(input_c))
    np.testing.assert_array_equal(input_c, 0.25)
    assert input_c.shape == (t, 3) + size
    assert model.batches == [1, t]
    assert logger.steps == [(0, True)]
    args, _ = logger.records[0]
    np.testing.assert_array_equal(fw.cf(args[6])[:, 3], 0.0)   # nothing salient
    np.testing.assert_array_equal(args[1], fw.result(logits))


class NanFrom:
    """A model of either framework whose scores turn NaN from its `first`-th call on."""

    trainable = True

    def __init__(self, inner, first):
        self.inner, self.first, self.calls = inner, first, 0

    def to(self, device):
        return self

    def eval(self):
        return self

    def __call__(self, x):
        self.calls += 1
        out = self.inner(x)
        return out * float("nan") if self.calls >= self.first else out


@pytest.mark.parametrize("first, where", [(1, "on the unperturbed image"), (2, "at depth 1")])
def test_non_finite_scores_warn_once_and_the_run_goes_on(fw, first, where):
    model = NanFrom(fw.model(weight_maps(TOP_LEFT)), first)
    logger = RecordingLogger()
    with pytest.warns(UserWarning) as record:
        input_c, logits, _ = fw.module.hierarchical_perturbation(
            make_config(fw.name), model, np.array([[1, 0, 0]]), fw.image(textured()),
            type="isolation", logger=logger)
    messages = [str(w.message) for w in record]
    assert len(messages) == 1
    assert messages[0].startswith(
        f"isolation run: the scores became NaN or infinite {where}; the run goes on")
    assert np.isnan(fw.result(logits)).all() and logger.records[-1][1] is True


@pytest.mark.parametrize("shape, message", [
    ((1, 3, 2, 2), "at least 3 pixels"),
    ((1, 3, 1, 9), "at least 3 pixels"),
    ((1, 3, 9, 2), "at least 3 pixels"),
    ((2, 3, 8, 8), "batch of one"),
    ((3, 8, 8), "batch of one"),
])
def test_bad_input_raises_before_anything_happens(fw, shape, message):
    logger = RecordingLogger()
    model = fw.model(np.zeros((3, 8, 8), dtype=np.float32))
    image = np.ones(shape, dtype=np.float32)
    if fw.name == "tf":
        image = np.moveaxis(image, -3, -1)
    with pytest.raises(ValueError, match=message):
        fw.module.hierarchical_perturbation(make_config(fw.name), model, np.array([[1, 0, 0]]),
                                            image, logger=logger)
    assert logger.updates == [] and model.batches == []


# --------------------------------------------------------------------------
# module surface


def test_module_names_bound_at_load_in_order(pt, tfw):
    def names(module):
        return [k for k in vars(module) if not k.startswith("__")]

    assert names(pt.module) == ["np", "torch", "F", "gaussian_blur", "tqdm", "Logger",
                                "normalise_each", "hierarchical_perturbation", "normalise"]
    assert names(tfw.module) == ["tf", "np", "tqdm", "Logger", "normalise_each",
                                 "hierarchical_perturbation", "normalise"]


@pytest.mark.parametrize("values, expected", [
    ([1.0, 2.0, 3.0], [0.0, 0.5, 1.0]),
    ([2.0, 2.0], [0.0, 0.0]),
    ([1.0, 1.00005], [0.0, 0.5]),     # a range below 0.0001 is divided by 0.0001
    ([-4.0, 0.0, 4.0], [0.0, 0.5, 1.0]),
])
def test_normalise(pt, tfw, values, expected):
    for x in (np.array(values), torch.tensor(values, dtype=torch.float64)):
        np.testing.assert_allclose(np.asarray(pt.module.normalise(x)), expected, atol=1e-6)
    got = tfw.module.normalise(tfw.tf.constant(values, dtype=tfw.tf.float64))
    assert isinstance(got, tfw.tf.Tensor)
    np.testing.assert_allclose(got.numpy(), expected, atol=1e-6)


# --------------------------------------------------------------------------
# segmentation models


class TorchSegmentation(torch.nn.Module):
    """Per-class maps (N, K, H, W): pixel (h, w) of map k is the channel sum
    times W[k, h, w]. With `reduce` it returns each map's spatial maximum."""

    def __init__(self, weights, reduce=False):
        super().__init__()
        self.weights = torch.nn.Parameter(torch.tensor(weights))
        self.reduce = reduce

    def forward(self, x):
        maps = torch.einsum("bchw,khw->bkhw", x, self.weights)
        return maps.amax(dim=(2, 3)) if self.reduce else maps


def segmentation_model(fw, weights, reduce):
    if fw.name == "pt":
        return TorchSegmentation(weights, reduce)
    tf = fw.tf

    def call(x):  # channel-last maps (N, H, W, K)
        maps = tf.einsum("bhwc,khw->bhwk", x, tf.constant(weights))
        return tf.reduce_max(maps, axis=(1, 2)) if reduce else maps

    return call


class Trainable:
    """A plain callable TensorFlow model with the attribute the run sets."""

    def __init__(self, fn):
        self.fn = fn
        self.trainable = True

    def __call__(self, x):
        return self.fn(x)


def test_segmentation_model_scores_each_class_by_its_spatial_maximum(fw):
    weights = weight_maps(TOP_LEFT, region(slice(16, 32), slice(0, 32), 0.5))
    target_mask = np.array([[1, 0, 0], [0, 1, 0]])
    runs = []
    for reduce in (False, True):
        model = segmentation_model(fw, weights, reduce)
        if fw.name == "tf":
            model = Trainable(model)
        logger = RecordingLogger()
        input_c, logits, _ = fw.module.hierarchical_perturbation(
            make_config(fw.name), model, target_mask, fw.image(textured()), substrate="fade",
            logger=logger)
        runs.append((fw.result(input_c), fw.result(logits), logger.records[-1][0][1]))
    (maps_c, maps_logits, maps_logged), (max_c, max_logits, max_logged) = runs
    assert maps_logits.shape == (2, 3)
    np.testing.assert_array_equal(maps_c, max_c)
    np.testing.assert_array_equal(maps_logits, max_logits)
    np.testing.assert_array_equal(maps_logged, max_logged)
    # the top-left class is salient where its weights are
    sal = fw.cf(maps_c)[0].sum(axis=0)
    assert sal[:16, :16].mean() > sal[16:, 16:].mean()
