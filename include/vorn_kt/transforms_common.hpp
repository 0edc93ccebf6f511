// Pieces shared by the two transforms modules (torch and TensorFlow), which
// differ only in the tensor library and the channel axis.
#pragma once

#include "vorn_kt/support.hpp"

#include <functional>
#include <utility>

namespace vorn::transforms_common {

// x[:, :-1] (channels first) or x[..., :-1] (channels last): the colour
// channels; x[:, -1:] / x[..., -1:]: the alpha channel as an axis of length 1.
inline py::tuple channel_index(bool channels_last, bool alpha) {
    py::slice sel = alpha ? py::slice(py::int_(-1), py::none(), py::none())
                          : py::slice(py::none(), py::int_(-1), py::none());
    if (channels_last) return py::make_tuple(py::ellipsis(), sel);
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), sel);
}

// colour * alpha + background * (1 - alpha), where alpha is the last channel
// of x mapped to [0, 1]: by `logistic` when `sigmoid` is true, else by
// `clip(alpha, 0, 1)`.
inline py::object composite(py::object x, py::object bgd, py::object sigmoid,
                            py::object logistic, py::object clip, bool channels_last) {
    py::object alpha = x[channel_index(channels_last, true)];
    alpha = truthy(sigmoid) ? logistic(alpha) : clip(alpha, 0, 1);
    py::object colour = x[channel_index(channels_last, false)];
    return colour * alpha + bgd * (py::int_(1) - alpha);
}

// Composites a numpy batch whose last channel is alpha over one background of
// uniform noise in [0, max(x)), shared by every image of the batch.
inline py::object add_alpha_np(py::object x, py::object sigmoid, bool channels_last) {
    py::module_ np = imp("numpy");
    py::tuple shape = x.attr("shape");
    py::list size;
    size.append(py::int_(1));
    if (channels_last) {
        size.append(shape[1]);
        size.append(shape[2]);
        size.append(py::object(shape[3]) - py::int_(1));
    } else {
        size.append(py::object(shape[1]) - py::int_(1));
        size.append(shape[2]);
        size.append(shape[3]);
    }
    py::object bgd = np.attr("random").attr("uniform")(py::int_(0), np.attr("max")(x), size)
                         .attr("astype")(x.attr("dtype"));
    py::object logistic = function(
        "logistic", [](py::object a) {
            return py::int_(1) / (py::int_(1) + imp("numpy").attr("exp")(-a));
        });
    return composite(x, bgd, sigmoid, logistic, np.attr("clip"), channels_last);
}

// The function that applies `transforms` in order, each to the previous
// result. The iterable is kept by reference and walked anew at every call.
inline py::object compose(const std::string &module_name, py::object transforms) {
    return closure(
        module_name, "compose.<locals>.inner",
        [transforms](py::object x) {
            for (py::handle t : transforms) x = t(x);
            return x;
        },
        py::arg("x"));
}

// The head of an augmentation list, always a new list: the alpha compositing
// first (when `alpha` is true), then the preprocessing: a list's entries are
// copied one by one (the caller's list is never the result, so appending to
// the result leaves it alone), anything else but None is one entry.
inline py::list augmentation_head(py::object preprocessing, py::object alpha,
                                  const std::function<py::object()> &make_add_alpha) {
    py::list entries;
    if (truthy(alpha)) entries.append(make_add_alpha());
    if (PyList_CheckExact(preprocessing.ptr())) {
        for (py::handle e : preprocessing) entries.append(e);
    } else if (!preprocessing.is_none()) {
        entries.append(preprocessing);
    }
    return entries;
}

// The two sides of the centre-weighted mask: (height, width) for two
// entries, else the largest entry for both (a square mask).
inline std::pair<py::object, py::object> mask_sides(py::handle dims) {
    py::list sides = builtins().attr("list")(dims);
    if (py::len(sides) == 2) return {sides[0], sides[1]};
    py::object side = builtins().attr("max")(sides);
    return {side, side};
}

// Python's `a == b`, as the objects' own comparison gives it (for tensors an
// elementwise result).
inline py::object equals(py::handle a, py::handle b) {
    PyObject *eq = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (eq == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(eq);
}

// `level == name`, tested for truth.
inline bool level_is(py::handle level, const char *name) {
    return truthy(equals(level, py::str(name)));
}

// The functions both modules define alike, for a tensor library `lib`
// ("torch" or "tensorflow") and the channel layout of its batches.
struct Backend {
    const char *module;  // the module's dotted name, for naming its closures
    const char *lib;
    bool channels_last;
};

inline void def_sigmoid(py::module_ &m, const Backend &b) {
    const char *lib = b.lib;
    m.def(
        "sigmoid", [lib](py::object x) { return imp(lib).attr("sigmoid")(x); }, py::arg("x"));
}

inline void def_add_alpha_np(py::module_ &m, const Backend &b) {
    bool channels_last = b.channels_last;
    m.def(
        "add_alpha_np",
        [channels_last](py::object x, py::object sigmoid) {
            return add_alpha_np(x, sigmoid, channels_last);
        },
        py::arg("x"), py::arg("sigmoid") = false);
}

inline void def_compose(py::module_ &m, const Backend &b) {
    std::string module = b.module;
    m.def(
        "compose", [module](py::object transforms) { return compose(module, transforms); },
        py::arg("transforms"));
}

// 1 / (1 + exp(-c * x)): the logistic function of c * x
inline void def_p_sigmoid(py::module_ &m, const Backend &b) {
    const char *lib = b.lib;
    m.def(
        "p_sigmoid",
        [lib](py::object x, py::object c) {
            return py::int_(1) / (py::int_(1) + imp(lib).attr("exp")(-c * x));
        },
        py::arg("x"), py::arg("c") = 4);
}

}  // namespace vorn::transforms_common
