// VornLogger: the client of the Vorn events web service.
//
// One instance per generate call: it checks the user's key, opens a job,
// uploads the files and the record of every logged step from a thread pool
// and ends the job when the run logger finishes (or, after a call that
// aborted, once at interpreter exit).
//
// Reporting must never cost the user a run: once the instance exists, nothing
// raises out of `log`, `wait_for_completion` or `finish` but an interrupt.
// The failure rules, each in one place below:
//  - `refusal`: an answer outside 2xx that is not retried (401, 403, 404, a
//    500 on a POST). Warned about once; the client stops sending (queued
//    tasks are dropped, a running task stops before its next request, later
//    steps are counted as not delivered); the refusing step's record is
//    still posted once, with null keys for its files; then the job is ended
//    as failed, and nothing follows the job end.
//  - `exception`: no usable answer (no connection, a connection reset, a
//    timeout, a garbage answer, a status of the retry list still given after
//    the last retry, a Retry-After beyond the request deadline). Costs only
//    the file's key or the record concerned, warned about once per kind; the
//    job stays open.
//  - `judge_step`, the one give-up rule: after GIVE_UP_STEPS steps in a row,
//    in step order, none of whose requests got any answer, while the client's
//    requests have gone without any answer for REQUEST_DEADLINE seconds
//    (counted from the first request sent after the last answer), the
//    service looks gone; the client stops sending and ends the job as failed.
//    A step that got an answer (its record accepted, above all) never counts.
//  - `end_job`, the one place that ends the job: one attempt per job, made
//    by whoever comes first; anyone else waits for it before closing the
//    client, and a job end that fails is warned about once.
//  - `report_records`, the one place that counts: records the service did
//    not accept, and apart from them records still under way when the
//    client stopped ("unconfirmed").
// Every request has a total deadline, retries, back-off, an advised
// Retry-After and redirects included, and only goes to https:// addresses.
// An interrupt (Ctrl-C) or interpreter exit stops every wait at once, and so
// does Ctrl-C after the script's end for a wait of a call's thread (see
// `vorn::wait_in_slices`).
//
// The module-level names (atexit, requests, Retry, the constants, BASE_URL,
// REQUEST_TIMEOUT, ...) are looked up on the module each time they are used,
// as a Python module's globals would be, so they can be rebound at run time.
#include "vorn_kt/support.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Steps in a row without any answer after which the client gives up on the
// service.
constexpr int GIVE_UP_STEPS = 3;
// The least time, in seconds, that the one job-end attempt at interpreter
// exit gets, whatever EXIT_DEADLINE says.
constexpr double END_ATTEMPT_FLOOR = 1.0;
// The defaults of the module settings of seconds, also used in place of a
// value that is no usable number.
constexpr double DEFAULT_REQUEST_TIMEOUT = 30.0;
constexpr double DEFAULT_REQUEST_DEADLINE = 60.0;
constexpr double DEFAULT_COMPLETION_TIMEOUT = 300.0;
constexpr double DEFAULT_EXIT_DEADLINE = 3.0;
// Longest wait, once the client has stopped, for requests already on their
// way, so that the job end is the last thing the service hears.
constexpr double LANDING_TIME = 2.0;
// Longest wait at interpreter exit for constructors on daemon threads to
// return once they are released.
constexpr double LEAVING_TIME = 2.0;

// The module's import name, set when it loads (a plain string: no Python
// object may live in static storage).
std::string &module_name() {
    static std::string name = "vorn_kt.utils.eventpost";
    return name;
}

py::module_ module() { return vorn::imp(module_name().c_str()); }

py::object global(const char *name) { return module().attr(name); }

py::object url(py::handle self, const char *path) {
    return py::object(self.attr("base_url")) + py::str(path);
}

bool ok(py::handle response) { return vorn::truthy(response.attr("ok")); }

bool flag(py::handle self, const char *name) { return vorn::truthy(self.attr(name)); }

double seconds(py::handle value) { return value.cast<double>(); }

double now() { return vorn::imp("time").attr("monotonic")().cast<double>(); }

// `span` seconds as the time-out of one wait: never negative, and never
// longer than the longest wait that Python's threading takes (a longer one
// fails with OverflowError).
double wait_span(double span) {
    double longest = vorn::imp("threading").attr("TIMEOUT_MAX").cast<double>() / 2;
    return std::isnan(span) ? 0.0 : std::clamp(span, 0.0, longest);
}

void add_to(py::handle self, const char *counter, int amount = 1) {
    self.attr(counter) = py::int_(py::object(self.attr(counter)) + py::int_(amount));
}

// `prefix` followed by the response as text ("<Response [403]>").
py::str refused_text(const char *prefix, py::handle response) {
    return py::str(py::str(prefix) + py::str(response));
}

// `prefix` followed by the exception's class and text.
py::str failure(const char *prefix, const py::error_already_set &error) {
    return py::str(prefix + vorn::error_text(error));
}

// An interrupt (KeyboardInterrupt, SystemExit) rather than an error.
bool is_interrupt(const py::error_already_set &error) { return !error.matches(PyExc_Exception); }

bool is_https(py::handle address) {
    if (!py::isinstance<py::str>(address)) return false;
    py::object scheme = vorn::from("urllib.parse", "urlsplit")(address).attr("scheme");
    return vorn::str(scheme.attr("lower")()) == "https";
}

// Whether this thread is running an upload task (on a pool worker, or on
// the caller's thread when the pool takes no more tasks).
bool in_task() { return vorn::truthy(vorn::attr_or(global("_task"), "active", py::bool_(false))); }

void warn(const py::str &message) {
    vorn::warn("Vorn events service: " + vorn::str(message));
}

// The shortest API key that is masked in messages: a shorter one would
// garble ordinary words and hide nothing of worth.
constexpr size_t MASKED_KEY_LENGTH = 8;

// `text` with every occurrence of the client's API key replaced by "***":
// the key never travels in a message the client sends or prints (an error
// text may quote it). Anything but a string is returned as it is.
py::object masked(py::handle self, py::object text) {
    if (!py::isinstance<py::str>(text)) return text;
    py::object session = vorn::attr_or(self, "session", py::none());
    if (session.is_none()) return text;
    py::object key = session.attr("headers").attr("get")("x-api-key");
    if (!py::isinstance<py::str>(key) || py::len(key) < MASKED_KEY_LENGTH) return text;
    return text.attr("replace")(key, "***");
}

// One warning per kind of failure and client.
void warn_once(py::handle self, const char *kind, const py::str &message) {
    py::set warned = self.attr("_warned");
    if (warned.contains(kind)) return;
    warned.add(py::str(kind));
    warn(py::str(masked(self, message)));
}

// Whether `client` was made in another process, of which this one is a
// forked copy: it acts only in the process that made it, so a child's exit
// sends no job end for it and waits for none of its uploads.
bool foreign(py::handle client) {
    return !py::object(client.attr("_pid")).equal(vorn::imp("os").attr("getpid")());
}

// A method of the client called in a forked child (see `foreign`): it does
// nothing there, and says so once.
bool refused_in_child(py::handle self) {
    if (!foreign(self)) return false;
    warn_once(self, "forked",
              py::str(vorn::fmt("this client belongs to process {}: process {} (a forked "
                                "child) sends nothing through it.",
                                self.attr("_pid"), vorn::imp("os").attr("getpid")())));
    return true;
}

bool halted(py::handle self) { return vorn::truthy(self.attr("_halt").attr("is_set")()); }

[[noreturn]] void raise_stopped() {
    vorn::raise(global("_Stopped"), "the events client has stopped sending");
}

// From now on no task sends anything: queued tasks are dropped and callers
// waiting for the answer of a task's request are released (the request
// itself ends on its helper thread). `everything` also releases a job end
// under way (interrupt, interpreter exit), but for one that the exit hooks
// make, which only their own thread releases: a call interrupted on another
// thread while they run must not let the process end before the job end
// has gone out (the hooks wait for it within their window).
void halt(py::handle self, bool everything = false) {
    if (everything && flag(self, "_at_exit") &&
        !py::object(self.attr("_exit_hook_thread")).equal(vorn::imp("threading").attr("get_ident")()))
        everything = false;
    if (everything) self.attr("_interrupted") = true;
    self.attr("_halt").attr("set")();
    // The queued tasks are cancelled here, not by the pool's shutdown: the
    // pool's workers skip a future cancelled this way and tell whoever waits
    // for it, while one that the pool cancels itself would keep its waiters
    // waiting until their time-out.
    for (py::handle future : vorn::builtins().attr("list")(self.attr("futures")))
        future.attr("cancel")();
    self.attr("thread_pool").attr("shutdown")("wait"_a = false);
    py::dict in_flight = self.attr("_in_flight");
    for (py::handle item : vorn::builtins().attr("list")(in_flight.attr("items")())) {
        py::tuple request = py::reinterpret_borrow<py::tuple>(item[py::int_(1)]);
        if (everything || !vorn::truthy(request[1])) item[py::int_(0)].attr("set")();
    }
}

// Gives the task requests already on their way a moment to arrive.
void let_in_flight_land(py::handle self) {
    double until = now() + LANDING_TIME;
    py::dict in_flight = self.attr("_in_flight");
    for (py::handle item : vorn::builtins().attr("list")(in_flight.attr("items")())) {
        py::tuple request = py::reinterpret_borrow<py::tuple>(item[py::int_(1)]);
        if (vorn::truthy(request[1])) continue;  // a job end
        py::object finished = request[0];
        while (!flag(self, "_interrupted") && !vorn::truthy(finished.attr("is_set")())) {
            double left = until - now();
            if (left <= 0) return;
            finished.attr("wait")(std::min(left, 0.05));
            vorn::stop_point();
        }
    }
}

// The client stops sending for `message` (a refusal, or a service that looks
// gone): the first to call wins and owns the job end, which says why it
// failed. False when the client had stopped already.
bool stop_sending(py::handle self, const py::str &message) {
    if (halted(self) || flag(self, "_closed")) return false;
    self.attr("_failure") = message;
    self.attr("_end_owner") = vorn::imp("threading").attr("get_ident")();
    halt(self);
    return true;
}

// A job start still under way when the client was stopped at interpreter
// exit: no job is known that could be ended.
const char *const STOPPED_BEFORE_START =
    "the job start had not completed when the interpreter exited, so no job could be ended. "
    "The run goes on without the events service.";

const char *const WITHOUT_SERVICE =
    ". The job is ended as failed; the run goes on without the events service.";

// The refusal path: the service refused a request of this task. The task
// posts its step's record once more (unless the record was what was
// refused) and ends the job (see `log_thread`).
void refusal(py::handle self, const char *kind, const py::str &message) {
    if (!stop_sending(self, message)) return;  // stopped already: nothing to add
    warn_once(self, kind, py::str(message + py::str(WITHOUT_SERVICE)));
    global("_task").attr("refused") = true;
}

const char *const WITHOUT_KEY = ". The file is recorded without its key.";
const char *const NOT_DELIVERED = ". The step's record is not delivered.";

// The exception path: no usable answer to a request of this task. Warned
// about once per kind; it costs the file's key or the record, nothing more.
void exception(py::handle self, const char *kind, const py::str &message, const char *outcome) {
    if (halted(self)) return;
    warn_once(self, kind, py::str(message + py::str(outcome)));
    global("_task").attr("failure") = message;
}

// A request of an upload task that raised `error` (an interrupt is the
// caller's to pass on): a stopped client stays quiet, anything else takes
// the exception path.
void task_error(py::handle self, const char *kind, const char *prefix,
                const py::error_already_set &error, const char *outcome) {
    if (error.matches(global("_Stopped"))) return;
    exception(self, kind, failure(prefix, error), outcome);
}

// Whether `error` means that the service answered (a status of the retry
// list still given after the last retry, or a Retry-After beyond the
// deadline): such a service is alive.
bool answered_error(const py::error_already_set &error) {
    return error.matches(global("requests").attr("exceptions").attr("RetryError"));
}

// Any answer, from the service or the upload host, shows that the service
// is alive: it counts for this thread's task and stops the client's clock of
// silence.
void note_answer(py::handle self) {
    global("_task").attr("answered") = true;
    self.attr("_asked_since") = py::none();
}

// The clock of silence starts at the first request sent after the last
// answer: time in which the client asked nothing is no silence of the
// service.
void note_asked(py::handle self) {
    if (self.attr("_asked_since").is_none()) self.attr("_asked_since") = py::float_(now());
}

// How long the service has left the client's requests unanswered: since the
// first request sent after its last answer (0 when none is waiting).
double silence(py::handle self) {
    py::object since = self.attr("_asked_since");
    return since.is_none() ? 0.0 : now() - seconds(since);
}

// A setting's value as a number of seconds: none where it is not a real
// number (a bool is not one); an int too large for a float is infinite.
std::optional<double> real_seconds(py::handle value) {
    py::object real = vorn::imp("numbers").attr("Real");
    if (!vorn::builtins().attr("isinstance")(value, real).cast<bool>() ||
        py::isinstance<py::bool_>(value))
        return std::nullopt;
    try {
        return vorn::builtins().attr("float")(value).cast<double>();
    } catch (py::error_already_set &error) {
        if (is_interrupt(error)) throw;
        return value > py::int_(0) ? INFINITY : -INFINITY;
    }
}

// The default of setting `name`, in place of its `value`, which is not
// `takes`: warned about once per setting and value, naming the setting, so
// that a setting that is no usable number never costs a run (nor fails it in
// a library's words).
double instead_of(const char *name, py::handle value, const char *takes, double fallback) {
    // a value that cannot be printed (an int beyond Python's digit limit)
    // is named by its type
    py::str shown;
    try {
        shown = py::str(vorn::builtins().attr("repr")(value));
    } catch (py::error_already_set &error) {
        if (is_interrupt(error)) throw;
        shown = py::str(vorn::fmt("a value of type {} that cannot be printed",
                                  py::type::of(value).attr("__name__")));
    }
    py::set warned = global("_settings_warned");
    py::tuple seen = py::make_tuple(name, shown);
    if (!warned.contains(seen)) {
        warned.add(seen);
        warn(py::str(vorn::fmt("{} is {}, not {}: {:g} s are used instead.", name, shown, takes,
                               py::float_(fallback))));
    }
    return fallback;
}

// EXIT_DEADLINE as a number of seconds: any finite number (0 or below still
// gives the job end its attempt, see END_ATTEMPT_FLOOR).
double exit_deadline() {
    py::object value = global("EXIT_DEADLINE");
    std::optional<double> d = real_seconds(value);
    if (d && std::isfinite(*d)) return *d;
    return instead_of("EXIT_DEADLINE", value, "a finite number of seconds", DEFAULT_EXIT_DEADLINE);
}

// REQUEST_DEADLINE as a number of seconds: above 0; None or an infinite
// number means no total limit.
double request_deadline() {
    py::object value = global("REQUEST_DEADLINE");
    if (value.is_none()) return INFINITY;
    std::optional<double> d = real_seconds(value);
    if (d && *d > 0) return *d;
    return instead_of("REQUEST_DEADLINE", value, "a number of seconds above 0, or None",
                      DEFAULT_REQUEST_DEADLINE);
}

// COMPLETION_TIMEOUT as the time-out of a wait for the uploads: a number (0
// or below: no wait); None means no limit.
py::object completion_timeout() {
    py::object value = global("COMPLETION_TIMEOUT");
    if (value.is_none()) return value;
    std::optional<double> d = real_seconds(value);
    if (d && !std::isnan(*d)) return py::float_(wait_span(*d));
    return py::float_(instead_of("COMPLETION_TIMEOUT", value, "a number of seconds, or None",
                                 DEFAULT_COMPLETION_TIMEOUT));
}

// One time-out of REQUEST_TIMEOUT (see `attempt_timeout`): None, or a number
// above 0.
std::optional<py::object> usable_timeout(py::handle value, double longest, double least) {
    if (value.is_none()) return py::object(py::float_(longest));
    std::optional<double> timeout = real_seconds(value);
    if (!timeout || !(*timeout > 0)) return std::nullopt;
    if (*timeout < least) return py::object(py::float_(least));
    return *timeout > longest ? py::object(py::float_(longest))
                              : py::reinterpret_borrow<py::object>(value);
}

// REQUEST_TIMEOUT as the time-out of each connection attempt and each read of
// a request that may take `deadline` seconds in all: a number above 0, or a
// (connect, read) pair of them, as requests takes it. None (no limit) or a
// longer time, infinite or beyond what a socket takes, means no shorter
// limit than the deadline. `least`: the shortest time-out a number gives.
py::object attempt_timeout(double deadline, double least = -INFINITY) {
    py::object value = global("REQUEST_TIMEOUT");
    double longest = std::max(wait_span(deadline), 0.001);
    if (py::isinstance<py::tuple>(value) && py::len(value) == 2) {
        std::optional<py::object> connect = usable_timeout(value[py::int_(0)], longest, least);
        std::optional<py::object> read = usable_timeout(value[py::int_(1)], longest, least);
        if (connect && read) return py::make_tuple(*connect, *read);
    } else if (std::optional<py::object> timeout = usable_timeout(value, longest, least)) {
        return *timeout;
    }
    double fallback = instead_of("REQUEST_TIMEOUT", value,
                                 "a number of seconds above 0, a (connect, read) pair of them, or "
                                 "None",
                                 DEFAULT_REQUEST_TIMEOUT);
    return py::float_(std::max(std::min(fallback, longest), least));
}

// What a request of the client is: a request of an upload task (stopped with
// the client), the last record of a refusing step (sent once, without
// retries, after the client stopped) or a job end; the last two are released
// only by an interrupt or interpreter exit.
enum class Kind { task, last_record, job_end };

// Starts one request of the session on a helper thread; `await_request`
// waits for it at most REQUEST_DEADLINE seconds (for the job end at
// interpreter exit: until the exit window of the client closes, at most
// EXIT_DEADLINE seconds), retries, back-off and redirects included
// (REQUEST_TIMEOUT bounds each connection attempt and each read, which a
// service that trickles its answer would otherwise reset byte by byte). An
// answer that comes too late is cut off: its connection is shut down. Once
// the client has stopped, a task's request is not sent and a task waiting
// for its answer is released at once; the last record of a refusing step and
// a job end (see `Kind`) are released only by an interrupt or interpreter
// exit. A released or timed-out request makes no further attempt and follows
// no redirect.
//
// The helper thread runs Python code only (`_run_request`): it may still be
// waiting for an answer when the interpreter finalises, and a thread that
// wakes up then is ended on the spot, which C++ frames on its stack would
// not survive.
//
// Nothing the response reaches refers back to it (its request holds the
// response hook, which keeps only the socket): the response is freed as soon
// as its reader drops it.
//
// The request under way is a dict: "finished" (set when the request is
// over), "wake" (set when its caller may go on), "outcome" ("response" or
// "error"), "connection" (its socket, once the answer has begun), "address",
// "deadline" (its time limit in seconds), "start" and "until" (when it began
// and when its time is up, as times of the monotonic clock).
py::dict start_request(py::handle self, const char *method, py::object address, py::dict kwargs,
                       Kind kind = Kind::task) {
    const bool ending = kind == Kind::job_end, spared = kind != Kind::task;
    if (flag(self, "_closed"))
        vorn::raise(PyExc_RuntimeError, "the events client has finished: no request is sent");
    if (!spared && halted(self)) raise_stopped();
    py::module_ m = module();
    double start = now();
    double deadline = request_deadline();
    double until = start + deadline;
    kwargs["timeout"] = attempt_timeout(deadline);
    if (ending && flag(self, "_at_exit")) {
        // within the exit window, but never too short for the attempt to go
        // out (where no thread can be started any more, the request runs on
        // the caller's thread and only its timeout bounds it)
        deadline = std::max(std::min(deadline, exit_deadline()), END_ATTEMPT_FLOOR);
        until = std::max(std::min(start + deadline, seconds(self.attr("_exit_until"))),
                         start + END_ATTEMPT_FLOOR);
        kwargs["timeout"] = attempt_timeout(until - start, 0.001);
    }
    py::dict connection;
    kwargs["hooks"] = py::dict(
        "response"_a = vorn::imp("functools").attr("partial")(m.attr("_remember_connection"),
                                                               connection));
    py::object threading = vorn::imp("threading");
    py::dict request;
    request["finished"] = threading.attr("Event")();
    request["wake"] = threading.attr("Event")();
    request["outcome"] = py::dict();
    request["connection"] = connection;
    request["address"] = address;
    request["deadline"] = py::float_(deadline);
    request["start"] = py::float_(start);
    request["until"] = py::float_(until);
    py::object wake = request["wake"];
    py::dict in_flight = self.attr("_in_flight");  // until the request is over
    py::object work = vorn::imp("functools").attr("partial")(
        m.attr("_run_request"), self.attr("session"), py::str(method), address, kwargs,
        spared ? py::none() : py::object(self.attr("_halt")), request, in_flight,
        py::bool_(kind == Kind::last_record));

    in_flight[wake] = py::make_tuple(request["finished"], spared);
    if (!spared && halted(self)) {
        in_flight.attr("pop")(wake, py::none());
        raise_stopped();
    }
    note_asked(self);
    if (kind != Kind::job_end) global("_task").attr("sent") = true;
    try {
        threading.attr("Thread")("target"_a = m.attr("_helper"), "args"_a = py::make_tuple(work),
                                 "daemon"_a = true)
            .attr("start")();
    } catch (py::error_already_set &error) {
        // no new thread at interpreter shut-down: the request runs here
        if (!error.matches(PyExc_RuntimeError)) {
            in_flight.attr("pop")(wake, py::none());
            throw;
        }
        work();
    }
    return request;
}

// `limit`: a time of the monotonic clock before the request's own deadline
// at which its waiter gives up on it all the same (at interpreter exit, the
// close of the exit window).
py::object await_request(py::dict request, double limit = INFINITY) {
    py::object finished = request["finished"], wake = request["wake"];
    const double until = std::min(seconds(request["until"]), limit);
    const double waited = until - seconds(request["start"]);
    vorn::wait_in_slices(wait_span(until - now()),
                         [&](double slice) { return vorn::truthy(wake.attr("wait")(slice)); });

    if (!vorn::truthy(finished.attr("is_set")())) {
        py::dict connection = request["connection"];
        if (connection.contains("socket")) {
            try {
                py::object socket = vorn::imp("socket");
                socket.attr("socket").attr("shutdown")(connection["socket"], socket.attr("SHUT_RDWR"));
            } catch (py::error_already_set &) {
            }
        }
        const bool released = vorn::truthy(wake.attr("is_set")());
        wake.attr("set")();  // no further attempt: nobody waits for its answer
        if (released) raise_stopped();
        py::object timeout = global("requests").attr("exceptions").attr("Timeout");
        PyErr_SetObject(timeout.ptr(),
                        py::str(vorn::fmt("no complete answer from {} within {:g} s",
                                          request["address"], py::float_(waited)))
                            .ptr());
        throw py::error_already_set();
    }
    py::dict outcome = request["outcome"];
    if (outcome.contains("error")) {
        py::object exc = outcome["error"];
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
    return outcome["response"];
}

// Runs one request of the session and waits for its answer (see
// `start_request`). An answer (or the retry error of a service that kept
// answering with a status of the retry list) tells the give-up rule that the
// service is alive.
py::object send(py::handle self, const char *method, py::object address, py::dict kwargs) {
    try {
        py::object response = await_request(start_request(self, method, address, kwargs));
        note_answer(self);
        return response;
    } catch (py::error_already_set &error) {
        if (answered_error(error)) note_answer(self);
        throw;
    }
}

// The pause of the retry policy between two attempts of one request, kept
// within the request's deadline: a Retry-After that asks for more time than
// is left fails the request at once, naming the status the service gave; a
// back-off ends at the deadline, and a request that was released (its
// client has stopped, or its caller no longer waits) or that is sent once
// only makes no further attempt. Outside a request of the client it pauses
// as urllib3 does.
void bounded_sleep(py::object self, py::object response) {
    py::object context = global("_request");
    py::object until = vorn::attr_or(context, "until", py::none());
    py::object stop = vorn::attr_or(context, "stop", py::none());
    if (vorn::truthy(vorn::attr_or(context, "once", py::bool_(false)))) raise_stopped();
    double pause = 0;
    bool advised = false;
    if (vorn::truthy(self.attr("respect_retry_after_header")) && !response.is_none()) {
        py::object after = self.attr("get_retry_after")(response);
        if (!after.is_none() && vorn::truthy(after)) {
            pause = seconds(after);
            advised = true;
        }
    }
    if (!advised) pause = seconds(self.attr("get_backoff_time")());
    py::object time = vorn::imp("time");
    if (until.is_none()) {
        if (pause > 0) time.attr("sleep")(pause);
        return;
    }
    double left = seconds(until) - now();
    if (advised && pause > left) {
        py::object exceptions = vorn::imp("urllib3.exceptions");
        py::object reason = exceptions.attr("ResponseError")(vorn::fmt(
            "the service answered {} and asked to be tried again in {:g} s, after the request "
            "deadline ({:.3g} s left)",
            response.attr("status"), py::float_(pause), py::float_(std::max(left, 0.0))));
        py::list history = vorn::builtins().attr("list")(self.attr("history"));
        py::object address = py::len(history) ? py::object(history[py::len(history) - 1].attr("url"))
                                              : py::object(py::none());
        py::object error = exceptions.attr("MaxRetryError")(
            vorn::attr_or(response, "_pool", py::none()), address, reason);
        PyErr_SetObject(exceptions.attr("MaxRetryError").ptr(), error.ptr());
        throw py::error_already_set();
    }
    if (pause > 0) {
        double span = std::min(pause, std::max(left, 0.0));
        if (stop.is_none())
            time.attr("sleep")(span);
        else
            stop.attr("wait")(wait_span(span));
    }
    if (!stop.is_none() && vorn::truthy(stop.attr("is_set")())) raise_stopped();
    if (now() >= seconds(until)) {
        PyErr_SetObject(global("requests").attr("exceptions").attr("Timeout").ptr(),
                        py::str("no complete answer within the request deadline").ptr());
        throw py::error_already_set();
    }
    // the next attempt begins: whether it reaches the service is not known
    py::object request = vorn::attr_or(context, "request", py::none());
    if (!request.is_none()) request["unreached"] = false;
}

// A failed attempt of a request of the client, then the retry policy's own
// bookkeeping: the request notes whether this attempt could not even connect
// (a record post that never reached the service is not delivered, though it
// was still under way when the client stopped).
py::object note_attempt(py::handle base, py::object self, py::args args, py::kwargs kwargs) {
    py::object request = vorn::attr_or(global("_request"), "request", py::none());
    if (!request.is_none()) {
        auto given = [&](const char *name, size_t position) -> py::object {
            if (kwargs.contains(name)) return kwargs[name];
            return args.size() > position ? py::object(args[position]) : py::object(py::none());
        };
        py::object response = given("response", 2), error = given("error", 3);
        py::object connection_error = vorn::attr_or(self, "_is_connection_error", py::none());
        request["unreached"] = py::bool_(
            response.is_none() && !error.is_none() &&
            (connection_error.is_none()
                 ? py::isinstance(error, vorn::from("urllib3.exceptions", "ConnectTimeoutError"))
                 : vorn::truthy(connection_error(error))));
    }
    return base.attr("increment")(self, *args, **kwargs);
}

// The retry policy `retry` with its pauses kept within each request's
// deadline (an instance of a subclass of its own class, made once per class).
py::object within_deadline(py::object retry) {
    py::module_ m = module();
    py::object base = py::type::of(retry);
    py::dict made = m.attr("_deadline_retry");
    if (!made.contains(base)) {
        py::dict ns;
        ns["__module__"] = m.attr("__name__");
        py::object cls =
            vorn::builtins().attr("type")(py::str("DeadlineRetry"), py::make_tuple(base), ns);
        vorn::def_method(cls, "sleep", &bounded_sleep, py::arg("response") = py::none());
        vorn::def_method(cls, "increment", [base](py::object self, py::args args, py::kwargs kwargs) {
            return note_attempt(base, self, args, kwargs);
        });
        made[base] = cls;
    }
    retry.attr("__class__") = made[base];
    return retry;
}

py::object post(py::handle self, const char *path, py::object body) {
    return send(self, "POST", url(self, path), py::dict("json"_a = body));
}

// requests keeps custom headers across redirects and strips only
// "Authorization" when a redirect leaves the host; the API key gets the same
// treatment. A redirect to anything but https:// is refused, and so is any
// redirect once the request is released. Installed on the session instance as
// its `rebuild_auth`.
py::object redirect_guard(py::handle session) {
    py::object session_ref = vorn::weak(session);
    return vorn::function(
        "rebuild_auth",
        [session_ref](py::object prepared_request, py::object response) {
            py::object session = session_ref();
            if (session.is_none()) return;
            py::object stop = vorn::attr_or(global("_request"), "stop", py::none());
            if (!stop.is_none() && vorn::truthy(stop.attr("is_set")())) raise_stopped();
            py::object target = prepared_request.attr("url");
            if (!is_https(target)) {
                PyErr_SetObject(global("_InsecureAddress").ptr(),
                                py::str(vorn::fmt("refused to follow a redirect to {}: only https:// "
                                                  "addresses are used",
                                                  target))
                                    .ptr());
                throw py::error_already_set();
            }
            py::type::of(session).attr("rebuild_auth")(session, prepared_request, response);
            py::object headers = prepared_request.attr("headers");
            if (headers.contains("x-api-key") &&
                vorn::truthy(session.attr("should_strip_auth")(response.attr("request").attr("url"),
                                                               target))) {
                headers.attr("pop")("x-api-key", py::none());
            }
        },
        py::arg("prepared_request"), py::arg("response"));
}

// Closes the idle connections of every pool of the session's adapters now:
// closing a session only forgets its pools, whose sockets stay open until
// the collector frees them. A connection still under way is closed when it
// is handed back to its closed pool.
void close_pools(py::handle session) {
    for (py::handle adapter : vorn::builtins().attr("list")(session.attr("adapters").attr("values")())) {
        py::list managers;
        py::object pools = vorn::attr_or(adapter, "poolmanager", py::none());
        if (!pools.is_none()) managers.append(pools);
        py::object proxies = vorn::attr_or(adapter, "proxy_manager", py::dict());
        for (py::handle manager : vorn::builtins().attr("list")(proxies.attr("values")()))
            managers.append(manager);
        for (py::handle manager : managers) {
            py::object container = vorn::attr_or(manager, "pools", py::none());
            if (container.is_none() || !py::hasattr(container, "keys")) continue;
            for (py::handle key : vorn::builtins().attr("list")(container.attr("keys")())) {
                py::object pool = container.attr("get")(key);
                if (!pool.is_none()) pool.attr("close")();
            }
        }
    }
}

// Stops all traffic, unregisters the exit hook and closes the session for
// good (requests has no adapter left, so not even a redirect or retry of a
// request still under way goes out) and its connections. A closed client
// keeps no task or answer.
void close(py::object self) {
    if (flag(self, "_closed")) return;
    self.attr("_closed") = true;
    global("_open_clients").attr("discard")(self);
    py::object hook = self.attr("_exit_hook");
    if (!hook.is_none()) global("atexit").attr("unregister")(hook);
    self.attr("_exit_hook") = py::none();
    halt(self);
    py::object session = self.attr("session");
    close_pools(session);
    session.attr("close")();
    session.attr("adapters").attr("clear")();
    self.attr("futures").attr("clear")();
}

// The threads that drive `client`: the one that made it (a call's own
// thread) and those that logged, waited or finished on it.
py::list drivers(py::handle client) {
    py::list threads = vorn::builtins().attr("list")(client.attr("_users"));
    threads.append(client.attr("_owner")());
    return threads;
}

// Whether `thread` is a worker of one of the interpreter's thread pools that
// waits for its next task: such a worker lives on until the pools are shut
// down, but drives nothing (one that takes the client up again later does,
// see `note_user`).
bool idle_pool_worker(py::handle thread) {
    py::object pools = vorn::imp("concurrent.futures.thread");
    py::object workers = vorn::attr_or(pools, "_threads_queues", py::none());
    if (workers.is_none() || !vorn::truthy(workers.attr("__contains__")(thread))) return false;
    py::object frame =
        vorn::imp("sys").attr("_current_frames")().attr("get")(thread.attr("ident"));
    py::object idle = vorn::attr_or(vorn::attr_or(pools, "_worker", py::none()), "__code__",
                                    py::none());
    return !frame.is_none() && !idle.is_none() && py::object(frame.attr("f_code")).is(idle);
}

// Whether `client` is kept at exit: a call that has not aborted, or the
// script, still drives it on a thread that the interpreter waits for anyway
// (an idle pool worker drives nothing).
bool call_goes_on(py::handle client) {
    if (flag(client, "_aborted")) return false;
    for (py::handle thread : drivers(client))
        if (vorn::waited_for_at_exit(thread) && !idle_pool_worker(thread)) return true;
    return false;
}

// The exit window of `clients`: the tasks of an open job get at most
// EXIT_DEADLINE seconds to finish, those of a failed job none; then every
// wait of the clients is released, so that no thread keeps the process from
// exiting. A client that a thread the interpreter waits for has started to
// drive in the meantime is kept (see `call_goes_on`).
void exit_window(py::list clients) {
    if (py::len(clients) == 0) return;
    try {
        double until = now() + std::max(exit_deadline(), 0.0);
        for (py::handle client : clients) {
            if (halted(client)) continue;
            double left = until - now();
            if (left <= 0) break;
            global("concurrent").attr("futures").attr("wait")(
                vorn::builtins().attr("list")(client.attr("futures")), "timeout"_a = wait_span(left));
        }
    } catch (py::error_already_set &) {
        for (py::handle client : clients) halt(client, true);
        throw;
    }
    for (py::handle client : clients) {
        if (call_goes_on(client)) continue;
        // stopped only by the end of the script: a thread the interpreter
        // waits for may still take it up (see `note_user`)
        client.attr("_stopped_at_exit") =
            !halted(client) && !flag(client, "_closed") && !flag(client, "_aborted");
        halt(client, true);
    }
}

// Before the interpreter joins the pools' threads at exit: the exit window of
// the open clients. A client whose call runs on in a thread that the
// interpreter waits for anyway is left to that call, which keeps sending and
// finishes it; so is a client that the script drives on such a thread (see
// `call_goes_on`, and `note_user` for one that such a thread takes up only
// later).
//
// A constructor still under way on a thread the interpreter does not wait
// for (a daemon thread) is released as well, and given a moment to return:
// a thread that wakes up once the interpreter finalises is ended on the
// spot, and the C++ frames of a constructor would not survive that.
void stop_at_exit() {
    py::module_ m = module();
    m.attr("_exiting") = true;
    py::object me = vorn::imp("threading").attr("get_ident")();
    m.attr("_exit_thread") = me;
    py::list clients, leaving;
    for (py::handle client : vorn::builtins().attr("list")(global("_open_clients")))
        if (!foreign(client) && !call_goes_on(client)) clients.append(client);
    for (py::handle item : vorn::builtins().attr("list")(global("_constructing").attr("items")())) {
        py::object ident = item[py::int_(0)];
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item[py::int_(1)]);
        if (ident.equal(me) || foreign(entry[0]) || call_goes_on(entry[0])) continue;
        if (!clients.contains(entry[0])) clients.append(entry[0]);
        leaving.append(entry[1]);
    }
    exit_window(clients);
    double until = now() + LEAVING_TIME;
    for (py::handle done : leaving) done.attr("wait")(wait_span(until - now()));
}

// Notes the thread that drives `self` through one of its methods (see
// `call_goes_on`). A client stopped only by the end of the script, which a
// thread that the interpreter waits for takes up afterwards (a logger handed
// to it), sends again: its steps go to threads of its own.
void note_user(py::handle self) {
    if (in_task()) return;  // (an upload task ending the job)
    py::object thread = vorn::imp("threading").attr("current_thread")();
    self.attr("_users").attr("add")(thread);
    if (!flag(self, "_stopped_at_exit") || flag(self, "_closed") ||
        vorn::truthy(thread.attr("daemon")) ||
        py::object(global("_exit_thread")).equal(vorn::imp("threading").attr("get_ident")()))
        return;
    self.attr("_stopped_at_exit") = false;
    self.attr("_interrupted") = false;
    self.attr("_halt").attr("clear")();
}

// Notes the constructor under way on this thread (see `stop_at_exit`) for
// as long as it runs.
class Constructing {
  public:
    explicit Constructing(py::handle client)
        : ident_(vorn::imp("threading").attr("get_ident")()),
          done_(vorn::imp("threading").attr("Event")()) {
        global("_constructing")[ident_] = py::make_tuple(client, done_);
    }
    ~Constructing() {
        if (!PyGILState_Check()) {  // a thread ended at interpreter shut-down: no Python
            ident_.release();
            done_.release();
            return;
        }
        try {
            global("_constructing").attr("pop")(ident_, py::none());
            done_.attr("set")();
        } catch (py::error_already_set &) {
        }
    }
    Constructing(const Constructing &) = delete;
    Constructing &operator=(const Constructing &) = delete;

  private:
    py::object ident_, done_;
};

// Called by a call of this thread that aborted, with the number of clients
// made before it began and the call's error as text ("RuntimeError: ..."):
// the clients it opened (those made on this thread since then) will not be
// finished by it and are left to the exit hook; their jobs are ended as
// failed, with that text. A client the script drives itself, made before the
// call or on another thread, stays the script's. Where the script has ended
// already, the call's clients get their exit window now, as they would have
// had at the end of the script.
void call_aborted(py::object made_before, py::object message) {
    py::object me = vorn::imp("threading").attr("current_thread")();
    py::list clients;
    for (py::handle client : vorn::builtins().attr("list")(global("_open_clients"))) {
        if (flag(client, "_closed") || foreign(client) || !client.attr("_owner")().is(me) ||
            py::int_(client.attr("_serial")) < made_before)
            continue;
        client.attr("_aborted") = true;
        client.attr("_abort_message") = message;
        // (one that the exit hooks have taken on gets its window there)
        if (!flag(client, "_at_exit")) clients.append(client);
    }
    // (the exit step of this module may not have run: it was loaded only
    // after the script had ended)
    if (vorn::truthy(global("_exiting")) ||
        !vorn::truthy(vorn::imp("threading").attr("main_thread")().attr("is_alive")()))
        exit_window(clients);
}

void init(py::object self, py::object vorn_api_key, py::object config) {
    py::module_ m = module();
    self.attr("base_url") = m.attr("BASE_URL");
    self.attr("job_id") = py::none();
    self.attr("thread_pool") = m.attr("concurrent").attr("futures").attr("ThreadPoolExecutor")(
        "max_workers"_a = m.attr("MAX_THREADS"));
    self.attr("futures") = py::list();
    self.attr("session") = self.attr("create_request_session")(vorn_api_key);
    py::object threading = vorn::imp("threading");
    self.attr("_halt") = threading.attr("Event")();  // set once nothing more is sent
    self.attr("_in_flight") = py::dict();              // requests under way
    self.attr("_interrupted") = false;
    self.attr("_closed") = false;
    self.attr("_end_owner") = py::none();               // the thread that ends the job
    self.attr("_end_done") = threading.attr("Event")();  // set once the job end is over
    self.attr("_at_exit") = false;             // finished by its exit hook
    self.attr("_exit_until") = py::none();     // when the exit window closes
    self.attr("_exit_hook_thread") = py::none();  // the thread that runs the exit hooks
    self.attr("_end_request") = py::none();    // the job end, while it is under way
    self.attr("_end_sent") = false;            // whether the job end was sent
    self.attr("_end_lock") = threading.attr("Lock")();  // guards the sending of the job end
    self.attr("_exit_registry") = py::none();  // where its exit hook is registered
    self.attr("_failure") = py::none();  // why the client stopped sending
    self.attr("_warned") = py::set();
    // the give-up rule: whether each step (by its number in logging order)
    // got an answer, until it is judged in order
    self.attr("_steps") = 0;
    self.attr("_answers") = py::dict();
    self.attr("_judged") = 0;      // steps judged so far
    self.attr("_unanswered") = 0;  // steps in a row without an answer
    self.attr("_asked_since") = py::none();  // the first request sent after the last answer
    // the counts of step records
    self.attr("_records") = 0;    // logged steps with something to send
    self.attr("_delivered") = 0;  // step records the service accepted
    self.attr("_posting") = 0;    // step records sent and not answered yet
    self.attr("_released") = py::list();  // record posts under way when the client stopped
    self.attr("_cut_off") = 0;  // of these, those that reached the service and got no answer
    self.attr("_reported") = py::none();  // the counts last warned about
    self.attr("_exit_hook") = py::none();
    self.attr("_late_pool") = py::none();  // where steps go once the pools refuse work
    self.attr("_start_answered") = false;  // whether the job start got its answer
    self.attr("_aborted") = false;         // whether the call that used it aborted
    self.attr("_abort_message") = py::none();  // that call's error, as text
    // the thread of the call that uses the client, and the threads that drive
    // it through its methods
    self.attr("_owner") = vorn::weak(threading.attr("current_thread")());
    self.attr("_pid") = vorn::imp("os").attr("getpid")();  // the process that made it
    // whether a generate call made it (on its own thread, while it runs)
    py::object engine = vorn::imp("sys").attr("modules").attr("get")("vorn_kt.vision.engine");
    self.attr("_of_call") =
        !engine.is_none() &&
        vorn::truthy(vorn::attr_or(engine, "_calls", py::dict()).attr("__contains__")(
            threading.attr("current_thread")()));
    self.attr("_users") = vorn::imp("weakref").attr("WeakSet")();
    self.attr("_stopped_at_exit") = false; // whether only the end of the script stopped it
    // its number among the clients of the process, from 0 (see `call_aborted`)
    self.attr("_serial") = m.attr("_clients_made");
    m.attr("_clients_made") = py::int_(py::object(m.attr("_clients_made")) + py::int_(1));
    Constructing constructing(self);
    completion_timeout();  // (a setting it cannot use is warned about before any work)

    try {
        py::object response = send(self, "GET", url(self, "/auth/verify-api-key"), py::dict());
        if (!ok(response)) {
            py::object web_app = self.attr("base_url").attr("removesuffix")("api");
            py::str message = py::str(
                py::str("Oops, you don't seem to have a valid Vorn API key. Head over to ") +
                py::str(web_app) + py::str(" to generate one!"));
            vorn::raise(PyExc_ValueError, message.cast<std::string>());
        }

        py::object hook = vorn::imp("functools").attr("partial")(m.attr("_end_at_exit"), self);
        self.attr("_exit_hook") = hook;
        self.attr("_exit_registry") = m.attr("atexit");
        self.attr("_exit_registry").attr("register")(hook);
        m.attr("_open_clients").attr("add")(self);

        py::dict body;
        body["config"] = config;
        response = post(self, "/events/job/start", body);
        self.attr("_start_answered") = true;
        if (!ok(response)) {
            py::str message = refused_text("Failed to start job: ", response);
            warn_once(self, "job start",
                      py::str(message + py::str(". The run goes on without the events service.")));
            self.attr("finish")("error"_a = true, "error_message"_a = message);
            return;
        }
        py::object answer;
        try {
            answer = response.attr("json")();
        } catch (py::error_already_set &error) {
            if (is_interrupt(error)) throw;
        }
        // a job id is echoed in every later request: only a string or an
        // integer will do
        py::object job_id = py::none();
        if (py::isinstance<py::dict>(answer) && answer.contains("job_id")) job_id = answer["job_id"];
        if (!(py::isinstance<py::str>(job_id) ||
              (py::isinstance<py::int_>(job_id) && !py::isinstance<py::bool_>(job_id))))
            vorn::raise(PyExc_ValueError,
                        vorn::fmt("The events service at {} answered the job start with {} and no job "
                                  "id (the answer is not JSON, lacks \"job_id\" or its \"job_id\" is "
                                  "not a string or an integer): {!r}",
                                  self.attr("base_url"), response,
                                  response.attr("text")[vorn::slice_to(200)]));
        self.attr("job_id") = job_id;
    } catch (py::error_already_set &error) {
        // abandoned before any work: nothing is left behind, and no job end
        // goes out for a job that never started
        close(self);
        if (!error.matches(global("_Stopped"))) throw;
        // stopped at interpreter exit before the job started (a call on a
        // daemon thread): a reporting failure like any other
        warn_once(self, "stopped at exit", py::str(STOPPED_BEFORE_START));
    }
    VORN_PASS_FORCED_UNWIND
    catch (...) {
        close(self);
        throw;
    }
}

py::object upload_file(py::object self, py::object iteration_step, py::object file_path,
                       py::object content_type) {
    py::object name = py::str(file_path).attr("rpartition")("/")[py::int_(2)];
    py::object extension = name.attr("rpartition")(".")[py::int_(2)];

    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["step"] = iteration_step;
    body["entity_name"] = name;
    body["content_type"] = content_type + py::str("/") + extension;
    py::object response;
    try {
        response = post(self, "/events/job/upload", body);
    } catch (py::error_already_set &error) {
        if (is_interrupt(error)) throw;
        task_error(self, "upload address", "Failed to get upload URL: ", error, WITHOUT_KEY);
        return py::none();
    }
    if (!ok(response)) {
        refusal(self, "upload address", refused_text("Failed to get upload URL: ", response));
        return py::none();
    }
    py::object answer;
    try {
        answer = response.attr("json")();
    } catch (py::error_already_set &error) {
        if (is_interrupt(error)) throw;
    }
    if (!py::isinstance<py::dict>(answer) || !answer.contains("upload_url") || !answer.contains("key")) {
        exception(self, "upload address",
                  py::str(refused_text("Failed to get upload URL: ", response) +
                          py::str(" without \"upload_url\" and \"key\"")),
                  WITHOUT_KEY);
        return py::none();
    }
    py::object upload_url = answer["upload_url"];
    py::object key = answer["key"];
    response = py::none();  // an answer is not kept once it is read
    answer = py::none();
    if (!is_https(upload_url)) {
        warn_once(self, "insecure address",
                  py::str(vorn::fmt("refused to send a file to the upload address {!r}: only https:// "
                                    "addresses are used",
                                    upload_url) +
                          WITHOUT_KEY));
        return py::none();
    }

    // The key goes only to addresses of the service itself.
    py::dict kwargs;
    if (!vorn::truthy(upload_url.attr("startswith")(self.attr("base_url")))) {
        py::dict headers;
        headers["x-api-key"] = py::none();  // None drops the session header
        kwargs["headers"] = headers;
    }
    py::object file;
    try {
        file = vorn::builtins().attr("open")(file_path, "rb");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        warn_once(self, "file",
                  py::str(failure("could not read a file to upload: ", error) + py::str(WITHOUT_KEY)));
        return py::none();
    }
    kwargs["data"] = file;
    try {
        response = send(self, "PUT", upload_url, kwargs);
    } catch (py::error_already_set &error) {
        file.attr("close")();
        if (is_interrupt(error)) throw;
        if (error.matches(global("_InsecureAddress")))
            warn_once(self, "insecure address",
                      py::str(failure("", error) + py::str(WITHOUT_KEY)));
        else
            task_error(self, "upload", "Failed to get upload key: ", error, WITHOUT_KEY);
        return py::none();
    }
    file.attr("close")();

    if (ok(response)) return key;
    refusal(self, "upload", refused_text("Failed to get upload key: ", response));
    return py::none();
}

py::object create_request_session(py::object self, py::object vorn_api_key) {
    // a key that cannot travel as a header is refused without being shown
    std::string package = module_name().substr(0, module_name().rfind('.'));
    vorn::imp((package + ".config").c_str()).attr("check_api_key")(vorn_api_key);
    py::module_ m = module();
    py::object session = m.attr("requests").attr("Session")();
    session.attr("headers")["x-api-key"] = vorn_api_key;
    session.attr("headers")["x-vorn-kt-version"] = m.attr("__version__");
    py::list statuses;
    for (int status : {429, 500, 502, 503, 504}) statuses.append(status);
    // other=0: errors that are neither connection, read nor status errors
    // (TLS errors, an untrusted certificate above all) are not retried
    py::object retry = m.attr("Retry")("total"_a = 5, "backoff_factor"_a = 1,
                                       "status_forcelist"_a = statuses, "other"_a = 0);
    py::object adapter = m.attr("HTTPAdapter")("max_retries"_a = within_deadline(retry));
    session.attr("mount")("https://", adapter);
    session.attr("rebuild_auth") = redirect_guard(session);
    return session;
}

// Posts the record of a step. `last`: the record of a refusing step, sent
// once after the client has stopped. A record counts as delivered when the
// service accepts it; one still under way when the client stops is kept in
// `_released`, and one cut short by an interrupt stays counted in `_posting`
// (unconfirmed).
void post_record(py::handle self, py::object iteration_step, py::object payload, bool last) {
    py::dict body;
    body["step"] = iteration_step;
    body["job_id"] = self.attr("job_id");
    body["payload"] = payload;
    py::dict request;
    add_to(self, "_posting");
    try {
        request = start_request(self, "POST", url(self, "/events/job/record"),
                                py::dict("json"_a = body), last ? Kind::last_record : Kind::task);
    } catch (py::error_already_set &error) {
        add_to(self, "_posting", -1);  // not sent
        if (is_interrupt(error)) throw;
        task_error(self, "record", "Failed to upload log: ", error, NOT_DELIVERED);
        return;
    }
    py::object response;
    try {
        response = await_request(request);
    } catch (py::error_already_set &error) {
        if (is_interrupt(error)) throw;
        add_to(self, "_posting", -1);
        if (error.matches(global("_Stopped"))) {
            // under way when the client stopped: counted once its fate is
            // known (see `report_records`)
            self.attr("_released").attr("append")(request);
            return;
        }
        if (answered_error(error)) note_answer(self);
        exception(self, "record", failure("Failed to upload log: ", error), NOT_DELIVERED);
        return;
    }
    note_answer(self);
    add_to(self, "_posting", -1);
    if (ok(response))
        add_to(self, "_delivered");
    else if (!last)
        refusal(self, "record", refused_text("Failed to upload log: ", response));
}

void upload_log(py::object self, py::object iteration_step, py::object payload) {
    post_record(self, iteration_step, payload, false);
}

// Waits for the given upload tasks, at most `timeout` seconds. An interrupt
// stops all traffic of the client before it goes on.
void wait_for(py::handle self, py::handle futures, py::object timeout) {
    const double span = timeout.is_none() ? INFINITY : wait_span(seconds(timeout));
    try {
        py::object wait = global("concurrent").attr("futures").attr("wait");
        py::object awaited = vorn::builtins().attr("list")(futures);
        vorn::wait_in_slices(span, [&](double slice) {
            return py::len(wait(awaited, "timeout"_a = slice).attr("not_done")) == 0;
        });
    } catch (py::error_already_set &) {
        halt(self, true);
        throw;
    }
}

void wait_for_completion(py::object self) {
    if (refused_in_child(self)) return;
    note_user(self);
    vorn::print("Waiting for logging to complete...");
    // the tasks of a client that has stopped send nothing more: no waiting
    if (!halted(self)) wait_for(self, self.attr("futures"), completion_timeout());
    self.attr("futures").attr("clear")();
}

// What a call that the end of the process cut off before it returned
// (a call on a daemon thread) says when no Ctrl-C came.
const char *const CUT_OFF = "the process exited before the call returned";

// Whether the job end now sent for `self` is that of a call cut off before
// it returned: a call made the client, and its job is ended by another
// thread than the call's own (an exit hook: the call did not finish it,
// nor did a refusal or the give-up rule).
bool cut_off(py::handle self) {
    if (!flag(self, "_of_call")) return false;
    py::object owner = self.attr("_owner")();
    return owner.is_none() || !owner.is(vorn::imp("threading").attr("current_thread")());
}

// Whether the script itself ended by Ctrl-C (the interpreter keeps the
// exception that ended it as sys.last_type; in an interactive session that
// is only the last error shown).
bool script_ended_by_ctrl_c() {
    py::object sys = vorn::imp("sys");
    if (py::hasattr(sys, "ps1") || vorn::truthy(sys.attr("flags").attr("interactive")))
        return false;
    py::object last = vorn::attr_or(sys, "last_type", py::none());
    return PyType_Check(last.ptr()) &&
           PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(last.ptr()),
                            reinterpret_cast<PyTypeObject *>(PyExc_KeyboardInterrupt));
}

// Whether a Ctrl-C ended the process: one came after the script ended
// (noted by the engine's watcher, or known to the engine before its watcher
// takes it up), or the script itself ended by one.
bool ended_by_ctrl_c() {
    if (vorn::truthy(global("_interrupted_at_exit"))) return true;
    py::object engine = vorn::imp("sys").attr("modules").attr("get")("vorn_kt.vision.engine");
    py::object at_exit =
        engine.is_none() ? py::none() : vorn::attr_or(engine, "_ctrl_c_at_exit", py::none());
    if (!at_exit.is_none() && vorn::truthy(at_exit())) return true;
    return vorn::truthy(global("_exiting")) && script_ended_by_ctrl_c();
}

// The request that ends the job. A client that stopped after a refusal ends
// the job as failed, with its reason; so does the client of a call that
// aborted, with the call's error, and that of a call cut off before it
// returned, with "KeyboardInterrupt" where Ctrl-C cut it off, whoever ends
// its job. The message never holds the API key.
py::dict start_job_end(py::handle self, py::object error, py::object error_message) {
    if (!self.attr("_failure").is_none()) {
        error = py::bool_(true);
        error_message = self.attr("_failure");
    } else if (flag(self, "_aborted")) {
        error = py::bool_(true);
        error_message = self.attr("_abort_message");
    } else if (cut_off(self)) {
        py::object owner = self.attr("_owner")();
        const bool ctrl_c =
            (!owner.is_none() && vorn::waited_for_at_exit(owner)) || ended_by_ctrl_c();
        error = py::bool_(true);
        error_message = py::str(ctrl_c ? "KeyboardInterrupt" : CUT_OFF);
    }
    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["error"] = error;
    body["error_message"] = masked(self, error_message);
    return start_request(self, "POST", url(self, "/events/job/end"), py::dict("json"_a = body),
                         Kind::job_end);
}

// Claims the job end for thread `me` where nobody has yet (no Python runs
// between the check and the claim, so no other thread comes between):
// whether `me` owns it.
bool claim_end(py::handle self, py::handle me) {
    if (self.attr("_end_owner").is_none()) self.attr("_end_owner") = me;
    return py::object(self.attr("_end_owner")).equal(me);
}

// The one request that ends the job: sent by the first thread to ask (under
// the client's lock, so that no two threads ever both send it), and the same
// request for every thread that asks after it while it is under way. None
// where none can be sent any more: the client has closed, or the job end is
// over (`_end_sent`; its outcome was dealt with by whoever awaited it).
py::object job_end_request(py::handle self, py::object error, py::object error_message) {
    py::object lock = self.attr("_end_lock");
    lock.attr("acquire")();
    try {
        if (!flag(self, "_end_sent") && !flag(self, "_closed")) {
            self.attr("_end_request") = start_job_end(self, error, error_message);
            self.attr("_end_sent") = true;
        }
    }
    VORN_PASS_FORCED_UNWIND
    catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return self.attr("_end_request");
}

const char *const CLOSED_BEFORE_END =
    "Failed to end job: the events client was closed before the job end could be sent.";

// The one place that ends the job: one attempt per job. The first thread to
// get here (or the one that stopped the client after a refusal) owns it and
// makes it, after letting requests already on their way land; any other
// thread waits for that attempt to be over (within the request deadlines, or
// the exit window) before it goes on to close the client. At interpreter
// exit the attempt may have been sent already, along with the job ends of
// other clients; and where the owner's attempt is not over once the exit
// window has closed (its thread goes on while the interpreter is told to
// stop: Ctrl-C cut short the wait for it), the exit hook ends the job itself
// or waits for the owner's request within the exit window, since nothing
// runs after the hook. Whoever gets there, only one job end is ever sent. A
// job end that fails is warned about once.
void end_job(py::object self, py::object error, py::object error_message) {
    py::object done = self.attr("_end_done");
    if (vorn::truthy(done.attr("is_set")())) return;
    // Once the attempt is over, the client keeps nothing of it: its answer
    // (and through it a pool of open connections) is let go.
    auto over = [&] {
        done.attr("set")();
        self.attr("_end_request") = py::none();
    };
    const bool owner = claim_end(self, vorn::imp("threading").attr("get_ident")());
    if (!owner) {
        // the owner may have a record to post first, then the job end
        double limit = 2 * request_deadline() + LANDING_TIME;
        if (flag(self, "_at_exit"))
            limit = std::max(seconds(self.attr("_exit_until")) - now(), 0.0) + END_ATTEMPT_FLOOR;
        vorn::wait_in_slices(wait_span(limit),
                             [&](double slice) { return vorn::truthy(done.attr("wait")(slice)); });
        if (vorn::truthy(done.attr("is_set")()) || !flag(self, "_at_exit")) return;
    }
    if (!flag(self, "_start_answered")) {
        warn_once(self, "stopped at exit", py::str(STOPPED_BEFORE_START));
        over();
        return;
    }
    try {
        if (owner && !flag(self, "_end_sent")) let_in_flight_land(self);
        py::object request = job_end_request(self, error, error_message);
        if (request.is_none()) {
            if (!flag(self, "_end_sent")) warn_once(self, "job end", py::str(CLOSED_BEFORE_END));
        } else {
            // at interpreter exit, within the exit window (with time for the
            // attempt to go out, where the window has closed already)
            double limit = INFINITY;
            if (flag(self, "_at_exit"))
                limit = std::max(seconds(self.attr("_exit_until")), now() + END_ATTEMPT_FLOOR);
            py::object response = await_request(py::reinterpret_borrow<py::dict>(request), limit);
            if (!ok(response))
                warn_once(self, "job end", refused_text("Failed to end job: ", response));
        }
    } catch (py::error_already_set &failed) {
        if (is_interrupt(failed)) {
            over();
            throw;
        }
        if (!failed.matches(global("_Stopped")))  // (released by an interrupt: nothing to add)
            warn_once(self, "job end", failure("Failed to end job: ", failed));
    }
    over();
}

// The one place that counts: a warning when step records were not delivered
// (the service cannot have them: they never reached it, or it answered
// outside 2xx) or are unconfirmed (they reached the service, and the
// client's own stop cut their answer off), each time these counts change.
void report_records(py::handle self) {
    const long records = self.attr("_records").cast<long>();
    // The record posts under way when the client stopped: one that ends with
    // an answer counts as any answer does; one whose last attempt could not
    // even connect never reached the service; any other, still under way or
    // cut off since, is unconfirmed. A post whose fate is known is tallied
    // once and let go.
    py::list released = self.attr("_released"), pending;
    long unconfirmed = 0;
    for (py::handle item : released) {
        py::dict request = py::reinterpret_borrow<py::dict>(item);
        const bool reached = !vorn::truthy(request.attr("get")("unreached", false));
        if (!vorn::truthy(request["finished"].attr("is_set")())) {
            pending.append(request);
            if (reached) ++unconfirmed;
            continue;
        }
        py::dict outcome = request["outcome"];
        if (outcome.contains("response")) {
            if (ok(outcome["response"])) add_to(self, "_delivered");
        } else if (reached) {
            add_to(self, "_cut_off");
        }
    }
    self.attr("_released") = pending;
    unconfirmed += self.attr("_posting").cast<long>() + self.attr("_cut_off").cast<long>();
    const long lost = records - self.attr("_delivered").cast<long>() - unconfirmed;
    py::tuple counts = py::make_tuple(lost, unconfirmed);
    if (py::object(self.attr("_reported")).equal(counts) || (lost <= 0 && unconfirmed <= 0)) return;
    self.attr("_reported") = counts;
    std::string text;
    if (lost > 0) text = vorn::fmt("{} of {} step records were not delivered", lost, records);
    if (unconfirmed > 0)
        text += text.empty() ? vorn::fmt("{} of {} step records were still under way when the "
                                         "client stopped (unconfirmed)",
                                         unconfirmed, records)
                             : vorn::fmt("; {} more were still under way when the client stopped "
                                         "(unconfirmed)",
                                         unconfirmed);
    warn(py::str(text + "."));
}

void finish(py::object self, py::object error, py::object error_message) {
    // inside an upload task (a refusal, or a service that looks gone) the
    // pool is not waited for, which would mean waiting for itself, and the
    // client is left for the caller's finish (or the exit hook) to close
    const bool task = in_task();
    if (refused_in_child(self)) return;
    note_user(self);
    if (!flag(self, "_closed")) {
        if (vorn::truthy(error)) {
            if (self.attr("_failure").is_none()) self.attr("_failure") = error_message;
            vorn::print(py::str(masked(self, py::str("Failed with ") + py::str(error_message))));
        }
        vorn::print("Finishing...");
        if (!task && !halted(self)) {
            py::object limit =
                flag(self, "_at_exit")
                    ? py::float_(std::max(seconds(self.attr("_exit_until")) - now(), 0.0))
                    : completion_timeout();
            wait_for(self, self.attr("futures"), limit);
        }
        halt(self);
        try {
            end_job(self, error, error_message);
        } catch (py::error_already_set &) {
            halt(self, true);
            throw;
        }
        if (!task) close(self);
    }
    if (!task) report_records(self);
}

// At interpreter exit a job that was never ended gets one attempt, without
// retries. The exit hooks that run together (those registered with the same
// `atexit`) share one window of EXIT_DEADLINE seconds, opened by the first of
// them: it stops every open client of these hooks and sends all their job
// ends at once; each hook then finishes its own client within the window.
void end_at_exit(py::object self) {
    if (flag(self, "_closed") || foreign(self)) return;  // (a forked child's exit)
    if (flag(self, "_at_exit")) {
        self.attr("finish")();
        return;
    }
    py::object registry = self.attr("_exit_registry");
    py::list clients;
    for (py::handle client : vorn::builtins().attr("list")(global("_open_clients")))
        if (!client.is(self) && !flag(client, "_closed") && !flag(client, "_at_exit") &&
            !foreign(client) && py::object(client.attr("_exit_registry")).is(registry))
            clients.append(client);
    clients.append(self);
    py::float_ until(now() + std::max(exit_deadline(), 0.0));
    py::object me = vorn::imp("threading").attr("get_ident")();
    for (py::handle client : clients) {
        client.attr("_exit_hook_thread") = me;
        client.attr("_at_exit") = true;
        client.attr("_exit_until") = until;
        client.attr("session").attr("mount")("https://", global("HTTPAdapter")());
    }
    try {
        for (py::handle client : clients) {
            if (client.is(self) || !flag(client, "_start_answered")) continue;
            // the exit hooks (this thread) end the jobs nobody has taken on
            if (!claim_end(client, me)) continue;
            halt(client);
            try {
                job_end_request(client, py::bool_(false), py::none());
            } catch (py::error_already_set &error) {
                if (is_interrupt(error)) throw;
                // its own exit hook tries again, and warns
            }
        }
    } catch (py::error_already_set &) {
        for (py::handle client : clients) halt(client, true);
        throw;
    }
    self.attr("finish")();
}

// Whether a data item of this content type goes into a step record (a
// "WANDB_TABLE" item does not).
bool recorded_type(py::handle content_type) {
    return py::make_tuple("IMAGE", "STRING", "NUMBER", "VEGA").contains(content_type);
}

// Whether a step record holds anything that log_thread would send.
bool has_content(py::handle data_log, py::handle file_log) {
    try {
        for (py::handle value : data_log.attr("values")()) {
            if (py::isinstance<py::dict>(value)) return true;
            if (recorded_type(vorn::attr_or(value, "content_type", py::none()))) return true;
        }
        for (py::handle value : file_log.attr("values")())
            if (!py::isinstance<py::list>(value) || py::len(value) > 0) return true;
    } catch (py::error_already_set &error) {
        if (is_interrupt(error)) throw;
        return true;  // a malformed record: its task fails and it counts as lost
    }
    return false;
}

py::dict entry(py::handle name, py::handle type, py::handle value, py::handle priority) {
    py::dict e;
    e["name"] = name;
    e["type"] = type;
    e["value"] = value;
    e["priority"] = priority;
    return e;
}

// The give-up rule: the service looks gone after GIVE_UP_STEPS steps in a
// row, in step order, none of whose requests got any answer, once the
// client's requests have gone unanswered for REQUEST_DEADLINE seconds (see
// `silence`). `outcome` is
// this step's: None (it sent nothing, or failed on its own), True (some
// request got an answer) or the text of its last failure. Steps are judged in
// the order they were logged, each once every step before it has been.
void judge_step(py::handle self, py::object number, py::object outcome) {
    if (number.is_none() || halted(self)) return;
    py::dict answers = self.attr("_answers");
    answers[number] = outcome;
    while (true) {
        py::int_ next = self.attr("_judged");
        if (!answers.contains(next)) return;
        py::object result = answers.attr("pop")(next);
        add_to(self, "_judged");
        if (result.is_none()) continue;
        if (py::isinstance<py::bool_>(result)) {
            self.attr("_unanswered") = 0;
            continue;
        }
        add_to(self, "_unanswered");
        if (self.attr("_unanswered").cast<int>() < GIVE_UP_STEPS) continue;
        // Steps overlap, and a step of numbers only is a single request: a
        // few unlucky steps can fail within a second. A service that answers
        // within the request deadline of being asked is alive, however long
        // the client asked nothing before.
        double silent = silence(self);
        if (silent < request_deadline()) continue;
        py::str message(vorn::fmt("{} steps in a row got no answer from the events service, nor "
                                  "did any request for {:.0f} s, the last with {}",
                                  GIVE_UP_STEPS, py::float_(silent), result));
        if (!stop_sending(self, message)) return;
        warn_once(self, "service gone", py::str(message + py::str(WITHOUT_SERVICE)));
        self.attr("finish")("error"_a = true, "error_message"_a = message);
        return;
    }
}

// One upload task: `log_thread` for step number `number` (in logging order;
// None for a step with nothing to send), then what its failures call for:
// after a refusal the job is ended, else the step is judged.
void run_task(py::object self, py::object number, py::object step, py::object data_log,
              py::object file_log) {
    py::object task = global("_task");
    task.attr("active") = true;
    task.attr("refused") = false;
    task.attr("sent") = false;
    task.attr("answered") = false;
    task.attr("failure") = py::none();
    auto settle = [&](bool failed_itself) {
        if (flag(task, "refused")) {
            self.attr("finish")("error"_a = true, "error_message"_a = self.attr("_failure"));
        } else {
            py::object outcome = py::none();
            if (flag(task, "answered"))
                outcome = py::bool_(true);
            else if (!failed_itself && flag(task, "sent"))
                outcome = task.attr("failure").is_none() ? py::str("no answer")
                                                         : py::str(task.attr("failure"));
            judge_step(self, number, outcome);
        }
        task.attr("active") = false;
    };
    try {
        self.attr("log_thread")(step, data_log, file_log);
    } catch (py::error_already_set &) {
        // (the task's own error is what its future holds)
        try {
            settle(true);
        } catch (py::error_already_set &) {
        }
        task.attr("active") = false;
        throw;
    }
    settle(false);
}

void log_step(py::object self, py::object step, py::object data_log, py::object file_log) {
    if (refused_in_child(self)) return;
    note_user(self);
    py::object number = py::none();
    if (has_content(data_log, file_log)) {
        add_to(self, "_records");
        number = self.attr("_steps");
        add_to(self, "_steps");
    }
    // once the client has stopped, steps are dropped (and counted)
    if (halted(self) || flag(self, "_closed")) return;
    py::object future;
    try {
        future = self.attr("thread_pool").attr("submit")(global("_run_task"), self, number, step,
                                                          data_log, file_log);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_RuntimeError)) throw;
        // The pool takes no more tasks: the client has just stopped, or the
        // script has ended while this call goes on, and the interpreter's
        // pools refuse work. The step then goes to the client's own pool,
        // so that the call sends as it did before; where not even a thread
        // can be started any more, it is sent from this thread.
        if (halted(self)) return;
        try {
            if (self.attr("_late_pool").is_none())
                self.attr("_late_pool") = global("_LatePool")(global("MAX_THREADS"));
            future = self.attr("_late_pool").attr("submit")(global("_run_task"), self, number,
                                                             step, data_log, file_log);
        } catch (py::error_already_set &refused) {
            if (!refused.matches(PyExc_RuntimeError)) throw;
            try {
                run_task(self, number, step, data_log, file_log);
            } catch (py::error_already_set &failed) {
                if (is_interrupt(failed)) throw;  // a step that fails costs its record only
            }
            return;
        }
    }
    self.attr("futures").attr("append")(future);
}

void log_thread(py::object self, py::object step, py::object data_log, py::object file_log) {
    // a task that had not started when the client stopped is dropped
    if (halted(self) || flag(self, "_closed")) return;
    py::list entries;
    for (py::handle pair : data_log.attr("items")()) {
        py::object key = pair[py::int_(0)], value = pair[py::int_(1)];
        if (py::isinstance<py::dict>(value)) {
            entries.append(entry(key, py::str("NUMBER"), value, global("NUMBER_PRIORITY")));
            continue;
        }
        py::object content_type = value.attr("content_type");
        if (recorded_type(content_type))
            entries.append(entry(key, content_type, value.attr("data"), value.attr("priority")));
    }

    auto upload = [&](py::handle key, py::handle item) {
        // an item whose file could not be written (path "") is recorded
        // without a storage key, and nothing is asked of the service for it
        py::object path = item.attr("path");
        py::object storage_key = vorn::truthy(path)
                                     ? self.attr("upload_file")(
                                           step, path, "content_type"_a = item.attr("content_type"))
                                     : py::none();
        py::dict value;
        value["key"] = storage_key;
        value["caption"] = item.attr("caption");
        entries.append(entry(key, item.attr("content_type"), value, item.attr("priority")));
    };
    for (py::handle pair : file_log.attr("items")()) {
        py::object key = pair[py::int_(0)], value = pair[py::int_(1)];
        if (py::isinstance<py::list>(value)) {
            for (py::handle item : value) upload(key, item);
        } else {
            upload(key, value);
        }
    }

    if (py::len(entries) == 0) return;
    py::dict payload;
    payload["data"] = entries;
    // after a refusal of one of its requests, the step's record goes out
    // once more, its files without keys; otherwise a running task stops
    // before its next request once the client has stopped
    if (vorn::truthy(vorn::attr_or(global("_task"), "refused", py::bool_(false))))
        post_record(self, step, payload, true);
    else if (!halted(self))
        self.attr("upload_log")(step, payload);
}

// The parts of a request that run on its helper thread, in Python (see
// `start_request`): the request itself, handing its response or error over
// through `request`, and the response hook that keeps the socket of the
// answer so that an answer that comes too late can be cut off.
constexpr const char *HELPER_THREAD_CODE = R"(
def _helper(work):
    try:
        work()
    finally:
        # This thread is about to end. Ending, OpenSSL takes a lock of its
        # own for a moment; a process forked in that moment hands its child
        # the lock taken, and the child's exit (OpenSSL's clean-up) then
        # waits for it forever. A fork waits for the threads that have just
        # noted this to be gone (`_settle_before_fork`).
        _leaving.append((_monotonic(), _get_native_id()))


def _running(native_id):
    import os

    return os.path.exists(f"/proc/self/task/{native_id}")


def _settle_before_fork():
    import time

    try:
        now = time.monotonic()
        until = now + 1.0
        for noted, native_id in list(_leaving):
            # (one noted longer ago has long gone, and its id may be another
            # thread's by now)
            if now - noted > 1.0:
                continue
            while _running(native_id) and time.monotonic() < until:
                time.sleep(0.001)
    except Exception:
        pass


def _run_request(session, method, address, kwargs, halt, request, in_flight, once):
    wake = request["wake"]
    try:
        if halt is not None and halt.is_set():
            request["unreached"] = True  # (never sent)
            raise _Stopped("the events client has stopped sending")
        _request.until = request["until"]
        _request.stop = wake
        _request.once = once
        _request.request = request
        request["outcome"]["response"] = session.request(method, address, **kwargs)
    except BaseException as error:
        # (without this frame, which refers to `request`, in its traceback)
        request["outcome"]["error"] = error.with_traceback(error.__traceback__.tb_next)
    finally:
        _request.until = _request.stop = _request.once = _request.request = None
        in_flight.pop(wake, None)
        request["finished"].set()
        wake.set()


class _LatePool:
    """Runs the upload tasks of a client once the interpreter's thread pools
    take no more (the script has ended while a call goes on): at most
    `max_workers` threads of its own, each ending when no task is left. The
    interpreter waits for them as it waits for a pool's threads."""

    def __init__(self, max_workers):
        import collections
        import threading

        self._tasks = collections.deque()
        self._lock = threading.Lock()
        self._workers = 0
        self._max_workers = max_workers

    def submit(self, fn, *args):
        import concurrent.futures
        import threading

        future = concurrent.futures.Future()
        task = (future, fn, args)
        with self._lock:
            if self._workers >= self._max_workers:
                self._tasks.append(task)
                return future
            self._workers += 1
        try:
            threading.Thread(target=self._work, args=(task,), name="vorn-upload").start()
        except BaseException:
            with self._lock:
                self._workers -= 1
            raise
        return future

    def _work(self, task):
        while task is not None:
            future, fn, args = task
            if future.set_running_or_notify_cancel():
                try:
                    result = fn(*args)
                except BaseException as error:
                    future.set_exception(error)
                else:
                    future.set_result(result)
            future = fn = args = result = error = None
            with self._lock:
                task = self._tasks.popleft() if self._tasks else None
                if task is None:
                    self._workers -= 1


def _remember_connection(connection, response, *args, **kwargs):
    raw = getattr(response, "raw", None)
    sock = getattr(getattr(raw, "connection", None), "sock", None)
    if sock is not None:
        connection["socket"] = sock
)";

namespace doc {
constexpr const char *client =
    "The client of the Vorn events service for one generate call: VornLogger(vorn_api_key, "
    "config). It checks the key `vorn_api_key` (ValueError when the service rejects it), "
    "opens a job with the run configuration `config` (a JSON-serialisable dict) and uploads "
    "the files and the record of every logged step from a pool of worker threads; `finish` "
    "ends the job, or an exit hook at interpreter exit. Once it exists, a failing service "
    "is warned about and never ends the run.";
constexpr const char *upload_file =
    "Uploads the file at `file_path` for step `iteration_step` as `content_type`: asks the "
    "service for an upload address, then sends the bytes there. Returns the storage key, or "
    "None when the upload failed.";
constexpr const char *create_request_session =
    "The HTTP session of the client: `vorn_api_key` and the package version as headers, "
    "retries with back-off within each request's deadline, https:// addresses only.";
constexpr const char *upload_log =
    "Posts `payload` (the step's entries) as the record of step `iteration_step` of the "
    "job.";
constexpr const char *wait_for_completion =
    "Waits for the queued uploads, at most COMPLETION_TIMEOUT seconds.";
constexpr const char *finish =
    "Waits for the queued uploads, ends the job (as failed with `error_message` when `error` "
    "is true) and closes the client, which sends nothing afterwards; warns about step "
    "records that were not delivered.";
constexpr const char *log =
    "Queues the upload of one step record (`step`, the metrics and data items of "
    "`data_log`, the file items of `file_log`) on the thread pool and returns at once.";
constexpr const char *log_thread =
    "The upload task of one step: uploads the files of `file_log`, then posts them with the "
    "entries of `data_log` as the record of step `step`.";
}  // namespace doc

}  // namespace

PYBIND11_MODULE(eventpost, m) {
    m.doc() =
        "The client of the Vorn events web service.\n"
        "\n"
        "`VornLogger` (one per `generate` call with the setting `vorn_logging` on)\n"
        "checks the API key, opens a job, uploads the files and records of each\n"
        "logged step in the background and ends the job; a failure of the service is\n"
        "warned about and never costs the run its results. BASE_URL is the service's\n"
        "address; REQUEST_TIMEOUT, REQUEST_DEADLINE, COMPLETION_TIMEOUT and\n"
        "EXIT_DEADLINE (seconds) bound its waits.";
    module_name() = m.attr("__name__").cast<std::string>();

    m.attr("atexit") = vorn::imp("atexit");
    vorn::imp("concurrent.futures");
    m.attr("concurrent") = vorn::imp("concurrent");
    m.attr("requests") = vorn::imp("requests");
    m.attr("HTTPAdapter") = vorn::from("requests.adapters", "HTTPAdapter");
    m.attr("Retry") = vorn::from("urllib3.util.retry", "Retry");
    // `from .. import __version__`: the package two levels up.
    std::string package = module_name();
    for (int level = 0; level < 2; ++level) package = package.substr(0, package.rfind('.'));
    py::module_ parent = vorn::imp(package.c_str());
    if (!py::hasattr(parent, "__version__"))
        vorn::raise(PyExc_ImportError, "cannot import name '__version__' from '" + package + "'");
    m.attr("__version__") = parent.attr("__version__");
    m.attr("NUMBER_PRIORITY") = 3;
    m.attr("MAX_THREADS") = 100;

    py::object cls = vorn::make_class(m, "VornLogger", py::tuple(), doc::client);
    vorn::def_init(cls, &init, py::arg("vorn_api_key"), py::arg("config"));
    vorn::def_method(cls, "upload_file", &upload_file, py::arg("iteration_step"),
                     py::arg("file_path"), py::arg("content_type"), doc::upload_file);
    vorn::def_method(cls, "create_request_session", &create_request_session,
                     py::arg("vorn_api_key"), doc::create_request_session);
    vorn::def_method(cls, "upload_log", &upload_log, py::arg("iteration_step"), py::arg("payload"),
                     doc::upload_log);
    vorn::def_method(cls, "wait_for_completion", &wait_for_completion, doc::wait_for_completion);
    vorn::def_method(cls, "finish", &finish, py::arg("error") = false,
                     py::arg("error_message") = py::none(), doc::finish);
    vorn::def_method(cls, "log", &log_step, py::arg("step"), py::arg("data_log"), py::arg("file_log"),
                     doc::log);
    vorn::def_method(cls, "log_thread", &log_thread, py::arg("step"), py::arg("data_log"),
                     py::arg("file_log"), doc::log_thread);

    // Address of the events API (its path is "/api"); the web application
    // lives at the same address without the final "api".
    m.attr("BASE_URL") = "https://app.vorn.ai/api";
    // Time limit in seconds for each request (connecting, and each wait for
    // the service's answer).
    m.attr("REQUEST_TIMEOUT") = static_cast<int>(DEFAULT_REQUEST_TIMEOUT);
    // Total time limit in seconds for one request, retries, back-off and
    // redirects included.
    m.attr("REQUEST_DEADLINE") = static_cast<int>(DEFAULT_REQUEST_DEADLINE);
    // The longest wait in seconds, when a run finishes, for uploads still
    // under way; records not done by then count as not delivered.
    m.attr("COMPLETION_TIMEOUT") = static_cast<int>(DEFAULT_COMPLETION_TIMEOUT);
    // At interpreter exit: the longest wait in seconds for the uploads of the
    // jobs still open, and the time limit of the attempts to end them (one
    // each, all within the same window).
    m.attr("EXIT_DEADLINE") = static_cast<int>(DEFAULT_EXIT_DEADLINE);

    // Raised when a redirect leads to an address that is not https://.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    m.attr("_InsecureAddress") = vorn::builtins().attr("type")(
        "_InsecureAddress", py::make_tuple(m.attr("requests").attr("exceptions").attr("InvalidURL")),
        ns);
    // Raised inside the client when a request is not sent, or not awaited,
    // because the client has stopped.
    py::dict stopped_ns;
    stopped_ns["__module__"] = m.attr("__name__");
    m.attr("_Stopped") = vorn::builtins().attr("type")(
        "_Stopped", py::make_tuple(py::handle(PyExc_Exception)), stopped_ns);
    m.attr("_end_at_exit") = vorn::function("_end_at_exit", &end_at_exit, py::arg("client"));
    m.attr("_call_aborted") = vorn::function("_call_aborted", &call_aborted,
                                             py::arg("made_before") = 0,
                                             py::arg("message") = py::none());
    m.attr("_clients_made") = 0;  // clients made so far
    m.attr("_exiting") = false;  // the script has ended: the exit step has run
    m.attr("_exit_thread") = py::none();  // the thread that ran the exit step
    m.attr("_interrupted_at_exit") = false;  // Ctrl-C came after the script ended
    m.attr("_run_task") = vorn::function("_run_task", &run_task, py::arg("client"),
                                         py::arg("number"), py::arg("step"), py::arg("data_log"),
                                         py::arg("file_log"));
    m.attr("_settings_warned") = py::set();  // (setting, repr of its value) warned about
    // (when, native id) of the request threads that have ended lately (a
    // fork waits only for the newest)
    m.attr("_leaving") = vorn::imp("collections").attr("deque")("maxlen"_a = 1024);
    m.attr("_get_native_id") = vorn::from("threading", "get_native_id");
    m.attr("_monotonic") = vorn::from("time", "monotonic");
    vorn::builtins().attr("exec")(py::str(HELPER_THREAD_CODE), m.attr("__dict__"));
    vorn::imp("os").attr("register_at_fork")("before"_a = m.attr("_settle_before_fork"));

    py::object threading = vorn::imp("threading");
    m.attr("_request") = threading.attr("local")();  // deadline and release of this thread's request
    m.attr("_task") = threading.attr("local")();     // what went wrong in this thread's task
    m.attr("_deadline_retry") = py::dict();          // retry policy class -> its bounded subclass
    m.attr("_open_clients") = vorn::imp("weakref").attr("WeakSet")();
    m.attr("_constructing") = py::dict();  // thread id -> (client, event set once it is built)
    vorn::before_threads_join("_stop_at_exit", &stop_at_exit);
}
