// Logger: the run logger of one generate call.
//
// One logger serves every run of a call (baseline, prototypes, isolations or
// saliency maps): the first run builds it, later runs re-key it with
// `update`. It turns each logged step into a record of metric dictionaries
// and image files for its sink (nothing, the events client, or the events
// client plus Weights & Biases) and keeps the final result table.
//
// Names bound on the module at load (np, wandb, get_labels, VornFile, ...)
// are looked up on the module at every call, as a Python module's globals
// would be: tests and libraries may rebind them.
#include "vorn_kt/support.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

// Defined in runlog_items.cpp.
[[noreturn]] void raise_naming(py::error_already_set &error, const py::object &path);
py::object unwritten_image(py::object cls, py::object pixels, py::object caption,
                           py::object mode, const std::string &module);
py::object unwritten_chart(py::object cls, py::object path, py::object columns, py::object rows,
                           py::object vega_preset, const std::string &module);

namespace {

py::module_ runlog_module(const std::string &name) { return py::module_::import(name.c_str()); }

using vorn::slice;

py::object all_rows() { return slice(py::none(), py::none()); }

py::object getitem(py::handle obj, py::handle key) { return obj[key]; }

void setitem(py::handle obj, py::handle key, py::handle value) { obj[key] = value; }

py::object cell(py::handle table, py::ssize_t row, py::ssize_t col) {
    return getitem(table, py::make_tuple(row, col));
}

void set_cell(py::handle table, py::ssize_t row, py::ssize_t col, py::handle value) {
    setitem(table, py::make_tuple(row, col), value);
}

void set_column(py::handle table, py::ssize_t col, py::handle values) {
    setitem(table, py::make_tuple(all_rows(), col), values);
}

// A plain Python number from a numpy scalar or 0-d array (values without
// `tolist` pass through).
py::object plain(py::object value) {
    if (py::hasattr(value, "tolist")) return value.attr("tolist")();
    return value;
}

bool is_str(py::handle obj, const char *text) { return obj.equal(py::str(text)); }

// Labels come from users and model hubs: inside a file name a path separator
// would move the file out of vorn_files/, so separators become "_".
py::object file_safe(py::object text) {
    return py::str(text).attr("replace")("/", "_").attr("replace")("\\", "_");
}

constexpr py::ssize_t max_name_bytes = 255;  // a file name, in bytes of UTF-8
constexpr py::ssize_t hash_chars = 8;

py::ssize_t utf8_size(const py::object &text) {
    return py::len(text.attr("encode")("utf-8", "surrogatepass"));
}

// The label part of a file name, shortened when the name `start` + label +
// `suffix` would exceed 255 bytes: cut at a character boundary and followed
// by "~" and a short hash of the whole label, so that labels that share
// their beginning still give distinct names.
py::object fit_label(const py::object &start, const py::object &label, const py::object &suffix) {
    py::object safe = file_safe(label);
    py::ssize_t budget = max_name_bytes - utf8_size(start) - utf8_size(suffix);
    if (utf8_size(safe) <= budget) return safe;
    py::object whole = py::str(label).attr("encode")("utf-8", "surrogatepass");
    py::object digest = vorn::imp("hashlib").attr("sha256")(whole).attr("hexdigest")();
    py::ssize_t keep = std::max<py::ssize_t>(budget - hash_chars - 1, 0);
    py::object cut = safe.attr("encode")("utf-8", "surrogatepass")[vorn::slice_to(keep)].attr(
        "decode")("utf-8", "ignore");
    return cut + py::str("~") + digest[vorn::slice_to(hash_chars)];
}

// The file of one image of the call: `start` + label + `suffix`, unique
// within the call. A name that another image of the call already has gets
// "~2", "~3", ... after its label; the same image logged again under the same
// step keeps its name and overwrites its file. Names are compared
// case-folded: "Cat" and "cat" are one file on the usual file systems of
// macOS and Windows. `image` identifies the image: (run, log key, position).
py::object claim_file_name(py::handle self, const py::object &start, const py::object &label,
                           const py::object &suffix, const py::object &image) {
    py::dict names = self.attr("_file_names");
    py::object name_start = start.attr("rpartition")("/")[py::int_(2)];
    for (long n = 1;; ++n) {
        py::object tail = py::str(n == 1 ? std::string() : "~" + std::to_string(n)) + suffix;
        py::object path = start + fit_label(name_start, label, tail) + tail;
        if (names.attr("setdefault")(path.attr("casefold")(), image).equal(image)) return path;
    }
}

// Whether the file system's encoding can hold the name `path` (an ASCII
// locale cannot hold a label with an emoji, say).
bool name_fits_file_system(const py::object &path) {
    try {
        vorn::imp("os").attr("fsencode")(path);
        return true;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_UnicodeEncodeError)) throw;
        return false;
    }
}

// Builds an item with `write()`, which writes its file. The first write that
// fails (a full disk, an I/O error) is warned about, and from then on the call
// writes no files: its items come from `keep()`, without a file, and the run
// and its results go on. A name that the file system's encoding cannot hold
// affects only the files of that name: they are kept without a file (the
// first one warned about) and other files are still written.
template <typename Write, typename Keep>
py::object write_or_keep(py::handle self, const py::object &path, Write write, Keep keep) {
    if (!vorn::truthy(vorn::attr_or(self, "_files_stopped", py::bool_(false)))) {
        if (!name_fits_file_system(path)) {
            if (!vorn::truthy(vorn::attr_or(self, "_unencodable_warned", py::bool_(false)))) {
                self.attr("_unencodable_warned") = true;
                vorn::warn(vorn::fmt(
                    "Could not write {}: the file system's encoding ({}) cannot hold its name. "
                    "Files whose names it cannot hold are not written in this call, the others "
                    "are; the run goes on, and its results stay in the returned table and images "
                    "(images that were not written have no path there).",
                    vorn::builtins().attr("ascii")(path),
                    vorn::imp("sys").attr("getfilesystemencoding")()));
            }
            return keep();
        }
        try {
            return write();
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_OSError)) throw;
            self.attr("_files_stopped") = true;
            vorn::warn("Could not write " + vorn::str(path) + " (" + vorn::error_text(error) +
                       "). No more files are written in this call; the run goes on, and its "
                       "results stay in the returned table and images (images that were not "
                       "written have no path there).");
        }
    }
    return keep();
}

// A folder the call cannot write into at all is refused before any work; a
// write that fails later only stops the call's files, with a warning.
void check_folder_writable(const py::module_ &mod) {
    py::object folder = py::str("vorn_files/");
    try {
        py::tuple made = vorn::imp("tempfile").attr("mkstemp")("prefix"_a = ".vorn-",
                                                              "dir"_a = folder);
        mod.attr("os").attr("close")(made[0]);
        mod.attr("os").attr("remove")(made[1]);
    } catch (py::error_already_set &error) {
        raise_naming(error, folder);
    }
}

// The logging level of a run: the user's level, capped at 2 unless the API
// key holds the debug unlock text; a baseline run below 3 logs nothing.
py::object logging_level(py::handle user_config, py::handle type) {
    py::object verbose = user_config.attr("verbose");
    py::object api_key = user_config.attr("vorn_api_key");
    // looked up per call, never kept, never shown
    py::object unlock = vorn::from("vorn_kt.utils.config", "DEBUG_UNLOCK_KEY");
    bool unlocked = py::isinstance<py::str>(api_key) && py::isinstance<py::str>(unlock) &&
                    py::len(unlock) > 0 && PySequence_Contains(api_key.ptr(), unlock.ptr()) == 1;
    py::object level = verbose;
    if (!unlocked && !(verbose < py::int_(2))) level = py::int_(2);
    if (is_str(type, "baseline") && level < py::int_(3)) level = py::int_(0);
    return level;
}

// The name under which an objective's losses are logged.
py::object objective_name(py::handle objective) {
    if (py::hasattr(objective, "__name__")) return py::str(objective.attr("__name__"));
    py::object pieces = py::str(objective).attr("split")(" ");
    return getitem(pieces, py::int_(1));
}

// Key prefix of a run's log entries: base labels, "_", run kind.
py::str key_prefix(py::handle self) {
    py::object prefix = py::str(self.attr("base_class_labels")) + py::str("_") +
                        py::str(self.attr("type"));
    return py::str(prefix);
}

void update(py::object self, py::object config, py::object target_mask, py::object objectives,
            py::object transforms, py::object base_classes, py::object type,
            const std::string &modname) {
    py::module_ mod = runlog_module(modname);
    py::object np = mod.attr("np");
    py::object get_labels = mod.attr("get_labels");

    self.attr("vorn_logging") = config.attr("user_config").attr("vorn_logging");
    self.attr("config") = config;
    self.attr("user_config") = config.attr("user_config");
    self.attr("transforms") = transforms;
    self.attr("type") = type;
    self.attr("base_classes") = base_classes;
    // runs of this logger so far: images of different runs are different
    // images, whatever their names
    self.attr("_runs") = vorn::attr_or(self, "_runs", py::int_(0)) + py::int_(1);

    py::object class_list = config.attr("vision_config").attr("class_list");
    if (base_classes.is_none()) {
        self.attr("base_class_labels") = py::str("");
        self.attr("base_class_labels_str") = py::str("");
    } else {
        py::object labels = py::str("_").attr("join")(get_labels(base_classes, class_list));
        self.attr("base_class_labels") = labels;
        self.attr("base_class_labels_str") = py::str("base_") + labels + py::str("_target_");
    }

    self.attr("target_mask") = target_mask;
    py::list target_classes;
    for (py::handle row : target_mask) {
        py::object hits = np.attr("equal")(np.attr("asarray")(row), 1);
        target_classes.append(np.attr("flatnonzero")(hits).attr("tolist")());
    }
    self.attr("target_classes") = target_classes;
    self.attr("target_class_labels") = get_labels(target_classes, class_list);

    py::list objective_names;
    for (py::handle objective : objectives) objective_names.append(objective_name(objective));
    self.attr("objective_names") = objective_names;

    py::list transform_names;
    for (py::handle transform : transforms) transform_names.append(py::str(transform));
    self.attr("transform_names") = transform_names;

    self.attr("verbose") = logging_level(config.attr("user_config"), type);
    self.attr("file_path") = py::str("vorn_files/") + file_safe(type) + py::str("_");
    mod.attr("makedirs")("vorn_files/", "exist_ok"_a = true);
}

// The run configuration sent to both services: the vision settings without
// API keys, plus the names of the constructing run.
py::dict run_configuration(py::handle self, py::handle config, py::handle type,
                           const py::module_ &mod) {
    py::object snapshot = mod.attr("copy").attr("copy")(config.attr("vision_config"));
    py::dict config_dict = vorn::builtins().attr("vars")(snapshot);
    config_dict.attr("pop")("vorn_api_key", py::none());
    config_dict.attr("pop")("wandb_api_key", py::none());
    config_dict["objectives"] = self.attr("objective_names");
    config_dict["transforms"] = self.attr("transform_names");
    config_dict["base class labels"] = self.attr("base_class_labels");
    config_dict["target class labels"] = self.attr("target_class_labels");
    config_dict["type"] = type;
    return config_dict;
}

// One step record for Weights & Biases: its items converted, one wandb.log.
void log_to_wandb(py::handle step, py::handle data_log, py::handle file_log,
                  const py::module_ &mod) {
    py::object file_cls = mod.attr("VornFile");
    py::object data_cls = mod.attr("VornData");
    py::dict wandb_logs;
    for (py::handle entry : file_log.attr("items")()) {
        py::object key = getitem(entry, py::int_(0));
        py::object value = getitem(entry, py::int_(1));
        if (py::isinstance(value, file_cls)) {
            wandb_logs[key] = value.attr("to_wandb_image")();
            continue;
        }
        if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
            bool all_files = true;
            for (py::handle item : value) all_files = all_files && py::isinstance(item, file_cls);
            if (all_files) {
                py::list images;
                for (py::handle item : value) images.append(item.attr("to_wandb_image")());
                wandb_logs[key] = images;
                continue;
            }
        }
        wandb_logs[key] = value;
    }
    for (py::handle entry : data_log.attr("items")()) {
        py::object key = getitem(entry, py::int_(0));
        py::object value = getitem(entry, py::int_(1));
        wandb_logs[key] = py::isinstance(value, data_cls) ? value.attr("to_wandb")() : value;
    }
    mod.attr("wandb").attr("log")(wandb_logs);
}

// Weights & Biases failing must not cost the user the run: warned about once
// per logger, and the run goes on (later steps are still tried).
void wandb_failed(py::handle logger, const py::error_already_set &error, const std::string &what) {
    if (vorn::truthy(vorn::attr_or(logger, "_wandb_warned", py::bool_(false)))) return;
    logger.attr("_wandb_warned") = true;
    vorn::warn("Weights & Biases: " + what + " (" + vorn::error_text(error) +
               "). The run goes on; its results stay in the returned table and in vorn_files/.");
}

// The sink that feeds the events client (when it is on) and Weights & Biases.
// It holds its logger weakly: the logger owns the sink.
py::object make_dual_log(py::handle self, const std::string &modname) {
    py::object logger_ref = vorn::weak(self);
    return vorn::function(
        "dual_log",
        [logger_ref, modname](py::object step, py::object data_log, py::object file_log) {
            py::object logger = logger_ref();
            if (logger.is_none())
                vorn::raise(PyExc_ReferenceError, "the run logger of this sink no longer exists");
            py::module_ mod = runlog_module(modname);
            if (vorn::truthy(logger.attr("vorn_logging")))
                logger.attr("vorn_run").attr("log")(step, data_log, file_log);

            try {
                log_to_wandb(step, data_log, file_log, mod);
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception)) throw;
                wandb_failed(logger, error, vorn::fmt("could not log step {}", step));
            }
        },
        py::arg("step"), py::arg("data_log"), py::arg("file_log"));
}

void init(py::object self, py::object config, py::object target_mask, py::object objectives,
          py::object transforms, py::object base_classes, py::object type,
          const std::string &modname) {
    py::module_ mod = runlog_module(modname);
    self.attr("_file_names") = py::dict();  // case-folded file name -> the image it holds
    self.attr("update")(config, target_mask, objectives, transforms, base_classes, type);
    if (py::int_(0) < py::object(config.attr("user_config").attr("verbose")))
        check_folder_writable(mod);
    self.attr("vision_config") = config.attr("vision_config");
    py::dict config_dict = run_configuration(self, config, type, mod);

    py::object user_config = config.attr("user_config");
    if (vorn::truthy(self.attr("vorn_logging"))) {
        py::object vorn_run = mod.attr("VornLogger")(user_config.attr("vorn_api_key"), config_dict);
        self.attr("vorn_run") = vorn_run;
        self.attr("logging_fn") = vorn_run.attr("log");
    } else {
        self.attr("logging_fn") = vorn::function(
            "no_log", [](py::object, py::object, py::object) {}, py::arg("step"),
            py::arg("data_log"), py::arg("file_log"));
    }

    py::object wandb_key = user_config.attr("wandb_api_key");
    if (!wandb_key.is_none()) {
        py::object environ = mod.attr("os").attr("environ");
        setitem(environ, py::str("WANDB_API_KEY"), wandb_key);
        setitem(environ, py::str("WANDB_SILENT"), py::str("true"));
        mod.attr("wandb").attr("init")("entity"_a = user_config.attr("wandb_entity"),
                                       "project"_a = config.attr("vision_config").attr("project_name"),
                                       "reinit"_a = true, "config"_a = config_dict);
        self.attr("logging_fn") = make_dual_log(self, modname);
    }
}

py::object step_log(py::object self, py::object step, py::object logits, py::object probs,
                    py::object losses, py::object lrs, bool return_log,
                    const std::string &modname) {
    py::module_ mod = runlog_module(modname);
    py::object np = mod.attr("np");
    py::object level = self.attr("verbose");
    py::str prefix = key_prefix(self);
    py::str probs_key(prefix + py::str("_probs"));
    py::str logits_key(prefix + py::str("_logits"));
    py::str lrs_key(prefix + py::str("_lrs"));
    py::str loss_key(prefix + py::str("_loss"));

    py::list target_classes = self.attr("target_classes");
    py::object labels = self.attr("target_class_labels");
    py::ssize_t targets = py::len(labels);

    py::dict data_log;
    if (!(level < py::int_(2))) {
        py::dict probs_log, logits_log, lrs_log;
        data_log[probs_key] = probs_log;
        data_log[logits_key] = logits_log;
        data_log[lrs_key] = lrs_log;
        if (!is_str(self.attr("type"), "baseline")) {
            for (py::ssize_t w = 0; w < targets; ++w) {
                py::object label = getitem(labels, py::int_(w));
                py::object columns = py::make_tuple(w, target_classes[w]);
                probs_log[label] = np.attr("mean")(getitem(probs, columns)).attr("tolist")();
                logits_log[label] = np.attr("mean")(getitem(logits, columns)).attr("tolist")();
                py::object lr = getitem(lrs, py::int_(w));
                lrs_log[label] = lr.is_none() ? lr : vorn::builtins().attr("float")(lr);
            }
        }
    }
    if (!(level < py::int_(3))) {
        py::dict loss_log;
        data_log[loss_key] = loss_log;
        py::list names = self.attr("objective_names");
        for (py::ssize_t o = 0; o < static_cast<py::ssize_t>(py::len(names)); ++o) {
            py::object objective_losses = getitem(losses, py::int_(o));
            py::dict per_target;
            for (py::ssize_t w = 0; w < targets; ++w)
                per_target[getitem(labels, py::int_(w))] =
                    plain(getitem(objective_losses, py::int_(w)));
            data_log[names[o]] = per_target;
        }
        bool every_class = !(level < py::int_(4));
        py::object class_list = self.attr("config").attr("class_list");
        py::dict logits_log = data_log[logits_key];
        py::dict probs_log = data_log[probs_key];
        py::str pair_key("target_{}_output_{}");
        for (py::ssize_t w = 0; w < targets; ++w) {
            py::object label = getitem(labels, py::int_(w));
            if (!losses.is_none()) {
                py::object column = getitem(losses, py::make_tuple(all_rows(), w));
                loss_log[label] = np.attr("mean")(column).attr("tolist")();
            }
            if (every_class) {
                py::ssize_t c = 0;
                for (py::handle name : class_list)
                    logits_log[pair_key.attr("format")(label, name)] =
                        plain(getitem(logits, py::make_tuple(w, c++)));
                c = 0;
                for (py::handle name : class_list)
                    probs_log[pair_key.attr("format")(label, name)] =
                        plain(getitem(probs, py::make_tuple(w, c++)));
            }
        }
    }
    if (return_log) return std::move(data_log);
    self.attr("logging_fn")(step, data_log, py::dict());
    return py::none();
}

bool has_table(py::handle self) {
    return py::hasattr(self, "table") && py::hasattr(self, "columns");
}

// Puts image item `it` (and its Weights & Biases image) into the image cells
// of the table rows from `rows_of(it)` (a [start, stop) pair) that
// `wanted(row, output_ix, target_ix, class of target row it)` accepts, for
// each target row `it` in turn.
template <typename Rows, typename Wanted>
void fill_image_cells(py::handle table, py::handle images, const py::list &target_classes,
                      Rows rows_of, Wanted wanted) {
    py::list output_ix = getitem(table, py::make_tuple(all_rows(), 6)).attr("tolist")();
    py::list target_ix = getitem(table, py::make_tuple(all_rows(), 7)).attr("tolist")();
    py::ssize_t it = 0;
    for (py::handle classes : target_classes) {
        py::object target = getitem(classes, py::int_(0));
        std::pair<py::ssize_t, py::ssize_t> rows = rows_of(it);
        for (py::ssize_t r = rows.first; r < rows.second; ++r) {
            if (!wanted(r, output_ix[r], target_ix[r], target)) continue;
            py::object item = getitem(images, py::int_(it));
            set_cell(table, r, 8, item.attr("to_wandb_image")());
            set_cell(table, r, 9, item);
        }
        ++it;
    }
}

// The rows [start, stop) of the prototype whose features an isolation run
// isolates: the first prototype of the run's base class that no earlier
// isolation run took (isolations follow the order of the prototypes, so a
// class with several prototypes gives each its own isolation images). When
// none is left, the whole table.
std::pair<py::ssize_t, py::ssize_t> isolated_block(py::handle self, py::handle table) {
    py::object base_class = getitem(self.attr("base_classes"), py::int_(0));
    py::list open_blocks = vorn::attr_or(self, "_open_blocks", py::list());
    for (size_t b = 0; b < open_blocks.size(); ++b) {
        py::tuple block = open_blocks[b];
        if (!py::object(block[0]).equal(base_class)) continue;
        open_blocks.attr("pop")(b);
        return {block[1].cast<py::ssize_t>(), block[2].cast<py::ssize_t>()};
    }
    return {0, static_cast<py::ssize_t>(py::len(table))};
}

// The result table of a run's final logging step. `images` is the list of
// the step's main image items, or None when nothing was logged (level 0).
void build_table(py::object self, py::object logits, py::object probs, py::object orig_logits,
                 py::object images, const py::module_ &mod) {
    py::object np = mod.attr("np");
    py::object object_type = vorn::builtins().attr("object");
    py::object type = self.attr("type");
    py::list target_classes = self.attr("target_classes");
    py::object labels = self.attr("target_class_labels");
    py::object vision_config = self.attr("config").attr("vision_config");
    py::ssize_t targets = py::len(target_classes);

    if (is_str(type, "prototype")) {
        py::object class_list = vision_config.attr("class_list");
        py::ssize_t classes = py::len(class_list);
        py::object table = np.attr("empty")(py::make_tuple(targets * classes, 10),
                                            "dtype"_a = object_type);
        set_column(table, 0, class_list * py::int_(targets));
        set_column(table, 1, np.attr("array")(labels).attr("repeat")(classes));
        set_column(table, 2, logits.attr("flatten")());
        set_column(table, 3, probs.attr("flatten")());
        set_column(table, 4, mod.attr("calc_entanglement")(orig_logits, logits).attr("flatten")());
        set_column(table, 5, orig_logits.attr("flatten")());
        py::list output_ix;
        for (py::ssize_t c = 0; c < classes; ++c) output_ix.append(c);
        set_column(table, 6, output_ix * py::int_(targets));
        set_column(table, 7,
                   np.attr("array")(vision_config.attr("target_class_ix")).attr("repeat")(classes));
        self.attr("columns") = py::list(py::make_tuple(
            "output_class", "target_class", "logits", "probs", "entanglement", "orig_logits",
            "output_ix", "target_ix", "input", "input"));
        // each target's own row, in its own block of rows
        auto block = [classes](py::ssize_t it) {
            return std::make_pair(it * classes, (it + 1) * classes);
        };
        if (!images.is_none())
            fill_image_cells(table, images, target_classes, block,
                             [](py::ssize_t, py::handle out, py::handle tgt, py::handle target) {
                                 return out.equal(tgt) && out.equal(target);
                             });
        py::list open_blocks;  // the blocks that isolation runs fill, by target class
        for (py::ssize_t it = 0; classes > 0 && it < targets; ++it)
            open_blocks.append(py::make_tuple(cell(table, it * classes, 7), it * classes,
                                              (it + 1) * classes));
        self.attr("_open_blocks") = open_blocks;
        self.attr("table") = table;
    } else if (is_str(type, "isolation")) {
        // fills the prototype table; without one there is nothing to fill
        if (!has_table(self)) return;
        py::object table = self.attr("table");
        std::pair<py::ssize_t, py::ssize_t> rows = isolated_block(self, table);
        if (images.is_none()) return;
        py::object base_class = getitem(self.attr("base_classes"), py::int_(0));
        // the isolated classes' rows of the prototype's block; an image
        // already in place stays
        fill_image_cells(
            table, images, target_classes, [rows](py::ssize_t) { return rows; },
            [&](py::ssize_t r, py::handle out, py::handle tgt, py::handle target) {
                return out.equal(target) && tgt.equal(base_class) && cell(table, r, 9).is_none();
            });
    } else if (is_str(type, "saliency")) {
        py::object table = np.attr("empty")(py::make_tuple(targets, 5), "dtype"_a = object_type);
        py::object mask = self.attr("target_mask").attr("astype")(vorn::builtins().attr("bool"));
        set_column(table, 0, labels);
        set_column(table, 1, getitem(logits, mask).attr("flatten")());
        set_column(table, 2, getitem(probs, mask).attr("flatten")());
        if (!images.is_none()) {
            py::ssize_t r = 0;
            for (py::handle item : images) {
                set_cell(table, r, 3, item.attr("to_wandb_image")());
                set_cell(table, r, 4, item);
                ++r;
            }
        }
        self.attr("columns") = py::list(py::make_tuple("output_class", "logits", "probs", "input",
                                                       "input"));
        self.attr("table") = table;
    }
}

// The data items of a final logging step: the table for Weights & Biases and,
// after a prototype run, the entanglement chart.
void add_table_items(py::object self, py::dict data_log, const py::module_ &mod,
                     const std::string &modname) {
    if (!has_table(self)) return;
    py::object data_cls = mod.attr("VornData");
    py::object columns = self.attr("columns");
    py::object table = self.attr("table");
    py::object path = self.attr("file_path");
    data_log["wandb_table"] = data_cls(
        "WANDB_TABLE", "path"_a = path, "columns"_a = getitem(columns, slice(py::none(), py::int_(-1))),
        "rows"_a = getitem(table, py::make_tuple(all_rows(), slice(py::none(), py::int_(-1)))));
    if (is_str(self.attr("type"), "prototype")) {
        py::object chart_columns = getitem(columns, slice(py::none(), py::int_(-2)));
        py::object chart_rows =
            getitem(table, py::make_tuple(all_rows(), slice(py::none(), py::int_(-2))));
        py::str preset("prototype_entanglement");
        data_log["prototype_entanglement"] = write_or_keep(
            self, path + preset + py::str(".json"),
            [&] {
                return data_cls("VEGA", "path"_a = path, "columns"_a = chart_columns,
                                "rows"_a = chart_rows, "vega_preset"_a = preset);
            },
            [&] { return unwritten_chart(data_cls, path, chart_columns, chart_rows, preset, modname); });
    }
}

void verbose_log(py::object self, py::object step, py::object logits, py::object probs,
                 py::object losses, py::object lrs, py::object transformed_input,
                 py::object post_proc, py::object post_proc_alpha_collapsed,
                 py::object orig_logits, py::object seg_mask, bool final,
                 const std::string &modname) {
    py::module_ mod = runlog_module(modname);
    py::object type = self.attr("type");
    bool table_step = final && !is_str(type, "baseline");
    if (!(py::int_(0) < py::object(self.attr("verbose")))) {
        // nothing is written or sent, but the run's table is still built
        if (table_step) build_table(self, logits, probs, orig_logits, py::none(), mod);
        return;
    }

    py::dict data_log = self.attr("step_log")(step, logits, probs, losses, lrs, "return_log"_a = true);
    py::dict file_log;
    py::object vision_config = self.attr("config").attr("vision_config");
    py::object class_list = vision_config.attr("class_list");
    py::object captions =
        mod.attr("get_labels")(self.attr("target_classes"), class_list, probs);
    py::object mode = vision_config.attr("mode");
    bool channels_first = is_str(mode, "pt");
    py::object file_cls = mod.attr("VornFile");
    py::object labels = self.attr("target_class_labels");
    py::list target_classes = self.attr("target_classes");
    py::str prefix = key_prefix(self);
    py::object name_start = py::str(self.attr("file_path")) + py::str(step) + py::str("_");
    py::object base_str = self.attr("base_class_labels_str");
    py::object run = self.attr("_runs");

    // One image item per image of `source`, under `key`; `pixels` picks what
    // of image i is written.
    auto log_images = [&](py::handle source, const char *key_suffix, const char *file_suffix,
                          auto pixels) {
        py::str key(prefix + py::str(key_suffix));
        py::list items;
        py::ssize_t count = py::len(source);
        for (py::ssize_t i = 0; i < count; ++i) {
            py::object start = name_start + py::str(py::int_(i)) + py::str("_");
            py::object path = claim_file_name(
                self, start, base_str + py::str(getitem(labels, py::int_(i))),
                py::str(file_suffix), py::make_tuple(run, key, i));
            py::object image = pixels(getitem(source, py::int_(i)), i);
            py::object caption = getitem(captions, py::int_(i));
            items.append(write_or_keep(
                self, path,
                [&] { return file_cls("IMAGE", path, image, "caption"_a = caption, "mode"_a = mode); },
                [&] { return unwritten_image(file_cls, image, caption, mode, modname); }));
        }
        file_log[key] = items;
    };
    auto whole = [](py::object image, py::ssize_t) { return image; };

    log_images(post_proc, "", ".png", whole);
    if (!seg_mask.is_none()) {
        log_images(seg_mask, "_seg_mask", "_segmentation.png", [&](py::object image, py::ssize_t i) {
            py::object classes = target_classes[i];
            if (channels_first) return getitem(image, classes);
            return getitem(image, py::make_tuple(py::ellipsis(), classes));
        });
    }
    if (!(py::object(self.attr("verbose")) < py::int_(3))) {
        log_images(transformed_input, "_transformed", "_transformed.png", whole);
        if (vorn::truthy(vision_config.attr("use_alpha"))) {
            log_images(post_proc, "_alpha", "_alpha.png", [&](py::object image, py::ssize_t) {
                py::object last = slice(py::int_(-1), py::none());
                if (channels_first) return getitem(image, last);
                return getitem(image, py::make_tuple(py::ellipsis(), last));
            });
            log_images(post_proc, "_a", "_a.png", whole);
            log_images(post_proc_alpha_collapsed, "_collapsed", "_collapsed.png", whole);
        }
    }

    if (table_step) {
        build_table(self, logits, probs, orig_logits, file_log[prefix], mod);
        add_table_items(self, data_log, mod, modname);
    }
    self.attr("logging_fn")(step, data_log, file_log);
}

// The result table as the entry point returns it: column names and rows,
// with each image cell turned into the path of its file.
py::object get_table(py::object self, const std::string &modname) {
    py::module_ mod = runlog_module(modname);
    py::object np = mod.attr("np");
    py::object type = self.attr("type");
    py::object dropped;
    std::vector<int> names_kept;
    if (is_str(type, "prototype") || is_str(type, "isolation")) {
        dropped = py::list(py::make_tuple(5, 6, 7, 8));
        names_kept = {0, 1, 2, 3, 4, 9};
    } else if (is_str(type, "saliency")) {
        dropped = py::int_(3);
        names_kept = {0, 1, 2, 4};
    }
    if (names_kept.empty() || !has_table(self)) return py::make_tuple(py::none(), py::none());

    py::object rows = np.attr("delete")(self.attr("table"), dropped, "axis"_a = 1);
    py::ssize_t count = py::len(rows);
    for (py::ssize_t r = 0; r < count; ++r) {
        py::object item = cell(rows, r, -1);
        if (item.is_none()) continue;
        // an image whose file was not written has no path
        py::object path = item.attr("path");
        set_cell(rows, r, -1, vorn::truthy(path) ? path : py::none());
    }
    py::object columns = self.attr("columns");
    py::list names;
    for (int i : names_kept) names.append(getitem(columns, py::int_(i)));
    return py::make_tuple(names, rows);
}

void finish(py::object self, const std::string &modname) {
    py::module_ mod = runlog_module(modname);
    if (vorn::truthy(self.attr("vorn_logging"))) {
        py::object vorn_run = self.attr("vorn_run");
        vorn_run.attr("wait_for_completion")();
        vorn_run.attr("finish")();
    }
    if (!self.attr("config").attr("user_config").attr("wandb_api_key").is_none()) {
        try {
            mod.attr("wandb").attr("finish")();
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            wandb_failed(self, error, "could not finish the run");
        }
    }
}

namespace doc {
constexpr const char *logger =
    "The run logger of one generate call: Logger(config, target_mask, objectives, "
    "transforms, base_classes, type). The first run of the call builds it, keyed as `update` "
    "keys it, and it opens the sinks that the settings ask for (the Vorn events service, "
    "Weights & Biases); every later run re-keys it with `update`. It records the logged "
    "steps, writes their images under vorn_files/ and keeps the call's result table.";
constexpr const char *update =
    "Re-keys the logger for the next run: the settings `config`, the `target_mask` (one row "
    "per image, 1 on its target classes), the run's `objectives` and `transforms` lists, "
    "`base_classes` (None, or the classes of the prototype being isolated) and the run "
    "`type`. Sets the labels, the logging level and the file prefix.";
constexpr const char *step_log =
    "Records the number metrics of step `step`, as many as the logging level asks: `logits` "
    "and `probs` (N, K), `losses` (objectives, N) and the learning rates `lrs`. Sends them "
    "to the sinks, or with return_log=True returns them instead.";
constexpr const char *verbose_log =
    "Records step `step` with its images: the metrics of step_log (`logits`, `probs`, "
    "`losses`, `lrs`), one PNG file per image of `post_proc` under vorn_files/ and, as the "
    "level and the alpha setting ask, more from `transformed_input`, "
    "`post_proc_alpha_collapsed` and `seg_mask` (None: no mask). With final=True, in a run "
    "other than a baseline, it builds or completes the result table (a prototype run "
    "scores it against `orig_logits`). At a logging level of 0 or below nothing is written "
    "or sent.";
constexpr const char *get_table =
    "The result table as the last final step left it: (column names, rows), the last cell "
    "of a row the path of its image under vorn_files/, or None where it has none. (None, "
    "None) after a baseline run or when no table was built.";
constexpr const char *finish =
    "Ends the sinks: waits for the uploads and ends the job of the events service, and "
    "finishes the Weights & Biases run, where the settings turned them on.";
}  // namespace doc

}  // namespace

void register_logger(py::module_ &m) {
    const std::string modname = m.attr("__name__").cast<std::string>();
    py::object cls = vorn::make_class(m, "Logger", py::tuple(), doc::logger);

    vorn::def_method(
        cls, "update",
        [modname](py::object self, py::object config, py::object target_mask, py::object objectives,
                  py::object transforms, py::object base_classes, py::object type) {
            update(self, config, target_mask, objectives, transforms, base_classes, type, modname);
        },
        py::arg("config"), py::arg("target_mask"), py::arg("objectives"), py::arg("transforms"),
        py::arg("base_classes"), py::arg("type"), doc::update);

    vorn::def_init(
        cls,
        [modname](py::object self, py::object config, py::object target_mask, py::object objectives,
                  py::object transforms, py::object base_classes, py::object type) {
            init(self, config, target_mask, objectives, transforms, base_classes, type, modname);
        },
        py::arg("config"), py::arg("target_mask"), py::arg("objectives"), py::arg("transforms"),
        py::arg("base_classes"), py::arg("type"));

    vorn::def_method(
        cls, "step_log",
        [modname](py::object self, py::object step, py::object logits, py::object probs,
                  py::object losses, py::object lrs, py::object return_log) {
            return step_log(self, step, logits, probs, losses, lrs, vorn::truthy(return_log),
                            modname);
        },
        py::arg("step"), py::arg("logits"), py::arg("probs"), py::arg("losses"), py::arg("lrs"),
        py::arg("return_log") = false, doc::step_log);

    vorn::def_method(
        cls, "verbose_log",
        [modname](py::object self, py::object step, py::object logits, py::object probs,
                  py::object losses, py::object lrs, py::object transformed_input,
                  py::object post_proc, py::object post_proc_alpha_collapsed,
                  py::object orig_logits, py::object seg_mask, py::object final) {
            verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc,
                        post_proc_alpha_collapsed, orig_logits, seg_mask, vorn::truthy(final),
                        modname);
        },
        py::arg("step"), py::arg("logits"), py::arg("probs"), py::arg("losses"), py::arg("lrs"),
        py::arg("transformed_input"), py::arg("post_proc"), py::arg("post_proc_alpha_collapsed"),
        py::arg("orig_logits"), py::arg("seg_mask"), py::arg("final") = false, doc::verbose_log);

    vorn::def_method(
        cls, "get_table", [modname](py::object self) { return get_table(self, modname); },
        doc::get_table);

    vorn::def_method(
        cls, "finish", [modname](py::object self) { finish(self, modname); }, doc::finish);
}
