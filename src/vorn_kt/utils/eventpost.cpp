// VornLogger: the client of the Vorn events web service.
//
// One instance per generate call: it checks the user's key, opens a job,
// uploads the files and the record of every logged step from a thread pool
// and ends the job (from the run logger's finish and once more at
// interpreter exit).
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

py::object global(const char *name) { return vorn::imp(module_name().c_str()).attr(name); }

// Every request goes out with a time limit, so that a service that stops
// answering cannot hang a run or interpreter exit.
py::object timeout() { return global("REQUEST_TIMEOUT"); }

py::object url(py::handle self, const char *path) {
    return py::object(self.attr("base_url")) + py::str(path);
}

py::object post(py::handle self, const char *path, py::object body) {
    return self.attr("session").attr("post")(url(self, path), "json"_a = body,
                                             "timeout"_a = timeout());
}

bool ok(py::handle response) { return vorn::truthy(response.attr("ok")); }

// `prefix` followed by the response as text ("<Response [403]>").
py::str refusal(const char *prefix, py::handle response) {
    return py::str(py::str(prefix) + py::str(response));
}

void fail(py::handle self, const char *prefix, py::handle response) {
    self.attr("finish")("error"_a = true, "error_message"_a = refusal(prefix, response));
}

bool on_pool_worker(py::handle pool) {
    py::object threads = vorn::attr_or(pool, "_threads", py::none());
    if (threads.is_none()) return false;
    return threads.contains(vorn::imp("threading").attr("current_thread")());
}

// requests keeps custom headers across redirects and strips only
// "Authorization" when a redirect leaves the host; the API key gets the same
// treatment. Installed on the session instance as its `rebuild_auth`.
py::object redirect_guard(py::handle session) {
    py::object session_ref = vorn::weak(session);
    return vorn::function(
        "rebuild_auth",
        [session_ref](py::object prepared_request, py::object response) {
            py::object session = session_ref();
            if (session.is_none()) return;
            py::type::of(session).attr("rebuild_auth")(session, prepared_request, response);
            py::object headers = prepared_request.attr("headers");
            if (headers.contains("x-api-key") &&
                vorn::truthy(session.attr("should_strip_auth")(
                    response.attr("request").attr("url"), prepared_request.attr("url")))) {
                headers.attr("pop")("x-api-key", py::none());
            }
        },
        py::arg("prepared_request"), py::arg("response"));
}

void init(py::object self, py::object vorn_api_key, py::object config) {
    py::module_ m = vorn::imp(module_name().c_str());
    self.attr("base_url") = m.attr("BASE_URL");
    self.attr("job_id") = py::none();
    self.attr("thread_pool") = m.attr("concurrent").attr("futures").attr("ThreadPoolExecutor")(
        "max_workers"_a = m.attr("MAX_THREADS"));
    self.attr("futures") = py::list();
    self.attr("session") = self.attr("create_request_session")(vorn_api_key);

    py::object response = self.attr("session").attr("get")(url(self, "/auth/verify-api-key"),
                                                           "timeout"_a = timeout());
    if (!ok(response)) {
        py::object web_app = self.attr("base_url").attr("removesuffix")("api");
        py::str message = py::str(
            py::str("Oops, you don't seem to have a valid Vorn API key. Head over to ") +
            py::str(web_app) + py::str(" to generate one!"));
        vorn::raise(PyExc_ValueError, message.cast<std::string>());
    }

    m.attr("atexit").attr("register")(self.attr("finish"));

    py::dict body;
    body["config"] = config;
    response = post(self, "/events/job/start", body);
    if (ok(response)) {
        self.attr("job_id") = response.attr("json")()["job_id"];
    } else {
        fail(self, "Failed to start job: ", response);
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
    py::object response = post(self, "/events/job/upload", body);
    if (!ok(response)) {
        fail(self, "Failed to get upload URL: ", response);
        return py::none();
    }
    py::object answer = response.attr("json")();
    py::object upload_url = answer["upload_url"];
    py::object key = answer["key"];

    // The key goes only to addresses of the service itself.
    py::dict kwargs;
    kwargs["timeout"] = timeout();
    bool own = py::isinstance<py::str>(upload_url) &&
               vorn::truthy(upload_url.attr("startswith")(self.attr("base_url")));
    if (!own) {
        py::dict headers;
        headers["x-api-key"] = py::none();  // None drops the session header
        kwargs["headers"] = headers;
    }
    py::object file = vorn::builtins().attr("open")(file_path, "rb");
    try {
        kwargs["data"] = file;
        response = self.attr("session").attr("put")(upload_url, **kwargs);
    } catch (py::error_already_set &) {
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    file.attr("close")();

    if (ok(response)) return key;
    fail(self, "Failed to get upload key: ", response);
    return py::none();
}

py::object create_request_session(py::object self, py::object vorn_api_key) {
    py::module_ m = vorn::imp(module_name().c_str());
    py::object session = m.attr("requests").attr("Session")();
    session.attr("headers")["x-api-key"] = vorn_api_key;
    session.attr("headers")["x-vorn-kt-version"] = m.attr("__version__");
    py::list statuses;
    for (int status : {429, 500, 502, 503, 504}) statuses.append(status);
    py::object retry = m.attr("Retry")("total"_a = 5, "backoff_factor"_a = 1,
                                       "status_forcelist"_a = statuses);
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
    py::object response = post(self, "/events/job/record", body);
    if (!ok(response)) fail(self, "Failed to upload log: ", response);
}

void wait_for_completion(py::object self) {
    vorn::print("Waiting for logging to complete...");
    py::object as_completed = global("concurrent").attr("futures").attr("as_completed");
    for (py::handle future : as_completed(self.attr("futures"))) (void)future;
    self.attr("futures").attr("clear")();
}

void finish(py::object self, py::object error, py::object error_message) {
    if (vorn::truthy(error)) vorn::print(py::str(py::str("Failed with ") + py::str(error_message)));
    vorn::print("Finishing...");
    py::object pool = self.attr("thread_pool");
    // A worker that ends the job after a refused request cannot wait for
    // the pool, which would mean waiting for itself.
    pool.attr("shutdown")("wait"_a = !on_pool_worker(pool));
    self.attr("session").attr("close")();

    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["error"] = error;
    body["error_message"] = error_message;
    py::object response = post(self, "/events/job/end", body);
    if (!ok(response))
        vorn::raise(PyExc_Exception, vorn::str(refusal("Failed to end job: ", response)));
}

void log_step(py::object self, py::object step, py::object data_log, py::object file_log) {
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
    py::list entries;
    py::tuple data_types = py::make_tuple("IMAGE", "STRING", "NUMBER", "VEGA");
    for (py::handle pair : data_log.attr("items")()) {
        py::object key = pair[py::int_(0)], value = pair[py::int_(1)];
        if (py::isinstance<py::dict>(value)) {
            entries.append(entry(key, py::str("NUMBER"), value, global("NUMBER_PRIORITY")));
            continue;
        }
        py::object content_type = value.attr("content_type");
        if (data_types.contains(content_type))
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
}
