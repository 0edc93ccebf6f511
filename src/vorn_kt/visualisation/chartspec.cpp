// Vega-Lite chart specifications of class entanglement (placeholder until built).
#include "vorn_kt/support.hpp"

namespace py = pybind11;

PYBIND11_MODULE(chartspec, m) {
    m.attr("json") = vorn::imp("json");
    for (const char *name : {"entanglement_chart", "entanglement_matrix",
                             "entanglement_chart_and_matrix", "entanglement_graph"}) {
        m.def(name, [](py::args, py::kwargs) -> py::object {
            throw py::value_error("not built yet");
        });
    }
}
