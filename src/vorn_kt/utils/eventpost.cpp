// VornLogger: the client of the Vorn events web service.
//
// One instance per generate call: it checks the user's key, opens a job,
// uploads the files and the record of every logged step from a thread pool
// and ends the job when the run logger finishes (or, after a call that
// aborted, once at interpreter exit).
//
// Reporting must never cost the user a run: once the instance exists, a
// refused, failed or late request of the service is warned about (once per
// kind of failure), the job is ended as failed and later steps are dropped
// and counted; nothing raises out of `log`, `wait_for_completion` or
// `finish`. Every request has a total deadline, retries and redirects
// included, and only goes to https:// addresses.
//
// The module-level names (atexit, requests, Retry, the constants, BASE_URL,
// REQUEST_TIMEOUT, ...) are looked up on the module each time they are used,
// as a Python module's globals would be, so they can be rebound at run time.
#include "vorn_kt/support.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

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

void add_to(py::handle self, const char *counter) {
    self.attr(counter) = py::int_(py::object(self.attr(counter)) + py::int_(1));
}

// `prefix` followed by the response as text ("<Response [403]>").
py::str refusal(const char *prefix, py::handle response) {
    return py::str(py::str(prefix) + py::str(response));
}

// `prefix` followed by the exception's class and text.
py::str failure(const char *prefix, const py::error_already_set &error) {
    return py::str(prefix + vorn::error_text(error));
}

bool is_https(py::handle address) {
    if (!py::isinstance<py::str>(address)) return false;
    py::object scheme = vorn::from("urllib.parse", "urlsplit")(address).attr("scheme");
    return vorn::str(scheme.attr("lower")()) == "https";
}

bool on_pool_worker(py::handle pool) {
    py::object threads = vorn::attr_or(pool, "_threads", py::none());
    if (threads.is_none()) return false;
    return threads.contains(vorn::imp("threading").attr("current_thread")());
}

void warn(const py::str &message) {
    vorn::warn("Vorn events service: " + vorn::str(message));
}

// One warning per kind of failure and client.
void warn_once(py::handle self, const char *kind, const py::str &message) {
    py::set warned = self.attr("_warned");
    if (warned.contains(kind)) return;
    warned.add(py::str(kind));
    warn(message);
}

// A request of the service failed inside an upload task: warn, and end the
// job as failed (once); the run goes on and later steps are dropped.
void fail(py::handle self, const char *kind, const py::str &message) {
    if (flag(self, "_closed")) return;  // the client has finished: nothing is sent any more
    warn_once(self, kind,
              py::str(message + py::str(". The job is ended as failed; the run goes on without "
                                        "the events service.")));
    self.attr("finish")("error"_a = true, "error_message"_a = message);
}

// Runs one request of the session on a helper thread and waits for it at
// most REQUEST_DEADLINE seconds, retries and redirects included
// (REQUEST_TIMEOUT bounds each connection attempt and each read, which a
// service that trickles its answer would otherwise reset byte by byte). An
// answer that comes too late is cut off: its connection is shut down.
py::object send(py::handle self, const char *method, py::object address, py::dict kwargs) {
    if (flag(self, "_closed"))
        vorn::raise(PyExc_RuntimeError, "the events client has finished: no request is sent");
    py::module_ m = module();
    py::object deadline = m.attr("REQUEST_DEADLINE");
    kwargs["timeout"] = m.attr("REQUEST_TIMEOUT");
    py::dict box;
    kwargs["hooks"] = py::dict("response"_a = vorn::function(
                                   "remember_connection",
                                   [box](py::object response, py::args, py::kwargs) {
                                       py::object raw = vorn::attr_or(response, "raw", py::none());
                                       py::object conn = vorn::attr_or(raw, "connection", py::none());
                                       py::object sock = vorn::attr_or(conn, "sock", py::none());
                                       if (!sock.is_none()) box["socket"] = sock;
                                   }));
    py::object threading = vorn::imp("threading");
    py::object done = threading.attr("Event")();
    py::object session = self.attr("session");
    py::str verb(method);
    py::object work = vorn::function("events_request", [box, done, session, verb, address, kwargs]() {
        try {
            box["response"] = session.attr("request")(verb, address, **kwargs);
        } catch (py::error_already_set &error) {
            box["error"] = error.value();
        }
        done.attr("set")();
    });
    try {
        threading.attr("Thread")("target"_a = work, "daemon"_a = true).attr("start")();
    } catch (py::error_already_set &error) {
        // no new thread at interpreter shut-down: the request runs here
        if (!error.matches(PyExc_RuntimeError)) throw;
        work();
    }
    if (!vorn::truthy(done.attr("wait")(deadline))) {
        if (box.contains("socket")) {
            try {
                py::object socket = vorn::imp("socket");
                socket.attr("socket").attr("shutdown")(box["socket"], socket.attr("SHUT_RDWR"));
            } catch (py::error_already_set &) {
            }
        }
        py::object timeout = m.attr("requests").attr("exceptions").attr("Timeout");
        PyErr_SetObject(timeout.ptr(),
                        py::str(vorn::fmt("no complete answer from {} within {} s", address, deadline))
                            .ptr());
        throw py::error_already_set();
    }
    if (box.contains("error")) {
        py::object exc = box["error"];
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
    return box["response"];
}

py::object post(py::handle self, const char *path, py::object body) {
    return send(self, "POST", url(self, path), py::dict("json"_a = body));
}

// requests keeps custom headers across redirects and strips only
// "Authorization" when a redirect leaves the host; the API key gets the same
// treatment. A redirect to anything but https:// is refused. Installed on the
// session instance as its `rebuild_auth`.
py::object redirect_guard(py::handle session) {
    py::object session_ref = vorn::weak(session);
    return vorn::function(
        "rebuild_auth",
        [session_ref](py::object prepared_request, py::object response) {
            py::object session = session_ref();
            if (session.is_none()) return;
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

// Shuts the pool, unregisters the exit hook and closes the session for good
// (requests has no adapter left, so not even a redirect or retry of a
// request still under way goes out).
void close(py::object self) {
    self.attr("_closed") = true;
    py::object hook = self.attr("_exit_hook");
    if (!hook.is_none()) global("atexit").attr("unregister")(hook);
    self.attr("_exit_hook") = py::none();
    self.attr("thread_pool").attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
    py::object session = self.attr("session");
    session.attr("close")();
    session.attr("adapters").attr("clear")();
}

// At interpreter exit a job that was never ended gets one bounded attempt,
// without retries.
void end_at_exit(py::object self) {
    if (flag(self, "_closed")) return;
    self.attr("session").attr("mount")("https://", global("HTTPAdapter")());
    self.attr("finish")();
}

void init(py::object self, py::object vorn_api_key, py::object config) {
    py::module_ m = module();
    self.attr("base_url") = m.attr("BASE_URL");
    self.attr("job_id") = py::none();
    self.attr("thread_pool") = m.attr("concurrent").attr("futures").attr("ThreadPoolExecutor")(
        "max_workers"_a = m.attr("MAX_THREADS"));
    self.attr("futures") = py::list();
    self.attr("session") = self.attr("create_request_session")(vorn_api_key);
    self.attr("_closed") = false;
    self.attr("_ended") = false;
    self.attr("_failed") = false;
    self.attr("_warned") = py::set();
    self.attr("_records") = 0;    // logged steps with something to send
    self.attr("_delivered") = 0;  // step records the service accepted
    self.attr("_reported") = 0;   // undelivered records already warned about
    self.attr("_exit_hook") = py::none();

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
        m.attr("atexit").attr("register")(hook);

        py::dict body;
        body["config"] = config;
        response = post(self, "/events/job/start", body);
        if (!ok(response)) {
            py::str message = refusal("Failed to start job: ", response);
            warn_once(self, "job start",
                      py::str(message + py::str(". The run goes on without the events service.")));
            self.attr("finish")("error"_a = true, "error_message"_a = message);
            return;
        }
        py::object answer;
        try {
            answer = response.attr("json")();
        } catch (py::error_already_set &) {
        }
        if (!py::isinstance<py::dict>(answer) || !answer.contains("job_id"))
            vorn::raise(PyExc_ValueError,
                        vorn::fmt("The events service at {} answered the job start with {} and no job "
                                  "id (the answer is not JSON or lacks \"job_id\"): {!r}",
                                  self.attr("base_url"), response,
                                  response.attr("text")[vorn::slice_to(200)]));
        self.attr("job_id") = answer["job_id"];
    } catch (...) {
        // abandoned before any work: nothing is left behind, and no job end
        // goes out for a job that never started
        if (!flag(self, "_closed")) close(self);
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
        fail(self, "upload address", failure("Failed to get upload URL: ", error));
        return py::none();
    }
    if (!ok(response)) {
        fail(self, "upload address", refusal("Failed to get upload URL: ", response));
        return py::none();
    }
    py::object answer;
    try {
        answer = response.attr("json")();
    } catch (py::error_already_set &) {
    }
    if (!py::isinstance<py::dict>(answer) || !answer.contains("upload_url") || !answer.contains("key")) {
        fail(self, "upload address",
             py::str(refusal("Failed to get upload URL: ", response) +
                     py::str(" without \"upload_url\" and \"key\"")));
        return py::none();
    }
    py::object upload_url = answer["upload_url"];
    py::object key = answer["key"];
    if (!is_https(upload_url)) {
        warn_once(self, "insecure address",
                  py::str(vorn::fmt("refused to send a file to the upload address {!r}: only https:// "
                                    "addresses are used. The file is recorded without its key.",
                                    upload_url)));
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
                  py::str(failure("could not read a file to upload: ", error) +
                          py::str(". The file is recorded without its key.")));
        return py::none();
    }
    kwargs["data"] = file;
    try {
        response = send(self, "PUT", upload_url, kwargs);
    } catch (py::error_already_set &error) {
        file.attr("close")();
        if (error.matches(global("_InsecureAddress")))
            warn_once(self, "insecure address",
                      py::str(failure("", error) + py::str(". The file is recorded without its key.")));
        else
            fail(self, "upload", failure("Failed to get upload key: ", error));
        return py::none();
    }
    file.attr("close")();

    if (ok(response)) return key;
    fail(self, "upload", refusal("Failed to get upload key: ", response));
    return py::none();
}

py::object create_request_session(py::object self, py::object vorn_api_key) {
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
    py::object adapter = m.attr("HTTPAdapter")("max_retries"_a = retry);
    session.attr("mount")("https://", adapter);
    session.attr("rebuild_auth") = redirect_guard(session);
    return session;
}

void upload_log(py::object self, py::object iteration_step, py::object payload) {
    py::dict body;
    body["step"] = iteration_step;
    body["job_id"] = self.attr("job_id");
    body["payload"] = payload;
    py::object response;
    try {
        response = post(self, "/events/job/record", body);
    } catch (py::error_already_set &error) {
        fail(self, "record", failure("Failed to upload log: ", error));
        return;
    }
    if (ok(response))
        add_to(self, "_delivered");
    else
        fail(self, "record", refusal("Failed to upload log: ", response));
}

// Waits for the given upload tasks, at most COMPLETION_TIMEOUT seconds.
void wait_for(py::handle futures) {
    global("concurrent").attr("futures").attr("wait")(vorn::builtins().attr("list")(futures),
                                                      "timeout"_a = global("COMPLETION_TIMEOUT"));
}

void wait_for_completion(py::object self) {
    vorn::print("Waiting for logging to complete...");
    wait_for(self.attr("futures"));
    self.attr("futures").attr("clear")();
}

void end_job(py::object self, py::object error, py::object error_message) {
    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["error"] = error;
    body["error_message"] = error_message;
    try {
        py::object response = post(self, "/events/job/end", body);
        if (!ok(response)) warn_once(self, "job end", refusal("Failed to end job: ", response));
    } catch (py::error_already_set &error) {
        if (flag(self, "_closed")) return;
        warn_once(self, "job end", failure("Failed to end job: ", error));
    }
}

void finish(py::object self, py::object error, py::object error_message) {
    py::object pool = self.attr("thread_pool");
    const bool worker = on_pool_worker(pool);
    if (!flag(self, "_closed")) {
        if (vorn::truthy(error)) self.attr("_failed") = true;
        // a task that fails after another one ended the job has nothing to add
        if (worker && flag(self, "_ended")) return;
        if (vorn::truthy(error))
            vorn::print(py::str(py::str("Failed with ") + py::str(error_message)));
        vorn::print("Finishing...");
        // a worker cannot wait for the pool: that would mean waiting for itself
        if (!worker) wait_for(self.attr("futures"));
        if (!flag(self, "_ended")) {
            self.attr("_ended") = true;
            end_job(self, error, error_message);
        }
        // the tasks of a worker's failure may still record their steps
        if (worker) return;
        close(self);
    }
    if (worker) return;
    py::int_ records = self.attr("_records");
    py::int_ undelivered(py::object(records) - py::object(self.attr("_delivered")));
    if (py::object(self.attr("_reported")) < undelivered) {
        self.attr("_reported") = undelivered;
        warn(py::str(vorn::fmt("{} of {} step records were not delivered.", undelivered, records)));
    }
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
    } catch (py::error_already_set &) {
        return true;  // a malformed record: its task fails and it counts as lost
    }
    return false;
}

void log_step(py::object self, py::object step, py::object data_log, py::object file_log) {
    if (has_content(data_log, file_log)) add_to(self, "_records");
    // once the job has failed or ended, steps are dropped (and counted)
    if (flag(self, "_failed") || flag(self, "_closed")) return;
    py::object future = self.attr("thread_pool").attr("submit")(self.attr("log_thread"), step,
                                                                data_log, file_log);
    self.attr("futures").attr("append")(future);
}

py::dict entry(py::handle name, py::handle type, py::handle value, py::handle priority) {
    py::dict e;
    e["name"] = name;
    e["type"] = type;
    e["value"] = value;
    e["priority"] = priority;
    return e;
}

void log_thread(py::object self, py::object step, py::object data_log, py::object file_log) {
    // a task that had not started when the job failed is dropped
    if (flag(self, "_failed") || flag(self, "_closed")) return;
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
        py::object storage_key = self.attr("upload_file")(
            step, item.attr("path"), "content_type"_a = item.attr("content_type"));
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

    if (py::len(entries) > 0) {
        py::dict payload;
        payload["data"] = entries;
        self.attr("upload_log")(step, payload);
    }
}

}  // namespace

PYBIND11_MODULE(eventpost, m) {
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

    py::object cls = vorn::make_class(m, "VornLogger");
    vorn::def_init(cls, &init, py::arg("vorn_api_key"), py::arg("config"));
    vorn::def_method(cls, "upload_file", &upload_file, py::arg("iteration_step"),
                     py::arg("file_path"), py::arg("content_type"));
    vorn::def_method(cls, "create_request_session", &create_request_session,
                     py::arg("vorn_api_key"));
    vorn::def_method(cls, "upload_log", &upload_log, py::arg("iteration_step"), py::arg("payload"));
    vorn::def_method(cls, "wait_for_completion", &wait_for_completion);
    vorn::def_method(cls, "finish", &finish, py::arg("error") = false,
                     py::arg("error_message") = py::none());
    vorn::def_method(cls, "log", &log_step, py::arg("step"), py::arg("data_log"), py::arg("file_log"));
    vorn::def_method(cls, "log_thread", &log_thread, py::arg("step"), py::arg("data_log"),
                     py::arg("file_log"));

    // Address of the events API (its path is "/api"); the web application
    // lives at the same address without the final "api".
    m.attr("BASE_URL") = "https://app.vorn.ai/api";
    // Time limit in seconds for each request (connecting, and each wait for
    // the service's answer).
    m.attr("REQUEST_TIMEOUT") = 30;
    // Total time limit in seconds for one request, retries, back-off and
    // redirects included.
    m.attr("REQUEST_DEADLINE") = 60;
    // The longest wait in seconds, when a run finishes, for uploads still
    // under way; records not done by then count as not delivered.
    m.attr("COMPLETION_TIMEOUT") = 300;

    // Raised when a redirect leads to an address that is not https://.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    m.attr("_InsecureAddress") = vorn::builtins().attr("type")(
        "_InsecureAddress", py::make_tuple(m.attr("requests").attr("exceptions").attr("InvalidURL")),
        ns);
    m.attr("_end_at_exit") = vorn::function("_end_at_exit", &end_at_exit, py::arg("client"));
}
