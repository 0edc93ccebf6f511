// vorn_kt.vision.transforms: input parameterisation and augmentation for
// PyTorch image batches (channels first, N x C x H x W).
//
// Every piece of maths goes through torch operations, so gradients flow
// through each transform back to the image under optimisation.
#include "vorn_kt/support.hpp"
#include "vorn_kt/transforms_common.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace common = vorn::transforms_common;

namespace {

const char *const MODULE = "vorn_kt.vision.transforms";
const common::Backend backend{MODULE, "torch", false};

// Returns a closure; every call draws fresh parameters for the whole batch.
py::object random_transform(py::object degrees, py::object translate, py::object scale,
                            py::object interpolation) {
    return vorn::closure(
        MODULE, "random_transform.<locals>.inner",
        [degrees, translate, scale, interpolation](py::object x) {
            py::module_ torch = vorn::imp("torch");
            // the draws, in this order: the angle (only for a non-zero bound;
            // the upper bound is never drawn), the two shifts, the zoom
            py::object angle = py::int_(0);
            if (degrees.not_equal(py::int_(0))) {
                // item() turns the one-element tensor into a Python number for affine's angle.
                angle = torch.attr("randint")(-degrees, degrees, py::make_tuple(1)).attr("item")();
            }
            py::object shape = x.attr("shape");
            py::object height = shape[py::int_(-2)];
            py::object width = shape[py::int_(-1)];
            // one-sided shifts (right and down); the first, horizontal, one
            // scales with the height and the second with the width
            py::object shift_0 = height * torch.attr("rand")(1) * translate[py::int_(0)];
            py::object shift_1 = width * torch.attr("rand")(1) * translate[py::int_(1)];
            py::object scale_0 = scale[py::int_(0)];
            py::object zoom =
                scale_0 + torch.attr("rand")(1) * (py::object(scale[py::int_(1)]) - scale_0);

            // uncovered elements become -1, then take noise from the sample's
            // own value range
            py::object tfx = vorn::from("torchvision.transforms.functional", "affine")(
                x, "angle"_a = angle, "translate"_a = py::list(py::make_tuple(shift_0, shift_1)),
                "scale"_a = zoom, "shear"_a = 0, "interpolation"_a = interpolation,
                "fill"_a = -1);
            py::list filled;
            // One loop pass per sample, since each fill uses that sample's own range.
            py::ssize_t n = tfx.attr("shape")[py::int_(0)].cast<py::ssize_t>();
            for (py::ssize_t t = 0; t < n; ++t) {
                py::object sample = x[py::int_(t)];
                py::object warped = tfx[py::int_(t)];
                py::object lo = sample.attr("amin")();
                py::object hi = sample.attr("amax")();
                // Noise uniform in [lo, hi) of the unwarped sample across all its channels; a
                // range -2..3 gives 5u - 2.
                py::object noise = torch.attr("rand_like")(sample) * (hi - lo) + lo;
                // Any warped element equal to -1 is replaced, an original pixel of -1 included.
                filled.append(torch.attr("where")(common::equals(warped, py::int_(-1)), noise, warped));
            }
            // Stacking the samples rebuilds the batch.
            return torch.attr("stack")(filled);
        },
        py::arg("x"));
}

// Returns a closure that composites x over random background noise.
py::object add_alpha(py::object sigmoid) {
    return vorn::closure(
        MODULE, "add_alpha.<locals>.inner",
        [sigmoid](py::object x) {
            py::module_ torch = vorn::imp("torch");
            // x[:1, :-1]: the first sample without its last channel, shape (1, C - 1, H, W).
            py::object first = x[py::make_tuple(py::slice(py::none(), py::int_(1), py::none()),
                                                py::slice(py::none(), py::int_(-1), py::none()))];
            // The background lies in [0, max(x)), one for the whole batch.
            py::object bgd = torch.attr("rand_like")(first) * x.attr("max")();
            return common::composite(x, bgd, sigmoid, torch.attr("sigmoid"), torch.attr("clamp"), false);
        },
        py::arg("x"));
}

// Min-max over the whole tensor; a constant tensor gives zeros instead of dividing by zero.
py::object normalise(py::object x) {
    return (x - x.attr("min")()) / (x.attr("max")() - x.attr("min")() + py::float_(1e-8));
}

py::object normalise_each(py::object x) {
    py::ssize_t ndim = x.attr("ndim").cast<py::ssize_t>();
    py::list axes;
    // Axes 1 to ndim - 1, so each sample is reduced over everything except the batch axis.
    for (py::ssize_t a = 1; a < ndim; ++a) axes.append(py::int_(a));
    py::tuple dims(axes);
    py::object min_vals = x.attr("amin")("dim"_a = dims, "keepdim"_a = true);
    // keepdim gives shape (N, 1, ..., 1), which broadcasts back onto x; a constant sample becomes
    // all zeros.
    py::object max_vals = x.attr("amax")("dim"_a = dims, "keepdim"_a = true);
    py::object denom = max_vals - min_vals + py::float_(1e-8);
    return (x - min_vals) / denom;
}

// A square mask whose side is the largest entry of `dims`: the outer product
// of a triangular profile (0 at both ends, rising by 2 per step towards the
// middle) with itself, normalised to a peak of 1.
py::object get_mask(py::object dims) {
    py::module_ torch = vorn::imp("torch");
    // Python's max, so non-square dims use the longer side.
    py::object dim = vorn::builtins().attr("max")(dims);
    py::object r = torch.attr("arange")(dim);
    // For dim 4: r = 0..3 and its flip 3..0 differ by 3, 1, 1, 3, giving a profile of 0, 2, 2, 0.
    // The outer product peaks at 4 on the central 2 x 2, which normalises to 1.
    py::object mask1d = (dim - py::int_(1)) -
                        torch.attr("abs")(r - torch.attr("flip")(r, py::make_tuple(0)));
    return normalise(torch.attr("outer")(mask1d, mask1d));
}

py::object get_transforms(py::object level, py::object preprocessing, py::object alpha) {
    // the factories as the module holds them, with their defaults
    py::module_ self = vorn::imp(MODULE);
    py::list out = common::augmentation_head(preprocessing, alpha,
                                             [&self] { return self.attr("add_alpha")(); });
    struct Level {
        const char *name;
        py::object degrees, translate, scale;
    };
    auto pair = [](double a, double b) { return py::make_tuple(a, b); };
    // seg keeps the image in place (translate 0) with a wide zoom of 0.75 to 1.5.
    Level levels[] = {
        {"seg", py::int_(10), py::make_tuple(0, 0), pair(0.75, 1.5)},
        {"s", py::int_(5), pair(0.05, 0.05), pair(0.95, 1.05)},
        {"m", py::int_(10), pair(0.05, 0.05), pair(0.9, 1.1)},
        {"l", py::int_(20), pair(0.1, 0.1), pair(0.8, 1.2)},
        {"xl", py::int_(30), pair(0.2, 0.2), pair(0.7, 1.3)},
        // rotates by 0 but keeps the default zoom range
        {"shift", py::int_(0), pair(0.2, 0.2), py::none()},
    };
    // Only a level named seg, s, m, l, xl or shift appends a transform; any other level leaves the
    // head unchanged.
    for (const Level &l : levels) {
        if (common::level_is(level, l.name)) {
            // Leaving scale out lets the factory's default (0.7, 1.3) apply.
            if (l.scale.is_none()) {
                out.append(self.attr("random_transform")("degrees"_a = l.degrees,
                                                         "translate"_a = l.translate));
            } else {
                out.append(self.attr("random_transform")(
                    "degrees"_a = l.degrees, "translate"_a = l.translate, "scale"_a = l.scale));
            }
        }
    }
    return out;
}

const char *const RANDOM_TRANSFORM_DOC =
    "A transform that draws, at every call, a rotation of up to `degrees`, shifts right and "
    "down of up to `translate` times the image sides and a zoom in the range `scale`, and "
    "fills the pixels it uncovers with noise from each image's value range.";

}  // namespace

PYBIND11_MODULE(transforms, m) {
    m.doc() =
        "Input parameterisation and augmentation for PyTorch image batches.\n"
        "\n"
        "For channel-first batches (N x C x H x W): `get_transforms` builds the list\n"
        "of transforms a generator run applies before the model (augmentation level,\n"
        "your preprocessing, alpha compositing), and the building blocks\n"
        "`random_transform`, `add_alpha`, `add_alpha_np`, `get_mask`, `normalise`,\n"
        "`img_normalise` and the others work through torch operations, so gradients\n"
        "flow back to the optimised image.";
    // Bound as module attributes for lookup by name.
    m.attr("torch") = vorn::imp("torch");
    m.attr("Normalize") = vorn::from("torchvision.transforms", "Normalize");
    m.attr("affine") = vorn::from("torchvision.transforms.functional", "affine");
    m.attr("InterpolationMode") = vorn::from("torchvision.transforms.functional", "InterpolationMode");
    m.attr("np") = vorn::imp("numpy");
    // The default interpolation: nearest, so warped pixels keep existing values.
    py::object nearest = m.attr("InterpolationMode").attr("NEAREST");

    m.def("get_transforms", &get_transforms, py::arg("tf"), py::arg("preprocessing"),
          py::arg("alpha") = true, common::doc::get_transforms);
    m.def("random_transform", &random_transform, py::arg("degrees") = 30,
          py::arg("translate") = py::make_tuple(0.2, 0.2),
          py::arg("scale") = py::make_tuple(0.7, 1.3), py::arg("interpolation") = nearest,
          RANDOM_TRANSFORM_DOC);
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
            // The Normalize object is built once per img_normalise call and reused by every call
            // of the closure.
            py::object normal = vorn::from("torchvision.transforms", "Normalize")(
                "mean"_a = py::list(mean), "std"_a = py::list(std));
            return vorn::closure(
                MODULE, "img_normalise.<locals>.inner",
                [normal](py::object x) { return normal(x); }, py::arg("x"));
        },
        py::arg("mean") = py::make_tuple(0.485, 0.456, 0.406),
        py::arg("std") = py::make_tuple(0.229, 0.224, 0.225), common::doc::img_normalise);
}
