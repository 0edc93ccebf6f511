"""The events-service client `VornLogger`, against a local HTTPS service
(the `events_service` fixture)."""

import collections
import concurrent.futures
import functools
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest
import requests
from urllib3.util.retry import Retry

import vorn_kt
from events_service import DROP, HANG, ExitHooks, Reply, closed_port
from vorn_kt.utils import eventpost

KEY = "test-key-123"
CONFIG = {"project_name": "demo", "lr": 0.05, "classes": ["cat", "dog"], "alpha": None}
VERSION = vorn_kt.__version__


class FileItem:
    """Stand-in of a file item of a step record."""

    def __init__(self, path, content_type="IMAGE", caption="", priority=1):
        self.content_type = content_type
        self.path = str(path)
        self.caption = caption
        self.priority = priority


class DataItem:
    """Stand-in of a data item of a step record."""

    def __init__(self, content_type, data=None, priority=3):
        self.content_type = content_type
        self.data = data
        self.priority = priority


def image(folder, name, content=None):
    path = folder / name
    path.write_bytes(content if content is not None else b"\x89PNG fake " + name.encode())
    return FileItem(path, caption=f"caption of {name}")


def dumped(body):
    """The exact bytes requests sends for a JSON body."""
    return json.dumps(body).encode()


def file_entry(name, item, key):
    return {"name": name, "type": item.content_type,
            "value": {"key": key, "caption": item.caption}, "priority": item.priority}


def logged(events_service, step, data_log, file_log):
    """A client that logged one step and waited for it."""
    client = eventpost.VornLogger(KEY, CONFIG)
    client.log(step, data_log, file_log)
    future = client.futures[0]
    client.wait_for_completion()
    return client, future


def test_module_surface():
    names = [n for n in vars(eventpost) if not n.startswith("__") or n == "__version__"]
    assert names[:9] == ["atexit", "concurrent", "requests", "HTTPAdapter", "Retry",
                         "__version__", "NUMBER_PRIORITY", "MAX_THREADS", "VornLogger"]
    assert eventpost.concurrent.futures is concurrent.futures
    assert eventpost.HTTPAdapter is requests.adapters.HTTPAdapter
    assert eventpost.Retry is Retry
    assert eventpost.__version__ == VERSION
    assert (eventpost.NUMBER_PRIORITY, eventpost.MAX_THREADS) == (3, 100)
    assert eventpost.BASE_URL.startswith("https://") and eventpost.BASE_URL.endswith("/api")
    assert 0 < eventpost.REQUEST_TIMEOUT <= eventpost.REQUEST_DEADLINE <= 120
    assert eventpost.REQUEST_DEADLINE <= eventpost.COMPLETION_TIMEOUT
    assert 0 < eventpost.EXIT_DEADLINE <= eventpost.REQUEST_DEADLINE
    methods = [n for n in vars(eventpost.VornLogger) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "upload_file", "create_request_session", "upload_log",
                       "wait_for_completion", "finish", "log", "log_thread"]


def test_construction_session_and_job_start(events_service, monkeypatch):
    monkeypatch.setattr(eventpost, "MAX_THREADS", 7)
    client = eventpost.VornLogger(config=CONFIG, vorn_api_key=KEY)

    assert list(vars(client))[:5] == ["base_url", "job_id", "thread_pool", "futures", "session"]
    assert client.base_url == events_service.base_url
    assert client.job_id == "job-1"
    assert isinstance(client.thread_pool, concurrent.futures.ThreadPoolExecutor)
    assert client.thread_pool._max_workers == 7
    assert client.futures == []
    assert type(client.session) is requests.Session
    assert client.session.headers["x-api-key"] == KEY
    assert client.session.headers["x-vorn-kt-version"] == VERSION
    retry = client.session.get_adapter("https://example.org/").max_retries
    assert (retry.total, retry.backoff_factor, list(retry.status_forcelist)) == (
        5, 1, [429, 500, 502, 503, 504])
    assert retry.allowed_methods == Retry.DEFAULT_ALLOWED_METHODS  # POST is not retried
    assert retry.other == 0  # TLS errors are not retried
    assert client.session.get_adapter("http://example.org/").max_retries.total == 0

    assert events_service.calls() == [("GET", "/api/auth/verify-api-key"),
                                      ("POST", "/api/events/job/start")]
    check, start = events_service.requests
    assert check.body == b""
    assert start.body == dumped({"config": CONFIG})
    assert start.headers["Content-Type"] == "application/json"
    for request in events_service.requests:
        assert request.headers["x-api-key"] == KEY
        assert request.headers["x-vorn-kt-version"] == VERSION
    (hook,) = events_service.exit_hooks.hooks
    assert hook[1:] == ((), {})

    with pytest.raises(TypeError):
        eventpost.VornLogger(KEY)
    with pytest.raises(TypeError):
        client.finish(True, None, "extra")


def test_happy_path_in_request_order(events_service, tmp_path, capsys):
    first, second, single = (image(tmp_path, n) for n in ("a.png", "b.png", "alpha.png"))
    chart = DataItem("VEGA", '{"$schema": "vega-lite", "values": [1]}', priority=5)
    client = eventpost.VornLogger(KEY, CONFIG)
    futures = client.futures

    client.log(0, {"metrics": {"loss": 0.5, "cat": 1}, "chart": chart,
                   "wandb_table": DataItem("WANDB_TABLE")},
               {"images": [first, second], "alpha": single})
    client.wait_for_completion()
    client.log(5, collections.OrderedDict(metrics=collections.OrderedDict(loss=0.25)), {})
    client.wait_for_completion()
    client.log(7, {}, {})                                            # nothing to send
    client.log(8, {"wandb_table": DataItem("WANDB_TABLE", [[1]])}, {})  # nothing to send
    client.wait_for_completion()
    assert client.futures is futures and futures == []
    client.finish()

    upload, put, record = "/api/events/job/upload", "PUT", "/api/events/job/record"
    assert events_service.calls() == [
        ("GET", "/api/auth/verify-api-key"), ("POST", "/api/events/job/start"),
        ("POST", upload), (put, "/api/uploads/1"),
        ("POST", upload), (put, "/api/uploads/2"),
        ("POST", upload), (put, "/api/uploads/3"),
        ("POST", record),
        ("POST", record),
        ("POST", "/api/events/job/end"),
    ]
    bodies = [r.body for r in events_service.find("POST", upload)]
    assert bodies == [dumped({"job_id": "job-1", "step": 0, "entity_name": name,
                              "content_type": "IMAGE/png"})
                      for name in ("a.png", "b.png", "alpha.png")]
    puts = [r for r in events_service.requests if r.method == "PUT"]
    for request, item in zip(puts, (first, second, single)):
        assert request.body == open(item.path, "rb").read()
        assert request.headers["Content-Length"] == str(len(request.body))
        assert "Content-Type" not in request.headers
    assert [r.body for r in events_service.find("POST", record)] == [
        dumped({"step": 0, "job_id": "job-1", "payload": {"data": [
            {"name": "metrics", "type": "NUMBER", "value": {"loss": 0.5, "cat": 1}, "priority": 3},
            {"name": "chart", "type": "VEGA", "value": chart.data, "priority": 5},
            file_entry("images", first, "key-1"),
            file_entry("images", second, "key-2"),
            file_entry("alpha", single, "key-3"),
        ]}}),
        dumped({"step": 5, "job_id": "job-1", "payload": {"data": [
            {"name": "metrics", "type": "NUMBER", "value": {"loss": 0.25}, "priority": 3},
        ]}}),
    ]
    assert events_service.find("POST", "/events/job/end")[0].body == dumped(
        {"job_id": "job-1", "error": False, "error_message": None})
    for request in events_service.requests:
        assert request.headers["x-api-key"] == KEY
        assert request.headers["x-vorn-kt-version"] == VERSION
    assert capsys.readouterr().out == "Waiting for logging to complete...\n" * 3 + "Finishing...\n"


def test_overlapping_steps_all_arrive(events_service, tmp_path):
    client = eventpost.VornLogger(KEY, CONFIG)
    items = [image(tmp_path, f"step{i}.png") for i in range(6)]
    for step, item in enumerate(items):
        client.log(step, {}, {"image": item})
    client.wait_for_completion()
    records = {body["step"]: body for body in events_service.json_bodies("/events/job/record")}
    assert sorted(records) == list(range(6))
    uploads = {r.json()["entity_name"]: r for r in events_service.find("POST", "/events/job/upload")}
    for step, item in enumerate(items):
        (entry,) = records[step]["payload"]["data"]
        key = entry["value"]["key"]
        put = events_service.find("PUT", "/uploads/" + key.split("-")[1])[0]
        assert put.body == open(item.path, "rb").read()
        assert uploads[f"step{step}.png"].json()["step"] == step


def test_number_priority_is_read_when_logging(events_service, monkeypatch):
    client = eventpost.VornLogger(KEY, CONFIG)
    monkeypatch.setattr(eventpost, "NUMBER_PRIORITY", 9)
    client.log(1, {"m": {"x": 1.5}}, {})
    client.wait_for_completion()
    (body,) = events_service.json_bodies("/events/job/record")
    assert body["payload"]["data"][0]["priority"] == 9


@pytest.mark.parametrize("path, content_type, name, announced", [
    ("vorn_files/prototype_0_cat.png", "IMAGE", "prototype_0_cat.png", "IMAGE/png"),
    ("noextension", "IMAGE", "noextension", "IMAGE/noextension"),
    ("dir.v2/file", "STRING", "file", "STRING/file"),
    ("a/b/c.tar.gz", "IMAGE", "c.tar.gz", "IMAGE/gz"),
])
def test_upload_names_the_file(events_service, workdir, path, content_type, name, announced):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"bytes")
    client = eventpost.VornLogger(KEY, CONFIG)
    assert client.upload_file(3, path, content_type=content_type) == "key-1"
    (body,) = events_service.json_bodies("/events/job/upload")
    assert body == {"job_id": "job-1", "step": 3, "entity_name": name, "content_type": announced}
    assert events_service.find("PUT", "/uploads/1")[0].body == b"bytes"


@pytest.mark.parametrize("method, path, status, message, puts", [
    ("POST", "/events/job/upload", 404, "Failed to get upload URL: <Response [404]>", 0),
    ("POST", "/events/job/upload", 503, "Failed to get upload URL: <Response [503]>", 0),
    ("PUT", "/uploads/*", 403, "Failed to get upload key: <Response [403]>", 1),
    ("POST", "/events/job/record", 400, "Failed to upload log: <Response [400]>", 1),
])
def test_refused_request_in_a_task_ends_the_job(events_service, tmp_path, capsys,
                                                method, path, status, message, puts):
    events_service.route(method, path, Reply(status))
    item = image(tmp_path, "x.png")
    with pytest.warns(UserWarning, match=re.escape(message)) as warned:
        client, future = logged(events_service, 2, {"m": {"a": 1}}, {"img": item})

    assert len(warned) == 1
    assert future.exception() is None
    assert len(events_service.find("POST", "/events/job/upload")) == 1  # POSTs are not retried
    assert len([r for r in events_service.requests if r.method == "PUT"]) == puts
    # the refusing step's record goes out once, without the refused file's key
    (record,) = records = events_service.json_bodies("/events/job/record")
    refused_record = message.startswith("Failed to upload log")
    assert record["payload"]["data"] == [
        {"name": "m", "type": "NUMBER", "value": {"a": 1}, "priority": 3},
        file_entry("img", item, "key-1" if refused_record else None)]
    assert events_service.calls()[-1] == ("POST", "/api/events/job/end")
    (end,) = events_service.find("POST", "/events/job/end")
    assert end.body == dumped({"job_id": "job-1", "error": True, "error_message": message})
    out = capsys.readouterr().out  # the worker prints while the caller waits
    assert sorted(out.splitlines()) == sorted(
        [f"Failed with {message}", "Finishing...", "Waiting for logging to complete..."])
    assert f"Failed with {message}\nFinishing...\n" in out

    # later steps are dropped quietly and counted; the job is not ended again
    client.log(3, {"m": {"a": 2}}, {})
    client.log(4, {}, {})  # nothing to send: not counted
    client.wait_for_completion()
    lost = 2 if refused_record else 1
    with pytest.warns(UserWarning, match=rf"^Vorn events service: {lost} of 2 step records "
                                         r"were not delivered\.$"):
        client.finish()
    assert len(events_service.json_bodies("/events/job/record")) == len(records)
    assert len(events_service.find("POST", "/events/job/end")) == 1
    assert events_service.exit_hooks.hooks == []


def test_rejected_key(events_service):
    events_service.route("GET", "/auth/verify-api-key", Reply(401))
    with pytest.raises(ValueError) as error:
        eventpost.VornLogger(KEY, CONFIG)
    assert str(error.value) == (
        "Oops, you don't seem to have a valid Vorn API key. Head over to "
        f"{events_service.origin}/ to generate one!")
    assert events_service.calls() == [("GET", "/api/auth/verify-api-key")]
    assert events_service.exit_hooks.hooks == []


@pytest.mark.parametrize("end_status", [200, 500])
def test_refused_job_start(events_service, capsys, recwarn, end_status):
    events_service.route("POST", "/events/job/start", Reply(403))
    events_service.route("POST", "/events/job/end", Reply(end_status))
    client = eventpost.VornLogger(KEY, CONFIG)
    assert client.job_id is None
    client.log(0, {"m": {"a": 1}}, {})  # dropped, counted
    client.wait_for_completion()
    client.finish()
    assert events_service.exit_hooks.hooks == []
    (end,) = events_service.find("POST", "/events/job/end")
    assert end.body == dumped({"job_id": None, "error": True,
                               "error_message": "Failed to start job: <Response [403]>"})
    assert capsys.readouterr().out == (
        "Failed with Failed to start job: <Response [403]>\nFinishing...\n"
        "Waiting for logging to complete...\n")
    warned = [str(w.message) for w in recwarn]
    assert warned[0].startswith("Vorn events service: Failed to start job: <Response [403]>")
    if end_status == 500:
        assert warned[1] == "Vorn events service: Failed to end job: <Response [500]>"
    assert warned[-1] == "Vorn events service: 1 of 1 step records were not delivered."
    assert len(warned) == (3 if end_status == 500 else 2)


@pytest.mark.parametrize("answer", [
    Reply(body=b"<html>maintenance</html>"), Reply(json={"id": 7}), Reply(json=["job-1"]),
    # a job id is echoed in every later request: only a string or an integer will do
    Reply(json={"job_id": ["job-1"]}), Reply(json={"job_id": None}), Reply(json={"job_id": True}),
    Reply(json={"job_id": {"id": 7}}), Reply(json={"job_id": 7.5})])
def test_job_start_answer_without_a_job_id(events_service, answer):
    events_service.route("POST", "/events/job/start", answer)
    with pytest.raises(ValueError, match=re.escape(
            f"The events service at {events_service.base_url} answered the job start with "
            "<Response [200]> and no job id")):
        eventpost.VornLogger(KEY, CONFIG)
    assert events_service.exit_hooks.hooks == []  # nothing to end at exit
    assert events_service.find("POST", "/events/job/end") == []


def test_integer_job_id_is_echoed(events_service):
    events_service.job_id = 7
    client, future = logged(events_service, 0, {"m": {"a": 1}}, {})
    client.finish()
    assert [body["job_id"] for body in events_service.json_bodies("/events/job/record")] == [7]
    assert events_service.json_bodies("/events/job/end")[0]["job_id"] == 7


def test_finish_once_and_one_exit_hook(events_service, capsys):
    client = eventpost.VornLogger(KEY, CONFIG)
    other = eventpost.VornLogger(KEY, CONFIG)  # never finished, as after an aborted call
    assert len(events_service.exit_hooks.hooks) == 2
    client.finish()
    client.finish(error=True)  # the client has finished: nothing more is sent
    assert len(events_service.exit_hooks.hooks) == 1
    assert client.session.adapters == {}  # closed for good
    events_service.route("POST", "/events/job/end", Reply(500), Reply(json={}))
    with pytest.warns(UserWarning, match=r"Failed to end job: <Response \[500\]>"):
        events_service.exit_hooks.run()  # as at interpreter exit
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}] * 2
    assert capsys.readouterr().out == "Finishing...\nFinishing...\n"
    assert other.session.adapters == {}


def test_exit_hooks_send_their_job_ends_at_once(events_service, monkeypatch, recwarn):
    """The job ends of the clients whose exit hooks run together go out at
    once (each answers only when all three have arrived); a client whose hook
    is registered elsewhere is left to its own hooks."""
    elsewhere = ExitHooks()
    monkeypatch.setattr(eventpost, "atexit", elsewhere)
    stranger = eventpost.VornLogger(KEY, CONFIG)
    monkeypatch.setattr(eventpost, "atexit", events_service.exit_hooks)
    clients = [eventpost.VornLogger(KEY, CONFIG) for _ in range(3)]
    monkeypatch.setattr(eventpost, "EXIT_DEADLINE", 20)
    together = threading.Barrier(3, timeout=10)

    def all_three(request):
        try:
            together.wait()
        except threading.BrokenBarrierError:
            return Reply(500)
        return Reply(json={})

    events_service.route("POST", "/events/job/end", all_three)
    events_service.exit_hooks.run()
    assert [str(w.message) for w in recwarn] == []
    assert len(events_service.find("POST", "/events/job/end")) == 3
    assert all(client.session.adapters == {} for client in clients)
    assert stranger.session.adapters != {}  # still open
    events_service.route("POST", "/events/job/end", Reply(json={}))
    elsewhere.run()
    assert len(events_service.find("POST", "/events/job/end")) == 4
    assert stranger.session.adapters == {}


def test_refused_job_end_warns(events_service):
    events_service.route("POST", "/events/job/record", Reply(400))
    events_service.route("POST", "/events/job/end", Reply(500))
    with pytest.warns(UserWarning) as warned:
        client, future = logged(events_service, 1, {"m": {"a": 1}}, {})
        client.finish()
    assert future.exception() is None
    assert [str(w.message).split(".")[0] for w in warned] == [
        "Vorn events service: Failed to upload log: <Response [400]>",
        "Vorn events service: Failed to end job: <Response [500]>",
        "Vorn events service: 1 of 1 step records were not delivered"]


def test_wait_for_completion(events_service, tmp_path, capsys):
    client = eventpost.VornLogger(KEY, CONFIG)
    client.wait_for_completion()
    assert capsys.readouterr().out == "Waiting for logging to complete...\n"

    # neither a number dictionary nor an item: the task fails, quietly
    client.log(4, {"bad": 1.5}, {"img": image(tmp_path, "x.png")})
    (future,) = client.futures
    client.wait_for_completion()
    assert client.futures == []
    assert isinstance(future.exception(), AttributeError)
    assert capsys.readouterr().out == "Waiting for logging to complete...\n"
    assert ("POST", "/api/events/job/upload") not in events_service.calls()


def test_put_answered_503_is_retried(events_service, tmp_path, capsys):
    events_service.route("PUT", "/uploads/*", Reply(503), Reply(200))
    item = image(tmp_path, "x.png")
    started = time.monotonic()
    client, future = logged(events_service, 0, {}, {"img": item})
    assert time.monotonic() - started < 2
    puts = events_service.find("PUT", "/uploads/1")
    assert len(puts) == 2
    assert puts[1].body == puts[0].body == open(item.path, "rb").read()  # rewound for the retry
    (record,) = events_service.json_bodies("/events/job/record")
    assert record["payload"]["data"] == [file_entry("img", item, "key-1")]
    assert "Failed" not in capsys.readouterr().out


@pytest.mark.parametrize("reply, puts, reason", [
    (Reply(503), 6, "too many 503 error responses"),
    # the advised pause is longer than what is left of the request deadline
    (Reply(503, headers={"Retry-After": "3600"}), 1,
     "the service answered 503 and asked to be tried again in 3600 s, after the request deadline"),
])
def test_put_still_refused_after_its_retries_costs_the_key(events_service, tmp_path, monkeypatch,
                                                           reply, puts, reason):
    monkeypatch.setattr(eventpost, "Retry", functools.partial(Retry, backoff_max=0))
    events_service.route("PUT", "/uploads/*", reply)
    item = image(tmp_path, "x.png")
    started = time.monotonic()
    with pytest.warns(UserWarning, match="Failed to get upload key: RetryError") as warned:
        client, future = logged(events_service, 0, {}, {"img": item})
    assert time.monotonic() - started < eventpost.REQUEST_DEADLINE / 2  # nothing slept it out
    assert reason in str(warned[0].message)
    assert future.exception() is None
    assert len(events_service.find("PUT", "/uploads/1")) == puts
    # no usable answer: the file has no key, the record goes out, the job stays open
    (record,) = events_service.json_bodies("/events/job/record")
    assert record["payload"]["data"] == [file_entry("img", item, None)]
    client.finish()
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}]


def test_short_retry_after_is_honoured(events_service, tmp_path):
    events_service.route("PUT", "/uploads/*", Reply(503, headers={"Retry-After": "1"}), Reply(200))
    item = image(tmp_path, "x.png")
    client, future = logged(events_service, 0, {}, {"img": item})
    assert len(events_service.find("PUT", "/uploads/1")) == 2
    (record,) = events_service.json_bodies("/events/job/record")
    assert record["payload"]["data"] == [file_entry("img", item, "key-1")]


@pytest.mark.parametrize("steps, pause, gives_up", [
    # 3 steps in a row without an answer, and no answer at all for the
    # request deadline: the client gives up
    ("xxxo", 0.6, True),
    # the same steps within the request deadline of the last answer: a living
    # service that drops a few requests keeps its job
    ("xxxo", 0, False),
    ("xxoxxo", 0.6, False),  # a step that gets an answer starts the count again
    ("uuuu", 0.6, False),    # steps whose record is accepted never count
])
def test_steps_without_an_answer_in_a_row(events_service, tmp_path, monkeypatch, recwarn, steps,
                                          pause, gives_up):
    """Each step uploads one file, `pause` seconds after the one before. "x":
    the connections of its upload request and of its record are reset; "u":
    only its upload request's is. The request deadline is 1 s."""
    monkeypatch.setattr(eventpost, "Retry", functools.partial(Retry, backoff_max=0))
    monkeypatch.setattr(eventpost, "REQUEST_DEADLINE", 1)
    events_service.route("POST", "/events/job/upload", *[
        DROP if step != "o" else events_service.upload_address for step in steps])
    events_service.route("POST", "/events/job/record", *[
        DROP if step == "x" else Reply(json={}) for step in steps])
    client = eventpost.VornLogger(KEY, CONFIG)
    for n in range(len(steps)):  # one step at a time, so the order is known
        time.sleep(pause)
        client.log(n, {}, {"img": image(tmp_path, f"{n}.png")})
        client.wait_for_completion()
    client.finish()

    records = events_service.accepted("POST", "/events/job/record")
    (end,) = events_service.json_bodies("/events/job/end")
    assert events_service.calls()[-1] == ("POST", "/api/events/job/end")
    warned = [str(w.message) for w in recwarn]
    assert len([w for w in warned if w.startswith(
        "Vorn events service: Failed to get upload URL: ConnectionError")]) == 1
    lost = len(steps) - len(records)
    if gives_up:
        assert len([w for w in warned if w.startswith(
            "Vorn events service: 3 steps in a row got no answer from the events service")]) == 1
        assert end["error"] is True
        assert re.match(r"3 steps in a row got no answer from the events service, nor did any "
                        r"request for \d s, the last with Failed to upload log: ConnectionError",
                        end["error_message"])
        assert len(events_service.find("POST", "/events/job/record")) == 3  # none after it
    else:
        assert end == {"job_id": "job-1", "error": False, "error_message": None}
    assert [r.json()["step"] for r in records] == [n for n, step in enumerate(steps)
                                                    if step != "x" and not gives_up]
    if lost:
        assert warned[-1] == f"Vorn events service: {lost} of {len(steps)} step records were not delivered."
    else:
        assert not [w for w in warned if "not delivered" in w]


def test_records_that_never_reached_the_service_are_not_delivered(events_service, monkeypatch,
                                                                  recwarn):
    """The service takes no more connections after the job start: the client
    gives up while later record posts still retry their connection; those
    count as not delivered, not as unconfirmed, for none of them reached the
    service."""
    monkeypatch.setattr(eventpost, "REQUEST_DEADLINE", 2)
    client = eventpost.VornLogger(KEY, CONFIG)
    client.base_url = f"https://127.0.0.1:{closed_port()}/api"
    for n in range(12):
        client.log(n, {"m": {"a": n}}, {})
        time.sleep(0.25)
    client.wait_for_completion()
    client.finish()
    warned = [str(w.message) for w in recwarn]
    assert [w for w in warned if "3 steps in a row got no answer" in w]
    assert warned[-1] == "Vorn events service: 12 of 12 step records were not delivered."
    assert events_service.calls() == [("GET", "/api/auth/verify-api-key"),
                                      ("POST", "/api/events/job/start")]


def test_refusal_releases_a_task_waiting_for_an_answer(events_service, tmp_path, monkeypatch):
    monkeypatch.setattr(eventpost, "REQUEST_DEADLINE", 30)
    events_service.route("PUT", "/uploads/*", HANG)
    events_service.route("POST", "/events/job/record", Reply(400))
    client = eventpost.VornLogger(KEY, CONFIG)
    started = time.monotonic()
    client.log(0, {}, {"img": image(tmp_path, "a.png"), "more": image(tmp_path, "b.png")})
    while not events_service.find("PUT", "/uploads/1"):
        time.sleep(0.01)
    with pytest.warns(UserWarning) as warned:
        client.log(1, {"m": {"a": 1}}, {})  # refused
        tasks = list(client.futures)
        client.wait_for_completion()
        client.finish()
    assert [str(w.message).split(".")[0] for w in warned] == [
        "Vorn events service: Failed to upload log: <Response [400]>",
        "Vorn events service: 2 of 2 step records were not delivered"]
    assert time.monotonic() - started < 10  # nobody waited for the hanging upload
    done, running = concurrent.futures.wait(tasks, timeout=5)  # the waiting task was released
    assert not running
    assert events_service.calls()[2:] == [("POST", "/api/events/job/upload"),
                                          ("PUT", "/api/uploads/1"),
                                          ("POST", "/api/events/job/record"),
                                          ("POST", "/api/events/job/end")]
    (end,) = events_service.json_bodies("/events/job/end")
    assert end["error"] is True


def test_interrupt_stops_all_sending(events_service, tmp_path, monkeypatch, python_sigint):
    """Ctrl-C while the run logger waits for a task whose upload hangs: the
    wait ends at once, nothing more is sent, and finish ends the job without
    waiting for the task."""
    monkeypatch.setattr(eventpost, "REQUEST_DEADLINE", 30)
    events_service.route("PUT", "/uploads/*", HANG)
    client = eventpost.VornLogger(KEY, CONFIG)
    client.log(0, {}, {"img": image(tmp_path, "a.png"), "more": image(tmp_path, "b.png")})
    (future,) = client.futures
    while not events_service.find("PUT", "/uploads/1"):
        time.sleep(0.01)
    started = time.monotonic()
    threading.Timer(0.2, signal.pthread_kill,
                    (threading.main_thread().ident, signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        client.wait_for_completion()
    future.result(timeout=5)  # the task is released too, before its next request
    client.log(1, {"m": {"a": 1}}, {})  # dropped
    with pytest.warns(UserWarning, match="2 of 2 step records were not delivered"):
        client.finish()
    assert time.monotonic() - started < 10
    assert events_service.calls()[2:] == [("POST", "/api/events/job/upload"),
                                          ("PUT", "/api/uploads/1"),
                                          ("POST", "/api/events/job/end")]
    assert events_service.exit_hooks.hooks == []


def _redirect(status, target):
    return Reply(status, headers={"Location": target})


@pytest.mark.parametrize("case", [
    "outside upload address", "PUT redirected to another host",
    "key check redirected to another host", "PUT redirected on the same host"])
def test_api_key_stays_with_the_service(events_service, tmp_path, case):
    other = events_service.spawn("localhost")
    if case == "outside upload address":
        events_service.route("POST", "/events/job/upload", Reply(json={
            "upload_url": other.base_url + "/uploads/9", "key": "k9"}))
    elif case == "PUT redirected to another host":
        events_service.route("PUT", "/uploads/*", _redirect(307, other.base_url + "/uploads/9"))
    elif case == "key check redirected to another host":
        events_service.route("GET", "/auth/verify-api-key",
                             _redirect(302, other.base_url + "/auth/verify-api-key"))
    else:
        events_service.route("PUT", "/uploads/1", _redirect(307, events_service.base_url + "/uploads/9"))
    item = image(tmp_path, "x.png")
    client, future = logged(events_service, 0, {}, {"img": item})
    assert future.exception() is None

    for request in events_service.requests:
        assert request.headers["x-api-key"] == KEY, request
    for request in other.requests:
        assert "x-api-key" not in request.headers, request
        assert request.headers["x-vorn-kt-version"] == VERSION
    if case == "key check redirected to another host":
        assert other.calls() == [("GET", "/api/auth/verify-api-key")]
    else:
        receiver = events_service if case.endswith("same host") else other
        assert receiver.find("PUT", "/uploads/9")[0].body == open(item.path, "rb").read()
    (record,) = events_service.json_bodies("/events/job/record")
    assert record["payload"]["data"][0]["value"]["key"] is not None


@pytest.mark.parametrize("method, path, reply, attempts", [
    ("POST", "/events/job/start", HANG, 1),
    ("POST", "/events/job/end", HANG, 1),
    ("GET", "/auth/verify-api-key", HANG, 6),
    # one byte every 0.2 s: each read is quick, the whole answer is not
    ("POST", "/events/job/start", Reply(json={"job_id": "job-1"}, trickle=0.2), 1),
    ("GET", "/auth/verify-api-key", Reply(json={}, trickle=0.2), 1),
])
def test_service_that_never_answers_in_time(events_service, monkeypatch, method, path, reply,
                                            attempts):
    monkeypatch.setattr(eventpost, "REQUEST_TIMEOUT", 0.25)
    monkeypatch.setattr(eventpost, "REQUEST_DEADLINE", 2.5)
    monkeypatch.setattr(eventpost, "Retry", functools.partial(Retry, backoff_max=0))
    events_service.route(method, path, reply)
    started = time.monotonic()
    if path == "/events/job/end":
        client = eventpost.VornLogger(KEY, CONFIG)
        with pytest.warns(UserWarning, match="Failed to end job: "):
            client.finish()
    else:
        with pytest.raises(requests.exceptions.RequestException):
            eventpost.VornLogger(KEY, CONFIG)
    assert time.monotonic() - started < 5
    assert len(events_service.find(method, path)) == attempts
    assert events_service.exit_hooks.hooks == []


def test_key_check_told_to_come_back_later_raises_at_once(events_service):
    events_service.route("GET", "/auth/verify-api-key", Reply(503, headers={"Retry-After": "3600"}))
    started = time.monotonic()
    with pytest.raises(requests.exceptions.RetryError, match="the service answered 503"):
        eventpost.VornLogger(KEY, CONFIG)
    assert time.monotonic() - started < eventpost.REQUEST_DEADLINE / 2  # not slept out
    assert events_service.calls() == [("GET", "/api/auth/verify-api-key")]
    assert events_service.exit_hooks.hooks == []


def test_untrusted_certificate_is_not_retried(events_service, monkeypatch, tmp_path):
    import trustme

    other_ca = tmp_path / "other-ca.pem"
    trustme.CA().cert_pem.write_to_path(str(other_ca))
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(other_ca))
    connections = []
    real = eventpost.requests.adapters.HTTPAdapter.get_connection_with_tls_context
    monkeypatch.setattr(eventpost.requests.adapters.HTTPAdapter, "get_connection_with_tls_context",
                        lambda *a, **k: connections.append(1) or real(*a, **k))
    with pytest.raises(requests.exceptions.SSLError):
        eventpost.VornLogger(KEY, CONFIG)
    assert len(connections) == 1
    assert events_service.requests == []


@pytest.mark.parametrize("case", ["http upload address", "PUT redirected to http"])
def test_files_travel_over_https_only(events_service, tmp_path, case):
    from events_service import Listener

    plain = Listener()
    address = f"http://127.0.0.1:{plain.port}/uploads/9"
    if case == "http upload address":
        events_service.route("POST", "/events/job/upload",
                             Reply(json={"upload_url": address, "key": "k9"}))
    else:
        events_service.route("PUT", "/uploads/*", _redirect(307, address))
    item = image(tmp_path, "x.png")
    with pytest.warns(UserWarning, match=r"only https:// addresses are used"):
        client, future = logged(events_service, 0, {"m": {"a": 1}}, {"img": item, "b": item})
    client.finish()
    plain.close()
    assert plain.connections == 0
    (record,) = events_service.json_bodies("/events/job/record")
    assert [e["value"]["key"] for e in record["payload"]["data"][1:]] == [None, None]
    (end,) = events_service.json_bodies("/events/job/end")
    assert end["error"] is False  # the service did nothing wrong: the job ends normally


@pytest.mark.parametrize("finishes", [True, False])
def test_exit_hook_ends_the_job_at_interpreter_exit(events_service, tmp_path, finishes):
    script = textwrap.dedent("""
        import sys
        from vorn_kt.utils import eventpost
        eventpost.BASE_URL = sys.argv[1]
        client = eventpost.VornLogger("test-key-123", {"a": 1})
        client.log(0, {"m": {"x": 1}}, {})
        if sys.argv[2] == "finish":
            client.wait_for_completion()
            client.finish()
        """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(vorn_kt.__file__)))
    done = subprocess.run(
        [sys.executable, "-c", script, events_service.base_url, "finish" if finishes else "abort"],
        env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    ends = events_service.json_bodies("/events/job/end")
    assert ends == [{"job_id": "job-1", "error": False, "error_message": None}]
    assert done.stdout.count("Finishing...") == 1
    assert len(events_service.find("POST", "/events/job/record")) == 1


def exits_cleanly(script, events_service):
    """Runs `script` with the service's address as its argument: it exits
    within seconds, with code 0, no traceback and no ignored exception."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(vorn_kt.__file__)))
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", script, events_service.base_url], env=env,
                          capture_output=True, text=True, timeout=60)
    assert time.monotonic() - started < 20
    assert done.returncode == 0, done.stderr
    assert "Exception ignored" not in done.stderr and "Traceback" not in done.stderr, done.stderr
    return done


@pytest.mark.parametrize("deadline, warns", [
    ("0", False), ("-5", False), ("'3'", True), ("None", True), ("float('inf')", True),
    ("float('nan')", True), ("10**400", True),
    # beyond the longest wait Python's threading takes: the wait is capped
    ("1e10", False), ("1e300", False)])
def test_exit_deadline_of_any_value_still_ends_the_job(events_service, deadline, warns):
    """An aborted call's job is ended at exit whatever EXIT_DEADLINE holds;
    a value that is not a finite number is warned about once and the default
    used."""
    script = textwrap.dedent(f"""
        import sys
        from vorn_kt.utils import eventpost
        eventpost.BASE_URL = sys.argv[1]
        eventpost.EXIT_DEADLINE = {deadline}
        client = eventpost.VornLogger("test-key-123", {{"a": 1}})
        client.log(0, {{"m": {{"x": 1}}}}, {{}})
        """)
    done = exits_cleanly(script, events_service)
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}]
    assert done.stderr.count("EXIT_DEADLINE") == (1 if warns else 0), done.stderr
    if deadline.startswith("1e"):  # the upload was waited for
        assert len(events_service.accepted("POST", "/events/job/record")) == 1, done.stderr



@pytest.mark.parametrize("timeout", [float("inf"), 1e10, 10**400, None],
                         ids=["inf", "1e10", "10**400", "None"])
@pytest.mark.parametrize("ends", ["finish", "exit hook"])
def test_request_timeout_beyond_any_wait(events_service, monkeypatch, timeout, ends):
    """A REQUEST_TIMEOUT too long for a socket (or none) means no shorter
    limit than REQUEST_DEADLINE: the client works and ends its job, by its
    finish or at interpreter exit."""
    monkeypatch.setattr(eventpost, "REQUEST_TIMEOUT", timeout)
    client, future = logged(events_service, 0, {"m": {"x": 1}}, {})
    assert future.exception() is None
    if ends == "finish":
        client.finish()
    else:
        events_service.exit_hooks.run()
    assert len(events_service.accepted("POST", "/events/job/record")) == 1
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}]

# (setting, value, whether it is warned about and its default used)
ODD_SECONDS = [
    ("REQUEST_TIMEOUT", float("nan"), True), ("REQUEST_TIMEOUT", 0, True),
    ("REQUEST_TIMEOUT", -1, True), ("REQUEST_TIMEOUT", "3", True),
    ("REQUEST_TIMEOUT", (5, "x"), True), ("REQUEST_TIMEOUT", (1, 2, 3), True),
    ("REQUEST_TIMEOUT", True, True), ("REQUEST_TIMEOUT", (5, None), False),
    ("REQUEST_DEADLINE", "3", True), ("REQUEST_DEADLINE", 0, True),
    ("REQUEST_DEADLINE", -1, True), ("REQUEST_DEADLINE", float("nan"), True),
    ("REQUEST_DEADLINE", None, False), ("REQUEST_DEADLINE", float("inf"), False),
    ("COMPLETION_TIMEOUT", "3", True), ("COMPLETION_TIMEOUT", float("nan"), True),
    ("COMPLETION_TIMEOUT", None, False), ("COMPLETION_TIMEOUT", 10**400, False),
]


@pytest.mark.parametrize("name, value, warns", ODD_SECONDS,
                         ids=[f"{name}={value!r}"[:32] for name, value, _ in ODD_SECONDS])
def test_a_setting_of_seconds_that_is_no_usable_number(events_service, monkeypatch, name,
                                                       value, warns):
    """A setting of seconds that is no usable number is warned about once,
    naming it, and its default used: the client works, delivers its records
    and ends its job, never failing in a library's words. None, an infinite
    time and a (connect, read) pair keep their meanings."""
    monkeypatch.setattr(eventpost, name, value)
    with warnings.catch_warnings(record=True) as recorded:
        warnings.simplefilter("always")
        for _ in range(2):
            client, future = logged(events_service, 0, {"m": {"x": 1}}, {})
            client.finish()
            assert future.exception() is None
    warned = [str(w.message) for w in recorded]
    if warns:
        assert len(warned) == 1, warned
        assert warned[0].startswith(f"Vorn events service: {name} is {value!r}, not ")
        assert warned[0].endswith(" s are used instead.")
    else:
        assert warned == []
    assert len(events_service.accepted("POST", "/events/job/record")) == 2
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}] * 2


HANDED_LOGGER = textwrap.dedent("""
    import concurrent.futures, sys, threading, time
    from vorn_kt.utils import eventpost
    eventpost.BASE_URL, thread, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    logger = eventpost.VornLogger("test-key-123", {"a": 1})

    def drive(logger):
        time.sleep(delay)
        for step in range(20):
            logger.log(step, {"m": {"step": step}}, {})
            time.sleep(0.3)
        logger.wait_for_completion()
        logger.finish()
        print("finished", flush=True)

    if thread == "pool worker":
        concurrent.futures.ThreadPoolExecutor(1).submit(drive, logger)
    else:
        threading.Thread(target=drive, args=(logger,), daemon=thread == "daemon").start()
    """)


@pytest.mark.parametrize("thread, delay", [("thread", 0), ("thread", 5), ("pool worker", 0),
                                           ("pool worker", 5), ("daemon", 0)])
def test_a_logger_handed_to_a_thread_that_drives_it_past_the_script(events_service, thread,
                                                                    delay):
    """The script makes a logger and hands it to a thread that logs 20 steps
    past the script's end (at once, or only after the exit window), then
    waits and finishes: a thread the interpreter waits for keeps the logger
    (every record delivered, its job ended once and as a clean end); a
    daemon thread's is stopped at exit, as a call's on a daemon thread is."""
    jobs = iter(range(1, 100))
    events_service.route("POST", "/events/job/start",
                         lambda request: Reply(json={"job_id": f"job-{next(jobs)}"}))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(vorn_kt.__file__)))
    done = subprocess.run([sys.executable, "-c", HANDED_LOGGER, events_service.base_url, thread,
                           str(delay)], env=env, capture_output=True, text=True, timeout=60)
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}], done.stderr
    assert events_service.calls()[-1] == ("POST", "/api/events/job/end")
    records = events_service.accepted("POST", "/events/job/record")
    if thread == "daemon":  # (ended with the interpreter, which may not survive that)
        assert "finished" not in done.stdout and len(records) < 20
    else:
        assert done.returncode == 0, done.stderr
        assert done.stdout.endswith("finished\n"), done.stderr
        assert sorted(r.json()["payload"]["data"][0]["value"]["step"] for r in records) == list(
            range(20))
        assert "not delivered" not in done.stderr, done.stderr


def test_a_job_start_under_way_at_exit_on_a_daemon_thread(events_service):
    """The script ends while a daemon thread's client waits for the answer to
    its job start: no job is known, so none is ended; the process exits
    promptly and says so plainly, at most once."""
    events_service.route("POST", "/events/job/start",
                         lambda request: time.sleep(5) or Reply(json={"job_id": "job-1"}))
    script = textwrap.dedent("""
        import sys, threading, time
        from vorn_kt.utils import eventpost
        eventpost.BASE_URL = sys.argv[1]
        threading.Thread(target=eventpost.VornLogger, args=("test-key-123", {"a": 1}),
                         daemon=True).start()
        while not eventpost._open_clients:  # the job start is under way
            time.sleep(0.01)
        """)
    done = exits_cleanly(script, events_service)
    assert "Failed to end job" not in done.stderr, done.stderr
    assert done.stderr.count("the job start had not completed when the interpreter exited, so "
                             "no job could be ended") <= 1, done.stderr
    assert events_service.find("POST", "/events/job/end") == []


def test_step_with_real_items(events_service, workdir):
    import numpy as np

    from vorn_kt.utils.runlog import VornData, VornFile

    os.makedirs("vorn_files")
    images = [VornFile("IMAGE", f"vorn_files/prototype_{i}.png", np.random.rand(3, 8, 8),
                       caption=f"cat {i}") for i in range(2)]
    columns = ["output_class", "target_class", "logits", "probs", "entanglement",
               "orig_logits", "output_ix", "target_ix", "image"]
    rows = np.array([["cat", "dog", 1.5, 0.25, 0.5, 0.75, 0, 1, None]], dtype=object)
    chart = VornData("VEGA", "vorn_files/prototype_", columns[:-1], rows[:, :-1],
                     vega_preset="prototype_entanglement")
    table = VornData("WANDB_TABLE", "vorn_files/prototype_", columns, rows)
    client, future = logged(events_service, 10,
                            {"probs": {"cat": 0.25}, "wandb_table": table,
                             "prototype_entanglement": chart},
                            {"prototype": images})
    assert future.exception() is None
    (record,) = events_service.json_bodies("/events/job/record")
    assert record["payload"]["data"] == [
        {"name": "probs", "type": "NUMBER", "value": {"cat": 0.25}, "priority": 3},
        {"name": "prototype_entanglement", "type": "VEGA", "value": chart.data, "priority": 3},
        file_entry("prototype", images[0], "key-1"),
        file_entry("prototype", images[1], "key-2"),
    ]
    assert [b["content_type"] for b in events_service.json_bodies("/events/job/upload")] == [
        "IMAGE/png"] * 2
    for n, item in enumerate(images, 1):
        assert events_service.find("PUT", f"/uploads/{n}")[0].body == open(item.path, "rb").read()
