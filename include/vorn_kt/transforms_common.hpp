// Pieces shared by the two transforms modules (torch and TensorFlow), which
// differ only in the tensor library and the channel axis.
#pragma once

#include "vorn_kt/support.hpp"

#include <functional>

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

// Help texts of the functions both modules offer (the batch layout is the
// module's own: channels first in `transforms`, channels last in
// `tftransforms`).
namespace doc {
constexpr const char *get_transforms =
    "The augmentation list of one run, a new list: the alpha compositing first (when `alpha` "
    "is true), then the preprocessing (the entries of a list, or one transform), then one "
    "random transform for the level: \"s\", \"m\", \"l\" or \"xl\" (and \"seg\" or "
    "\"shift\" in the PyTorch module). Any other level, None or \"none\" included, adds "
    "no random transform.";
constexpr const char *sigmoid = "The logistic function, element by element.";
constexpr const char *add_alpha =
    "A transform that composites a batch whose last channel is alpha over a new background "
    "of uniform noise in [0, max(x)) at every call, and drops the alpha channel. Alpha is "
    "clamped to [0, 1], or mapped through the logistic function with sigmoid=True.";
constexpr const char *add_alpha_np =
    "add_alpha for a numpy batch, called at once: one noise background shared by the batch.";
constexpr const char *get_mask =
    "The centre-weighted mask: a square whose side is the largest entry of `dims`, 0 on the "
    "border and 1 in the centre, rising along each axis by a triangular profile.";
constexpr const char *compose =
    "One transform that applies `transforms` in order, each to the previous result; the "
    "list is read anew at every call.";
constexpr const char *normalise = "Min-max normalisation of the whole tensor to [0, 1].";
constexpr const char *normalise_each =
    "Min-max normalisation of each image of a batch to [0, 1] (a constant image stays as "
    "it is).";
constexpr const char *p_sigmoid = "1 / (1 + exp(-c * x)), element by element: a steep logistic.";
constexpr const char *img_normalise =
    "A transform that normalises the colour channels: (x - mean) / std.";
}  // namespace doc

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
        "sigmoid", [lib](py::object x) { return imp(lib).attr("sigmoid")(x); }, py::arg("x"),
        doc::sigmoid);
}

inline void def_add_alpha_np(py::module_ &m, const Backend &b) {
    bool channels_last = b.channels_last;
    m.def(
        "add_alpha_np",
        [channels_last](py::object x, py::object sigmoid) {
            return add_alpha_np(x, sigmoid, channels_last);
        },
        py::arg("x"), py::arg("sigmoid") = false, doc::add_alpha_np);
}

inline void def_compose(py::module_ &m, const Backend &b) {
    std::string module = b.module;
    m.def(
        "compose", [module](py::object transforms) { return compose(module, transforms); },
        py::arg("transforms"), doc::compose);
}

// 1 / (1 + exp(-c * x)): the logistic function of c * x
inline void def_p_sigmoid(py::module_ &m, const Backend &b) {
    const char *lib = b.lib;
    m.def(
        "p_sigmoid",
        [lib](py::object x, py::object c) {
            return py::int_(1) / (py::int_(1) + imp(lib).attr("exp")(-c * x));
        },
        py::arg("x"), py::arg("c") = 4, doc::p_sigmoid);
}

}  // namespace vorn::transforms_common
