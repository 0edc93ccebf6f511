// Ready-made models by name: torchvision constructors, the Imagenette
// MobileNetV2 and model-hub classifiers and segmenters, each with its
// preprocessing and class list, plus the small wrappers that give every model
// the form "image batch in, tensor of class scores out".
//
// Module-level names are looked up on the module at call time, as a Python
// module's globals would be.
#include "vorn_kt/support.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Weights of mobilenet_v2(num_classes=10) trained on the Imagenette classes,
// stored under "state_dict", output order that of class_lists.imagenette.
constexpr const char *kImagenetteCheckpoint =
    "https://huggingface.co/vorn-ai/imagenette-mobilenet-v2/resolve/main/"
    "mobilenet_v2_imagenette.pth";

// Short names of chosen model-hub models, tested in this order.
struct ShortName {
    // Compared with `==` against the caller's model name, so the match is exact and
    // case-sensitive; the first entry whose name matches is taken.
    const char *name;
    // Passed as the model-hub id to `hf_wrapper`; the short name itself never reaches the model
    // hub.
    const char *hub_id;
    // True selects the semantic-segmentation loader in `hf_wrapper` (it is passed as `seg=True`);
    // false uses the classifier loader.
    bool seg;
};

// Besides the lookup order, this order also sets how the short names are listed, comma-separated
// and quoted, in the note that `not_found` attaches.
constexpr ShortName kShortNames[] = {
    {"cifar10", "ahsanjavid/convnext-tiny-finetuned-cifar10", false},
    {"lcc", "DunnBC22/vit-base-patch16-224-in21k_lung_and_colon_cancer", false},
    {"chestx", "nickmuchi/vit-finetuned-chest-xray-pneumonia", false},
    {"human_action", "DunnBC22/vit-base-patch16-224-in21k_Human_Activity_Recognition", false},
    {"food", "aspis/swin-finetuned-food101", false},
    {"cats_v_dogs", "akahana/vit-base-cats-vs-dogs", false},
    {"beans", "fxmarty/resnet-tiny-beans", false},
    {"age", "nateraw/vit-age-classifier", false},
    {"seedlings", "Amrrs/resnet-18-finetuned-seedlings", false},
    {"seg", "apple/deeplabv3-mobilevit-xx-small", true},
    {"clothes", "mattmdjaga/segformer_b2_clothes", true},
};

// Becomes the Python docstring of `get_model`, so `help(get_model)` shows it; keep it in step with
// the branches of `get_model`.
const char *const GET_MODEL_DOC = R"(Load a ready-made model by name, with its preprocessing and class list.

Usage:
    preprocessing, model, class_list = get_model(model_name, output_classes=None)

The result goes straight into `generate`: pass `preprocessing` as its
`preprocessing` argument, `model` as its model and `class_list` as its class
list (mode "pt").

Parameters:
    model_name: one of
        - a torchvision constructor: "torchvision." followed by the name of a
          constructor of torchvision.models, e.g. "torchvision.resnet18" or
          "torchvision.segmentation.deeplabv3_resnet50", loaded with its
          default pretrained weights (ImageNet classes; PASCAL VOC classes for
          segmentation models);
        - "imagenette": a MobileNetV2 trained on the 10 Imagenette classes;
        - a short name of a chosen model-hub model: "cifar10", "lcc" (lung and
          colon cancer), "chestx" (chest X-ray pneumonia), "human_action",
          "food", "cats_v_dogs", "beans", "age", "seedlings", and the
          segmenters "seg" and "clothes";
        - any other text is taken as a model-hub id of an image classifier,
          e.g. "google/vit-base-patch16-224". When that cannot be loaded the
          call ends in ModuleNotFoundError without a message: the loading
          error is attached as its context (printed above it), and a note on
          it names the name tried and the forms above.
        Short names match exactly (case-sensitive); a torchvision constructor
        name without the "torchvision." prefix is tried as a hub id.
    output_classes: None, or the output columns to keep, in order; both the
        model's output and the class list are narrowed to them.

Returns:
    (preprocessing, model, class_list): the transforms to apply before the
    model (a list; a torch.nn.Identity for "imagenette"), the model in
    evaluation mode (image batch in, class scores out) and the class names,
    or None (with a printed notice) for a hub model without labels.

Downloads what the name needs (weights, checkpoints, hub models) through
torchvision, torch and transformers.
)";

const char *const HF_WRAPPER_DOC = R"(Load a model-hub classifier (or, with seg=True, a semantic segmenter) by id.

Returns (preprocessing, model, class_list): a list with the resize (and,
where the hub's image processor asks for them, the normalisation and channel
flip) to apply before the model, the model wrapped so that it returns its
logits, and the class names from the model's label table (None, with a
printed notice, when it has none).
)";

// Python's `item in container`.
bool contains(py::handle container, py::handle item) {
    // PySequence_Contains returns 1 for found, 0 for not found and -1 with a Python error set,
    // which is rethrown as a C++ exception rather than read as false.
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The C string is wrapped in a Python str, so for a str container this is a substring test:
// "my_torchvision_x" contains "torchvision".
bool contains(py::handle container, const char *item) { return contains(container, py::str(item)); }

// `fields[key]` is present and true.
bool flag(py::handle fields, const char *key) {
    // A missing key counts as false instead of raising, so a processor without a field simply
    // skips that preprocessing step.
    return contains(fields, key) && vorn::truthy(fields[py::str(key)]);
}

py::object imagenet_normalize(py::handle transforms) {
    // These per-channel means and standard deviations are applied to every torchvision model,
    // classifiers and segmenters alike.
    return transforms.attr("Normalize")("mean"_a = py::make_tuple(0.485, 0.456, 0.406),
                                        "std"_a = py::make_tuple(0.229, 0.224, 0.225));
}

// x[:, [2, 1, 0], :, :]: RGB to BGR and back (always three channels out).
py::object flip_channels() {
    // Built as a named Python function so that torchvision's `Lambda` can wrap it like any
    // callable.
    return vorn::function(
        "flip_channels",
        [](py::object x) -> py::object {
            py::list order;
            for (int c : {2, 1, 0}) order.append(c);
            // Indexing with a list on the channel axis copies channels 2, 1, 0 in that order, so
            // an input with four channels comes out with three.
            return x[py::make_tuple(py::slice(), order, py::slice(), py::slice())];
        },
        py::arg("x"));
}

py::tuple hf_wrapper(py::module_ mod, py::object url, py::object seg) {
    py::object auto_model = vorn::truthy(seg) ? mod.attr("AutoModelForSemanticSegmentation")
                                              : mod.attr("AutoModelForImageClassification");
    // A download or an unknown id raises here, before any class list or preprocessing is built.
    py::object loaded = auto_model.attr("from_pretrained")(url);
    py::object config = loaded.attr("config");

    py::object class_list;
    // Any Python error while reading the label table, a missing `id2label` or a key outside
    // 0..n-1, drops only the class list; the model is still returned.
    try {
        py::object id2label = config.attr("id2label");
        py::ssize_t n = py::len(id2label);
        py::list labels;
        // The labels are read by integer key in order, e.g. {0: "cat", 1: "dog"} gives ["cat",
        // "dog"].
        for (py::ssize_t i = 0; i < n; ++i) labels.append(id2label[py::int_(i)]);
        class_list = labels;
    } catch (py::error_already_set &) {
        vorn::print("No class list found - please provide your own class list.");
        class_list = py::none();
    }

    // The same value is used for height and width, e.g. 224 gives Resize([224, 224]).
    py::object dim = config.attr("image_size");
    py::object model = mod.attr("hf_model_wrapper")(loaded);

    py::object processor = mod.attr("AutoImageProcessor").attr("from_pretrained")(url);
    // `vars` returns the processor's attribute dict, so only fields stored on the instance are
    // seen by `flag`.
    py::object fields = vorn::builtins().attr("vars")(processor);

    py::object transforms = mod.attr("transforms");
    py::list ops;
    // The resize always comes first, so normalisation and flipping work on the resized image.
    ops.append(transforms.attr("Resize")(py::list(py::make_tuple(dim, dim))));
    if (flag(fields, "do_normalize")) {
        ops.append(transforms.attr("Normalize")("mean"_a = fields[py::str("image_mean")],
                                                "std"_a = fields[py::str("image_std")]));
    }
    // Either spelling of the field adds the one flip; both set still add it only once.
    if (flag(fields, "do_flip_channel_order") || flag(fields, "do_flip_channels")) {
        ops.append(transforms.attr("Lambda")(flip_channels()));
    }

    // Sets the flag on the wrapper object only. The wrapped model is already in evaluation mode,
    // set by `init_base`.
    py::setattr(model, "training", py::bool_(false));
    return py::make_tuple(ops, model, class_list);
}

// The ModuleNotFoundError of a name that loaded as none of the sources:
// created without arguments (so its message is empty), with the loading error
// attached as its context. A note, which tracebacks print after it, names the
// name tried and the forms of name that load. It does not call the name
// unknown: a valid hub id fails too when the model hub cannot be reached, and
// only the context tells which it was.
[[noreturn]] void not_found(py::handle model_name, py::error_already_set &loading) {
    std::string short_names;
    // Gives e.g. "cifar10", "lcc", ..., with no separator before the first name.
    for (const ShortName &entry : kShortNames)
        short_names += std::string(short_names.empty() ? "" : ", ") + '"' + entry.name + '"';
    const std::string note = vorn::fmt(
        "get_model could not load {!r}: it is no torchvision name, \"imagenette\" or short name, "
        "so it was tried as a model-hub id, and loading it from the model hub failed (the error "
        "above). Names that load: \"torchvision.\" followed by a constructor of "
        "torchvision.models (e.g. \"torchvision.resnet18\"), \"imagenette\", a short name ({}), "
        "or the model-hub id of an image classifier (e.g. \"google/vit-base-patch16-224\"), "
        "which needs the model hub to be reachable or the model to be in the local cache.",
        model_name, short_names);
    // `raise_bare` throws; it is caught here only to reach the new exception object and attach the
    // note before rethrowing it unchanged with `throw;`.
    try {
        vorn::raise_bare(vorn::builtins().attr("ModuleNotFoundError"), loading);
    } catch (py::error_already_set &bare) {
        py::object error = bare.value();
        // `add_note` exists from Python 3.11 on.
        if (py::hasattr(error, "add_note")) {
            error.attr("add_note")(note);
        } else {  // before Python 3.11: the attribute that add_note fills
            py::list notes;
            notes.append(note);
            // This replaces any `__notes__` already on the error rather than appending to it.
            error.attr("__notes__") = notes;
        }
        throw;
    }
}

// The branches are tried in this order: a name containing "torchvision", then exactly
// "imagenette", then a short name, then any other text as a hub id. Each branch sets `model` and
// `class_list`, and may replace the default identity preprocessing.
py::tuple get_model(py::module_ mod, py::object model_name, py::object output_classes) {
    vorn::print(vorn::fmt("Getting model {}", model_name));
    py::object preprocessing = mod.attr("nn").attr("Identity")();
    py::object model;
    py::object class_list;
    py::object class_lists = mod.attr("class_lists");

    // Unpacks a three-item result, raising ValueError with Python's own unpacking messages when
    // the count is wrong.
    auto take = [&](py::object result) {
        py::tuple triple(result);
        if (triple.size() > 3) vorn::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
        if (triple.size() < 3)
            vorn::raise(PyExc_ValueError,
                        vorn::fmt("not enough values to unpack (expected 3, got {})", triple.size()));
        preprocessing = triple[0];
        model = triple[1];
        class_list = triple[2];
    };

    if (contains(model_name, "torchvision")) {
        // Every occurrence of "torchvision." is removed, and the rest is followed attribute by
        // attribute. For example, "segmentation.deeplabv3_resnet50" resolves to
        // models.segmentation.deeplabv3_resnet50.
        py::object name = model_name.attr("replace")("torchvision.", "");
        py::object constructor = mod.attr("models");
        for (py::handle part : name.attr("split")(".")) constructor = py::getattr(constructor, part);
        // "DEFAULT" asks torchvision for the constructor's default pretrained weights, which may
        // be downloaded on first use.
        model = constructor("weights"_a = "DEFAULT");
        py::object transforms = mod.attr("transforms");
        if (contains(name, "segmentation")) {
            // The wrapper returns the "out" entry of the segmenter's output dict, so the result is
            // a plain tensor of per-class maps.
            model = mod.attr("torchvision_segmentation_wrapper")(model);
            class_list = class_lists.attr("pascal_voc");
            // In torchvision a one-element size list resizes the shorter side to 520 and keeps the
            // aspect ratio.
            preprocessing = py::list(py::make_tuple(
                transforms.attr("Resize")(py::list(py::make_tuple(520))),
                imagenet_normalize(transforms)));
        } else {
            class_list = class_lists.attr("imagenet");
            preprocessing = py::list(py::make_tuple(imagenet_normalize(transforms)));
        }
    } else if (model_name.equal(py::str("imagenette"))) {
        // `num_classes=10` must match the checkpoint, or `load_state_dict` raises on the
        // mismatched classifier layer.
        model = mod.attr("models").attr("mobilenet_v2")("num_classes"_a = 10);
        // A downloaded pickle: load tensors and plain containers only.
        py::object checkpoint = mod.attr("torch").attr("hub").attr("load_state_dict_from_url")(
            kImagenetteCheckpoint, "progress"_a = false, "weights_only"_a = true);
        model.attr("load_state_dict")(checkpoint[py::str("state_dict")]);
        // The preprocessing stays the identity module set at the start of this function.
        class_list = class_lists.attr("imagenette");
    } else {
        const ShortName *chosen = nullptr;
        for (const ShortName &entry : kShortNames) {
            if (model_name.equal(py::str(entry.name))) {
                chosen = &entry;
                break;
            }
        }
        if (chosen != nullptr) {
            // Looked up on the module at call time, so a replaced `hf_wrapper` attribute is the
            // one that runs.
            py::object wrap = mod.attr("hf_wrapper");
            take(chosen->seg ? wrap(chosen->hub_id, "seg"_a = true) : wrap(chosen->hub_id));
        } else {
            try {
                // A Python error from any stage of `hf_wrapper`, including label or processor
                // handling after a successful download, becomes the ModuleNotFoundError of
                // `not_found`.
                take(mod.attr("hf_wrapper")(model_name));
            } catch (py::error_already_set &e) {
                not_found(model_name, e);
            }
        }
    }

    if (!output_classes.is_none()) {
        // A hub model without labels has no list to narrow: it stays None.
        if (!class_list.is_none()) {
            py::list narrowed;
            // For example, output_classes [3, 7] gives [class_list[3], class_list[7]], in the
            // order given; duplicates are kept.
            for (py::handle o : output_classes) narrowed.append(class_list[o]);
            class_list = narrowed;
        }
        // The model is narrowed even when the class list is None, so its output has only the
        // chosen columns.
        model = mod.attr("output_class_wrapper")(model, output_classes);
    }

    // `eval` returns the module itself, so the wrapped or plain model is what gets returned.
    model = model.attr("eval")();
    return py::make_tuple(preprocessing, model, class_list);
}

// A subclass of torch.nn.Module whose constructor stores `model` (switched to
// evaluation mode) as its submodule.
py::object wrapper_class(py::module_ &m, const char *name) {
    // Each call makes a new class and registers it on `m` under `name`.
    return vorn::make_class(m, name, py::make_tuple(vorn::imp("torch.nn").attr("Module")));
}

void init_base(py::object &self, py::object model) {
    // `Module.__init__` must run before `model` is assigned: without it, torch's attribute hook
    // has no submodule table and refuses to store a module.
    vorn::imp("torch.nn").attr("Module").attr("__init__")(self);
    py::setattr(self, "model", model.attr("eval")());
}

// A wrapper whose forward returns the `key` entry of the model's output.
void key_wrapper(py::module_ &m, const char *name, const char *key) {
    py::object cls = wrapper_class(m, name);
    vorn::def_init(cls, [](py::object self, py::object model) { init_base(self, model); },
                   py::arg("model"));
    // Copied into a std::string that the lambda owns, so `forward` still has the key after this
    // function returns.
    std::string entry = key;
    vorn::def_method(
        cls, "forward",
        [entry](py::object self, py::object x) -> py::object {
            // A string-key lookup on the model's output, e.g. "logits" or "out", depending on the
            // wrapper.
            return self.attr("model")(x)[py::str(entry)];
        },
        py::arg("x"));
}

}  // namespace

// All the imports below run when this module is first imported, so torch, torchvision and
// transformers must all be importable even for a torchvision-only name.
PYBIND11_MODULE(models, m) {
    m.doc() =
        "Ready-made PyTorch models for `generate`.\n"
        "\n"
        "`get_model(model_name)` returns (preprocessing, model, class_list) for a\n"
        "torchvision constructor (\"torchvision.resnet18\"), the Imagenette MobileNetV2\n"
        "(\"imagenette\"), a short name of a chosen model-hub model (\"cifar10\", \"food\",\n"
        "\"seg\", ...) or a model-hub id of an image classifier; weights are downloaded\n"
        "on first use. The wrappers `hf_model_wrapper`, `output_class_wrapper` and\n"
        "`torchvision_segmentation_wrapper` give every model the form \"image batch\n"
        "in, class scores out\". See help(get_model).";
    m.attr("torch") = vorn::imp("torch");
    m.attr("nn") = vorn::imp("torch.nn");
    m.attr("torchvision") = vorn::imp("torchvision");
    m.attr("models") = vorn::imp("torchvision.models");
    m.attr("transforms") = vorn::imp("torchvision.transforms");
    py::module_ transformers = vorn::imp("transformers");
    m.attr("AutoModelForImageClassification") = transformers.attr("AutoModelForImageClassification");
    m.attr("AutoModelForSemanticSegmentation") = transformers.attr("AutoModelForSemanticSegmentation");
    m.attr("AutoImageProcessor") = transformers.attr("AutoImageProcessor");
    m.attr("class_lists") = vorn::imp("vorn_kt.vision.class_lists");

    // The functions find this module again by name (never kept in a static).
    const std::string module_name = py::str(m.attr("__name__"));

    m.def(
        "get_model",
        [module_name](py::object model_name, py::object output_classes) {
            // Passes the module found by name, so `get_model` reads `models`, `transforms`,
            // `class_lists` and the wrappers from the module's current attributes.
            return get_model(vorn::imp(module_name.c_str()), model_name, output_classes);
        },
        py::arg("model_name"), py::arg("output_classes") = py::none(), GET_MODEL_DOC);

    // Defined before `get_model` or `hf_wrapper` can run, since both reach it through the module.
    key_wrapper(m, "hf_model_wrapper", "logits");

    m.def(
        "hf_wrapper",
        [module_name](py::object url, py::object seg) {
            return hf_wrapper(vorn::imp(module_name.c_str()), url, seg);
        },
        py::arg("url"), py::arg("seg") = false, HF_WRAPPER_DOC);

    py::object output_class_wrapper = wrapper_class(m, "output_class_wrapper");
    vorn::def_init(
        output_class_wrapper,
        [](py::object self, py::object model, py::object output_classes) {
            // Must come first, because it runs `Module.__init__` before any attribute is set.
            init_base(self, model);
            py::setattr(self, "output_classes", output_classes);
        },
        py::arg("model"), py::arg("output_classes"));
    vorn::def_method(
        output_class_wrapper, "forward",
        [](py::object self, py::object x) -> py::object {
            py::object out = self.attr("model")(x);
            // Keeps every row of the batch and only the listed columns, in list order.
            return out[py::make_tuple(py::slice(), self.attr("output_classes"))];
        },
        py::arg("x"));

    // Returns the "out" entry, the one that the torchvision branch of `get_model` relies on.
    key_wrapper(m, "torchvision_segmentation_wrapper", "out");
}
