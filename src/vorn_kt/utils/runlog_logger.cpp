// Logger: the run logger (placeholder until it is built).
#include "vorn_kt/support.hpp"

namespace py = pybind11;

void register_logger(py::module_ &m) { vorn::make_class(m, "Logger"); }
