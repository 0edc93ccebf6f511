// vorn_kt.vision.tfgeneration: the TensorFlow optimisation run `generator`.
//
// The twin of `vorn_kt.vision.generation` for TensorFlow/Keras models and
// channel-last images. One call is one run: every image of the starting
// batch is optimised on its own, as a batch of one, with its own
// `tf.Variable` and its own optimiser, each image's pass recorded on a
// gradient tape of its own. The work from the tensors' set-up to the final
// report runs inside the `tf.device` scope of `user_config.device`, so every
// tensor, variable and optimiser state is made there.
//
// An optional last keyword, `orig_model`, scores the starting batch in place
// of `model` (the entry point passes the model behind the caller's
// preprocessing, which the steps apply through their transforms). After
// each step the latest logits and losses are checked for NaN and infinity;
// the first step that holds some is warned about once and the run goes on.
//
// The records keep the tensor each forward pass saw, never the variable, so
// the images that are logged and returned are one update behind the
// variables.
//
// The module imports tensorflow itself and gets `compose`, `add_alpha` and
// the objectives through wildcard imports of the TensorFlow objectives and
// transforms modules (and of `vorn_kt.utils`, which exports nothing); the run
// looks those names up on the module when it is called.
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
py::module_ globals() { return vorn::imp("vorn_kt.vision.tfgeneration"); }

py::object host(py::handle t) { return t.attr("numpy")(); }

using vorn::slice_all;

// x[:, :, :, :-1], the colour channels of a channel-last batch
py::tuple colour_channels() {
    return py::make_tuple(slice_all(), slice_all(), slice_all(), vorn::slice_to(-1));
}
// x[:, :, :, -1:], the alpha channel with its axis kept
py::tuple alpha_channel() {
    return py::make_tuple(slice_all(), slice_all(), slice_all(), vorn::slice_from(-1));
}
// row k of a batch with its batch axis kept
py::slice row(size_t k) {
    auto i = static_cast<py::ssize_t>(k);
    return vorn::slice_range(i, i + 1);
}

// The starting batch as a new float32 tensor. A numpy batch is copied first:
// a tensor made from a numpy array may share its memory, and the caller's
// array must never be written by the run.
py::object starting_batch(py::handle tf, py::handle input) {
    py::module_ np = vorn::imp("numpy");
    py::object batch = py::reinterpret_borrow<py::object>(input);
    if (py::isinstance(input, np.attr("ndarray")))
        batch = np.attr("array")(input, "dtype"_a = np.attr("float32"), "copy"_a = true);
    return tf.attr("convert_to_tensor")(batch, "dtype"_a = tf.attr("float32"));
}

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
    void set_up();
    py::object evaluate(size_t k);
    // a segmentation model's per-class maps become each map's spatial maximum
    py::object spatial_max(py::object logits, bool &is_map);

    py::module_ g_;
    py::object tf_;
    py::object config_, vc_;
    py::object model_, run_type_, logger_;
    py::object orig_model_;  // scores the starting batch: `model` when None

    // the arguments as the caller gave them, converted by set_up
    py::object target_mask_, input_, objectives_, weights_, transforms_, post_processing_;
    py::object optim_, alpha_mask_, input_mask_;

    py::object transforms_a_;
    py::object orig_input_;   // a copy of the starting batch for "minimise_diff", or None
    py::object orig_logits_;  // (N, K)
    bool seg_ = false;
    size_t n_ = 0;

    // per image
    std::vector<py::object> img_rows_;   // alpha-only runs: fixed colour channels
    std::vector<py::object> mask_rows_;  // gradient mask of each image, or None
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
      tf_(g_.attr("tf")),
      config_(config),
      vc_(config.attr("vision_config")),
      model_(model),
      run_type_(run_type),
      orig_model_(orig_model.is_none() ? model : orig_model),
      target_mask_(target_mask),
      input_(input),
      objectives_(objectives),
      weights_(objective_weights),
      transforms_(transforms),
      post_processing_(post_processing),
      optim_(optim),
      alpha_mask_(alpha_mask),
      input_mask_(input_mask) {
    vorn::generation::check_max_steps(vc_);

    // Stage 1: the run logger, re-keyed for this run or made anew.
    logger_ = vorn::generation::run_logger(g_.attr("Logger"), logger, config, target_mask,
                                           objectives, transforms, base_classes, run_type);
}

py::object Run::spatial_max(py::object logits, bool &is_map) {
    is_map = py::len(logits.attr("shape")) == 4;
    return is_map ? tf_.attr("math").attr("reduce_max")(logits, "axis"_a = py::make_tuple(1, 2))
                  : logits;
}

// Stages 2 to 6, inside the device scope.
void Run::set_up() {
    py::object tf = tf_;
    py::object float32 = tf.attr("float32");

    // Stage 2: tensors and the model.
    weights_ = (weights_.is_none()
                    ? tf.attr("ones")(py::len(objectives_))
                    : tf.attr("convert_to_tensor")(weights_, "dtype"_a = float32));
    weights_ = tf.attr("reshape")(weights_, py::make_tuple(-1, 1));
    // The mask applies only when it matches the batch as the caller gave it.
    if (!input_mask_.is_none() &&
        !py::object(input_mask_.attr("shape")).equal(input_.attr("shape")))
        input_mask_ = py::none();
    input_ = starting_batch(tf, input_);
    py::object targets = tf.attr("convert_to_tensor")(target_mask_, "dtype"_a = float32);
    post_processing_ = g_.attr("compose")(post_processing_);
    if (!alpha_mask_.is_none()) alpha_mask_ = tf.attr("convert_to_tensor")(alpha_mask_);
    model_.attr("trainable") = false;

    // Stage 3: references from the starting batch, scored by `orig_model`
    // when one is given (the model behind the caller's preprocessing, so that
    // the starting logits are scores on the kind of input the steps score).
    orig_input_ = py::str(objectives_).attr("__contains__")("minimise_diff").cast<bool>()
                      ? tf.attr("identity")(input_)
                      : py::none();
    py::object logits = (truthy(vc_.attr("use_alpha")) || truthy(vc_.attr("alpha_only")))
                            ? orig_model_(tf.attr("identity")(input_[colour_channels()]))
                            : orig_model_(input_);
    orig_logits_ = spatial_max(logits, seg_);

    // Stage 4: one trainable variable per image (its alpha channel alone in
    // alpha-only runs).
    n_ = py::len(input_);
    const bool alpha_only = truthy(vc_.attr("alpha_only"));
    py::object expand_dims = tf.attr("expand_dims");
    py::object trainable = input_;
    if (alpha_only) {
        py::object img = tf.attr("identity")(input_[colour_channels()]);
        trainable = tf.attr("identity")(input_[alpha_channel()]);
        for (size_t k = 0; k < n_; ++k) img_rows_.push_back(expand_dims(img[py::int_(k)], 0));
    }
    for (size_t k = 0; k < n_; ++k) {
        a_.append(tf.attr("Variable")(expand_dims(trainable[py::int_(k)], 0),
                                      "trainable"_a = true));
        // the image's part of the input mask, in the gradient's element type
        py::object mask = py::none();
        if (!input_mask_.is_none()) {
            mask = input_mask_[row(k)];
            if (alpha_only) mask = mask[alpha_channel()];
            mask = tf.attr("cast")(mask, a_[k].attr("dtype"));
        }
        mask_rows_.push_back(mask);
        orig_input_rows_.push_back(orig_input_.is_none() ? orig_input_
                                                         : expand_dims(orig_input_[py::int_(k)], 0));
        orig_logit_rows_.push_back(expand_dims(orig_logits_[py::int_(k)], 0));
        target_rows_.push_back(expand_dims(targets[py::int_(k)], 0));
    }

    // Stage 5: learning rate and sweep (each sweep gets a copy of its image).
    py::object identity = tf.attr("identity");
    rates_ = vorn::generation::learning_rates(g_.attr("LRSweep"), vc_, run_type_, logger_, a_,
                                              [&](py::handle v) { return identity(v); });

    // Stage 6: optimisers (each meets its variable at its first update),
    // transforms and records.
    for (size_t k = 0; k < n_; ++k) optimisers_.append(optim_("learning_rate"_a = rates_.lr));
    transforms_a_ = g_.attr("add_alpha")();
    transforms_ = g_.attr("compose")(transforms_);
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
    py::object tf = tf_;

    // 7.1 the model input before augmentation: a tensor read from the
    // variable, never the variable itself (stacked from the list of its rows:
    // stacking a single tensor is deprecated)
    py::object input_a =
        truthy(vc_.attr("alpha_only"))
            ? tf.attr("concat")(py::make_tuple(img_rows_[k], a_[k]), "axis"_a = -1)
            : tf.attr("stack")(tf.attr("unstack")(a_[k]));
    all_inputs_a_[k] = input_a;

    // 7.2 forward pass
    py::object transformed_input = transforms_(input_a);
    all_transformed_inputs_[k] = transformed_input;
    bool is_map = false;
    py::object logits = spatial_max(model_(transformed_input), is_map);
    all_logits_[k] = logits;
    all_probs_[k] = tf.attr("nn").attr("softmax")(logits, "axis"_a = -1);

    // 7.3 no score seen by the objectives rises above its starting value,
    // except in prototype runs
    if (truthy(vc_.attr("logit_clamp")) && !equals(run_type_, "prototype"))
        logits = tf.attr("minimum")(logits, orig_logit_rows_[k]);

    // 7.4 objectives, in list order, keywords only
    py::list results = vorn::generation::call_objectives(
        objectives_, input_a, orig_input_rows_[k], orig_logit_rows_[k],
        tf.attr("concat")(all_logits_, 0), logits, target_rows_[k], alpha_mask_);

    // 7.5 weighting: the loss is the mean of the weighted losses
    py::object losses = tf.attr("stack")(results) * weights_;
    all_losses_[k] = losses;
    return tf.attr("reduce_mean")(losses);
}

// Stage 7 for image k of step i, on a tape of its own from the model input
// to the sweep update. Returns false when the baseline halt criterion ends
// the image loop of this step.
bool Run::step_image(py::handle i, size_t k) {
    py::object tf = tf_;
    bool halted = false;
    {
        Context recording(tf.attr("GradientTape")());
        py::object tape = recording.value();
        py::object variable = a_[k];
        tape.attr("watch")(variable);
        py::object loss = evaluate(k);

        // 7.6 baseline halt: the mean of every image's latest weighted losses
        // (images not yet evaluated in the first step have none)
        halted = equals(run_type_, "baseline") &&
                 tf.attr("reduce_mean")(tf.attr("concat")(filled(all_losses_), 0)) <
                     py::float_(0.01);
        if (!halted) {
            // 7.7 gradient step, the frozen pixels masked out
            py::object grads = tape.attr("gradient")(loss, variable);
            if (!mask_rows_[k].is_none() && !grads.is_none()) grads = grads * mask_rows_[k];
            py::list pairs;
            pairs.append(py::make_tuple(grads, variable));
            optimisers_[k].attr("apply_gradients")(pairs);

            // 7.8 the sweep sets the image's rate (and at its end restores
            // the image)
            if (rates_.find_lr) {
                py::object lr = vorn::generation::sweep_update(rates_, k, i, a_, all_losses_[k]);
                optimisers_[k].attr("learning_rate").attr("assign")(lr);
            }
        }
        recording.exit();
    }
    if (halted)
        vorn::generation::evaluate_unvisited(all_losses_, k, [this](size_t j) { evaluate(j); });
    return !halted;
}

// Stage 8 (a log step, final false) and stage 9 (final true): the joined
// records and the images, all as host copies, to the logger's verbose log.
void Run::report(py::handle i, bool final) {
    py::object tf = tf_;
    py::object concat = tf.attr("concat");
    py::object joined = concat(all_inputs_a_, 0);
    py::object post_proc = post_processing_(joined);
    py::object collapsed = truthy(vc_.attr("use_alpha"))
                               ? post_processing_(transforms_a_(joined))
                               : post_processing_(joined);
    py::object seg_mask = py::none();
    if (seg_) {
        // per-pixel class probabilities (class axis last), resized to the images
        py::object shape = input_.attr("shape");
        py::list size;
        size.append(shape[py::int_(1)]);
        size.append(shape[py::int_(2)]);
        py::object probs = tf.attr("nn").attr("softmax")(model_(collapsed), "axis"_a = -1);
        seg_mask = host(tf.attr("image").attr("resize")(probs, size, "method"_a = "nearest"));
    }
    logger_.attr("verbose_log")(i, host(concat(all_logits_, 0)), host(concat(all_probs_, 0)),
                                host(concat(all_losses_, -1)), rates_.lrs,
                                host(concat(all_transformed_inputs_, 0)), host(post_proc),
                                host(collapsed), host(orig_logits_), seg_mask,
                                "final"_a = final);
}

// After each step: the latest logits and losses of every image are finite.
bool Run::records_finite() {
    py::object tf = tf_;
    auto finite = [&tf](const py::list &records) {
        py::object joined = tf.attr("concat")(records, 0);
        return truthy(tf.attr("reduce_all")(tf.attr("math").attr("is_finite")(joined)));
    };
    return finite(filled(all_losses_)) && finite(all_logits_);
}

void Run::step_log(py::handle i) {
    py::object concat = tf_.attr("concat");
    logger_.attr("step_log")(i, host(concat(all_logits_, 0)), host(concat(all_probs_, 0)),
                             host(concat(all_losses_, -1)), rates_.lrs);
}

py::tuple Run::run() {
    {
        // Stages 2 to 9 on the settings' device.
        Context on_device(tf_.attr("device")(config_.attr("user_config").attr("device")));
        set_up();
        // Stages 7 and 8: the steps, each followed by its report.
        py::object last =
            vorn::generation::step_loop(*this, g_.attr("tqdm"), config_, n_, run_type_);
        // Stage 9: the final report, at every verbosity.
        report(last, true);
        on_device.exit();
    }
    // Stage 10: a TensorFlow run empties no device cache.
    // Stage 11: the images and logits as host arrays, and the logger.
    py::object concat = tf_.attr("concat");
    return py::make_tuple(host(concat(all_inputs_a_, 0)), host(concat(all_logits_, 0)),
                          logger_);
}

}  // namespace

PYBIND11_MODULE(tfgeneration, m) {
    m.doc() =
        "The TensorFlow optimisation run of `generate` (mode \"tf\").\n"
        "\n"
        "The twin of vorn_kt.vision.generation for Keras models and channel-last\n"
        "images: `generator(config, model, target_mask, input, ...)` optimises every\n"
        "image of a starting batch so that the weighted objectives fall and returns\n"
        "the images, their logits and the run logger.";
    m.attr("tqdm") = vorn::from("tqdm", "tqdm");
    m.attr("tf") = vorn::imp("tensorflow");
    m.attr("Logger") = vorn::from("vorn_kt.utils.runlog", "Logger");
    m.attr("LRSweep") = vorn::from("vorn_kt.utils.lrsweep", "LRSweep");
    vorn::generation::import_star(m, "vorn_kt.tfobjectives");
    vorn::generation::import_star(m, "vorn_kt.vision.tftransforms");
    vorn::generation::import_star(m, "vorn_kt.utils");

    // Defaults made once, shared by every call that relies on them.
    py::object tf = m.attr("tf");
    py::list objectives;
    objectives.append(m.attr("combined_logit_objective"));
    py::list transforms;
    transforms.append(tf.attr("identity"));
    py::list post_processing;
    post_processing.append(tf.attr("identity"));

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
        py::arg("optim") = tf.attr("optimizers").attr("Adam"),
        py::arg("alpha_mask") = py::none(), py::arg("input_mask") = py::none(),
        py::arg("type") = "prototype", py::arg("base_classes") = py::none(),
        py::arg("logger") = py::none(), py::arg("orig_model") = py::none(), vorn::generation::doc::generator);
}
