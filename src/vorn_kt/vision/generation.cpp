// vorn_kt.vision.generation: the PyTorch optimisation run `generator`.
//
// One call is one run: every image of the starting batch is optimised on its
// own, as a batch of one, with its own trainable tensor and its own
// optimiser, so that the weighted objectives fall. Per step each image is
// augmented, scored by the model and stepped; after all images of a step the
// step is reported to the run logger. The run kind ("baseline", "prototype",
// "isolation", "saliency") selects the learning rate, the learning-rate sweep,
// logit clamping and the baseline halt.
//
// An optional last keyword, `orig_model`, scores the starting batch in place
// of `model` (the entry point passes the model behind the caller's
// preprocessing, which the steps apply through their transforms). After
// each step the latest logits and losses are checked for NaN and infinity;
// the first step that holds some is warned about once and the run goes on.
//
// The module gets `torch`, `compose`, `add_alpha` and the objectives through
// wildcard imports of the objectives and transforms modules (and of the
// `vorn_kt.utils` package, which exports nothing); the run looks those names
// up on the module when it is called, as a Python module would.
//
// The pieces both generators share (wildcard import, settings checks, run
// kinds, the step loop with its reporting schedule, record lists) live in
// generation_common.hpp; this file holds the PyTorch tensor work: `Run` is the
// state of one call, set up by stages 1-6 (`Run::Run`), one optimisation step
// per image (`step_image`), the step reports (`report`, `step_log`), then the
// cache clean-up and the result (`run`).
#include "vorn_kt/generation_common.hpp"
#include "vorn_kt/support.hpp"

#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using vorn::truthy;
using vorn::Context;
using vorn::generation::equals;
using vorn::generation::filled;
using vorn::generation::slots;

// The module's own namespace, where the wildcard imports left their names.
py::module_ globals() { return vorn::imp("vorn_kt.vision.generation"); }

// ---- PyTorch helpers -------------------------------------------------------

// A host numpy copy of a tensor.
py::object host(py::handle t) { return t.attr("detach")().attr("cpu")().attr("numpy")(); }

// The starting batch as a new float32 tensor on the device. It is always a
// copy: the trainable images are views of it that the optimisers update in
// place, so it must never share memory with the caller's array or tensor.
py::object starting_batch(py::handle torch, py::handle input, py::handle device) {
    py::object float32 = torch.attr("float32");
    if (py::isinstance(input, torch.attr("Tensor"))) {
        return input.attr("detach")().attr("to")("device"_a = device, "dtype"_a = float32,
                                                   "copy"_a = true);
    }
    return torch.attr("tensor")(input, "dtype"_a = float32).attr("to")(device);
}

// Slices used on (N, C, H, W) batches.
py::tuple all_but_last_channel() { return py::make_tuple(vorn::slice_all(), vorn::slice_to(-1)); }
py::tuple last_channel() { return py::make_tuple(vorn::slice_all(), vorn::slice_from(-1)); }
// row k of a batch with its batch axis kept
py::slice row(size_t k) {
    auto i = static_cast<py::ssize_t>(k);
    return vorn::slice_range(i, i + 1);
}

// A segmentation model returns per-class maps (N, K, h, w).
bool is_map(py::handle logits) { return logits.attr("dim")().cast<int>() == 4; }

// Each class map becomes its spatial maximum; plain logits stay as they are.
py::object spatial_max(py::object logits) {
    return is_map(logits) ? logits.attr("amax")("dim"_a = py::make_tuple(2, 3)) : logits;
}

// ---- one run ---------------------------------------------------------------

class Run {
  public:
    Run(py::object config, py::object model, py::object target_mask, py::object input,
        py::object objectives, py::object objective_weights, py::object transforms,
        py::object post_processing, py::object optim, py::object alpha_mask,
        py::object input_mask, py::object run_type, py::object base_classes,
        py::object logger, py::object orig_model);

    py::tuple run();

    // the step loop's interface (vorn::generation::step_loop)
    bool step_image(py::handle i, size_t k);
    void report(py::handle i, bool final);
    void step_log(py::handle i);
    bool records_finite();

  private:
    py::object evaluate(size_t k);

    py::module_ g_;
    py::object torch_;
    py::object config_, vc_;
    py::object model_, run_type_, logger_;
    py::object objectives_, weights_, transforms_, post_processing_, transforms_a_;
    py::object alpha_mask_;
    py::object input_;          // the converted starting batch (N, C', H, W)
    py::object orig_input_;     // a copy of it for "minimise_diff", or None
    py::object orig_logits_;    // (N, K), detached
    bool seg_ = false;
    size_t n_ = 0;
    bool alpha_only_run_ = false;  // a[k] holds alpha alone (set-up time value)

    // per image
    std::vector<py::object> img_rows_;       // alpha-only runs: fixed colour channels
    std::vector<py::object> mask_rows_;      // gradient mask of each image, or None
    std::vector<py::object> orig_input_rows_, orig_logit_rows_, target_rows_;
    py::list a_, optimisers_;
    vorn::generation::Rates rates_;  // each image's rate and sweep

    // latest value per image
    py::list all_inputs_a_, all_transformed_inputs_, all_logits_, all_probs_, all_losses_;
};

Run::Run(py::object config, py::object model, py::object target_mask, py::object input,
         py::object objectives, py::object objective_weights, py::object transforms,
         py::object post_processing, py::object optim, py::object alpha_mask,
         py::object input_mask, py::object run_type, py::object base_classes, py::object logger,
         py::object orig_model)
    : g_(globals()),
      torch_(g_.attr("torch")),
      config_(config),
      vc_(config.attr("vision_config")),
      model_(model),
      run_type_(run_type),
      objectives_(objectives) {
    vorn::generation::check_max_steps(vc_);
    py::object torch = torch_;

    // Stage 1: the run logger, re-keyed for this run or made anew.
    logger_ = vorn::generation::run_logger(g_.attr("Logger"), logger, config, target_mask,
                                           objectives, transforms, base_classes, run_type);

    // Stage 2: device and tensors.
    py::object device = config.attr("user_config").attr("device");
    weights_ = (objective_weights.is_none() ? torch.attr("ones")(py::len(objectives))
                                            : torch.attr("Tensor")(objective_weights))
                   .attr("to")(device)
                   .attr("reshape")(-1, 1);
    // The mask applies only when it matches the batch as the caller gave it;
    // a numpy mask becomes a tensor (a copy), a tensor is moved as it is.
    if (!input_mask.is_none() &&
        py::object(input_mask.attr("shape")).equal(input.attr("shape"))) {
        if (!py::isinstance(input_mask, torch.attr("Tensor")))
            input_mask = torch.attr("tensor")(input_mask);
        input_mask = input_mask.attr("to")(device);
    } else {
        input_mask = py::none();
    }
    input_ = starting_batch(torch, input, device);
    py::object targets = torch.attr("Tensor")(target_mask).attr("to")(device);
    post_processing_ = g_.attr("compose")(post_processing);
    alpha_mask_ = alpha_mask.is_none() ? alpha_mask : alpha_mask.attr("to")(device);
    model.attr("to")(device);
    model.attr("eval")();

    // Stage 3: references from the starting batch, scored by `orig_model`
    // when one is given (the model behind the caller's preprocessing, so that
    // the starting logits are scores on the kind of input the steps score).
    orig_input_ = py::str(objectives).attr("__contains__")("minimise_diff").cast<bool>()
                      ? input_.attr("clone")()
                      : py::none();
    py::object colour = input_;
    if (truthy(vc_.attr("use_alpha")) || truthy(vc_.attr("alpha_only")))
        colour = input_[all_but_last_channel()];
    py::object scorer = orig_model.is_none() ? model : orig_model;
    orig_logits_ = scorer(colour).attr("clone")().attr("detach")();
    seg_ = is_map(orig_logits_);
    orig_logits_ = spatial_max(orig_logits_);

    // Stage 4: one trainable tensor per image (its alpha channel alone in
    // alpha-only runs).
    n_ = py::len(input_);
    alpha_only_run_ = truthy(vc_.attr("alpha_only"));
    py::object parameter = torch.attr("nn").attr("Parameter");
    py::object trainable = input_;
    if (alpha_only_run_) {
        py::object img = input_[all_but_last_channel()].attr("clone")().attr("detach")();
        trainable = input_[last_channel()].attr("clone")().attr("detach")();
        for (size_t k = 0; k < n_; ++k) img_rows_.push_back(img[py::int_(k)].attr("unsqueeze")(0));
    }
    for (size_t k = 0; k < n_; ++k) {
        a_.append(parameter(trainable[py::int_(k)].attr("unsqueeze")(0)));
        py::object mask = py::none();
        if (!input_mask.is_none()) {
            mask = input_mask[row(k)];
            if (alpha_only_run_) mask = mask[last_channel()];
        }
        mask_rows_.push_back(mask);
        orig_input_rows_.push_back(orig_input_.is_none()
                                       ? orig_input_
                                       : orig_input_[py::int_(k)].attr("unsqueeze")(0));
        orig_logit_rows_.push_back(orig_logits_[py::int_(k)].attr("unsqueeze")(0));
        target_rows_.push_back(targets[py::int_(k)].attr("unsqueeze")(0));
    }

    // Stage 5: learning rate and sweep (each sweep gets a copy of its image).
    rates_ = vorn::generation::learning_rates(g_.attr("LRSweep"), vc_, run_type, logger_, a_,
                                              [](py::handle t) { return t.attr("clone")(); });

    // Stage 6: optimisers, transforms and records.
    for (size_t k = 0; k < n_; ++k) {
        py::list params;
        params.append(a_[k]);
        optimisers_.append(optim(params, "lr"_a = rates_.lr));
    }
    transforms_a_ = g_.attr("add_alpha")();
    transforms_ = g_.attr("compose")(transforms);
    all_inputs_a_ = slots(n_);
    all_probs_ = slots(n_);
    all_losses_ = slots(n_);
    all_transformed_inputs_ = slots(n_);
    all_logits_ = py::list();
    for (size_t k = 0; k < n_; ++k) all_logits_.append(orig_logit_rows_[k]);
}

// Stage 7.1 to 7.5 for image k: the forward pass, the objectives and the
// records. Returns the image's loss, the mean of its weighted losses.
py::object Run::evaluate(size_t k) {
    py::object torch = torch_;

    // 7.1 the model input before augmentation
    py::object input_a = a_[k];
    if (truthy(vc_.attr("alpha_only")))
        input_a = torch.attr("cat")(py::make_tuple(img_rows_[k], a_[k]), "dim"_a = 1);
    all_inputs_a_[k] = input_a;

    // 7.2 forward pass
    py::object transformed_input = transforms_(input_a);
    all_transformed_inputs_[k] = transformed_input;
    py::object logits = spatial_max(model_(transformed_input));
    all_logits_[k] = logits;
    all_probs_[k] = torch.attr("softmax")(logits, "dim"_a = -1);

    // 7.3 no score seen by the objectives rises above its starting value,
    // except in prototype runs
    if (truthy(vc_.attr("logit_clamp")) && !equals(run_type_, "prototype"))
        logits = torch.attr("minimum")(logits, orig_logit_rows_[k]);

    // 7.4 objectives, in list order, keywords only
    py::list results = vorn::generation::call_objectives(
        objectives_, input_a, orig_input_rows_[k], orig_logit_rows_[k],
        torch.attr("cat")(all_logits_), logits, target_rows_[k], alpha_mask_);

    // 7.5 weighting: the loss is the mean of the weighted losses
    py::object losses = torch.attr("stack")(results) * weights_;
    all_losses_[k] = losses;
    return losses.attr("mean")();
}

// Stage 7 for image k of step i. Returns false when the baseline halt
// criterion ends the image loop of this step.
bool Run::step_image(py::handle i, size_t k) {
    py::object loss = evaluate(k);

    // 7.6 baseline halt: the mean of every image's latest weighted losses
    // (images not yet evaluated in the first step have none)
    if (equals(run_type_, "baseline") &&
        torch_.attr("cat")(filled(all_losses_)).attr("mean")() < py::float_(0.01)) {
        vorn::generation::evaluate_unvisited(all_losses_, k, [this](size_t j) { evaluate(j); });
        return false;
    }

    // 7.7 gradient step, the frozen pixels masked out
    py::object optimiser = optimisers_[k];
    optimiser.attr("zero_grad")();
    loss.attr("backward")();
    if (!mask_rows_[k].is_none()) {
        py::object grad = a_[k].attr("grad");
        if (!grad.is_none()) grad.attr("mul_")(mask_rows_[k]);
    }
    optimiser.attr("step")();

    // 7.8 the sweep sets the image's rate (and at its end restores the image)
    if (rates_.find_lr) {
        py::object group = optimiser.attr("param_groups")[py::int_(0)];
        group[py::str("lr")] = vorn::generation::sweep_update(rates_, k, i, a_, all_losses_[k]);
    }
    return true;
}

// Stage 8 (a log step, final false) and stage 9 (final true): the joined
// records and the images, all as host copies, to the logger's verbose log.
void Run::report(py::handle i, bool final) {
    py::object torch = torch_;
    Context no_grad(torch.attr("no_grad")());
    py::object joined = torch.attr("cat")(all_inputs_a_);
    py::object post_proc = post_processing_(joined);
    py::object collapsed = truthy(vc_.attr("use_alpha"))
                               ? post_processing_(transforms_a_(joined))
                               : post_processing_(joined);
    py::object seg_mask = py::none();
    if (seg_) {
        py::object size = input_.attr("shape")[vorn::slice_from(-2)];
        py::object probs = torch.attr("softmax")(model_(collapsed), "dim"_a = 1);
        seg_mask = host(g_.attr("F").attr("interpolate")(probs, py::tuple(size),
                                                          "mode"_a = "nearest"));
    }
    logger_.attr("verbose_log")(i, host(torch.attr("cat")(all_logits_)),
                                host(torch.attr("cat")(all_probs_)),
                                host(torch.attr("cat")(all_losses_, "dim"_a = -1)), rates_.lrs,
                                host(torch.attr("cat")(all_transformed_inputs_)),
                                host(post_proc), host(collapsed), host(orig_logits_), seg_mask,
                                "final"_a = final);
    no_grad.exit();
}

// After each step: the latest logits and losses of every image are finite.
bool Run::records_finite() {
    py::object torch = torch_;
    Context no_grad(torch.attr("no_grad")());
    py::object isfinite = torch.attr("isfinite");
    bool finite = truthy(isfinite(torch.attr("cat")(filled(all_losses_))).attr("all")()) &&
                  truthy(isfinite(torch.attr("cat")(all_logits_)).attr("all")());
    no_grad.exit();
    return finite;
}

// Stage 8 at the other steps (verbose above 0): the number metrics only.
void Run::step_log(py::handle i) {
    py::object torch = torch_;
    Context no_grad(torch.attr("no_grad")());
    logger_.attr("step_log")(i, host(torch.attr("cat")(all_logits_)),
                             host(torch.attr("cat")(all_probs_)),
                             host(torch.attr("cat")(all_losses_, "dim"_a = -1)), rates_.lrs);
    no_grad.exit();
}

py::tuple Run::run() {
    py::object torch = torch_;

    // Stages 7 and 8: the steps, each followed by its report.
    py::object last =
        vorn::generation::step_loop(*this, g_.attr("tqdm"), config_, n_, run_type_);

    // Stage 9: the final report, at every verbosity.
    report(last, true);

    // Stage 10: at most one device cache is emptied, MPS first.
    if (truthy(torch.attr("backends").attr("mps").attr("is_available")())) {
        torch.attr("mps").attr("empty_cache")();
    } else if (truthy(torch.attr("cuda").attr("is_available")())) {
        torch.attr("cuda").attr("empty_cache")();
    }

    // Stage 11: the images and logits as host arrays, and the logger.
    return py::make_tuple(host(torch.attr("cat")(all_inputs_a_)),
                          host(torch.attr("cat")(all_logits_)), logger_);
}

}  // namespace

PYBIND11_MODULE(generation, m) {
    m.doc() =
        "The PyTorch optimisation run of `generate`.\n"
        "\n"
        "`generator(config, model, target_mask, input, ...)` optimises every image of\n"
        "a starting batch (channels first) so that the weighted objectives fall, with\n"
        "augmentation, an optional learning-rate search and logging through the run\n"
        "logger, and returns the images, their logits and the logger. `generate`\n"
        "calls it for the baseline, the prototypes and alpha-mask isolations.";
    // torchvision first, so that triton (which it pulls in where installed)
    // is loaded before anything else could load TensorFlow; the package
    // initialiser hides triton when TensorFlow came first. Binds no name.
    vorn::imp("torchvision");
    m.attr("tqdm") = vorn::from("tqdm", "tqdm");
    m.attr("Logger") = vorn::from("vorn_kt.utils.runlog", "Logger");
    m.attr("LRSweep") = vorn::from("vorn_kt.utils.lrsweep", "LRSweep");
    vorn::generation::import_star(m, "vorn_kt.objectives");
    vorn::generation::import_star(m, "vorn_kt.vision.transforms");
    vorn::generation::import_star(m, "vorn_kt.utils");
    m.attr("F") = vorn::imp("torch.nn.functional");

    // Defaults made once, shared by every call that relies on them.
    py::object torch = m.attr("torch");
    py::list objectives;
    objectives.append(m.attr("combined_logit_objective"));
    py::list transforms;
    transforms.append(torch.attr("nn").attr("Identity")());
    py::list post_processing;
    post_processing.append(torch.attr("nn").attr("Identity")());

    m.def(
        "generator",
        [](py::object config, py::object model, py::object target_mask, py::object input,
           py::object objectives, py::object objective_weights, py::object transforms,
           py::object post_processing, py::object optim, py::object alpha_mask,
           py::object input_mask, py::object type, py::object base_classes,
           py::object logger, py::object orig_model) {
            Run run(config, model, target_mask, input, objectives, objective_weights,
                    transforms, post_processing, optim, alpha_mask, input_mask, type,
                    base_classes, logger, orig_model);
            return run.run();
        },
        py::arg("config"), py::arg("model"), py::arg("target_mask"), py::arg("input"),
        py::arg("objectives") = objectives, py::arg("objective_weights") = py::none(),
        py::arg("transforms") = transforms, py::arg("post_processing") = post_processing,
        py::arg("optim") = torch.attr("optim").attr("Adam"), py::arg("alpha_mask") = py::none(),
        py::arg("input_mask") = py::none(), py::arg("type") = "prototype",
        py::arg("base_classes") = py::none(), py::arg("logger") = py::none(),
        py::arg("orig_model") = py::none(), vorn::generation::doc::generator);
}
