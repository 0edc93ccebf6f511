// vorn_kt.vision.tftransforms: input parameterisation and augmentation for
// TensorFlow image batches (channels last, N x H x W x C).
//
// Every piece of maths goes through TensorFlow operations (or Keras layers),
// so gradients flow through each transform back to the image under
// optimisation.
#include "vorn_kt/support.hpp"
#include "vorn_kt/transforms_common.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace common = vorn::transforms_common;

namespace {

const char *const MODULE = "vorn_kt.vision.tftransforms";
const common::Backend backend{MODULE, "tensorflow", true};

// The Keras preprocessing layers: under layers.experimental.preprocessing
// where the installed TensorFlow still has them, else under layers.
py::object preprocessing_layers() {
    // Looked up at each call, so whichever layer location the installed TensorFlow offers is used.
    py::object layers = vorn::imp("tensorflow").attr("keras").attr("layers");
    py::object experimental = vorn::attr_or(layers, "experimental", py::none());
    if (!experimental.is_none()) {
        py::object found = vorn::attr_or(experimental, "preprocessing", py::none());
        if (!found.is_none()) return found;
    }
    return layers;
}

// Returns a closure; each call draws new parameters and builds new Keras layers.
py::object random_transform(py::object degrees, py::object translate, py::object scale) {
    return vorn::closure(
        MODULE, "random_transform.<locals>.inner",
        [degrees, translate, scale](py::object x) {
            py::object random = vorn::imp("numpy").attr("random");
            py::object angle = py::int_(0);
            if (degrees.not_equal(py::int_(0))) {
                // numpy's randint excludes the upper bound: degrees 30 draws from -30..29.
                angle = random.attr("randint")(-degrees, degrees);
            }
            // RandomRotation takes a fraction of a full turn, and its abs is used as a symmetric
            // bound. A draw of -12 gives about 0.033, so the layer rotates by up to ±12 degrees.
            py::object factor = angle / py::float_(360.0);
            py::object scale_0 = scale[py::int_(0)];
            // scale multiplies the pixel values; it is not a zoom
            py::object scaling =
                scale_0 + random.attr("rand")() * (py::object(scale[py::int_(1)]) - scale_0);

            py::object layers = preprocessing_layers();
            x = layers.attr("Rescaling")("scale"_a = scaling)(x);
            x = layers.attr("RandomTranslation")("height_factor"_a = translate[py::int_(0)],
                                                 "width_factor"_a = translate[py::int_(1)])(x);
            // A zero angle gives factor 0.
            x = layers.attr("RandomRotation")("factor"_a = vorn::builtins().attr("abs")(factor))(x);
            return x;
        },
        py::arg("x"));
}

// Returns a closure that composites x over random background noise.
py::object add_alpha(py::object sigmoid) {
    return vorn::closure(
        MODULE, "add_alpha.<locals>.inner",
        [sigmoid](py::object x) {
            py::module_ tf = vorn::imp("tensorflow");
            py::object shape = x.attr("shape");
            py::list size;
            size.append(py::int_(1));
            size.append(shape[py::int_(1)]);
            size.append(shape[py::int_(2)]);
            size.append(py::object(shape[py::int_(3)]) - py::int_(1));
            // One background of shape (1, H, W, C - 1) for the whole batch, with x's dtype and
            // values in [0, max(x)).
            py::object bgd = tf.attr("random").attr("uniform")(size, "dtype"_a = x.attr("dtype")) *
                             tf.attr("reduce_max")(x);
            return common::composite(x, bgd, sigmoid, tf.attr("sigmoid"), tf.attr("clip_by_value"), true);
        },
        py::arg("x"));
}

// Min-max over the whole tensor; the 1e-8 term makes a constant tensor give zeros rather than
// divide by zero.
py::object normalise(py::object x) {
    py::module_ tf = vorn::imp("tensorflow");
    py::object x_min = tf.attr("reduce_min")(x);
    py::object x_max = tf.attr("reduce_max")(x);
    return (x - x_min) / (x_max - x_min + py::float_(1e-8));
}

// Each sample on its own; a constant sample is returned unchanged.
py::object normalise_each(py::object x) {
    py::module_ tf = vorn::imp("tensorflow");
    // Runs on one sample at a time through map_fn.
    py::object f = vorn::function(
        "f",
        [](py::object n) {
            py::module_ tf = vorn::imp("tensorflow");
            // a graph-safe `if`: in eager mode only the taken branch runs
            py::object differ =
                tf.attr("not_equal")(tf.attr("reduce_max")(n), tf.attr("reduce_min")(n));
            // Picks normalise when max and min differ, else returns the sample as it is.
            return tf.attr("cond")(
                differ, vorn::function("normalised", [n]() { return normalise(n); }),
                vorn::function("unchanged", [n]() { return n; }));
        },
        py::arg("n"));
    // map_fn applies f along axis 0, one sample per call.
    return tf.attr("map_fn")(f, x);
}

// A square mask whose side is the largest entry of `dims`: the outer product
// of a triangular profile (0 at both ends, rising by 2 per step towards the
// middle) with itself, normalised to a peak of 1.
py::object get_mask(py::object dims) {
    py::module_ tf = vorn::imp("tensorflow");
    // Python's max, so non-square dims use the longer side.
    py::object dim = vorn::builtins().attr("max")(dims);
    py::object r = tf.attr("range")(dim, "dtype"_a = tf.attr("float32"));
    // For dim 5: r = 0..4 and its reverse 4..0 differ by 4, 2, 0, 2, 4, giving a profile of 0, 2,
    // 4, 2, 0. The outer product peaks at 16 in the centre and normalises to 1 there and 0 on the
    // edges.
    py::object mask1d =
        (dim - py::int_(1)) - tf.attr("abs")(r - tf.attr("reverse")(r, "axis"_a = py::list(py::make_tuple(-1))));
    py::object linalg = tf.attr("linalg");
    py::object mask = linalg.attr("matmul")(tf.attr("expand_dims")(mask1d, -1),
                                            tf.attr("expand_dims")(mask1d, 0));
    return normalise(mask);
}

py::object get_transforms(py::object level, py::object preprocessing, py::object alpha) {
    // the factories as the module holds them, with their defaults
    py::module_ self = vorn::imp(MODULE);
    // The factories are fetched from the module object, so its bound defaults apply.
    py::list out = common::augmentation_head(preprocessing, alpha,
                                             [&self] { return self.attr("add_alpha")(); });
    struct Level {
        const char *name;
        double degrees, translate, scale_lo, scale_hi;
    };
    const Level levels[] = {
        {"s", 5, 0.05, 0.95, 1.05},
        {"m", 10, 0.05, 0.9, 1.1},
        {"l", 20, 0.1, 0.8, 1.2},
        {"xl", 30, 0.2, 0.7, 1.3},
    };
    // Only a level named s, m, l or xl appends a random transform; any other level leaves the head
    // as it is.
    for (const Level &l : levels) {
        if (common::level_is(level, l.name)) {
            // Degrees are passed as an int for numpy's randint; the same translate applies to
            // height and width.
            out.append(self.attr("random_transform")(
                "degrees"_a = static_cast<int>(l.degrees),
                "translate"_a = py::make_tuple(l.translate, l.translate),
                "scale"_a = py::make_tuple(l.scale_lo, l.scale_hi)));
        }
    }
    return out;
}

const char *const RANDOM_TRANSFORM_DOC =
    "A transform that, at every call, multiplies the pixel values by a factor drawn from "
    "`scale`, then applies Keras random translation by up to `translate` (height, width) and "
    "random rotation by up to `degrees`.";

}  // namespace

PYBIND11_MODULE(tftransforms, m) {
    m.doc() =
        "Input parameterisation and augmentation for TensorFlow image batches.\n"
        "\n"
        "The twin of vorn_kt.vision.transforms for channel-last batches (N x H x W x\n"
        "C): `get_transforms` builds the list of transforms a generator run applies\n"
        "before the model, and the building blocks work through TensorFlow\n"
        "operations, so gradients flow back to the optimised image.";
    // Bound as module attributes for lookup by name.
    m.attr("tf") = vorn::imp("tensorflow");
    m.attr("np") = vorn::imp("numpy");

    m.def("get_transforms", &get_transforms, py::arg("transf"), py::arg("preprocessing"),
          py::arg("alpha") = true, common::doc::get_transforms);
    m.def("random_transform", &random_transform, py::arg("degrees") = 30,
          py::arg("translate") = py::make_tuple(0.2, 0.2),
          py::arg("scale") = py::make_tuple(0.7, 1.3), RANDOM_TRANSFORM_DOC);
    common::def_sigmoid(m, backend);
    m.def("add_alpha", &add_alpha, py::arg("sigmoid") = false, common::doc::add_alpha);
    common::def_add_alpha_np(m, backend);
    m.def("get_mask", &get_mask, py::arg("dims"), common::doc::get_mask);
    common::def_compose(m, backend);
    m.def("normalise", &normalise, py::arg("x"), common::doc::normalise);
    m.def("normalise_each", &normalise_each, py::arg("x"), common::doc::normalise_each);
    common::def_p_sigmoid(m, backend);
    m.def(
        "img_normalise",
        [](py::object mean, py::object std) {
            // Subtracts the tuples broadcast along the last axis, so three entries match three
            // channels.
            return vorn::closure(
                MODULE, "img_normalise.<locals>.inner",
                [mean, std](py::object x) { return (x - mean) / std; }, py::arg("x"));
        },
        py::arg("mean") = py::make_tuple(0.485, 0.456, 0.406),
        py::arg("std") = py::make_tuple(0.229, 0.224, 0.225), common::doc::img_normalise);
}
