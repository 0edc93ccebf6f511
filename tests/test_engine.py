"""The entry point `generate` and the viewer `display_df`, with recording
stand-ins for the mode modules (the runs themselves are tested elsewhere)."""

import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from vorn_kt.vision import engine

CLASSES = ["c0", "c1", "c2", "c3", "c4"]


class StandInModel:
    """A mode "pt" model that scores every image 0 for each of the classes."""

    def to(self, device):
        return self

    def eval(self):
        return self

    def __call__(self, x):
        import torch
        return torch.zeros(len(x), len(CLASSES))


MODEL = StandInModel()


class FakeLogger:
    def __init__(self):
        self.finished = 0
        self.calls = []

    def get_table(self):
        self.calls.append("get_table")
        cols = ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
        rows = np.array([["a", "t0", 1.0, 0.1, 0.2, None],
                         ["b", "t1", 2.0, 0.3, 0.9, "p.png"],
                         ["c", "t2", 3.0, 0.6, 0.9, None]], dtype=object)
        return cols, rows

    def finish(self):
        self.calls.append("finish")


def _named(name):
    def fn(**kwargs):
        return name
    fn.__name__ = name
    return fn


class Modules:
    """Recording stand-ins for one mode's transforms, objectives, saliency and
    generation modules, installed in sys.modules for the test."""

    def __init__(self, monkeypatch, mode, logits=None):
        self.runs = []
        self.transform_args = None
        self.mask_args = None
        self.logits = logits
        self.logger = None
        prefix = "tf" if mode == "tf" else ""
        names = {
            "tran": f"vorn_kt.vision.{prefix}transforms",
            "obj": f"vorn_kt.{prefix}objectives",
            "sal": f"vorn_kt.vision.{prefix}saliency",
            "gen": f"vorn_kt.vision.{prefix}generation",
        }
        tran = types.ModuleType(names["tran"])
        tran.get_transforms = self._get_transforms
        tran.get_mask = self._get_mask
        tran.add_alpha = lambda: "add_alpha-closure"
        tran.add_alpha_np = self._add_alpha_np
        obj = types.ModuleType(names["obj"])
        for name in ("logit_objective", "combined_logit_objective", "prob_objective",
                     "log_prob_objective", "minimise_hf", "minimise_prob_range", "alpha_objective",
                     "masked_alpha_objective", "maximise_diversity", "minimise_alpha_hf",
                     "minimise_var"):
            setattr(obj, name, _named(name))
        sal = types.ModuleType(names["sal"])
        sal.hierarchical_perturbation = lambda **kw: self._run("hipe", kw)
        gen = types.ModuleType(names["gen"])
        gen.generator = lambda **kw: self._run("generator", kw)
        for key, module in (("tran", tran), ("obj", obj), ("sal", sal), ("gen", gen)):
            monkeypatch.setitem(sys.modules, names[key], module)
        self.mode = mode

    def _get_transforms(self, *args):
        self.transform_args = args
        return ["transform-list"]

    def _get_mask(self, dims):
        self.mask_args = list(dims)
        return "centre-mask"

    def _add_alpha_np(self, x):
        self.alpha_np_inputs = getattr(self, "alpha_np_inputs", []) + [x.copy()]
        return np.delete(x, -1, axis=1 if self.mode == "pt" else -1)

    def _run(self, callee, kwargs):
        record = dict(kwargs, callee=callee)
        record["objective_names"] = [f.__name__ for f in kwargs.get("objectives", [])]
        record["objective_weights"] = list(kwargs.get("objective_weights", []))
        record["input_copy"] = np.array(kwargs["input"], copy=True)
        self.runs.append(record)
        if self.logger is None:
            self.logger = FakeLogger()
        n = len(kwargs["target_mask"])
        logits = self.logits if self.logits is not None else np.tile(
            np.arange(len(CLASSES), dtype=np.float32), (n, 1))
        return np.asarray(kwargs["input"], dtype=np.float32), logits[:n], self.logger


def settings(**extra):
    base = {"vorn_api_key": "key", "input_dim": [3, 4, 4], "seed": 1}
    base.update(extra)
    return base


@pytest.fixture
def pt(monkeypatch):
    return Modules(monkeypatch, "pt")


@pytest.mark.parametrize("mode", ["PT", None, "jax", ""])
def test_bad_mode_raises_before_anything(mode, capsys):
    cfg = {"vorn_api_key": "key"}
    with pytest.raises(ValueError) as err:
        engine.generate("p", object(), CLASSES, cfg, mode=mode)
    assert str(err.value) == 'Invalid mode. Please set mode = either "pt" or "tf".'
    assert cfg == {"vorn_api_key": "key"}
    assert capsys.readouterr().out == ""


def test_settings_written_and_prototype_run(pt, capsys, monkeypatch):
    calls = []
    monkeypatch.setattr(engine, "get_device", lambda mode: calls.append(mode) or "cpu:0")
    cfg = settings()
    table, results = engine.generate("proj", MODEL, CLASSES, cfg, target_classes=[1, 2])
    assert list(cfg)[-5:] == ["project_name", "device", "mode", "class_list", "target_classes"]
    assert cfg["device"] == "cpu:0" and calls == ["pt"]
    assert cfg["target_classes"] == [1, 2] and cfg["class_list"] is CLASSES
    out = capsys.readouterr().out.splitlines()
    assert out == ["Pytorch mode enabled.", "Generating class prototypes..."]
    (run,) = pt.runs
    assert run["type"] == "prototype" and run["logger"] is None
    assert run["objective_names"] == ["logit_objective", "minimise_hf"]
    assert run["objective_weights"] == [1, 1.0]
    np.testing.assert_array_equal(run["target_mask"], [[0, 1, 0, 0, 0], [0, 0, 1, 0, 0]])
    assert run["input_copy"].shape == (2, 3, 4, 4) and (run["input_copy"] == 0.5).all()
    assert run["transforms"] == ["transform-list"] and run["post_processing"] == []
    assert pt.transform_args == ("m", None, False)
    assert list(results) == ["prototypes"]
    assert pt.logger.calls == ["get_table", "finish"]
    # sorted by entanglement then target class, both descending
    assert list(table["output_class"]) == ["c", "b", "a"]
    # a given device is stored unchanged, get_device not called
    cfg = settings()
    engine.generate("proj", MODEL, CLASSES, cfg, device="cpu")
    assert cfg["device"] == "cpu" and calls == ["pt"]


@pytest.mark.parametrize("objective, expected", [
    ("logit_objective", "logit_objective"),
    ("combined_logit_objective", "combined_logit_objective"),
    ("prob_objective", "prob_objective"),
    ("log_prob_objective", "log_prob_objective"),
    ("minimise_var", "logit_objective"),  # an objective, but not a main one
    ("logit_objectiv", "logit_objective"),
    (None, "logit_objective"),
])
def test_main_objective_lookup(pt, objective, expected):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        engine.generate("p", MODEL, CLASSES, settings(objective=objective))
    run = pt.runs[0]
    assert run["objective_names"][0] == expected
    assert run["config"].vision_config.objective == expected
    # a name that does not run is named once; None runs the default silently
    notes = [str(w.message) for w in caught if str(w.message).startswith("objective:")]
    if objective is None or objective == expected:
        assert notes == []
    else:
        assert len(notes) == 1 and repr(objective) in notes[0]
        assert notes[0].endswith("logit_objective runs instead")


@pytest.mark.parametrize("alpha, names, weights, third", [
    ({"alpha_mask": True}, ["logit_objective", "minimise_hf", "masked_alpha_objective"],
     [1, 2.0, 3.0], True),
    ({"alpha_mask": True, "use_alpha": True},
     ["logit_objective", "minimise_hf", "alpha_objective", "masked_alpha_objective"],
     [1, 2.0, 3.0, 3.0], True),
    ({"alpha_only": True}, ["logit_objective", "minimise_hf", "alpha_objective"],
     [1, 2.0, 3.0], True),
    ({}, ["logit_objective", "minimise_hf"], [1, 2.0], False),
])
def test_alpha_entries_and_starting_image(pt, alpha, names, weights, third):
    engine.generate("p", MODEL, CLASSES, settings(hf_weight=2.0, alpha_weight=3.0, **alpha))
    run = pt.runs[0]
    assert run["objective_names"] == names
    assert run["objective_weights"] == weights
    assert pt.transform_args[2] is third
    image = run["input_copy"]
    if third:
        assert image.shape == (1, 4, 4, 4)
        assert (image[:, -1] == 1).all() and (image[:, :-1] == 0.5).all()
    else:
        assert image.shape == (1, 3, 4, 4)
    if alpha.get("alpha_mask"):
        assert pt.mask_args == [4, 4] and run["alpha_mask"] == "centre-mask"
    else:
        assert run["alpha_mask"] is None


def _profile(n):
    return np.array([2 * min(i, n - 1 - i) for i in range(n)], np.float64)


@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("height, width", [(4, 4), (4, 6), (7, 3)])
def test_alpha_mask_is_made_for_height_and_width(monkeypatch, mode, height, width):
    mods = Modules(monkeypatch, mode)
    model = MODEL
    dims = [3, height, width]
    if mode == "tf":
        tf = pytest.importorskip("tensorflow")
        model = lambda x: tf.zeros((x.shape[0], len(CLASSES)))
        dims = [height, width, 3]
    engine.generate("p", model, CLASSES, settings(alpha_mask=True, input_dim=dims), mode=mode)
    mask = mods.runs[0]["alpha_mask"]
    if height == width:  # the transforms module's own square mask
        assert mods.mask_args == [height, width] and mask == "centre-mask"
        return
    # the same triangular profile along each side, peak 1, in the mode's tensors
    assert mods.mask_args is None
    assert type(mask).__module__.split(".")[0] == ("torch" if mode == "pt" else "tensorflow")
    assert "float32" in str(mask.dtype) and tuple(mask.shape) == (height, width)
    p_h, p_w = _profile(height), _profile(width)
    want = np.outer(p_h, p_w) / (p_h.max() * p_w.max())
    np.testing.assert_allclose(np.asarray(mask), want, atol=1e-6)


def test_random_start_with_alpha_and_base_input(pt):
    engine.generate("p", MODEL, CLASSES, settings(baseline_init="r", use_alpha=True))
    image = pt.runs[0]["input_copy"]
    assert image.dtype == np.float64
    assert (image[:, -1] == 1).all()
    colour = image[:, :-1]
    assert (colour >= 0).all() and (colour < 1).all() and colour.std() > 0

    base = np.full((1, 3, 4, 4), 0.25)
    engine.generate("p", MODEL, CLASSES, settings(use_alpha=True, input_dim=[2, 4, 4]),
                    base_input=base)
    assert pt.runs[-1]["input_copy"].shape == (1, 3, 4, 4)
    assert (base == 0.25).all()
    with pytest.raises(ValueError, match=r"\(1, 3, 4, 4\).*\(1, 4, 4, 4\)"):
        engine.generate("p", MODEL, CLASSES, settings(use_alpha=True), base_input=base)


@pytest.mark.parametrize("alpha", [False, True])
def test_random_start_is_drawn_before_base_input_replaces_it(pt, alpha):
    """The same seed gives the same later draws with or without base_input."""
    states = []
    real_run = pt._run
    pt._run = lambda callee, kwargs: states.append(np.random.get_state()) or real_run(callee,
                                                                                      kwargs)
    channels = 4 if alpha else 3
    base = np.full((1, channels, 4, 4), 0.25)
    engine.generate("p", MODEL, CLASSES, settings(baseline_init="r", use_alpha=alpha, seed=3),
                    base_input=base)
    assert pt.runs[0]["input_copy"].tobytes() == base.tobytes()
    np.random.seed(3)
    np.random.rand(1, channels, 4, 4)
    want = np.random.get_state()
    assert states[0][0] == want[0] and states[0][2:] == want[2:]
    np.testing.assert_array_equal(states[0][1], want[1])


def test_baseline_run_then_prototypes(pt, capsys):
    engine.generate("p", MODEL, CLASSES, settings(use_baseline=True, hf_weight=2.0),
                    target_classes=[0, 3])
    base, proto = pt.runs
    assert base["type"] == "baseline" and base["logger"] is None
    assert base["objective_names"] == ["minimise_prob_range", "minimise_hf"]
    assert base["objective_weights"] == [1, 2.0]
    np.testing.assert_array_equal(base["target_mask"], np.zeros((1, 5)))
    assert proto["logger"] is pt.logger
    assert proto["input_copy"].shape == (2, 3, 4, 4)
    assert capsys.readouterr().out.splitlines()[1] == "Generating baseline..."


@pytest.mark.parametrize("targets, draws", [
    ([3, 3], [0, 2]),
    ([1, 2, 1], [0, 1, 2]),
    ([1, 2], [0, 0]),
    ([4], [0]),
])
def test_jitter_of_repeated_targets(pt, targets, draws):
    engine.generate("p", MODEL, CLASSES, settings(seed=5, diversity_weight=0.7),
                    target_classes=targets)
    run = pt.runs[0]
    images = run["input_copy"]
    # replay the draws under the same seed
    from vorn_kt.utils.utils import set_seed
    set_seed(5)
    expected = np.ones((len(targets), 3, 4, 4)) * 0.5
    n = len(targets)
    repeated = len(set(targets)) < n
    for i in range(n):
        for j in range(1, n):
            if repeated and targets[i] == targets[j]:
                expected[j] += (np.random.rand(3, 4, 4) - 0.5) * 0.01
    np.testing.assert_array_equal(images, expected)
    for k, count in enumerate(draws):
        assert (images[k] == 0.5).all() == (count == 0)
    assert ("maximise_diversity" in run["objective_names"]) == repeated
    if repeated:
        assert run["objective_weights"][-1] == 0.7


def test_isolation_by_generator_and_hipe(pt, capsys):
    table, results = engine.generate(
        "p", MODEL, CLASSES, settings(isolation=True, use_hipe=False, max_isolate_classes=2,
                                    isolation_hf_weight=0.3, alpha_weight=0.2),
        target_classes=[0, 1, 2])
    proto, *isos = pt.runs
    assert len(isos) == 3 and list(results) == ["prototypes", "isolations"]
    assert len(results["isolations"]) == 3
    for i, iso in enumerate(isos):
        assert iso["callee"] == "generator" and iso["type"] == "isolation"
        assert iso["base_classes"] == [i]
        assert iso["objective_names"] == ["logit_objective", "minimise_alpha_hf", "alpha_objective"]
        assert iso["objective_weights"] == [1, 0.3, 0.2]
        assert iso["transforms"] == ["add_alpha-closure"]
        # top classes by logit: 4 then 3; one copy per class with a channel of ones
        np.testing.assert_array_equal(iso["target_mask"], [[0, 0, 0, 0, 1], [0, 0, 0, 1, 0]])
        assert iso["input_copy"].shape == (2, 4, 4, 4)
        assert (iso["input_copy"][:, -1] == 1).all()
    cfg = isos[0]["config"].vision_config
    assert cfg.alpha_only is True and cfg.use_alpha is True
    out = capsys.readouterr().out.splitlines()
    assert out[2] == "Isolating salient features..."
    assert out[3] == "Isolating features for: ['c4', 'c3']"

    pt.runs.clear()
    engine.generate("p", MODEL, CLASSES, settings(isolation=True, use_hipe=True,
                                                isolate_classes=[[2, 0]]))
    proto, hipe = pt.runs
    assert hipe["callee"] == "hipe" and hipe["type"] == "isolation"
    assert "input_mask" not in hipe and hipe["input_copy"].shape == (1, 3, 4, 4)
    np.testing.assert_array_equal(hipe["target_mask"], [[0, 0, 1, 0, 0], [1, 0, 0, 0, 0]])


def test_isolate_classes_checked_only_where_it_is_read(pt):
    torch = pytest.importorskip("torch")
    # more entries than targets: entry i serves target i, the rest unused
    engine.generate("p", MODEL, CLASSES, settings(isolation=True, use_hipe=True,
                                                isolate_classes=[[3], np.array([1, 2])]),
                    target_classes=[0])
    proto, hipe = pt.runs
    assert proto["config"].vision_config.isolate_classes == [[3], [1, 2]]
    np.testing.assert_array_equal(hipe["target_mask"], [[0, 0, 0, 1, 0]])
    # the samples road and a run without isolation never read it
    bad = [[99]]
    samples = torch.rand(1, 3, 4, 4)
    engine.generate("p", MODEL, CLASSES, settings(isolate_classes=bad), samples=samples,
                    target_classes=[2, 4])
    engine.generate("p", MODEL, CLASSES, settings(isolate_classes=bad), target_classes=[0, 1])
    # where it is read, fewer entries than targets is refused before any run
    pt.runs.clear()
    with pytest.raises(ValueError, match=r"^isolate_classes: expected one list .* \(2\)"):
        engine.generate("p", MODEL, CLASSES, settings(isolation=True, isolate_classes=[[1]]),
                        target_classes=[0, 1])
    assert pt.runs == []


def test_alpha_prototype_composited_before_isolation(pt):
    engine.generate("p", MODEL, CLASSES, settings(isolation=True, use_hipe=False, use_alpha=True,
                                                max_isolate_classes=3))
    proto, iso = pt.runs
    (composited,) = pt.alpha_np_inputs
    assert composited.shape == (1, 4, 4, 4)
    assert iso["input_copy"].shape == (3, 4, 4, 4)


def test_samples_road(pt, capsys):
    torch = pytest.importorskip("torch")
    samples = torch.rand(2, 3, 4, 4)
    model = lambda x: torch.arange(10.0).reshape(2, 5) + x.sum() * 0
    table, results = engine.generate("p", model, CLASSES, settings(use_hipe=True),
                                     samples=samples, target_classes=[2, 4])
    assert list(results) == ["isolations"] and len(results["isolations"]) == 2
    assert [r["type"] for r in pt.runs] == ["saliency", "saliency"]
    assert all(r["base_classes"] is None for r in pt.runs)
    for r in pt.runs:
        np.testing.assert_array_equal(r["target_mask"], [[0, 0, 1, 0, 0], [0, 0, 0, 0, 1]])
    assert "Generating class prototypes..." not in capsys.readouterr().out
    assert list(table["probs"]) == sorted(table["probs"], reverse=True)
    assert pt.runs[0]["config"].vision_config.isolation is True

    pt.runs.clear()
    table, results = engine.generate("p", model, CLASSES, settings(), samples=samples[:0])
    assert pt.runs == [] and results == {"isolations": []}
    assert list(table.columns) == ["output_class", "logits", "probs", "input"] and len(table) == 0


def test_tf_mode_hipe_notice(monkeypatch, capsys):
    tf_mods = Modules(monkeypatch, "tf")
    tf = pytest.importorskip("tensorflow")
    samples = tf.random.uniform((1, 4, 4, 3))
    model = lambda x: tf.constant([[0.0, 3.0, 1.0, 2.0, 4.0]])
    engine.generate("p", model, CLASSES, settings(use_hipe=True, input_dim=[4, 4, 3],
                                                  max_isolate_classes=2),
                    samples=samples, mode="tf")
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Tensorflow mode enabled."
    assert out.count("Hierarchicial perturbation (HiPe) not yet implemented for Tensorflow, "
                     "sorry! Using default instead.") == 1
    (iso,) = tf_mods.runs
    assert iso["callee"] == "generator" and iso["input_copy"].shape == (2, 4, 4, 4)
    assert (iso["input_copy"][..., -1] == 1).all()


# -- display_df ---------------------------------------------------------------

@pytest.fixture
def figures(monkeypatch):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    shown = []
    monkeypatch.setattr(plt, "show", lambda: shown.append(plt.gcf()))
    yield shown
    plt.close("all")


def test_display_df_panels(workdir, figures, capsys):
    import matplotlib.pyplot as plt
    from PIL import Image
    for name in ("a.png", "b.png", "c.png"):
        Image.fromarray(np.zeros((4, 4, 3), dtype=np.uint8)).save(name)
    df = pd.DataFrame({"output_class": list("abcdefghij"),
                       "probs": [0.5, None, 0.25, 1, 2, 3, 4, 5, 6, 7],
                       "input": ["a.png", None, "c.png", "", "  ", None, "b.png", None, "", None]})
    assert engine.display_df(df) is None
    (fig,) = figures
    assert tuple(fig.get_size_inches()) == (5.0, 6.0)
    texts = [t.get_text() for ax in fig.axes for t in ax.texts]
    assert texts == ["output_class: a\nprobs: 0.5", "output_class: c\nprobs: 0.25",
                     "output_class: g\nprobs: 4.0"]
    engine.display_df(df.iloc[:1])
    assert tuple(figures[-1].get_size_inches()) == (5.0, 2.0)


@pytest.mark.parametrize("df", [
    pd.DataFrame({"x": [1, 2], "input": [None, " "]}),
    pd.DataFrame({"input": []}),
    pd.DataFrame({"input": [np.nan, np.nan]}),
    pd.DataFrame({"x": [], "input": []}, dtype=object),
], ids=["blank", "empty", "all-nan", "empty-object"])
def test_display_df_without_images(figures, capsys, df):
    import matplotlib.pyplot as plt
    before = plt.get_fignums()
    assert engine.display_df(df) is None
    assert capsys.readouterr().out == "No images to display.\n"
    assert plt.get_fignums() == before and figures == []
    with pytest.raises(KeyError):
        engine.display_df(pd.DataFrame({"x": [1]}))


def test_display_df_missing_file(workdir, figures):
    with pytest.raises(FileNotFoundError):
        engine.display_df(pd.DataFrame({"input": ["nowhere.png"]}))
    assert figures == []
