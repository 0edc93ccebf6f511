// vorn_kt.objectives: the loss functions the PyTorch generator minimises.
//
// Every objective is called with the keywords `input`, `orig_input`,
// `orig_logits`, `all_logits`, `logits`, `target_mask` and `alpha_mask`,
// reads the ones it names and ignores the rest (`contrast_alpha_objective`
// takes `input` alone), and returns a 1-D tensor with one loss per image,
// lower being better. Images are channels first (B, C, H, W); the alpha
// channel, when there is one, is the last channel.

#include <vorn_kt/support.hpp>

#include <optional>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

py::module_ torch() { return vorn::imp("torch"); }

// (1, 2, ..., ndim - 1): every axis after the batch axis.
py::tuple non_batch_axes(py::handle x) {
    size_t ndim = py::len(x.attr("shape"));
    py::tuple axes(ndim > 0 ? ndim - 1 : 0);
    for (size_t i = 1; i < ndim; ++i) axes[i - 1] = py::int_(i);
    return axes;
}

py::slice all() { return py::slice(); }
py::slice from(ssize_t start) { return py::slice(start, std::nullopt, std::nullopt); }
py::slice upto(ssize_t stop) { return py::slice(std::nullopt, stop, std::nullopt); }

// The alpha channel (the last one) as a (B, 1, H, W) slice.
py::object alpha_slice(py::handle input) {
    return input[py::make_tuple(all(), from(-1))];
}

// The logistic of the alpha channel: the opacity the alpha objectives see.
py::object opacity(py::handle input) { return torch().attr("sigmoid")(alpha_slice(input)); }

// Number of images in `input` (its first axis).
ssize_t batch_size(py::handle input) {
    return input.attr("shape")[py::int_(0)].cast<ssize_t>();
}

// One scalar per image: `reduce(row c of values)` for c below the batch size
// of `input`, stacked into a 1-D tensor.
template <typename Reduce>
py::object per_image(py::handle input, py::handle values, Reduce reduce) {
    ssize_t n = batch_size(input);
    py::list rows;
    for (ssize_t c = 0; c < n; ++c) rows.append(reduce(values[py::int_(c)]));
    return torch().attr("stack")(rows);
}

py::object variance(py::handle row) { return row.attr("var")(); }
py::object range(py::handle row) { return row.attr("max")() - row.attr("min")(); }

py::object softmax(py::handle logits) { return torch().attr("softmax")(logits, "dim"_a = -1); }

}  // namespace

PYBIND11_MODULE(objectives, m) {
    m.doc() = "Loss functions for prototype generation with PyTorch models.";

    m.attr("torch") = vorn::imp("torch");
    m.attr("normalise") = vorn::from("vorn_kt.vision.transforms", "normalise");
    m.attr("normalise_each") = vorn::from("vorn_kt.vision.transforms", "normalise_each");
    m.attr("get_device") = vorn::from("vorn_kt.utils.utils", "get_device");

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
            return -masked_logits.attr("mean")("dim"_a = -1);
        },
        py::arg("logits"), py::arg("target_mask"),
        "Minus the mean over the classes of the target logits.");

    m.def(
        "combined_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            py::object masked_logits = logits * target_mask;
            py::object masked_probs = softmax(masked_logits) * target_mask;
            // a constant for differentiation, relative to the smallest
            // masked logit of the whole batch
            py::object shift = masked_logits.attr("clone")().attr("detach")() -
                               masked_logits.attr("clone")().attr("detach")().attr("min")();
            py::object combined = masked_logits + masked_probs * shift;
            return -combined.attr("mean")("dim"_a = -1);
        },
        py::arg("logits"), py::arg("target_mask"),
        "Masked logits plus their masked probabilities times a batch-wide shift, negated.");

    m.def(
        "combined_logit_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            py::object pos_masked_logits = (logits * target_mask).attr("sum")("dim"_a = -1);
            py::object neg_masked_logits =
                (logits * (target_mask - py::int_(1))).attr("mean")("dim"_a = -1);
            py::object combined = pos_masked_logits + neg_masked_logits;
            return -combined;
        },
        py::arg("logits"), py::arg("target_mask"),
        "Minus (the sum of the target logits minus the mean-weighted other logits).");

    m.def(
        "prob_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            py::object masked_probs = softmax(logits) * target_mask;
            return -masked_probs.attr("sum")("dim"_a = -1);
        },
        py::arg("logits"), py::arg("target_mask"),
        "Minus the total softmax probability of the target classes.");

    m.def(
        "log_prob_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            // log_softmax keeps the classes outside the mask out of the
            // logarithm: each target adds -log p, the others nothing.
            py::object log_probs = torch().attr("log_softmax")(logits, "dim"_a = -1);
            py::object masked_log_probs = log_probs * target_mask;
            return -masked_log_probs.attr("sum")("dim"_a = -1);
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
        "Unbiased variance of each image's logits.");

    m.def(
        "minimise_prob_variance",
        [](py::object input, py::object logits, py::kwargs) {
            return per_image(input, softmax(logits), variance);
        },
        py::arg("input"), py::arg("logits"),
        "Unbiased variance of each image's class probabilities.");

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
            py::object diff = torch().attr("abs")(input - orig_input);
            return diff.attr("mean")("dim"_a = non_batch_axes(diff));
        },
        py::arg("input"), py::arg("orig_input"),
        "Mean absolute difference from the starting image(s).");

    m.def(
        "alpha_objective",
        [](py::object input, py::kwargs) {
            py::object alpha = opacity(input);
            return alpha.attr("mean")("dim"_a = non_batch_axes(alpha));
        },
        py::arg("input"),
        "Mean opacity (logistic of the alpha channel) of each image.");

    m.def(
        "contrast_alpha_objective",
        [](py::object input) {
            py::object alpha = opacity(input);
            py::object contrast = torch().attr("std")(alpha, "dim"_a = non_batch_axes(alpha));
            return -contrast;
        },
        py::arg("input"),
        "Minus the sample standard deviation of each image's opacity.");

    m.def(
        "masked_alpha_objective",
        [](py::object input, py::object alpha_mask, py::kwargs) {
            py::object alpha = opacity(input) * (py::int_(1) - alpha_mask);
            return alpha.attr("mean")("dim"_a = non_batch_axes(alpha));
        },
        py::arg("input"), py::arg("alpha_mask"),
        "Mean opacity weighted by 1 - alpha_mask (height x width).");

    // ---- diversity -------------------------------------------------------

    m.def(
        "maximise_diversity",
        [own](py::object logits, py::object all_logits, py::object target_mask, py::kwargs) {
            py::object normalise_each = own("normalise_each");
            py::object reverse_mask = torch().attr("abs")(target_mask - py::int_(1));
            py::object nt = normalise_each(logits) * reverse_mask;
            py::object frozen = all_logits.attr("clone")().attr("detach")();
            py::object nta = normalise_each(frozen) * reverse_mask;
            py::object diff = torch().attr("abs")(nta - nt);
            py::object d = diff.attr("mean")().attr("unsqueeze")(0);
            return -d;
        },
        py::arg("logits"), py::arg("all_logits"), py::arg("target_mask"),
        "Minus the mean distance of the normalised non-target logits from those of all images.");

    // ---- smoothness ------------------------------------------------------

    m.def(
        "minimise_hf",
        [](py::object input, py::kwargs) {
            py::object shifted_x_input = input.attr("clone")();
            py::object shifted_y_input = input.attr("clone")();
            py::object shifted_z_input = input.attr("clone")();
            // shift by one pixel; the last row / column keeps its own values
            shifted_x_input[py::make_tuple(all(), all(), upto(-1))] =
                shifted_x_input[py::make_tuple(all(), all(), from(1))].attr("clone")();
            shifted_y_input[py::make_tuple(all(), all(), all(), upto(-1))] =
                shifted_y_input[py::make_tuple(all(), all(), all(), from(1))].attr("clone")();
            shifted_z_input[py::make_tuple(all(), all(), upto(-1), upto(-1))] =
                shifted_z_input[py::make_tuple(all(), all(), from(1), from(1))].attr("clone")();
            py::tuple axes = non_batch_axes(input);
            auto mean_abs = [&](py::handle shifted) {
                return torch().attr("abs")(input - shifted).attr("mean")("dim"_a = axes);
            };
            py::object var_x = mean_abs(shifted_x_input);
            py::object var_y = mean_abs(shifted_y_input);
            py::object var_z = mean_abs(shifted_z_input);
            return (var_x + var_y + var_z) / py::int_(3);
        },
        py::arg("input"),
        "Mean absolute difference between neighbouring pixels (rows, columns, diagonal).");

    m.def(
        "minimise_alpha_hf",
        [own](py::object input, py::kwargs) { return own("minimise_hf")(alpha_slice(input)); },
        py::arg("input"),
        "minimise_hf of the raw alpha channel.");

    m.def(
        "minimise_var",
        [](py::object input, py::kwargs) {
            py::tuple axes = non_batch_axes(input);
            py::object mean = input.attr("mean")("dim"_a = axes)
                                  .attr("reshape")(batch_size(input), 1, 1, 1);
            py::object loss = (input - mean).attr("pow")(2);
            return loss.attr("mean")("dim"_a = axes);
        },
        py::arg("input"),
        "Population variance of each image's values around its own mean.");
}
