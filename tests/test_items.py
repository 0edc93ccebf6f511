"""Step-record items VornFile and VornData (vorn_kt.utils.runlog)."""

import json
import os
import warnings

import numpy as np
import pytest
from PIL import Image

from vorn_kt.utils import runlog
from vorn_kt.utils.runlog import VornData, VornFile
from vorn_kt.visualisation import chartspec

H, W = 5, 7  # unequal, so that a wrong transposition shows


@pytest.fixture
def files(workdir):
    os.makedirs("vorn_files")
    return workdir / "vorn_files"


def stretch(a):
    a = np.asarray(a, dtype=np.float64)
    return (a - a.min()) / (a.max() - a.min())


def read_png(path):
    with Image.open(path) as im:
        return im.mode, np.asarray(im)


# --- VornFile ----------------------------------------------------------------

LAYOUTS = [
    # shape, mode, PIL mode, how the array becomes height x width (x channels)
    ((3, H, W), "pt", "RGB", lambda a: a.transpose(1, 2, 0)),
    ((H, W, 3), "tf", "RGB", lambda a: a),
    ((1, H, W), "pt", "L", lambda a: a[0]),
    ((1, H, W), "tf", "L", lambda a: a[0]),
    ((H, W, 1), "pt", "L", lambda a: a[..., 0]),
    ((H, W, 1), "tf", "L", lambda a: a[..., 0]),
    ((1, H, W, 3), "tf", "RGB", lambda a: a[0]),
    ((H, W), "tf", "L", lambda a: a),
    ((H, W, 3), "other", "RGB", lambda a: a),
]


@pytest.mark.parametrize("shape, mode, pil_mode, layout", LAYOUTS,
                         ids=[f"{'x'.join(map(str, s))}-{m}" for s, m, _, _ in LAYOUTS])
def test_image_layouts_are_written_as_png(files, shape, mode, pil_mode, layout):
    rng = np.random.default_rng(0)
    pixels = rng.normal(size=shape).astype(np.float32) * 3 + 1
    original = pixels.copy()
    item = VornFile("IMAGE", "vorn_files/img.png", pixels, caption="cat: 0.9", mode=mode)

    expected = stretch(layout(original))
    assert item.pixels.shape == expected.shape == (H, W) + expected.shape[2:]
    np.testing.assert_allclose(item.pixels, expected, atol=1e-12)
    png_mode, png = read_png(files / "img.png")
    assert png_mode == pil_mode
    np.testing.assert_array_equal(png, (expected * 255).astype(np.uint8))
    np.testing.assert_array_equal(pixels, original)  # only a 4-channel image is written back


@pytest.mark.parametrize("shape, mode, to_hwc", [
    ((4, H, W), "pt", lambda a: a.transpose(1, 2, 0)),
    ((H, W, 4), "tf", lambda a: a),
    ((1, H, W, 4), "tf", lambda a: a[0]),
])
def test_four_channels_normalise_colour_and_alpha_separately_in_place(files, shape, mode, to_hwc):
    rng = np.random.default_rng(1)
    pixels = rng.uniform(-5.0, 9.0, size=shape)
    hwc = to_hwc(pixels)  # a view on the caller's array
    hwc[..., 3] = np.linspace(0.2, 0.6, H * W).reshape(H, W)
    colour = hwc[..., :3].copy()

    item = VornFile("IMAGE", "vorn_files/rgba.png", pixels, mode=mode)

    np.testing.assert_allclose(hwc[..., :3], stretch(colour), atol=1e-12)
    np.testing.assert_allclose(hwc[..., 3], np.linspace(0.0, 1.0, H * W).reshape(H, W), atol=1e-12)
    assert np.shares_memory(item.pixels, pixels)  # the caller's array holds the result
    png_mode, png = read_png(files / "rgba.png")
    assert png_mode == "RGBA" and png.shape == (H, W, 4)
    np.testing.assert_array_equal(png, (hwc * 255).astype(np.uint8))
    assert png[..., 3].min() == 0 and png[..., 3].max() == 255


def test_eight_bit_conversion_truncates(files):
    pixels = np.array([[0.0, 0.5, 0.999, 1.0, 0.0039]] * 2)
    VornFile("IMAGE", "vorn_files/t.png", pixels, mode="tf")
    assert read_png(files / "t.png")[1].tolist() == [[0, 127, 254, 255, 0]] * 2


@pytest.mark.parametrize("shape, mode", [((3, H, W), "pt"), ((H, W), "tf"), ((4, H, W), "pt")])
@pytest.mark.parametrize("naive", [False, True], ids=["normalise", "naive-normalise"])
def test_constant_image_is_written_as_zeros(files, monkeypatch, shape, mode, naive):
    if naive:  # a normaliser that divides by a zero range
        monkeypatch.setattr(runlog, "normalise", lambda a: (a - a.min()) / (a.max() - a.min()))
    pixels = np.full(shape, 0.7)
    with warnings.catch_warnings():
        # the naive normaliser warns itself; the item must not add to it
        warnings.simplefilter("ignore" if naive else "error", RuntimeWarning)
        item = VornFile("IMAGE", "vorn_files/flat.png", pixels, mode=mode)
    assert not np.isnan(item.pixels).any()
    assert np.all(item.pixels == 0)
    assert np.all(read_png(files / "flat.png")[1] == 0)


def test_file_attributes_and_wandb_image(files):
    pixels = np.arange(3 * H * W, dtype=np.float64).reshape(3, H, W)
    item = VornFile("IMAGE", "vorn_files/a.png", pixels, "cat: 0.5", 2, "pt")
    assert list(vars(item)) == ["content_type", "path", "pixels", "caption", "priority", "mode"]
    assert (item.content_type, item.path, item.caption, item.priority, item.mode) == (
        "IMAGE", "vorn_files/a.png", "cat: 0.5", 2, "pt")
    image = item.to_wandb_image()
    assert type(image).__name__ == "Image" and type(image).__module__.startswith("wandb")
    assert image._caption == "cat: 0.5"
    assert image.image.size == (W, H)


def test_defaults():
    item = VornFile("STRING")
    assert vars(item) == {"content_type": "STRING", "path": "", "pixels": None,
                          "caption": "", "priority": 1, "mode": "pt"}


@pytest.mark.parametrize("content_type", ["STRING", "NUMBER", "VEGA", "image"])
@pytest.mark.parametrize("path", [None, "", "vorn_files/x.png"])
def test_other_content_types_write_nothing(files, content_type, path):
    pixels = np.full((3, H, W), 9.0)
    item = VornFile(content_type, path, pixels)
    assert item.pixels is pixels and np.all(pixels == 9.0)
    assert item.path == (path or "")
    assert item.to_wandb_image() is None
    assert list(files.iterdir()) == []


def test_a_later_image_overwrites_and_nothing_is_deleted(files):
    (files / "keep.txt").write_text("mine")
    VornFile("IMAGE", "vorn_files/same.png", np.zeros((H, W, 3)) + np.arange(3), mode="tf")
    VornFile("IMAGE", "vorn_files/same.png", np.ones((1, H, W)) * np.arange(W), mode="pt")
    assert read_png(files / "same.png")[0] == "L"
    assert sorted(p.name for p in files.iterdir()) == ["keep.txt", "same.png"]
    assert (files / "keep.txt").read_text() == "mine"


@pytest.mark.parametrize("args, error", [
    (("IMAGE", "vorn_files/a.png", np.ones((H, W)), "", 1, "pt"), ValueError),  # 2-D channels first
    (("IMAGE", "vorn_files/noext", np.ones((3, H, W))), ValueError),  # no image extension
    (("IMAGE", "missing/a.png", np.ones((3, H, W))), FileNotFoundError),
])
def test_image_errors_propagate(files, args, error):
    with pytest.raises(error):
        VornFile(*args)


@pytest.mark.parametrize("call", [
    lambda: VornFile(),
    lambda: VornFile("IMAGE", None, None, "", 1, "pt", "extra"),
    lambda: VornFile("STRING", colour="x"),
    lambda: VornFile("STRING").to_wandb_image(1),
])
def test_file_argument_errors(call):
    with pytest.raises(TypeError):
        call()


# --- VornData ----------------------------------------------------------------

COLUMNS = ["output_class", "target_class", "logits", "probs", "entanglement",
           "orig_logits", "output_ix", "target_ix"]


def table_rows():
    """Rows of a prototype result table: eight columns and the extra cell of
    the image column, as an object array of plain values."""
    rows = []
    for t, target in enumerate(["cat", "café"]):
        for o, output in enumerate(["cat", "café"]):
            rows.append([output, target, 1.5 - o, 0.25, 1.0 if o == t else -0.5, 0.5, o, t,
                         "vorn_files/img.png"])
    return np.array(rows, dtype=object)


def test_vega_item_writes_the_data_file_and_keeps_the_chart(files):
    rows = table_rows()
    item = VornData("VEGA", "vorn_files/prototype_", COLUMNS, rows, "prototype_entanglement")
    assert list(vars(item)) == ["content_type", "columns", "rows", "path", "vega_values",
                                "data", "priority"]
    assert item.priority == 3 and item.path == "vorn_files/prototype_"
    assert item.rows == rows.tolist()
    # one record per row, in column order; the cell beyond the columns is left out
    assert [list(r) for r in item.vega_values] == [COLUMNS] * 4
    assert item.vega_values[1] == {"output_class": "café", "target_class": "cat", "logits": 0.5,
                                   "probs": 0.25, "entanglement": -0.5, "orig_logits": 0.5,
                                   "output_ix": 1, "target_ix": 0}

    text = (files / "prototype_prototype_entanglement.json").read_text(encoding="ascii")
    assert text.startswith('[{"output_class": "cat", "target_class": "cat", "logits": 1.5, ')
    assert '"caf\\u00e9"' in text and "\n" not in text
    assert json.loads(text) == item.vega_values
    assert item.data == chartspec.entanglement_chart(item.vega_values)
    assert '"data": {"values": ' + text + '}, ' in item.data  # the file is the chart's values
    assert item.to_wandb() is None


@pytest.mark.parametrize("preset, function", [
    ("entanglement_matrix", chartspec.entanglement_matrix),
    ("prototype_entanglement", chartspec.entanglement_chart),
])
def test_chart_presets(files, preset, function):
    item = VornData("VEGA", "vorn_files/p_", COLUMNS, table_rows(), preset, 5)
    assert item.data == function(item.vega_values)
    assert item.priority == 5
    text = (files / f"p_{preset}.json").read_text()
    assert '"values": ' + text + '}' in item.data


def test_graph_preset_changes_the_records_after_the_file_was_written(files):
    item = VornData("VEGA", "vorn_files/p_", COLUMNS, table_rows(), "entanglement_graph")
    written = json.loads((files / "p_entanglement_graph.json").read_text())
    assert len(written) == 4 and written[0]["target_class"] == "cat"
    assert len(item.vega_values) == 5
    assert item.vega_values[0]["target_class"] == "" and item.vega_values[1]["target_class"] == "cat"
    assert item.vega_values[-1] == dict.fromkeys(COLUMNS)
    assert json.loads(item.data) == item.vega_values


def test_vega_item_without_rows_of_records(files):
    item = VornData("VEGA", None, None, np.empty((0, 3)), "prototype_entanglement")
    assert item.path == "" and item.rows == [] and item.vega_values == []
    assert (files.parent / "prototype_entanglement.json").read_text() == "[]"
    assert '"data": {"values": []}' in item.data


@pytest.mark.parametrize("kwargs, error", [
    ({"rows": None}, TypeError),
    ({"vega_preset": None}, TypeError),
    ({"columns": None}, TypeError),
    ({"vega_preset": "bar_chart"}, ValueError),
])
def test_vega_item_errors_write_no_file(files, kwargs, error):
    args = {"content_type": "VEGA", "path": "vorn_files/p_", "columns": COLUMNS,
            "rows": table_rows(), "vega_preset": "prototype_entanglement", **kwargs}
    with pytest.raises(error):
        VornData(**args)
    assert list(files.iterdir()) == []


def test_records_json_cannot_hold_leave_an_existing_file_whole(files):
    target = files / "p_prototype_entanglement.json"
    target.write_text('[{"kept": 1}]')
    rows = np.array([["cat", np.int64(3)]], dtype=object)
    with pytest.raises(TypeError, match="int64"):
        VornData("VEGA", "vorn_files/p_", ["target_class", "output_ix"], rows,
                 "prototype_entanglement")
    assert target.read_text() == '[{"kept": 1}]'


def test_wandb_table_item(files):
    rows = np.array([["cat", 0.5, 1], ["dog", 0.25, 2]], dtype=object)
    item = VornData("WANDB_TABLE", "vorn_files/prototype_", ["class", "p", "n"], rows)
    assert vars(item) == {"content_type": "WANDB_TABLE", "columns": ["class", "p", "n"],
                          "rows": [["cat", 0.5, 1], ["dog", 0.25, 2]],
                          "path": "vorn_files/prototype_", "priority": 3}
    table = item.to_wandb()
    assert type(table).__name__ == "Table" and type(table).__module__.startswith("wandb")
    assert table.columns == ["class", "p", "n"]
    assert [list(r) for r in table.data] == [["cat", 0.5, 1], ["dog", 0.25, 2]]
    assert list(files.iterdir()) == []


@pytest.mark.parametrize("content_type, columns, rows", [
    ("WANDB_TABLE", ["a"], None),
    ("WANDB_TABLE", None, np.ones((1, 1))),
    ("STRING", None, None),
])
def test_to_wandb_without_columns_or_rows_is_none(content_type, columns, rows):
    item = VornData(content_type, columns=columns, rows=rows)
    assert item.to_wandb() is None
    assert not hasattr(item, "data") and not hasattr(item, "vega_values")


def test_preset_on_another_content_type_is_ignored(files):
    item = VornData("WANDB_TABLE", "vorn_files/p_", ["a"], np.ones((1, 1)), "prototype_entanglement")
    assert not hasattr(item, "data") and not hasattr(item, "vega_values")
    assert list(files.iterdir()) == []


@pytest.mark.parametrize("args", [(None, None), ("entity", "project"), (1, [2])])
def test_to_st_does_nothing(args):
    item = VornData("STRING")
    assert item.to_st(*args) is None
    assert item.to_st(entity=args[0], project=args[1]) is None


@pytest.mark.parametrize("call", [
    lambda: VornData(),
    lambda: VornData("STRING", None, None, None, None, 3, "extra"),
    lambda: VornData("STRING", preset="x"),
    lambda: VornData("STRING").to_st("entity"),
    lambda: VornData("STRING").to_wandb(1),
])
def test_data_argument_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("kind", ["png", "json"])
def test_files_are_moved_into_place_whole(files, monkeypatch, kind):
    """A reader polling vorn_files/ sees the old file or the new one: each file
    is written under a temporary name in the same folder and then moved."""
    name = "p_prototype_entanglement.json" if kind == "json" else "p.png"
    (files / name).write_bytes(b"old")
    moves = []
    real_replace = os.replace

    def spy(source, target):
        moves.append((source, target, open(source, "rb").read()))
        return real_replace(source, target)

    monkeypatch.setattr(os, "replace", spy)
    if kind == "json":
        VornData("VEGA", "vorn_files/p_", COLUMNS, table_rows(), "prototype_entanglement")
    else:
        VornFile("IMAGE", "vorn_files/p.png", np.random.rand(3, H, W))
    ((source, target, written),) = moves
    assert target == f"vorn_files/{name}"
    assert os.path.dirname(source) == "vorn_files" and source != target
    assert written == (files / name).read_bytes() != b"old"
    assert [p.name for p in files.iterdir()] == [name]


def test_failed_image_write_leaves_the_old_file(files, monkeypatch):
    (files / "p.png").write_bytes(b"old")

    class TornImage:
        def save(self, path):
            with open(path, "wb") as f:
                f.write(b"\x89PNG half")
            raise OSError("No space left on device")

    class FakeImage:
        @staticmethod
        def fromarray(array):
            return TornImage()

    monkeypatch.setattr(runlog, "Image", FakeImage)
    with pytest.raises(OSError, match="No space left"):
        VornFile("IMAGE", "vorn_files/p.png", np.random.rand(3, H, W))
    assert [p.name for p in files.iterdir()] == ["p.png"]
    assert (files / "p.png").read_bytes() == b"old"


@pytest.mark.parametrize("kind", ["png", "json"])
def test_a_failed_write_names_the_file_not_its_temporary(files, monkeypatch, kind):
    def refuse(source, target):
        raise PermissionError(13, "Permission denied", source, None, target)

    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(PermissionError) as failed:
        if kind == "json":
            VornData("VEGA", "vorn_files/p_", COLUMNS, table_rows(), "prototype_entanglement")
        else:
            VornFile("IMAGE", "vorn_files/p.png", np.random.rand(3, H, W))
    name = "vorn_files/p_prototype_entanglement.json" if kind == "json" else "vorn_files/p.png"
    assert str(failed.value) == f"[Errno 13] Permission denied: '{name}'"
    assert list(files.iterdir()) == []
