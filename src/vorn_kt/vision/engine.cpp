// The user entry point `generate` and the result viewer `display_df`.
#include "vorn_kt/support.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char *const GENERATE_DOC = R"(Generate class prototypes, or feature isolations, for a model and its class list.

Usage:
    table, results = generate(project_name, model, class_list, config,
                              target_classes=None, preprocessing=None,
                              samples=None, device=None, mode="pt")

Parameters:
    project_name: the name of your project, used for logging.
    model: the classifier to explain. It takes a batch of images and returns
        a batch of logits (not probabilities). Images are channels first
        (N, C, H, W) in mode "pt" and channels last (N, H, W, C) in mode "tf".
    class_list: the class names, in the order of the model's output columns.
    config: your settings dictionary. It must accept item assignment (five
        keys are written into it) and hold at least your API key under
        "vorn_api_key".
    target_classes: None or a flat list of output-class indices, one per
        prototype (an index may repeat). None generates one prototype for
        class 0. With samples, the classes isolated in every sample.
    preprocessing: None, one transform or a list of transforms applied
        before the model sees an image; use the preprocessing the model uses
        at inference.
    samples: None, or a batch of your own images (a torch tensor in mode "pt",
        a TensorFlow tensor in mode "tf"). When given, only feature isolation
        is performed: no baseline and no prototypes.
    device: the compute device; None chooses one.
    mode: "pt" (PyTorch) or "tf" (TensorFlow).

Returns:
    A pandas DataFrame, the result table, and a dictionary of the generated
    images ("prototypes" and, when isolation ran, "isolations"). After
    prototype generation the table has one row per (target class, output
    class) pair with the columns "output_class", "target_class", "logits",
    "probs", "entanglement" and "input" (the path of the row's image, if
    any), sorted by entanglement and target class, descending. With samples
    it has the columns "output_class", "logits", "probs" and "input", sorted
    by probability, descending.
)";

const char *const MAIN_OBJECTIVES[] = {"logit_objective", "combined_logit_objective",
                                       "prob_objective", "log_prob_objective"};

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

py::object generate(py::object project_name, py::object model, py::object class_list,
                    py::object user_settings, py::object target_classes, py::object preprocessing,
                    py::object samples, py::object device, py::object base_input,
                    py::object input_mask, py::object mode) {
    // 1. Mode and imports.
    py::object tran, obj, sal, generator;
    bool tf_mode;
    if (equals(mode, "tf")) {
        tf_mode = true;
        vorn::print("Tensorflow mode enabled.");
        tran = vorn::imp("vorn_kt.vision.tftransforms");
        obj = vorn::imp("vorn_kt.tfobjectives");
        sal = vorn::imp("vorn_kt.vision.tfsaliency");
        generator = vorn::from("vorn_kt.vision.tfgeneration", "generator");
    } else if (equals(mode, "pt")) {
        tf_mode = false;
        vorn::print("Pytorch mode enabled.");
        tran = vorn::imp("vorn_kt.vision.transforms");
        obj = vorn::imp("vorn_kt.objectives");
        sal = vorn::imp("vorn_kt.vision.saliency");
        generator = vorn::from("vorn_kt.vision.generation", "generator");
    } else {
        vorn::raise(PyExc_ValueError, "Invalid mode. Please set mode = either \"pt\" or \"tf\".");
    }
    py::object np = global("np");

    // 2. Settings.
    user_settings["project_name"] = project_name;
    user_settings["device"] = device.is_none() ? global("get_device")(mode) : device;
    user_settings["mode"] = mode;
    user_settings["class_list"] = class_list;
    user_settings["target_classes"] = target_classes;
    py::object config = global("Config")("config"_a = user_settings);
    py::object vision_config = config.attr("vision_config");
    if (!samples.is_none()) vision_config.attr("isolation") = true;
    py::object num_classes = py::int_(py::len(class_list));
    global("set_seed")(vision_config.attr("seed"));

    // 3. Objectives and transforms.
    py::object main_objective;
    py::object chosen = vision_config.attr("objective");
    for (const char *name : MAIN_OBJECTIVES) {
        if (equals(chosen, name)) {
            main_objective = obj.attr(name);
            break;
        }
    }
    if (!main_objective) {
        vision_config.attr("objective") = "logit_objective";
        main_objective = obj.attr("logit_objective");
    }
    py::list objectives;
    objectives.append(main_objective);
    objectives.append(obj.attr("minimise_hf"));
    py::list objective_weights;
    objective_weights.append(py::int_(1));
    objective_weights.append(vision_config.attr("hf_weight"));
    py::list post_processing;
    py::object logger = py::none();

    if (vorn::truthy(vision_config.attr("use_alpha")) || vorn::truthy(vision_config.attr("alpha_only"))) {
        objectives.append(obj.attr("alpha_objective"));
        objective_weights.append(vision_config.attr("alpha_weight"));
    }
    py::object alpha_mask = py::none();
    if (vorn::truthy(vision_config.attr("alpha_mask"))) {
        vision_config.attr("use_alpha") = true;
        alpha_mask = tran.attr("get_mask")(
            vision_config.attr("input_dim")[slice(py::int_(-2), py::none())]);
        objectives.append(obj.attr("masked_alpha_objective"));
        objective_weights.append(vision_config.attr("alpha_weight"));
    }
    py::object use_alpha = vision_config.attr("use_alpha");
    py::object transforms = tran.attr("get_transforms")(
        vision_config.attr("transform"), preprocessing,
        vorn::truthy(use_alpha) ? use_alpha : vision_config.attr("alpha_only"));

    py::dict results;
    py::object opt_inputs, opt_logits;

    if (samples.is_none()) {
        // 4. Target masks and the starting image.
        py::list targets(vision_config.attr("target_classes"));
        py::object target_masks = masks_from(np, targets, num_classes);

        py::list init_dim;
        init_dim.append(py::int_(1));
        for (py::handle d : vision_config.attr("input_dim")) init_dim.append(d);
        bool alpha_on = vorn::truthy(vision_config.attr("use_alpha")) ||
                        vorn::truthy(vision_config.attr("alpha_only"));
        if (alpha_on) {
            size_t channel = tf_mode ? py::len(init_dim) - 1 : 1;
            init_dim[channel] = py::object(init_dim[channel]) + py::int_(1);
        }
        py::object baseline_init = vision_config.attr("baseline_init");
        py::object start;
        if (equals(baseline_init, "r")) {
            start = np.attr("random").attr("rand")(*init_dim);
        } else {
            start = np.attr("ones")(init_dim) * baseline_init;
        }
        if (alpha_on) {
            py::object all = slice(py::none(), py::none());
            py::object last = slice(py::int_(-1), py::none());
            if (tf_mode) {
                start[py::make_tuple(all, all, all, last)] = py::int_(1);
            } else {
                start[py::make_tuple(all, last)] = py::int_(1);
            }
        }
        if (!base_input.is_none()) {
            py::tuple expected = py::tuple(init_dim);
            py::object given = np.attr("shape")(base_input);
            if (!given.equal(expected)) {
                vorn::raise(PyExc_ValueError,
                            "base_input has shape " + vorn::str(given) +
                                " but the starting image must have shape " + vorn::str(expected));
            }
            start = base_input;
        }

        // 5. Baseline.
        py::object baseline_input = start;
        if (vorn::truthy(vision_config.attr("use_baseline"))) {
            vorn::print("Generating baseline...");
            py::list baseline_objectives;
            baseline_objectives.append(obj.attr("minimise_prob_range"));
            for (size_t k = 1; k < py::len(objectives); ++k) baseline_objectives.append(objectives[k]);
            py::tuple out = unpack3(generator(
                "config"_a = config, "model"_a = model,
                "target_mask"_a = np.attr("zeros")(py::make_tuple(1, py::len(class_list))),
                "input"_a = start, "objectives"_a = baseline_objectives,
                "objective_weights"_a = objective_weights, "post_processing"_a = post_processing,
                "transforms"_a = transforms, "alpha_mask"_a = alpha_mask,
                "input_mask"_a = input_mask, "type"_a = "baseline", "logger"_a = logger));
            baseline_input = out[0];
            logger = out[2];
        }

        // 6. Prototypes.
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
                    py::object noise = (np.attr("random").attr("rand")(*image.attr("shape")) -
                                        py::float_(0.5)) *
                                       py::float_(0.01);
                    image.attr("__iadd__")(noise);
                }
            }
            objectives.append(obj.attr("maximise_diversity"));
            objective_weights.append(vision_config.attr("diversity_weight"));
        }
        py::tuple out = unpack3(generator(
            "config"_a = config, "model"_a = model, "target_mask"_a = target_masks,
            "input"_a = baseline_input, "objectives"_a = objectives,
            "objective_weights"_a = objective_weights, "post_processing"_a = post_processing,
            "transforms"_a = transforms, "alpha_mask"_a = alpha_mask, "input_mask"_a = input_mask,
            "logger"_a = logger, "type"_a = "prototype"));
        opt_inputs = out[0];
        opt_logits = out[1];
        logger = out[2];
        results["prototypes"] = opt_inputs;
    }

    // 7. Isolation.
    if (vorn::truthy(vision_config.attr("isolation"))) {
        py::list isolations;
        results["isolations"] = isolations;
        vorn::print("Isolating salient features...");
        vision_config.attr("alpha_only") = true;
        vision_config.attr("use_alpha") = true;
        if (!samples.is_none()) {
            py::object output = model(samples);
            if (tf_mode) {
                opt_logits = output.attr("numpy")();
                opt_inputs = samples.attr("numpy")();
            } else {
                opt_logits = output.attr("detach")().attr("cpu")().attr("numpy")();
                opt_inputs = samples.attr("detach")().attr("cpu")().attr("numpy")();
            }
        }
        const char *run_type = samples.is_none() ? "isolation" : "saliency";
        py::object input_dim = vision_config.attr("input_dim");
        py::object none_slice = slice(py::none(), py::none());
        size_t count = py::len(opt_inputs);
        for (size_t i = 0; i < count; ++i) {
            py::object image = opt_inputs[py::int_(i)];
            py::object base_classes = samples.is_none()
                                          ? py::object(vision_config.attr("target_classes")[py::int_(i)])
                                          : py::object(py::none());
            py::object sorted_ix = np.attr("argsort")(-opt_logits[py::int_(i)]);
            py::object ix = sorted_ix[slice(py::none(), vision_config.attr("max_isolate_classes"))];
            if (samples.is_none()) {
                py::object chosen_classes = vision_config.attr("isolate_classes");
                if (!chosen_classes.is_none()) ix = chosen_classes[py::int_(i)];
            } else if (!target_classes.is_none()) {
                ix = target_classes;
            }
            py::list names;
            for (py::handle c : ix) names.append(class_list[c]);
            vorn::print(py::str("Isolating features for: ") + py::str(names));

            py::object shape = image.attr("shape");
            py::object one = py::int_(1);
            py::object axis = py::int_(tf_mode ? -1 : 0);
            py::object channels = shape[axis];
            bool has_alpha = channels.equal(py::object(input_dim[axis]) + one);
            py::object batch = image[py::make_tuple(py::none())].attr("copy")();
            py::object input = has_alpha ? tran.attr("add_alpha_np")(batch) : batch;

            py::list one_hot_columns;
            for (py::handle c : ix) one_hot_columns.append(c);
            py::object target_masks = masks_from(np, one_hot_columns, num_classes);

            bool use_hipe = vorn::truthy(vision_config.attr("use_hipe"));
            if (tf_mode && use_hipe) {
                vorn::print("Hierarchicial perturbation (HiPe) not yet implemented for Tensorflow, "
                            "sorry! Using default instead.");
            }
            py::tuple out;
            if (use_hipe && !tf_mode) {
                out = unpack3(sal.attr("hierarchical_perturbation")(
                    "config"_a = config, "model"_a = model, "target_mask"_a = target_masks,
                    "input"_a = input, "post_processing"_a = post_processing,
                    "type"_a = run_type, "base_classes"_a = base_classes, "logger"_a = logger));
            } else {
                py::object last = slice(py::int_(-1), py::none());
                py::object last_channel =
                    tf_mode ? py::object(input[py::make_tuple(none_slice, none_slice, none_slice, last)])
                            : py::object(input[py::make_tuple(none_slice, last)]);
                py::object c_input = np.attr("concatenate")(
                    py::make_tuple(input, np.attr("ones_like")(last_channel)),
                    "axis"_a = tf_mode ? -1 : 1);
                py::list per_class;
                for (size_t k = 0; k < py::len(ix); ++k) per_class.append(c_input);
                c_input = np.attr("concatenate")(per_class);
                py::list iso_objectives;
                iso_objectives.append(main_objective);
                iso_objectives.append(obj.attr("minimise_alpha_hf"));
                iso_objectives.append(obj.attr("alpha_objective"));
                py::list iso_weights;
                iso_weights.append(py::int_(1));
                iso_weights.append(vision_config.attr("isolation_hf_weight"));
                iso_weights.append(vision_config.attr("alpha_weight"));
                py::list iso_transforms;
                iso_transforms.append(tran.attr("add_alpha")());
                out = unpack3(generator(
                    "config"_a = config, "model"_a = model, "target_mask"_a = target_masks,
                    "input"_a = c_input, "objectives"_a = iso_objectives,
                    "objective_weights"_a = iso_weights, "post_processing"_a = post_processing,
                    "transforms"_a = iso_transforms, "alpha_mask"_a = alpha_mask,
                    "input_mask"_a = input_mask, "type"_a = run_type,
                    "base_classes"_a = base_classes, "logger"_a = logger));
            }
            isolations.append(out[0]);
            logger = out[2];
        }
    }

    // 8. Result.
    py::object pd = global("pd");
    py::object columns = py::none(), rows = py::none();
    if (!logger.is_none()) {
        py::tuple table = py::tuple(logger.attr("get_table")());
        logger.attr("finish")();
        columns = table[0];
        rows = table[1];
    }
    py::object df;
    if (columns.is_none()) {
        // No run built a table (an empty samples batch): an empty table with
        // the columns of the road taken.
        py::list names;
        for (const char *name : {"output_class", "target_class", "logits", "probs", "entanglement", "input"}) {
            if (!samples.is_none() &&
                (std::string(name) == "target_class" || std::string(name) == "entanglement")) {
                continue;
            }
            names.append(name);
        }
        df = pd.attr("DataFrame")("columns"_a = names);
    } else {
        df = pd.attr("DataFrame")("columns"_a = columns, "data"_a = rows);
    }
    if (!samples.is_none()) {
        df = df.attr("sort_values")("probs", "ascending"_a = false);
    } else {
        py::list by;
        by.append("entanglement");
        by.append("target_class");
        df = df.attr("sort_values")(by, "ascending"_a = false);
    }
    return py::make_tuple(df, results);
}

py::object display_df(py::object df) {
    py::object plt = global("plt");
    py::object mpimg = global("mpimg");
    py::object inputs = df["input"];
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

}  // namespace

PYBIND11_MODULE(engine, m) {
    m.attr("display") = vorn::from("IPython.display", "display");
    m.attr("HTML") = vorn::from("IPython.display", "HTML");
    m.attr("np") = vorn::imp("numpy");
    m.attr("pd") = vorn::imp("pandas");
    m.attr("get_device") = vorn::from("vorn_kt.utils.utils", "get_device");
    m.attr("set_seed") = vorn::from("vorn_kt.utils.utils", "set_seed");
    m.attr("Config") = vorn::from("vorn_kt.utils.config", "Config");
    m.attr("plt") = vorn::imp("matplotlib.pyplot");
    m.attr("mpimg") = vorn::imp("matplotlib.image");
    m.def("generate", &generate, GENERATE_DOC, py::arg("project_name"), py::arg("model"),
          py::arg("class_list"), py::arg("config"), py::arg("target_classes") = py::none(),
          py::arg("preprocessing") = py::none(), py::arg("samples") = py::none(),
          py::arg("device") = py::none(), py::arg("base_input") = py::none(),
          py::arg("input_mask") = py::none(), py::arg("mode") = "pt");
    m.def("display_df", &display_df,
          "Show a result table of `generate` as a figure: one panel per row that has an image, "
          "with the row's other cells beside it.",
          py::arg("df"));
}
