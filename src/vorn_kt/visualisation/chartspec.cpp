// Vega-Lite (version 5) chart specifications of class entanglement.
//
// Every function builds its specification as Python objects and serialises it
// with the standard `json` module's default options, so the text is exactly
// what `json.dumps` gives (", " and ": " separators, insertion order,
// non-ASCII escaped, Python's float form). The records are embedded as the
// very list the caller passed in.
#include "vorn_kt/support.hpp"

#include <initializer_list>
#include <utility>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char *const SCHEMA = "https://vega.github.io/schema/vega-lite/v5.json";
const char *const TITLE = "Prototype Entanglement";

using Members = std::initializer_list<std::pair<const char *, py::object>>;

// A dict with the given members, in the given order.
py::dict obj(Members members) {
    py::dict d;
    for (const auto &member : members) d[member.first] = member.second;
    return d;
}

py::list arr(std::initializer_list<py::object> items) {
    py::list l;
    for (const auto &item : items) l.append(item);
    return l;
}

py::str s(const char *text) { return py::str(text); }

// {"field": field, "type": type}
py::dict field(const char *name, const char *type) {
    return obj({{"field", s(name)}, {"type", s(type)}});
}

py::object dumps(py::handle spec) { return vorn::imp("json").attr("dumps")(spec); }

// The tooltip shared by the ticks and the heat map's cells.
py::list tooltip() {
    return arr({field("target_class", "nominal"), field("output_class", "nominal"),
                field("entanglement", "quantitative")});
}

py::dict tick_encoding() {
    return obj({{"x", field("target_class", "nominal")},
                {"y", field("entanglement", "quantitative")},
                {"color", field("output_class", "nominal")},
                {"tooltip", tooltip()}});
}

// The heat map's rows and columns.
py::dict matrix_encoding() {
    return obj({{"y", field("output_class", "nominal")},
                {"x", field("target_class", "nominal")}});
}

// The fill of the heat map's cells.
py::dict rect_color() {
    return obj({{"scale", obj({{"domainMid", py::int_(0)}, {"scheme", s("viridis")}})},
                {"field", s("entanglement")},
                {"type", s("quantitative")},
                {"title", s("Entanglement")},
                {"legend", obj({{"direction", s("vertical")}})}});
}

// The value written in each cell: black above 0, white elsewhere.
py::dict text_layer() {
    py::dict text = obj({{"field", s("entanglement")},
                         {"type", s("quantitative")},
                         {"format", s(".1f")}});
    py::dict color =
        obj({{"condition",
              obj({{"test", s("datum['entanglement'] > 0")}, {"value", s("black")}})},
             {"value", s("white")}});
    return obj({{"mark", s("text")}, {"encoding", obj({{"text", text}, {"color", color}})}});
}

py::dict axis_config() {
    return obj({{"grid", py::bool_(true)}, {"tickBand", s("extent")}});
}

py::dict text_config() { return obj({{"fontSize", py::int_(8)}}); }

py::dict tick_config() { return obj({{"thickness", py::int_(2)}}); }

py::dict header(const py::object &values) {
    return obj({{"$schema", s(SCHEMA)},
                {"title", s(TITLE)},
                {"data", obj({{"values", values}})}});
}

py::object entanglement_chart(py::object values) {
    py::dict spec = header(values);
    spec["config"] = obj({{"tick", tick_config()}});
    spec["mark"] = s("tick");
    spec["encoding"] = tick_encoding();
    return dumps(spec);
}

py::object entanglement_matrix(py::object values) {
    py::dict spec = header(values);
    spec["encoding"] = matrix_encoding();
    py::dict rect = obj({{"mark", s("rect")}, {"encoding", obj({{"color", rect_color()}})}});
    spec["layer"] = arr({rect, text_layer()});
    spec["config"] = obj({{"axis", axis_config()}, {"text", text_config()}});
    return dumps(spec);
}

py::object entanglement_chart_and_matrix(py::object values) {
    py::dict spec = header(values);
    spec["config"] = obj({{"tick", tick_config()}, {"axis", axis_config()}, {"text", text_config()}});
    py::dict ticks = obj({{"mark", s("tick")}, {"encoding", tick_encoding()}});
    py::dict rect = obj({{"mark", s("rect")},
                         {"encoding", obj({{"tooltip", tooltip()}, {"color", rect_color()}})}});
    py::dict matrix = obj({{"encoding", matrix_encoding()}, {"layer", arr({rect, text_layer()})}});
    spec["concat"] = arr({ticks, matrix});
    return dumps(spec);
}

// Prepares the records for a graph view, in place: a record whose target and
// output class are the same gets an empty target class (so it is no edge),
// and a root record with the first record's keys, all null, is appended.
py::object entanglement_graph(py::object vega_json) {
    for (py::handle record : vega_json) {
        py::object target = record[py::str("target_class")];
        py::object output = record[py::str("output_class")];
        if (target.equal(output)) record[py::str("target_class")] = py::str("");
    }
    py::object first = vega_json[py::int_(0)];
    py::object root = py::dict().attr("fromkeys")(first);
    vega_json.attr("append")(root);
    return dumps(vega_json);
}

}  // namespace

PYBIND11_MODULE(chartspec, m) {
    m.doc() =
        "Vega-Lite (version 5) chart specifications of class entanglement.\n"
        "\n"
        "Each function returns JSON text, which the run logger attaches to its\n"
        "records: `entanglement_chart` (ticks of entanglement per target class),\n"
        "`entanglement_matrix` (a heat map of output class against target class),\n"
        "`entanglement_chart_and_matrix` (both side by side), and\n"
        "`entanglement_graph` (the entanglement records prepared for a graph view).";
    m.attr("json") = vorn::imp("json");
    m.def("entanglement_chart", &entanglement_chart, py::arg("values"),
          "The Vega-Lite tick chart of entanglement per target class, coloured by output "
          "class, as JSON text, with `values` (records holding \"target_class\", "
          "\"output_class\" and \"entanglement\") as its data.");
    m.def("entanglement_matrix", &entanglement_matrix, py::arg("values"),
          "The Vega-Lite heat map of entanglement, output class against target class, as "
          "JSON text, with `values` (records holding \"target_class\", \"output_class\" and "
          "\"entanglement\") as its data.");
    m.def("entanglement_chart_and_matrix", &entanglement_chart_and_matrix, py::arg("values"),
          "The tick chart and the heat map of `values` side by side, as one Vega-Lite JSON "
          "text.");
    m.def("entanglement_graph", &entanglement_graph, py::arg("vega_json"),
          "The records `vega_json` prepared for a graph view, as JSON text. The list is "
          "changed in place: a record whose target and output class are equal gets the "
          "target class \"\", and a record with the first record's keys, all null, is "
          "appended.");
}
