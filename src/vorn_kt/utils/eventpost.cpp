// VornLogger: client of the events web service (placeholder until built).
#include "vorn_kt/support.hpp"

namespace py = pybind11;

PYBIND11_MODULE(eventpost, m) { vorn::make_class(m, "VornLogger"); }
