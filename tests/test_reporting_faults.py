"""A run keeps its results when the events service fails: `generate` on a
tiny model against a local HTTPS service that misbehaves, no responses or
sockets left behind, exit time after the service is gone or after Ctrl-C,
file names of long class names, a disk that fills up, and class names or
targets that would share a file."""

import concurrent.futures
import functools
import gc
import itertools
import json
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import PIL.Image
import psutil
import pytest
import requests
import torch
from urllib3.util.retry import Retry

import vorn_kt
from events_service import DROP, HANG, EventsService, Listener, Reply, closed_port
from vorn_kt.utils import eventpost
from vorn_kt.vision.engine import generate

CLASSES = ["ant", "bee", "cat", "dog", "eel"]
TARGETS = [1, 3]


def tiny_model():
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(2), torch.nn.Flatten(), torch.nn.Linear(16, len(CLASSES)))


SETTINGS = {"vorn_api_key": "test-key", "vorn_logging": True, "input_dim": [3, 16, 16],
            "max_steps": 3, "log_freq": 1, "verbose": 1, "seed": 1, "transform": "s"}


def check_local_results(table, results):
    assert len(table) == len(TARGETS) * len(CLASSES)
    assert results["prototypes"].shape == (len(TARGETS), 3, 16, 16)
    assert table["input"].notnull().sum() == len(TARGETS)
    names = os.listdir("vorn_files")
    assert names and [n for n in os.listdir(".") if not n.endswith(".pem")] == ["vorn_files"]
    for name in names:
        if name.endswith(".png"):
            with PIL.Image.open(os.path.join("vorn_files", name)) as image:
                image.verify()
    for path in table["input"].dropna():
        assert os.path.isfile(path)


def upload_to(address):
    return lambda request: Reply(json={"upload_url": address, "key": "k"})


def refusing_first(service):
    """Upload addresses: the first refuses connections, the rest work."""
    return [("POST", "/events/job/upload",
             upload_to(f"https://127.0.0.1:{closed_port()}/u"), service.upload_address)]


def flaky(seed, share=3):
    """A reply callable: the healthy answer, but one request in `share` has
    its connection reset, drawn from a seeded generator: for a step record,
    one seeded by the record's step and size, so that the same records fail
    in whatever order the overlapping steps send them."""
    draw = random.Random(seed)

    def reply(request, healthy):
        if request.path.endswith("/job/record"):
            body = request.json()
            chance = random.Random(f"{seed} {body['step']} {len(body['payload']['data'])}")
        else:
            chance = draw
        return DROP if chance.randrange(share) == 0 else healthy(request)
    return reply


def flaky_service(service, seed=26):
    """Upload requests, file uploads and records: 1 in 3 connections reset."""
    reply = flaky(seed)
    return [("POST", "/events/job/upload", lambda r: reply(r, service.upload_address)),
            ("PUT", "/uploads/*", lambda r: reply(r, lambda _: Reply())),
            ("POST", "/events/job/record", lambda r: reply(r, lambda _: Reply(json={})))]


def busy_first_upload(service):
    """The first upload address handed out answers 503 to every attempt,
    retries included; the others work. (Per address, not per arrival: the
    uploads of different steps overlap.)"""
    return [("PUT", "/uploads/1", Reply(503))]


class Burst:
    """Routes of a service (call it with the service): every connection of
    upload requests, file uploads and records is reset for `seconds`, from
    the arrival of record number `after` on (0: from the first of these
    requests); the service is healthy before and after. `dropped` lists the
    records it reset."""

    def __init__(self, seconds, after):
        self.seconds, self.after = seconds, after

    def __call__(self, service):
        records, burst, self.dropped = itertools.count(1), [], []

        def reply(request, healthy):
            is_record = request.path.endswith("/record")
            if (not self.after or is_record and next(records) == self.after) and not burst:
                burst.append(time.monotonic())
            if burst and time.monotonic() - burst[0] < self.seconds:
                if is_record:
                    self.dropped.append(request)
                return DROP
            return healthy(request)
        return [("POST", "/events/job/upload", lambda r: reply(r, service.upload_address)),
                ("PUT", "/uploads/*", lambda r: reply(r, lambda _: Reply())),
                ("POST", "/events/job/record", lambda r: reply(r, lambda _: Reply(json={})))]


def late_records_one_refused(delay, refused):
    """A function of the service giving routes: every record is answered
    `delay` seconds late, but that of step `refused` is refused (500) at
    once."""
    def routes(service):
        def reply(request):
            if request.json()["step"] == refused:
                return Reply(500)
            service._released.wait(delay)
            return Reply(json={})
        return [("POST", "/events/job/record", reply)]
    return routes


def stalled_then_refused(service):
    """The first record is accepted, its answer's body following 5 s after
    its status line and headers; the third is refused (500)."""
    order = itertools.count(1)

    def reply(request):
        n = next(order)
        return Reply(json={}, stall=5) if n == 1 else Reply(500) if n == 3 else Reply(json={})
    return [("POST", "/events/job/record", reply)]


class Fault:
    """A fault of the service: `routes` (or a function of the service giving
    them), the warning expected, the file keys that are null ("all", "none",
    "one", "some" or "any"), the records the service accepts ("all", "none", "not all",
    "most": more than half, "some": at least one, or "outside the burst": every record
    sent, and all but those a `Burst` reset accepted), whether the job is ended as
    failed, and the steps of the run; `settings` changes the run's settings, `records`
    is the number of step records it logs (`max_steps` - 1 at the test's
    settings), `step_time` slows each pass of the model down (seconds),
    `deadline` is the request deadline and `timeout` the request time-out;
    with `completion_timeout`, the run must return well within it of its
    job end."""

    def __init__(self, routes, warning, null_keys, accepted, job_failed, max_steps=3,
                 settings=None, records=None, step_time=0, deadline=1.5, timeout=0.5,
                 completion_timeout=None):
        self.routes, self.warning, self.null_keys = routes, warning, null_keys
        self.accepted, self.job_failed, self.max_steps = accepted, job_failed, max_steps
        self.settings, self.step_time, self.deadline = dict(settings or {}), step_time, deadline
        self.timeout, self.completion_timeout = timeout, completion_timeout
        self.records = max_steps - 1 if records is None else records


FAULTS = {
    "none": Fault([], None, "none", "all", False),
    # a refusal: the refusing step's record still goes out, then the job is
    # ended as failed and nothing more is sent
    "500 on one record": Fault([("POST", "/events/job/record", Reply(500), Reply(json={}))],
                               r"Failed to upload log: <Response \[500\]>", "none", "not all",
                               True),
    "upload request refused (403)": Fault(
        lambda service: [("POST", "/events/job/upload", Reply(403), service.upload_address)],
        r"Failed to get upload URL: <Response \[403\]>", "some", "some", True),
    "500 on the job end": Fault([("POST", "/events/job/end", Reply(500))],
                                r"Failed to end job: <Response \[500\]>", "none", "all", False),
    # an exception costs the file's key or the record concerned; the job stays open
    "upload address refusing connections": Fault(
        [("POST", "/events/job/upload", upload_to(f"https://127.0.0.1:{closed_port()}/u"))],
        r"Failed to get upload key: ConnectionError", "all", "all", False),
    "one refused connection, then a healthy service": Fault(
        refusing_first, r"Failed to get upload key: ConnectionError", "one", "all", False),
    "garbage upload answer": Fault(
        [("POST", "/events/job/upload", Reply(body=b"<html>busy</html>"))],
        r"Failed to get upload URL: <Response \[200\]> without", "all", "all", False),
    "trickling answer": Fault([("POST", "/events/job/record", Reply(json={}, trickle=0.2))],
                              r"Failed to upload log: Timeout: no complete answer", "none", "none",
                              False),
    "http upload address": Fault([], r"refused to send a file to the upload address 'http://",
                                 "all", "all", False),
    "PUT 503 with Retry-After 3600": Fault(
        [("PUT", "/uploads/*", Reply(503, headers={"Retry-After": "3600"}))],
        r"Failed to get upload key: RetryError: .*answered 503", "all", "all", False),
    "first PUT 503 past its retries": Fault(
        busy_first_upload, r"Failed to get upload key: RetryError: .*too many 503", "one", "all",
        False),
    # a flaky but living service keeps its job and every record it accepts
    "only upload requests failing": Fault([("POST", "/events/job/upload", DROP)],
                                          r"Failed to get upload URL: ConnectionError", "all",
                                          "all", False, max_steps=8),
    "1 connection in 3 reset": Fault(flaky_service, r"Failed to upload log: ConnectionError", "some",
                                     "most", False,
                                     max_steps=31),
    # a step of numbers only is one request: steps that fail together do not
    # end the job of a service that answers the others
    "a record every step, 1 connection in 3 reset": Fault(
        functools.partial(flaky_service, seed=3), r"Failed to upload log: ConnectionError", "some", "most", False,
        max_steps=60, settings={"verbose": 2, "log_freq": 10}, records=61),
    # however many steps fit in the burst: exactly the records sent inside it are lost
    "every connection reset for 1 s": Fault(
        Burst(1, after=5), r"Failed to upload log: ConnectionError", "any", "outside the burst",
        False, max_steps=60, step_time=0.006, deadline=5),
    # the client asked nothing for longer than the request deadline (the
    # baseline is not logged at verbose 1): that is no silence of the service
    "an idle spell, then every connection reset for 1.5 s": Fault(
        Burst(1.5, after=0), r"Failed to upload log: ConnectionError", "any",
        "outside the burst", False, max_steps=40, settings={"use_baseline": True},
        step_time=0.1, deadline=3),
    # a refusal while tasks are queued: nobody waits for the tasks it dropped
    "records answered 3 s late, one refused": Fault(
        late_records_one_refused(3, refused=151), r"Failed to upload log: <Response \[500\]>",
        "none", "some", True, max_steps=250, settings={"verbose": 2, "log_freq": 50},
        records=251, deadline=10, timeout=10, completion_timeout=30),
    # a record accepted, whose answer the refusal of another cuts off: unconfirmed
    "an accepted record's answer cut off by a refusal": Fault(
        stalled_then_refused, r"Failed to upload log: <Response \[500\]>", "none", "not all",
        True, max_steps=6, deadline=10, timeout=10),
}

COUNTS = re.compile(r"Vorn events service: (\d+) of (\d+) step records were (not delivered"
                    r"(?:; (\d+) more were still under way when the client stopped "
                    r"\(unconfirmed\))?|still under way when the client stopped \(unconfirmed\))\.")


def check_counts(warned, logged, accepted, late=0):
    """The counts warned about are the service's own: every record it lacks
    is warned about, as not delivered or as unconfirmed (cut off by the
    client's own stop), and a record warned about as not delivered is one it
    lacks or one of the `late` records it accepted whose answer the client
    had only after the request deadline (which count as not delivered)."""
    missing = logged - accepted
    counts = [match for match in map(COUNTS.fullmatch, warned) if match]
    if not counts:
        assert missing == 0, warned
        return
    assert warned[-1] == counts[-1].string  # the count comes last
    first, total, kind, more = counts[-1].groups()
    assert int(total) == logged
    lost, unconfirmed = (int(first), int(more or 0)) if kind.startswith("not") else (0, int(first))
    assert lost - late <= missing <= lost + unconfirmed, (warned[-1], missing, late)


@pytest.fixture
def late_records(monkeypatch):
    """The record posts that the service accepted but that were over only
    after their request deadline, as a list (of their addresses) filled while
    the test runs."""
    late, run_request = [], eventpost._run_request

    def timed(session, method, address, kwargs, halt, request, *args):
        try:
            return run_request(session, method, address, kwargs, halt, request, *args)
        finally:
            answer = request["outcome"].get("response")
            if (address.endswith("/events/job/record") and answer is not None and answer.ok
                    and time.monotonic() >= request["until"]):
                late.append(address)
    monkeypatch.setattr(eventpost, "_run_request", timed)
    return late


@pytest.mark.parametrize("fault", list(FAULTS))
def test_generate_keeps_its_results_when_the_service_fails(workdir, events_service, monkeypatch,
                                                           recwarn, late_records, fault):
    # with Retry-After, long enough that a request waiting it out shows
    advised = fault == "PUT 503 with Retry-After 3600"
    fault = FAULTS[fault]
    monkeypatch.setattr(eventpost, "REQUEST_TIMEOUT", fault.timeout)
    if fault.completion_timeout:
        monkeypatch.setattr(eventpost, "COMPLETION_TIMEOUT", fault.completion_timeout)
    monkeypatch.setattr(eventpost, "REQUEST_DEADLINE", 30 if advised else fault.deadline)
    monkeypatch.setattr(eventpost, "Retry", functools.partial(Retry, backoff_max=0))
    routes = fault.routes
    for method, path, *replies in (routes(events_service) if callable(routes) else routes):
        events_service.route(method, path, *replies)
    plain = Listener()
    if fault is FAULTS["http upload address"]:
        events_service.route("POST", "/events/job/upload",
                             upload_to(f"http://127.0.0.1:{plain.port}/u"))

    model = tiny_model()
    if fault.step_time:
        model.register_forward_hook(lambda *args: time.sleep(fault.step_time))
    waiting = []  # when the call began to wait for its uploads
    wait_for_completion = eventpost.VornLogger.wait_for_completion

    def noted_wait(client):
        waiting.append(time.monotonic())
        return wait_for_completion(client)
    monkeypatch.setattr(eventpost.VornLogger, "wait_for_completion", noted_wait)
    started = time.monotonic()
    table, results = generate("faults", model, CLASSES,
                              dict(SETTINGS, max_steps=fault.max_steps, **fault.settings),
                              target_classes=TARGETS)
    returned = time.monotonic()
    took = returned - started

    check_local_results(table, results)
    plain.close()
    assert plain.connections == 0
    warned = [str(w.message) for w in recwarn if str(w.message).startswith("Vorn events service")]
    if fault.warning is None:
        assert warned == []
    else:
        assert len([w for w in warned if re.search(fault.warning, w)]) == 1, warned
    # the count warned about is the service's own: records it did not accept
    logged = fault.records  # records with something to send
    records = events_service.find("POST", "/events/job/record")
    accepted = events_service.accepted("POST", "/events/job/record")
    assert len(accepted) == {"all": logged, "none": 0}.get(fault.accepted, len(accepted))
    assert len(accepted) > {"most": logged / 2, "some": 0}.get(fault.accepted, -1)
    assert len(accepted) < logged or fault.accepted != "not all"
    if fault.accepted == "outside the burst":
        assert len(records) == logged  # the client kept sending, and was not given up on
        assert {id(r) for r in accepted} == {id(r) for r in records} - {
            id(r) for r in fault.routes.dropped}
    check_counts(warned, logged, len(accepted), len(late_records))
    assert len({r.body for r in records}) == len(records)  # each record once
    keys = [entry["value"]["key"] for record in accepted for entry in record.json()["payload"]["data"]
            if entry["type"] == "IMAGE"]
    nulls = sum(key is None for key in keys)
    assert keys or not accepted
    if fault.null_keys == "any":
        pass
    elif fault.null_keys == "some":
        assert 0 < nulls < len(keys) or fault.job_failed
        assert nulls > 0
    else:
        assert nulls == {"all": len(keys), "none": 0, "one": 1}[fault.null_keys]
    (end,) = events_service.json_bodies("/events/job/end")
    assert end["error"] is fault.job_failed
    assert events_service.calls()[-1] == ("POST", "/api/events/job/end")  # nothing after the end
    if fault.completion_timeout:
        # nobody waited out the completion time-out for the tasks the refusal
        # dropped: the call returned soon after the job end, or after it began
        # to wait where the refusal came while it still stepped
        (end_request,) = events_service.find("POST", "/events/job/end")
        assert waiting
        since = max(end_request.arrived, waiting[0])
        assert returned - since < fault.completion_timeout / 3
    if advised:
        assert took < 10  # no request slept for the advised hour nor waited out its deadline
    assert events_service.exit_hooks.hooks == []  # nothing left for interpreter exit


def test_every_job_is_ended_when_a_task_refusal_races_the_finish(workdir, events_service):
    """A refused upload request ends the job as failed on the worker while
    the caller waits for the uploads and finishes: every job gets its one job
    end, after the refusing step's record, and nothing follows it."""
    jobs = iter(range(1000))
    events_service.route("POST", "/events/job/start",
                         lambda request: Reply(json={"job_id": f"job-{next(jobs)}"}))
    events_service.route("POST", "/events/job/upload", Reply(403))
    runs = 24
    with warnings.catch_warnings(record=True) as recorded:
        warnings.simplefilter("always")
        for n in range(runs):
            client = eventpost.VornLogger("test-key", {"run": n})
            PIL.Image.new("RGB", (2, 2)).save(f"{n}.png")
            client.log(1, {"m": {"a": 1}}, {"img": FileItem(f"{n}.png")})
            client.wait_for_completion()
            client.finish()
    ends = events_service.json_bodies("/events/job/end")
    assert sorted(end["job_id"] for end in ends) == sorted(f"job-{n}" for n in range(runs))
    assert all(end["error"] is True for end in ends)
    for n in range(runs):
        bodies = [(path, r.json()) for r in events_service.requests
                  for path in [r.path] if r.method == "POST" and path != "/api/events/job/start"
                  and r.json().get("job_id") == f"job-{n}"]
        assert [path for path, _ in bodies] == ["/api/events/job/upload",
                                                "/api/events/job/record",
                                                "/api/events/job/end"]
        assert bodies[1][1]["payload"]["data"][1]["value"]["key"] is None
    warned = [str(w.message) for w in recorded]
    assert len(warned) == runs and all("Failed to get upload URL: <Response [403]>" in w
                                       for w in warned)
    assert events_service.exit_hooks.hooks == []


class FileItem:
    def __init__(self, path):
        self.path, self.content_type, self.caption, self.priority = path, "IMAGE", "", 1


LATE_CALLS = textwrap.dedent("""
    import concurrent.futures, sys, threading, time
    import torchvision  # before tensorflow
    import torch
    from vorn_kt.utils import eventpost
    from vorn_kt.vision import generation, saliency  # (loaded before a call is timed)
    from vorn_kt.vision.engine import generate
    eventpost.BASE_URL, thread, when, case = sys.argv[1:5]
    calls, max_steps = int(sys.argv[5]), int(sys.argv[6])
    if case == "hanging service":
        eventpost.REQUEST_TIMEOUT, eventpost.REQUEST_DEADLINE = 3, 6
    aborted = threading.Event()

    def run():
        if when == "after":
            time.sleep(0.5)  # the main thread has ended by now
        for seed in range(calls):
            torch.manual_seed(seed)
            model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten(),
                                        torch.nn.LazyLinear(3))
            if case == "aborted":
                passes = iter(range(20))

                def fail(*args):
                    if next(passes, None) is None:
                        raise RuntimeError("the model failed")
                model.register_forward_hook(fail)
            started = time.monotonic()
            try:
                table, results = generate(
                    "late", model, ["a", "b", "c"],
                    {"vorn_api_key": "k", "vorn_logging": True, "input_dim": [3, 8, 8],
                     "max_steps": max_steps, "log_freq": 1, "verbose": 1}, target_classes=[1])
            except RuntimeError:
                print("aborted", flush=True)
                aborted.set()
                time.sleep(3)  # still alive when the script ends
                return
            print("table", len(table), len(results["prototypes"]), flush=True)
            print("took", time.monotonic() - started, flush=True)

    if thread == "thread":
        threading.Thread(target=run).start()
    else:
        concurrent.futures.ThreadPoolExecutor(1).submit(run)
    while when == "across" and not eventpost._open_clients:  # the job start is under way
        time.sleep(0.01)
    if when == "before":
        aborted.wait()
    """)


def run_late_calls(events_service, thread, when, calls, max_steps, case="healthy service"):
    """Runs LATE_CALLS; gives its exit code, output, error output, the
    seconds each call took and the seconds from its first line "aborted" to
    its exit."""
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    env = dict(os.environ, PYTHONPATH=src, OMP_NUM_THREADS="2")
    process = subprocess.Popen(
        [sys.executable, "-c", LATE_CALLS, events_service.base_url, thread, when, case,
         str(calls), str(max_steps)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    try:
        lines, aborted = [], None
        for line in process.stdout:
            lines.append(line)
            if line == "aborted\n" and aborted is None:
                aborted = time.monotonic()
        stderr = process.communicate(timeout=180)[1]
        after_abort = time.monotonic() - aborted if aborted else None
    finally:
        process.kill()
    out = "".join(lines)
    took = [float(line.split()[1]) for line in lines if line.startswith("took ")]
    return process.returncode, out, stderr, took, after_abort


def check_late_calls(events_service, thread, when, calls, max_steps, case="healthy service"):
    """Runs LATE_CALLS: every call returns its results, delivers all its
    records and ends its job once, and nothing follows the job ends; gives
    the seconds each call took."""
    returncode, out, stderr, took, _ = run_late_calls(events_service, thread, when, calls,
                                                      max_steps, case)
    assert returncode == 0, stderr
    assert out.count("table 3 1\n") == calls, stderr
    for text in ("Traceback", "Exception", "Vorn events"):
        assert text not in stderr, stderr
    assert len(events_service.accepted("POST", "/events/job/record")) == calls * (max_steps - 1)
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}] * calls
    assert events_service.calls()[-1] == ("POST", "/api/events/job/end")
    return took


def warned_counts(stderr, events_service):
    """The counts a process warned about on its error output, checked
    against the service's own (see `check_counts`)."""
    warned = [match.group(0) for match in COUNTS.finditer(stderr)]
    logged = int(COUNTS.fullmatch(warned[-1]).group(2)) if warned else 0
    accepted = len(events_service.accepted("POST", "/events/job/record"))
    check_counts(warned, logged or accepted, accepted)


def test_logged_calls_after_the_main_thread_ended_keep_their_results(workdir, events_service):
    """generate on a pool thread after the main script has ended: the thread
    pool refuses new tasks then, and every call still returns its table and
    delivers its records."""
    check_late_calls(events_service, "pool worker", "after", calls=3, max_steps=4)


def slow_start(seconds):
    """A reply callable: the job start, answered `seconds` late."""
    return lambda request: time.sleep(seconds) or Reply(json={"job_id": "job-1"})


@pytest.mark.parametrize("thread", ["thread", "pool worker"])
@pytest.mark.parametrize("case", ["healthy service", "records answered 1 s late"])
def test_a_logged_call_running_across_the_end_of_the_script(workdir, events_service, thread,
                                                            case):
    """The script ends while a logged call on another thread that the
    interpreter waits for is starting its job (the service answers the job
    start after 3 s): the call goes on as if nothing had happened, its steps
    still sent side by side (a slow service slows it no more than it slows a
    call on the main thread)."""
    events_service.route("POST", "/events/job/start", slow_start(3))
    if case == "records answered 1 s late":
        events_service.route("POST", "/events/job/record",
                             lambda request: time.sleep(1) or Reply(json={}))
    (took,) = check_late_calls(events_service, thread, "across", calls=1, max_steps=40)
    if case == "records answered 1 s late":
        assert took < 39 / 2  # not one record after the other


def test_a_logged_call_across_the_end_of_the_script_against_a_hanging_service(workdir,
                                                                              events_service):
    """The same call while the service hangs for good from the tenth record
    on (request time-out 3 s, deadline 6 s; the job start is answered after
    0.5 s): the call keeps its table, gives up on the service as a call on
    the main thread does (about 6 s of silence, a moment for the requests on
    their way, a job end of at most 3 s), not after a step at a time has
    waited out its requests (3 steps of 6 s, then the job end), and the job
    end is attempted once; the counts warned about are the service's own."""
    events_service.route("POST", "/events/job/start", slow_start(0.5))
    records = itertools.count(1)
    hanging = []

    def reply(request, healthy):
        if request.path.endswith("/record") and next(records) == 10:
            hanging.append(True)
        return HANG if hanging else healthy(request)
    for method, path, healthy in [("POST", "/events/job/upload", events_service.upload_address),
                                  ("PUT", "/uploads/*", lambda r: Reply()),
                                  ("POST", "/events/job/record", lambda r: Reply(json={})),
                                  ("POST", "/events/job/end", lambda r: Reply(json={}))]:
        events_service.route(method, path, functools.partial(reply, healthy=healthy))
    returncode, out, stderr, took, _ = run_late_calls(events_service, "thread", "across", 1, 40,
                                                      "hanging service")
    assert returncode == 0, stderr
    assert out.count("table 3 1\n") == 1, stderr
    assert took[0] < 19, stderr  # (about 13 s; 26 s a step at a time)
    assert len(events_service.find("POST", "/events/job/end")) == 1
    assert "Traceback" not in stderr and "Exception ignored" not in stderr, stderr
    warned_counts(stderr, events_service)


def test_a_call_that_aborted_on_a_thread_alive_at_exit_gets_the_exit_window(workdir,
                                                                            events_service):
    """A call aborts on a thread that is still alive (for 3 s) when the
    script ends, its uploads queued against a service that answers each
    request 30 s late: the process does not wait for them past the exit
    window (EXIT_DEADLINE, 3 s), its job is ended once, and the counts
    warned about are the service's own."""
    for method, path in [("POST", "/events/job/upload"), ("PUT", "/uploads/*"),
                         ("POST", "/events/job/record")]:
        healthy = events_service.upload_address if path.endswith("upload") else (
            lambda r: Reply(json={}))
        events_service.route(method, path, lambda request, healthy=healthy: (
            events_service._released.wait(30), healthy(request))[1])
    returncode, out, stderr, _, after_abort = run_late_calls(
        events_service, "thread", "before", 1, 40, "aborted")
    assert returncode == 0, stderr
    assert "aborted\n" in out, (out, stderr)
    # the window and the thread's 3 s, not the uploads (90 s: three requests a step)
    assert after_abort < 40, stderr
    # the job of the call that aborted is ended as failed, with the call's error
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": True, "error_message": "RuntimeError: the model failed"}]
    assert "Traceback" not in stderr and "Exception ignored" not in stderr, stderr
    # the posts cut off at exit: the service answers them now
    events_service._released.set()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(
            r.answered is None for r in events_service.find("POST", "/events/job/record")):
        time.sleep(0.1)
    warned_counts(stderr, events_service)


SCRIPT_LOGGER_BESIDE_A_FAILED_CALL = textwrap.dedent("""
    import sys, threading, time
    import torchvision  # before tensorflow
    import torch
    from vorn_kt.utils import eventpost
    from vorn_kt.vision.engine import generate
    eventpost.BASE_URL, when = sys.argv[1:3]
    failed = threading.Event()

    def run():
        own = eventpost.VornLogger("k", {"own": True})  # the script's own logger
        if when == "after":
            time.sleep(0.5)  # the main thread has ended by now
        torch.manual_seed(0)
        model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten(),
                                    torch.nn.LazyLinear(3))
        passes = iter(range(6))

        def fail(*args):
            if next(passes, None) is None:
                raise RuntimeError("the model failed")
        model.register_forward_hook(fail)
        try:
            generate("failed", model, ["a", "b", "c"],
                     {"vorn_api_key": "k", "vorn_logging": True, "input_dim": [3, 8, 8],
                      "max_steps": 40, "log_freq": 1, "verbose": 2}, target_classes=[1])
        except RuntimeError:
            print("failed", flush=True)
        failed.set()
        for step in range(20):
            own.log(step, {"own": {"step": step}}, {})
            time.sleep(0.3)
        own.wait_for_completion()
        own.finish()
        print("finished", flush=True)

    threading.Thread(target=run).start()
    if when == "before":
        failed.wait()
    """)


@pytest.mark.parametrize("when", ["before", "after"])
def test_the_scripts_own_logger_beside_a_failed_call_is_left_to_the_script(events_service,
                                                                           tmp_path, when):
    """A thread of the script's own drives a logger of its own, and runs a
    logged call that fails in between, while the main script still runs or
    after it ended: the script's logger delivers every record and ends its
    job once, as the script asks; only the failed call's own client gets the
    exit window and its job end at exit."""
    jobs = itertools.count(1)
    events_service.route("POST", "/events/job/start",
                         lambda request: Reply(json={"job_id": f"job-{next(jobs)}"}))
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    env = dict(os.environ, PYTHONPATH=src, OMP_NUM_THREADS="2")
    done = subprocess.run([sys.executable, "-c", SCRIPT_LOGGER_BESIDE_A_FAILED_CALL,
                           events_service.base_url, when], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("failed\n") == done.stdout.count("finished\n") == 1, done.stderr
    assert "not delivered" not in done.stderr and "Traceback" not in done.stderr, done.stderr
    own = [r for r in events_service.accepted("POST", "/events/job/record")
           if r.json()["job_id"] == "job-1"]
    assert sorted(r.json()["step"] for r in own) == list(range(20))
    ends = sorted(events_service.json_bodies("/events/job/end"), key=lambda end: end["job_id"])
    # the script's job, then the failed call's, ended at exit as failed
    assert ends == [{"job_id": "job-1", "error": False, "error_message": None},
                    {"job_id": "job-2", "error": True,
                     "error_message": "RuntimeError: the model failed"}], done.stderr
    assert events_service.calls()[-1] == ("POST", "/api/events/job/end")


@pytest.mark.parametrize("key", ["KEY-secret\nX-Other: 1", "KEY-secret\r", " KEY-secret",
                                 "KEY-\x00secret", "KEY-\u5bc6secret"])
def test_a_key_that_cannot_travel_as_a_header_is_refused_up_front(workdir, events_service,
                                                                  capsys, key):
    with pytest.raises(ValueError, match=r"^vorn_api_key: ") as refused:
        generate("key", tiny_model(), CLASSES, dict(SETTINGS, vorn_api_key=key),
                 target_classes=TARGETS)
    assert "secret" not in str(refused.value) and "secret" not in capsys.readouterr().err
    assert events_service.calls() == []
    assert not os.path.exists("vorn_files") or os.listdir("vorn_files") == []
    with pytest.raises(ValueError, match=r"^vorn_api_key: ") as refused:
        eventpost.VornLogger(key, {})
    assert "secret" not in str(refused.value)
    assert events_service.calls() == []


@pytest.mark.parametrize("job_id", [["job-1"], None, True, 1.5])
def test_unusable_job_id_is_refused_before_any_work(workdir, events_service, job_id):
    events_service.job_id = job_id
    with pytest.raises(ValueError, match=re.escape(
            f"The events service at {events_service.base_url} answered the job start with "
            "<Response [200]> and no job id")):
        generate("faults", tiny_model(), CLASSES, dict(SETTINGS), target_classes=TARGETS)
    assert not os.path.exists("vorn_files") or os.listdir("vorn_files") == []  # no file written
    assert events_service.calls() == [("GET", "/api/auth/verify-api-key"),
                                      ("POST", "/api/events/job/start")]
    assert events_service.exit_hooks.hooks == []


def test_exit_is_prompt_after_the_service_is_gone(tmp_path):
    """Three logged calls and one client that was never finished (as after an
    aborted call), then the service goes away: the exit hooks are done at
    once (no hook per call, one bounded attempt for the unfinished job), and
    the process is gone once the interpreter has torn down torch and the
    rest. (The hooks are timed by one of the script's own that runs after
    all of them: the teardown that follows costs the same whatever the
    package did, a second on an idle processor and several times that on a
    busy one.)"""
    script = textwrap.dedent("""
        import atexit, time
        # (registered before anything else: it runs after every other exit
        # hook, the package's included)
        atexit.register(lambda: print("exit hooks done", time.monotonic(), flush=True))
        import os, sys, tempfile
        import torchvision  # before tensorflow
        import torch
        from events_service import EventsService
        service = EventsService(tempfile.mkdtemp()).start()
        os.environ["REQUESTS_CA_BUNDLE"] = service.ca_path
        os.environ["NO_PROXY"] = "127.0.0.1,localhost"
        from vorn_kt.utils import eventpost
        from vorn_kt.vision.engine import generate
        eventpost.BASE_URL = service.base_url
        for seed in range(3):
            torch.manual_seed(seed)
            model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten(),
                                        torch.nn.LazyLinear(3))
            generate("exit", model, ["a", "b", "c"],
                     {"vorn_api_key": "k", "vorn_logging": True, "input_dim": [3, 8, 8],
                      "max_steps": 2, "log_freq": 1, "verbose": 1}, target_classes=[1])
        eventpost.VornLogger("k", {"a": 1})
        service.stop()
        print("service stopped", time.monotonic(), flush=True)
        """)
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, os.path.dirname(__file__)]),
               OMP_NUM_THREADS="2")
    process = subprocess.Popen([sys.executable, "-c", script], cwd=tmp_path, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stamps = {}  # (of the monotonic clock, which the processes share)
    try:
        for line in process.stdout:
            if line.startswith("service stopped "):
                stamps["service stopped"] = float(line.split()[-1])
                break
        process.wait(timeout=60)
        took = time.monotonic() - stamps.get("service stopped", 0)
        for line in process.stdout.read().splitlines():
            if line.startswith("exit hooks done "):
                stamps["exit hooks done"] = float(line.split()[-1])
    finally:
        process.kill()
        stderr = process.stderr.read()
    assert process.returncode == 0, stderr
    assert len(stamps) == 2, (stamps, stderr)
    # the exit step and the exit hooks of the package
    assert stamps["exit hooks done"] - stamps["service stopped"] < 10, stderr
    # then the interpreter's teardown, which waits for nothing of the
    # package's (nor for a request deadline of 60 s)
    assert took < 40, (stamps, took, stderr)
    assert stderr.count("Failed to end job: ConnectionError") == 1


OPEN_JOBS_AT_EXIT = textwrap.dedent("""
    import sys
    from vorn_kt.utils import eventpost
    eventpost.BASE_URL = sys.argv[1]
    clients = [eventpost.VornLogger("k", {"run": n}) for n in range(int(sys.argv[2]))]
    print("ready", flush=True)
    """)


def test_exit_with_open_jobs_is_clean_whatever_the_job_end_does(events_service):
    """Processes that exit with jobs still open (as after aborted calls) while
    the service never answers the job end, or trickles its answer: each exits
    cleanly within seconds (the job ends share one window), each job end
    attempted once. A request still waiting for its answer as the interpreter
    finalises used to crash the process now and then, so several go at once."""
    trickling = events_service.spawn()
    events_service.route("POST", "/events/job/end", HANG)
    trickling.route("POST", "/events/job/end", Reply(json={}, trickle=0.5))
    runs = [(events_service, 4)] + [(events_service, 1)] * 4 + [(trickling, 1)] * 4
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    env = dict(os.environ, PYTHONPATH=src)

    def run(service, clients):
        process = subprocess.Popen(
            [sys.executable, "-c", OPEN_JOBS_AT_EXIT, service.base_url, str(clients)], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert process.stdout.readline() == "ready\n", process.communicate()
            ready = time.monotonic()
            stderr = process.communicate(timeout=60)[1]
            return process.returncode, time.monotonic() - ready, stderr
        finally:
            process.kill()

    with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
        done = list(pool.map(lambda args: run(*args), runs))
    assert [returncode for returncode, _, _ in done] == [0] * len(runs), [e for _, _, e in done]
    for returncode, took, stderr in done:
        assert took < 10, stderr  # not one window per open job
        # the attempt timed out as the window closed: its waiter gave up, or
        # (first, on a busy processor) the request's own read time-out
        assert re.search(r"Failed to end job: (Timeout: no complete answer|ReadTimeout: .*Read "
                         r"timed out)", stderr), stderr
    assert len(events_service.find("POST", "/events/job/end")) == 4 + 4
    assert len(trickling.find("POST", "/events/job/end")) == 4


def live_responses():
    gc.collect()
    return sum(type(o) is requests.Response for o in gc.get_objects())


def client_sockets(service):
    """Open sockets of this process, but for the service's own side."""
    return [c for c in psutil.Process().net_connections("inet")
            if not (c.laddr and c.laddr.port == service.port)]


def test_logged_calls_leave_no_responses_or_sockets_behind(workdir, events_service):
    responses, sockets = live_responses(), len(client_sockets(events_service))
    for _ in range(20):
        generate("leak", tiny_model(), CLASSES, dict(SETTINGS, max_steps=1), target_classes=TARGETS)
    assert len(events_service.find("POST", "/events/job/end")) == 20
    assert live_responses() <= responses + 2
    assert len(client_sockets(events_service)) <= sockets + 2, client_sockets(events_service)


def test_finished_loggers_that_the_script_keeps_hold_no_connections(events_service, tmp_path):
    """Loggers the script keeps after finishing them (a step, or five, each)
    hold no open connection and no answer."""
    responses, sockets = live_responses(), len(client_sockets(events_service))
    kept = []
    for n in range(20):
        client = eventpost.VornLogger("test-key", {"run": n})
        for step in range(1 if n % 2 else 5):
            client.log(step, {"m": {"a": step}}, {})
        client.wait_for_completion()
        client.finish()
        kept.append(client)
    assert len(events_service.accepted("POST", "/events/job/record")) == 10 * 1 + 10 * 5
    assert live_responses() <= responses
    assert len(client_sockets(events_service)) <= sockets, client_sockets(events_service)


def failing_model(passes):
    """The tiny model, raising "the model failed" from its forward pass
    number `passes` + 1 on."""
    model, left = tiny_model(), iter(range(passes))

    def fail(*args):
        if next(left, None) is None:
            raise RuntimeError("the model failed")
    model.register_forward_hook(fail)
    return model


def test_the_job_of_a_call_that_aborted_ends_as_failed(workdir, events_service):
    """Two logged calls abort (their model raises after they opened their
    clients) and are caught on the main thread, beside a logger the script
    leaves unfinished: at exit the hooks end the calls' jobs as failed, with
    the error's type and text (one by its own hook, one sent ahead by it),
    and the script's job as a clean end (nothing says it failed)."""
    jobs = itertools.count(1)
    events_service.route("POST", "/events/job/start",
                         lambda request: Reply(json={"job_id": f"job-{next(jobs)}"}))
    own = eventpost.VornLogger("test-key", {"own": True})
    for _ in range(2):
        with pytest.raises(RuntimeError, match="the model failed"):
            generate("failed", failing_model(5), CLASSES, dict(SETTINGS, max_steps=40),
                     target_classes=TARGETS)
    own.log(0, {"m": {"a": 0}}, {})
    assert events_service.find("POST", "/events/job/end") == []
    events_service.exit_hooks.run()  # as at interpreter exit
    ends = sorted(events_service.json_bodies("/events/job/end"), key=lambda end: end["job_id"])
    failed = {"error": True, "error_message": "RuntimeError: the model failed"}
    assert ends == [{"job_id": "job-1", "error": False, "error_message": None},
                    {"job_id": "job-2", **failed}, {"job_id": "job-3", **failed}]


def ctrl_c_and_wait(process, timeout):
    """Sends SIGINT to `process` and waits for it to end: its (stdout,
    stderr) and the seconds it took to end."""
    process.send_signal(signal.SIGINT)
    interrupted = time.monotonic()
    outputs = process.communicate(timeout=timeout)
    return outputs, time.monotonic() - interrupted


SIGINT_RUN = textwrap.dedent("""
    import signal
    import sys
    # Python's own handler, also when the suite runs with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import torchvision  # before tensorflow
    import torch
    from vorn_kt.utils import eventpost
    from vorn_kt.vision.engine import generate
    eventpost.BASE_URL = sys.argv[1]
    torch.manual_seed(0)
    model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.ReLU(), torch.nn.AdaptiveAvgPool2d(2),
        torch.nn.Flatten(), torch.nn.Linear(16, 5))
    generate("sigint", model, ["ant", "bee", "cat", "dog", "eel"],
             {"vorn_api_key": "k", "vorn_logging": True, "input_dim": [3, 16, 16],
              "max_steps": 10**6, "log_freq": 1, "verbose": 1, "transform": "s"},
             target_classes=[1, 3])
    """)


@pytest.mark.parametrize("service", ["PUT 503 with Retry-After 3600", "PUT never answered"])
def test_ctrl_c_exits_promptly(workdir, events_service, service):
    """SIGINT 5 s into a logged run: the process exits within seconds, the job
    is ended once, as failed by "KeyboardInterrupt", and nothing is sent
    after it, and the files are whole."""
    reply = HANG if service == "PUT never answered" else Reply(503, headers={"Retry-After": "3600"})
    events_service.route("PUT", "/uploads/*", reply)
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    env = dict(os.environ, PYTHONPATH=src, OMP_NUM_THREADS="2")
    process = subprocess.Popen([sys.executable, "-c", SIGINT_RUN, events_service.base_url],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while not events_service.find("POST", "/events/job/start"):
            assert process.poll() is None, process.communicate()
            time.sleep(0.05)
        time.sleep(5)
        assert process.poll() is None, process.communicate()
        (stdout, stderr), took = ctrl_c_and_wait(process, 60)
    finally:
        process.kill()
    assert "KeyboardInterrupt" in stderr, stderr
    assert took < 40, stderr  # not the request deadline (60 s), nor the advised hour
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": True, "error_message": "KeyboardInterrupt"}]
    assert events_service.calls()[-1] == ("POST", "/api/events/job/end")
    names = os.listdir("vorn_files")
    assert [n for n in names if n.endswith(".png")]
    for name in names:
        assert not name.startswith(".")  # no temporary file left behind
        path = os.path.join("vorn_files", name)
        if name.endswith(".png"):
            with PIL.Image.open(path) as image:
                image.verify()
        else:
            with open(path) as f:
                json.load(f)


CTRL_C_AT_EXIT = textwrap.dedent("""
    import _thread, atexit, concurrent.futures, signal, sys, threading, time
    # Python's own handler, also when the suite runs with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import torchvision  # before tensorflow
    import torch
    from vorn_kt.utils import eventpost
    from vorn_kt.vision import engine, generation  # (loaded before the calls start)
    eventpost.BASE_URL, calls, max_steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    # the calls begin "before" or "after" the end of the script, on threads
    # of its own; on a "pool" worker its last line hands them to (a pool it
    # never shuts down); or on "daemon" threads while the script waits
    begin = sys.argv[4] if len(sys.argv) > 4 else "before"
    # threads the model starts in each forward pass (as one that hands work
    # to threads of its own does)
    helpers = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    if len(sys.argv) > 6 and sys.argv[6] == "ignores SIGINT at exit":
        # an exit hook of the script's own (registered after the package's,
        # so it runs first) that ignores Ctrl-C for its clean-up
        atexit.register(signal.signal, signal.SIGINT, signal.SIG_IGN)
    if len(sys.argv) > 7:
        # every request the client begins, where it begins it: its request
        # thread finds the client still sending (a job end and the last
        # record of a refusing step are sent whatever it finds), which the
        # client's `_run_request` checks again right after, before it sends.
        # Written to this file at once, one line each: the time
        # (monotonic_ns), method, path, and the job id and step of a JSON
        # body ("-" where there are none), so that a Ctrl-C loses no line
        import os, urllib.parse
        request_log = os.open(sys.argv[7], os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        run_request = eventpost._run_request

        def logged_run_request(session, method, address, kwargs, halt, *rest):
            if halt is None or not halt.is_set():
                body = kwargs.get("json")
                body = body if isinstance(body, dict) else {}
                os.write(request_log, "{} {} {} {} {}\\n".format(
                    time.monotonic_ns(), method, urllib.parse.urlsplit(address).path,
                    body.get("job_id", "-"), body.get("step", "-")).encode())
            return run_request(session, method, address, kwargs, halt, *rest)
        eventpost._run_request = logged_run_request

    class Helped(torch.nn.Module):
        def forward(self, x):
            for _ in range(helpers):
                helper = threading.Thread(target=int)
                helper.start()
                helper.join()
            return x

    def run(seed):
        if begin == "after":
            time.sleep(0.5)  # the script has ended by now
        torch.manual_seed(seed)
        model = torch.nn.Sequential(Helped(), torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten(),
                                    torch.nn.LazyLinear(3))
        try:
            table, results = engine.generate(
                "ctrl-c", model, ["a", "b", "c"],
                {"vorn_api_key": "k", "vorn_logging": True, "input_dim": [3, 8, 8],
                 "max_steps": max_steps, "log_freq": 1, "verbose": 1}, target_classes=[1])
        except KeyboardInterrupt:
            print("call stopped", flush=True)
            raise
        print("table", len(table), flush=True)

    threads = [threading.Thread(target=run, args=(seed,), daemon=begin == "daemon")
               for seed in range(calls)]

    def relay():
        line = sys.stdin.readline()
        if line == "interrupt_main\\n":  # Python's simulated Ctrl-C (a watchdog's)
            _thread.interrupt_main()
        elif line:
            # a Ctrl-C that lands on a computing thread, which cannot wake the
            # main thread (it may, when the main thread is not waiting just then)
            signal.pthread_kill(threads[0].ident, signal.SIGINT)
    threading.Thread(target=relay, daemon=True).start()
    if begin == "pool":
        pool = concurrent.futures.ThreadPoolExecutor(1)
        for seed in range(calls):
            pool.submit(run, seed)
    else:
        for thread in threads:
            thread.start()
    while begin == "before" and len(engine._calls) < calls:  # every call has begun
        time.sleep(0.01)
    while begin == "daemon":  # until Ctrl-C ends the script
        time.sleep(0.05)
    """)


@pytest.mark.parametrize("calls, delay", [(1, 0.5), (1, 2), (1, 4), (3, 0.5), (3, 3)])
def test_ctrl_c_while_the_interpreter_waits_for_logged_calls(workdir, events_service, calls,
                                                             delay):
    """Logged calls on threads of the script's own go on after the script has
    ended, their records answered 6 s late; Ctrl-C comes while the
    interpreter waits for them, once they wait for their records: every job
    is ended exactly once, no internal error text reaches the user, and the
    process is gone within seconds."""
    jobs = itertools.count(1)
    events_service.route("POST", "/events/job/start",
                         lambda request: Reply(json={"job_id": f"job-{next(jobs)}"}))
    events_service.route("POST", "/events/job/record",
                         lambda request: events_service._released.wait(6) or Reply(json={}))
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    env = dict(os.environ, PYTHONPATH=src, OMP_NUM_THREADS="1")
    process = subprocess.Popen(
        [sys.executable, "-c", CTRL_C_AT_EXIT, events_service.base_url, str(calls), "100"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    try:
        waiting = 0
        for line in process.stdout:
            waiting += line == "Waiting for logging to complete...\n"
            if waiting == calls:
                break
        time.sleep(delay)
        assert process.poll() is None, process.communicate()
        (_, stderr), took = ctrl_c_and_wait(process, 120)
    finally:
        process.kill()
    assert "KeyboardInterrupt" in stderr, stderr  # (the interpreter's wait was cut short)
    for internal in ("RuntimeError", "the events client has finished", "Failed to end job"):
        assert internal not in stderr, stderr
    ends = sorted(events_service.json_bodies("/events/job/end"), key=lambda end: end["job_id"])
    # the calls were cut off: their jobs failed
    assert ends == [{"job_id": f"job-{n}", "error": True, "error_message": "KeyboardInterrupt"}
                    for n in range(1, calls + 1)], stderr
    assert took < 40, stderr  # the exit window and a job end, not the records' deadline (60 s)


def ctrl_c_side_by_side(tmp_path, rows):
    """Runs CTRL_C_AT_EXIT once for each row (calls, where Ctrl-C goes: the
    "process", "a computing thread" or `_thread.interrupt_main()` from a
    daemon thread, where the calls begin, threads the model starts, an exit
    hook of the script's) with logged calls of several minutes, all the
    processes side by side and held to the same two processors. Ctrl-C comes
    3 s after every call of a process has logged a step: each process is
    gone within seconds of it, every call got a KeyboardInterrupt and none
    aborts (but where a daemon's call is ended on the spot), and every job
    is ended exactly once, as failed by "KeyboardInterrupt", and the client
    begins no record of a job after it has begun that job's end. (A record
    it began before may still reach the service after the end, on a
    connection and a service thread of its own: the end of a failed job
    waits for no upload. The order in which the client begins its requests
    is what the script logs, and the service's order of arrival is checked
    against it.)"""
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    env = dict(os.environ, PYTHONPATH=src, OMP_NUM_THREADS="2", NO_PROXY="127.0.0.1,localhost")
    processors = sorted(os.sched_getaffinity(0))[:2]

    def run(n, calls, to, begin, helpers=0, hook=""):
        request_log = os.path.join(tmp_path, f"requests-{n}.log")
        with EventsService(tmp_path) as service:
            jobs = itertools.count(1)
            service.route("POST", "/events/job/start",
                          lambda request: Reply(json={"job_id": f"job-{next(jobs)}"}))
            process = subprocess.Popen(
                [sys.executable, "-c", CTRL_C_AT_EXIT, service.base_url, str(calls), "30000",
                 begin, str(helpers), hook, request_log],
                env=dict(env, REQUESTS_CA_BUNDLE=service.ca_path), stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                preexec_fn=lambda: os.sched_setaffinity(0, processors))
            try:
                # (a process's first record, started beside the others on
                # one busy processor, can take minutes)
                deadline = time.monotonic() + 300
                while len({r.json()["job_id"] for r in service.find(
                        "POST", "/events/job/record")}) < calls:
                    assert process.poll() is None and time.monotonic() < deadline, (
                        process.communicate())
                    time.sleep(0.1)
                time.sleep(3)
                if to == "process":
                    process.send_signal(signal.SIGINT)
                else:
                    process.stdin.write("interrupt_main\n" if to == "interrupt_main()"
                                        else "Ctrl-C\n")
                    process.stdin.flush()
                interrupted = time.monotonic()
                stdout, stderr = process.communicate(timeout=90)
                took = time.monotonic() - interrupted
            finally:
                process.kill()
            ends = sorted(service.json_bodies("/events/job/end"), key=lambda end: end["job_id"])
            # the records the service got, and those of them that reached it
            # after their job's end
            end_of = {end.json()["job_id"]: end.arrived
                      for end in service.find("POST", "/events/job/end")}
            received, late = set(), set()
            for record in service.find("POST", "/events/job/record"):
                body = record.json()
                received.add((body["job_id"], str(body["step"])))
                if record.arrived > end_of.get(body["job_id"], float("inf")):
                    late.add((body["job_id"], str(body["step"])))
        # the client's order: when it began each job's end and each record
        with open(request_log) as f:
            begun = [line.split() for line in f]
        end_begun = {}
        for at, _, path, job, _ in begun:
            if path.endswith("/events/job/end"):
                end_begun[job] = min(int(at), end_begun.get(job, int(at)))
        records = [(int(at), job, step) for at, _, path, job, step in begun
                   if path.endswith("/events/job/record")]
        after_end = [(job, step) for at, job, step in records
                     if at > end_begun.get(job, float("inf"))]
        before_end = {(job, step) for at, job, step in records
                      if at < end_begun.get(job, float("inf"))}
        return (took, stdout, re.sub(r"[^\n]*it/s\]", "", stderr), ends, process.returncode,
                sorted(end_begun), received - {(job, step) for _, job, step in records},
                after_end, late - before_end)

    with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
        done = list(pool.map(lambda row: run(*row), [(n, *row) for n, row in enumerate(rows)]))
    for (calls, _, begin, *_), (took, stdout, stderr, ends, returncode, ends_begun, unlogged,
                                after_end, late_and_begun_after) in zip(rows, done):
        assert "table" not in stdout and "KeyboardInterrupt" in stderr, stderr
        assert took < 30, stderr  # not the minutes the calls take
        if begin != "daemon":
            assert stdout.count("call stopped") == calls, (stdout, stderr)
            assert returncode != -signal.SIGABRT and "terminate called" not in stderr, stderr
        assert ends == [{"job_id": f"job-{n}", "error": True, "error_message": "KeyboardInterrupt"}
                        for n in range(1, calls + 1)], stderr
        # the client's log has every job end and every record the service got
        assert ends_begun == [f"job-{n}" for n in range(1, calls + 1)], stderr
        assert not unlogged, (unlogged, stderr)
        # nothing of a job's records begun after its end; the records that
        # reached the service after the end were all begun before it
        assert not after_end, (after_end, stderr)
        assert not late_and_begun_after, (late_and_begun_after, stderr)


def test_ctrl_c_while_threads_still_compute_logged_calls(tmp_path):
    """Logged calls of several minutes compute on threads of the script's
    own, begun before the script ended or just after it (the script's last
    line starts the thread), some with a model that starts threads of its own
    in every forward pass (a Ctrl-C raised in the thread that starts one must
    reach that thread, not the new one); Ctrl-C comes to the process (Linux
    may hand it to any thread) or straight to a computing thread (so that it
    cannot wake the main thread, which sat in the interpreter's own wait for
    the threads until the calls were done). Nine such processes side by
    side (see `ctrl_c_side_by_side`)."""
    ctrl_c_side_by_side(tmp_path, [
        (1, "process", "before"), (3, "process", "before"),
        (1, "a computing thread", "before"), (3, "a computing thread", "before"),
        (1, "process", "after"), (1, "process", "after"),
        (1, "a computing thread", "after"),
        (1, "process", "after", 20), (1, "a computing thread", "after", 20)])


def test_ctrl_c_after_the_script_ended_with_a_call_on_a_pool_worker(tmp_path):
    """The script's last lines hand a logged call to a thread pool it never
    shuts down: Ctrl-C to the process stops the call, wherever it lands (on
    the main thread it lands in the pools' own exit hook, whose cut-short
    join takes the worker for stopped while it computes), with no abort.
    Beside them, a call on a daemon thread while the script itself dies of
    the Ctrl-C: its job, too, ends as failed by "KeyboardInterrupt". Side by
    side (see `ctrl_c_side_by_side`)."""
    ctrl_c_side_by_side(tmp_path, [(1, "process", "pool")] * 3 + [(1, "process", "daemon")])


def test_a_simulated_ctrl_c_or_a_handler_set_afterwards_at_exit(tmp_path):
    """After the script's end, a logged call of minutes on a thread of the
    script's own is stopped as by Ctrl-C to the process when a daemon thread
    calls `_thread.interrupt_main()` (Python's simulated Ctrl-C, which sends
    no signal), and when a real Ctrl-C is followed by an exit hook of the
    script's own that ignores SIGINT from then on (a race with the package's
    watcher that shows under load: see also
    `test_a_ctrl_c_taken_is_not_undone_by_a_handler_set_afterwards`). Side by
    side (see `ctrl_c_side_by_side`)."""
    ctrl_c_side_by_side(tmp_path, [
        (1, "interrupt_main()", "before"), (3, "interrupt_main()", "before"),
        (1, "process", "before", 0, "ignores SIGINT at exit")])


HANDLER_SET_AFTER_CTRL_C = textwrap.dedent("""
    import atexit, os, signal, sys, threading, time
    # Python's own handler, also when the suite runs with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import torchvision  # before tensorflow
    import torch
    from vorn_kt.vision import engine, generation  # (loaded before the call starts)
    prototypes = threading.Event()  # the call has printed its last line before its steps

    class Stdout:  # sys.stdout, telling when that line is out (its end of line included)
        def __init__(self, stream):
            self._stream, self._line = stream, ""

        def write(self, text):
            written = self._stream.write(text)
            self._line += text
            if "\\n" in text:
                if "Generating class prototypes...\\n" in self._line:
                    prototypes.set()
                self._line = self._line.rpartition("\\n")[2]
            return written

        def __getattr__(self, name):
            return getattr(self._stream, name)
    sys.stdout = Stdout(sys.stdout)

    def ctrl_c_then_ignore():  # (the script's exit hook: runs before the package's)
        # Ctrl-C comes just before the hook ignores SIGINT, and no other
        # thread runs Python in between (the switch interval holds the
        # package's watcher off until the hook is done)
        sys.setswitchinterval(600)
        interrupted = False
        try:
            os.kill(os.getpid(), signal.SIGINT)
            signal.signal(signal.SIGINT, signal.SIG_IGN)  # (Python's handler raises first)
        except KeyboardInterrupt:
            interrupted = True
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        sys.setswitchinterval(0.005)
        print("KeyboardInterrupt in the exit hook" if interrupted else "no KeyboardInterrupt",
              flush=True)
    atexit.register(ctrl_c_then_ignore)

    def run():
        torch.manual_seed(0)
        model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten(),
                                    torch.nn.LazyLinear(3))
        try:
            engine.generate("handler", model, ["a", "b", "c"],
                            {"vorn_api_key": "k", "input_dim": [3, 8, 8], "max_steps": 10**6,
                             "verbose": 0}, target_classes=[1])
        except KeyboardInterrupt:
            print("call stopped", flush=True)
            raise

    def until_watched():  # (ends once the exit step watches for Ctrl-C)
        while not engine._watching:
            time.sleep(0.01)

    # the call on a daemon thread, still running at the exit hooks; a thread
    # of the script's own that the interpreter waits for a moment (from the
    # script's end on, Ctrl-C is watched)
    call = threading.Thread(target=run, daemon=True)
    call.start()
    # the script ends once the call is under way and in its steps (it has
    # printed its last line before them)
    while not (engine._calls and prototypes.is_set()) and call.is_alive():
        time.sleep(0.01)
    threading.Thread(target=until_watched).start()
    """)


def test_a_ctrl_c_taken_is_not_undone_by_a_handler_set_afterwards():
    """A Ctrl-C that came after the script's end while Python's own handler
    was in place stops the calls still running, although the script's exit
    hook ignores SIGINT before the package's watcher takes the Ctrl-C up: the
    call gets its KeyboardInterrupt and the process ends cleanly, without the
    abort of a thread ended on the spot inside PyTorch."""
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    result = subprocess.run([sys.executable, "-c", HANDLER_SET_AFTER_CTRL_C],
                            env=dict(os.environ, PYTHONPATH=src, OMP_NUM_THREADS="2"),
                            capture_output=True, text=True, timeout=300)
    assert result.stdout.endswith(
        "prototypes...\nKeyboardInterrupt in the exit hook\ncall stopped\n"), result
    assert result.returncode != -signal.SIGABRT and "terminate called" not in result.stderr, (
        result)


KEEPS_STARTING_THREADS = textwrap.dedent("""
    import os, sys, threading, time
    from vorn_kt.vision import engine
    received = 0

    def starts_threads():  # (as a call does that sends a record each step)
        global received
        while True:
            try:
                helper = threading.Thread(target=int)
                helper.start()
                helper.join()
            except KeyboardInterrupt:
                received += 1

    thread = threading.Thread(target=starts_threads, daemon=True)
    thread.start()
    engine._calls[thread] = 1  # a call runs on it ...
    engine._stop_grace = 0  # ... that reaches no stop point of its own
    unraisable = []
    sys.unraisablehook = lambda failure: unraisable.append(failure.exc_type.__name__)
    for attempt in range(200):
        before = received
        # what a Ctrl-C after the script's end does, and the watcher again
        # each second while the call goes on
        deadline = time.monotonic() + 20
        while received == before and time.monotonic() < deadline:
            engine._interrupt_calls()
            again = time.monotonic() + 1
            while received == before and time.monotonic() < again:
                time.sleep(0.001)
        if received == before:
            print("lost", attempt, unraisable, flush=True)
            os._exit(1)
    print("received", received >= 200, unraisable, flush=True)
    os._exit(0)
    """)


def test_ctrl_c_at_exit_reaches_a_call_that_keeps_starting_threads():
    """A call's thread that starts a thread at every step (the events
    client's requests do) and reaches no stop point of its own (so Ctrl-C
    after the script's end stops it wherever it is) is stopped by each
    Ctrl-C, 200 times over: the KeyboardInterrupt never goes to the thread
    being started instead, which would end before it began and leave the
    call waiting for it forever."""
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    result = subprocess.run([sys.executable, "-c", KEEPS_STARTING_THREADS],
                            env=dict(os.environ, PYTHONPATH=src), capture_output=True,
                            text=True, timeout=600)
    assert result.stdout == "received True []\n", (result.stdout, result.stderr)


STOPS_WHERE_IT_STANDS = textwrap.dedent("""
    import sys, threading, time, traceback
    import torchvision  # before tensorflow
    import torch
    from vorn_kt.utils import eventpost
    from vorn_kt.vision import engine, generation  # (loaded before the call starts)
    eventpost.BASE_URL, where = sys.argv[1:3]
    # a call is never stopped wherever it is, only where it stands itself
    engine._stop_grace = float("inf")
    reached = threading.Event()
    mark = {"steps": "Generating class prototypes...", "saliency": "Isolating features for:",
            "uploads": "Waiting for logging to complete..."}[where]

    class Watched:  # the script's stdout: tells when the call has got `where`
        def write(self, text):
            if text.startswith(mark):
                reached.set()
            return sys.__stdout__.write(text)

        def flush(self):
            sys.__stdout__.flush()
    sys.stdout = Watched()

    class Slow(torch.nn.Module):  # (a pass takes a while: the call cannot end first)
        def forward(self, x):
            time.sleep(0.02)
            return x

    settings = {"vorn_api_key": "k", "input_dim": [3, 8, 8], "max_steps": 10**6, "verbose": 0}
    if where == "saliency":
        settings.update(max_steps=1, isolation=True, use_hipe=True, input_dim=[3, 64, 64])
    if where == "uploads":  # (its records are answered a minute late)
        settings.update(max_steps=2, vorn_logging=True, log_freq=1, verbose=1)

    def run():
        torch.manual_seed(0)
        model = torch.nn.Sequential(Slow(), torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten(),
                                    torch.nn.LazyLinear(3))
        try:
            engine.generate("stops", model, ["a", "b", "c"], settings, target_classes=[1])
        except KeyboardInterrupt as stop:
            # (raised by the call itself: no frame of a library's below the call)
            print("call stopped in", traceback.extract_tb(stop.__traceback__)[-1].name,
                  flush=True)
            return
        print("table", flush=True)

    thread = threading.Thread(target=run)
    thread.start()
    reached.wait()
    engine._interrupt_calls()  # what Ctrl-C after the script's end does
    thread.join()
    """)


@pytest.mark.parametrize("where", ["steps", "saliency", "uploads"])
def test_a_call_stopped_at_exit_stops_where_it_stands(events_service, where):
    """A call asked to stop after the script's end (as by Ctrl-C) raises the
    KeyboardInterrupt itself, between two of its own steps: in its
    optimisation steps, in hierarchical perturbation's passes, and while it
    waits for its uploads; never inside the code of a library (here the
    model's own forward pass, which sleeps), whose lock it could leave
    taken."""
    events_service.route("POST", "/events/job/record",
                         lambda request: events_service._released.wait(60) or Reply(json={}))
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    result = subprocess.run(
        [sys.executable, "-c", STOPS_WHERE_IT_STANDS, events_service.base_url, where],
        env=dict(os.environ, PYTHONPATH=src, OMP_NUM_THREADS="2"), stdin=subprocess.DEVNULL,
        capture_output=True, text=True, timeout=300)
    assert "call stopped in run\n" in result.stdout and "table" not in result.stdout, result
    assert result.returncode == 0, result


MANY_DESCRIPTORS = textwrap.dedent("""
    import atexit, os, resource, signal, sys, threading, time
    # Python's own handler, also when the suite runs with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # the script's own wakeup fd, and a handler of its own for SIGUSR1
    wakeup_read, wakeup_write = os.pipe()
    for end in (wakeup_read, wakeup_write):
        os.set_blocking(end, False)
    signal.signal(signal.SIGUSR1, lambda *args: None)
    signal.set_wakeup_fd(wakeup_write, warn_on_full_buffer=False)

    def received():  # (the last exit hook)
        try:
            got = list(os.read(wakeup_read, 64))
        except BlockingIOError:
            got = []
        print("wakeup fd got", got, flush=True)
    atexit.register(received)
    # descriptors above 1023 from here on
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 2048:
        resource.setrlimit(resource.RLIMIT_NOFILE, (2048, hard))
    held = [os.open(os.devnull, os.O_RDONLY) for _ in range(1100)]
    import torchvision  # before tensorflow
    import torch
    from vorn_kt.vision import engine, generation  # (loaded before the call starts)

    def run():
        time.sleep(0.5)  # the script has ended by now
        torch.manual_seed(0)
        model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten(),
                                    torch.nn.LazyLinear(3))
        print("call begins", flush=True)
        engine.generate("descriptors", model, ["a", "b", "c"],
                        {"vorn_api_key": "k", "input_dim": [3, 8, 8], "max_steps": 10**6,
                         "verbose": 0}, target_classes=[1])
        print("table", flush=True)

    threading.Thread(target=run).start()
    """)


def test_ctrl_c_at_exit_with_more_than_1023_descriptors_open(tmp_path):
    """A script holds more than 1023 descriptors, has a wakeup fd and a
    SIGUSR1 handler of its own, and its last line starts a call of minutes:
    SIGUSR1 and then Ctrl-C after the script's end reach the script's wakeup
    fd, both of them, the Ctrl-C stops the call within seconds, and no thread
    of the package fails on the descriptor numbers."""
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < 2048:
        pytest.skip("the descriptor limit cannot be raised to 2048 here")
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    process = subprocess.Popen([sys.executable, "-c", MANY_DESCRIPTORS], cwd=tmp_path,
                               env=dict(os.environ, PYTHONPATH=src, OMP_NUM_THREADS="2"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "call begins\n", process.communicate()
        time.sleep(1)
        process.send_signal(signal.SIGUSR1)
        time.sleep(0.5)
        (stdout, stderr), took = ctrl_c_and_wait(process, 90)
    finally:
        process.kill()
    assert "wakeup fd got [10, 2]\n" in stdout, (stdout, stderr)
    assert "table" not in stdout and "KeyboardInterrupt" in stderr, stderr
    # (the call's thread ends by the KeyboardInterrupt; no thread of the package fails)
    assert "Exception in thread vorn" not in stderr and "ValueError" not in stderr, stderr
    assert "terminate called" not in stderr, stderr
    assert took < 30, stderr  # not the minutes the call takes


CLEANS_UP_AFTER_THE_CALL = textwrap.dedent("""
    import signal, sys, threading, time
    # Python's own handler, also when the suite runs with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import torchvision  # before tensorflow
    import torch
    from vorn_kt.vision import engine, generation  # (loaded before the call starts)
    begin = sys.argv[1]  # the call begins "before" or "after" the end of the script

    def run():
        if begin == "after":
            time.sleep(0.5)  # the script has ended by now
        torch.manual_seed(0)
        model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten(),
                                    torch.nn.LazyLinear(3))
        print("call begins", flush=True)
        try:
            engine.generate("clean-up", model, ["a", "b", "c"],
                            {"vorn_api_key": "k", "input_dim": [3, 8, 8], "max_steps": 10**6,
                             "verbose": 0}, target_classes=[1])
        finally:
            # the thread's own clean-up, in PyTorch, for a second after the call
            weight = torch.ones(64, 64, requires_grad=True)
            until = time.monotonic() + 1
            while time.monotonic() < until:
                (weight @ weight).sum().backward()
            print("cleaned up", flush=True)

    threading.Thread(target=run).start()
    while begin == "before" and not engine._calls:
        time.sleep(0.01)
    """)


@pytest.mark.parametrize("begin", ["before", "after"])
def test_ctrl_c_at_exit_lets_the_stopped_calls_threads_end(tmp_path, begin):
    """Ctrl-C after the script's end stops a call whose thread then runs a
    clean-up of its own in PyTorch: the interpreter waits for that thread to
    end before it finalises (a thread ended on the spot inside PyTorch aborts
    the process), whether the call began before the script's end (the exit
    step waits for it) or after it (the interpreter's own wait)."""
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    process = subprocess.Popen([sys.executable, "-c", CLEANS_UP_AFTER_THE_CALL, begin],
                               cwd=tmp_path, env=dict(os.environ, PYTHONPATH=src,
                                                      OMP_NUM_THREADS="2"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # (line by line: what the pipe's reader has read ahead is not in what
        # `communicate` returns)
        begun = [process.stdout.readline() for _ in range(3)]
        assert begun == ["call begins\n", "Pytorch mode enabled.\n",
                         "Generating class prototypes...\n"], (begun, process.communicate())
        time.sleep(1)
        (stdout, stderr), took = ctrl_c_and_wait(process, 90)
    finally:
        process.kill()
    assert stdout == "cleaned up\n", (stdout, stderr)
    assert "KeyboardInterrupt" in stderr, stderr
    assert process.returncode != -signal.SIGABRT and "terminate called" not in stderr, stderr
    assert took < 30, stderr  # not the minutes the call takes


IDENT_TAKEN_OVER = textwrap.dedent("""
    import atexit, threading, time
    waited = []
    atexit.register(lambda: print("waited", round(time.monotonic() - waited[0], 1)))
    from vorn_kt.vision import engine
    atexit.register(lambda: waited.append(time.monotonic()))  # (runs before the engine's)

    class Ended:  # a stopped call's thread that has ended ...
        ident, native_id = None, 1
    live = threading.Thread(target=time.sleep, args=(60,), daemon=True)
    live.start()
    Ended.ident = live.ident  # ... whose ident a thread that lives on has taken
    engine._stopped.add(Ended())
    engine._interrupted_at_exit = True  # (as after a Ctrl-C)
    """)


def test_the_exit_waits_for_no_thread_that_took_a_stopped_ones_ident():
    """A thread whose call Ctrl-C stopped has ended, and a newer thread has
    its ident (the C library hands an ended thread's out again): the exit does
    not wait the 5 s for stopped calls' threads on the newer one."""
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    result = subprocess.run([sys.executable, "-c", IDENT_TAKEN_OVER],
                            env=dict(os.environ, PYTHONPATH=src), capture_output=True,
                            text=True, timeout=300)
    assert result.stdout.startswith("waited "), result
    assert float(result.stdout.split()[1]) < 2.5, result  # (not the 5 s)


WORKER_LOOP = textwrap.dedent("""
    import sys, threading, time
    import torchvision  # before tensorflow
    import torch
    from vorn_kt.utils import eventpost
    from vorn_kt.vision.engine import generate
    eventpost.BASE_URL = sys.argv[1]

    def work():
        calls = 0
        while threading.main_thread().is_alive():
            torch.manual_seed(calls)
            model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten(),
                                        torch.nn.LazyLinear(3))
            generate("loop", model, ["a", "b", "c"],
                     {"vorn_api_key": "k", "vorn_logging": True, "input_dim": [3, 8, 8],
                      "max_steps": 5, "log_freq": 1, "verbose": 1}, target_classes=[1])
            calls += 1
        print("calls", calls, flush=True)

    threading.Thread(target=work).start()
    time.sleep(2)
    """)


def test_a_worker_that_calls_while_the_main_thread_lives_ends_after_the_script(events_service):
    """A thread of the script's own runs logged calls for as long as the main
    thread lives: the script's end still ends it (the interpreter marks the
    main thread stopped before it waits for the threads), and every job it
    began is ended once, as a clean end."""
    jobs = itertools.count(1)
    events_service.route("POST", "/events/job/start",
                         lambda request: Reply(json={"job_id": f"job-{next(jobs)}"}))
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    env = dict(os.environ, PYTHONPATH=src, OMP_NUM_THREADS="2")
    done = subprocess.run([sys.executable, "-c", WORKER_LOOP, events_service.base_url], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    calls = int(re.search(r"^calls (\d+)$", done.stdout, re.M).group(1))
    assert calls >= 1
    ends = events_service.json_bodies("/events/job/end")
    assert sorted(end["job_id"] for end in ends) == sorted(f"job-{n}" for n in range(1, calls + 1))
    assert all(end["error"] is False for end in ends), ends


def test_long_and_cjk_class_names_with_isolation(workdir):
    classes = ["a" * 120, "\u732b" * 70, "b" * 300, "dog", "eel"]
    settings = dict(SETTINGS, vorn_logging=False, isolation=True, use_hipe=False,
                    max_isolate_classes=2)
    table, results = generate("names", tiny_model(), classes, settings, target_classes=[0, 1, 2])
    assert len(results["isolations"]) == 3
    assert set(table["target_class"]) == set(classes[:3])  # the table keeps the whole labels
    paths = list(table["input"].dropna())
    assert len(paths) > 3 and all(os.path.isfile(p) for p in paths)
    assert os.listdir(".") == ["vorn_files"]
    names = os.listdir("vorn_files")
    assert all(len(name.encode()) <= 255 for name in names)
    assert len(set(names)) == len(names) and len(names) >= len(paths)


# --- files of a call ----------------------------------------------------------

ISOLATING = dict(SETTINGS, vorn_logging=False, isolation=True, use_hipe=False,
                 isolate_classes=[[0], [2]])


def drawn(image):
    """What an image looks like written as a PNG file."""
    from vorn_kt.utils.runlog import VornFile
    VornFile("IMAGE", "expected.png", np.array(image))
    with PIL.Image.open("expected.png") as png:
        return np.asarray(png)


def mounted_tmpfs(path, options):
    """Mounts a tmpfs at `path`; False where the machine does not allow it."""
    path.mkdir()
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)],
                              capture_output=True)
    except OSError:
        return False
    return done.returncode == 0


@pytest.fixture
def small_disk(tmp_path, monkeypatch):
    """A working directory on a small tmpfs (umounted afterwards), or None."""
    disk = tmp_path / "disk"
    if not mounted_tmpfs(disk, "size=32k"):
        yield None
        return
    monkeypatch.chdir(disk)
    try:
        yield disk
    finally:
        monkeypatch.undo()
        subprocess.run(["umount", str(disk)], check=True)


@pytest.mark.parametrize("disk", ["tmpfs", "failing writes, every sink on"])
def test_a_full_disk_costs_files_not_results(workdir, monkeypatch, recwarn, request, disk):
    """The disk fills up during the isolations: one warning names the file,
    no file is written after it, and `generate` returns its whole table and
    every image; rows whose image has no file hold no path. The events
    service records the images that have no file without a storage key."""
    settings = dict(ISOLATING)
    moves = []
    real_replace = os.replace

    def replace(source, target):
        if not str(target).startswith("vorn_files/"):  # Weights & Biases' own files
            return real_replace(source, target)
        moves.append(target)
        if disk != "tmpfs" and len(moves) >= 8:  # in the second isolation run
            raise OSError(28, "No space left on device", source)
        return real_replace(source, target)

    if disk == "tmpfs":
        if request.getfixturevalue("small_disk") is None:
            pytest.skip("no tmpfs can be mounted here")
    else:
        events_service = request.getfixturevalue("events_service")
        monkeypatch.setenv("WANDB_API_KEY", "placeholder")  # restored after the test
        settings.update(vorn_logging=True, wandb_api_key="w" * 40, wandb_entity="team")
    monkeypatch.setattr(os, "replace", replace)

    table, results = generate("full", tiny_model(), CLASSES, settings, target_classes=TARGETS)

    warned = [str(w.message) for w in recwarn if "Could not write" in str(w.message)]
    assert len(warned) == 1, warned
    assert re.fullmatch(r"Could not write (vorn_files/isolation_\S+\.png) \(OSError: \[Errno 28\] "
                        r"No space left on device: '\1'\)\. No more files are written in this "
                        r"call; .*", warned[0])
    assert len(table) == len(TARGETS) * len(CLASSES)
    assert results["prototypes"].shape == (2, 3, 16, 16) and len(results["isolations"]) == 2
    # rows with an image: two prototypes and two isolations, and the last
    # isolation's file was never written
    assert 2 <= table["input"].notnull().sum() < 4
    for path in table["input"].dropna():
        with PIL.Image.open(path) as image:
            image.verify()
    assert not [n for n in os.listdir("vorn_files") if n.startswith(".vorn-")]
    if disk != "tmpfs":
        assert len(moves) == 8  # nothing tried after the failure
        # six images written, two not (the failed one and the one after it)
        images = [entry["value"] for record in events_service.json_bodies("/events/job/record")
                  for entry in record["payload"]["data"] if entry["type"] == "IMAGE"]
        assert sorted(image["key"] is None for image in images) == [False] * 6 + [True] * 2
        # nothing is asked of the service for an image that has no file
        assert len(events_service.json_bodies("/events/job/upload")) == 6
        assert not [w for w in recwarn if "could not read a file" in str(w.message)]


SHARED_NAMES = {
    "labels that read alike in file names": (["a/b", "a_b", "cat", "dog", "eel"], [0, 1]),
    "duplicate class names": (["cat", "cat", "bee", "dog", "eel"], [0, 1]),
    "one target twice": (CLASSES, [1, 1]),
    # one file where names are compared case-blind (macOS, Windows)
    "names that differ in case only": (["Cat", "cat", "bee", "dog", "eel"], [0, 1]),
}


@pytest.mark.parametrize("case", list(SHARED_NAMES))
def test_every_row_shows_its_own_image(workdir, case):
    classes, targets = SHARED_NAMES[case]
    settings = dict(ISOLATING, isolate_classes=[[2], [2]])
    table, results = generate("names", tiny_model(), classes, settings, target_classes=targets)
    k = len(classes)
    # the table's index is its row before sorting: prototype t's rows are t*k ... t*k + k - 1
    rows = {f"prototype {t}": (t * k + targets[t], results["prototypes"][t]) for t in (0, 1)}
    rows.update({f"isolation {t}": (t * k + 2, results["isolations"][t][0]) for t in (0, 1)})
    paths = {name: table["input"][row] for name, (row, _) in rows.items()}
    assert len({path.casefold() for path in paths.values()}) == 4, paths
    for name, (_, image) in rows.items():
        with PIL.Image.open(paths[name]) as png:
            assert np.array_equal(np.asarray(png), drawn(image)), name
    assert os.path.basename(paths["isolation 0"]) == \
        f"isolation_2_0_base_{classes[targets[0]].replace('/', '_')}_target_{classes[2]}.png"


@pytest.mark.parametrize("folder", ["a file", "read-only"])
def test_a_folder_that_cannot_be_written_is_refused_up_front(workdir, folder):
    if folder == "a file":
        (workdir / "vorn_files").write_text("not a folder")
    elif os.geteuid() != 0:
        (workdir / "vorn_files").mkdir(mode=0o500)
    elif not mounted_tmpfs(workdir / "vorn_files", "ro,size=16k"):
        pytest.skip("no read-only folder can be made here")
    calls = []
    model = tiny_model()
    model.register_forward_hook(lambda *args: calls.append(1))
    try:
        with pytest.raises(OSError, match=r"vorn_files") as refused:
            generate("refused", model, CLASSES, dict(SETTINGS, vorn_logging=False),
                     target_classes=TARGETS)
    finally:
        if folder == "read-only" and os.geteuid() == 0:
            subprocess.run(["umount", str(workdir / "vorn_files")], check=True)
    assert ".vorn-" not in str(refused.value)
    assert len(calls) <= 1  # at most the class-count check: no optimisation step
