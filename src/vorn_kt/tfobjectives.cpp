// vorn_kt.tfobjectives: the loss functions the TensorFlow generator minimises.
//
// The same functions as vorn_kt.objectives (without `combined_objective`),
// for channels-last images (B, H, W, C) whose alpha channel, when there is
// one, is the last channel. TensorFlow's own conventions are kept: variances
// and standard deviations are population forms, and the neighbour shifts of
// `minimise_hf` wrap around the image.

#include "vorn_kt/objectives_common.hpp"
#include "vorn_kt/support.hpp"


namespace py = pybind11;
using namespace pybind11::literals;

namespace {

py::module_ tf() { return vorn::imp("tensorflow"); }

using vorn::slice_from;
using vorn::slice_to;
py::slice all() { return vorn::slice_all(); }

// [1, 2, ..., ndim - 1]: every axis after the batch axis.
py::list non_batch_axes(py::handle x) {
    size_t ndim = py::len(x.attr("shape"));
    py::list axes;
    for (size_t i = 1; i < ndim; ++i) axes.append(py::int_(i));
    return axes;
}

struct TF {
    static py::object mean_classes(py::handle x) { return tf().attr("reduce_mean")(x, "axis"_a = -1); }
    static py::object sum_classes(py::handle x) { return tf().attr("reduce_sum")(x, "axis"_a = -1); }
    static py::object softmax(py::handle x) {
        return tf().attr("nn").attr("softmax")(x, "axis"_a = -1);
    }
    static py::object log_softmax(py::handle x) {
        return tf().attr("nn").attr("log_softmax")(x, "axis"_a = -1);
    }
    static py::object abs(py::handle x) { return tf().attr("math").attr("abs")(x); }
    static py::object sigmoid(py::handle x) { return tf().attr("sigmoid")(x); }
    static py::object per_image_mean(py::handle x) {
        return tf().attr("reduce_mean")(x, "axis"_a = non_batch_axes(x));
    }
    static py::object per_image_std(py::handle x) {
        return tf().attr("math").attr("reduce_std")(x, "axis"_a = non_batch_axes(x));
    }
    static ssize_t batch_size(py::handle input) {
        py::object size = tf().attr("shape")(input)[py::int_(0)];
        return vorn::builtins().attr("int")(size).cast<ssize_t>();
    }
    static py::object stack(py::handle rows) { return tf().attr("stack")(rows); }
    static py::object variance(py::handle row) {
        return tf().attr("math").attr("reduce_variance")(row);
    }
    static py::object range(py::handle row) {
        return tf().attr("reduce_max")(row) - tf().attr("reduce_min")(row);
    }
    // (B, H, W, 1)
    static py::object alpha(py::handle input) {
        return input[py::make_tuple(py::ellipsis(), slice_from(-1))];
    }
    // (H, W) -> (H, W, 1): lines up with axes 1 and 2 of the alpha slice
    // (plain broadcasting would line it up with axes 2 and 3)
    static py::object hw_mask(py::handle mask) {
        return mask[py::make_tuple(py::ellipsis(), py::none())];
    }
    static py::object frozen(py::handle x) { return tf().attr("stop_gradient")(x); }
    static py::object mean_as_vector(py::handle x) {
        return tf().attr("expand_dims")(tf().attr("reduce_mean")(x), 0);
    }
};

// Rows 1..H-1 (or columns 1..W-1) followed by row (column) 0: a cyclic
// shift by one pixel along `axis` (1 = height, 2 = width).
py::object roll_one(py::handle x, int axis) {
    py::tuple rest(axis + 1), first(axis + 1);
    for (int i = 0; i < axis; ++i) {
        rest[i] = all();
        first[i] = all();
    }
    rest[axis] = slice_from(1);
    first[axis] = slice_to(1);
    return tf().attr("concat")(py::make_tuple(x[rest], x[first]), "axis"_a = axis);
}

}  // namespace

PYBIND11_MODULE(tfobjectives, m) {
    namespace common = vorn::objectives_common;
    m.doc() =
        "Loss functions for prototype generation with TensorFlow models.\n"
        "\n"
        "The twin of vorn_kt.objectives for channel-last images: each objective takes\n"
        "the current images, logits and masks as keywords and returns one loss per\n"
        "image, lower being better; `generate` weights and adds them up in mode \"tf\".";

    m.attr("tf") = vorn::imp("tensorflow");
    m.attr("normalise_each") = vorn::from("vorn_kt.vision.tftransforms", "normalise_each");

    py::dict table;
    common::add_common<TF>(m, table);

    common::add(m, table, "minimise_hf",
        [](py::object input, py::kwargs) {
            py::object shift_input = tf().attr("identity")(input);
            py::object shifted_x_input = roll_one(shift_input, 1);
            py::object shifted_y_input = roll_one(shift_input, 2);
            py::object shifted_z_input = roll_one(shifted_x_input, 2);
            py::list axes;
            for (int i = 1; i <= 3; ++i) axes.append(py::int_(i));
            auto mean_abs = [&](py::handle shifted) {
                return tf().attr("math").attr("reduce_mean")(TF::abs(input - shifted),
                                                             "axis"_a = axes);
            };
            py::object var_x = mean_abs(shifted_x_input);
            py::object var_y = mean_abs(shifted_y_input);
            py::object var_diag = mean_abs(shifted_z_input);
            return (var_x + var_y + var_diag) / py::int_(3);
        },
        py::arg("input"),
        "Mean absolute difference between cyclically neighbouring pixels (rows, columns, diagonal).");

    common::add(m, table, "minimise_var",
        [](py::object input, py::kwargs) {
            py::list axes = non_batch_axes(input);
            py::object mean_centered =
                input - tf().attr("reduce_mean")(input, "axis"_a = axes, "keepdims"_a = true);
            return tf().attr("reduce_mean")(tf().attr("square")(mean_centered), "axis"_a = axes);
        },
        py::arg("input"), "Population variance of each image's values around its own mean.");

    common::bind_in_order(m, table);
}
