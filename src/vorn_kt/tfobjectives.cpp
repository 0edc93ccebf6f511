// vorn_kt.tfobjectives: the loss functions the TensorFlow generator minimises.
//
// The same functions as vorn_kt.objectives (without `combined_objective`),
// for channels-last images (B, H, W, C) whose alpha channel, when there is
// one, is the last channel. TensorFlow's own conventions are kept: variances
// and standard deviations are population forms, and the neighbour shifts of
// `minimise_hf` wrap around the image.

#include <vorn_kt/support.hpp>

#include <optional>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

py::module_ tf() { return vorn::imp("tensorflow"); }

// [1, 2, ..., ndim - 1]: every axis after the batch axis.
py::list non_batch_axes(py::handle x) {
    size_t ndim = py::len(x.attr("shape"));
    py::list axes;
    for (size_t i = 1; i < ndim; ++i) axes.append(py::int_(i));
    return axes;
}

py::slice all() { return py::slice(); }
py::slice from(ssize_t start) { return py::slice(start, std::nullopt, std::nullopt); }
py::slice upto(ssize_t stop) { return py::slice(std::nullopt, stop, std::nullopt); }

// The alpha channel (the last one) as a (B, H, W, 1) slice.
py::object alpha_slice(py::handle input) {
    return input[py::make_tuple(py::ellipsis(), from(-1))];
}

// The logistic of the alpha channel: the opacity the alpha objectives see.
py::object opacity(py::handle input) { return tf().attr("sigmoid")(alpha_slice(input)); }

// One scalar per image: `reduce(row c of values)` for c below the batch size
// of `input` (read from tf.shape), stacked into a 1-D tensor.
template <typename Reduce>
py::object per_image(py::handle input, py::handle values, Reduce reduce) {
    py::object size = tf().attr("shape")(input)[py::int_(0)];
    ssize_t n = vorn::builtins().attr("int")(size).cast<ssize_t>();
    py::list rows;
    for (ssize_t c = 0; c < n; ++c) rows.append(reduce(values[py::int_(c)]));
    return tf().attr("stack")(rows);
}

py::object variance(py::handle row) { return tf().attr("math").attr("reduce_variance")(row); }
py::object range(py::handle row) {
    return tf().attr("reduce_max")(row) - tf().attr("reduce_min")(row);
}

py::object softmax(py::handle logits) {
    return tf().attr("nn").attr("softmax")(logits, "axis"_a = -1);
}

py::object reduce_mean(py::handle x, py::handle axis) {
    return tf().attr("reduce_mean")(x, "axis"_a = axis);
}

// Rows 1..H-1 (or columns 1..W-1) followed by row (column) 0: a cyclic
// shift by one pixel along `axis` (1 = height, 2 = width).
py::object roll_one(py::handle x, int axis) {
    py::tuple rest(axis + 1), first(axis + 1);
    for (int i = 0; i < axis; ++i) {
        rest[i] = all();
        first[i] = all();
    }
    rest[axis] = from(1);
    first[axis] = upto(1);
    return tf().attr("concat")(py::make_tuple(x[rest], x[first]), "axis"_a = axis);
}

}  // namespace

PYBIND11_MODULE(tfobjectives, m) {
    m.doc() = "Loss functions for prototype generation with TensorFlow models.";

    m.attr("tf") = vorn::imp("tensorflow");
    m.attr("normalise_each") = vorn::from("vorn_kt.vision.tftransforms", "normalise_each");

    // Functions that call a name of this module look it up when they run,
    // so a rebound name is honoured.
    const std::string module_name = m.attr("__name__").cast<std::string>();
    auto own = [module_name](const char *name) {
        return vorn::imp(module_name.c_str()).attr(name);
    };

    // ---- class scores ----------------------------------------------------

    m.def(
        "logit_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            py::object masked_logits = logits * target_mask;
            return -reduce_mean(masked_logits, py::int_(-1));
        },
        py::arg("logits"), py::arg("target_mask"),
        "Minus the mean over the classes of the target logits.");

    m.def(
        "combined_logit_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            py::object pos_masked_logits =
                tf().attr("reduce_sum")(logits * target_mask, "axis"_a = -1);
            py::object neg_masked_logits =
                reduce_mean(logits * (target_mask - py::int_(1)), py::int_(-1));
            py::object combined = pos_masked_logits + neg_masked_logits;
            return -combined;
        },
        py::arg("logits"), py::arg("target_mask"),
        "Minus (the sum of the target logits minus the mean-weighted other logits).");

    m.def(
        "prob_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            py::object masked_probs = softmax(logits) * target_mask;
            return -tf().attr("reduce_sum")(masked_probs, "axis"_a = -1);
        },
        py::arg("logits"), py::arg("target_mask"),
        "Minus the total softmax probability of the target classes.");

    m.def(
        "log_prob_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            // log_softmax keeps the classes outside the mask out of the
            // logarithm: each target adds -log p, the others nothing.
            py::object log_probs = tf().attr("nn").attr("log_softmax")(logits, "axis"_a = -1);
            py::object masked_log_probs = log_probs * target_mask;
            return -tf().attr("reduce_sum")(masked_log_probs, "axis"_a = -1);
        },
        py::arg("logits"), py::arg("target_mask"),
        "Minus the summed log-probabilities of the target classes.");

    // ---- spread of the outputs -------------------------------------------

    m.def(
        "minimise_logit_variance",
        [](py::object input, py::object logits, py::kwargs) {
            return per_image(input, logits, variance);
        },
        py::arg("input"), py::arg("logits"),
        "Population variance of each image's logits.");

    m.def(
        "minimise_prob_variance",
        [](py::object input, py::object logits, py::kwargs) {
            return per_image(input, softmax(logits), variance);
        },
        py::arg("input"), py::arg("logits"),
        "Population variance of each image's class probabilities.");

    m.def(
        "minimise_prob_range",
        [](py::object input, py::object logits, py::kwargs) {
            return per_image(input, softmax(logits), range);
        },
        py::arg("input"), py::arg("logits"),
        "Largest minus smallest class probability of each image.");

    m.def(
        "minimise_logit_range",
        [](py::object input, py::object logits, py::kwargs) {
            return per_image(input, logits, range);
        },
        py::arg("input"), py::arg("logits"),
        "Largest minus smallest logit of each image.");

    // ---- the image and its alpha channel ---------------------------------

    m.def(
        "minimise_diff",
        [](py::object input, py::object orig_input, py::kwargs) {
            py::object diff = tf().attr("abs")(input - orig_input);
            return reduce_mean(diff, non_batch_axes(diff));
        },
        py::arg("input"), py::arg("orig_input"),
        "Mean absolute difference from the starting image(s).");

    m.def(
        "alpha_objective",
        [](py::object input, py::kwargs) {
            py::object alpha = opacity(input);
            return reduce_mean(alpha, non_batch_axes(alpha));
        },
        py::arg("input"),
        "Mean opacity (logistic of the alpha channel) of each image.");

    m.def(
        "contrast_alpha_objective",
        [](py::object input) {
            py::object alpha = opacity(input);
            py::object contrast =
                tf().attr("math").attr("reduce_std")(alpha, "axis"_a = non_batch_axes(alpha));
            return -contrast;
        },
        py::arg("input"),
        "Minus the population standard deviation of each image's opacity.");

    m.def(
        "masked_alpha_objective",
        [](py::object input, py::object alpha_mask, py::kwargs) {
            // the (H, W) mask takes a trailing axis to line up with the
            // (B, H, W, 1) alpha slice
            py::object mask = alpha_mask[py::make_tuple(py::ellipsis(), py::none())];
            py::object alpha = opacity(input) * (py::int_(1) - mask);
            return reduce_mean(alpha, non_batch_axes(alpha));
        },
        py::arg("input"), py::arg("alpha_mask"),
        "Mean opacity weighted by 1 - alpha_mask (height x width).");

    // ---- diversity -------------------------------------------------------

    m.def(
        "maximise_diversity",
        [own](py::object logits, py::object all_logits, py::object target_mask, py::kwargs) {
            py::object normalise_each = own("normalise_each");
            py::object abs = tf().attr("math").attr("abs");
            py::object reverse_mask = abs(target_mask - py::int_(1));
            py::object nt = normalise_each(logits) * reverse_mask;
            py::object frozen = tf().attr("stop_gradient")(all_logits);
            py::object nta = normalise_each(frozen) * reverse_mask;
            py::object diff = abs(nta - nt);
            py::object d = tf().attr("expand_dims")(tf().attr("reduce_mean")(diff), 0);
            return -d;
        },
        py::arg("logits"), py::arg("all_logits"), py::arg("target_mask"),
        "Minus the mean distance of the normalised non-target logits from those of all images.");

    // ---- smoothness ------------------------------------------------------

    m.def(
        "minimise_hf",
        [](py::object input, py::kwargs) {
            py::object shift_input = tf().attr("identity")(input);
            py::object shifted_x_input = roll_one(shift_input, 1);
            py::object shifted_y_input = roll_one(shift_input, 2);
            py::object shifted_z_input = roll_one(shifted_x_input, 2);
            py::list axes;
            for (int i = 1; i <= 3; ++i) axes.append(py::int_(i));
            auto mean_abs = [&](py::handle shifted) {
                return tf().attr("math").attr("reduce_mean")(
                    tf().attr("math").attr("abs")(input - shifted), "axis"_a = axes);
            };
            py::object var_x = mean_abs(shifted_x_input);
            py::object var_y = mean_abs(shifted_y_input);
            py::object var_diag = mean_abs(shifted_z_input);
            return (var_x + var_y + var_diag) / py::int_(3);
        },
        py::arg("input"),
        "Mean absolute difference between cyclically neighbouring pixels (rows, columns, diagonal).");

    m.def(
        "minimise_alpha_hf",
        [own](py::object input, py::kwargs) { return own("minimise_hf")(alpha_slice(input)); },
        py::arg("input"),
        "minimise_hf of the raw alpha channel.");

    m.def(
        "minimise_var",
        [](py::object input, py::kwargs) {
            py::list axes = non_batch_axes(input);
            py::object mean_centered =
                input - tf().attr("reduce_mean")(input, "axis"_a = axes, "keepdims"_a = true);
            return tf().attr("reduce_mean")(tf().attr("square")(mean_centered), "axis"_a = axes);
        },
        py::arg("input"),
        "Population variance of each image's values around its own mean.");
}
