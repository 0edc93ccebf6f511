"""Model loader and model wrappers of vorn_kt.vision.models.

Nothing is downloaded: torchvision weights and the Imagenette checkpoint are
saved beforehand into a temporary torch-hub cache under the file name their
address ends in, and model-hub models are tiny models saved with
`save_pretrained` into temporary folders (the hub is offline in tests).
"""

import json
import os
import pickle
import shutil
import subprocess
import sys
import traceback

import pytest
import torch
import torchvision
from torchvision import transforms as T
from transformers import (MobileViTConfig, MobileViTForSemanticSegmentation,
                          MobileViTImageProcessor, ViTConfig,
                          ViTForImageClassification, ViTImageProcessor)

from vorn_kt.vision import class_lists
from vorn_kt.vision import models as M

NO_LABELS = "No class list found - please provide your own class list."
IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)
# the file name that the Imagenette checkpoint address ends in
IMAGENETTE_FILE = "mobilenet_v2_imagenette.pth"


def all_eval(module):
    return not any(m.training for m in module.modules())


def same_weights(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    return sa.keys() == sb.keys() and all(torch.equal(sa[k], sb[k]) for k in sa)


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def saved_torchvision():
    """Randomly initialised torchvision models whose weights stand in for the
    default pretrained ones: {constructor name: (weights enum, model)}."""
    torch.manual_seed(0)
    return {
        "mobilenet_v3_small": (
            torchvision.models.MobileNet_V3_Small_Weights.DEFAULT,
            torchvision.models.mobilenet_v3_small(weights=None)),
        "lraspp_mobilenet_v3_large": (
            torchvision.models.segmentation.LRASPP_MobileNet_V3_Large_Weights.DEFAULT,
            torchvision.models.segmentation.lraspp_mobilenet_v3_large(
                weights=None, weights_backbone=None)),
    }


@pytest.fixture
def hub_cache(tmp_path, monkeypatch):
    """An empty torch-hub cache; returns its checkpoints folder."""
    monkeypatch.setattr(torch.hub, "_hub_dir", None)
    monkeypatch.setenv("TORCH_HOME", str(tmp_path / "torch"))
    folder = tmp_path / "torch" / "hub" / "checkpoints"
    folder.mkdir(parents=True)
    return folder


@pytest.fixture
def torchvision_cache(hub_cache, saved_torchvision):
    for weights, model in saved_torchvision.values():
        torch.save(model.state_dict(), hub_cache / os.path.basename(weights.url))
    return saved_torchvision


@pytest.fixture
def spy(monkeypatch):
    """Wraps a callable attribute so that its calls are recorded and passed on."""
    calls = []

    def install(owner, name):
        real = getattr(owner, name)

        def recording(*args, **kwargs):
            calls.append((args, kwargs))
            return real(*args, **kwargs)

        monkeypatch.setattr(owner, name, recording)
        return calls

    return install


def tiny_classifier(labels):
    torch.manual_seed(0)
    config = ViTConfig(image_size=8, patch_size=4, hidden_size=8, num_hidden_layers=1,
                       num_attention_heads=2, intermediate_size=8,
                       id2label=labels, label2id={v: k for k, v in labels.items()})
    return ViTForImageClassification(config)


@pytest.fixture(scope="module")
def hub_models(tmp_path_factory):
    """Tiny model-hub models saved as folders: a classifier with four labels,
    one whose label table misses index 1, and a semantic segmenter."""
    root = tmp_path_factory.mktemp("hub")
    classifier = root / "classifier"
    tiny_classifier({0: "ant", 1: "bee", 2: "cat", 3: "dog"}).save_pretrained(classifier)
    ViTImageProcessor(size={"height": 8, "width": 8}, image_mean=[0.1, 0.2, 0.3],
                      image_std=[0.4, 0.5, 0.6]).save_pretrained(classifier)

    unlabelled = root / "unlabelled"
    tiny_classifier({0: "ant", 2: "cat"}).save_pretrained(unlabelled)
    ViTImageProcessor(size={"height": 8, "width": 8}).save_pretrained(unlabelled)

    segmenter = root / "segmenter"
    config = MobileViTConfig(image_size=32, hidden_sizes=[8, 8, 8],
                             neck_hidden_sizes=[8, 8, 8, 8, 8, 8, 8], num_attention_heads=2,
                             aspp_out_channels=8,
                             id2label={0: "background", 1: "shirt", 2: "hat"},
                             label2id={"background": 0, "shirt": 1, "hat": 2})
    MobileViTForSemanticSegmentation(config).save_pretrained(segmenter)
    MobileViTImageProcessor().save_pretrained(segmenter)
    return {"classifier": classifier, "unlabelled": unlabelled, "segmenter": segmenter}


def with_processor(hub_models, tmp_path, fields):
    """A copy of the tiny classifier whose processor settings are `fields`."""
    folder = tmp_path / "variant"
    shutil.copytree(hub_models["classifier"], folder)
    settings = {"image_processor_type": "ViTImageProcessor", "size": {"height": 8, "width": 8}}
    settings.update(fields)
    (folder / "preprocessor_config.json").write_text(json.dumps(settings))
    return folder


# ---------------------------------------------------------------- torchvision

def test_torchvision_classifier(torchvision_cache, spy, capsys):
    calls = spy(torchvision.models, "mobilenet_v3_small")
    preprocessing, model, class_list = M.get_model("torchvision.mobilenet_v3_small")

    assert capsys.readouterr().out == "Getting model torchvision.mobilenet_v3_small\n"
    assert calls == [((), {"weights": "DEFAULT"})]
    assert type(model) is torchvision.models.MobileNetV3
    assert same_weights(model, torchvision_cache["mobilenet_v3_small"][1])
    assert all_eval(model)
    assert class_list is class_lists.imagenet
    assert isinstance(preprocessing, list) and len(preprocessing) == 1
    assert type(preprocessing[0]) is T.Normalize
    assert (preprocessing[0].mean, preprocessing[0].std) == (IMAGENET_MEAN, IMAGENET_STD)
    assert model(torch.rand(2, 3, 32, 32)).shape == (2, 1000)


def test_torchvision_segmentation(torchvision_cache, spy):
    calls = spy(torchvision.models.segmentation, "lraspp_mobilenet_v3_large")
    preprocessing, model, class_list = M.get_model(
        "torchvision.segmentation.lraspp_mobilenet_v3_large")

    assert calls == [((), {"weights": "DEFAULT"})]
    assert type(model) is M.torchvision_segmentation_wrapper
    assert same_weights(model.model, torchvision_cache["lraspp_mobilenet_v3_large"][1])
    assert all_eval(model)
    assert class_list is class_lists.pascal_voc
    assert [type(p) for p in preprocessing] == [T.Resize, T.Normalize]
    assert preprocessing[0].size == [520]
    assert (preprocessing[1].mean, preprocessing[1].std) == (IMAGENET_MEAN, IMAGENET_STD)
    x = torch.rand(1, 3, 32, 32)
    out = model(x)
    assert out.shape == (1, 21, 32, 32)
    assert torch.equal(out, model.model(x)["out"])


@pytest.mark.parametrize("name", [
    "torchvision_mobilenet_v3_small",   # contains "torchvision" but not the prefix
    "torchvision.no_such_model",
    "torchvision.segmentation.no_such_model",
])
def test_torchvision_unknown_name_raises_attribute_error(hub_cache, name):
    with pytest.raises(AttributeError):
        M.get_model(name)


# ---------------------------------------------------------------- imagenette

def test_imagenette(hub_cache, spy, capsys):
    torch.manual_seed(1)
    trained = torchvision.models.mobilenet_v2(num_classes=10)
    torch.save({"state_dict": trained.state_dict(), "epoch": 12}, hub_cache / IMAGENETTE_FILE)
    calls = spy(torch.hub, "load_state_dict_from_url")

    preprocessing, model, class_list = M.get_model("imagenette")

    assert capsys.readouterr().out == "Getting model imagenette\n"
    (url,), kwargs = calls[0]
    assert url.startswith("https://huggingface.co/") and url.endswith("/" + IMAGENETTE_FILE)
    assert kwargs == {"progress": False, "weights_only": True}
    assert type(preprocessing) is torch.nn.Identity
    assert type(model) is torchvision.models.MobileNetV2
    assert same_weights(model, trained)
    assert all_eval(model)
    assert class_list is class_lists.imagenette
    assert model(torch.rand(1, 3, 32, 32)).shape == (1, 10)


class Payload:
    """Stands for arbitrary code in a downloaded pickle."""


@pytest.mark.parametrize("content, error", [
    ({"weights": {}}, KeyError),                         # no "state_dict" entry
    ({"state_dict": {"extra": torch.zeros(1)}}, RuntimeError),  # weights that do not fit
    ({"state_dict": Payload()}, pickle.UnpicklingError),  # arbitrary objects are refused
])
def test_imagenette_bad_checkpoint(hub_cache, content, error):
    torch.save(content, hub_cache / IMAGENETTE_FILE)
    with pytest.raises(error):
        M.get_model("imagenette")


# ---------------------------------------------------------------- model hub

def test_hub_classifier(hub_models, capsys):
    path = str(hub_models["classifier"])
    preprocessing, model, class_list = M.get_model(path)

    assert capsys.readouterr().out == f"Getting model {path}\n"
    assert class_list == ["ant", "bee", "cat", "dog"]
    assert [type(p) for p in preprocessing] == [T.Resize, T.Normalize]
    assert preprocessing[0].size == [8, 8]
    assert list(preprocessing[1].mean) == [0.1, 0.2, 0.3]
    assert list(preprocessing[1].std) == [0.4, 0.5, 0.6]
    assert type(model) is M.hf_model_wrapper
    assert isinstance(model.model, ViTForImageClassification)
    assert all_eval(model)
    x = torch.rand(2, 3, 8, 8)
    assert torch.equal(model(x), model.model(x).logits)
    assert model(x).shape == (2, 4)


def test_hf_wrapper_segmenter(hub_models):
    # MobileViT's processor flips the channel order and does not normalise
    ops, model, class_list = M.hf_wrapper(str(hub_models["segmenter"]), seg=True)

    assert class_list == ["background", "shirt", "hat"]
    assert [type(p) for p in ops] == [T.Resize, T.Lambda]
    assert ops[0].size == [32, 32]
    assert isinstance(model.model, MobileViTForSemanticSegmentation)
    assert not model.training and not model.model.training
    x = torch.rand(1, 3, 32, 32)
    assert model(x).shape[:2] == (1, 3)


@pytest.mark.parametrize("seg", ["yes", 1])
def test_hf_wrapper_seg_by_truth_value(hub_models, seg):
    _, model, _ = M.hf_wrapper(str(hub_models["segmenter"]), seg)
    assert isinstance(model.model, MobileViTForSemanticSegmentation)


@pytest.mark.parametrize("fields, kinds", [
    ({"do_normalize": False}, [T.Resize]),
    ({"do_normalize": True, "image_mean": [0.5, 0.4, 0.3], "image_std": [0.2, 0.2, 0.2],
      "do_flip_channel_order": True}, [T.Resize, T.Normalize, T.Lambda]),
    ({"do_normalize": False, "do_flip_channel_order": False, "do_flip_channels": True},
     [T.Resize, T.Lambda]),
    ({"do_normalize": False, "do_flip_channel_order": False, "do_flip_channels": False},
     [T.Resize]),
])
def test_hf_wrapper_preprocessing(hub_models, tmp_path, fields, kinds):
    ops, _, _ = M.hf_wrapper(str(with_processor(hub_models, tmp_path, fields)))
    assert [type(p) for p in ops] == kinds
    if T.Normalize in kinds:
        assert list(ops[1].mean) == [0.5, 0.4, 0.3]
        assert list(ops[1].std) == [0.2, 0.2, 0.2]


def test_channel_flip(hub_models, tmp_path):
    ops, _, _ = M.hf_wrapper(str(with_processor(
        hub_models, tmp_path, {"do_normalize": True, "image_mean": [0.5, 0.5, 0.5],
                               "image_std": [0.5, 0.5, 0.5], "do_flip_channel_order": True})))
    x = torch.rand(2, 4, 8, 8)
    flipped = ops[-1](x)
    assert flipped.shape == (2, 3, 8, 8)          # a fourth channel is dropped
    assert torch.equal(flipped, x[:, [2, 1, 0]])
    # the flip acts on the normalised values
    assert torch.allclose(T.Compose(ops)(x[:, :3]), ((x[:, :3] - 0.5) / 0.5)[:, [2, 1, 0]])


def test_hub_model_without_usable_labels(hub_models, capsys):
    preprocessing, model, class_list = M.get_model(str(hub_models["unlabelled"]))
    out = capsys.readouterr().out.splitlines()
    assert out[1:] == [NO_LABELS]
    assert class_list is None
    assert model(torch.rand(1, 3, 8, 8)).shape == (1, 2)


def assert_bare_error_with_a_note(error, name):
    """No message, as a ModuleNotFoundError created without arguments; a note
    names the name tried, says that the hub load failed (the context holds
    why) and lists the forms of name that load, without calling the name
    unknown."""
    assert error.args == () and str(error) == "" and error.msg is None
    (note,) = error.__notes__
    assert repr(name) in note and "loading it from the model hub failed" in note
    assert "the error above" in note and "not a model name" not in note
    for form in ('"torchvision.resnet18"', '"imagenette"', '"cifar10"', '"clothes"',
                 "model-hub id"):
        assert form in note, form


@pytest.mark.parametrize("name", ["no-such-user/no-such-model", "mobilenet_v2", "CIFAR10",
                                  "resnet18", "google/vit-base-patch16-224"])
def test_failed_hub_load_raises_bare_module_not_found_with_a_note(name, capsys):
    # the tests run offline: a valid hub id fails to load as well
    with pytest.raises(ModuleNotFoundError) as info:
        M.get_model(name)
    assert_bare_error_with_a_note(info.value, name)
    assert info.value.__context__ is not None
    assert capsys.readouterr().out == f"Getting model {name}\n"
    printed = "".join(traceback.format_exception(info.value))
    assert printed.index("During handling") < printed.index("loading it from the model hub")


@pytest.mark.parametrize("error", [OSError("offline"), KeyError("x"), KeyboardInterrupt()])
def test_fallback_replaces_every_error(monkeypatch, error):
    def failing(url, seg=False):
        raise error

    monkeypatch.setattr(M, "hf_wrapper", failing)
    with pytest.raises(ModuleNotFoundError) as info:
        M.get_model("someone/model")
    assert_bare_error_with_a_note(info.value, "someone/model")
    assert info.value.__context__ is error


SHORT_NAMES = ["cifar10", "lcc", "chestx", "human_action", "food", "cats_v_dogs", "beans",
               "age", "seedlings", "seg", "clothes"]


@pytest.fixture
def fake_hf_wrapper(monkeypatch):
    calls = []

    def fake(url, seg=False):
        calls.append((url, seg))
        return [T.Resize([8, 8])], torch.nn.Linear(3, 4).train(), ["a", "b", "c", "d"]

    monkeypatch.setattr(M, "hf_wrapper", fake)
    return calls


def test_short_names_load_their_hub_models(fake_hf_wrapper):
    for name in SHORT_NAMES:
        preprocessing, model, class_list = M.get_model(name)
        assert class_list == ["a", "b", "c", "d"] and not model.training
    ids = [url for url, _ in fake_hf_wrapper]
    assert len(set(ids)) == len(SHORT_NAMES) and all(u.count("/") == 1 for u in ids)
    assert [seg for _, seg in fake_hf_wrapper] == [False] * 9 + [True, True]
    assert fake_hf_wrapper[SHORT_NAMES.index("seg")][0] == "apple/deeplabv3-mobilevit-xx-small"


def test_short_name_errors_propagate(monkeypatch):
    def failing(url, seg=False):
        raise OSError("offline")

    monkeypatch.setattr(M, "hf_wrapper", failing)
    with pytest.raises(OSError, match="offline"):
        M.get_model("seg")


# ---------------------------------------------------------------- output_classes

@pytest.mark.parametrize("output_classes, labels, columns", [
    ([3, 1], ["dog", "bee"], [3, 1]),
    ([], [], []),
    ([-1, 0, 0], ["dog", "ant", "ant"], [3, 0, 0]),
    ((2,), ["cat"], [2]),
])
def test_output_classes_narrow_model_and_class_list(hub_models, output_classes, labels,
                                                    columns):
    _, model, class_list = M.get_model(str(hub_models["classifier"]), output_classes)
    assert class_list == labels
    assert type(model) is M.output_class_wrapper and model.output_classes is output_classes
    assert all_eval(model)
    x = torch.rand(2, 3, 8, 8)
    assert torch.equal(model(x), model.model.model(x).logits[:, columns])


def test_output_classes_none_leaves_both(fake_hf_wrapper):
    _, model, class_list = M.get_model("someone/model", output_classes=None)
    assert type(model) is torch.nn.Linear and class_list == ["a", "b", "c", "d"]


def test_output_classes_new_list_for_class_list_module(monkeypatch):
    # narrowing never changes the shared class lists
    monkeypatch.setattr(M, "hf_wrapper", lambda url, seg=False: (
        [], torch.nn.Linear(3, 1000), class_lists.imagenet))
    before = list(class_lists.imagenet)
    _, _, class_list = M.get_model("someone/model", [1, 0])
    assert class_list == before[1::-1] and class_lists.imagenet == before


def test_output_classes_without_class_list(hub_models, capsys):
    _, model, class_list = M.get_model(str(hub_models["unlabelled"]), output_classes=[1])
    assert NO_LABELS in capsys.readouterr().out
    assert class_list is None
    assert type(model) is M.output_class_wrapper
    assert model(torch.rand(1, 3, 8, 8)).shape == (1, 1)


# ---------------------------------------------------------------- wrappers

class DictModel(torch.nn.Module):
    def __init__(self, key):
        super().__init__()
        self.key = key
        self.conv = torch.nn.Conv2d(3, 5, 1)

    def forward(self, x):
        return {self.key: self.conv(x)}


@pytest.mark.parametrize("wrapper, key", [
    (M.hf_model_wrapper, "logits"),
    (M.torchvision_segmentation_wrapper, "out"),
])
def test_key_wrappers(wrapper, key):
    inner = DictModel(key).train()
    wrapped = wrapper(inner)
    assert wrapped.model is inner and not inner.training
    assert list(dict(wrapped.named_children())) == ["model"]
    assert set(wrapped.state_dict()) == {"model.conv.weight", "model.conv.bias"}
    x = torch.rand(2, 3, 4, 4)
    assert torch.equal(wrapped(x), inner(x)[key])
    wrapped.to(torch.float64)
    assert inner.conv.weight.dtype == torch.float64
    with pytest.raises(KeyError):
        wrapper(DictModel("other"))(x)


def test_output_class_wrapper_on_segmentation_output():
    inner = torch.nn.Conv2d(3, 5, 1)
    wrapped = M.output_class_wrapper(inner, [2, 0])
    x = torch.rand(2, 3, 4, 4)
    out = wrapped(x)
    assert out.shape == (2, 2, 4, 4)
    assert torch.equal(out, inner(x)[:, [2, 0]])
    with pytest.raises(IndexError):
        M.output_class_wrapper(inner, [5])(x)


def test_wrapper_classes_are_plain_modules():
    for cls in (M.hf_model_wrapper, M.output_class_wrapper, M.torchvision_segmentation_wrapper):
        assert cls.__bases__ == (torch.nn.Module,) and cls.__doc__ is None
        assert [k for k in vars(cls) if not k.startswith("__") or k == "__init__"] == [
            "__init__", "forward"]
    with pytest.raises(TypeError):
        M.output_class_wrapper(torch.nn.Identity())
    with pytest.raises(TypeError):
        M.get_model()


def test_module_loads_only_class_lists():
    code = ("import sys, vorn_kt.vision.models as m\n"
            "print(sorted(k for k in sys.modules if k.startswith('vorn_kt')))\n"
            "print([k for k in vars(m) if not k.startswith('_')])")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    lines = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                           text=True, check=True).stdout.splitlines()
    assert eval(lines[0]) == ["vorn_kt", "vorn_kt.vision", "vorn_kt.vision.class_lists",
                              "vorn_kt.vision.models"]
    names = eval(lines[1])
    assert names[names.index("get_model"):] == [
        "get_model", "hf_model_wrapper", "hf_wrapper", "output_class_wrapper",
        "torchvision_segmentation_wrapper"]


def test_help_texts_name_what_users_can_pass():
    import pydoc

    from vorn_kt.vision import tftransforms, transforms
    text = pydoc.render_doc(M.get_model, renderer=pydoc.plaintext)
    for name in ("torchvision.resnet18", "imagenette", "cifar10", "clothes", "model-hub id",
                 "ModuleNotFoundError", "output_classes"):
        assert name in text, name
    public = [M.hf_wrapper]
    for module in (transforms, tftransforms):
        public += [getattr(module, name) for name in (
            "get_transforms", "random_transform", "sigmoid", "add_alpha", "add_alpha_np",
            "get_mask", "compose", "normalise", "normalise_each", "p_sigmoid", "img_normalise")]
    for fn in public:
        # more than the signature line that every compiled function has
        lines = [line for line in (fn.__doc__ or "").splitlines()
                 if line.strip() and not line.startswith(fn.__name__ + "(")]
        assert lines, fn.__name__
