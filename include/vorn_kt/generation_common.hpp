// Pieces shared by the two generator modules (torch and TensorFlow): the
// module set-up by wildcard imports, the settings checks, the run-kind tests,
// the reporting schedule of the step loop and the per-image record lists.
// The stages that do the same in both frameworks are here too (the run
// logger, the objective calls, the learning rates and sweeps). Each module
// keeps the tensor work of its framework in a run object that offers what
// `step_loop` calls:
//
//   bool step_image(py::handle i, size_t k);   false: the baseline halt ends the step
//   void report(py::handle i, bool final);     a full (verbose) log of the records
//   void step_log(py::handle i);               the number metrics of a step
//   bool records_finite();                     no NaN or infinity in the latest
//                                              logits and losses of the images
#pragma once

#include "vorn_kt/support.hpp"

#include <string>
#include <utility>

namespace vorn::generation {

// Help text of `generator` (the batch layout is the module's own: channels
// first in `generation`, channels last in `tfgeneration`).
namespace doc {
constexpr const char *generator =
    "One optimisation run: each image of the starting batch `input` is optimised on its own, "
    "by gradient descent with its own `optim`, so that the `objectives` (weighted by "
    "`objective_weights`, 1 each by default) fall for `model`. `target_mask` has one row per "
    "image, 1 on its target classes. Each step passes every image through `transforms` and "
    "the model, and reports to `logger` (None: a new run logger). `type` (\"prototype\", "
    "\"baseline\", \"isolation\" or \"saliency\") selects the learning rate (`lr` or "
    "`isolation_lr` of `config`), the learning-rate sweep, logit clamping and the baseline "
    "halt. `alpha_mask` goes to every objective, `input_mask` multiplies the gradients, "
    "`post_processing` applies to the logged images and `base_classes` is for the logger; "
    "`orig_model`, when given, scores the starting batch in place of `model`.\n\n"
    "Images are channels first in `generation`, channels last in `tfgeneration`, with the "
    "alpha channel last when the run uses one. Returns (images, logits, logger), the images "
    "and their last logits as numpy arrays.";
}  // namespace doc

// `from <module> import *` into `m`, with the interpreter's own rules (an
// export list when the module has one, else every public name), binding the
// names in the order the import produces them.
inline void import_star(py::module_ &m, const std::string &module) {
    py::dict ns;
    builtins().attr("exec")(py::str("from " + module + " import *"), ns);
    for (auto item : ns) {
        std::string name = py::str(item.first);
        if (name != "__builtins__") m.attr(item.first) = item.second;
    }
}

// a % b with Python's semantics
inline py::object py_mod(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// a == text, with Python's comparison
inline bool equals(py::handle a, const char *text) {
    return py::reinterpret_borrow<py::object>(a).equal(py::str(text));
}

// The learning-rate sweep runs in prototype and baseline runs only; those
// runs optimise at `lr`, the others at `isolation_lr`.
inline bool sweeps_kind(py::handle run_type) {
    return equals(run_type, "prototype") || equals(run_type, "baseline");
}

// A run needs at least one step: the final report names the last step.
inline void check_max_steps(py::handle vision_config) {
    py::object max_steps = vision_config.attr("max_steps");
    if (max_steps < py::int_(1)) {
        raise(PyExc_ValueError, fmt("max_steps must be at least 1, got {!r}", max_steps));
    }
}

// Step i gets a full (verbose) log when it is a multiple of `log_freq`, but
// never the first step nor the last one, which the final report covers.
// Both settings are read anew at every decision.
inline bool is_log_step(py::handle vision_config, py::handle i) {
    py::object step = py::reinterpret_borrow<py::object>(i);
    if (!py_mod(step, vision_config.attr("log_freq")).equal(py::int_(0))) return false;
    py::object last = py::object(vision_config.attr("max_steps")) - py::int_(1);
    return step.not_equal(last) && step > py::int_(0);
}

// A list of n Nones: one record slot per image.
inline py::list slots(size_t n) {
    py::list out;
    for (size_t k = 0; k < n; ++k) out.append(py::none());
    return out;
}

// The entries of `records` that hold a value (images not yet evaluated hold None).
inline py::list filled(const py::list &records) {
    py::list out;
    for (auto r : records)
        if (!r.is_none()) out.append(r);
    return out;
}

// The steps of a run and the report after each one, through a tqdm bar over
// range(max_steps) (the count read once). Each step visits the images in
// order until one of them halts the step; then the records are checked for
// NaN and infinity (until the first step that holds some, which is warned
// about once), and the step is logged in full at the log steps, as numbers
// at the others when `verbose` is above 0.
// Each step begins with a stop point (see `vorn::stop_point`).
// Returns the last step index (None when no step ran).
template <typename RunT>
py::object step_loop(RunT &run, py::handle tqdm, py::handle config, size_t images,
                     py::handle run_type) {
    py::object vision_config = config.attr("vision_config");
    py::object user_config = config.attr("user_config");
    py::object steps = builtins().attr("range")(vision_config.attr("max_steps"));
    py::object last = py::none();
    bool finite = true;
    for (py::handle i : tqdm(steps)) {
        stop_point();
        last = py::reinterpret_borrow<py::object>(i);
        for (size_t k = 0; k < images; ++k)
            if (!run.step_image(i, k)) break;
        if (finite && !run.records_finite()) {
            finite = false;
            warn_non_finite(run_type, "logits or losses", fmt("at step {}", i));
        }

        if (is_log_step(vision_config, i)) {
            run.report(i, false);
        } else if (py::object(user_config.attr("verbose")) > py::int_(0)) {
            run.step_log(i);
        }
    }
    return last;
}

// Stage 1: the run logger. A new one when none is given, else the given one
// re-keyed for this run; both get the arguments as the caller gave them.
inline py::object run_logger(py::handle logger_class, py::object logger, py::handle config,
                             py::handle target_mask, py::handle objectives,
                             py::handle transforms, py::handle base_classes,
                             py::handle run_type) {
    if (logger.is_none())
        return logger_class(config, target_mask, objectives, transforms, base_classes, run_type);
    logger.attr("update")(config, target_mask, objectives, transforms, base_classes, run_type);
    return logger;
}

// Stage 5: each image's starting rate and, in sweep runs, its sweep.
struct Rates {
    bool find_lr = false;
    py::object lr;     // the starting rate of every image
    py::list lrs;      // each image's current rate
    py::list sweeps;   // one LRSweep per image (sweep runs only)
};

// `copy(image)` is the framework's copy of a trainable image, the sweep's
// starting snapshot.
template <typename Copy>
Rates learning_rates(py::handle sweep_class, py::handle vision_config, py::handle run_type,
                     py::handle logger, const py::list &images, Copy copy) {
    Rates r;
    const bool sweeps = sweeps_kind(run_type);
    r.lr = sweeps ? vision_config.attr("lr") : vision_config.attr("isolation_lr");
    r.find_lr = sweeps && py::object(vision_config.attr("find_lr_steps")) > py::int_(0);
    if (r.find_lr) {
        r.lr = vision_config.attr("min_lr");
        py::object labels = logger.attr("target_class_labels");
        for (size_t k = 0; k < py::len(images); ++k) {
            r.sweeps.append(sweep_class(
                copy(images[k]), vision_config.attr("min_lr"), vision_config.attr("max_lr"),
                vision_config.attr("num_lr_windows"), vision_config.attr("find_lr_steps"),
                vision_config.attr("stop_lr_early"), vision_config.attr("mode"),
                labels[py::int_(k)]));
        }
    }
    for (size_t k = 0; k < py::len(images); ++k) r.lrs.append(r.lr);
    return r;
}

// Stage 7.8: image k's sweep judges step i; the image's rate and trainable
// object become what it returns. Returns the new rate, for the optimiser.
inline py::object sweep_update(Rates &r, size_t k, py::handle i, py::list &images,
                               py::handle losses) {
    py::tuple swept = r.sweeps[k].attr("update")(i, r.lrs[k], images[k], losses);
    r.lrs[k] = swept[0];
    images[k] = swept[1];
    return swept[0];
}

// Stage 7.4: each objective, in list order, with the seven keywords and
// nothing else; their results in a list.
inline py::list call_objectives(py::handle objectives, py::handle input, py::handle orig_input,
                                py::handle orig_logits, py::handle all_logits,
                                py::handle logits, py::handle target_mask,
                                py::handle alpha_mask) {
    py::dict inputs("input"_a = input, "orig_input"_a = orig_input,
                    "orig_logits"_a = orig_logits, "all_logits"_a = all_logits,
                    "logits"_a = logits, "target_mask"_a = target_mask,
                    "alpha_mask"_a = alpha_mask);
    py::list results;
    for (auto objective : objectives) results.append(objective(**inputs));
    return results;
}

// After a baseline halt at image k: a halt in the first step leaves the later
// images without records, so they are evaluated (not stepped) for the step
// to be reported. `evaluate(j)` records image j.
template <typename Evaluate>
void evaluate_unvisited(const py::list &all_losses, size_t k, Evaluate evaluate) {
    for (size_t j = k + 1; j < py::len(all_losses); ++j)
        if (all_losses[j].is_none()) evaluate(j);
}

}  // namespace vorn::generation
