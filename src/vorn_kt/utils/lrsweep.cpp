// LRSweep: a per-image learning-rate range search run inside the first steps
// of a generator run.
//
// While the search is on, the image's rate grows geometrically from min_lr to
// max_lr, one constant rate per window of steps. Each window is judged by the
// largest loss recorded in it; the best window's rate and a snapshot of the
// image are kept. When the last window has been judged (or, if asked, when the
// loss diverges after step 100) the image goes back to the best snapshot and
// the best rate is handed back to the caller. After that the object is inert.
//
// The same class serves both back-ends: `mode` "tf" selects TensorFlow
// operations, any other value PyTorch ones. Every value lives on the instance
// as an ordinary Python attribute and all arithmetic is Python arithmetic on
// those objects, so a caller sees the same numbers and types a pure Python
// class would produce.
#include "vorn_kt/support.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Python's binary operators that pybind11 does not spell as C++ operators.
py::object binop(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
py::object py_mod(py::handle a, py::handle b) { return binop(PyNumber_Remainder(a.ptr(), b.ptr())); }
py::object py_floordiv(py::handle a, py::handle b) {
    return binop(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
py::object py_pow(py::handle a, py::handle b) {
    return binop(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}
py::object py_neg(py::handle a) { return binop(PyNumber_Negative(a.ptr())); }

bool is_tf(py::handle self) { return py::object(self.attr("mode")).equal(py::str("tf")); }

// The module this class lives in (for `np`, bound at load).
py::module_ this_module() { return vorn::imp("vorn_kt.utils.lrsweep"); }

// TensorFlow, imported when a sweep in mode "tf" first needs it: the PyTorch
// road never loads it.
py::module_ tf() { return vorn::imp("tensorflow"); }

// `lrsweep.tf` still names the tensorflow package, loaded on first access.
py::object module_getattr(py::str name) {
    if (name.equal(py::str("tf"))) return tf();
    PyErr_SetObject(PyExc_AttributeError,
                    py::str("module 'vorn_kt.utils.lrsweep' has no attribute {!r}")
                        .format(name)
                        .ptr());
    throw py::error_already_set();
}

void init(py::object self, py::object input, py::object min_lr, py::object max_lr,
          py::object num_windows, py::object num_steps, py::object stop_lr_early,
          py::object mode, py::object class_name) {
    self.attr("best_input") = input;
    self.attr("min_lr") = min_lr;
    self.attr("max_lr") = max_lr;
    self.attr("num_windows") = num_windows;
    self.attr("lr_window") = py_floordiv(num_steps, num_windows);
    self.attr("best_loss") = py::float_(999999999.0);
    self.attr("best_lr") = min_lr;
    self.attr("lr_losses") = py::list();
    self.attr("mult") = py_pow(max_lr / min_lr, py::int_(1) / num_windows);
    self.attr("lr") = min_lr;
    self.attr("stop_lr_early") = stop_lr_early;
    self.attr("mode") = mode;
    self.attr("class_name") = class_name;
    self.attr("find_lr") = py::bool_(true);
}

py::tuple update(py::object self, py::object i, py::object lr, py::object input,
                 py::object losses) {
    if (!vorn::truthy(self.attr("find_lr"))) return py::make_tuple(lr, input);

    py::module_ m = this_module();
    const bool tf_mode = is_tf(self);
    py::object loss0 = losses[py::int_(0)];
    // One number per step, moved to the host.
    py::object step_loss = tf_mode ? tf().attr("reduce_mean")(loss0).attr("numpy")()
                                   : loss0.attr("mean")().attr("item")();
    py::list lr_losses = self.attr("lr_losses");
    lr_losses.append(step_loss);

    py::object lr_window = self.attr("lr_window");
    if (vorn::truthy(py_mod(i, lr_window))) return py::make_tuple(lr, input);

    // The window ends here: judge it by its largest loss.
    py::object np = m.attr("np");
    py::object recent = lr_losses[py::slice(py_neg(lr_window), py::none(), py::none())];
    py::object max_loss = np.attr("max")(recent);
    py::object best_loss = self.attr("best_loss");
    if (max_loss < best_loss || i.equal(py::int_(0))) {
        self.attr("best_loss") = max_loss;
        self.attr("best_input") = tf_mode ? tf().attr("identity")(input)
                                          : input.attr("clone")().attr("detach")();
        self.attr("best_lr") = lr;
    }
    // One multiplication per window: this is the rate of the next window.
    lr = lr * py::object(self.attr("mult"));

    best_loss = self.attr("best_loss");
    const bool diverging =
        np.attr("abs")(max_loss - best_loss) > np.attr("abs")(best_loss) * py::int_(4) &&
        max_loss > best_loss && vorn::truthy(self.attr("stop_lr_early"));

    py::object last_step = lr_window * py::object(self.attr("num_windows"));
    if (i >= last_step || (diverging && i > py::int_(100))) {
        py::object best_lr = self.attr("best_lr");
        vorn::print(vorn::fmt("Setting lr for {} to {}", self.attr("class_name"), best_lr));
        if (tf_mode) {
            input.attr("assign")(self.attr("best_input"));
        } else {
            input.attr("data") = self.attr("best_input").attr("data");
        }
        self.attr("find_lr") = py::bool_(false);
        return py::make_tuple(best_lr, input);
    }
    return py::make_tuple(lr, input);
}

}  // namespace

PYBIND11_MODULE(lrsweep, m) {
    m.doc() =
        "The learning-rate search of a generator run.\n"
        "\n"
        "Used with the settings `find_lr_steps`, `min_lr`, `max_lr`, `num_lr_windows`\n"
        "and `stop_lr_early`: `LRSweep` raises an image's learning rate geometrically\n"
        "from min_lr to max_lr, one rate per window of the first steps, keeps the\n"
        "rate and image of the window whose largest loss is lowest, and hands that\n"
        "rate back to the run; for PyTorch and TensorFlow alike.";
    m.attr("np") = vorn::imp("numpy");
    m.def("__getattr__", &module_getattr);

    py::object cls = vorn::make_class(m, "LRSweep");
    vorn::def_init(cls, &init, py::arg("input"), py::arg("min_lr"), py::arg("max_lr"),
                   py::arg("num_windows"), py::arg("num_steps"), py::arg("stop_lr_early"),
                   py::arg("mode"), py::arg("class_name"));
    vorn::def_method(cls, "update", &update, py::arg("i"), py::arg("lr"), py::arg("input"),
                     py::arg("losses"));
}
