"""The per-image learning-rate range search `LRSweep`."""

import math

import torchvision  # noqa: F401  (before TensorFlow: see vorn_kt.vision.generation)
import numpy as np
import pytest
import torch

from vorn_kt.utils.lrsweep import LRSweep


def make(num_steps=10, num_windows=3, min_lr=0.001, max_lr=1.0, stop_lr_early=True,
         mode="pt", name="cat"):
    image = torch.nn.Parameter(torch.zeros(1, 3, 2, 2))
    sweep = LRSweep(image.clone(), min_lr, max_lr, num_windows, num_steps, stop_lr_early,
                    mode, name)
    return sweep, image


def drive(sweep, image, losses, start_lr=None, steps=None):
    """Calls `update` as a generator does: one optimiser update (here: the
    image becomes the step index + 1) then one call per step. Returns the
    rates returned, one per step."""
    lr = sweep.min_lr if start_lr is None else start_lr
    rates = []
    for i in (steps if steps is not None else range(len(losses))):
        image.data.fill_(float(i + 1))
        # second objective row must be ignored: the sweep judges losses[0]
        step_losses = torch.tensor([[float(losses[i])], [1e6]])
        lr, returned = sweep.update(i, lr, image, step_losses)
        assert returned is image
        rates.append(lr)
    return rates


def test_plain_class_and_starting_state():
    image = torch.zeros(1, 3, 2, 2)
    sweep = LRSweep(image, 0.001, 1.0, 3, 10, True, "pt", "cat")
    assert type(sweep).__mro__[1:] == (object,)
    assert type(sweep).__doc__ is None
    assert vars(sweep) == {
        "best_input": image, "min_lr": 0.001, "max_lr": 1.0, "num_windows": 3,
        "lr_window": 3, "best_loss": 999999999.0, "best_lr": 0.001, "lr_losses": [],
        "mult": (1.0 / 0.001) ** (1 / 3), "lr": 0.001, "stop_lr_early": True, "mode": "pt",
        "class_name": "cat", "find_lr": True}
    assert list(vars(sweep)) == ["best_input", "min_lr", "max_lr", "num_windows", "lr_window",
                                 "best_loss", "best_lr", "lr_losses", "mult", "lr",
                                 "stop_lr_early", "mode", "class_name", "find_lr"]
    assert sweep.best_input is image
    # keywords work too
    LRSweep(input=image, min_lr=0.1, max_lr=1, num_windows=2, num_steps=4,
            stop_lr_early=False, mode="pt", class_name="x")


@pytest.mark.parametrize("num_steps,num_windows", [(10, 3), (4, 4), (12, 4)])
def test_schedule_one_multiplication_per_window(num_steps, num_windows, capsys):
    sweep, image = make(num_steps=num_steps, num_windows=num_windows)
    window = num_steps // num_windows
    end = window * num_windows
    # falling losses: the last window is the best
    losses = [100.0 - i for i in range(end + 4)]
    rates = drive(sweep, image, losses)
    mult = sweep.mult
    assert math.isclose(mult, 1000 ** (1 / num_windows))
    for i, rate in enumerate(rates[:end]):
        # steps (k-1)W+1 .. kW of window k use min_lr * mult**k; step kW returns the next rate
        k = i // window + 1
        assert math.isclose(rate, 0.001 * mult ** k), (i, rate)
    best = 0.001 * mult ** num_windows
    assert math.isclose(sweep.best_lr, best)
    assert math.isclose(1.0, best)  # the last window runs at max_lr
    assert all(rate == sweep.best_lr for rate in rates[end:])
    assert capsys.readouterr().out == f"Setting lr for cat to {sweep.best_lr}\n"
    assert sweep.find_lr is False
    assert len(sweep.lr_losses) == end + 1
    # the image went back to the snapshot of step N*W, its own data: no copy
    assert sweep.best_input.data_ptr() == image.data_ptr()


def test_restores_best_window_snapshot_and_rate(capsys):
    sweep, image = make(num_steps=6, num_windows=3)  # W = 2, ends at 0, 2, 4, 6
    # window 1 (steps 1-2) has the smallest maximum; windows 2 and 3 are worse
    losses = [50, 5, 6, 7, 9, 8, 30]
    rates = drive(sweep, image, losses)
    mult = sweep.mult
    assert sweep.best_loss == 6
    assert math.isclose(sweep.best_lr, 0.001 * mult)
    assert rates[-1] == sweep.best_lr
    assert capsys.readouterr().out == f"Setting lr for cat to {sweep.best_lr}\n"
    # back to the image after step 2's update
    assert torch.all(image == 3)
    assert sweep.find_lr is False


def test_equal_loss_is_not_better_and_step_zero_always_is():
    sweep, image = make(num_steps=4, num_windows=2)  # W = 2, ends at 0, 2, 4
    drive(sweep, image, [2e9, 7, 7, 7, 7])
    # step 0 is taken as best whatever its loss, then window 1 (max 7) is better,
    # window 2 (max 7) is only equal
    assert sweep.best_loss == 7
    assert math.isclose(sweep.best_lr, 0.001 * sweep.mult)
    assert torch.all(image == 3)


def test_non_window_step_returns_rate_unchanged():
    sweep, image = make(num_steps=10, num_windows=3)
    lr, returned = sweep.update(1, 0.123, image, torch.tensor([[4.0, 2.0]]))
    assert (lr, returned) == (0.123, image)
    assert sweep.lr_losses == [3.0]


@pytest.mark.parametrize("stop_lr_early,diverge_at,stops_at", [
    (True, 100, 102),     # a diverging window at step 100 cannot stop the search
    (True, 102, 102),
    (False, 100, 200),    # without early stopping the search runs to N*W
])
def test_early_stop_after_step_100(stop_lr_early, diverge_at, stops_at, capsys):
    sweep, image = make(num_steps=200, num_windows=100, stop_lr_early=stop_lr_early)  # W = 2
    losses = [1.0] * 201
    for i in range(diverge_at - 1, 201):
        losses[i] = 5.5  # more than 4 * |1.0| above the best loss
    rates = drive(sweep, image, losses)
    assert capsys.readouterr().out.count("Setting lr") == 1
    assert len(sweep.lr_losses) == stops_at + 1
    assert rates[stops_at] == sweep.best_lr
    assert rates[stops_at - 1] != sweep.best_lr


def test_finished_sweep_is_inert(capsys):
    sweep, image = make(num_steps=2, num_windows=2)
    drive(sweep, image, [3, 2, 1])
    capsys.readouterr()
    before = list(sweep.lr_losses)
    snapshot = sweep.best_input
    lr, returned = sweep.update(2, 0.7, image, "not even a tensor")
    assert (lr, returned) == (0.7, image)
    assert sweep.lr_losses == before and sweep.best_input is snapshot
    assert capsys.readouterr().out == ""


def test_skipped_last_window_end_stops_at_next_window_end(capsys):
    sweep, image = make(num_steps=4, num_windows=2)  # W = 2, last end at 4
    drive(sweep, image, [5, 4, 3, 2, 1, 1, 1], steps=[0, 1, 2, 3, 5, 6])
    assert sweep.find_lr is False
    assert len(sweep.lr_losses) == 6
    assert "Setting lr for cat to" in capsys.readouterr().out


def test_too_few_steps_raises_after_recording_a_loss():
    sweep, image = make(num_steps=2, num_windows=4)
    assert sweep.lr_window == 0
    with pytest.raises(ZeroDivisionError):
        sweep.update(0, 0.001, image, torch.ones(1, 1))
    assert sweep.lr_losses == [1.0]


def test_nan_at_step_zero_keeps_its_snapshot(capsys):
    sweep, image = make(num_steps=4, num_windows=2)
    rates = drive(sweep, image, [float("nan"), 1, 1, 0.5, 0.5])
    assert rates[-1] == 0.001
    assert torch.all(image == 1)  # back to step 0's snapshot


def test_tensorflow_mode(capsys):
    tf = pytest.importorskip("tensorflow")
    image = tf.Variable(tf.zeros((1, 2, 2, 3)))
    sweep = LRSweep(tf.identity(image), 0.01, 0.1, 2, 4, True, "tf", "dog")
    lr = 0.01
    for i, loss in enumerate([9.0, 3.0, 4.0, 8.0, 9.0]):
        image.assign(tf.fill((1, 2, 2, 3), float(i + 1)))
        lr, returned = sweep.update(i, lr, image, [tf.constant([loss, loss + 2]), None])
        assert returned is image
    assert isinstance(sweep.lr_losses[0], np.floating) and sweep.lr_losses[0] == 10.0
    assert math.isclose(sweep.best_lr, 0.01 * sweep.mult)
    assert lr == sweep.best_lr
    np.testing.assert_array_equal(image.numpy(), np.full((1, 2, 2, 3), 3.0))
    assert capsys.readouterr().out == f"Setting lr for dog to {sweep.best_lr}\n"
