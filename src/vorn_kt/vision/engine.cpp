// The user entry point `generate` and the result viewer `display_df`.
#include "vorn_kt/support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The help texts of the two public functions. Each begins with the
// function's signature line and the "--" marker line, from which Python
// takes the signature that help() and inspect.signature show.
const char *const GENERATE_DOC = R"(generate(project_name, model, class_list, config, target_classes=None, preprocessing=None, samples=None, device=None, base_input=None, input_mask=None, mode='pt')
--

Generate class prototypes, or feature isolations, for a model and its class list.

Usage:
    table, results = generate(project_name, model, class_list, config,
                              target_classes=None, preprocessing=None,
                              samples=None, device=None, base_input=None,
                              input_mask=None, mode="pt")

Parameters:
    project_name: the name of your project, used for logging.
    model: the classifier to explain. It takes a batch of images and returns
        a batch of logits (not probabilities). Images are channels first
        (N, C, H, W) in mode "pt" and channels last (N, H, W, C) in mode "tf".
    class_list: the class names, in the order of the model's output columns.
    config: your settings dictionary. It must accept item assignment (five
        keys are written into it) and hold at least your API key under
        "vorn_api_key".
    target_classes: None or a list with one entry per prototype: a class
        index (an int from 0 to len(class_list) - 1), or a list of several
        class indices that together make one target; an entry may repeat.
        For example [130, 323] makes two prototypes and [[130, 323]] one
        prototype of both classes. None makes one prototype of class 0. With
        samples, a flat list: the classes isolated in every sample.
    preprocessing: None, one transform or a list of transforms applied
        before the model sees an image; use the preprocessing the model uses
        at inference.
    samples: None, or a batch of your own images (a float16, float32 or
        float64 torch tensor in mode "pt", a floating-point TensorFlow tensor
        in mode "tf"), before preprocessing: the model sees them through
        `preprocessing`. When given, only feature isolation is performed: no
        baseline and no prototypes.
    device: the compute device; None chooses one.
    base_input: None, or your own starting image, used instead of the one
        made from the "baseline_init" setting: a numpy array of numbers of
        the starting image's shape, 1 followed by the "input_dim" setting
        (e.g. (1, 3, 224, 224) in mode "pt", (1, 224, 224, 3) in mode "tf"),
        with one more channel when alpha is on. It is used as it is (no alpha
        channel is added to it); every prototype starts from it (or from the
        baseline made from it).
    input_mask: None, or a mask that multiplies the gradients of the
        generated images (0 keeps a pixel as it is, 1 lets it change): a
        numpy array or tensor of the shape of a run's image batch, e.g.
        (number of targets, C, H, W) for the prototypes in mode "pt". A run
        whose batch has another shape ignores it; isolation by hierarchical
        perturbation never uses it.
    mode: "pt" (PyTorch) or "tf" (TensorFlow).

Returns:
    A pandas DataFrame, the result table, and a dictionary of the generated
    images ("prototypes" and, when isolation ran, "isolations"). After
    prototype generation the table has one row per (target class, output
    class) pair with the columns "output_class", "target_class", "logits",
    "probs", "entanglement" and "input" (the path of the row's image, if
    any), sorted by entanglement and target class, descending. With samples
    it has the columns "output_class", "logits", "probs" and "input", sorted
    by probability, descending. Show the table with display_df.
)";

const char *const DISPLAY_DF_DOC = R"(display_df(df)
--

Show `df`, a result table of `generate`, as a figure: one panel per row that
has an image (the "input" column), with the row's other cells beside it.

It draws a new matplotlib figure, which stays pyplot's current figure, and
calls plt.show(): in a notebook or with a window backend the figure is shown
there. To save it (for example from a script, with the "Agg" backend chosen
before pyplot is imported), save the current figure after the call:

    display_df(table)
    plt.gcf().savefig("results.png", bbox_inches="tight")

Images are read from the paths in the "input" column, which are relative to
the folder generate ran in: call display_df from that working directory. A
table without images prints "No images to display." and draws nothing.
Returns None.
)";

// The module's own globals, looked up at call time like Python code would.
py::object global(const char *name) { return vorn::imp("vorn_kt.vision.engine").attr(name); }

bool equals(py::handle a, const char *text) { return a.equal(py::str(text)); }

using vorn::slice;

// Zeros of shape (rows, num_classes), with 1 in the listed columns of each row.
py::object masks_from(py::object np, py::list columns_per_row, py::object num_classes) {
    py::object masks = np.attr("zeros")(py::make_tuple(py::len(columns_per_row), num_classes));
    for (size_t i = 0; i < py::len(columns_per_row); ++i) {
        masks[py::make_tuple(py::int_(i), columns_per_row[i])] = py::int_(1);
    }
    return masks;
}

py::tuple unpack3(py::object run_output) {
    py::tuple out = py::tuple(run_output);
    if (out.size() != 3) {
        vorn::raise(PyExc_ValueError, "a run returned " + std::to_string(out.size()) +
                                          " values instead of (images, logits, logger)");
    }
    return out;
}

// The four modules of one mode.
struct Mode {
    bool tf = false;
    py::object tran, obj, sal, generator;
};

// Everything one call of `generate` carries from stage to stage.
struct Call {
    Mode m;
    py::object np;
    py::object model;         // the caller's model
    py::object scored_model;  // the model behind the caller's preprocessing
    py::object class_list, num_classes;
    py::object config, vision_config;
    py::object main_objective;
    py::list objectives, objective_weights, post_processing;
    py::object transforms, alpha_mask, input_mask;
    py::object logger = py::none();
    py::dict results;
};

// The images and logits that isolation starts from: the prototypes or the
// caller's samples.
struct IsolationSource {
    py::object inputs, logits;
};

// Whether `value` is an instance of the class `name` of the module `module`,
// looked up only when the process has already loaded that module: the
// check loads no framework.
bool is_loaded_instance(py::handle value, const char *module, const char *name) {
    py::object found = vorn::imp("sys").attr("modules").attr("get")(module);
    if (found.is_none()) return false;
    py::object cls = vorn::attr_or(found, name, py::none());
    return py::isinstance<py::type>(cls) && py::isinstance(value, cls);
}

// A model of the other mode's framework is refused by name before any
// work, with the mode it needs: it would fail only inside the first run.
// A Keras model that is also a torch module (Keras on the torch backend)
// is left to mode "pt".
void check_model_framework(py::handle model, bool tf) {
    bool keras = is_loaded_instance(model, "keras", "Layer") ||
                 is_loaded_instance(model, "keras", "Model") ||
                 is_loaded_instance(model, "tf_keras", "Model");
    bool tensorflow = keras || is_loaded_instance(model, "tensorflow", "Module");
    bool torch = is_loaded_instance(model, "torch.nn", "Module");
    std::string type = vorn::str(py::type::of(model).attr("__name__"));
    if (!tf && tensorflow && !torch) {
        vorn::raise(PyExc_ValueError,
                    "model: expected a PyTorch model in mode \"pt\", got a " +
                        std::string(keras ? "Keras" : "TensorFlow") + " model (" + type +
                        "); pass mode=\"tf\" for a Keras or TensorFlow model");
    }
    if (tf && torch && !tensorflow) {
        vorn::raise(PyExc_ValueError,
                    "model: expected a Keras or TensorFlow model in mode \"tf\", got a PyTorch "
                    "model (" + type + "); pass mode=\"pt\" for a PyTorch model");
    }
}

// Step 1: the mode's modules, once the model is known to be of the mode's
// framework.
Mode load_mode(py::handle mode, py::handle model) {
    Mode m;
    // TensorFlow may have been loaded since the package was: keep triton
    // from being imported after it (that crashes the interpreter).
    vorn::from("vorn_kt", "_hide_triton_after_tensorflow")();
    if (!equals(mode, "tf") && !equals(mode, "pt")) {
        vorn::raise(PyExc_ValueError, "Invalid mode. Please set mode = either \"pt\" or \"tf\".");
    }
    m.tf = equals(mode, "tf");
    check_model_framework(model, m.tf);
    vorn::print(m.tf ? "Tensorflow mode enabled." : "Pytorch mode enabled.");
    vorn::from("vorn_kt.utils.utils", "require_framework")(mode);
    m.tran = vorn::imp(m.tf ? "vorn_kt.vision.tftransforms" : "vorn_kt.vision.transforms");
    m.obj = vorn::imp(m.tf ? "vorn_kt.tfobjectives" : "vorn_kt.objectives");
    m.sal = vorn::imp(m.tf ? "vorn_kt.vision.tfsaliency" : "vorn_kt.vision.saliency");
    m.generator = vorn::from(m.tf ? "vorn_kt.vision.tfgeneration" : "vorn_kt.vision.generation",
                             "generator");
    return m;
}

// A host numpy view of an image batch: a torch tensor, a TensorFlow tensor
// or anything numpy takes.
py::object host_array(py::handle np, py::handle images) {
    if (py::hasattr(images, "detach")) {
        return images.attr("detach")().attr("cpu")().attr("numpy")();
    }
    if (py::hasattr(images, "numpy")) return images.attr("numpy")();
    return np.attr("asarray")(images);
}

// numpy's kind of an image batch's elements: "f" floats, "i" and "u"
// integers, "b" bools, "c" complex numbers, others not numbers.
std::string element_kind(py::handle np, py::handle images) {
    return vorn::str(host_array(np, images).attr("dtype").attr("kind"));
}

// Real numbers: floats, integers or bools.
bool is_real_numeric(const std::string &kind) {
    return kind == "f" || kind == "i" || kind == "u" || kind == "b";
}

// NaN or infinity in an image argument would turn every score of the run
// into NaN: refused, by the argument's name, before any work.
void check_finite(py::handle np, py::handle images, const char *name) {
    if (images.is_none()) return;
    py::object values = host_array(np, images);
    std::string kind = vorn::str(values.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "c") return;  // integers and flags are always finite
    if (!vorn::truthy(np.attr("isfinite")(values).attr("all")())) {
        vorn::raise(PyExc_ValueError,
                    std::string(name) + " holds NaN or infinite values; every value must be finite");
    }
}

// A shape as a plain tuple of ints ((1, 5), not torch.Size([1, 5])).
py::tuple plain_shape(py::handle value) {
    return vorn::builtins().attr("tuple")(value.attr("shape"));
}

// What a refused value was, for the error message: its type, with its dtype
// and shape when it has them ("Tensor (dtype torch.uint8, shape (2, 3, 8, 8))").
std::string describe(py::handle value) {
    std::string text = vorn::str(py::type::of(value).attr("__name__"));
    py::list details;
    if (py::hasattr(value, "dtype")) {
        py::object dtype = value.attr("dtype");
        // numpy and TensorFlow dtypes have a short name; torch's text is short
        details.append("dtype " + vorn::str(py::hasattr(dtype, "name") ? dtype.attr("name") : dtype));
    }
    if (py::hasattr(value, "shape")) details.append("shape " + vorn::str(plain_shape(value)));
    if (py::len(details) > 0) text += " (" + vorn::str(py::str(", ").attr("join")(details)) + ")";
    return text;
}

[[noreturn]] void refuse(const std::string &name, const std::string &expected, py::handle value) {
    vorn::raise(PyExc_ValueError, name + ": expected " + expected + ", got " + describe(value));
}

// A tensor of the mode's framework (torch in mode "pt", TensorFlow in "tf").
bool is_mode_tensor(const Mode &m, py::handle value) {
    if (m.tf) return vorn::truthy(vorn::imp("tensorflow").attr("is_tensor")(value));
    return py::isinstance(value, vorn::imp("torch").attr("Tensor"));
}

// Floating-point elements: a torch tensor, a TensorFlow tensor, or anything
// numpy reads.
bool is_floating(py::handle np, py::handle value) {
    if (py::hasattr(value, "is_floating_point")) {
        return vorn::truthy(value.attr("is_floating_point")());
    }
    py::object dtype = vorn::attr_or(value, "dtype", py::none());
    if (py::hasattr(dtype, "is_floating")) return vorn::truthy(dtype.attr("is_floating"));
    return vorn::str(np.attr("asarray")(value).attr("dtype").attr("kind")) == "f";
}

// The torch dtypes that the runs take, as float32 copies: those numpy reads.
// bfloat16 and the float8 types are floating point too, but numpy cannot
// hold them. (A Keras model casts every floating-point input itself.)
const char *const TORCH_FLOATS = "float16, float32 or float64";

bool is_torch_float(py::handle value) {
    std::string dtype = vorn::str(value.attr("dtype"));
    return dtype == "torch.float16" || dtype == "torch.float32" || dtype == "torch.float64";
}

// The form an image argument must have, for its error message: `samples`,
// the caller's images in the mode's tensors, or `base_input`, one starting
// image.
std::string image_form(const Mode &m, bool samples) {
    std::string batch = samples ? "N" : "1";
    std::string layout = m.tf ? "(" + batch + ", H, W, C)" : "(" + batch + ", C, H, W)";
    std::string what = !samples ? "an array of real numbers (floats, ints or bools) of one image "
                       : m.tf   ? "a floating-point TensorFlow tensor of images "
                                : std::string("a ") + TORCH_FLOATS + " torch tensor of images ";
    return what + layout;
}

// An image argument the runs cannot use is refused by its name before any
// work: `samples` must be a batch of the mode's tensors (floating-point in
// mode "tf", float16 to float64 in mode "pt") and `base_input` an image batch
// of real numbers (the runs work in floats: ints and bools are converted),
// both of rank 4 and finite.
void check_images(const Mode &m, py::handle np, py::handle images, const char *name) {
    if (images.is_none()) return;
    bool samples = std::string(name) == "samples";
    bool usable = samples ? is_mode_tensor(m, images) &&
                                (m.tf ? is_floating(np, images) : is_torch_float(images))
                          : is_real_numeric(element_kind(np, images));
    if (!usable || py::len(np.attr("shape")(images)) != 4) {
        refuse(name, image_form(m, samples), images);
    }
    check_finite(np, images, name);
}

// The model's output as the runs can score it: a floating-point tensor of
// the mode's framework that the runs' float32 arithmetic takes (float16 to
// float64 in mode "pt", float32 in mode "tf"), logits (N, K) or per-class
// maps ((N, K, h, w) in mode "pt", (N, h, w, K) in mode "tf"), one row per
// image of the `batch` it scored and one class per name of class_list.
void check_output(const Call &call, py::handle output, py::ssize_t batch) {
    const Mode &m = call.m;
    bool usable = is_mode_tensor(m, output) &&
                  (m.tf ? vorn::str(output.attr("dtype").attr("name")) == "float32"
                        : is_torch_float(output));
    py::ssize_t rank = usable ? py::len(output.attr("shape")) : 0;
    if (!usable || (rank != 2 && rank != 4) ||
        (batch > 0 && plain_shape(output)[0].cast<py::ssize_t>() != batch)) {
        refuse("model",
               std::string("an output of logits, a ") +
                   (m.tf ? std::string("float32 TensorFlow tensor (N, K), or of per-class maps "
                                       "(N, H, W, K)")
                         : std::string(TORCH_FLOATS) +
                               " torch tensor (N, K), or of per-class maps (N, K, H, W)") +
                   ", N = " + std::to_string(batch) + " (the images it scored)",
               output);
    }
    py::tuple shape = plain_shape(output);
    long classes = shape[shape.size() == 2 ? 1 : (m.tf ? 3 : 1)].cast<long>();
    long names = call.num_classes.cast<long>();
    if (classes != names) {
        vorn::raise(PyExc_ValueError,
                    vorn::fmt("class_list has {} classes but the model's output has {} "
                              "(output shape {})",
                              names, classes, shape));
    }
}

// The model as the runs see it: behind the caller's preprocessing, in the
// order of the augmentation list but without its random transform. Without
// preprocessing it is the caller's model itself.
py::object preprocessed(const Mode &m, py::object model, py::object preprocessing) {
    if (preprocessing.is_none()) return model;
    // the augmentation list of no level and no alpha: the preprocessing
    // alone, copied (compose walks the list it is given at every call)
    py::list steps;
    for (py::handle step : m.tran.attr("get_transforms")("none", preprocessing, false)) {
        steps.append(step);
    }
    return global("_PreprocessedModel")(model, m.tran.attr("compose")(steps));
}

// The centre-weighted mask over the image: (height, width) in both layouts.
// A square image takes the transforms module's own mask; for any other, the
// same triangular profile runs along each side, p_i = 2 min(i, n - 1 - i),
// and the outer product of the two is normalised to a peak of 1, built here
// because `get_mask` makes square masks only.
py::object alpha_mask_for(const Call &call) {
    py::object input_dim = call.vision_config.attr("input_dim");
    int height_axis = call.m.tf ? 0 : 1;
    py::object height = input_dim[py::int_(height_axis)];
    py::object width = input_dim[py::int_(height_axis + 1)];
    if (height.equal(width)) return call.m.tran.attr("get_mask")(py::make_tuple(height, width));

    py::object np = call.np;
    auto profile = [&np](py::object n) {
        py::object r = np.attr("arange")(n);
        return (n - py::int_(1)) - np.attr("abs")(r - np.attr("flip")(r));
    };
    py::object outer = np.attr("outer")(profile(height), profile(width));
    py::object mask = outer / (outer.attr("max")() + py::float_(1e-8));
    if (call.m.tf) {
        py::object tf = vorn::imp("tensorflow");
        return tf.attr("convert_to_tensor")(mask, "dtype"_a = tf.attr("float32"));
    }
    py::object torch = vorn::imp("torch");
    return torch.attr("as_tensor")(mask, "dtype"_a = torch.attr("get_default_dtype")());
}

// Steps 2 and 3: the settings object, the seed, the objective lists, the
// alpha mask and the augmentation list.
void settings_and_objectives(Call &call, py::object project_name, py::object user_settings,
                             py::object target_classes, py::object preprocessing,
                             py::object samples, py::object device, py::object mode) {
    const Mode &m = call.m;
    user_settings["project_name"] = project_name;
    user_settings["device"] = device.is_none() ? global("get_device")(mode) : device;
    user_settings["mode"] = mode;
    user_settings["class_list"] = call.class_list;
    user_settings["target_classes"] = target_classes;
    call.config = global("Config")("config"_a = user_settings);
    py::object vision_config = call.vision_config = call.config.attr("vision_config");
    if (!samples.is_none()) vision_config.attr("isolation") = true;
    call.num_classes = py::int_(py::len(call.class_list));
    global("set_seed")(vision_config.attr("seed"));

    // the settings object has replaced any other name by "logit_objective"
    call.main_objective = m.obj.attr(py::str(vision_config.attr("objective")));
    call.objectives.append(call.main_objective);
    call.objectives.append(m.obj.attr("minimise_hf"));
    call.objective_weights.append(py::int_(1));
    call.objective_weights.append(vision_config.attr("hf_weight"));

    if (vorn::truthy(vision_config.attr("use_alpha")) || vorn::truthy(vision_config.attr("alpha_only"))) {
        call.objectives.append(m.obj.attr("alpha_objective"));
        call.objective_weights.append(vision_config.attr("alpha_weight"));
    }
    call.alpha_mask = py::none();
    if (vorn::truthy(vision_config.attr("alpha_mask"))) {
        vision_config.attr("use_alpha") = true;
        call.alpha_mask = alpha_mask_for(call);
        call.objectives.append(m.obj.attr("masked_alpha_objective"));
        call.objective_weights.append(vision_config.attr("alpha_weight"));
    }
    call.scored_model = preprocessed(m, call.model, preprocessing);
    py::object use_alpha = vision_config.attr("use_alpha");
    call.transforms = m.tran.attr("get_transforms")(
        vision_config.attr("transform"), preprocessing,
        vorn::truthy(use_alpha) ? use_alpha : vision_config.attr("alpha_only"));
}

// Step 4: the starting image, generated or the caller's.
py::object starting_image(const Call &call, py::object base_input, bool alpha_on) {
    py::object np = call.np;
    py::list init_dim;
    init_dim.append(py::int_(1));
    for (py::handle d : call.vision_config.attr("input_dim")) init_dim.append(d);
    if (alpha_on) {
        size_t channel = call.m.tf ? py::len(init_dim) - 1 : 1;
        init_dim[channel] = py::object(init_dim[channel]) + py::int_(1);
    }
    if (!base_input.is_none()) {
        py::tuple expected = py::tuple(init_dim);
        py::object given = np.attr("shape")(base_input);
        if (!given.equal(expected)) {
            vorn::raise(PyExc_ValueError,
                        "base_input has shape " + vorn::str(given) +
                            " but the starting image must have shape " + vorn::str(expected));
        }
    }
    py::object baseline_init = call.vision_config.attr("baseline_init");
    py::object start;
    if (equals(baseline_init, "r")) {
        // drawn also when base_input replaces it, so that every later draw
        // of a seed stays the same
        start = np.attr("random").attr("rand")(*init_dim);
    } else {
        start = np.attr("ones")(init_dim) * baseline_init;
    }
    if (!base_input.is_none()) {
        // floats unchanged; ints and bools as the generated image's floats
        if (element_kind(np, base_input) == "f") return base_input;
        return host_array(np, base_input).attr("astype")(start.attr("dtype"));
    }
    if (alpha_on) {
        py::object all = slice(py::none(), py::none());
        py::object last = slice(py::int_(-1), py::none());
        if (call.m.tf) {
            start[py::make_tuple(all, all, all, last)] = py::int_(1);
        } else {
            start[py::make_tuple(all, last)] = py::int_(1);
        }
    }
    return start;
}

// One forward pass of the starting image's colour channels, as the runs will
// score them, before the first optimisation step; the model is set up as the
// generator sets it up (device and evaluation mode in mode "pt").
void check_model_output(Call &call, py::object start, bool alpha_on) {
    py::object all = slice(py::none(), py::none());
    py::object colour_slice = slice(py::none(), py::int_(-1));
    py::object colour = start;
    if (alpha_on) {
        colour = call.m.tf ? py::object(start[py::make_tuple(all, all, all, colour_slice)])
                           : py::object(start[py::make_tuple(all, colour_slice)]);
    }
    py::object output;
    if (call.m.tf) {
        py::object tf = vorn::imp("tensorflow");
        output = call.scored_model(tf.attr("convert_to_tensor")(colour, "dtype"_a = tf.attr("float32")));
    } else {
        py::object torch = vorn::imp("torch");
        py::object device = call.config.attr("user_config").attr("device");
        call.model.attr("to")(device);
        call.model.attr("eval")();
        vorn::Context no_grad(torch.attr("no_grad")());
        output = call.scored_model(
            torch.attr("tensor")(colour, "dtype"_a = torch.attr("float32")).attr("to")(device));
        no_grad.exit();
    }
    check_output(call, output, 1);
}

// Steps 4 to 6: the starting image, the baseline run and the prototype run.
// Their steps see the preprocessing through the augmentation list; their
// starting logits are scored by the model behind it (`orig_model`), so that
// the table, the chart and the baseline's clamp compare scores on the same
// kind of input.
IsolationSource prototype_runs(Call &call, py::object base_input) {
    py::object np = call.np;
    py::object vision_config = call.vision_config;
    const Mode &m = call.m;
    py::list targets(vision_config.attr("target_classes"));
    py::object target_masks = masks_from(np, targets, call.num_classes);
    bool alpha_on = vorn::truthy(vision_config.attr("use_alpha")) ||
                    vorn::truthy(vision_config.attr("alpha_only"));
    py::object start = starting_image(call, base_input, alpha_on);
    check_model_output(call, start, alpha_on);

    // 5. Baseline.
    py::object baseline_input = start;
    if (vorn::truthy(vision_config.attr("use_baseline"))) {
        vorn::print("Generating baseline...");
        py::list baseline_objectives;
        baseline_objectives.append(m.obj.attr("minimise_prob_range"));
        for (size_t k = 1; k < py::len(call.objectives); ++k) {
            baseline_objectives.append(call.objectives[k]);
        }
        py::tuple out = unpack3(m.generator(
            "config"_a = call.config, "model"_a = call.model,
            "target_mask"_a = np.attr("zeros")(py::make_tuple(1, call.num_classes)),
            "input"_a = start, "objectives"_a = baseline_objectives,
            "objective_weights"_a = call.objective_weights,
            "post_processing"_a = call.post_processing, "transforms"_a = call.transforms,
            "alpha_mask"_a = call.alpha_mask, "input_mask"_a = call.input_mask,
            "type"_a = "baseline", "logger"_a = call.logger, "orig_model"_a = call.scored_model));
        baseline_input = out[0];
        call.logger = out[2];
        vorn::stop_point();
    }

    // 6. Prototypes: one copy of the baseline per target, repeated targets
    // nudged apart.
    vorn::print("Generating class prototypes...");
    size_t n = py::len(targets);
    py::list copies;
    for (size_t k = 0; k < n; ++k) copies.append(baseline_input);
    baseline_input = np.attr("concatenate")(copies);
    py::set distinct;
    for (py::handle t : targets) distinct.add(py::tuple(py::reinterpret_borrow<py::object>(t)));
    if (py::len(distinct) < n) {
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 1; j < n; ++j) {
                if (!targets[i].equal(targets[j])) continue;
                py::object image = baseline_input[py::int_(j)];
                py::object noise =
                    (np.attr("random").attr("rand")(*image.attr("shape")) - py::float_(0.5)) *
                    py::float_(0.01);
                image.attr("__iadd__")(noise);
            }
        }
        call.objectives.append(m.obj.attr("maximise_diversity"));
        call.objective_weights.append(vision_config.attr("diversity_weight"));
    }
    py::tuple out = unpack3(m.generator(
        "config"_a = call.config, "model"_a = call.model, "target_mask"_a = target_masks,
        "input"_a = baseline_input, "objectives"_a = call.objectives,
        "objective_weights"_a = call.objective_weights, "post_processing"_a = call.post_processing,
        "transforms"_a = call.transforms, "alpha_mask"_a = call.alpha_mask,
        "input_mask"_a = call.input_mask, "logger"_a = call.logger, "type"_a = "prototype",
        "orig_model"_a = call.scored_model));
    call.logger = out[2];
    call.results["prototypes"] = out[0];
    return IsolationSource{out[0], out[1]};
}

// The samples road: the caller's images and the model's logits on them, as
// the isolation runs score them.
IsolationSource sample_scores(const Call &call, py::object samples) {
    // the runs compute in float32: float16 or float64 samples (torch.from_numpy
    // gives float64) are scored and isolated as float32 copies
    if (!call.m.tf) samples = samples.attr("to")(vorn::imp("torch").attr("float32"));
    py::object output = call.scored_model(samples);
    check_output(call, output, py::len(samples));
    if (call.m.tf) return IsolationSource{samples.attr("numpy")(), output.attr("numpy")()};
    return IsolationSource{samples.attr("detach")().attr("cpu")().attr("numpy")(),
                    output.attr("detach")().attr("cpu")().attr("numpy")()};
}

// The classes isolated in image i: the highest logits, or the ones asked for.
py::object classes_to_isolate(const Call &call, const IsolationSource &from, size_t i,
                              py::object samples, py::object target_classes) {
    py::object sorted_ix = call.np.attr("argsort")(-from.logits[py::int_(i)]);
    py::object ix = sorted_ix[slice(py::none(), call.vision_config.attr("max_isolate_classes"))];
    if (samples.is_none()) {
        py::object chosen_classes = call.vision_config.attr("isolate_classes");
        if (!chosen_classes.is_none()) ix = chosen_classes[py::int_(i)];
    } else if (!target_classes.is_none()) {
        ix = target_classes;
    }
    return ix;
}

// One isolation run by the generator: the image with an alpha channel of
// ones, one copy per isolated class, only the alpha channel optimised.
py::tuple generator_isolation(Call &call, py::object input, py::object ix,
                              py::object target_masks, const char *run_type,
                              py::object base_classes) {
    const Mode &m = call.m;
    py::object np = call.np;
    py::object all = slice(py::none(), py::none());
    py::object last = slice(py::int_(-1), py::none());
    py::object last_channel = m.tf ? py::object(input[py::make_tuple(all, all, all, last)])
                                   : py::object(input[py::make_tuple(all, last)]);
    py::object c_input = np.attr("concatenate")(
        py::make_tuple(input, np.attr("ones_like")(last_channel)), "axis"_a = m.tf ? -1 : 1);
    py::list per_class;
    for (size_t k = 0; k < py::len(ix); ++k) per_class.append(c_input);
    c_input = np.attr("concatenate")(per_class);
    py::list iso_objectives;
    iso_objectives.append(call.main_objective);
    iso_objectives.append(m.obj.attr("minimise_alpha_hf"));
    iso_objectives.append(m.obj.attr("alpha_objective"));
    py::list iso_weights;
    iso_weights.append(py::int_(1));
    iso_weights.append(call.vision_config.attr("isolation_hf_weight"));
    iso_weights.append(call.vision_config.attr("alpha_weight"));
    py::list iso_transforms;
    iso_transforms.append(m.tran.attr("add_alpha")());
    return unpack3(m.generator(
        "config"_a = call.config, "model"_a = call.scored_model, "target_mask"_a = target_masks,
        "input"_a = c_input, "objectives"_a = iso_objectives, "objective_weights"_a = iso_weights,
        "post_processing"_a = call.post_processing, "transforms"_a = iso_transforms,
        "alpha_mask"_a = call.alpha_mask, "input_mask"_a = call.input_mask, "type"_a = run_type,
        "base_classes"_a = base_classes, "logger"_a = call.logger));
}

// Step 7: one isolation run per prototype or sample, by hierarchical
// perturbation or by the generator. Every model call of these runs sees the
// image through the caller's preprocessing.
void isolation_runs(Call &call, const IsolationSource &from, py::object samples,
                    py::object target_classes) {
    const Mode &m = call.m;
    py::object vision_config = call.vision_config;
    py::list isolations;
    call.results["isolations"] = isolations;
    vorn::print("Isolating salient features...");
    vision_config.attr("alpha_only") = true;
    vision_config.attr("use_alpha") = true;

    const char *run_type = samples.is_none() ? "isolation" : "saliency";
    py::object input_dim = vision_config.attr("input_dim");
    size_t count = py::len(from.inputs);
    for (size_t i = 0; i < count; ++i) {
        vorn::stop_point();
        py::object image = from.inputs[py::int_(i)];
        py::object base_classes =
            samples.is_none() ? py::object(vision_config.attr("target_classes")[py::int_(i)])
                              : py::object(py::none());
        py::object ix = classes_to_isolate(call, from, i, samples, target_classes);
        py::list names;
        for (py::handle c : ix) names.append(call.class_list[c]);
        vorn::print(py::str("Isolating features for: ") + py::str(names));

        // a prototype made with alpha is composited first
        py::object axis = py::int_(m.tf ? -1 : 0);
        py::object channels = image.attr("shape")[axis];
        bool has_alpha = channels.equal(py::object(input_dim[axis]) + py::int_(1));
        py::object batch = image[py::make_tuple(py::none())].attr("copy")();
        py::object input = has_alpha ? m.tran.attr("add_alpha_np")(batch) : batch;

        py::list one_hot_columns;
        for (py::handle c : ix) one_hot_columns.append(c);
        py::object target_masks = masks_from(call.np, one_hot_columns, call.num_classes);

        bool use_hipe = vorn::truthy(vision_config.attr("use_hipe"));
        if (m.tf && use_hipe) {
            vorn::print("Hierarchicial perturbation (HiPe) not yet implemented for Tensorflow, "
                        "sorry! Using default instead.");
        }
        py::tuple out;
        if (use_hipe && !m.tf) {
            out = unpack3(m.sal.attr("hierarchical_perturbation")(
                "config"_a = call.config, "model"_a = call.scored_model,
                "target_mask"_a = target_masks, "input"_a = input,
                "post_processing"_a = call.post_processing, "type"_a = run_type,
                "base_classes"_a = base_classes, "logger"_a = call.logger));
        } else {
            out = generator_isolation(call, input, ix, target_masks, run_type, base_classes);
        }
        isolations.append(out[0]);
        call.logger = out[2];
    }
}

// Step 8: the logger's table as a sorted DataFrame; the logger is finished.
py::object result_table(Call &call, bool with_samples) {
    py::object pd = global("pd");
    py::object columns = py::none(), rows = py::none();
    if (!call.logger.is_none()) {
        py::tuple table = py::tuple(call.logger.attr("get_table")());
        call.logger.attr("finish")();
        columns = table[0];
        rows = table[1];
    }
    py::object df;
    if (columns.is_none()) {
        // No run built a table (an empty samples batch): an empty table with
        // the columns of the road taken.
        py::list names;
        for (const char *name : {"output_class", "target_class", "logits", "probs", "entanglement", "input"}) {
            if (with_samples &&
                (std::string(name) == "target_class" || std::string(name) == "entanglement")) {
                continue;
            }
            names.append(name);
        }
        df = pd.attr("DataFrame")("columns"_a = names);
    } else {
        df = pd.attr("DataFrame")("columns"_a = columns, "data"_a = rows);
    }
    if (with_samples) return df.attr("sort_values")("probs", "ascending"_a = false);
    py::list by;
    by.append("entanglement");
    by.append("target_class");
    return df.attr("sort_values")(by, "ascending"_a = false);
}

// The events client's module, where it is loaded (None where it is not).
py::object loaded_events_client() {
    return vorn::imp("sys").attr("modules").attr("get")("vorn_kt.utils.eventpost");
}

// How many events clients the process had made when a call began: the
// clients the call opens are those made after it. Where the client's module
// is not loaded, none was made.
py::object events_clients_made() {
    py::object eventpost = loaded_events_client();
    return eventpost.is_none() ? py::object(py::int_(0)) : eventpost.attr("_clients_made");
}

// A call that aborts with `error` tells the events clients it opened (those
// made on its thread since it began: not a logger the script drives itself)
// that no call will finish them, so that they are left to the exit hook
// whatever thread the call ran on, and that their jobs failed, with the
// error's type and text. Errors here give way to the call's own.
void tell_events_client_of_abort(py::handle made_before, std::exception_ptr error) {
    try {
        py::object eventpost = loaded_events_client();
        if (eventpost.is_none()) return;
        py::object message = py::none();
        try {
            std::rethrow_exception(error);
        } catch (py::error_already_set &failed) {
            message = py::str(vorn::error_text(failed));
        } catch (const std::exception &failed) {
            message = py::str(failed.what());
        }
        VORN_PASS_FORCED_UNWIND
        catch (...) {
        }
        eventpost.attr("_call_aborted")(made_before, message);
    } catch (py::error_already_set &) {
    }
}

// The calls under way, for the exit step (`wait_for_calls`): this call is
// noted under its thread in the module's `_calls` (thread -> calls running on
// it) for as long as it runs.
class RunningCall {
  public:
    RunningCall() : thread_(vorn::imp("threading").attr("current_thread")()) {
        // Ctrl-C has come since the script ended: a call that begins now on
        // a thread the interpreter waits for is stopped at once, as one
        // under way was (see `interrupt_calls`)
        if (vorn::truthy(global("_interrupted_at_exit"))) {
            global("_stopped").attr("add")(thread_);
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
        py::dict calls = global("_calls");
        calls[thread_] = py::int_(py::object(calls.attr("get")(thread_, 0)) + py::int_(1));
    }
    ~RunningCall() {
        if (!PyGILState_Check()) {  // a thread ended at interpreter shut-down: no Python
            thread_.release();
            return;
        }
        try {
            py::dict calls = global("_calls");
            global("_aborting").attr("discard")(thread_);
            py::object left = py::object(calls.attr("get")(thread_, 1)) - py::int_(1);
            if (vorn::truthy(left))
                calls[thread_] = left;
            else {
                calls.attr("pop")(thread_, py::none());
                global("_stopping").attr("pop")(thread_, py::none());
            }
            global("_call_ended").attr("set")();
        } catch (py::error_already_set &) {
        }
    }
    RunningCall(const RunningCall &) = delete;
    RunningCall &operator=(const RunningCall &) = delete;

  private:
    py::object thread_;
};

// The longest pause, in seconds, of the exit step's wait for calls between
// two looks at them: a signal (Ctrl-C) is acted on within it.
constexpr double EXIT_POLL = 0.1;

// Whether `thread` is a worker of one of the interpreter's thread pools,
// which lives on, idle, until the pools are shut down after this step
// (where that is not known, every thread counts as one).
bool pool_worker(py::handle thread) {
    py::object workers =
        vorn::attr_or(vorn::imp("concurrent.futures.thread"), "_threads_queues", py::none());
    return workers.is_none() || workers.contains(thread);
}

// Waits while `running()`, `limit` seconds at the most, in waits of
// EXIT_POLL seconds that end when a call ends and act on a signal (Ctrl-C)
// at once: its exception is raised.
template <typename Running>
void wait_while(Running running, double limit = INFINITY) {
    py::object ended = global("_call_ended");
    py::object monotonic = vorn::imp("time").attr("monotonic");
    const double until = monotonic().cast<double>() + limit;
    while (true) {
        ended.attr("clear")();
        const bool waiting = running();
        const double left = until - monotonic().cast<double>();
        if (!waiting || left <= 0) return;
        ended.attr("wait")(std::min(EXIT_POLL, left));
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// Notes that Ctrl-C came after the script ended: the events client then ends
// the job of a call it cut off as failed, by "KeyboardInterrupt".
void note_ctrl_c_at_exit() {
    vorn::imp("vorn_kt.vision.engine").attr("_interrupted_at_exit") = true;
    py::object eventpost = loaded_events_client();
    if (!eventpost.is_none()) eventpost.attr("_interrupted_at_exit") = true;
}

// How many thread states of this interpreter carry the thread ident
// `ident` (and, where `native_id` is not None and Python keeps it in the
// state, that native thread id). Python 3.11 and earlier give the state of a
// thread being started (made by the starting thread, its OS thread not yet
// running) the idents of the thread that starts it, until the new thread
// takes its own as its first step.
int states_with_ident(unsigned long ident, py::handle native_id = py::none()) {
#if PY_VERSION_HEX >= 0x030B0000
    const bool by_native = !native_id.is_none();
    const auto native = by_native ? native_id.cast<unsigned long>() : 0;
#endif
    int count = 0;
    for (PyThreadState *state = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(PyThreadState_Get()));
         state != nullptr; state = PyThreadState_Next(state))
#if PY_VERSION_HEX >= 0x030B0000
        if (state->thread_id == ident && (!by_native || state->native_thread_id == native))
#else
        if (state->thread_id == ident)
#endif
            ++count;
    return count;
}

// Whether `thread` (a threading.Thread) still runs Python: its thread state
// is there until it ends. (Its is_alive() is not to be trusted here: a join
// that Ctrl-C cuts short marks the thread stopped while it goes on, as
// Python 3.11 does in the thread pools' exit hook. Its ident may have gone
// to a newer thread since it ended, its native id not so soon.)
bool still_runs(py::handle thread) {
    py::object ident = thread.attr("ident");
    return !ident.is_none() &&
           states_with_ident(ident.cast<unsigned long>(),
                             vorn::attr_or(thread, "native_id", py::none())) > 0;
}

// Ctrl-C after the script ended: every call still running on a thread of
// its own is stopped with a KeyboardInterrupt, so that the call aborts and
// its thread ends; a call that begins later on such a thread is stopped at
// once. Their threads are noted in `_stopped`, for interpreter exit to wait
// for (see `let_stopped_calls_end`). Called by the watcher of the exit step
// (`watch_for_ctrl_c`), and again each second while calls that have not
// begun to abort still run: whether any such call is left.
//
// A call is first asked to stop where it stands itself (`_stopping`): it
// raises the KeyboardInterrupt at its next stop point (see
// `vorn::stop_point`), between two of its own steps, where no library holds
// a lock (an interrupt raised inside tqdm's bar, or logging's hook after a
// fork, would leave their lock taken for good, and every thread that wants
// it then waits forever). A call that reaches no stop point within
// `_stop_grace` seconds (one model pass of minutes, a model of the script's
// own that never returns) is stopped as before: the KeyboardInterrupt is
// raised in its thread at its next Python step, as Ctrl-C does on the main
// thread, and again each round (an interrupt that lands in a finaliser, or
// that the model swallows, is lost).
//
// PyThreadState_SetAsyncExc gives the exception to the newest state with
// the thread's ident: while the thread is starting a thread (a request of
// the events client, a worker), that is the new thread's, which would end
// before it tells the starting thread it has begun, and that one would wait
// for it forever. So the raise waits for the new thread to take its own
// ident, in short waits that let it run (0.5 s at the most, else the next
// round tries again).
bool interrupt_calls() {
    note_ctrl_c_at_exit();
    py::object threading = vorn::imp("threading");
    py::object main = threading.attr("main_thread")();
    py::object sleep = vorn::imp("time").attr("sleep");
    py::object monotonic = vorn::imp("time").attr("monotonic");
    py::dict calls = global("_calls");
    py::set aborting = global("_aborting");
    py::dict stopping = global("_stopping");
    const double grace = py::float_(global("_stop_grace")).cast<double>();
    // (checked again after each wait: the call may have ended meanwhile, and
    // its thread's ident gone to another thread)
    auto still_to_stop = [&](py::handle thread) {
        return calls.contains(thread) && !thread.is(main) && !aborting.contains(thread) &&
               still_runs(thread);
    };
    py::set stopped = global("_stopped");
    bool left = false;
    for (py::handle thread : vorn::builtins().attr("list")(calls)) {
        if (!thread.is(main)) stopped.add(thread);  // (waited for at exit)
        if (!still_to_stop(thread)) continue;
        left = true;
        const double now = monotonic().cast<double>();
        if (!stopping.contains(thread)) stopping[thread] = py::float_(now);  // (at its next stop point)
        if (now - stopping[thread].cast<double>() < grace) continue;
        int wait = 0;
        while (still_to_stop(thread) &&
               states_with_ident(thread.attr("ident").cast<unsigned long>()) > 1 && wait++ < 500)
            sleep(0.001);  // (lets the new thread run)
        if (!still_to_stop(thread)) continue;
        const auto ident = thread.attr("ident").cast<unsigned long>();
        if (states_with_ident(ident) == 1) PyThreadState_SetAsyncExc(ident, PyExc_KeyboardInterrupt);
    }
    return left;
}

// A stop point of a call (see `vorn::stop_point`): where Ctrl-C after the
// script's end asked this thread's call to stop, the call is taken for
// aborting (the watcher asks no more) and the KeyboardInterrupt is raised
// here. A call that is aborting already (stopped at its next Python line)
// is left to its unwinding.
void stop_here() {
    py::object thread = vorn::imp("threading").attr("current_thread")();
    py::dict stopping = global("_stopping");
    if (!stopping.contains(thread)) return;
    stopping.attr("pop")(thread, py::none());
    py::set aborting = global("_aborting");
    if (aborting.contains(thread)) return;
    aborting.add(thread);
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

// Ctrl-C's relay to the watcher of the exit step (see `watch_for_ctrl_c`):
// a SIGINT handler put in front of Python's own, which it hands every SIGINT
// on to. For the process that installed it (never for a child forked from
// it, which inherits the handler) it notes that a Ctrl-C came and writes one
// byte to the watcher's pipe, whatever thread the signal runs on. Python's
// own wakeup fd, and whatever a script set there, is left alone.
namespace relay {
std::atomic<pid_t> owner{0};     // the process that watches
std::atomic<int> write_end{-1};  // of the watcher's pipe
std::atomic<int> read_end{-1};
std::atomic<bool> came{false};   // a Ctrl-C came to `owner` since it began to watch (a
                                 // SIGINT, or a KeyboardInterrupt the exit step took)
struct sigaction next_handler;   // Python's
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the SIGINT handler reads these");

// Has the watcher stop the calls (safe in a signal handler).
void wake_watcher() {
    const int fd = write_end.load();
    const char byte = 1;
    if (fd >= 0) {
        const ssize_t written = write(fd, &byte, 1);  // (a full pipe has a byte to read)
        (void)written;
    }
}

void on_sigint(int sig, siginfo_t *info, void *context) {
    const int saved = errno;
    if (getpid() == owner.load()) {
        came.store(true);  // (before Python's handler: the main thread sees it first)
        wake_watcher();
    }
    errno = saved;
    if (next_handler.sa_flags & SA_SIGINFO)
        next_handler.sa_sigaction(sig, info, context);
    else
        next_handler.sa_handler(sig);
}

bool installed() {
    struct sigaction current;
    return sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
           current.sa_sigaction == &on_sigint;
}

// Puts the relay in front of the SIGINT handler in place, for this process
// and the pipe (`read_fd`, `write_fd`): whether it relays now (not where
// SIGINT is ignored or left to the system's default, nor a second time).
bool install(int read_fd, int write_fd) {
    struct sigaction current;
    if (installed() || sigaction(SIGINT, nullptr, &current) != 0) return false;
    if (!(current.sa_flags & SA_SIGINFO) &&
        (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
        return false;
    next_handler = current;
    read_end = read_fd;
    write_end = write_fd;
    came = false;
    owner = getpid();
    struct sigaction mine = current;  // (the same mask and flags)
    mine.sa_flags |= SA_SIGINFO;
    mine.sa_sigaction = &on_sigint;
    if (sigaction(SIGINT, &mine, nullptr) == 0) return true;
    owner = 0;
    write_end = read_end = -1;
    return false;
}

// Gives SIGINT back to the handler behind the relay, in a process that no
// longer watches (a forked child, or a watcher that could not start), and
// closes the pipe.
void remove() {
    if (installed()) sigaction(SIGINT, &next_handler, nullptr);
    owner = 0;
    for (std::atomic<int> *end : {&write_end, &read_end}) {
        const int fd = end->exchange(-1);
        if (fd >= 0) close(fd);
    }
}
}  // namespace relay

// A child forked while the parent watches for Ctrl-C (from a thread that
// runs on past the script's end) does not: its SIGINT goes to Python's
// handler alone, as it would without the package.
void forked_child_stops_watching() {
    if (relay::owner.load() == 0 || relay::owner.load() == getpid()) return;
    relay::remove();
    vorn::imp("vorn_kt.vision.engine").attr("_watching") = false;
}

// Where the interpreter will wait at exit for threads other than this one,
// the exit step has Ctrl-C watched from then on. Linux hands a signal for
// the process to any of its threads that does not block it, and it often
// picks one that is running (a computing thread, or one of its math
// library's workers) over the main thread asleep in the interpreter's wait
// for the threads. Python's handler then only notes the signal; the main
// thread acts on it when it next wakes, which in that wait is when the
// thread it waits for has ended: a call of minutes goes on for minutes. The
// relay (see `relay`) writes to a pipe whatever thread the signal runs on:
// a daemon thread reads it and stops the calls (`interrupt_calls`), which
// ends the wait. Only Python's own Ctrl-C handler counts (one the script
// installed, or an ignored SIGINT, is left as it is); a Ctrl-C that came
// while it was in place stops the calls, whatever handler the script sets
// before the watcher takes it up.
void watch_for_ctrl_c() {
    py::object threading = vorn::imp("threading");
    py::object signal = vorn::imp("signal");
    py::object me = threading.attr("current_thread")();
    if (!me.is(threading.attr("main_thread")())) return;
    if (!signal.attr("getsignal")(signal.attr("SIGINT")).is(signal.attr("default_int_handler")))
        return;
    bool others = false;
    for (py::handle thread : threading.attr("enumerate")())
        if (vorn::waited_for_at_exit(thread)) others = true;
    if (!others) return;
    // (without a descriptor to be had, the exit goes on as it would without
    // a watcher; the handler's writes never block)
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    const int read_fd = ends[0], write_fd = ends[1];
    if (fcntl(write_fd, F_SETFL, O_NONBLOCK) != 0 || !relay::install(read_fd, write_fd)) {
        close(read_fd);
        close(write_fd);
        return;
    }
    try {
        threading.attr("Thread")("target"_a = global("_watch_for_ctrl_c"),
                                 "args"_a = py::make_tuple(read_fd), "name"_a = "vorn-ctrl-c",
                                 "daemon"_a = true)
            .attr("start")();
        vorn::imp("vorn_kt.vision.engine").attr("_watching") = true;
    } catch (py::error_already_set &error) {
        relay::remove();  // (no thread to be had)
        if (!error.matches(PyExc_Exception)) throw;
    }
}

// Whether Ctrl-C came after the script ended. The relay knows of one at
// once, before the main thread can act on it (a KeyboardInterrupt in
// another exit hook: a thread pool's join), while the watcher takes it up
// only when it next runs: it is noted here too.
bool ctrl_c_at_exit() {
    if (!vorn::truthy(global("_interrupted_at_exit")) && relay::came.load() &&
        relay::owner.load() == getpid())
        note_ctrl_c_at_exit();
    return vorn::truthy(global("_interrupted_at_exit"));
}

// The exit step, before the interpreter joins the threads. It has Ctrl-C
// watched (see `watch_for_ctrl_c`), and where calls still run on threads of
// the script's own that the interpreter waits for, it waits for them here,
// in short waits that act on a signal at once. Ctrl-C ends the wait (the
// calls are stopped, the events client's exit hooks then end the jobs still
// open, and the interpreter ends the threads). A call on a worker of a
// thread pool, or one that begins only after this step, is left to the
// interpreter's join, which the watcher ends on Ctrl-C.
void wait_for_calls() {
    watch_for_ctrl_c();
    try {
        wait_while([] {
            for (py::handle thread : vorn::builtins().attr("list")(global("_calls")))
                if (vorn::waited_for_at_exit(thread) && !pool_worker(thread)) return true;
            return false;
        });
    } catch (py::error_already_set &interrupt) {
        // (the watcher, where there is one, stops the calls: once; it
        // hears of a KeyboardInterrupt that no SIGINT brought through the
        // relay, as _thread.interrupt_main()'s, from here)
        if (interrupt.matches(PyExc_KeyboardInterrupt)) {
            if (vorn::truthy(global("_watching"))) {
                note_ctrl_c_at_exit();
                if (!relay::came.exchange(true)) relay::wake_watcher();
            } else {
                interrupt_calls();
            }
        }
        throw;
    }
}

// The longest time, in seconds, that interpreter exit gives the threads of
// the calls that Ctrl-C stopped to end (see `let_stopped_calls_end`).
constexpr double STOPPING_TIME = 5.0;

// At interpreter exit, after the events client's exit hooks have ended the
// jobs (exit hooks run last registered first): where Ctrl-C after the
// script's end stopped calls (see `interrupt_calls`), their threads get a
// moment to end before the interpreter finalises: to leave the call and run
// what follows it on the thread (its unwinding, the script's own clean-up,
// the thread's end). The interpreter's join, which would have waited for
// them, was cut short by the Ctrl-C, and a thread that still runs when the
// interpreter finalises is ended on the spot: inside C++ frames (the call's,
// PyTorch's) that ends the process with an abort. Waits that act on a second
// Ctrl-C at once, STOPPING_TIME at the most.
void let_stopped_calls_end() {
    if (!ctrl_c_at_exit()) return;
    py::object me = vorn::imp("threading").attr("current_thread")();
    py::set stopped = global("_stopped");
    wait_while(
        [&] {
            // (a call still running is one the watcher is about to stop)
            for (py::handle thread : vorn::builtins().attr("list")(global("_calls")))
                stopped.add(thread);
            for (py::handle thread : vorn::builtins().attr("list")(stopped))
                if (!thread.is(me) && still_runs(thread)) return true;
            return false;
        },
        STOPPING_TIME);
}

// The watcher of Ctrl-C at exit (see `watch_for_ctrl_c`), in Python: it may
// still be waiting when the interpreter finalises, and a thread that wakes up
// then is ended on the spot, which C++ frames on its stack would not survive.
constexpr const char *CTRL_C_WATCHER = R"(
def _watch_for_ctrl_c(read_end):
    import os
    import select

    ready = select.poll()  # (any descriptor number)
    ready.register(read_end, select.POLLIN)
    stopping = False  # calls were stopped: again each second while they run
    while True:
        try:
            if not ready.poll(1000 if stopping else None):
                stopping = _interrupt_calls()
                continue
            received = os.read(read_end, 64)
        except OSError:
            return
        if not received:
            return
        stopping = _interrupt_calls()
)";

py::object run_call(py::object project_name, py::object model, py::object class_list,
                    py::object user_settings, py::object target_classes, py::object preprocessing,
                    py::object samples, py::object device, py::object base_input,
                    py::object input_mask, py::object mode) {
    Call call;
    call.m = load_mode(mode, model);
    call.np = global("np");
    check_images(call.m, call.np, samples, "samples");
    check_images(call.m, call.np, base_input, "base_input");
    call.model = model;
    call.class_list = class_list;
    call.input_mask = input_mask;
    settings_and_objectives(call, project_name, user_settings, target_classes, preprocessing,
                            samples, device, mode);
    if (samples.is_none() && vorn::truthy(call.vision_config.attr("isolation"))) {
        call.config.attr("check_isolate_classes")();
    }

    // (between its stages, and in their steps, a call stops where Ctrl-C
    // after the script's end asked it to: see `vorn::stop_point`)
    vorn::stop_point();
    IsolationSource from = samples.is_none() ? prototype_runs(call, base_input)
                                      : sample_scores(call, samples);
    if (vorn::truthy(call.vision_config.attr("isolation"))) {
        isolation_runs(call, from, samples, target_classes);
    }
    vorn::stop_point();
    return py::make_tuple(result_table(call, !samples.is_none()), call.results);
}

py::object generate(py::object project_name, py::object model, py::object class_list,
                    py::object user_settings, py::object target_classes, py::object preprocessing,
                    py::object samples, py::object device, py::object base_input,
                    py::object input_mask, py::object mode) {
    py::object made_before = events_clients_made();
    RunningCall running;
    try {
        return run_call(project_name, model, class_list, user_settings, target_classes,
                        preprocessing, samples, device, base_input, input_mask, mode);
    }
    VORN_PASS_FORCED_UNWIND
    catch (...) {
        try {
            global("_aborting").attr("add")(vorn::imp("threading").attr("current_thread")());
        } catch (py::error_already_set &) {
        }
        tell_events_client_of_abort(made_before, std::current_exception());
        throw;
    }
}

py::object display_df(py::object df) {
    py::object plt = global("plt");
    py::object mpimg = global("mpimg");
    py::object inputs = df["input"];
    // An empty or all-null column has no image (and pandas' string methods
    // refuse a column that holds no strings).
    if (!vorn::truthy(inputs.attr("notnull")().attr("any")())) {
        vorn::print("No images to display.");
        return py::none();
    }
    py::object valid_entries = inputs.attr("notnull")() &
                               inputs.attr("str").attr("strip")().attr("__ne__")(py::str(""));
    py::object filtered_df = df[valid_entries];
    size_t n_rows = py::len(filtered_df);
    if (n_rows == 0) {
        vorn::print("No images to display.");
        return py::none();
    }
    py::tuple fig_axes = py::tuple(plt.attr("subplots")(
        n_rows, 1, "figsize"_a = py::make_tuple(5, 2 * n_rows)));
    py::object axes = fig_axes[1];
    if (n_rows == 1) {
        py::list one;
        one.append(axes);
        axes = one;
    }
    py::object pairs = vorn::builtins().attr("zip")(axes, filtered_df.attr("iterrows")());
    for (py::handle pair : pairs) {
        auto both = py::reinterpret_borrow<py::tuple>(pair);
        py::object ax = both[0];
        py::object row = both[1].cast<py::tuple>()[1];  // (index label, row)
        py::object path = row["input"];
        if (!vorn::truthy(path)) continue;
        py::object img = mpimg.attr("imread")(path);
        ax.attr("imshow")(img);
        ax.attr("axis")("off");
        py::list lines;
        for (py::handle col : df.attr("columns")) {
            if (col.equal(py::str("input"))) continue;
            lines.append(py::str(col) + py::str(": ") + py::str(row[col]));
        }
        py::str info_text = py::str("\n").attr("join")(lines);
        ax.attr("text")(1.05, 0.5, info_text, "transform"_a = ax.attr("transAxes"),
                        "verticalalignment"_a = "center");
    }
    plt.attr("tight_layout")();
    plt.attr("show")();
    return py::none();
}

// The public functions are plain built-in functions of the module, which
// help() and inspect.signature present by the signature line of their help
// text (a pybind11 function would open its help with the object behind it).
// Each hands its arguments on to its pybind11 implementation, stored on the
// module under the same name with a leading "_".
PyObject *call_implementation(PyObject *module, const char *name, PyObject *args,
                              PyObject *kwargs) {
    PyObject *implementation = PyObject_GetAttrString(module, name);
    if (implementation == nullptr) return nullptr;
    PyObject *result = PyObject_Call(implementation, args, kwargs);
    Py_DECREF(implementation);
    return result;
}

PyObject *generate_entry(PyObject *module, PyObject *args, PyObject *kwargs) {
    return call_implementation(module, "_generate", args, kwargs);
}

PyObject *display_df_entry(PyObject *module, PyObject *args, PyObject *kwargs) {
    return call_implementation(module, "_display_df", args, kwargs);
}

PyMethodDef generate_def = {"generate", reinterpret_cast<PyCFunction>(
                                            reinterpret_cast<void (*)()>(&generate_entry)),
                            METH_VARARGS | METH_KEYWORDS, GENERATE_DOC};
PyMethodDef display_df_def = {"display_df", reinterpret_cast<PyCFunction>(
                                                reinterpret_cast<void (*)()>(&display_df_entry)),
                              METH_VARARGS | METH_KEYWORDS, DISPLAY_DF_DOC};

// Binds `def` as a function of module `m`, with `implementation` under "_" + its name.
void def_entry(py::module_ &m, PyMethodDef &def, py::cpp_function implementation) {
    py::setattr(m, (std::string("_") + def.ml_name).c_str(), implementation);
    py::object fn = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&def, m.ptr(), m.attr("__name__").ptr()));
    if (!fn) throw py::error_already_set();
    py::setattr(m, def.ml_name, fn);
}

}  // namespace

PYBIND11_MODULE(engine, m) {
    m.doc() =
        "The entry points of vorn_kt.\n"
        "\n"
        "`generate` explains an image classifier (a PyTorch model in mode \"pt\", a\n"
        "Keras model in mode \"tf\"): it optimises one class prototype per target\n"
        "class, optionally isolates the features behind each prototype's top classes\n"
        "(or behind the top classes of your own sample images), writes the images and\n"
        "tables into vorn_files/ in the working directory, reports to Weights &\n"
        "Biases and the events service when asked, and returns the result table (a\n"
        "pandas DataFrame) and the images. `display_df` shows that table as a\n"
        "matplotlib figure. See help(generate) and help(display_df).";
    m.attr("display") = vorn::from("IPython.display", "display");
    m.attr("HTML") = vorn::from("IPython.display", "HTML");
    m.attr("np") = vorn::imp("numpy");
    m.attr("pd") = vorn::imp("pandas");
    m.attr("get_device") = vorn::from("vorn_kt.utils.utils", "get_device");
    m.attr("set_seed") = vorn::from("vorn_kt.utils.utils", "set_seed");
    m.attr("Config") = vorn::from("vorn_kt.utils.config", "Config");
    m.attr("plt") = vorn::imp("matplotlib.pyplot");
    m.attr("mpimg") = vorn::imp("matplotlib.image");
    // The model behind a preprocessing: calls go through the preprocessing
    // first; every other attribute (to, eval, trainable, ...) is the model's.
    py::object preprocessed_model = vorn::make_class(m, "_PreprocessedModel");
    vorn::def_init(
        preprocessed_model,
        [](py::object self, py::object model, py::object preprocess) {
            py::dict own = self.attr("__dict__");
            own["_model"] = model;
            own["_preprocess"] = preprocess;
        },
        py::arg("model"), py::arg("preprocess"));
    vorn::def_method(
        preprocessed_model, "__call__",
        [](py::object self, py::object x) {
            py::dict own = self.attr("__dict__");
            return own["_model"](own["_preprocess"](x));
        },
        py::arg("x"));
    vorn::def_method(
        preprocessed_model, "__getattr__",
        [](py::object self, py::str name) {
            py::dict own = self.attr("__dict__");
            if (!own.contains("_model")) vorn::raise(PyExc_AttributeError, vorn::str(name));
            return py::getattr(own["_model"], name);
        },
        py::arg("name"));
    vorn::def_method(
        preprocessed_model, "__setattr__",
        [](py::object self, py::str name, py::object value) {
            py::setattr(py::dict(self.attr("__dict__"))["_model"], name, value);
        },
        py::arg("name"), py::arg("value"));
    // (named like the public functions, so that their argument errors name those)
    def_entry(m, generate_def,
              py::cpp_function(&generate, py::name("generate"), py::scope(m),
                               py::arg("project_name"), py::arg("model"), py::arg("class_list"),
                               py::arg("config"), py::arg("target_classes") = py::none(),
                               py::arg("preprocessing") = py::none(),
                               py::arg("samples") = py::none(), py::arg("device") = py::none(),
                               py::arg("base_input") = py::none(),
                               py::arg("input_mask") = py::none(), py::arg("mode") = "pt"));
    def_entry(m, display_df_def,
              py::cpp_function(&display_df, py::name("display_df"), py::scope(m), py::arg("df")));

    m.attr("_calls") = py::dict();                                  // thread -> calls running on it
    m.attr("_call_ended") = vorn::imp("threading").attr("Event")();  // set whenever a call ends
    m.attr("_interrupted_at_exit") = false;  // Ctrl-C has come since the script ended
    m.attr("_watching") = false;             // Ctrl-C is watched at exit
    m.attr("_aborting") = py::set();         // threads whose call is aborting
    m.attr("_stopped") = py::set();          // threads whose call Ctrl-C stopped at exit
    m.attr("_stopping") = py::dict();        // thread -> when its call was asked to stop
    // seconds a call has to reach a stop point of its own before Ctrl-C at
    // exit stops it wherever it is
    m.attr("_stop_grace") = 2.0;
    m.attr("_stop_here") = vorn::function("_stop_here", &stop_here);
    m.attr("_interrupt_calls") = vorn::function("_interrupt_calls", &interrupt_calls);
    m.attr("_ctrl_c_at_exit") = vorn::function("_ctrl_c_at_exit", &ctrl_c_at_exit);
    vorn::builtins().attr("exec")(py::str(CTRL_C_WATCHER), m.attr("__dict__"));
    vorn::before_threads_join("_wait_for_calls", &wait_for_calls);
    vorn::imp("atexit").attr("register")(
        vorn::function("_let_stopped_calls_end", &let_stopped_calls_end));
    vorn::imp("os").attr("register_at_fork")(
        "after_in_child"_a =
            vorn::function("_forked_child_stops_watching", &forked_child_stops_watching));
}
