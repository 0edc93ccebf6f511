// Pieces shared by the two objectives modules (torch and TensorFlow).
//
// Most objectives are the same sequence of tensor operations in both
// libraries; they are written once here against a back-end `B` that supplies
// the library's primitives as static functions:
//   mean_classes, sum_classes   mean / sum over the last (class) axis
//   softmax, log_softmax        over the last axis
//   abs, sigmoid
//   per_image_mean(x)           mean over every axis after the batch axis
//   per_image_std(x)            the library's standard deviation, likewise
//   batch_size(input)           size of the first axis
//   stack(list)
//   variance(row), range(row)   of all elements of one row
//   alpha(input)                the last channel as a one-channel 4-D slice
//   hw_mask(mask)               an (H, W) mask shaped to multiply that slice
//   frozen(x)                   a copy that carries no gradient
//   mean_as_vector(x)           mean of all elements, as a 1-element vector
// Each module adds its own objectives to the same table and binds them all
// in the one definition order both modules share.
#pragma once

#include "vorn_kt/support.hpp"

#include <string>
#include <utility>

namespace vorn::objectives_common {

// Every objective, in definition order.
inline const char *const ORDER[] = {
    "logit_objective",       "combined_objective",      "combined_logit_objective",
    "prob_objective",        "log_prob_objective",      "minimise_logit_variance",
    "minimise_prob_variance", "minimise_prob_range",    "minimise_logit_range",
    "minimise_diff",         "alpha_objective",         "contrast_alpha_objective",
    "masked_alpha_objective", "maximise_diversity",     "minimise_hf",
    "minimise_alpha_hf",     "minimise_var",
};

// Adds a function of module `m` named `name` to `table` (not yet to `m`).
template <typename F, typename... Extra>
void add(py::module_ &m, py::dict &table, const char *name, F &&f, const Extra &...extra) {
    table[name] = py::cpp_function(std::forward<F>(f), py::name(name), py::scope(m), extra...);
}

// Binds the functions of `table` to `m` in definition order.
inline void bind_in_order(py::module_ &m, const py::dict &table) {
    for (const char *name : ORDER) {
        if (table.contains(name)) m.attr(name) = table[name];
    }
}

// A name of the module called `module_name`, looked up when a function runs,
// so that a rebound name is honoured.
inline py::object own(const std::string &module_name, const char *name) {
    return imp(module_name.c_str()).attr(name);
}

// One scalar per image: reduce(row c of values) for c below the batch size
// of `input`, stacked into a 1-D tensor.
template <typename B, typename Reduce>
py::object per_image(py::handle input, py::handle values, Reduce reduce) {
    ssize_t n = B::batch_size(input);
    py::list rows;
    for (ssize_t c = 0; c < n; ++c) rows.append(reduce(values[py::int_(c)]));
    return B::stack(rows);
}

// The objectives both modules have in common.
template <typename B>
void add_common(py::module_ &m, py::dict &table) {
    const std::string module_name = m.attr("__name__").cast<std::string>();

    // ---- class scores ----------------------------------------------------

    add(m, table, "logit_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            py::object masked_logits = logits * target_mask;
            return -B::mean_classes(masked_logits);
        },
        py::arg("logits"), py::arg("target_mask"),
        "Minus the mean over the classes of the target logits.");

    add(m, table, "combined_logit_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            py::object pos_masked_logits = B::sum_classes(logits * target_mask);
            py::object neg_masked_logits =
                B::mean_classes(logits * (target_mask - py::int_(1)));
            py::object combined = pos_masked_logits + neg_masked_logits;
            return -combined;
        },
        py::arg("logits"), py::arg("target_mask"),
        "Minus (the sum of the target logits minus the mean-weighted other logits).");

    add(m, table, "prob_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            py::object masked_probs = B::softmax(logits) * target_mask;
            return -B::sum_classes(masked_probs);
        },
        py::arg("logits"), py::arg("target_mask"),
        "Minus the total softmax probability of the target classes.");

    add(m, table, "log_prob_objective",
        [](py::object logits, py::object target_mask, py::kwargs) {
            // log_softmax keeps the classes outside the mask out of the
            // logarithm (log 0): each target adds -log p, the others nothing,
            // and the loss stays finite however small p gets.
            py::object masked_log_probs = B::log_softmax(logits) * target_mask;
            return -B::sum_classes(masked_log_probs);
        },
        py::arg("logits"), py::arg("target_mask"),
        "Minus the summed log-probabilities of the target classes.");

    // ---- spread of the outputs -------------------------------------------

    add(m, table, "minimise_logit_variance",
        [](py::object input, py::object logits, py::kwargs) {
            return per_image<B>(input, logits, B::variance);
        },
        py::arg("input"), py::arg("logits"), "Variance of each image's logits.");

    add(m, table, "minimise_prob_variance",
        [](py::object input, py::object logits, py::kwargs) {
            return per_image<B>(input, B::softmax(logits), B::variance);
        },
        py::arg("input"), py::arg("logits"), "Variance of each image's class probabilities.");

    add(m, table, "minimise_prob_range",
        [](py::object input, py::object logits, py::kwargs) {
            return per_image<B>(input, B::softmax(logits), B::range);
        },
        py::arg("input"), py::arg("logits"),
        "Largest minus smallest class probability of each image.");

    add(m, table, "minimise_logit_range",
        [](py::object input, py::object logits, py::kwargs) {
            return per_image<B>(input, logits, B::range);
        },
        py::arg("input"), py::arg("logits"), "Largest minus smallest logit of each image.");

    // ---- the image and its alpha channel ---------------------------------

    add(m, table, "minimise_diff",
        [](py::object input, py::object orig_input, py::kwargs) {
            return B::per_image_mean(B::abs(input - orig_input));
        },
        py::arg("input"), py::arg("orig_input"),
        "Mean absolute difference from the starting image(s).");

    add(m, table, "alpha_objective",
        [](py::object input, py::kwargs) {
            return B::per_image_mean(B::sigmoid(B::alpha(input)));
        },
        py::arg("input"), "Mean opacity (logistic of the alpha channel) of each image.");

    add(m, table, "contrast_alpha_objective",
        [](py::object input) { return -B::per_image_std(B::sigmoid(B::alpha(input))); },
        py::arg("input"), "Minus the standard deviation of each image's opacity.");

    add(m, table, "masked_alpha_objective",
        [](py::object input, py::object alpha_mask, py::kwargs) {
            py::object alpha = B::sigmoid(B::alpha(input)) * (py::int_(1) - B::hw_mask(alpha_mask));
            return B::per_image_mean(alpha);
        },
        py::arg("input"), py::arg("alpha_mask"),
        "Mean opacity weighted by 1 - alpha_mask (height x width).");

    // ---- diversity -------------------------------------------------------

    add(m, table, "maximise_diversity",
        [module_name](py::object logits, py::object all_logits, py::object target_mask,
                      py::kwargs) {
            py::object normalise_each = own(module_name, "normalise_each");
            py::object reverse_mask = B::abs(target_mask - py::int_(1));
            py::object nt = normalise_each(logits) * reverse_mask;
            py::object nta = normalise_each(B::frozen(all_logits)) * reverse_mask;
            py::object diff = B::abs(nta - nt);
            return -B::mean_as_vector(diff);
        },
        py::arg("logits"), py::arg("all_logits"), py::arg("target_mask"),
        "Minus the mean distance of the normalised non-target logits from those of all images.");

    // ---- smoothness ------------------------------------------------------

    add(m, table, "minimise_alpha_hf",
        [module_name](py::object input, py::kwargs) {
            return own(module_name, "minimise_hf")(B::alpha(input));
        },
        py::arg("input"), "minimise_hf of the raw alpha channel.");
}

}  // namespace vorn::objectives_common
