"""The TensorFlow generator run `vorn_kt.vision.tfgeneration.generator`, on
tiny Keras models (8x8x3 images, five classes)."""

import numpy as np
import pytest

try:  # the PyTorch twin loads torchvision, which crashes when it comes after tensorflow
    from vorn_kt.vision import generation as pt_generation
except ImportError:  # pragma: no cover
    pt_generation = None

import tensorflow as tf  # noqa: E402
import tqdm

from vorn_kt import tfobjectives
from vorn_kt.utils import lrsweep, runlog
from vorn_kt.utils.config import Config
from vorn_kt.vision import tfgeneration, tftransforms
from vorn_kt.vision.tfgeneration import generator

K = 5
CLASSES = ["ant", "bee", "cat", "dog", "eel"]


def make_config(**settings):
    values = {"vorn_api_key": "test-key", "mode": "tf", "device": "/CPU:0", "verbose": 0,
              "max_steps": 3, "log_freq": 100, "lr": 0.05, "isolation_lr": 0.1,
              "find_lr_steps": 0, "logit_clamp": False, "class_list": CLASSES}
    values.update(settings)
    return Config(config=values)


def classifier(channels=3):
    tf.keras.utils.set_random_seed(1)
    return tf.keras.Sequential([
        tf.keras.Input((8, 8, channels)),
        tf.keras.layers.Conv2D(4, 3, padding="same", activation="relu"),
        tf.keras.layers.GlobalAveragePooling2D(),
        tf.keras.layers.Dense(K),
    ])


def segmenter():
    """Per-class maps at half the image size: (N, 4, 4, K)."""
    tf.keras.utils.set_random_seed(2)
    return tf.keras.Sequential([
        tf.keras.Input((8, 8, 3)),
        tf.keras.layers.Conv2D(K, 3, strides=2, padding="same"),
    ])


def batch(n=2, channels=3, seed=0):
    return np.random.default_rng(seed).random((n, 8, 8, channels)).astype(np.float32)


def targets(*classes):
    return np.eye(K)[list(classes)]


class RecordingLogger:
    """Stands in for the run logger where only the calls matter; copies what
    it is handed at the moment of the call (the run keeps changing `lrs`)."""

    def __init__(self):
        self.calls = []
        self.target_class_labels = []

    def update(self, config, target_mask, objectives, transforms, base_classes, type):
        self.calls.append(("update", type))
        self.target_class_labels = [CLASSES[int(np.argmax(row))] for row in target_mask]

    def step_log(self, step, logits, probs, losses, lrs):
        self.calls.append(("step_log", step, dict(logits=logits, probs=probs, losses=losses,
                                                  lrs=list(lrs))))

    def verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, seg_mask, final=False):
        self.calls.append(("verbose_log", step, dict(
            final=final, logits=logits, probs=probs, losses=losses, lrs=list(lrs),
            transformed_input=transformed_input, post_proc=post_proc,
            post_proc_alpha_collapsed=post_proc_alpha_collapsed, orig_logits=orig_logits,
            seg_mask=seg_mask)))

    def schedule(self):
        return [(c[0], c[1], c[2]["final"]) if c[0] == "verbose_log" else c[:2]
                for c in self.calls if c[0] != "update"]

    def final(self):
        assert self.calls[-1][0] == "verbose_log" and self.calls[-1][2]["final"] is True
        return self.calls[-1][2]


class RecordingAdam(tf.optimizers.Adam):
    """Adam that keeps every instance, its starting rate and the variables
    and gradients it is handed."""

    instances = []

    def __init__(self, learning_rate):
        super().__init__(learning_rate=learning_rate)
        self.start_lr = learning_rate
        self.updates = []
        RecordingAdam.instances.append(self)

    def apply_gradients(self, grads_and_vars):
        grads_and_vars = list(grads_and_vars)
        self.updates.append([(g.numpy(), v) for g, v in grads_and_vars])
        return super().apply_gradients(grads_and_vars)


@pytest.fixture
def adam():
    RecordingAdam.instances = []
    yield RecordingAdam
    RecordingAdam.instances = []


def input_sum(input, **_):
    """A loss whose gradient is 1 at every pixel: Adam moves each pixel by
    exactly the rate per step."""
    return tf.reshape(tf.reduce_sum(input), [1])


def run(config, model=None, mask=None, input=None, logger=None, **kwargs):
    logger = RecordingLogger() if logger is None else logger
    model = classifier() if model is None else model
    input = batch() if input is None else input
    mask = targets(*range(input.shape[0])) if mask is None else mask
    images, logits, returned = generator(config=config, model=model, target_mask=mask,
                                         input=input, logger=logger, **kwargs)
    assert returned is logger
    return images, logits, logger


# ---- module ----------------------------------------------------------------

def test_module_names_and_defaults(monkeypatch):
    names = list(vars(tfgeneration))
    order = ["tqdm", "tf", "Logger", "LRSweep", "combined_logit_objective", "compose",
             "generator"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert names[-1] == "generator" and "F" not in names
    assert tfgeneration.tqdm is tqdm.tqdm and tfgeneration.tf is tf
    assert tfgeneration.Logger is runlog.Logger and tfgeneration.LRSweep is lrsweep.LRSweep
    assert tfgeneration.combined_logit_objective is tfobjectives.combined_logit_objective
    assert tfgeneration.compose is tftransforms.compose
    assert tfgeneration.add_alpha is tftransforms.add_alpha

    # a call with the four required arguments builds a new logger with the
    # default lists, made once at load
    built = []

    class NewLogger(RecordingLogger):
        def __init__(self, *args):
            super().__init__()
            built.append(args)
            self.update(*args)

    monkeypatch.setattr(tfgeneration, "Logger", NewLogger)
    config = make_config(max_steps=2)
    model, x = classifier(), batch()
    images, logits, logger = generator(config, model, targets(0, 1), x)
    generator(config, model, targets(0, 1), x)
    assert isinstance(logger, NewLogger)
    (cfg, mask, objectives, transforms, base_classes, kind), again = built[0], built[1]
    assert cfg is config and kind == "prototype" and base_classes is None
    assert objectives == [tfobjectives.combined_logit_objective] and transforms == [tf.identity]
    assert again[2] is objectives and again[3] is transforms
    # the default optimiser is Adam: the same run with Adam given explicitly
    same = generator(config, model, targets(0, 1), x, optim=tf.optimizers.Adam)
    np.testing.assert_array_equal(same[0], images)
    np.testing.assert_array_equal(same[1], logits)


@pytest.mark.parametrize("steps", [0, -1])
def test_max_steps_below_one_is_refused_before_any_work(steps):
    config = make_config()
    config.vision_config.max_steps = steps
    logger = RecordingLogger()
    with pytest.raises(ValueError, match="max_steps must be at least 1"):
        run(config, logger=logger)
    assert logger.calls == []


# ---- reporting schedule ------------------------------------------------------

@pytest.mark.parametrize("max_steps,verbose,log_freq,expected", [
    (5, 1, 1, [("step_log", 0), ("verbose_log", 1, False), ("verbose_log", 2, False),
               ("verbose_log", 3, False), ("step_log", 4), ("verbose_log", 4, True)]),
    (5, 0, 1, [("verbose_log", 1, False), ("verbose_log", 2, False), ("verbose_log", 3, False),
               ("verbose_log", 4, True)]),
    (1, 1, 1, [("step_log", 0), ("verbose_log", 0, True)]),
    (1, 0, 1, [("verbose_log", 0, True)]),
    (5, 0, 4, [("verbose_log", 4, True)]),
    (5, 1, 2, [("step_log", 0), ("step_log", 1), ("verbose_log", 2, False), ("step_log", 3),
               ("step_log", 4), ("verbose_log", 4, True)]),
])
def test_call_schedule(max_steps, verbose, log_freq, expected):
    config = make_config(max_steps=max_steps, verbose=verbose, log_freq=log_freq)
    _, _, logger = run(config)
    assert logger.calls[0] == ("update", "prototype")
    assert logger.schedule() == expected


def test_reported_values_are_channel_last_host_arrays():
    config = make_config(max_steps=3, verbose=1, log_freq=1)
    x = batch(3)
    images, logits, logger = run(config, input=x, objectives=[input_sum, input_sum],
                                 objective_weights=[1, 0.5])
    step, (verbose_step, logged), final = logger.calls[1], logger.calls[2][1:], logger.final()
    assert step[0] == "step_log" and verbose_step == 1
    for record in (step[2], logged, final):
        assert record["logits"].shape == record["probs"].shape == (3, K)
        assert record["losses"].shape == (2, 3)
        assert record["lrs"] == [0.05] * 3
        assert isinstance(record["logits"], np.ndarray)
    for key in ("transformed_input", "post_proc", "post_proc_alpha_collapsed"):
        assert isinstance(final[key], np.ndarray) and final[key].shape == (3, 8, 8, 3)
    assert final["seg_mask"] is None
    np.testing.assert_allclose(final["orig_logits"], classifier()(x).numpy(), rtol=1e-5)
    np.testing.assert_allclose(final["probs"].sum(axis=1), 1, rtol=1e-5)
    np.testing.assert_array_equal(final["logits"], logits)
    np.testing.assert_array_equal(final["post_proc"], images)


# ---- the objectives' inputs, weights and clamping ----------------------------

def test_objective_keywords_and_starting_all_logits():
    calls = []

    def spy(**kwargs):
        calls.append({k: (None if v is None else np.array(v)) for k, v in kwargs.items()})
        return input_sum(**kwargs)

    config = make_config(max_steps=2)
    model, x = classifier(), batch()
    mask = targets(2, 4)
    alpha_mask = np.linspace(0, 1, 64).reshape(8, 8)  # float64 stays float64
    halve = lambda t: t * 0.5  # noqa: E731
    images, logits, _ = run(config, model=model, input=x, mask=mask, objectives=[spy],
                            transforms=[halve], alpha_mask=alpha_mask)
    assert len(calls) == 4  # two images, two steps
    assert all(set(c) == {"input", "orig_input", "orig_logits", "all_logits", "logits",
                          "target_mask", "alpha_mask"} for c in calls)
    orig = model(x).numpy()
    first, second = calls[0], calls[1]
    np.testing.assert_array_equal(first["input"], x[:1])
    assert first["orig_input"] is None
    np.testing.assert_allclose(first["orig_logits"], orig[:1], rtol=1e-5)
    np.testing.assert_array_equal(first["target_mask"], mask[:1])
    np.testing.assert_array_equal(first["alpha_mask"], alpha_mask)
    assert first["alpha_mask"].dtype == np.float64
    # each call sees this step's logits of the images visited so far, its own
    # included, and the latest earlier ones (at first the starting ones) of the rest
    np.testing.assert_allclose(first["logits"], model(x[:1] * 0.5).numpy(), rtol=1e-5)
    np.testing.assert_array_equal(first["all_logits"][0], first["logits"][0])
    np.testing.assert_allclose(first["all_logits"][1], orig[1], rtol=1e-5)
    np.testing.assert_array_equal(second["all_logits"],
                                  np.concatenate([first["logits"], second["logits"]]))
    np.testing.assert_array_equal(calls[2]["all_logits"][1], second["logits"][0])

    # "minimise_diff" in the list's text form: each image's starting row
    calls.clear()
    run(make_config(max_steps=1), input=x, objectives=[spy, tfobjectives.minimise_diff])
    np.testing.assert_array_equal(calls[1]["orig_input"], x[1:2])


@pytest.mark.parametrize("weights,expected_losses,expected_grad", [
    (None, [1, 1, 1], 1.0),        # three objectives, each weighed by 1
    ([1, 0.5, 0], [1, 0.5, 0], 0.5),  # the loss is the mean, not the sum
])
def test_weights_and_mean(adam, weights, expected_losses, expected_grad):
    config = make_config(max_steps=1, verbose=1)
    x = np.zeros((1, 8, 8, 3), np.float32)

    def one(input, **_):
        return tf.reshape(tf.reduce_sum(input) + 1.0, [1])

    _, _, logger = run(config, input=x, objectives=[one, one, one], objective_weights=weights,
                       optim=adam)
    np.testing.assert_allclose(logger.final()["losses"][:, 0], expected_losses)
    (grad, _), = adam.instances[0].updates[0]
    np.testing.assert_allclose(grad, np.full((1, 8, 8, 3), expected_grad), rtol=1e-6)


@pytest.mark.parametrize("kind,clamp,clamped", [
    ("prototype", True, False), ("baseline", True, True), ("isolation", True, True),
    ("saliency", True, True), ("isolation", False, False),
])
def test_logit_clamp_by_run_kind(kind, clamp, clamped):
    seen = []

    def spy(logits, input, **_):
        seen.append(logits.numpy())
        return input_sum(input)

    config = make_config(max_steps=1, logit_clamp=clamp)
    model, x = classifier(), batch(1)
    double = lambda t: t * 2.0  # noqa: E731  (moves the logits both ways)
    _, _, logger = run(config, model=model, input=x, objectives=[spy], transforms=[double],
                       type=kind)
    final = logger.final()
    raw, orig = final["logits"], final["orig_logits"]
    assert (raw > orig).any() and (raw < orig).any()
    np.testing.assert_array_equal(seen[0], np.minimum(raw, orig) if clamped else raw)


# ---- the trainable images ----------------------------------------------------

def test_returned_images_lag_one_update_behind(adam):
    config = make_config(max_steps=3, lr=0.05)
    model, x = classifier(), batch()
    images, logits, _ = run(config, model=model, input=x, objectives=[input_sum], optim=adam)
    variables = [opt.updates[0][0][1] for opt in adam.instances]
    assert len(variables) == 2 and all(isinstance(v, tf.Variable) for v in variables)
    final = np.concatenate([v.numpy() for v in variables])
    np.testing.assert_allclose(images, x - 2 * 0.05, atol=1e-5)
    np.testing.assert_allclose(final, x - 3 * 0.05, atol=1e-5)
    # the returned logits belong to the returned images
    np.testing.assert_allclose(logits, model(images).numpy(), rtol=1e-4, atol=1e-6)
    assert images.dtype == np.float32 and logits.dtype == np.float32


@pytest.mark.parametrize("make_input", [
    lambda x: x, lambda x: x.astype(np.float64), tf.constant, tf.Variable,
], ids=["numpy32", "numpy64", "tensor", "variable"])
def test_caller_input_unchanged(make_input):
    x = batch()
    given = make_input(x.copy())
    images, _, _ = run(make_config(max_steps=3), input=given, objectives=[input_sum])
    np.testing.assert_array_equal(np.asarray(given), x.astype(np.asarray(given).dtype))
    assert not np.allclose(images, x)


def test_model_left_untrainable_and_device_scope(monkeypatch, adam):
    """Set-up, steps and final report run inside the device scope of
    `user_config.device`; the logger is re-keyed before it and the result
    is made after it."""
    events = []

    class Scope:
        def __init__(self, name):
            self.inner = tf.device(name)
            events.append(("device", name))

        def __enter__(self):
            events.append("enter")
            return self.inner.__enter__()

        def __exit__(self, *exc):
            events.append("exit")
            return self.inner.__exit__(*exc)

    class TFProxy:
        def __getattr__(self, name):
            return getattr(tf, name)

        device = staticmethod(Scope)

    class Logger(RecordingLogger):
        def update(self, *args):
            events.append("update")
            super().update(*args)

        def verbose_log(self, *args, **kwargs):
            events.append("verbose_log")
            super().verbose_log(*args, **kwargs)

    monkeypatch.setattr(tfgeneration, "tf", TFProxy())
    model = classifier()
    assert model.trainable
    run(make_config(max_steps=2, device="/CPU:0"), model=model, logger=Logger(), optim=adam)
    assert not model.trainable
    assert events == ["update", ("device", "/CPU:0"), "enter", "verbose_log", "exit"]
    for opt in adam.instances:
        (_, variable), = opt.updates[0]
        assert variable.device.endswith("CPU:0")

    # an error ends the run unchanged and leaves the scope
    def broken(**_):
        raise RuntimeError("objective failed")

    events.clear()
    with pytest.raises(RuntimeError, match="^objective failed$"):
        run(make_config(max_steps=2), model=model, logger=Logger(), objectives=[broken])
    assert events == ["update", ("device", "/CPU:0"), "enter", "exit"]


MASKS = {
    "float32": lambda m: m.astype(np.float32),
    "float64": lambda m: m.astype(np.float64),
    "bool tensor": lambda m: tf.constant(m.astype(bool)),
}


@pytest.mark.parametrize("form", MASKS)
def test_input_mask_freezes_pixels(form):
    x = batch()
    keep = np.ones_like(x)
    keep[0, :4] = 0          # top half of image 0
    keep[1, :, :, 1] = 0     # green channel of image 1
    images, _, _ = run(make_config(max_steps=3), input=x, input_mask=MASKS[form](keep),
                       objectives=[input_sum])
    frozen = keep == 0
    np.testing.assert_array_equal(images[frozen], x[frozen])
    np.testing.assert_allclose(images[~frozen], x[~frozen] - 0.1, atol=1e-5)


def test_input_mask_of_another_shape_is_ignored(capsys):
    x = batch()
    plain, _, _ = run(make_config(max_steps=2), input=x, objectives=[input_sum])
    capsys.readouterr()
    masked, _, _ = run(make_config(max_steps=2), input=x, objectives=[input_sum],
                       input_mask=np.zeros((1, 8, 8, 3), np.float32))
    np.testing.assert_array_equal(masked, plain)
    assert "mask" not in capsys.readouterr().out.lower()


def test_alpha_only_run(adam):
    config = make_config(max_steps=3, use_alpha=True, alpha_only=True)
    x = batch(2, channels=4)
    keep = np.ones_like(x)
    keep[1, :, :4] = 0       # left half of image 1's alpha stays
    images, _, logger = run(config, input=x, objectives=[input_sum], optim=adam,
                            transforms=[tftransforms.add_alpha()], input_mask=keep,
                            type="isolation")
    assert [opt.updates[0][0][1].shape for opt in adam.instances] == [(1, 8, 8, 1)] * 2
    assert images.shape == x.shape
    np.testing.assert_array_equal(images[..., :3], x[..., :3])
    # alpha as it stood at the start of the last step, at the isolation rate
    np.testing.assert_allclose(images[0, ..., 3], x[0, ..., 3] - 0.2, atol=1e-5)
    np.testing.assert_array_equal(images[1, :, :4, 3], x[1, :, :4, 3])
    np.testing.assert_allclose(images[1, :, 4:, 3], x[1, :, 4:, 3] - 0.2, atol=1e-5)
    final = logger.final()
    assert final["post_proc"].shape == (2, 8, 8, 4)
    assert final["post_proc_alpha_collapsed"].shape == (2, 8, 8, 3)
    np.testing.assert_allclose(final["orig_logits"], classifier()(x[..., :3]).numpy(), rtol=1e-5)


# ---- baseline halt -----------------------------------------------------------

def scheduled(values):
    """An objective whose loss at its n-th call is values[n] (plus a term
    that gives every pixel a gradient)."""
    calls = []

    def objective(input, **_):
        calls.append(None)
        return tf.reshape(values[len(calls) - 1] + 0.0 * tf.reduce_sum(input), [1])

    return objective


def test_baseline_halt_skips_the_update_but_not_the_report(adam):
    config = make_config(max_steps=4, verbose=1)
    x = batch(1)
    images, _, logger = run(config, input=x, mask=np.zeros((1, K)), type="baseline",
                            objectives=[scheduled([1.0, 0.001, 0.005, 1.0])], optim=adam)
    # steps 1 and 2 halt: two updates, every step reported, the run goes on
    assert len(adam.instances[0].updates) == 2
    assert logger.schedule() == [("step_log", 0), ("step_log", 1), ("step_log", 2),
                                 ("step_log", 3), ("verbose_log", 3, True)]
    np.testing.assert_allclose(logger.calls[3][2]["losses"], [[0.005]], rtol=1e-6)


def test_baseline_of_several_images_in_the_first_step(adam):
    # image 0's first loss alone is not below 0.01; counted with a missing
    # image 1 as 0 it would be
    run(make_config(max_steps=2), input=batch(2), mask=np.zeros((2, K)), type="baseline",
        objectives=[scheduled([0.015] * 4)], optim=adam)
    assert [len(opt.updates) for opt in adam.instances] == [2, 2]

    # image 0's first loss alone halts step 0: image 1 is evaluated without an
    # update, so that every step is reported with records of both images
    adam.instances.clear()
    x = batch(2)
    images, _, logger = run(make_config(max_steps=2, verbose=1), input=x, type="baseline",
                            mask=np.zeros((2, K)), objectives=[scheduled([0.001] * 4)],
                            optim=adam)
    assert [len(opt.updates) for opt in adam.instances] == [0, 0]
    np.testing.assert_array_equal(images, x)
    assert logger.schedule() == [("step_log", 0), ("step_log", 1), ("verbose_log", 1, True)]
    assert logger.calls[1][2]["losses"].shape == (1, 2)


# ---- segmentation ------------------------------------------------------------

def test_segmentation_model():
    config = make_config(max_steps=3, log_freq=1)
    model, x = segmenter(), batch(2)
    images, logits, logger = run(config, model=model, input=x)
    maps = model(x).numpy()
    verbose = [c[2] for c in logger.calls if c[0] == "verbose_log"]
    assert [c[2]["final"] for c in logger.calls if c[0] == "verbose_log"] == [False, True]
    np.testing.assert_allclose(verbose[0]["orig_logits"], maps.max(axis=(1, 2)), rtol=1e-5)
    assert logits.shape == (2, K)
    np.testing.assert_allclose(logits, model(images).numpy().max(axis=(1, 2)), rtol=1e-4)
    for record in verbose:
        seg = record["seg_mask"]
        assert seg.shape == (2, 8, 8, K)
        np.testing.assert_allclose(seg.sum(axis=-1), 1, rtol=1e-5)
        # softmax over the class axis, resized by nearest neighbour
        probs = tf.nn.softmax(model(record["post_proc_alpha_collapsed"]), axis=-1).numpy()
        np.testing.assert_allclose(seg, probs.repeat(2, axis=1).repeat(2, axis=2), rtol=1e-5)


# ---- learning rate and sweep -------------------------------------------------

@pytest.mark.parametrize("kind,find_lr_steps,start_lr", [
    ("prototype", 0, 0.05), ("baseline", 0, 0.05), ("isolation", 0, 0.1),
    ("saliency", 0, 0.1), ("isolation", 4, 0.1), ("prototype", 4, 0.01),
])
def test_starting_rate_by_run_kind(adam, capsys, kind, find_lr_steps, start_lr):
    config = make_config(max_steps=2, find_lr_steps=find_lr_steps, num_lr_windows=2,
                         min_lr=0.01, max_lr=0.04)
    run(config, input=batch(1), mask=targets(2), objectives=[input_sum], optim=adam, type=kind)
    assert adam.instances[0].start_lr == start_lr
    assert "Setting lr" not in capsys.readouterr().out


def test_sweep_schedule_message_and_restore(adam, capsys):
    # windows of 2 steps at 0.02 and 0.04 after step 0 at 0.01; the window of
    # steps 1-2 has the lowest loss, so the image goes back to its state
    # after step 2 and the run goes on at 0.02
    config = make_config(max_steps=6, verbose=1, find_lr_steps=4, num_lr_windows=2,
                         min_lr=0.01, max_lr=0.04)
    table = [5000.0, 1000.0, 1000.0, 3000.0, 3000.0, 0.0]

    def objective(input, **_):
        step = len(objective.calls)
        objective.calls.append(step)
        return tf.reshape(table[step] + tf.reduce_sum(input), [1])

    objective.calls = []
    x = batch(1)
    images, _, logger = run(config, input=x, mask=targets(2), objectives=[objective],
                            optim=adam)
    out = capsys.readouterr().out
    assert out.count("Setting lr for ") == 1 and "Setting lr for cat to 0.02\n" in out
    lrs = [c[2]["lrs"][0] for c in logger.calls if c[0] == "step_log"]
    assert lrs == pytest.approx([0.02, 0.02, 0.04, 0.04, 0.02, 0.02])
    assert adam.instances[0].start_lr == 0.01
    assert float(adam.instances[0].learning_rate.numpy()) == pytest.approx(0.02)
    # the image at the start of the last step is the snapshot after step 2
    np.testing.assert_allclose(images, x - (0.01 + 2 * 0.02), atol=1e-5)


def test_sweep_early_stop_after_step_100(capsys):
    # a constant rate; the windows ending at steps 100 and 102 diverge, and
    # only the one judged after step 100 stops the search
    config = make_config(max_steps=104, find_lr_steps=300, num_lr_windows=150,
                         min_lr=0.01, max_lr=0.01, stop_lr_early=True)
    table = [10.0 if 99 <= i <= 102 else 1.0 for i in range(104)]

    def objective(input, **_):
        step = len(objective.calls)
        objective.calls.append(step)
        return tf.reshape(table[step] + 1e-3 * tf.reduce_sum(input), [1])

    objective.calls = []
    x = batch(1)
    images, _, _ = run(config, input=x, mask=targets(2), objectives=[objective])
    assert capsys.readouterr().out.count("Setting lr for cat to 0.01\n") == 1
    # back to the best window's snapshot, taken after step 98's update
    np.testing.assert_allclose(images, x - 99 * 0.01, atol=1e-3)


# ---- the real run logger and the PyTorch twin ----------------------------------

def test_with_the_run_logger(workdir):
    config = make_config(max_steps=3, log_freq=1, verbose=2, target_classes=[1, 3],
                         use_alpha=True, alpha_only=False)
    x = np.concatenate([batch(2), np.ones((2, 8, 8, 1), np.float32)], axis=-1)
    mask = targets(1, 3)
    images, logits, logger = generator(config=config, model=classifier(), target_mask=mask,
                                       input=x, transforms=[tftransforms.add_alpha()])
    assert isinstance(logger, runlog.Logger) and logger.target_class_labels == ["bee", "dog"]
    columns, rows = logger.get_table()
    assert columns == ["output_class", "target_class", "logits", "probs", "entanglement",
                       "input"]
    assert len(rows) == 2 * K
    paths = [r[-1] for r in rows if r[-1] is not None]
    assert len(paths) == 2 and all((workdir / p).is_file() for p in paths)
    # the next run re-keys the same logger
    config.vision_config.alpha_only = True
    _, _, again = generator(config=config, model=classifier(), target_mask=targets(1),
                            input=images[:1], transforms=[tftransforms.add_alpha()],
                            type="isolation", base_classes=[1], logger=logger)
    assert again is logger and logger.type == "isolation"


def test_same_model_in_both_frameworks():
    if pt_generation is None:
        pytest.skip("the PyTorch generator is not built")
    import torch
    generation = pt_generation
    torch_model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(4, K))
    x = batch(2)
    mask = targets(1, 3)
    pt_images, pt_logits, pt_logger = generation.generator(
        config=make_config(mode="pt", device="cpu", max_steps=2), model=torch_model,
        target_mask=mask, input=x.transpose(0, 3, 1, 2).copy(), logger=RecordingLogger())
    tf_images, tf_logits, tf_logger = run(make_config(max_steps=2), input=x, mask=mask)
    assert pt_images.shape == (2, 3, 8, 8) and tf_images.shape == (2, 8, 8, 3)
    assert pt_images.transpose(0, 2, 3, 1).shape == tf_images.shape
    assert pt_logits.shape == tf_logits.shape == (2, K)
    assert pt_images.dtype == tf_images.dtype == np.float32
    assert pt_logits.dtype == tf_logits.dtype == np.float32
    assert pt_logger.schedule() == tf_logger.schedule()
