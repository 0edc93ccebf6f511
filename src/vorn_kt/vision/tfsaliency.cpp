// Hierarchical perturbation saliency for TensorFlow/Keras image classifiers,
// on channel-last images (the twin of vorn_kt.vision.saliency).
#include "vorn_kt/saliency_common.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using vorn::saliency::DepthResult;
using vorn::saliency::Window;

namespace {

// Name of this module; the functions import it by this name at call time to reach the tf, np and
// normalise_each attributes set up at import.
const char *const kModule = "vorn_kt.vision.tfsaliency";

// TensorFlow state for one perturbation run. It holds the inputs, the scores on the unperturbed
// image and the running saliency sums that evaluate adds to and depth_result turns into blended
// images. T, H, W, interp_mode, mean_mode and var_mode are read from the RunSettings base.
struct TfOps : vorn::saliency::RunSettings {
    py::object tf, np, normalise_each;
    // input_np is a numpy copy of input, because evaluate needs slice assignment, which tensors
    // lack; substrate has the input's shape and supplies the values pasted over a window.
    py::object model, input, input_np, substrate;
    py::object class_ix;        // per target its class indices (tf.gather stacks them)
    py::object output;          // (1, T, 1) scores on the unperturbed input
    py::object saliency;        // (T, H, W, 1)
    py::object depth_saliency;  // (max_depth + 1, T, H, W, 1)

    // In channel-last (N, H, W, C) tensors, axes 1 and 2 are height and width, so reductions over
    // them leave one value per row and channel.
    py::list spatial() const {
        py::list axes;
        axes.append(1);
        axes.append(2);
        return axes;
    }

    // The model's scores per class: a segmentation model's per-class maps
    // (N, h, w, K) each become their spatial maximum.
    py::object logits_of(py::handle x) {
        py::object out = model(x);
        // A rank-4 output counts as per-pixel class maps; taking the spatial maximum turns (N, h,
        // w, K) into (N, K), so scores can always gather along axis 1.
        if (py::len(out.attr("shape")) == 4) out = tf.attr("reduce_max")(out, "axis"_a = spatial());
        return out;
    }

    // Gathers each target's class indices along the class axis; with one class per target this
    // gives the (1, T, 1) shape that output holds.
    py::object scores(py::handle x) { return tf.attr("gather")(logits_of(x), class_ix, "axis"_a = 1); }

    // Resizes a (T, n, n, 1) grid to the image's H x W with the configured method, so grid cells
    // line up with pixels.
    py::object upsample(py::handle grid) {
        return tf.attr("image").attr("resize")(grid, py::make_tuple(H, W), "method"_a = interp_mode);
    }

    // Per target, an n x n grid that is 1 on the window's rows y1..y2 and columns x1..x2 and 0
    // elsewhere; it is built in numpy for the slice assignment, then converted.
    py::object grid_mask(long n, const Window &w) {
        py::object mask = np.attr("zeros")(py::make_tuple(T, n, n, 1), "dtype"_a = np.attr("float32"));
        py::object all = vorn::slice_all();
        mask.attr("__setitem__")(py::make_tuple(all, vorn::slice_range(w.y1, w.y2), vorn::slice_range(w.x1, w.x2), all), 1.0);
        return tf.attr("convert_to_tensor")(mask);
    }

    // The per-target level a window's peak must reach to be refined: the spatial mean in mean
    // mode, else the midpoint of min and max (a map spanning 0.2 to 1.0 gives 0.6). In var mode
    // the per-target values collapse to one negated variance.
    py::object threshold() {
        py::object t;
        if (mean_mode) {
            t = tf.attr("reduce_mean")(saliency, "axis"_a = spatial());
        } else {
            py::object lo = tf.attr("reduce_min")(saliency, "axis"_a = spatial());
            py::object hi = tf.attr("reduce_max")(saliency, "axis"_a = spatial());
            t = lo + (hi - lo) / py::int_(2);
        }
        if (var_mode) t = tf.attr("negative")(tf.attr("math").attr("reduce_variance")(t));
        return t;
    }

    py::object flat(py::handle t) { return tf.attr("reshape")(t, py::make_tuple(-1)); }

    // Masks the saliency to the window's upsampled footprint, takes each target's peak and
    // compares it with the threshold. The result is an int32 vector of 1 (keep refining) or 0 per
    // target.
    py::object keep_mask(long n, const Window &w, py::handle threshold) {
        py::object local = upsample(grid_mask(n, w)) * saliency;
        py::object peak = tf.attr("reduce_max")(local, "axis"_a = spatial());
        py::object value = var_mode
                               ? tf.attr("negative")(tf.attr("math").attr("reduce_variance")(peak))
                               : tf.attr("nn").attr("relu")(peak);
        py::object passed = tf.attr("cast")(flat(value).attr("__ge__")(flat(threshold)),
                                            tf.attr("int32"));
        // The sum is pulled to the host so the choice is made here; when no target passes, None is
        // returned instead of an all-zero vector.
        if (tf.attr("reduce_sum")(passed).attr("numpy")().cast<long>() < 1) return py::none();
        return passed;
    }

    // |mask - 1| inverts the grid: 1 outside the window, 0 inside.
    py::object complement(long n, const Window &w) {
        return tf.attr("math").attr("abs")(grid_mask(n, w) - py::int_(1));
    }

    // Pastes the substrate over the window into a copy of the image, scores the copy and clips
    // each target's score drop at 0. The drop is spread over the window's upsampled footprint; for
    // example, 0.9 unperturbed and 0.6 perturbed adds 0.3 at full weight.
    void evaluate(const Window &w, long depth) {
        (void)depth;  // every contribution goes to every depth slice
        py::object all = vorn::slice_all();
        py::object index = py::make_tuple(all, w.rows(), w.cols(), all);
        // Copying keeps input_np as the unperturbed image for the next window.
        py::object subs = input_np.attr("copy")();
        subs.attr("__setitem__")(index, substrate.attr("__getitem__")(index));
        py::object drop = tf.attr("nn").attr("relu")(output - scores(tf.attr("convert_to_tensor")(subs)));
        // Flips the upsampled inverse back into weights near 1 inside the window and near 0
        // outside, with interpolation softening the edges.
        py::object weights = tf.attr("math").attr("abs")(upsample(w.complement) - py::int_(1));
        // class_mask has one entry per target; reshaped to (T, 1, 1, 1), it zeroes the targets
        // that are no longer refined.
        py::object per_target = tf.attr("cast")(
            tf.attr("reshape")(w.class_mask, py::make_tuple(-1, 1, 1, 1)), tf.attr("float32"));
        py::object sal = tf.attr("reshape")(drop, py::make_tuple(-1, 1, 1, 1)) * weights * per_target;
        saliency = saliency + sal;
        // sal (T, H, W, 1) broadcasts over the leading depth axis, so every depth slice gets the
        // same addition.
        depth_saliency = depth_saliency + sal;
    }

    // Multiplies (1 + slice) over the depth slices and normalises each target's product into a
    // map. It then blends image and substrate by that map: a map value of 0.25 gives 25%
    // normalised image and 75% substrate. If nothing was salient the map is zero and the blend is
    // the substrate.
    DepthResult depth_result(bool nothing_salient) {
        py::object n_saliency;
        if (nothing_salient) {
            n_saliency = tf.attr("zeros")(py::make_tuple(T, H, W, 1), "dtype"_a = tf.attr("float32"));
        } else {
            py::object product =
                tf.attr("math").attr("reduce_prod")(py::int_(1) + depth_saliency, "axis"_a = 0);
            n_saliency = normalise_each(product);
        }
        DepthResult r;
        r.n_input = tf.attr("tile")(normalise_each(input), py::make_tuple(T, 1, 1, 1));
        // input_a appends the map as one extra channel to the tiled image.
        r.input_a = tf.attr("concat")(py::make_tuple(r.n_input, n_saliency), "axis"_a = -1);
        r.input_c = r.n_input * n_saliency + substrate * (py::int_(1) - n_saliency);
        r.logits = logits_of(r.input_c);
        r.probs = tf.attr("nn").attr("softmax")(r.logits, "axis"_a = -1);
        return r;
    }

    py::object to_numpy(py::handle t) { return t.attr("numpy")(); }
    py::object result(py::handle t) { return t.attr("numpy")(); }
    bool finite(py::handle t) {
        // whole numbers are always finite (and is_finite takes no integers)
        if (!vorn::truthy(t.attr("dtype").attr("is_floating"))) return true;
        // One NaN or infinity anywhere makes the tensor not finite.
        return vorn::truthy(tf.attr("reduce_all")(tf.attr("math").attr("is_finite")(t)));
    }
};

// A Gaussian blur of every channel over the two spatial axes: a k x k kernel
// with the sigma that torchvision picks for that size, reflected borders.
py::object blur(py::handle tf, py::handle np, py::handle input, long k_size) {
    // For k_size 5: 0.3 * (2 - 1) + 0.8 = 1.1.
    double sigma = 0.3 * ((k_size - 1) * 0.5 - 1) + 0.8;
    // Centres the positions on 0; k_size 5 gives -2, -1, 0, 1, 2.
    py::object x = np.attr("arange")(k_size, "dtype"_a = np.attr("float64")) -
                   py::float_((k_size - 1) * 0.5);
    py::object pdf = np.attr("exp")(py::float_(-0.5) * np.attr("square")(x / py::float_(sigma)));
    // Dividing by the sum makes the weights add to 1, so the blur keeps the mean brightness.
    py::object g = pdf / pdf.attr("sum")();
    long channels = py::tuple(input.attr("shape"))[3].cast<long>();
    py::object kernel = np.attr("outer")(g, g).attr("astype")(np.attr("float32"));
    // A (k, k, C, 1) kernel: the same 2-D Gaussian for each channel, applied depthwise with
    // multiplier 1, so channels never mix.
    kernel = np.attr("tile")(kernel.attr("reshape")(k_size, k_size, 1, 1),
                             py::make_tuple(1, 1, channels, 1));
    // For odd k, padding k/2 per side and a VALID convolution keep H x W; k = 5 pads 2.
    long pad = k_size / 2;
    py::object padded = tf.attr("pad")(
        input,
        py::make_tuple(py::make_tuple(0, 0), py::make_tuple(pad, pad), py::make_tuple(pad, pad),
                       py::make_tuple(0, 0)),
        "mode"_a = "REFLECT");
    return tf.attr("nn").attr("depthwise_conv2d")(padded, kernel, "strides"_a = py::make_tuple(1, 1, 1, 1),
                                                  "padding"_a = "VALID");
}

// "blur", "noise" and "fade" build a substrate from the image; any other value, an unknown string
// included, is used as the substrate as given.
py::object make_substrate(py::module_ &self, py::handle substrate, py::handle input, long k_size) {
    py::object tf = self.attr("tf");
    if (py::isinstance<py::str>(substrate)) {
        std::string name = substrate.cast<std::string>();
        if (name == "blur") return blur(tf, self.attr("np"), input, k_size);
        if (name == "noise") {
            // Noise is uniform in [0, 1), whatever the image's range.
            return tf.attr("random").attr("uniform")(tf.attr("shape")(input),
                                                     "dtype"_a = tf.attr("float32"));
        }
        if (name == "fade") return tf.attr("zeros_like")(input);
    }
    return py::reinterpret_borrow<py::object>(substrate);
}

// Sets up and runs the search for one image. The image geometry is validated first, then the
// logger is started; after that come the model, the class indices, the unperturbed scores, the
// zeroed maps and the substrate, and finally run.
py::tuple hierarchical_perturbation(py::object config, py::object model, py::object target_mask,
                                    py::object input, py::object post_processing, py::object type,
                                    py::object base_classes, py::object substrate,
                                    py::object threshold_mode, py::object interp_mode,
                                    py::object max_depth, py::object logger) {
    py::module_ self = vorn::imp(kModule);
    py::object tf = self.attr("tf");
    py::object np = self.attr("np");

    // Checked before anything changes: the logger or the model.
    py::object image = tf.attr("convert_to_tensor")(input, "dtype"_a = tf.attr("float32"));
    py::tuple shape = py::tuple(image.attr("shape").attr("as_list")());
    vorn::saliency::Geometry g = vorn::saliency::image_geometry(shape, 1, max_depth);
    long H = g.height, W = g.width;

    logger = vorn::saliency::start_logger(self, logger, config, target_mask, tf.attr("identity"),
                                          base_classes, type);

    TfOps ops;
    ops.tf = tf;
    ops.np = np;
    ops.normalise_each = self.attr("normalise_each");
    ops.input = image;
    ops.input_np = np.attr("array")(image);
    // The caller's model stays non-trainable after the call.
    model.attr("trainable") = false;
    ops.model = model;
    py::list class_ix;
    // Each target row is a 0/1 vector over classes: tf.where gives (k, 1) coordinates of the 1s
    // and [:, 0] keeps the indices. A row without 1s gives an empty index.
    for (py::handle row : target_mask) {
        py::object hits = tf.attr("where")(tf.attr("equal")(row, 1));
        class_ix.append(hits.attr("__getitem__")(
            py::make_tuple(vorn::slice_all(), 0)));
    }
    ops.class_ix = class_ix;
    ops.configure(threshold_mode, interp_mode, static_cast<long>(py::len(class_ix)), g);

    // Computed before any evaluate, since every drop is measured against these scores.
    ops.output = ops.scores(ops.input);
    py::object f32 = tf.attr("float32");
    ops.saliency = tf.attr("zeros")(py::make_tuple(ops.T, H, W, 1), "dtype"_a = f32);
    // max(max_depth, 0) + 1 slices, so a negative max_depth still gets one.
    ops.depth_saliency =
        tf.attr("zeros")(py::make_tuple(std::max(g.max_depth, 0L) + 1, ops.T, H, W, 1), "dtype"_a = f32);
    ops.substrate = make_substrate(self, substrate, ops.input, g.k_size);
    return vorn::saliency::run(ops, g, self, logger, config.attr("max_steps"), ops.T, type);
}

// Scales the whole tensor with one min and max; values 2..6 map 4 to 0.5. The span floor of 1e-4
// turns a constant tensor into zeros instead of dividing by zero.
py::object normalise(py::object x) {
    py::object tf = vorn::imp(kModule).attr("tf");
    py::object low = tf.attr("reduce_min")(x);
    py::object span = tf.attr("maximum")(tf.attr("reduce_max")(x) - tf.attr("reduce_min")(x), 0.0001);
    return (x - low) / span;
}

}  // namespace

// The imports are bound as module attributes here and looked up through kModule at call time.
PYBIND11_MODULE(tfsaliency, m) {
    m.doc() =
        "Hierarchical perturbation saliency for TensorFlow/Keras image classifiers.\n"
        "\n"
        "The twin of vorn_kt.vision.saliency for channel-last images:\n"
        "`hierarchical_perturbation` maps how much each class's score drops when the\n"
        "windows of a refining grid are occluded; `normalise` scales a map to [0, 1].\n"
        "`generate` imports it in mode \"tf\" but isolates with the generator there.";
    m.attr("tf") = vorn::imp("tensorflow");
    m.attr("np") = vorn::imp("numpy");
    m.attr("tqdm") = vorn::from("tqdm", "tqdm");
    m.attr("Logger") = vorn::from("vorn_kt.utils.runlog", "Logger");
    m.attr("normalise_each") = vorn::from("vorn_kt.vision.tftransforms", "normalise_each");

    // The default post_processing list holds only tf.identity.
    py::list default_post_processing;
    default_post_processing.append(m.attr("tf").attr("identity"));
    vorn::saliency::define_functions(m, &hierarchical_perturbation, &normalise,
                                     default_post_processing,
                                     "One saliency map per target row by hierarchical perturbation "
                                     "on channel-last images; returns (blended images, their "
                                     "logits, logger) as numpy arrays.");
}
