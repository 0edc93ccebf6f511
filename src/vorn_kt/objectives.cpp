// vorn_kt.objectives: the loss functions the PyTorch generator minimises.
//
// Every objective is called with the keywords `input`, `orig_input`,
// `orig_logits`, `all_logits`, `logits`, `target_mask` and `alpha_mask`,
// reads the ones it names and ignores the rest (`contrast_alpha_objective`
// takes `input` alone), and returns a 1-D tensor with one loss per image,
// lower being better. Images are channels first (B, C, H, W); the alpha
// channel, when there is one, is the last channel. PyTorch's defaults are
// kept: variances and standard deviations are the unbiased forms.

#include "vorn_kt/objectives_common.hpp"
#include "vorn_kt/support.hpp"


namespace py = pybind11;
using namespace pybind11::literals;

namespace {

py::module_ torch() { return vorn::imp("torch"); }

using vorn::slice_from;
using vorn::slice_to;
py::slice all() { return vorn::slice_all(); }

// (1, 2, ..., ndim - 1): every axis after the batch axis.
py::tuple non_batch_axes(py::handle x) {
    size_t ndim = py::len(x.attr("shape"));
    py::tuple axes(ndim > 0 ? ndim - 1 : 0);
    for (size_t i = 1; i < ndim; ++i) axes[i - 1] = py::int_(i);
    return axes;
}

struct Torch {
    static py::object mean_classes(py::handle x) { return x.attr("mean")("dim"_a = -1); }
    static py::object sum_classes(py::handle x) { return x.attr("sum")("dim"_a = -1); }
    static py::object softmax(py::handle x) { return torch().attr("softmax")(x, "dim"_a = -1); }
    static py::object log_softmax(py::handle x) {
        return torch().attr("log_softmax")(x, "dim"_a = -1);
    }
    static py::object abs(py::handle x) { return torch().attr("abs")(x); }
    static py::object sigmoid(py::handle x) { return torch().attr("sigmoid")(x); }
    static py::object per_image_mean(py::handle x) {
        return x.attr("mean")("dim"_a = non_batch_axes(x));
    }
    static py::object per_image_std(py::handle x) {
        return torch().attr("std")(x, "dim"_a = non_batch_axes(x));
    }
    static ssize_t batch_size(py::handle input) {
        return input.attr("shape")[py::int_(0)].cast<ssize_t>();
    }
    static py::object stack(py::handle rows) { return torch().attr("stack")(rows); }
    static py::object variance(py::handle row) { return row.attr("var")(); }
    static py::object range(py::handle row) { return row.attr("max")() - row.attr("min")(); }
    // (B, 1, H, W)
    static py::object alpha(py::handle input) { return input[py::make_tuple(all(), slice_from(-1))]; }
    // lines up with the last two axes of the alpha slice as it is
    static py::object hw_mask(py::handle mask) { return py::reinterpret_borrow<py::object>(mask); }
    static py::object frozen(py::handle x) { return x.attr("clone")().attr("detach")(); }
    static py::object mean_as_vector(py::handle x) {
        return x.attr("mean")().attr("unsqueeze")(0);
    }
};

}  // namespace

PYBIND11_MODULE(objectives, m) {
    namespace common = vorn::objectives_common;
    m.doc() =
        "Loss functions for prototype generation with PyTorch models.\n"
        "\n"
        "Each objective (`logit_objective`, `prob_objective`, `minimise_hf`,\n"
        "`alpha_objective`, `maximise_diversity`, ...) takes the current images\n"
        "(channels first), logits and masks as keywords and returns one loss per\n"
        "image, lower being better; `generate` weights and adds them up.";

    m.attr("torch") = vorn::imp("torch");
    m.attr("normalise") = vorn::from("vorn_kt.vision.transforms", "normalise");
    m.attr("normalise_each") = vorn::from("vorn_kt.vision.transforms", "normalise_each");
    m.attr("get_device") = vorn::from("vorn_kt.utils.utils", "get_device");

    py::dict table;
    common::add_common<Torch>(m, table);

    common::add(m, table, "combined_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            py::object masked_logits = logits * target_mask;
            py::object masked_probs = Torch::softmax(masked_logits) * target_mask;
            // a constant for differentiation, relative to the smallest
            // masked logit of the whole batch
            py::object shift =
                Torch::frozen(masked_logits) - Torch::frozen(masked_logits).attr("min")();
            py::object combined = masked_logits + masked_probs * shift;
            return -Torch::mean_classes(combined);
        },
        py::arg("logits"), py::arg("target_mask"),
        "Masked logits plus their masked probabilities times a batch-wide shift, negated.");

    common::add(m, table, "minimise_hf",
        [](py::object input, py::kwargs) {
            py::object shifted_x_input = input.attr("clone")();
            py::object shifted_y_input = input.attr("clone")();
            py::object shifted_z_input = input.attr("clone")();
            // shift by one pixel; the last row / column keeps its own values
            shifted_x_input[py::make_tuple(all(), all(), slice_to(-1))] =
                shifted_x_input[py::make_tuple(all(), all(), slice_from(1))].attr("clone")();
            shifted_y_input[py::make_tuple(all(), all(), all(), slice_to(-1))] =
                shifted_y_input[py::make_tuple(all(), all(), all(), slice_from(1))].attr("clone")();
            shifted_z_input[py::make_tuple(all(), all(), slice_to(-1), slice_to(-1))] =
                shifted_z_input[py::make_tuple(all(), all(), slice_from(1), slice_from(1))].attr("clone")();
            py::object var_x = Torch::per_image_mean(Torch::abs(input - shifted_x_input));
            py::object var_y = Torch::per_image_mean(Torch::abs(input - shifted_y_input));
            py::object var_z = Torch::per_image_mean(Torch::abs(input - shifted_z_input));
            return (var_x + var_y + var_z) / py::int_(3);
        },
        py::arg("input"),
        "Mean absolute difference between neighbouring pixels (rows, columns, diagonal).");

    common::add(m, table, "minimise_var",
        [](py::object input, py::kwargs) {
            py::object mean = Torch::per_image_mean(input).attr("reshape")(
                Torch::batch_size(input), 1, 1, 1);
            py::object loss = (input - mean).attr("pow")(2);
            return Torch::per_image_mean(loss);
        },
        py::arg("input"), "Population variance of each image's values around its own mean.");

    common::bind_in_order(m, table);
}
