// Hierarchical perturbation saliency for PyTorch image classifiers.
//
// Windows of a refining square grid are replaced by a substrate (a blurred
// copy, noise or zeros); the drop of each target class's score is spread over
// its window. Finer grids are only evaluated where the coarser ones found
// saliency at or above the class's threshold.
#include "vorn_kt/saliency_common.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using vorn::saliency::DepthResult;
using vorn::saliency::Window;

namespace {

// Name under which hierarchical_perturbation re-imports this module to reach the torch, numpy,
// functional and helper attributes that the module initialiser attaches.
const char *const kModule = "vorn_kt.vision.saliency";

// Torch side of vorn::saliency::run: T, H, W, mean_mode, var_mode and interp_mode come from the
// inherited settings filled by configure, while output, saliency, depth_saliency and substrate
// must be set before run is called.
struct TorchOps : vorn::saliency::RunSettings {
    py::object torch, F, normalise_each;
    py::object model, input, substrate, device;
    py::list class_ix;
    py::object output;          // (1, T, 1) scores on the unperturbed input
    py::object saliency;        // (T, 1, H, W)
    py::object depth_saliency;  // (max_depth + 1, T, 1, H, W)

    py::object all() const { return vorn::slice_all(); }
    py::tuple spatial() const { return py::make_tuple(2, 3); }

    // The model's scores per class: a segmentation model's per-class maps
    // (N, K, h, w) each become their spatial maximum.
    py::object logits_of(py::handle x) {
        py::object out = model(x);
        // A four-dimensional output (N, K, h, w) is reduced over dims 2 and 3, so segmentation and
        // classification models both yield (N, K).
        if (out.attr("dim")().cast<long>() == 4) out = out.attr("amax")("dim"_a = spatial());
        return out;
    }

    py::object scores(py::handle x) {
        // Advanced indexing with class_ix, a list holding one list of class indices per target
        // row, picks each row's classes from every batch entry.
        return logits_of(x).attr("__getitem__")(py::make_tuple(all(), class_ix));
    }

    py::object upsample(py::handle grid) {
        // Grids of any n are stretched to the image's H by W, so an n by n window mask becomes a
        // full-size weight map.
        return F.attr("interpolate")(grid, "size"_a = py::make_tuple(H, W), "mode"_a = interp_mode,
                                     "align_corners"_a = true);
    }

    py::object grid_mask(long n, const Window &w) {
        // Each of the T class maps gets its own copy of the window, so per-class products below
        // broadcast without reshaping.
        py::object mask = torch.attr("zeros")(py::make_tuple(T, 1, n, n), "device"_a = device);
        mask.attr("narrow")(2, w.y1, w.y2 - w.y1).attr("narrow")(3, w.x1, w.x2 - w.x1).attr("fill_")(1.0);
        return mask;
    }

    // Per class, the cut-off is either the mean saliency or the midpoint of its range: a map
    // spanning 0.2 to 1.0 gives 0.2 + 0.8 / 2 = 0.6.
    py::object threshold() {
        py::object t;
        if (mean_mode) {
            t = saliency.attr("mean")("dim"_a = spatial());
        } else {
            py::object lo = saliency.attr("amin")("dim"_a = spatial());
            py::object hi = saliency.attr("amax")("dim"_a = spatial());
            t = lo + (hi - lo) / py::int_(2);
        }
        // In var_mode, the per-class values collapse to one scalar, the negated variance across
        // classes.
        if (var_mode) t = torch.attr("neg")(torch.attr("var")(t));
        return t;
    }

    py::object keep_mask(long n, const Window &w, py::handle threshold) {
        // Multiplying by the upsampled window keeps only the saliency inside it; the peak then
        // stands for the whole window.
        py::object local = upsample(grid_mask(n, w)) * saliency;
        py::object peak = local.attr("amax")("dim"_a = spatial());
        py::object value = var_mode ? torch.attr("neg")(torch.attr("var")(peak)) : torch.attr("relu")(peak);
        py::object passed = value.attr("__ge__")(threshold).attr("flatten")().attr("int")();
        // None tells the caller that no class reached its threshold in this window, so the window
        // is not refined further.
        if (passed.attr("sum")().attr("item")().cast<long>() < 1) return py::none();
        return passed;
    }

    py::object complement(long n, const Window &w) {
        // abs(mask - 1) swaps ones and zeros: window cells become 0 and all others 1.
        return torch.attr("abs")(grid_mask(n, w) - py::int_(1));
    }

    void evaluate(const Window &w, long depth) {
        py::object index = py::make_tuple(all(), all(), w.rows(), w.cols());
        py::object subs = input.attr("clone")();
        subs.attr("__setitem__")(index, substrate.attr("__getitem__")(index));
        // relu keeps only score drops; a class whose score rises when the window is covered adds
        // nothing.
        py::object drop = torch.attr("relu")(output - scores(subs));
        // The window's complement is inverted back, giving weights near 1 inside the window and
        // fading at its edges through the interpolation.
        py::object weights = torch.attr("abs")(upsample(w.complement) - py::int_(1));
        py::object sal = drop.attr("reshape")(T, 1, 1, 1) * weights *
                         w.class_mask.attr("reshape")(-1, 1, 1, 1);
        saliency.attr("add_")(sal);
        // The same amount goes to the running total and to this depth's layer, which depth_result
        // later multiplies.
        depth_saliency.attr("__getitem__")(depth).attr("add_")(sal);
    }

    DepthResult depth_result(bool nothing_salient) {
        py::object n_saliency;
        if (nothing_salient) {
            n_saliency = torch.attr("zeros")(py::make_tuple(T, 1, H, W), "device"_a = device);
        } else {
            // Each depth's layer contributes a factor 1 + s, so a pixel salient at several depths
            // grows multiplicatively before normalisation.
            py::object product = torch.attr("prod")(py::int_(1) + depth_saliency, "dim"_a = 0);
            n_saliency = normalise_each(product);
        }
        DepthResult r;
        r.n_input = normalise_each(input).attr("repeat")(T, 1, 1, 1);
        r.input_a = torch.attr("cat")(py::make_tuple(r.n_input, n_saliency), "dim"_a = 1);
        // Blend by saliency: where n_saliency is 0.25 the pixel is 0.25 of the input and 0.75 of
        // the substrate.
        r.input_c = r.n_input * n_saliency + substrate * (py::int_(1) - n_saliency);
        r.logits = logits_of(r.input_c);
        r.probs = torch.attr("softmax")(r.logits, "dim"_a = -1);
        return r;
    }

    py::object to_numpy(py::handle t) { return t.attr("detach")().attr("cpu")().attr("numpy")(); }
    py::object result(py::handle t) { return t.attr("detach")(); }
    bool finite(py::handle t) { return vorn::truthy(torch.attr("isfinite")(t).attr("all")()); }
};

// "blur", "noise" and "fade" build a substrate the shape of the input; any other string and any
// tensor are returned unchanged.
py::object make_substrate(py::module_ &self, py::handle substrate, py::handle input, long k_size,
                          py::handle device) {
    py::object torch = self.attr("torch");
    if (py::isinstance<py::str>(substrate)) {
        std::string name = substrate.cast<std::string>();
        if (name == "blur") {
            // The blur kernel is k_size square, taken from the image geometry.
            return self.attr("gaussian_blur")(input.attr("clone")(), py::make_tuple(k_size, k_size))
                .attr("to")(device);
        }
        if (name == "noise") return torch.attr("rand_like")(input).attr("to")(device);
        if (name == "fade") return torch.attr("zeros_like")(input).attr("to")(device);
    }
    return py::reinterpret_borrow<py::object>(substrate);
}

py::tuple hierarchical_perturbation(py::object config, py::object model, py::object target_mask,
                                    py::object input, py::object post_processing, py::object type,
                                    py::object base_classes, py::object substrate,
                                    py::object threshold_mode, py::object interp_mode,
                                    py::object max_depth, py::object logger) {
    py::module_ self = vorn::imp(kModule);
    py::object torch = self.attr("torch");
    py::object np = self.attr("np");

    // Checked before anything changes: the logger, the model or the device.
    py::object image = torch.attr("Tensor")(input);
    py::tuple shape = py::tuple(image.attr("shape"));
    vorn::saliency::Geometry g = vorn::saliency::image_geometry(shape, 2, max_depth);
    long H = g.height, W = g.width;

    logger = vorn::saliency::start_logger(self, logger, config, target_mask,
                                          torch.attr("nn").attr("Identity")(), base_classes, type);

    TorchOps ops;
    ops.torch = torch;
    ops.F = self.attr("F");
    ops.normalise_each = self.attr("normalise_each");
    ops.device = config.attr("device");
    ops.input = image.attr("to")(ops.device);
    // The model is moved and put in eval mode only after the input's shape has been checked and
    // the logger started.
    model.attr("to")(ops.device);
    model.attr("eval")();
    ops.model = model;
    for (py::handle row : target_mask) {
        // Each target row becomes the list of column indices whose value equals 1.
        ops.class_ix.append(np.attr("nonzero")(np.attr("equal")(row, 1))[py::int_(0)].attr("tolist")());
    }
    ops.configure(threshold_mode, interp_mode, static_cast<long>(py::len(ops.class_ix)), g);

    DepthResult final_result;
    py::tuple out;
    {
        // Every model call and in-place accumulation runs without autograd; exit is called
        // explicitly before the block ends.
        vorn::Context no_grad(torch.attr("no_grad")());
        ops.output = ops.scores(ops.input);
        ops.saliency = torch.attr("zeros")(py::make_tuple(ops.T, 1, H, W), "device"_a = ops.device);
        ops.depth_saliency = torch.attr("zeros")(
            py::make_tuple(std::max(g.max_depth, 0L) + 1, ops.T, 1, H, W), "device"_a = ops.device);
        ops.substrate = make_substrate(self, substrate, ops.input, g.k_size, ops.device);
        out = vorn::saliency::run(ops, g, self, logger, config.attr("max_steps"), ops.T, type);
        no_grad.exit();
    }
    return out;
}

// Scales one tensor to [0, 1] using its global minimum and maximum.
py::object normalise(py::object x) {
    py::object low = x.attr("min")();
    // The span is floored at 0.0001, so a constant map gives all zeros instead of dividing by
    // zero: a map of all 3 becomes (3 - 3) / 0.0001 = 0.
    py::object span = vorn::builtins().attr("max")(x.attr("max")() - x.attr("min")(), 0.0001);
    return (x - low) / span;
}

}  // namespace

PYBIND11_MODULE(saliency, m) {
    m.doc() =
        "Hierarchical perturbation saliency for PyTorch image classifiers.\n"
        "\n"
        "The isolation that `generate` runs in mode \"pt\" with the setting `use_hipe`\n"
        "on: `hierarchical_perturbation` occludes the windows of a refining grid\n"
        "(with a blurred copy, noise or zeros) and maps how much each class's score\n"
        "drops, refining only where the coarser grid found saliency; `normalise`\n"
        "scales a map to [0, 1].";
    m.attr("np") = vorn::imp("numpy");
    m.attr("torch") = vorn::imp("torch");
    m.attr("F") = vorn::imp("torch.nn.functional");
    m.attr("gaussian_blur") = vorn::from("torchvision.transforms.functional", "gaussian_blur");
    m.attr("tqdm") = vorn::from("tqdm", "tqdm");
    m.attr("Logger") = vorn::from("vorn_kt.utils.runlog", "Logger");
    m.attr("normalise_each") = vorn::from("vorn_kt.vision.transforms", "normalise_each");

    py::list default_post_processing;
    // The default post-processing is a one-element list holding an Identity module, created once
    // when the module loads.
    default_post_processing.append(m.attr("torch").attr("nn").attr("Identity")());
    vorn::saliency::define_functions(m, &hierarchical_perturbation, &normalise,
                                     default_post_processing,
                                     "One saliency map per target row by hierarchical perturbation; "
                                     "returns (blended images, their logits, logger).");
}
