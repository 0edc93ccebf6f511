// Small header-only helpers shared by the vorn_kt extension modules.
//
// Every module works on Python objects through their Python APIs (numpy,
// torch, tensorflow, ...); these helpers keep that code short and avoid the
// usual pybind11 pitfalls:
//  - never keep a py::object in static storage (it would outlive the
//    interpreter): look modules up per call with `imp`, or keep them as
//    attributes of the extension module itself;
//  - a cpp_function named "__init__" is taken for a pybind11 constructor, so
//    classes built with `make_class` get their initialiser through `def_init`;
//  - a callable that captures its owner strongly makes a reference cycle that
//    the collector cannot see: capture a weak reference (`weak`) instead.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

// A thread that the interpreter ends at shut-down (a daemon thread that
// wakes up then) is unwound by a "forced unwind", which must pass untouched:
// it may not be swallowed, and no Python may run on that thread any more.
// Put this handler before every `catch (...)`.
#if defined(__GLIBCXX__)
#define VORN_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind &) { throw; }
#else
#define VORN_PASS_FORCED_UNWIND
#endif

namespace vorn {

namespace py = pybind11;
using namespace pybind11::literals;

// Import a module (cheap after the first time: sys.modules is consulted).
inline py::module_ imp(const char *name) { return py::module_::import(name); }

// `from module import name`
inline py::object from(const char *module, const char *name) {
    return imp(module).attr(name);
}

inline py::object builtins() { return imp("builtins"); }

// Python's print, so output goes wherever sys.stdout points. A line that the
// stream cannot encode (a class label with an emoji on an ASCII console) is
// printed with backslash escapes for the characters it cannot hold, rather
// than failing the call; a line it can encode is printed unchanged.
template <typename... Args>
inline void print(Args &&...args) {
    py::tuple line = py::make_tuple(std::forward<Args>(args)...);
    try {
        builtins().attr("print")(*line);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_UnicodeEncodeError)) throw;
        py::object text = py::str(" ").attr("join")(builtins().attr("map")(builtins().attr("str"), line));
        py::object encoding = py::getattr(imp("sys").attr("stdout"), "encoding", py::none());
        py::object escaped;
        try {
            if (!py::isinstance<py::str>(encoding)) encoding = py::str("ascii");
            escaped = text.attr("encode")(encoding, "backslashreplace").attr("decode")(encoding);
        } catch (py::error_already_set &unknown) {
            if (!unknown.matches(PyExc_LookupError)) throw;
            escaped = text.attr("encode")("ascii", "backslashreplace").attr("decode")("ascii");
        }
        builtins().attr("print")(escaped);
    }
}

// Python's str() of an object, as a C++ string.
inline std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

// str.format with positional arguments: fmt("Setting lr for {} to {}", a, b).
template <typename... Args>
inline std::string fmt(const char *pattern, Args &&...args) {
    py::object result = py::str(pattern).attr("format")(std::forward<Args>(args)...);
    return result.cast<std::string>();
}

// Python slices: x[:], x[start:], x[:stop] and x[start:stop].
inline py::slice slice_all() { return py::slice(py::none(), py::none(), py::none()); }
inline py::slice slice_from(py::ssize_t start) {
    return py::slice(py::int_(start), py::none(), py::none());
}
inline py::slice slice_to(py::ssize_t stop) { return py::slice(py::none(), py::int_(stop), py::none()); }
inline py::slice slice_range(py::ssize_t start, py::ssize_t stop) {
    return py::slice(py::int_(start), py::int_(stop), py::none());
}
// slice(start, stop) from Python values (None for an open end).
inline py::object slice(py::object start, py::object stop) {
    return builtins().attr("slice")(start, stop);
}

// A free-standing callable (e.g. a closure returned by a factory) whose
// __name__ is `name`.
template <typename F, typename... Extra>
inline py::object function(const char *name, F &&f, const Extra &...extra) {
    return py::cpp_function(std::forward<F>(f), py::name(name), extra...);
}

// A plain Python class (a heap type built by `type`) so that instances have
// an ordinary __dict__, can be subclassed and can derive from Python classes
// such as torch.nn.Module. `doc` is its help text (none when not given).
inline py::object make_class(py::module_ &m, const char *name, py::tuple bases = py::tuple(),
                             const char *doc = nullptr) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc != nullptr) ns["__doc__"] = py::str(doc);
    py::object cls = builtins().attr("type")(py::str(name), bases, ns);
    m.attr(name) = cls;
    return cls;
}

// A method of a class made by make_class. The callable receives `self` as its
// first argument (declare it as py::object).
template <typename F, typename... Extra>
inline void def_method(py::object &cls, const char *name, F &&f, const Extra &...extra) {
    // overloads only with a method defined on this very class, never with
    // an inherited attribute
    py::object own = cls.attr("__dict__").attr("get")(name);
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls),
                        py::sibling(own), extra...);
    py::setattr(cls, name, fn);
}

// The initialiser of a class made by make_class. pybind11 treats any function
// called "__init__" as one of its own constructors, so the function is named
// "init" and stored under "__init__".
template <typename F, typename... Extra>
inline void def_init(py::object &cls, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name("init"), py::is_method(cls), extra...);
    py::setattr(cls, "__init__", fn);
}

// A weak reference to `obj`, to be captured by callables that obj owns.
inline py::object weak(py::handle obj) { return imp("weakref").attr("ref")(obj); }

// Raise `exc_type()` (an exception without a message) with `context` set as
// its __context__, as Python does when an exception is raised while another
// one is being handled.
[[noreturn]] inline void raise_bare(py::handle exc_type, py::error_already_set &context) {
    py::object exc = exc_type();
    context.restore();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (value != nullptr) PyException_SetContext(exc.ptr(), value);  // steals value
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Raise an exception of the given Python class with a message.
[[noreturn]] inline void raise(py::handle exc_type, const std::string &message) {
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw py::error_already_set();
}

// Python truthiness.
inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// obj.attr(name) if present, else `fallback`.
inline py::object attr_or(py::handle obj, const char *name, py::object fallback) {
    return py::getattr(obj, name, std::move(fallback));
}

// Registers `hook` (a function of no arguments, named `name`) to run at
// interpreter exit once the script has ended, before the interpreter joins
// the threads of every thread pool (such hooks run last registered first, so
// the pools' module is loaded before this one registers). Nothing is
// registered where the interpreter shuts down already (nothing is left to
// do then) or has no such hooks.
template <typename F>
inline void before_threads_join(const char *name, F &&hook) {
    imp("concurrent.futures.thread");
    py::object register_atexit = attr_or(imp("threading"), "_register_atexit", py::none());
    if (register_atexit.is_none()) return;
    try {
        register_atexit(py::cpp_function(std::forward<F>(hook), py::name(name)));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_RuntimeError)) throw;
    }
}

// Whether the interpreter waits at exit for `thread` (a threading.Thread, or
// None) anyway: a live thread that is not a daemon (a thread of the script's
// own, a worker of a thread pool), other than the one exiting.
inline bool waited_for_at_exit(py::handle thread) {
    if (thread.is_none() || thread.is(imp("threading").attr("current_thread")())) return false;
    return truthy(thread.attr("is_alive")()) && !truthy(thread.attr("daemon"));
}

// Ctrl-C after the script's end stops the calls of `generate` still running
// on other threads where each call itself stands: between two of its own
// steps (an optimisation step, a saliency pass, a stage, a wait of the
// events client), never inside a library's code, which may hold a lock
// there. The engine notes the threads it asks to stop (its `_stopping`); a
// call passes here at each such boundary, and where its thread is asked to
// stop, the engine raises the KeyboardInterrupt here. Costs a dictionary
// look-up where nothing is asked.
inline void stop_point() {
    PyObject *modules = PyImport_GetModuleDict();  // (borrowed)
    PyObject *engine = PyDict_GetItemString(modules, "vorn_kt.vision.engine");  // (borrowed)
    if (engine == nullptr) return;
    PyObject *stopping = PyObject_GetAttrString(engine, "_stopping");
    if (stopping == nullptr) {
        PyErr_Clear();  // (an engine still loading)
        return;
    }
    const bool asked = PyDict_Check(stopping) && PyDict_GET_SIZE(stopping) > 0;
    Py_DECREF(stopping);
    if (asked) py::reinterpret_borrow<py::object>(engine).attr("_stop_here")();
}

// A wait that a call's thread may sit in for long (for an answer of the
// events service, for uploads): `wait(slice)` waits at most `slice` seconds
// and tells whether what it waits for has come. It is waited on in slices
// of STOP_POLL seconds, `span` seconds in all (infinity: without limit),
// with a stop point between them; an interrupt that a slice raises goes on
// as it would. Whether what it waited for came.
constexpr double STOP_POLL = 0.1;

template <typename Wait>
inline bool wait_in_slices(double span, Wait &&wait) {
    using clock = std::chrono::steady_clock;
    const bool endless = !(span < STOP_POLL * 1e9);  // (infinity, or longer than ever matters)
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(endless ? 0.0 : span));
    while (true) {
        double left = STOP_POLL;
        if (!endless) left = std::chrono::duration<double>(until - clock::now()).count();
        if (wait(std::clamp(left, 0.0, STOP_POLL))) return true;
        if (left <= STOP_POLL) return false;
        stop_point();
    }
}

}  // namespace vorn

namespace vorn {

// A callable that reads like a Python closure, for functions that factories
// hand out: `__name__` is the last dotted part of `qualname`, `__qualname__`
// is `qualname` (e.g. "compose.<locals>.inner"), `__module__` is
// `module_name`, and str() gives "<function compose.<locals>.inner at 0x...>", so
// logs that print a callable show where it came from. Calling it calls `f`;
// extra arguments are pybind11 function attributes (py::arg, defaults, ...).
template <typename F, typename... Extra>
inline py::object closure(const std::string &module_name, const std::string &qualname, F &&f,
                          const Extra &...extra) {
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    py::dict ns;
    ns["__module__"] = py::str(module_name);
    // a plain builtin function does not bind to instances, so instances call
    // it with their own arguments only
    ns["__call__"] = py::cpp_function(std::forward<F>(f), py::name(name.c_str()), extra...);
    py::object cls = builtins().attr("type")(py::str("closure"), py::tuple(), ns);
    def_method(cls, "__repr__", [](py::object self) {
        return fmt("<function {} at {}>", self.attr("__qualname__"),
                   builtins().attr("hex")(builtins().attr("id")(self)));
    });
    py::object obj = cls();
    obj.attr("__name__") = py::str(name);
    obj.attr("__qualname__") = py::str(qualname);
    return obj;
}

// An exception on its way out as "Type: message" (just "Type" when it has no
// message, as a KeyboardInterrupt), for warnings and reports.
inline std::string error_text(const py::error_already_set &error) {
    py::object exc = error.value();
    std::string name = str(py::type::of(exc).attr("__name__")), text = str(exc);
    return text.empty() ? name : name + ": " + text;
}

// A UserWarning through Python's warnings module.
inline void warn(const std::string &message) { imp("warnings").attr("warn")(message); }

// The one warning of a run whose `what` (e.g. "logits or losses") turned NaN
// or infinite, first `where` (e.g. "at step 3"): the run goes on, and its
// results hold those values.
inline void warn_non_finite(py::handle run_type, const char *what, const std::string &where) {
    warn(fmt("{} run: the {} became NaN or infinite {}; the run goes on, but its scores and "
             "images from there on are not meaningful. Check the objective weights (hf_weight, "
             "alpha_weight, diversity_weight, isolation_hf_weight), the learning rate (lr, "
             "isolation_lr), baseline_init and the model.",
             run_type, what, where));
}

// A Python context manager held open for a C++ scope (`with cm as value:`).
// On the normal path the scope leaves it with `exit()`, which raises what
// `__exit__` raised; when an error is on its way out, the destructor leaves
// it instead.
//
// A Ctrl-C that lands inside `__exit__` must neither leave the manager
// half-done (torch.no_grad would leave gradients off for the whole process)
// nor be lost: `__exit__` is run again, and the interrupt is raised
// afterwards, by `exit()` as its exception. A repeated `__exit__` may find
// nothing left to undo; what it raises then is dropped.
//
//     Context no_grad(torch.attr("no_grad")());
//     py::object out = model(x);
//     no_grad.exit();
class Context {
  public:
    explicit Context(py::object manager)
        : manager_(std::move(manager)), value_(manager_.attr("__enter__")()) {}
    // The fallback while an error unwinds the scope: that error goes on
    // (a destructor cannot raise), an interrupt caught here reaches Python
    // through the SIGINT handler, and another error of `__exit__` is
    // reported as unraisable.
    ~Context() {
        // (a thread ended at interpreter shut-down holds no GIL: no Python)
        if (!open_ || !PyGILState_Check()) return;
        Left left = leave();
        if (left == Left::interrupted) PyErr_SetInterrupt();
        if (left == Left::failed) error_->discard_as_unraisable("__exit__");
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    const py::object &value() const { return value_; }

    // Leaves the manager (once); raises the KeyboardInterrupt caught in
    // `__exit__`, or the error `__exit__` raised.
    void exit() {
        if (!open_) return;
        Left left = leave();
        if (left == Left::interrupted || left == Left::failed) {
            error_->restore();
            error_.reset();
            throw py::error_already_set();
        }
    }

  private:
    enum class Left { cleanly, interrupted, failed };

    // Runs `__exit__` until it completes without an interrupt (a few tries
    // at most). Keeps the interrupt, or the error of a first `__exit__`
    // that failed otherwise, in `error_`.
    Left leave() {
        open_ = false;
        Left left = Left::cleanly;
        for (int attempt = 0; attempt < 4; ++attempt) {
            try {
                manager_.attr("__exit__")(py::none(), py::none(), py::none());
                break;
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_KeyboardInterrupt)) {
                    left = Left::interrupted;
                    error_.emplace(std::move(e));
                    continue;
                }
                if (left == Left::cleanly) {
                    left = Left::failed;
                    error_.emplace(std::move(e));
                }
                break;
            }
            VORN_PASS_FORCED_UNWIND
            catch (...) {
                break;
            }
        }
        return left;
    }

    py::object manager_;
    py::object value_;
    bool open_ = true;
    std::optional<py::error_already_set> error_;
};

}  // namespace vorn
