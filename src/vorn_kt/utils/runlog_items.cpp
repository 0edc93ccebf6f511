// VornFile and VornData: the items of a step record (placeholder until built).
#include "vorn_kt/support.hpp"

namespace py = pybind11;

void register_items(py::module_ &m) {
    vorn::make_class(m, "VornFile");
    vorn::make_class(m, "VornData");
}
