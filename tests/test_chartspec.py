"""Chart specifications of class entanglement (vorn_kt.visualisation.chartspec)."""

import importlib.util
import json
import pathlib

import numpy as np
import pytest

from vorn_kt.visualisation import chartspec

SCHEMA = '"$schema": "https://vega.github.io/schema/vega-lite/v5.json", '
TITLE = '"title": "Prototype Entanglement", '

# The two records of the literal cases: a non-ASCII label, a whole float, a
# fraction and an integer, and a key of the records' own beyond the three the
# charts use.
RECORDS_TEXT = (
    '[{"target_class": "caf\\u00e9", "output_class": "dog", "entanglement": 1.0, "output_ix": 3}, '
    '{"target_class": "dog", "output_class": "dog", "entanglement": 0.25, "output_ix": 0}]'
)

TOOLTIP = (
    '[{"field": "target_class", "type": "nominal"}, '
    '{"field": "output_class", "type": "nominal"}, '
    '{"field": "entanglement", "type": "quantitative"}]'
)
TICK_ENCODING = (
    '{"x": {"field": "target_class", "type": "nominal"}, '
    '"y": {"field": "entanglement", "type": "quantitative"}, '
    '"color": {"field": "output_class", "type": "nominal"}, '
    '"tooltip": ' + TOOLTIP + '}'
)
MATRIX_ENCODING = (
    '{"y": {"field": "output_class", "type": "nominal"}, '
    '"x": {"field": "target_class", "type": "nominal"}}'
)
RECT_COLOR = (
    '{"scale": {"domainMid": 0, "scheme": "viridis"}, "field": "entanglement", '
    '"type": "quantitative", "title": "Entanglement", "legend": {"direction": "vertical"}}'
)
TEXT_LAYER = (
    '{"mark": "text", "encoding": {'
    '"text": {"field": "entanglement", "type": "quantitative", "format": ".1f"}, '
    '"color": {"condition": {"test": "datum[\'entanglement\'] > 0", "value": "black"}, '
    '"value": "white"}}}'
)


def expected_chart(values_text):
    return ('{' + SCHEMA + TITLE + '"data": {"values": ' + values_text + '}, '
            '"config": {"tick": {"thickness": 2}}, '
            '"mark": "tick", "encoding": ' + TICK_ENCODING + '}')


def expected_matrix(values_text):
    return ('{' + SCHEMA + TITLE + '"data": {"values": ' + values_text + '}, '
            '"encoding": ' + MATRIX_ENCODING + ', '
            '"layer": [{"mark": "rect", "encoding": {"color": ' + RECT_COLOR + '}}, '
            + TEXT_LAYER + '], '
            '"config": {"axis": {"grid": true, "tickBand": "extent"}, "text": {"fontSize": 8}}}')


def expected_chart_and_matrix(values_text):
    return ('{' + SCHEMA + TITLE + '"data": {"values": ' + values_text + '}, '
            '"config": {"tick": {"thickness": 2}, '
            '"axis": {"grid": true, "tickBand": "extent"}, "text": {"fontSize": 8}}, '
            '"concat": [{"mark": "tick", "encoding": ' + TICK_ENCODING + '}, '
            '{"encoding": ' + MATRIX_ENCODING + ', '
            '"layer": [{"mark": "rect", "encoding": {"tooltip": ' + TOOLTIP + ', '
            '"color": ' + RECT_COLOR + '}}, ' + TEXT_LAYER + ']}]}')


CHARTS = {
    "entanglement_chart": expected_chart,
    "entanglement_matrix": expected_matrix,
    "entanglement_chart_and_matrix": expected_chart_and_matrix,
}


def records():
    return [
        {"target_class": "café", "output_class": "dog", "entanglement": 1.0, "output_ix": 3},
        {"target_class": "dog", "output_class": "dog", "entanglement": 0.25, "output_ix": 0},
    ]


def logger_records():
    """Records as the run logger makes them (the result table's columns)."""
    out = []
    for t, target in enumerate(["cat", "dog"]):
        for o, output in enumerate(["cat", "dog", "emu"]):
            out.append({"output_class": output, "target_class": target,
                        "logits": 2.5 - o, "probs": 0.3, "entanglement": 1.0 if o == t else -0.125,
                        "orig_logits": 0.5, "output_ix": o, "target_ix": t})
    return out


@pytest.mark.parametrize("name", sorted(CHARTS))
@pytest.mark.parametrize("values, values_text", [(records(), RECORDS_TEXT), ([], "[]")],
                         ids=["two-records", "empty"])
def test_chart_text_is_exact(name, values, values_text):
    text = getattr(chartspec, name)(values)
    assert text == CHARTS[name](values_text)
    assert text.isascii()
    assert values == (records() if values else [])  # the charts only read the records


@pytest.mark.parametrize("value, text", [
    (1.0, "1.0"), (0.25, "0.25"), (3, "3"), (-0.0, "-0.0"), (1e-05, "1e-05"),
    (0.0001, "0.0001"), (1e16, "1e+16"), (123456789012345.6, "123456789012345.6"),
    (float("nan"), "NaN"), (float("inf"), "Infinity"), (float("-inf"), "-Infinity"),
    (True, "true"), (None, "null"), (np.float64(0.1), "0.1"),
    ('quote " back \\ nl \n', '"quote \\" back \\\\ nl \\n"'),
    ("😀", '"\\ud83d\\ude00"'),
])
def test_values_are_written_as_python_json_writes_them(value, text):
    spec = chartspec.entanglement_chart([{"entanglement": value}])
    assert '"data": {"values": [{"entanglement": ' + text + '}]}' in spec


def test_values_json_cannot_hold_raise_type_error():
    with pytest.raises(TypeError, match="int64"):
        chartspec.entanglement_matrix([{"entanglement": np.int64(1)}])


@pytest.mark.parametrize("call", [
    lambda f: f(),
    lambda f: f([], []),
    lambda f: f(records=[]),
])
@pytest.mark.parametrize("name", sorted(CHARTS) + ["entanglement_graph"])
def test_wrong_arguments_raise_type_error(name, call):
    with pytest.raises(TypeError):
        call(getattr(chartspec, name))


def test_keyword_arguments():
    assert chartspec.entanglement_chart(values=[]) == chartspec.entanglement_chart([])
    assert chartspec.entanglement_graph(vega_json=[{"target_class": "a", "output_class": "b"}]) == (
        '[{"target_class": "a", "output_class": "b"}, {"target_class": null, "output_class": null}]')


def test_module_binds_json_and_the_four_functions():
    public = sorted(n for n in vars(chartspec) if not n.startswith("_"))
    assert public == ["entanglement_chart", "entanglement_chart_and_matrix",
                      "entanglement_graph", "entanglement_matrix", "json"]


# --- the graph array --------------------------------------------------------

def test_graph_blanks_self_pairs_and_appends_a_root_record_in_place():
    values = records()
    first, second = values
    text = chartspec.entanglement_graph(values)
    assert text == (
        '[{"target_class": "caf\\u00e9", "output_class": "dog", "entanglement": 1.0, "output_ix": 3}, '
        '{"target_class": "", "output_class": "dog", "entanglement": 0.25, "output_ix": 0}, '
        '{"target_class": null, "output_class": null, "entanglement": null, "output_ix": null}]')
    # the caller's list and records were changed, not copies
    assert len(values) == 3 and values[0] is first and values[1] is second
    assert second["target_class"] == ""
    assert values[2] == dict.fromkeys(first)


def test_graph_root_takes_the_first_records_keys_in_its_order():
    values = [{"output_class": "b", "x": 1, "target_class": "a"},
              {"target_class": "c", "output_class": "d", "extra": 2}]
    chartspec.entanglement_graph(values)
    assert list(values[-1]) == ["output_class", "x", "target_class"]
    assert set(values[-1].values()) == {None}


def test_graph_twice_blanks_the_first_root_record_too():
    values = [{"target_class": "a", "output_class": "b"}]
    chartspec.entanglement_graph(values)
    text = chartspec.entanglement_graph(values)
    assert values == [{"target_class": "a", "output_class": "b"},
                      {"target_class": "", "output_class": None},
                      {"target_class": None, "output_class": None}]
    assert json.loads(text) == values


def test_graph_of_empty_list_raises_index_error_and_leaves_it_unchanged():
    values = []
    with pytest.raises(IndexError):
        chartspec.entanglement_graph(values)
    assert values == []


def test_graph_missing_key_raises_key_error_after_changing_earlier_records():
    values = [{"target_class": "a", "output_class": "a"}, {"target_class": "b"}]
    with pytest.raises(KeyError, match="output_class"):
        chartspec.entanglement_graph(values)
    assert values == [{"target_class": "", "output_class": "a"}, {"target_class": "b"}]


# --- Vega-Lite: the schema and rendering ------------------------------------

def _vegalite_v5_schema():
    """The Vega-Lite v5 JSON schema that altair 5 ships, read from its
    package folder without importing altair."""
    spec = importlib.util.find_spec("altair")
    if spec is None or not spec.submodule_search_locations:
        return None
    for folder in spec.submodule_search_locations:
        path = pathlib.Path(folder, "vegalite", "v5", "schema", "vega-lite-schema.json")
        if path.is_file():
            return json.loads(path.read_text(encoding="utf-8"))
    return None


@pytest.fixture(scope="module")
def vegalite_validator():
    schema = _vegalite_v5_schema()
    if schema is None:
        pytest.skip("the Vega-Lite v5 JSON schema (shipped by altair<6) is not installed")
    import jsonschema
    return jsonschema.Draft7Validator(schema)


@pytest.mark.parametrize("name", sorted(CHARTS))
@pytest.mark.parametrize("values", [logger_records(), []], ids=["records", "empty"])
def test_charts_validate_against_vegalite_v5_schema(vegalite_validator, name, values):
    spec = json.loads(getattr(chartspec, name)(values))
    errors = [e.message for e in vegalite_validator.iter_errors(spec)]
    assert errors == []


def test_schema_check_catches_a_broken_spec(vegalite_validator):
    spec = json.loads(chartspec.entanglement_chart(logger_records()))
    spec["mark"] = "tickk"
    assert not vegalite_validator.is_valid(spec)


@pytest.fixture(scope="module")
def vl_convert():
    return pytest.importorskip("vl_convert")


def test_tick_chart_renders_offline(vl_convert):
    spec = chartspec.entanglement_chart(logger_records())
    svg = vl_convert.vegalite_to_svg(spec)
    assert svg.startswith("<svg") and "Prototype Entanglement" in svg
    png = vl_convert.vegalite_to_png(spec)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"


def _cell_texts(node, out):
    """(text, fill) of the heat map's value labels in a rendered scene graph."""
    if isinstance(node, dict):
        if node.get("marktype") == "text":
            out.extend((item.get("text"), item.get("fill")) for item in node.get("items", [])
                       if item.get("fill") in ("black", "white"))
        for child in node.values():
            _cell_texts(child, out)
    elif isinstance(node, list):
        for child in node:
            _cell_texts(child, out)
    return out


@pytest.mark.parametrize("name", ["entanglement_matrix", "entanglement_chart_and_matrix"])
def test_heat_map_labels_black_above_zero_else_white(vl_convert, name):
    values = [{"target_class": t, "output_class": "x", "entanglement": e}
              for t, e in [("a", 0.01), ("b", 0.0), ("c", -0.5), ("d", 0.75)]]
    scene = vl_convert.vegalite_to_scenegraph(getattr(chartspec, name)(values))
    fills = [fill for _, fill in _cell_texts(scene, [])]
    assert fills == ["black", "white", "white", "black"]
    texts = [text for text, _ in _cell_texts(scene, [])]
    assert texts[0] == "0.0" and texts[3] == "0.8"  # one decimal
