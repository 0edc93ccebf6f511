"""The PyTorch optimisation run `generator`."""

import os

import torchvision  # noqa: F401  (before TensorFlow: see vorn_kt.vision.generation)
import numpy as np
import pytest
import torch
from torch import nn

from vorn_kt.utils.config import Config
from vorn_kt.utils.runlog import Logger
from vorn_kt.vision import generation
from vorn_kt.vision.generation import generator

K = 5  # output classes of the test models


def make_config(**settings):
    values = dict(vorn_api_key="test-key", device="cpu", verbose=0, max_steps=3, log_freq=1,
                  class_list=[f"c{i}" for i in range(K)], target_classes=[1, 2],
                  input_dim=[3, 8, 8])
    values.update(settings)
    return Config(config=values)


def target_mask(*classes):
    mask = np.zeros((len(classes), K))
    for row, cls in enumerate(classes):
        mask[row, cls] = 1
    return mask


def classifier():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                         nn.Flatten(), nn.Linear(4, K))


def images(n=2, channels=3, side=8):
    return np.random.RandomState(0).rand(n, channels, side, side)


class RecordingLogger:
    """Stands in for the run logger where only the call schedule and the
    values handed over matter."""

    def __init__(self):
        self.calls = []
        self.updates = []

    def update(self, config, target_mask, objectives, transforms, base_classes, type):
        self.updates.append((config, target_mask, objectives, transforms, base_classes, type))
        self.target_class_labels = [
            "_".join(f"c{j}" for j in np.flatnonzero(row)) for row in np.asarray(target_mask)]

    def step_log(self, step, logits, probs, losses, lrs, return_log=False):
        self.calls.append(dict(kind="step", step=step, logits=logits, probs=probs, losses=losses,
                               lrs=list(lrs), lrs_obj=lrs))

    def verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, seg_mask, final=False):
        self.calls.append(dict(kind="final" if final else "verbose", step=step, logits=logits,
                               probs=probs, losses=losses, lrs=list(lrs), lrs_obj=lrs,
                               transformed=transformed_input, post_proc=post_proc,
                               collapsed=post_proc_alpha_collapsed, orig_logits=orig_logits,
                               seg_mask=seg_mask))

    def schedule(self):
        return [(c["kind"], c["step"]) for c in self.calls]


@pytest.fixture
def recording_optim():
    """An Adam that remembers its parameter, starting rate, gradients and steps."""
    made = []

    class RecordingAdam(torch.optim.Adam):
        def __init__(self, params, lr):
            super().__init__(params, lr=lr)
            self.param = self.param_groups[0]["params"][0]
            self.start_lr = lr
            self.grads = []
            made.append(self)

        def step(self, closure=None):
            self.grads.append(self.param.grad.clone())
            return super().step(closure)

    RecordingAdam.made = made
    return RecordingAdam


def record_objective(store, name="recorder"):
    """An objective that keeps the keywords of every call and scores the
    first target logit."""
    def objective(**kwargs):
        store.append({key: (value.detach().clone() if torch.is_tensor(value) else value)
                      for key, value in kwargs.items()})
        return -(kwargs["logits"] * kwargs["target_mask"]).sum(dim=-1)
    objective.__name__ = objective.__qualname__ = name
    return objective


# ---- the reporting schedule ------------------------------------------------

@pytest.mark.parametrize("max_steps,log_freq,verbose,expected", [
    (5, 1, 1, [("step", 0), ("verbose", 1), ("verbose", 2), ("verbose", 3), ("step", 4),
               ("final", 4)]),
    (5, 1, 0, [("verbose", 1), ("verbose", 2), ("verbose", 3), ("final", 4)]),
    (1, 1, 1, [("step", 0), ("final", 0)]),
    (1, 1, 0, [("final", 0)]),
    (5, 2, 1, [("step", 0), ("step", 1), ("verbose", 2), ("step", 3), ("step", 4),
               ("final", 4)]),
    (5, 4, 0, [("final", 4)]),
])
def test_call_schedule(max_steps, log_freq, verbose, expected):
    config = make_config(max_steps=max_steps, log_freq=log_freq, verbose=verbose)
    logger = RecordingLogger()
    mask = target_mask(1, 2)
    objectives = [generation.combined_logit_objective]
    transforms = [nn.Identity()]
    out = generator(config, classifier(), mask, images(), objectives=objectives,
                    transforms=transforms, logger=logger)
    assert out[2] is logger
    assert logger.schedule() == expected
    # the logger is re-keyed first, with the arguments as given
    (update,) = logger.updates
    assert update[0] is config and update[1] is mask
    assert update[2] is objectives and update[3] is transforms
    assert update[4:] == (None, "prototype")
    for call in logger.calls:
        assert call["logits"].shape == call["probs"].shape == (2, K)
        assert call["losses"].shape == (1, 2)
        assert isinstance(call["logits"], np.ndarray) and isinstance(call["losses"], np.ndarray)
        assert call["lrs_obj"] is logger.calls[0]["lrs_obj"]  # the run's own list
        if call["kind"] != "step":
            for key in ("transformed", "post_proc", "collapsed"):
                assert isinstance(call[key], np.ndarray) and call[key].shape == (2, 3, 8, 8)
            assert call["orig_logits"].shape == (2, K) and call["seg_mask"] is None


def test_four_arguments_make_a_logger_and_use_the_defaults(workdir):
    config = make_config(max_steps=3, log_freq=1, verbose=1)
    x = images()
    images_out, logits, logger = generator(config, classifier(), target_mask(1, 2), x)
    assert isinstance(logger, Logger)
    assert images_out.dtype == np.float32 and images_out.shape == x.shape
    assert logits.shape == (2, K)
    assert not np.allclose(images_out, x)
    columns, rows = logger.get_table()
    assert columns[-1] == "input" and len(rows) == 2 * K
    paths = [row[-1] for row in rows if row[-1]]
    assert len(paths) == 2 and all(os.path.exists(p) for p in paths)

    # a second run re-keys the logger it is handed
    _, _, again = generator(config, classifier(), target_mask(2, 1), x, logger=logger)
    assert again is logger and logger.target_class_labels == ["c2", "c1"]


def test_defaults_are_made_once():
    seen = []
    for _ in range(2):
        logger = RecordingLogger()
        generator(make_config(max_steps=1), classifier(), target_mask(1), images(1),
                  logger=logger)
        seen.append(logger.updates[0][2:4])
    assert seen[0][0] is seen[1][0] and seen[0][1] is seen[1][1]
    assert seen[0][0] == [generation.combined_logit_objective]
    assert isinstance(seen[0][1][0], nn.Identity)


def test_wrong_arguments_and_too_few_steps():
    config = make_config()
    with pytest.raises(TypeError):
        generator(config, classifier(), target_mask(1), images(1), steps=3)
    with pytest.raises(TypeError):
        generator(config, classifier(), target_mask(1))
    config.vision_config.max_steps = 0
    logger = RecordingLogger()
    with pytest.raises(ValueError, match="max_steps"):
        generator(config, classifier(), target_mask(1), images(1), logger=logger)
    assert logger.updates == []  # refused before any work


# ---- what the objectives receive -------------------------------------------

@pytest.mark.parametrize("name,has_orig_input", [("recorder", False), ("minimise_diff", True)])
def test_objective_keywords_and_starting_all_logits(name, has_orig_input):
    store = []
    model = classifier()
    x = images()
    alpha_mask = torch.ones(8, 8)
    generator(make_config(max_steps=2), model, target_mask(1, 2), x,
              objectives=[record_objective(store, name)], alpha_mask=alpha_mask,
              logger=RecordingLogger())
    assert len(store) == 4  # two images, two steps
    assert all(set(call) == {"input", "orig_input", "orig_logits", "all_logits", "logits",
                             "target_mask", "alpha_mask"} for call in store)
    with torch.no_grad():
        orig = model(torch.tensor(x, dtype=torch.float32))
    first, second, third = store[:3]
    assert torch.allclose(first["orig_logits"], orig[:1])
    assert torch.equal(first["target_mask"], torch.tensor([[0., 1., 0., 0., 0.]]))
    assert first["input"].shape == (1, 3, 8, 8)
    assert torch.equal(first["alpha_mask"], alpha_mask)
    # step 0, image 0: its own new logits, the starting logits of image 1
    assert torch.equal(first["all_logits"][0], first["logits"][0])
    assert torch.allclose(first["all_logits"][1], orig[1])
    # step 0, image 1: image 0's logits of this step
    assert torch.equal(second["all_logits"][0], first["logits"][0])
    # step 1, image 0: image 1's logits of step 0
    assert torch.equal(third["all_logits"][1], second["logits"][0])
    if has_orig_input:
        assert torch.allclose(first["orig_input"], torch.tensor(x[:1], dtype=torch.float32))
        assert torch.allclose(second["orig_input"], torch.tensor(x[1:], dtype=torch.float32))
    else:
        assert all(call["orig_input"] is None for call in store)


@pytest.mark.parametrize("run_type,clamped", [
    ("prototype", False), ("baseline", True), ("isolation", True), ("saliency", True)])
@pytest.mark.parametrize("logit_clamp", [True, False])
def test_logit_clamp_by_run_kind(run_type, clamped, logit_clamp):
    # logits = sum of channel means, raised by 3 by the augmentation
    model = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(3, K))
    with torch.no_grad():
        model[2].weight.fill_(1.0)
        model[2].bias.zero_()
    store = []
    logger = RecordingLogger()
    generator(make_config(max_steps=1, verbose=1, logit_clamp=logit_clamp), model,
              target_mask(1), images(1), objectives=[record_objective(store)],
              transforms=[lambda t: t + 1], type=run_type, logger=logger)
    seen, orig = store[0]["logits"], store[0]["orig_logits"]
    if clamped and logit_clamp:
        assert torch.equal(seen, orig)
    else:
        assert torch.allclose(seen, orig + 3)
    # the recorded logits stay unclamped
    np.testing.assert_allclose(logger.calls[0]["logits"], (orig + 3).numpy(), rtol=1e-5)


@pytest.mark.parametrize("weights,factors,grad", [
    ([1, 0.5], [1, 3], 1.25),      # mean of (1, 1.5), not the sum
    (None, [1, 2, 3], 2.0),        # None weighs every objective by 1
])
def test_weighted_losses_and_their_mean(weights, factors, grad, recording_optim):
    def scaled(f):
        return lambda input, **kwargs: f * input.sum().reshape(1)

    logger = RecordingLogger()
    x = images(2)
    generator(make_config(max_steps=1), classifier(), target_mask(1, 2), x,
              objectives=[scaled(f) for f in factors], objective_weights=weights,
              optim=recording_optim, logger=logger)
    weight = np.ones(len(factors)) if weights is None else np.asarray(weights)
    sums = x.reshape(2, -1).sum(axis=1)
    expected = (weight * np.asarray(factors))[:, None] * sums[None, :]
    np.testing.assert_allclose(logger.calls[-1]["losses"], expected, rtol=1e-5)
    for opt in recording_optim.made:
        assert torch.allclose(opt.grads[0], torch.full((1, 3, 8, 8), grad))


# ---- what is trained -------------------------------------------------------

@pytest.mark.parametrize("mask_shape_ok", [True, False])
def test_input_mask_freezes_pixels(mask_shape_ok):
    x = images(2)
    mask = np.ones_like(x)
    mask[:, :, :4, :] = 0  # freeze the top half of every image
    if not mask_shape_ok:
        mask = mask[:1]
    config = make_config(max_steps=3)
    masked, _, _ = generator(config, classifier(), target_mask(1, 2), x,
                             input_mask=torch.tensor(mask), logger=RecordingLogger())
    free, _, _ = generator(config, classifier(), target_mask(1, 2), x, logger=RecordingLogger())
    if mask_shape_ok:
        np.testing.assert_array_equal(masked[:, :, :4], x[:, :, :4].astype(np.float32))
        assert not np.allclose(masked[:, :, 4:], x[:, :, 4:])
    else:
        np.testing.assert_array_equal(masked, free)


def test_alpha_only_run(recording_optim):
    x = images(2, channels=4)
    mask = np.ones_like(x)
    mask[:, 3, :4] = 0  # freeze the top half of the alpha channel
    config = make_config(max_steps=3, alpha_only=True, logit_clamp=False)
    out, logits, _ = generator(config, classifier(), target_mask(1, 2), x,
                               transforms=[lambda t: t[:, :-1] * torch.sigmoid(t[:, -1:])],
                               input_mask=torch.tensor(mask), optim=recording_optim,
                               type="isolation", logger=RecordingLogger())
    assert out.shape == x.shape and logits.shape == (2, K)
    assert [tuple(o.param.shape) for o in recording_optim.made] == [(1, 1, 8, 8)] * 2
    np.testing.assert_array_equal(out[:, :3], x[:, :3].astype(np.float32))
    np.testing.assert_array_equal(out[:, 3, :4], x[:, 3, :4].astype(np.float32))
    assert not np.allclose(out[:, 3, 4:], x[:, 3, 4:])
    # the returned images lag one update behind the trained alpha channel
    trained = np.concatenate([o.param.detach().numpy() for o in recording_optim.made])
    assert not np.allclose(out[:, 3:], trained)


def test_alpha_run_scores_colour_channels_and_composites_logged_images():
    x = images(1, channels=4)
    logger = RecordingLogger()
    generator(make_config(max_steps=3, use_alpha=True), classifier(), target_mask(1), x,
              transforms=[generation.add_alpha()], logger=logger)
    for call in logger.calls:
        assert call["post_proc"].shape == (1, 4, 8, 8)
        assert call["collapsed"].shape == call["transformed"].shape == (1, 3, 8, 8)


@pytest.mark.parametrize("make_input", [
    lambda x: x.astype(np.float32),
    lambda x: x,
    lambda x: torch.tensor(x, dtype=torch.float32),
    lambda x: torch.tensor(x, dtype=torch.float64),
], ids=["numpy32", "numpy64", "tensor32", "tensor64"])
def test_callers_input_is_left_unchanged(make_input):
    x = make_input(images(2))
    before = x.copy() if isinstance(x, np.ndarray) else x.clone()
    out, _, _ = generator(make_config(max_steps=3), classifier(), target_mask(1, 2), x,
                          logger=RecordingLogger())
    assert out.dtype == np.float32
    assert not np.allclose(out, np.asarray(before))
    if isinstance(x, np.ndarray):
        np.testing.assert_array_equal(x, before)
    else:
        assert torch.equal(x, before)


# ---- baseline halt ---------------------------------------------------------

def test_baseline_halt_skips_updates_but_reports(recording_optim):
    # losses per step for the one image: below 0.01, above, below
    values = iter([0.005, 1.0, 0.005])

    def scheduled(input, **kwargs):
        return input.sum().reshape(1) * 0 + next(values)

    logger = RecordingLogger()
    x = images(1)
    out, _, _ = generator(make_config(max_steps=3, verbose=1, log_freq=10), classifier(),
                          np.zeros((1, K)), x, objectives=[scheduled],
                          optim=recording_optim, type="baseline", logger=logger)
    assert logger.schedule() == [("step", 0), ("step", 1), ("step", 2), ("final", 2)]
    (opt,) = recording_optim.made
    assert len(opt.grads) == 1  # only step 1 updated the image


def test_baseline_halt_in_first_step_of_several_images(recording_optim):
    def tiny(input, **kwargs):
        return 0.001 * input.mean().reshape(1)

    logger = RecordingLogger()
    x = images(2)
    out, _, _ = generator(make_config(max_steps=2, verbose=1), classifier(), np.zeros((2, K)),
                          x, objectives=[tiny], optim=recording_optim, type="baseline",
                          logger=logger)
    # the first image's loss alone decides in step 0; nothing is updated, every
    # step is reported with records for both images
    assert all(len(o.grads) == 0 for o in recording_optim.made)
    np.testing.assert_array_equal(out, x.astype(np.float32))
    assert logger.schedule() == [("step", 0), ("step", 1), ("final", 1)]
    assert logger.calls[0]["losses"].shape == (1, 2)

    # the same losses never halt a prototype run
    generator(make_config(max_steps=2), classifier(), target_mask(1, 2), x,
              objectives=[tiny], optim=recording_optim, logger=RecordingLogger())
    assert [len(o.grads) for o in recording_optim.made[2:]] == [2, 2]


# ---- segmentation ----------------------------------------------------------

def test_segmentation_model_reports_spatial_maxima_and_seg_mask():
    torch.manual_seed(0)
    model = nn.Conv2d(3, K, 3, padding=1)
    x = images(2)
    logger = RecordingLogger()
    _, logits, _ = generator(make_config(max_steps=3, log_freq=1), model, target_mask(1, 2), x,
                             logger=logger)
    assert logits.shape == (2, K)
    with torch.no_grad():
        orig = model(torch.tensor(x, dtype=torch.float32)).amax(dim=(2, 3))
    assert logger.schedule() == [("verbose", 1), ("final", 2)]
    for call in logger.calls:
        np.testing.assert_allclose(call["orig_logits"], orig.numpy(), rtol=1e-6)
        assert call["logits"].shape == (2, K)
        assert call["seg_mask"].shape == (2, K, 8, 8)
        np.testing.assert_allclose(call["seg_mask"].sum(axis=1), 1.0, rtol=1e-5)


# ---- learning rates and the sweep ------------------------------------------

@pytest.mark.parametrize("run_type,find_lr_steps,start_lr,sweeps", [
    ("prototype", 0, 0.05, False),
    ("baseline", 0, 0.05, False),
    ("isolation", 0, 0.2, False),
    ("saliency", 4, 0.2, False),
    ("isolation", 4, 0.2, False),
    ("prototype", 4, 0.01, True),
    ("baseline", 4, 0.01, True),
])
def test_learning_rate_and_sweep(run_type, find_lr_steps, start_lr, sweeps, recording_optim,
                                 capsys):
    config = make_config(max_steps=7, verbose=1, log_freq=100, lr=0.05, isolation_lr=0.2,
                         min_lr=0.01, max_lr=0.1, num_lr_windows=2, find_lr_steps=find_lr_steps)
    logger = RecordingLogger()
    mask = np.zeros((2, K)) if run_type == "baseline" else target_mask(1, 2)
    # a loss far from the baseline halt
    objectives = [lambda input, **kwargs: (input ** 2).sum().reshape(1) + 100.0]
    generator(config, classifier(), mask, images(2), objectives=objectives,
              optim=recording_optim, type=run_type, logger=logger)
    assert [o.start_lr for o in recording_optim.made] == [start_lr] * 2
    out = capsys.readouterr().out
    rates = [call["lrs"] for call in logger.calls]
    if not sweeps:
        assert "Setting lr" not in out
        assert all(r == [start_lr] * 2 for r in rates)
        return
    mult = (0.1 / 0.01) ** 0.5
    # window ends at steps 0, 2 and 4; the search ends at step 4
    assert rates[0] == rates[1] == [pytest.approx(0.01 * mult)] * 2
    assert rates[2] == rates[3] == [pytest.approx(0.1)] * 2
    labels = logger.target_class_labels
    lines = [line for line in out.splitlines() if line.startswith("Setting lr")]
    assert [line.split(" to ")[0] for line in lines] == [f"Setting lr for {l}" for l in labels]
    for opt, rate in zip(recording_optim.made, rates[-1]):
        assert opt.param_groups[0]["lr"] == rate


# ---- device caches ---------------------------------------------------------

@pytest.mark.parametrize("mps,cuda,emptied", [
    (True, True, ["mps"]), (False, True, ["cuda"]), (False, False, [])])
def test_at_most_one_device_cache_is_emptied(mps, cuda, emptied, monkeypatch):
    calls = []
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: mps)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    monkeypatch.setattr(torch.mps, "empty_cache", lambda: calls.append("mps"))
    monkeypatch.setattr(torch.cuda, "empty_cache", lambda: calls.append("cuda"))
    # (Adam itself asks CUDA about graph capture when it is said to be there)
    generator(make_config(max_steps=1), classifier(), target_mask(1), images(1),
              optim=torch.optim.SGD, logger=RecordingLogger())
    assert calls == emptied
