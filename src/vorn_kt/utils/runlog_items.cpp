// VornFile and VornData: the items of a step record.
//
// A VornFile of content type "IMAGE" normalises its pixel array and writes it
// as a PNG file when it is built; a VornData of content type "VEGA" writes its
// entanglement records as a JSON data file and keeps the chart text of its
// preset. Both convert themselves into Weights & Biases objects.
//
// The names the items call (np, Image, normalise, json, wandb and the chart
// functions) are the ones the runlog module binds at load; they are looked up
// on the module at call time.
#include "vorn_kt/support.hpp"

#include <string>
#include <utility>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The runlog module itself (from sys.modules), so that no class or method
// holds a strong reference to it.
py::module_ runlog(const std::string &name) { return py::module_::import(name.c_str()); }

// A path argument: kept when given, "" when None or empty.
py::object path_or_empty(const py::object &path) {
    return vorn::truthy(path) ? path : py::object(py::str(""));
}

bool is_text(const py::handle &value, const char *text) {
    return py::isinstance<py::str>(value) && value.cast<std::string>() == text;
}

// Brings an image array to a layout PIL understands: height x width, with or
// without a trailing channel axis. Only views are made, so writes into the
// result reach the caller's array.
py::object image_layout(py::module_ &np, const py::object &pixels, const py::object &mode) {
    py::tuple shape = pixels.attr("shape");
    const auto ndim = py::len(shape);
    if (ndim > 0 && shape[0].cast<long long>() == 1) return pixels[py::int_(0)];
    if (ndim > 0 && shape[ndim - 1].cast<long long>() == 1)
        return np.attr("squeeze")(pixels, "axis"_a = -1);
    if (is_text(mode, "pt")) return np.attr("transpose")(pixels, py::make_tuple(1, 2, 0));
    return pixels;
}

// Min-max normalises an image laid out by image_layout. Colour and alpha of a
// four-channel image get separate ranges and are written back in place.
py::object normalise_image(py::module_ &m, py::object image) {
    py::object normalise = m.attr("normalise");
    py::tuple shape = image.attr("shape");
    const auto ndim = py::len(shape);
    py::object result;
    if (ndim > 0 && shape[ndim - 1].cast<long long>() == 4) {
        py::object colour = py::make_tuple(py::ellipsis(), py::slice(py::none(), py::int_(-1), py::none()));
        py::object alpha = py::make_tuple(py::ellipsis(), py::slice(py::int_(-1), py::none(), py::none()));
        image[colour] = normalise(image[colour]);
        image[alpha] = normalise(image[alpha]);
        result = image;
    } else {
        result = normalise(image);
    }
    // An image that normalisation could not stretch (all values equal, or
    // values that are not numbers) is written as zeros, never through NaN.
    py::module_ np = m.attr("np");
    py::object nan = np.attr("isnan")(result);
    if (vorn::truthy(nan.attr("any")())) np.attr("copyto")(result, 0.0, "where"_a = nan);
    return result;
}

}  // namespace

// An OSError of writing `path`, raised again naming `path` itself (not the
// temporary file it was written through). Errors without an errno (raised by
// a library, not by the system) pass unchanged. Called from the handler of
// `error`.
[[noreturn]] void raise_naming(py::error_already_set &error, const py::object &path) {
    if (error.matches(PyExc_OSError)) {
        py::object errno_value = error.value().attr("errno");
        if (!errno_value.is_none()) {
            py::object renamed = vorn::builtins().attr("OSError")(
                errno_value, error.value().attr("strerror"), path);
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(renamed.ptr())), renamed.ptr());
            throw py::error_already_set();
        }
    }
    throw;  // only called while `error` is being handled
}

namespace {

// Writes the file at `path` through a temporary file in the same folder that
// `write(temporary path)` fills and that is then moved into place, so that a
// reader sees the old file or the new one, never a torn one. The temporary
// name keeps the extension (PIL picks the format from it).
template <typename Write>
void write_atomically(const py::object &path, Write write) {
    py::module_ os = vorn::imp("os");
    py::object os_path = os.attr("path");
    py::object name = py::str(".vorn-") + vorn::imp("secrets").attr("token_hex")(8) +
                      os_path.attr("splitext")(path)[py::int_(1)];
    py::object temporary = os_path.attr("join")(os_path.attr("dirname")(path), name);
    auto remove_temporary = [&] {
        try {
            os.attr("remove")(temporary);
        } catch (py::error_already_set &) {
        }
    };
    try {
        write(temporary);
        os.attr("replace")(temporary, path);
    } catch (py::error_already_set &error) {
        remove_temporary();
        raise_naming(error, path);
    }
    VORN_PASS_FORCED_UNWIND
    catch (...) {
        remove_temporary();
        throw;
    }
}

// Sets up a file item; an "IMAGE" item's picture is written at its path
// when `write` is true.
void init_file(py::object self, py::object content_type, py::object path, py::object pixels,
               py::object caption, py::object priority, py::object mode, bool write,
               const std::string &module) {
    self.attr("content_type") = content_type;
    self.attr("path") = path_or_empty(path);
    self.attr("pixels") = pixels;
    self.attr("caption") = caption;
    self.attr("priority") = priority;
    self.attr("mode") = mode;
    if (!is_text(content_type, "IMAGE")) return;

    py::module_ m = runlog(module);
    py::module_ np = m.attr("np");
    py::object image = normalise_image(m, image_layout(np, pixels, mode));
    self.attr("pixels") = image;
    if (!write) return;
    py::object bytes = (image * py::int_(255)).attr("astype")("uint8");
    py::object picture = m.attr("Image").attr("fromarray")(bytes);
    write_atomically(self.attr("path"),
                     [&](const py::object &target) { picture.attr("save")(target); });
}

void register_file(py::module_ &m, const std::string &module) {
    py::object cls = vorn::make_class(
        m, "VornFile", py::tuple(),
        "A file item of a step record: VornFile(content_type, path=None, pixels=None, "
        "caption=\"\", priority=1, mode=\"pt\"). An \"IMAGE\" item normalises `pixels` "
        "(channels first when `mode` is \"pt\", else channels last) to [0, 1] and writes "
        "them as a PNG file at `path`; `caption` and `priority` go with it to the events "
        "service.");

    vorn::def_init(
        cls,
        [module](py::object self, py::object content_type, py::object path, py::object pixels,
                 py::object caption, py::object priority, py::object mode) {
            init_file(self, content_type, path, pixels, caption, priority, mode, true, module);
        },
        py::arg("content_type"), py::arg("path") = py::none(), py::arg("pixels") = py::none(),
        py::arg("caption") = "", py::arg("priority") = 1, py::arg("mode") = "pt");

    vorn::def_method(cls, "to_wandb_image", [module](py::object self) -> py::object {
        if (!is_text(self.attr("content_type"), "IMAGE")) return py::none();
        py::object wandb = runlog(module).attr("wandb");
        try {
            return wandb.attr("Image")(self.attr("pixels"), "caption"_a = self.attr("caption"));
        } catch (py::error_already_set &error) {
            // Weights & Biases stages the picture in a temporary folder of
            // the process, which the exit of a forked child of it removes
            // (the child inherits its clean-up at exit): made again, once
            if (!error.matches(PyExc_FileNotFoundError)) throw;
            py::object missing = error.value().attr("filename");
            if (!py::isinstance<py::str>(missing)) throw;
            py::object os_path = vorn::imp("os.path");
            py::object folder = os_path.attr("dirname")(missing);
            if (!vorn::truthy(folder) || vorn::truthy(os_path.attr("isdir")(folder))) throw;
            vorn::imp("os").attr("makedirs")(folder, "exist_ok"_a = true);
        }
        return wandb.attr("Image")(self.attr("pixels"), "caption"_a = self.attr("caption"));
    }, "The image as a wandb.Image with its caption (None for an item that is not an "
       "\"IMAGE\").");
}

// The chart function that a preset selects, or None for an unknown preset.
py::object preset_function(py::module_ &m, const py::object &preset) {
    static const std::pair<const char *, const char *> presets[] = {
        {"prototype_entanglement", "entanglement_chart"},
        {"entanglement_matrix", "entanglement_matrix"},
        {"entanglement_graph", "entanglement_graph"},
    };
    for (const auto &preset_and_function : presets)
        if (is_text(preset, preset_and_function.first)) return m.attr(preset_and_function.second);
    return py::none();
}

// Sets up a data item; a "VEGA" item's records are written as its data file
// when `write` is true.
void init_data(py::object self, py::object content_type, py::object path, py::object columns,
               py::object rows, py::object vega_preset, py::object priority, bool write,
               const std::string &module) {
    self.attr("content_type") = content_type;
    self.attr("columns") = columns;
    self.attr("rows") = rows.is_none() ? py::none() : rows.attr("tolist")();
    self.attr("path") = path_or_empty(path);

    if (is_text(content_type, "VEGA")) {
        py::module_ m = runlog(module);
        py::list values;
        for (py::handle row : rows) {  // rows None fails here, as it must
            py::dict record;
            const size_t width = py::len(columns);
            for (size_t i = 0; i < width; ++i) record[columns[py::int_(i)]] = row[py::int_(i)];
            values.append(record);
        }
        self.attr("vega_values") = values;

        py::object prefix = self.attr("path");
        py::object file_name = py::str("{}.json").attr("format")(prefix + vega_preset);
        py::object chart = preset_function(m, vega_preset);
        if (chart.is_none())
            vorn::raise(PyExc_ValueError,
                        vorn::fmt("unknown vega_preset {!r}: expected \"prototype_entanglement\", "
                                  "\"entanglement_matrix\" or \"entanglement_graph\"",
                                  vega_preset));
        // Serialised before the file is opened: records that JSON cannot
        // hold raise without truncating an existing data file.
        py::object text = m.attr("json").attr("dumps")(values);
        if (write) {
            write_atomically(file_name, [&](const py::object &target) {
                py::object file = vorn::builtins().attr("open")(target, "w");
                try {
                    file.attr("write")(text);
                }
                VORN_PASS_FORCED_UNWIND
                catch (...) {
                    file.attr("close")();
                    throw;
                }
                file.attr("close")();
            });
        }
        self.attr("data") = chart(values);
    }
    self.attr("priority") = priority;
}

void register_data(py::module_ &m, const std::string &module) {
    py::object cls = vorn::make_class(
        m, "VornData", py::tuple(),
        "A data item of a step record: VornData(content_type, path=None, columns=None, "
        "rows=None, vega_preset=None, priority=3). A \"WANDB_TABLE\" item holds a table "
        "(`columns`, and `rows` as a 2-D numpy array) for Weights & Biases. A \"VEGA\" item "
        "makes one record per row, writes the records to the JSON file `path` + `vega_preset` "
        "+ \".json\" and keeps the chart of the preset (\"prototype_entanglement\", "
        "\"entanglement_matrix\" or \"entanglement_graph\") as its `data`.");

    vorn::def_init(
        cls,
        [module](py::object self, py::object content_type, py::object path, py::object columns,
                 py::object rows, py::object vega_preset, py::object priority) {
            init_data(self, content_type, path, columns, rows, vega_preset, priority, true, module);
        },
        py::arg("content_type"), py::arg("path") = py::none(), py::arg("columns") = py::none(),
        py::arg("rows") = py::none(), py::arg("vega_preset") = py::none(), py::arg("priority") = 3);

    vorn::def_method(cls, "to_wandb", [module](py::object self) -> py::object {
        if (is_text(self.attr("content_type"), "VEGA")) return py::none();
        py::object columns = self.attr("columns");
        py::object rows = self.attr("rows");
        if (columns.is_none() || rows.is_none()) return py::none();
        py::list data;
        for (py::handle row : rows) data.append(row);
        return runlog(module).attr("wandb").attr("Table")("columns"_a = columns, "data"_a = data);
    }, "The table as a wandb.Table (None for a \"VEGA\" item or an item without columns "
       "and rows).");

    vorn::def_method(
        cls, "to_st", [](py::object, py::object, py::object) -> py::object { return py::none(); },
        py::arg("entity"), py::arg("project"),
        "Takes an `entity` and a `project` and does nothing: items go only to Weights & "
        "Biases and the events service.");
}

}  // namespace

// An image item of class `cls` (VornFile) with no file behind it: its path
// is "", its pixels are normalised as the constructor's are.
py::object unwritten_image(py::object cls, py::object pixels, py::object caption,
                           py::object mode, const std::string &module) {
    py::object item = cls.attr("__new__")(cls);
    init_file(item, py::str("IMAGE"), py::none(), pixels, caption, py::int_(1), mode, false,
              module);
    return item;
}

// A chart item of class `cls` (VornData) whose data file is not written.
py::object unwritten_chart(py::object cls, py::object path, py::object columns, py::object rows,
                           py::object vega_preset, const std::string &module) {
    py::object item = cls.attr("__new__")(cls);
    init_data(item, py::str("VEGA"), path, columns, rows, vega_preset, py::int_(3), false, module);
    return item;
}

void register_items(py::module_ &m) {
    const std::string module = m.attr("__name__").cast<std::string>();
    register_file(m, module);
    register_data(m, module);
}
