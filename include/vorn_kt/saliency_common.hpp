// The hierarchical perturbation run shared by the two saliency modules
// (torch and TensorFlow). The grid arithmetic, the window walk, the keep
// lists, the evaluation order and the logging sequence live here; each module
// supplies the tensor operations of its framework as an `Ops` object:
//
//   py::object threshold();                       per-target (or "var") threshold
//   py::object keep_mask(long n, const Window &w, py::handle threshold);
//                                                 class mask of a window, or None
//   py::object complement(long n, const Window &w);
//   void evaluate(const Window &w, long depth);   one model call, adds the drop
//   DepthResult depth_result(bool nothing_salient);
//   py::object to_numpy(py::handle tensor);
//   py::object result(py::handle tensor);         what the caller gets back
//   bool finite(py::handle tensor);               no NaN or infinity in it
//
// and `output`, the target scores of the unperturbed image, `saliency`, the
// maps summed so far.
#pragma once

#include "vorn_kt/support.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace vorn::saliency {

// The grid and depth set-up of one image.
struct Geometry {
    long height = 0, width = 0, dim = 0;
    long num_cells = 0;       // cells per side before the first depth doubles it
    long base_max_depth = 0;  // deepest usable depth for this image
    long max_depth = 0;       // depths to run
    long k_size = 0;          // blur kernel side
};

inline Geometry geometry(long height, long width, long largest_axis, py::handle max_depth) {
    Geometry g;
    g.height = height;
    g.width = width;
    g.dim = std::min(height, width);
    if (g.dim < 3) {
        raise(PyExc_ValueError,
              fmt("hierarchical_perturbation needs an image whose shorter side is at least "
                  "3 pixels, got {}x{}",
                  height, width));
    }
    py::module_ np = imp("numpy");
    double bits = np.attr("ceil")(np.attr("log2")(g.dim)).cast<double>();
    g.num_cells = static_cast<long>(std::max(bits, 1.0) / 2);
    double ratio = static_cast<double>(g.dim) / static_cast<double>(g.num_cells);
    g.base_max_depth = static_cast<long>(np.attr("log2")(ratio).cast<double>()) - 1;
    long requested = imp("operator").attr("index")(max_depth).cast<long>();
    g.max_depth = (requested == -1 || requested > g.base_max_depth) ? g.base_max_depth : requested;
    g.k_size = static_cast<long>(np.attr("sqrt")(largest_axis).cast<double>());
    if (g.k_size % 2 == 0) g.k_size += 1;
    return g;
}

// The geometry of one image with its batch axis, after checking that `shape`
// is that of a single image; the spatial axes start at `height_axis`.
inline Geometry image_geometry(py::handle shape, size_t height_axis, py::handle max_depth) {
    py::tuple dims = py::tuple(py::reinterpret_borrow<py::object>(shape));
    if (dims.size() != 4 || dims[0].cast<long>() != 1) {
        raise(PyExc_ValueError,
              fmt("hierarchical_perturbation expects one image with its batch axis "
                  "(a 4-D batch of one), got shape {}",
                  dims));
    }
    long largest = 0;
    for (py::handle d : dims) largest = std::max(largest, d.cast<long>());
    return geometry(dims[height_axis].cast<long>(), dims[height_axis + 1].cast<long>(), largest,
                    max_depth);
}

// The run settings that both frameworks' tensor operations read.
struct RunSettings {
    py::object interp_mode;
    bool mean_mode = false, var_mode = false;  // threshold rule; anything else is mid-range
    long T = 0, H = 0, W = 0;                   // targets, image height and width

    void configure(py::handle threshold_mode, py::handle interp, long targets, const Geometry &g) {
        py::object mode = py::reinterpret_borrow<py::object>(threshold_mode);
        mean_mode = mode.equal(py::str("mean"));
        var_mode = mode.equal(py::str("var"));
        interp_mode = py::reinterpret_borrow<py::object>(interp);
        T = targets;
        H = g.height;
        W = g.width;
    }
};

// A window of two by two cells (one cell wide at the grid's edges), in cells,
// ends exclusive.
struct Window {
    long x1, x2, y1, y2;
    long x_cell_dim, y_cell_dim;  // cell size in pixels at the window's depth
    py::object class_mask;        // per target: 1 where the target passed the keep test
    py::object complement;        // 0 on the window's cells, 1 elsewhere (grid resolution)

    // Pixel ranges that the substrate replaces.
    py::object rows() const {
        return slice_range(y1 * y_cell_dim, y2 * y_cell_dim);
    }
    py::object cols() const {
        return slice_range(x1 * x_cell_dim, x2 * x_cell_dim);
    }
};

// What one completed depth hands to the logger and, at the end, to the caller.
struct DepthResult {
    py::object input_c, input_a, n_input, logits, probs;
};

template <class Ops>
void log_depth(Ops &ops, py::handle logger, long step, const DepthResult &r, long num_targets,
               bool final) {
    py::list lrs;
    for (long t = 0; t < num_targets; ++t) lrs.append(py::none());
    logger.attr("verbose_log")(step, ops.to_numpy(r.logits), ops.to_numpy(r.probs), py::none(),
                               lrs, ops.to_numpy(r.n_input), ops.to_numpy(r.input_a),
                               ops.to_numpy(r.input_c), py::none(), py::none(),
                               "final"_a = final);
}

// The depth loop, the final log and the result triple. The scores already at
// hand (those of the unperturbed image, then after each depth the maps and
// the logits of the blended images) are checked for NaN and infinity; the
// first place that holds some is warned about once, naming `run_type`, and
// the run goes on. Each pass over a column of windows and each window's
// evaluation begins with a stop point (see `vorn::stop_point`).
template <class Ops>
py::tuple run(Ops &ops, const Geometry &g, py::handle module, py::handle logger,
              py::handle max_steps, long num_targets, py::handle run_type) {
    py::object tqdm = module.attr("tqdm");
    py::object range = builtins().attr("range");
    double steps = py::float_(py::reinterpret_borrow<py::object>(max_steps)).cast<double>();

    long n = g.num_cells;
    long depth = 0;
    long step = 0;
    bool completed = false;
    DepthResult last;
    bool finite = true;
    auto check = [&](bool ok, const std::string &where) {
        if (finite && !ok) {
            finite = false;
            warn_non_finite(run_type, "scores", where);
        }
    };
    check(ops.finite(ops.output), "on the unperturbed image");
    while (depth < g.max_depth) {
        std::vector<Window> kept;
        n *= 2;
        depth += 1;
        py::object threshold = ops.threshold();
        long x_cell_dim = g.width / n;
        long y_cell_dim = g.height / n;

        for (py::handle xh : tqdm(range(-1, n))) {
            stop_point();
            long x = xh.cast<long>();
            for (long y = -1; y < n; ++y) {
                Window w{std::max(0L, x), std::min(x + 2, n), std::max(0L, y), std::min(y + 2, n),
                         x_cell_dim, y_cell_dim, py::none(), py::none()};
                py::object class_mask = ops.keep_mask(n, w, threshold);
                if (class_mask.is_none()) continue;
                w.class_mask = class_mask;
                w.complement = ops.complement(n, w);
                kept.push_back(std::move(w));
            }
        }
        if (kept.empty()) break;

        // the last kept window first
        for (py::handle ignored : tqdm(range(kept.size()))) {
            (void)ignored;
            stop_point();
            Window w = std::move(kept.back());
            kept.pop_back();
            ops.evaluate(w, depth);
        }

        last = ops.depth_result(false);
        completed = true;
        check(ops.finite(ops.saliency) && ops.finite(last.logits), fmt("at depth {}", depth));
        step = static_cast<long>(static_cast<double>(depth) / static_cast<double>(g.max_depth) *
                                 steps);
        if (depth != g.max_depth) log_depth(ops, logger, step, last, num_targets, false);
    }
    if (!completed) {
        // Nothing was measured: the map of an image with nothing salient.
        last = ops.depth_result(true);
        step = 0;
        check(ops.finite(last.logits), "on the blended image");
    }
    log_depth(ops, logger, step, last, num_targets, true);
    return py::make_tuple(ops.result(last.input_c), ops.result(last.logits), logger);
}

// Builds the run's logger, or re-keys the one the caller handed over.
inline py::object start_logger(py::handle module, py::object logger, py::handle config,
                               py::handle target_mask, py::object identity,
                               py::handle base_classes, py::handle type) {
    py::list transforms;
    transforms.append(identity);
    if (logger.is_none()) {
        return module.attr("Logger")(config, target_mask, py::list(), transforms, base_classes,
                                     type);
    }
    logger.attr("update")(config, target_mask, py::list(), transforms, base_classes, type);
    return logger;
}

// Binds hierarchical_perturbation and normalise on the module, with the
// parameters and defaults that both frameworks share.
template <typename Run, typename Normalise>
void define_functions(py::module_ &m, Run &&run_fn, Normalise &&normalise_fn,
                      py::list default_post_processing, const char *doc) {
    m.def("hierarchical_perturbation", std::forward<Run>(run_fn), py::arg("config"),
          py::arg("model"), py::arg("target_mask"), py::arg("input"),
          py::arg("post_processing") = default_post_processing,
          py::arg("type") = "feature_isolation", py::arg("base_classes") = py::none(),
          py::arg("substrate") = "noise", py::arg("threshold_mode") = "mid-range",
          py::arg("interp_mode") = "bilinear", py::arg("max_depth") = -1,
          py::arg("logger") = py::none(), doc);
    m.def("normalise", std::forward<Normalise>(normalise_fn), py::arg("x"),
          "(x - min) / max(range, 0.0001), over the whole array.");
}

}  // namespace vorn::saliency
