"""The run logger `Logger`: levels, step metrics, image files, the result
table and its sinks (none, the events client, Weights & Biases)."""

import hashlib
import json
import math
import os
import warnings

import numpy as np
import PIL.Image
import pytest
import wandb

from vorn_kt.utils import config as config_module
from vorn_kt.utils import runlog
from vorn_kt.utils.config import Config
from vorn_kt.utils.utils import calc_entanglement, get_labels, normalise

CLASSES = ["a", "b", "c", "d"]


def make_config(verbose=2, unlock=False, classes=CLASSES, targets=None, **settings):
    """Settings of a call; `unlock` puts the debug unlock text inside the API
    key (read from the settings module, never shown)."""
    key = "user-key"
    if unlock:
        key = "user-" + config_module.DEBUG_UNLOCK_KEY + "-key"
    settings.update(vorn_api_key=key, verbose=max(verbose, 0), class_list=list(classes),
                    target_classes=targets, device="cpu")
    cfg = Config(config=settings)
    # the logger itself treats a level below 0 like 0; set it past the checks
    cfg.user_config.verbose = verbose
    return cfg


def logit_objective(**inputs):
    return None


def minimise_hf(**inputs):
    return None


def make_logger(cfg, mask, kind="prototype", objectives=(), base_classes=None):
    return runlog.Logger(cfg, np.array(mask), list(objectives), [lambda x: x], base_classes, kind)


class Sink:
    """Stands in for the logger's sink and keeps every record."""

    def __init__(self):
        self.records = []

    def __call__(self, step, data_log, file_log):
        self.records.append((step, data_log, file_log))


def with_sink(logger):
    sink = Sink()
    logger.logging_fn = sink
    return sink


def files(folder="vorn_files"):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def png(path):
    return np.asarray(PIL.Image.open(path))


def as_png(values):
    return (normalise(values) * 255).astype("uint8")


# --- module surface ---------------------------------------------------------

def test_module_surface():
    names = [n for n in vars(runlog) if not n.startswith("__")]
    assert names == ["copy", "os", "json", "makedirs", "shutil", "Image", "wandb", "VornLogger",
                     "get_labels", "normalise", "calc_entanglement", "entanglement_chart",
                     "entanglement_matrix", "entanglement_graph", "np", "Logger", "VornFile",
                     "VornData"]
    assert runlog.Image is PIL.Image and runlog.makedirs is os.makedirs and runlog.np is np
    assert runlog.get_labels is get_labels and runlog.calc_entanglement is calc_entanglement
    assert np.get_printoptions()["threshold"] == math.inf
    methods = [n for n in vars(runlog.Logger) if not n.startswith("__") or n == "__init__"]
    assert methods == ["update", "__init__", "step_log", "verbose_log", "get_table", "finish"]
    assert runlog.Logger.__bases__ == (object,)


# --- update and the logging level -------------------------------------------

@pytest.mark.parametrize("user, kind, unlock, level", [
    (4, "prototype", False, 2), (3, "prototype", False, 2), (2, "isolation", False, 2),
    (1, "prototype", False, 1), (0, "saliency", False, 0), (-1, "prototype", False, -1),
    (4, "baseline", False, 0), (2, "baseline", False, 0), (1, "baseline", False, 0),
    (-1, "baseline", False, 0),
    (4, "prototype", True, 4), (3, "isolation", True, 3), (1, "prototype", True, 1),
    (4, "baseline", True, 4), (3, "baseline", True, 3), (2, "baseline", True, 0),
])
def test_logging_level(workdir, user, kind, unlock, level):
    lg = make_logger(make_config(verbose=user, unlock=unlock), [[1, 0, 0, 0]], kind)
    assert lg.verbose == level


def test_level_follows_each_run(workdir):
    lg = make_logger(make_config(verbose=4), [[1, 0, 0, 0]], "baseline")
    assert lg.verbose == 0
    lg.update(make_config(verbose=4), np.array([[0, 1, 0, 0]]), [], [], None, "prototype")
    assert lg.verbose == 2
    lg.update(make_config(verbose=4, unlock=True), np.array([[0, 1, 0, 0]]), [], [], None,
              "prototype")
    assert lg.verbose == 4


def test_update_sets_run_attributes(workdir):
    cfg = make_config()
    transforms = [lambda x: x]
    lg = runlog.Logger(cfg, np.array([[0, 1, 0, 0], [1, 0, 1, 0], [0, 0, 0, 0]]),
                       [logit_objective], transforms, None, "prototype")
    assert lg.base_class_labels == "" and lg.base_class_labels_str == ""
    assert lg.target_classes == [[1], [0, 2], []]
    assert all(type(i) is int for row in lg.target_classes for i in row)
    assert lg.target_class_labels == ["b", "a_c", ""]
    assert lg.transform_names == [str(transforms[0])] and lg.transforms is transforms
    assert lg.file_path == "vorn_files/prototype_" and os.path.isdir("vorn_files")
    assert lg.config is cfg and lg.user_config is cfg.user_config
    assert lg.vision_config is cfg.vision_config and lg.type == "prototype"
    sink = lg.logging_fn

    # a later run re-keys the logger; sink and constructing settings stay
    other = make_config(classes=["w", "x", "y", "z"])
    lg.update(other, np.array([[0, 0, 1, 0]]), [], [], [3, 1], "isolation")
    assert lg.base_classes == [3, 1]
    assert lg.base_class_labels == "z_x" and lg.base_class_labels_str == "base_z_x_target_"
    assert lg.target_class_labels == ["y"] and lg.objective_names == []
    assert lg.file_path == "vorn_files/isolation_" and lg.config is other
    assert lg.logging_fn is sink and lg.vision_config is cfg.vision_config


def test_objective_names(workdir):
    class Described:  # a callable object without a __name__ of its own
        def __call__(self, **inputs):
            return None

        def __str__(self):
            return "<Objective alpha_objective at 0x0>"

    compiled = make_logger(make_config(), [[1, 0, 0, 0]]).logging_fn  # a compiled function
    objectives = [logit_objective, minimise_hf, math.hypot, compiled, Described()]
    lg = make_logger(make_config(), [[1, 0, 0, 0]], objectives=objectives)
    # compiled functions are named by __name__, not by their text form
    # ("<built-in function hypot>" would name every one of them "function")
    assert lg.objective_names == ["logit_objective", "minimise_hf", "hypot", "no_log",
                                  "alpha_objective"]


def test_update_errors(workdir):
    class Blank:
        def __str__(self):
            return "nameless"

    with pytest.raises(IndexError):
        make_logger(make_config(), [[1, 0, 0, 0]], objectives=[Blank()])
    with pytest.raises(IndexError):  # base class beyond the class list
        make_logger(make_config(), [[1, 0, 0, 0]], base_classes=[9])
    (workdir / "vorn_files").write_text("not a folder")
    with pytest.raises(OSError):
        make_logger(make_config(), [[1, 0, 0, 0]])


# --- sinks and the run configuration ----------------------------------------

class FakeEvents:
    """Stands in for the events client and keeps its calls."""

    made = []

    def __init__(self, api_key, config):
        self.api_key, self.config, self.calls = api_key, config, []
        FakeEvents.made.append(self)

    def log(self, step, data_log, file_log):
        self.calls.append(("log", step, data_log, file_log))

    def wait_for_completion(self):
        self.calls.append(("wait",))

    def finish(self):
        self.calls.append(("finish",))


class FakeWandb:
    """Stands in for the wandb module: keeps init, log and finish calls in a
    list shared with the events client's."""

    def __init__(self, calls):
        self.calls = calls

    def init(self, **kwargs):
        self.calls.append(("init", kwargs))

    def log(self, data):
        self.calls.append(("wandb.log", data))

    def finish(self):
        self.calls.append(("wandb.finish",))

    def __getattr__(self, name):
        return getattr(wandb, name)


@pytest.fixture
def fake_events(monkeypatch):
    FakeEvents.made = []
    monkeypatch.setattr(runlog, "VornLogger", FakeEvents)
    return FakeEvents


@pytest.fixture
def wandb_env(monkeypatch):
    """Restores the variables that a Weights & Biases logger sets."""
    monkeypatch.setenv("WANDB_API_KEY", "placeholder")
    monkeypatch.setenv("WANDB_SILENT", "true")


def test_no_sink(workdir, fake_events):
    lg = make_logger(make_config(verbose=1), [[1, 0, 0, 0]])
    assert lg.logging_fn(1, {"k": {"a": 1.0}}, {}) is None
    with pytest.raises(TypeError):
        lg.logging_fn(1, {})
    lg.step_log(1, np.zeros((1, 4)), np.zeros((1, 4)), None, [0.1])
    assert lg.finish() is None
    assert fake_events.made == [] and not hasattr(lg, "vorn_run")


def test_events_sink_and_run_configuration(workdir, fake_events):
    cfg = make_config(verbose=1, vorn_logging=True)
    vision = cfg.vision_config
    vision.vorn_api_key = "stray-1"   # keys must never travel as configuration
    vision.wandb_api_key = "stray-2"
    vision.objectives = "earlier"     # an existing key keeps its place
    lg = make_logger(cfg, [[0, 1, 0, 0]], objectives=[logit_objective], base_classes=[2])
    (events,) = fake_events.made
    assert events.api_key == cfg.user_config.vorn_api_key
    keys = [k for k in vars(vision) if k not in ("vorn_api_key", "wandb_api_key")]
    assert list(events.config) == keys + ["transforms", "base class labels",
                                          "target class labels", "type"]
    assert events.config["objectives"] == ["logit_objective"]
    assert events.config["base class labels"] == "c"
    assert events.config["target class labels"] == ["b"] and events.config["type"] == "prototype"
    assert vision.vorn_api_key == "stray-1"  # the settings themselves are untouched
    json.dumps(events.config)
    assert lg.vorn_run is events and lg.logging_fn == events.log

    lg.step_log(3, np.zeros((1, 4)), np.zeros((1, 4)), None, [0.1])
    lg.finish()
    assert events.calls == [("log", 3, {}, {}), ("wait",), ("finish",)]


@pytest.mark.parametrize("key, meant", [("vorn_apikey", "vorn_api_key"),
                                       ("wandb_apikey", "wandb_api_key"),
                                       ("VORN_API_KEY", "vorn_api_key"),
                                       ("wandb-api-key", "wandb_api_key")])
def test_a_key_under_a_misspelt_name_is_never_sent_or_logged(workdir, fake_events, wandb_env,
                                                             monkeypatch, key, meant):
    calls = []
    monkeypatch.setattr(runlog, "wandb", FakeWandb(calls))
    secret = "secret-" + "x" * 24
    settings = {"vorn_api_key": "user-key", "verbose": 1, "vorn_logging": True,
                "wandb_api_key": "wandb-key", "class_list": list(CLASSES), "device": "cpu",
                key: secret, "max_step": 3}
    given = dict(settings)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cfg = Config(config=settings)
    assert settings == given
    (warning,) = [str(w.message) for w in caught]
    assert warning.splitlines() == [
        f"{key}: not a setting; did you mean {meant}? Its value is left out of the settings, "
        "so it is never sent or logged.",
        "max_step: not a setting; did you mean max_steps?"]
    assert cfg.vision_config.max_step == 3  # other unknown keys are kept
    assert key not in vars(cfg.vision_config) and secret not in repr(cfg)

    lg = make_logger(cfg, [[0, 1, 0, 0]])
    (events,) = fake_events.made
    (init,) = [c for c in calls if c[0] == "init"]
    for sent in (events.config, init[1]["config"]):
        assert secret not in json.dumps(sent)
    lg.finish()


def test_combined_sink_order(workdir, fake_events, wandb_env, monkeypatch):
    calls = []
    monkeypatch.setattr(runlog, "wandb", FakeWandb(calls))
    cfg = make_config(verbose=1, vorn_logging=True, wandb_api_key="wandb-key",
                      wandb_entity="team", project_name="proj")
    lg = make_logger(cfg, [[0, 1, 0, 0]])
    (events,) = fake_events.made
    events.calls = calls
    assert os.environ["WANDB_API_KEY"] == "wandb-key" and os.environ["WANDB_SILENT"] == "true"
    (init,) = [c for c in calls if c[0] == "init"]
    assert init[1]["entity"] == "team" and init[1]["project"] == "proj"
    assert init[1]["reinit"] is True and init[1]["config"] == events.config
    assert "wandb_api_key" not in init[1]["config"]

    calls.clear()
    data = {"m": {"b": 1.0}}
    lg.logging_fn(5, data, {})
    assert calls == [("log", 5, data, {}), ("wandb.log", data)]

    # a later run without events logging: only Weights & Biases is fed
    calls.clear()
    lg.update(make_config(verbose=1, wandb_api_key="wandb-key"), np.array([[0, 1, 0, 0]]), [],
              [], None, "prototype")
    lg.logging_fn(6, {}, {})
    lg.finish()
    assert calls == [("wandb.log", {}), ("wandb.finish",)]


def test_wandb_failures_warn_and_the_run_goes_on(workdir, wandb_env, monkeypatch):
    calls = []

    class BrokenWandb(FakeWandb):
        def log(self, data):
            calls.append(("wandb.log", data))
            raise ConnectionError("service gone")

        def finish(self):
            raise RuntimeError("cannot finish")

    monkeypatch.setattr(runlog, "wandb", BrokenWandb(calls))
    lg = make_logger(make_config(verbose=1, wandb_api_key="k"), [[0, 1, 0, 0]])
    with pytest.warns(UserWarning, match=r"Weights & Biases: could not log step 1 "
                                         r"\(ConnectionError: service gone\)"):
        lg.logging_fn(1, {}, {})
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # once per logger: no second warning
        lg.logging_fn(2, {}, {})
        lg.finish()
    assert [c[0] for c in calls].count("wandb.log") == 2  # later steps are still tried

    lg = make_logger(make_config(verbose=1, wandb_api_key="k"), [[0, 1, 0, 0]])
    with pytest.warns(UserWarning, match="could not finish the run"):
        lg.finish()


def test_rejected_key_starts_no_wandb_run(workdir, monkeypatch, wandb_env):
    calls = []

    def refuse(api_key, config):
        raise ValueError("invalid key")

    monkeypatch.setattr(runlog, "VornLogger", refuse)
    monkeypatch.setattr(runlog, "wandb", FakeWandb(calls))
    with pytest.raises(ValueError):
        make_logger(make_config(vorn_logging=True, wandb_api_key="k"), [[1, 0, 0, 0]])
    assert calls == []


def test_wandb_run_offline(workdir, wandb_env, monkeypatch):
    """A real (offline) Weights & Biases run fed by the combined sink."""
    logged = []

    class Spy:
        def __getattr__(self, name):
            return getattr(wandb, name)

        def log(self, data):  # wandb.log is looked up anew: init rebinds it
            logged.append(data)
            return wandb.log(data)

    monkeypatch.setattr(runlog, "wandb", Spy())
    cfg = make_config(verbose=1, classes=["a", "b", "c"], targets=[0, 2],
                      wandb_api_key="w" * 40, wandb_entity="team", project_name="vorn-test")
    lg = make_logger(cfg, [[1, 0, 0], [0, 0, 1]], objectives=[logit_objective])
    try:
        run = wandb.run
        assert run is not None and run.project == "vorn-test"
        sent = dict(run.config)
        assert "vorn_api_key" not in sent and "wandb_api_key" not in sent
        assert sent["objectives"] == ["logit_objective"] and sent["type"] == "prototype"
        assert sent["target class labels"] == ["a", "c"] and sent["base class labels"] == ""
        assert sent["class_list"] == ["a", "b", "c"]

        logits = np.array([[2.0, 0.5, 0.0], [0.0, 1.0, 3.0]], dtype=np.float32)
        lg.step_log(1, logits, logits / 10, None, [0.1, 0.1])
        images = np.random.rand(2, 3, 8, 8).astype(np.float32)
        lg.verbose_log(2, logits, logits / 10, None, [0.1, 0.1], images, images, images,
                       np.zeros_like(logits), None, final=True)
        item = lg.table[0, 9]
        lg.logging_fn(3, {"m": {"x": 1.5}, "k": {"y": 2.0}}, {"k": [item], "e": [], "one": item})

        assert len(logged) == 3 and logged[0] == {}
        final = logged[1]
        assert list(final) == ["_prototype", "wandb_table", "prototype_entanglement"]
        assert [type(i) for i in final["_prototype"]] == [wandb.Image, wandb.Image]
        assert isinstance(final["wandb_table"], wandb.Table)
        assert list(final["wandb_table"].columns) == lg.columns[:-1]
        assert final["prototype_entanglement"] is None
        third = logged[2]
        assert list(third) == ["k", "e", "one", "m"]  # a data key replaces the file entry
        assert third["k"] == {"y": 2.0} and third["e"] == []
        assert isinstance(third["one"], wandb.Image)
        assert run.summary["m"]["x"] == 1.5
    finally:
        lg.finish()
    assert wandb.run is None


# --- step metrics -----------------------------------------------------------

LOGITS = np.array([[0.5, 1.5, 2.5, 3.5], [4.0, 5.0, 6.0, 8.0]], dtype=np.float32)
PROBS = np.array([[0.125, 0.25, 0.5, 0.125], [0.0625, 0.0625, 0.5, 0.375]], dtype=np.float32)
LOSSES = np.array([[1.0, 2.0], [3.0, 5.0]], dtype=np.float32)  # objectives x images
LRS = [0.1, np.float32(0.25)]


def expected_metrics(level, prefix="_prototype"):
    """Two targets, b (class 1) and c_d (classes 2 and 3), two objectives."""
    if level < 2:
        return {}
    log = {prefix + "_probs": {"b": 0.25, "c_d": 0.4375},
           prefix + "_logits": {"b": 1.5, "c_d": 7.0},
           prefix + "_lrs": {"b": 0.1, "c_d": 0.25}}
    if level >= 3:
        log[prefix + "_loss"] = {"b": 2.0, "c_d": 3.5}
        log["logit_objective"] = {"b": 1.0, "c_d": 2.0}
        log["minimise_hf"] = {"b": 3.0, "c_d": 5.0}
    if level >= 4:
        for w, label in enumerate(["b", "c_d"]):
            for c, name in enumerate(CLASSES):
                key = f"target_{label}_output_{name}"
                log[prefix + "_logits"][key] = float(LOGITS[w, c])
        for w, label in enumerate(["b", "c_d"]):
            for c, name in enumerate(CLASSES):
                log[prefix + "_probs"][f"target_{label}_output_{name}"] = float(PROBS[w, c])
    return log


def ordered(log):
    return [(k, list(v.items())) for k, v in log.items()]


@pytest.mark.parametrize("user, unlock", [(0, False), (1, False), (2, False), (3, True),
                                          (4, True), (4, False)])
def test_step_metrics_by_level(workdir, user, unlock):
    lg = make_logger(make_config(verbose=user, unlock=unlock), [[0, 1, 0, 0], [0, 0, 1, 1]],
                     objectives=[logit_objective, minimise_hf])
    sink = with_sink(lg)
    log = lg.step_log(7, LOGITS, PROBS, LOSSES, LRS, return_log=True)
    assert ordered(log) == ordered(expected_metrics(lg.verbose))
    assert all(type(v) is float for d in log.values() for v in d.values())
    assert sink.records == []

    assert lg.step_log(8, LOGITS, PROBS, LOSSES, LRS) is None
    assert len(sink.records) == 1
    step, sent, files_sent = sink.records[0]
    assert step == 8 and ordered(sent) == ordered(log) and files_sent == {}


def test_step_metrics_of_baseline_and_isolation(workdir):
    cfg = make_config(verbose=3, unlock=True)
    lg = make_logger(cfg, [[0, 0, 0, 0]], "baseline", objectives=[logit_objective, minimise_hf])
    log = lg.step_log(1, LOGITS[:1], PROBS[:1], LOSSES[:, :1], [0.1], return_log=True)
    assert log == {"_baseline_probs": {}, "_baseline_logits": {}, "_baseline_lrs": {},
                   "_baseline_loss": {"": 2.0}, "logit_objective": {"": 1.0},
                   "minimise_hf": {"": 3.0}}

    lg.update(cfg, np.array([[0, 1, 0, 0], [0, 0, 1, 1]]), [logit_objective, minimise_hf], [],
              [0], "isolation")
    log = lg.step_log(1, LOGITS, PROBS, LOSSES, LRS, return_log=True)
    assert ordered(log) == ordered(expected_metrics(3, prefix="a_isolation"))


def test_step_metrics_edge_values(workdir):
    # two targets of one label share an entry, the later one's; no objectives
    lg = make_logger(make_config(verbose=3, unlock=True), [[0, 1, 0, 0], [0, 1, 0, 0]])
    log = lg.step_log(1, LOGITS, PROBS, None, [None, np.float32(0.5)], return_log=True)
    assert log == {"_prototype_probs": {"b": 0.0625}, "_prototype_logits": {"b": 5.0},
                   "_prototype_lrs": {"b": 0.5}, "_prototype_loss": {}}
    log = lg.step_log(1, LOGITS, PROBS, None, [0.25, None], return_log=True)
    assert log["_prototype_lrs"] == {"b": None}
    # losses missing although the run has objectives
    lg.update(lg.config, lg.target_mask, [logit_objective], [], None, "prototype")
    with pytest.raises(TypeError):
        lg.step_log(1, LOGITS, PROBS, None, LRS)


# --- image logging ----------------------------------------------------------

def image_batch(mode, n=2, channels=4, size=8, seed=0):
    rng = np.random.default_rng(seed)
    shape = (n, channels, size, size) if mode == "pt" else (n, size, size, channels)
    return rng.random(shape).astype(np.float32)


def log_images(lg, step=50, mode="pt", final=False, seg_mask=None, alpha=True):
    post_proc = image_batch(mode, channels=4 if alpha else 3, seed=1)
    transformed = image_batch(mode, channels=3, seed=2)
    collapsed = image_batch(mode, channels=3, seed=3)
    n = len(post_proc)
    lg.verbose_log(step, LOGITS[:n], PROBS[:n], LOSSES[:, :n], LRS[:n], transformed, post_proc,
                   collapsed, LOGITS[:n] - 1, seg_mask, final=final)
    return post_proc, transformed, collapsed


@pytest.mark.parametrize("user, unlock, use_alpha, suffixes", [
    (1, False, True, [""]),
    (2, False, False, [""]),
    (4, False, True, [""]),  # capped at 2 without the unlock text
    (3, True, False, ["", "_transformed"]),
    (3, True, True, ["", "_transformed", "_alpha", "_a", "_collapsed"]),
])
def test_image_files_by_level(workdir, user, unlock, use_alpha, suffixes):
    cfg = make_config(verbose=user, unlock=unlock, use_alpha=use_alpha)
    lg = make_logger(cfg, [[0, 1, 0, 0], [0, 0, 1, 1]], objectives=[logit_objective, minimise_hf])
    sink = with_sink(lg)
    log_images(lg, alpha=use_alpha)
    (step, data_log, file_log), = sink.records
    assert step == 50 and list(file_log) == ["_prototype" + s for s in suffixes]
    names = []
    captions = get_labels([[1], [2, 3]], CLASSES, PROBS)
    for suffix in suffixes:
        items = file_log["_prototype" + suffix]
        ending = ".png" if suffix == "" else suffix + ".png"
        paths = [f"vorn_files/prototype_50_{i}_{label}{ending}" for i, label in enumerate(["b", "c_d"])]
        assert [item.path for item in items] == paths
        assert [item.caption for item in items] == captions
        assert all(item.content_type == "IMAGE" and item.priority == 1 for item in items)
        names += [os.path.basename(p) for p in paths]
    assert files() == sorted(names)
    assert ordered(data_log) == ordered(expected_metrics(lg.verbose))


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_alpha_images(workdir, mode):
    lg = make_logger(make_config(verbose=3, unlock=True, use_alpha=True, mode=mode),
                     [[0, 1, 0, 0], [0, 0, 1, 1]])
    sink = with_sink(lg)
    source = image_batch(mode, seed=1)
    alpha = source[:, 3] if mode == "pt" else source[..., 3]
    log_images(lg, mode=mode)
    file_log = sink.records[0][2]
    for i in range(2):
        assert file_log["_prototype_alpha"][i].pixels.shape == (8, 8)
        assert np.array_equal(png(file_log["_prototype_alpha"][i].path), as_png(alpha[i]))
        assert png(file_log["_prototype_a"][i].path).shape == (8, 8, 4)
        assert np.array_equal(png(file_log["_prototype_a"][i].path),
                              png(file_log["_prototype"][i].path))
        assert png(file_log["_prototype_collapsed"][i].path).shape == (8, 8, 3)


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_segmentation_images(workdir, mode):
    cfg = make_config(verbose=1, mode=mode)
    lg = make_logger(cfg, [[0, 1, 0, 0], [0, 0, 0, 1]])
    sink = with_sink(lg)
    seg = image_batch(mode, channels=4, seed=5)  # one plane per class
    log_images(lg, mode=mode, seg_mask=seg, alpha=False)
    file_log = sink.records[0][2]
    assert list(file_log) == ["_prototype", "_prototype_seg_mask"]
    items = file_log["_prototype_seg_mask"]
    assert [i.path for i in items] == ["vorn_files/prototype_50_0_b_segmentation.png",
                                       "vorn_files/prototype_50_1_d_segmentation.png"]
    for i, c in enumerate([1, 3]):
        plane = seg[i, c] if mode == "pt" else seg[i, ..., c]
        assert np.array_equal(png(items[i].path), as_png(plane))


@pytest.mark.parametrize("user", [0, -1])
def test_level_zero_writes_and_sends_nothing(workdir, user):
    lg = make_logger(make_config(verbose=user), [[0, 1, 0, 0], [0, 0, 1, 1]])
    sink = with_sink(lg)
    lg.step_log = None  # must not be called
    assert log_images(lg) is not None and sink.records == [] and files() == []
    lg.update(make_config(verbose=user, targets=[1, 2]), np.array([[0, 1, 0, 0], [0, 0, 1, 0]]),
              [], [], None, "prototype")
    log_images(lg, final=True)
    assert sink.records == [] and files() == []
    names, rows = lg.get_table()
    assert names == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert rows.shape == (8, 6) and all(cell is None for cell in rows[:, -1])


def test_baseline_final_logs_images_without_table(workdir):
    lg = make_logger(make_config(verbose=3, unlock=True), [[0, 0, 0, 0]], "baseline")
    sink = with_sink(lg)
    post_proc = image_batch("pt", n=1, channels=3)
    lg.verbose_log(9, LOGITS[:1], PROBS[:1], LOSSES[:, :1], [0.1], post_proc, post_proc,
                   post_proc, LOGITS[:1], None, final=True)
    (_, data_log, file_log), = sink.records
    assert list(file_log) == ["_baseline", "_baseline_transformed"]
    assert file_log["_baseline"][0].path == "vorn_files/baseline_9_0_.png"
    assert "wandb_table" not in data_log and not hasattr(lg, "table")
    assert lg.get_table() == (None, None)


def test_isolation_file_names_and_unsafe_labels(workdir):
    classes = ["../up", "a/b", "c\\d", "e"]
    lg = make_logger(make_config(verbose=1, classes=classes), [[0, 0, 1, 0], [1, 0, 0, 0]],
                     "isolation", base_classes=[1])
    sink = with_sink(lg)
    log_images(lg, step=100, alpha=False)
    file_log = sink.records[0][2]
    # keys and captions keep the labels; file names cannot leave vorn_files/
    assert list(file_log) == ["a/b_isolation"]
    assert [i.path for i in file_log["a/b_isolation"]] == [
        "vorn_files/isolation_100_0_base_a_b_target_c_d.png",
        "vorn_files/isolation_100_1_base_a_b_target_.._up.png"]
    assert file_log["a/b_isolation"][1].caption.startswith("../up")
    assert sorted(os.listdir(".")) == ["vorn_files"] and len(files()) == 2


def test_long_labels_and_unsafe_run_type(workdir):
    """File names fit in 255 bytes of UTF-8 (long and CJK labels are cut and
    marked with a hash of the whole label, so they stay distinct); the run
    type cannot move files out of vorn_files/; keys and captions keep the
    labels whole."""
    classes = ["x" * 299 + "a", "x" * 299 + "b", "\u732b" * 100, "short"]
    cfg = make_config(verbose=3, unlock=True, classes=classes, use_alpha=True)
    lg = make_logger(cfg, [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], "../../x",
                     base_classes=[3])
    assert lg.file_path == "vorn_files/.._.._x_"
    sink = with_sink(lg)
    post_proc = image_batch("pt", n=4, channels=4)
    lg.verbose_log(123456, LOGITS[:1].repeat(4, 0), PROBS[:1].repeat(4, 0), None, [0.1] * 4,
                   post_proc[:, :3], post_proc, post_proc[:, :3], LOGITS[:1].repeat(4, 0), None)
    assert sorted(os.listdir(".")) == ["vorn_files"]
    names = files()
    assert len(names) == 4 * 5  # four images of five kinds, none overwritten
    assert all(len(n.encode()) <= 255 for n in names)
    file_log = sink.records[0][2]
    assert list(file_log)[0] == "short_../../x"
    for suffix in ("", "_transformed", "_alpha", "_a", "_collapsed"):
        paths = [item.path for item in file_log["short_../../x" + suffix]]
        sizes = [len(os.path.basename(p).encode()) for p in paths[:3]]
        assert sizes[:2] == [255, 255] and 253 <= sizes[2] <= 255  # cut between characters
        for path, label in zip(paths[:3], classes[:3]):
            whole = ("base_short_target_" + label).encode()
            assert path.endswith("~" + hashlib.sha256(whole).hexdigest()[:8] + suffix + ".png")
        assert paths[3] == f"vorn_files/.._.._x_123456_3_base_short_target_short{suffix}.png"
    assert lg.target_class_labels == classes


def test_verbose_log_needs_ten_arguments(workdir):
    lg = make_logger(make_config(verbose=1), [[1, 0, 0, 0]])
    sink = with_sink(lg)
    with pytest.raises(TypeError):
        lg.verbose_log(1, LOGITS, PROBS, None, [0.1], None, None, None, LOGITS)
    assert sink.records == [] and files() == []


# --- result table -----------------------------------------------------------

def final_call(lg, step=200, seed=0, n=None):
    n = len(lg.target_classes) if n is None else n
    rng = np.random.default_rng(seed)
    logits = rng.normal(size=(n, 3)).astype(np.float32)
    probs = (np.exp(logits) / np.exp(logits).sum(1, keepdims=True)).astype(np.float32)
    orig = (logits - rng.random((n, 3))).astype(np.float32)
    images = image_batch("pt", n=n, channels=3, seed=seed)
    lg.verbose_log(step, logits, probs, None, [0.1] * n, images, images, images, orig, None,
                   final=True)
    return logits, probs, orig


def test_prototype_table_isolation_and_get_table(workdir):
    cfg = make_config(verbose=1, classes=["a", "b", "c"], targets=[0, 2])
    lg = make_logger(cfg, [[1, 0, 0], [0, 0, 1]])
    sink = with_sink(lg)
    logits, probs, orig = final_call(lg)
    (_, data_log, file_log), = sink.records
    table = lg.table
    assert lg.columns == ["output_class", "target_class", "logits", "probs", "entanglement",
                          "orig_logits", "output_ix", "target_ix", "input", "input"]
    assert table.shape == (6, 10) and table.dtype == object
    assert list(table[:, 0]) == ["a", "b", "c"] * 2
    assert list(table[:, 1]) == ["a"] * 3 + ["c"] * 3
    assert list(table[:, 2]) == logits.flatten().tolist()
    assert list(table[:, 3]) == probs.flatten().tolist()
    assert np.allclose(table[:, 4].astype(float), calc_entanglement(orig, logits).flatten())
    assert list(table[:, 5]) == orig.flatten().tolist()
    assert list(table[:, 6]) == [0, 1, 2] * 2 and list(table[:, 7]) == [0, 0, 0, 2, 2, 2]
    images = file_log["_prototype"]
    assert [r for r in range(6) if table[r, 9] is not None] == [0, 5]
    assert table[0, 9] is images[0] and table[5, 9] is images[1]
    assert isinstance(table[0, 8], wandb.Image) and table[1, 8] is None

    assert list(data_log) == ["wandb_table", "prototype_entanglement"]
    wt, chart = data_log["wandb_table"], data_log["prototype_entanglement"]
    assert wt.content_type == "WANDB_TABLE" and wt.path == "vorn_files/prototype_"
    assert wt.columns == lg.columns[:-1] and len(wt.rows) == 6 and len(wt.rows[0]) == 9
    assert chart.content_type == "VEGA" and chart.columns == lg.columns[:-2]
    with open("vorn_files/prototype_prototype_entanglement.json") as f:
        records = json.load(f)
    assert len(records) == 6 and list(records[5]) == lg.columns[:8]
    assert records[5]["target_class"] == "c" and records[5]["output_ix"] == 2

    names, rows = lg.get_table()
    assert names == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert rows.shape == (6, 6)
    assert list(rows[:, -1]) == ["vorn_files/prototype_200_0_a.png", None, None, None, None,
                                 "vorn_files/prototype_200_1_c.png"]
    assert table[0, 9] is images[0]  # the logger keeps its items

    # isolating a, b and c of the prototype of a: the self row keeps its image
    lg.update(cfg, np.eye(3, dtype=int), [], [], [0], "isolation")
    final_call(lg)
    assert list(sink.records[-1][1]) == ["wandb_table"]
    # a second isolation of the same prototype fills nothing already filled
    lg.update(cfg, np.array([[0, 1, 0]]), [], [], [0], "isolation")
    final_call(lg, step=300)
    names, rows = lg.get_table()
    assert names[-1] == "input" and rows.shape == (6, 6)
    assert list(rows[:, -1]) == ["vorn_files/prototype_200_0_a.png",
                                 "vorn_files/isolation_200_1_base_a_target_b.png",
                                 "vorn_files/isolation_200_2_base_a_target_c.png",
                                 None, None, "vorn_files/prototype_200_1_c.png"]


def test_two_targets_of_one_class(workdir):
    """Each prototype's block of rows shows its own prototype and, from the
    isolation runs taken in prototype order, its own isolation images under
    names of their own."""
    cfg = make_config(verbose=1, classes=["a", "b", "c"], targets=[1, 1])
    lg = make_logger(cfg, [[0, 1, 0], [0, 1, 0]])
    final_call(lg)
    _, rows = lg.get_table()
    assert list(rows[:, -1]) == [None, "vorn_files/prototype_200_0_b.png", None,
                                 None, "vorn_files/prototype_200_1_b.png", None]
    for seed in (1, 2):  # the isolation of class c in each prototype
        lg.update(cfg, np.array([[0, 0, 1]]), [], [], [1], "isolation")
        final_call(lg, seed=seed)
    _, rows = lg.get_table()
    assert list(rows[:, -1]) == [None, "vorn_files/prototype_200_0_b.png",
                                 "vorn_files/isolation_200_0_base_b_target_c.png",
                                 None, "vorn_files/prototype_200_1_b.png",
                                 "vorn_files/isolation_200_0_base_b_target_c~2.png"]
    first, second = (png(p) for p in rows[[2, 5], -1])
    assert not np.array_equal(first, second)


def test_saliency_tables(workdir):
    cfg = make_config(verbose=1, classes=["a", "b", "c"])
    lg = make_logger(cfg, [[1, 0, 0], [0, 0, 1], [0, 1, 0]], "saliency")
    sink = with_sink(lg)
    final_call(lg)
    lg.update(cfg, np.array([[0, 1, 0], [0, 0, 1]]), [], [], None, "saliency")
    logits, probs, _ = final_call(lg, step=400, seed=1)
    assert lg.columns == ["output_class", "logits", "probs", "input", "input"]
    assert lg.table.shape == (2, 5)
    data_log = sink.records[-1][1]
    assert list(data_log) == ["wandb_table"]
    assert data_log["wandb_table"].columns == ["output_class", "logits", "probs", "input"]
    names, rows = lg.get_table()
    assert names == ["output_class", "logits", "probs", "input"]
    assert rows.tolist() == [
        ["b", float(logits[0, 1]), float(probs[0, 1]), "vorn_files/saliency_400_0_b.png"],
        ["c", float(logits[1, 2]), float(probs[1, 2]), "vorn_files/saliency_400_1_c.png"]]


def test_no_table_yet(workdir):
    cfg = make_config(verbose=1, classes=["a", "b", "c"])
    lg = make_logger(cfg, [[1, 0, 0]])
    assert lg.get_table() == (None, None)
    lg.update(cfg, np.array([[0, 1, 0]]), [], [], [0], "isolation")
    sink = with_sink(lg)
    final_call(lg)  # nothing to fill: the step is still logged
    assert lg.get_table() == (None, None)
    (_, data_log, file_log), = sink.records
    assert data_log == {} and list(file_log) == ["a_isolation"]


# --- the events sink against the local events service -----------------------

def test_events_sink_delivers_every_step(workdir, events_service):
    cfg = make_config(verbose=2, classes=["a", "b", "c"], targets=[0, 2], vorn_logging=True,
                      project_name="demo")
    lg = make_logger(cfg, [[1, 0, 0], [0, 0, 1]], objectives=[logit_objective])
    (start,) = events_service.json_bodies("/events/job/start")
    sent = start["config"]
    assert "vorn_api_key" not in sent and "wandb_api_key" not in sent
    assert list(sent)[-5:] == ["objectives", "transforms", "base class labels",
                               "target class labels", "type"]
    assert sent["target class labels"] == ["a", "c"] and sent["project_name"] == "demo"

    logits = np.array([[2.0, 0.5, 0.0], [0.0, 1.0, 3.0]], dtype=np.float32)
    probs = np.array([[0.5, 0.25, 0.25], [0.125, 0.125, 0.75]], dtype=np.float32)
    losses = np.array([[0.5, 0.25]], dtype=np.float32)
    images = image_batch("pt", channels=3)
    expected = {}
    for step in range(1, 5):
        expected[step] = lg.step_log(step, logits, probs, losses, [0.1, 0.2], return_log=True)
        lg.step_log(step, logits, probs, losses, [0.1, 0.2])
    lg.verbose_log(5, logits, probs, losses, [0.1, 0.2], images, images, images, logits, None)
    lg.verbose_log(9, logits, probs, losses, [0.1, 0.2], images, images, images, logits - 1, None,
                   final=True)
    lg.finish()

    records = {r["step"]: r for r in events_service.json_bodies("/events/job/record")}
    assert sorted(records) == [1, 2, 3, 4, 5, 9]
    assert all(r["job_id"] == "job-1" for r in records.values())
    for step in range(1, 5):
        entries = records[step]["payload"]["data"]
        assert [(e["name"], e["type"], e["value"]) for e in entries] == [
            (name, "NUMBER", values) for name, values in expected[step].items()]
    final = records[9]["payload"]["data"]
    assert [(e["name"], e["type"]) for e in final] == [
        ("_prototype_probs", "NUMBER"), ("_prototype_logits", "NUMBER"),
        ("_prototype_lrs", "NUMBER"), ("prototype_entanglement", "VEGA"),
        ("_prototype", "IMAGE"), ("_prototype", "IMAGE")]
    assert [e["value"]["caption"] for e in final[-2:]] == get_labels([[0], [2]], cfg.class_list,
                                                                     probs)
    assert all(e["value"]["key"] is not None for e in final[-2:])
    uploads = events_service.json_bodies("/events/job/upload")
    assert sorted((u["step"], u["entity_name"]) for u in uploads) == [
        (5, "prototype_5_0_a.png"), (5, "prototype_5_1_c.png"),
        (9, "prototype_9_0_a.png"), (9, "prototype_9_1_c.png")]
    assert len(events_service.find("PUT", "/uploads/1")) == 1
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}]
