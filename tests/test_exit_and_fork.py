"""The events client in the process that made it, and nowhere else: a
forked child's exit leaves its parent's job alone, an idle pool worker keeps
no logger past the exit window, a setting that cannot even be printed still
lets the job end, and the API key never travels in a message. Ctrl-C after
the script's end stops calls without leaving a library's lock taken (tqdm's
bars, logging's lock on a fork's way back)."""

import collections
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

import vorn_kt
from events_service import Reply
from test_reporting_faults import CLASSES, SETTINGS, TARGETS, tiny_model
from vorn_kt.utils import eventpost
from vorn_kt.vision.engine import generate

KEY = "vk-secret-0123456789"


def answered_late(service, seconds):
    """A reply callable: the healthy answer to a record, `seconds` late (at
    once from the moment the service is released)."""
    def reply(request):
        service._released.wait(seconds)
        return Reply(json={})
    return reply


def script_env():
    src = os.path.dirname(os.path.dirname(vorn_kt.__file__))
    return dict(os.environ, PYTHONPATH=src, OMP_NUM_THREADS="2")


# --- a forked child -------------------------------------------------------------

FORKED = textwrap.dedent("""
    import os, sys, threading, time
    import torchvision  # before tensorflow
    import torch
    from vorn_kt.utils import eventpost
    from vorn_kt.vision.engine import generate
    eventpost.BASE_URL, case = sys.argv[1:3]

    def fork():
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            # the child's interpreter exit, exit hooks and all (Weights &
            # Biases' removes its folder of staged pictures, which the
            # parent's call still writes to)
            sys.exit(0)
        os.waitpid(pid, 0)

    if case == "between steps":
        logger = eventpost.VornLogger("test-key-123", {"a": 1})
        for step in range(2):
            logger.log(step, {"m": {"x": step}}, {})
        logger.wait_for_completion()
        fork()
        for step in range(2, 5):
            logger.log(step, {"m": {"x": step}}, {})
        logger.wait_for_completion()
        logger.finish()
    else:
        # the fork comes while the call's thread waits inside the model's
        # forward pass (a fork while PyTorch computes on another thread can
        # leave the child with PyTorch's locks taken, a hazard of its own)
        at_fork, forked, forwards = threading.Event(), threading.Event(), []

        def pause(*args):
            forwards.append(time.sleep(0.02))
            if len(forwards) == 10:
                at_fork.set()
                forked.wait()

        def run():
            torch.manual_seed(0)
            model = torch.nn.Sequential(
                torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.ReLU(),
                torch.nn.AdaptiveAvgPool2d(2), torch.nn.Flatten(), torch.nn.Linear(16, 5))
            model.register_forward_hook(pause)
            table, results = generate(
                "forked", model, ["ant", "bee", "cat", "dog", "eel"],
                {"vorn_api_key": "k", "vorn_logging": True, "input_dim": [3, 8, 8],
                 "max_steps": 60, "log_freq": 1, "verbose": 1}, target_classes=[1])
            print("table", len(table), flush=True)

        thread = threading.Thread(target=run)
        thread.start()
        at_fork.wait()  # steps have been logged, their uploads under way
        fork()
        forked.set()
        thread.join()
    """)


@pytest.mark.parametrize("case", ["between steps", "during a logged call"])
def test_a_forked_childs_exit_leaves_the_parents_job_alone(workdir, events_service, case):
    """The process forks while its logger has a job open (between steps it
    logged, or while a logged `generate` runs on a thread of its own), and
    the child exits at once: the child neither ends the job nor waits for
    the parent's uploads; the parent goes on logging and ends the job itself,
    once, as a clean end, after every record."""
    done = subprocess.run([sys.executable, "-c", FORKED, events_service.base_url, case],
                          env=script_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}], done.stderr
    assert events_service.calls()[-1] == ("POST", "/api/events/job/end")
    records = events_service.accepted("POST", "/events/job/record")
    if case == "between steps":
        assert sorted(r.json()["step"] for r in records) == list(range(5))
    else:
        assert re.search(r"^table 5$", done.stdout, re.M), done.stdout
        assert records
    assert "not delivered" not in done.stderr, done.stderr


SIGINT_TO_A_CHILD = textwrap.dedent("""
    import multiprocessing, os, signal, sys, threading, time
    # Python's own handler, also when the suite runs with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import torchvision  # before tensorflow
    import torch
    from vorn_kt.utils import eventpost
    from vorn_kt.vision.engine import generate
    eventpost.BASE_URL, how = sys.argv[1:3]
    wakeup_read, wakeup_write = os.pipe()  # the script's own wakeup fd
    os.set_blocking(wakeup_write, False)
    signal.set_wakeup_fd(wakeup_write)
    at_fork, reaped, forwards = threading.Event(), threading.Event(), []

    def pause(*args):
        # the fork comes while the call waits in its forward pass (not while
        # PyTorch computes, a hazard of its own for a child)
        forwards.append(None)
        if len(forwards) == 10:
            at_fork.set()
            reaped.wait()

    def run():
        time.sleep(0.5)  # the script has ended by now
        torch.manual_seed(0)
        model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten(),
                                    torch.nn.LazyLinear(3))
        model.register_forward_hook(pause)
        table, results = generate(
            "child", model, ["a", "b", "c"],
            {"vorn_api_key": "k", "vorn_logging": True, "input_dim": [3, 8, 8],
             "max_steps": 300, "log_freq": 1, "verbose": 1}, target_classes=[1])
        print("table", len(table), flush=True)

    def child(ready):
        try:
            os.write(ready, b"!")
            time.sleep(60)
        except KeyboardInterrupt:  # Python's own Ctrl-C
            # and the script's wakeup fd
            print("child's wakeup fd", signal.set_wakeup_fd(wakeup_write) == wakeup_write,
                  flush=True)
            os._exit(7)
        os._exit(0)

    def fork_and_interrupt():
        at_fork.wait()
        ready_read, ready_write = os.pipe()
        if how == "os.fork":
            sys.stdout.flush()
            pid = os.fork()
            if pid == 0:
                child(ready_write)
        else:
            process = multiprocessing.get_context("fork").Process(target=child,
                                                                  args=(ready_write,))
            process.start()
            pid = process.pid
        os.read(ready_read, 1)
        os.kill(pid, signal.SIGINT)  # to the child alone
        print("child exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
        time.sleep(0.5)  # (a Ctrl-C taken for the parent's would have reached its call)
        reaped.set()

    threading.Thread(target=run).start()
    threading.Thread(target=fork_and_interrupt).start()
    """)


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_sigint_to_a_forked_child_alone_leaves_the_parents_call_running(workdir, events_service,
                                                                          how):
    """After the script's end, a thread forks a child while a logged call
    goes on, and SIGINT goes to that child alone (a usual way to stop a
    worker gently): the child handles it as Python does, with the script's
    wakeup fd where the script set it, and the parent's call runs on to its
    table, every step recorded and its job ended once, as a clean end."""
    done = subprocess.run([sys.executable, "-c", SIGINT_TO_A_CHILD, events_service.base_url, how],
                          env=script_env(), capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    assert "child's wakeup fd True\n" in done.stdout, (done.stdout, done.stderr)
    assert "child exit 7\n" in done.stdout, (done.stdout, done.stderr)
    assert re.search(r"^table 3$", done.stdout, re.M), (done.stdout, done.stderr)
    assert "Traceback" not in done.stderr and "KeyboardInterrupt" not in done.stderr, done.stderr
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}], done.stderr
    steps = sorted(r.json()["step"] for r in events_service.accepted("POST", "/events/job/record"))
    assert steps[0] <= 1 and steps == list(range(steps[0], 300)), steps


def test_a_fork_waits_only_for_request_threads_that_have_just_ended(monkeypatch):
    """A fork waits, a moment at most, for the request threads that noted a
    moment ago that they are ending and are still there; one noted long ago
    is not waited for, though a live thread (here this one) has its id now."""
    leaving = collections.deque(maxlen=eventpost._leaving.maxlen)
    monkeypatch.setattr(eventpost, "_leaving", leaving)
    me = threading.get_native_id()
    leaving.append((time.monotonic() - 60, me))
    started = time.monotonic()
    eventpost._settle_before_fork()
    assert time.monotonic() - started < 0.9  # (not the moment's whole second)
    leaving.append((time.monotonic(), me))
    started = time.monotonic()
    eventpost._settle_before_fork()
    assert 0.9 < time.monotonic() - started < 30


FORK_STARTED_PROCESS = textwrap.dedent("""
    import multiprocessing, sys, time
    from vorn_kt.utils import eventpost
    eventpost.BASE_URL = sys.argv[1]
    eventpost.EXIT_DEADLINE = 20
    logger = eventpost.VornLogger("test-key-123", {"a": 1})
    logger.log(0, {"m": {"x": 0}}, {})  # its record is under way
    child = multiprocessing.get_context("fork").Process(target=int)
    started = time.monotonic()
    child.start()
    child.join()
    print(f"joined {time.monotonic() - started:.2f} {child.exitcode}", flush=True)
    sys.stdin.readline()  # the service answers at once from now on
    logger.wait_for_completion()
    logger.finish()
    """)


def test_a_fork_started_process_does_not_wait_for_the_parents_uploads(events_service):
    """A multiprocessing process started by fork while the parent's logger
    has a record under way (answered 30 s late, with an exit window of 20 s):
    the child's exit waits for none of the parent's uploads, so its join
    returns at once; the parent's record is delivered and its job ended once,
    by the parent."""
    events_service.route("POST", "/events/job/record", answered_late(events_service, 30))
    process = subprocess.Popen([sys.executable, "-c", FORK_STARTED_PROCESS,
                                events_service.base_url],
                               env=script_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        events_service._released.set()
        process.stdin.write("go on\n")
        process.stdin.flush()
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert line.startswith("joined "), (line, stderr)
    took, exitcode = line.split()[1:]
    assert exitcode == "0", stderr
    assert float(took) < 10, stderr  # not the exit window of 20 s
    assert process.returncode == 0, stderr
    assert "Traceback" not in stderr, stderr
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}], stderr
    assert events_service.calls()[-1] == ("POST", "/api/events/job/end")
    assert len(events_service.accepted("POST", "/events/job/record")) == 1


# --- Ctrl-C after the script's end, inside a library's locked region ---------------

# The last lines of a script whose calls run on past its end: once the exit
# step watches for Ctrl-C, a daemon thread prints "watched" and, where a line
# "interrupt_main" comes on its stdin, calls `_thread.interrupt_main()`
# (Python's simulated Ctrl-C, which sends no signal).
CTRL_C_RELAY = textwrap.dedent("""
    def relay():
        while not engine._watching:
            time.sleep(0.01)
        print("watched", flush=True)
        if sys.stdin.readline() == "interrupt_main\\n":
            _thread.interrupt_main()
    threading.Thread(target=relay, daemon=True).start()
    """)


def ctrl_c_after_the_end(script, to, limit=60):
    """Runs `script` (which ends with CTRL_C_RELAY) and, once its exit step
    watches, gives it Ctrl-C: SIGINT to the process or `interrupt_main()`.
    Its stdout, stderr (without the progress bars), exit code and the
    seconds it took to end after the Ctrl-C (None where it was still there
    `limit` s after it, and was killed)."""
    process = subprocess.Popen([sys.executable, "-c", script], env=script_env(),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    # (a script that never gets to its end is ended after 5 minutes)
    stuck = threading.Timer(300, process.kill)
    stuck.start()
    try:
        # (line by line: what the pipe's reader has read ahead is not in what
        # `communicate` returns)
        before = []
        for line in process.stdout:
            before.append(line)
            if line.endswith("watched\n"):
                break
        stuck.cancel()
        assert before and before[-1].endswith("watched\n"), (before, process.communicate())
        if to == "process":
            process.send_signal(signal.SIGINT)
        else:
            process.stdin.write("interrupt_main\n")
            process.stdin.flush()
        interrupted = time.monotonic()
        try:
            stdout, stderr = process.communicate(timeout=limit)
            took = time.monotonic() - interrupted
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            took = None
    finally:
        stuck.cancel()
        process.kill()
    return "".join(before) + stdout, re.sub(r"[^\n]*(it/s|s/it)\]", "", stderr), \
        process.returncode, took


# A call of minutes on a thread (`run(seed, forward_hook)`), that prints
# "call stopped" where a KeyboardInterrupt ends it and "cleaned up" in its
# `finally`.
STOPPED_CALL = textwrap.dedent("""
    def run(seed, forward_hook=None):
        torch.manual_seed(seed)
        model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten(),
                                    torch.nn.LazyLinear(3))
        if forward_hook is not None:
            model.register_forward_hook(forward_hook)
        try:
            engine.generate("stopped", model, ["a", "b", "c"],
                            {"vorn_api_key": "k", "input_dim": [3, 8, 8], "max_steps": 10**6,
                             "verbose": 0}, target_classes=[1])
        except KeyboardInterrupt:
            print("call stopped", flush=True)
            raise
        finally:
            print("cleaned up", flush=True)
    """)


SLOW_BARS = textwrap.dedent("""
    import _thread, signal, sys, threading, time
    # Python's own handler, also when the suite runs with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import torchvision  # before tensorflow
    import torch
    import tqdm
    from vorn_kt.vision import engine, generation  # (loaded before the calls start)
    assert generation.tqdm is tqdm.std.tqdm  # (the bars' class, and so their lock)

    # a bar's display takes 0.2 s, inside the lock that every bar shares
    # (tqdm's refresh takes it, displays and lets go, with no try/finally)
    shown, display = set(), tqdm.std.tqdm.display

    def slow_display(self, *args, **kwargs):
        time.sleep(0.2)
        shown.add(threading.get_ident())
        return display(self, *args, **kwargs)
    tqdm.std.tqdm.display = slow_display
    """) + STOPPED_CALL + textwrap.dedent("""
    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(3)]
    for thread in threads:
        thread.start()
    while len(shown & {thread.ident for thread in threads}) < 3:  # each call steps
        time.sleep(0.01)
    """) + CTRL_C_RELAY


FORKS_IN_ITS_FORWARD = textwrap.dedent("""
    import _thread, logging, os, signal, sys, threading, time
    # Python's own handler, also when the suite runs with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # the script's own wakeup fd, which hears of each Ctrl-C (a SIGINT, or
    # interrupt_main())
    wakeup_read, wakeup_write = os.pipe()
    for end in (wakeup_read, wakeup_write):
        os.set_blocking(end, False)
    signal.set_wakeup_fd(wakeup_write)
    import torchvision  # before tensorflow
    import torch
    import tqdm
    from vorn_kt.vision import engine, generation  # (loaded before the call starts)
    heard, stepping, held = [], threading.Event(), threading.Event()
    display = tqdm.std.tqdm.display

    def shown(self, *args, **kwargs):  # (the call's progress bar: it steps)
        stepping.set()
        return display(self, *args, **kwargs)
    tqdm.std.tqdm.display = shown

    def ctrl_c_came():
        try:
            heard.extend(os.read(wakeup_read, 64))
        except BlockingIOError:
            pass
        return signal.SIGINT in heard

    class SlowBackFromFork:
        # logging's lock; logging's own fork hooks take it before a fork and
        # let go of it in the parent after it (with no try/finally). On the
        # first such way back once the call steps, it is let go only once
        # Ctrl-C has come, and 0.5 s later: the call's thread holds it when
        # the Ctrl-C comes, and while the Ctrl-C is acted on. Every other use
        # is as fast as ever.
        def __init__(self, lock):
            self.lock, self.forking = lock, None

        def acquire(self, *args, **kwargs):
            return self.lock.acquire(*args, **kwargs)
        __enter__ = acquire

        def release(self):
            if self.forking == threading.get_ident():
                self.forking = None
                if stepping.is_set() and not held.is_set():
                    held.set()
                    while not ctrl_c_came():
                        time.sleep(0.01)
                    time.sleep(0.5)
            self.lock.release()

        def __exit__(self, *exc):
            self.release()

        def _at_fork_reinit(self):  # (in the child)
            self.forking = None
            self.lock._at_fork_reinit()
    logging._lock = SlowBackFromFork(logging._lock)
    # (noted before logging's own hook takes the lock: the hooks before a
    # fork run last registered first)
    os.register_at_fork(before=lambda: setattr(logging._lock, "forking", threading.get_ident()))

    def fork(*args):  # in each forward pass, as a data loader's fork workers
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
    """) + STOPPED_CALL + textwrap.dedent("""
    threading.Thread(target=run, args=(0, fork)).start()
    held.wait()  # the call's thread is on its way back from a fork, as it steps
    """) + CTRL_C_RELAY


@pytest.mark.parametrize("to", ["process", "interrupt_main()"])
@pytest.mark.parametrize("case", ["progress bars", "a fork in each forward pass"])
def test_ctrl_c_at_exit_leaves_no_librarys_lock_taken(case, to):
    """Ctrl-C after the script's end (SIGINT to the process, or
    `interrupt_main()`) stops calls of minutes on threads of the script's
    own, begun before its end, while a library holds a lock of its own:
    every call gets its KeyboardInterrupt and its thread runs its `finally`,
    and the process ends within seconds, without an abort.

    - "progress bars": three calls whose progress bars take 0.2 s to display
      inside the lock all bars share. A KeyboardInterrupt raised in the
      middle of a bar's refresh kept that lock, and the other stopped calls
      waited for it forever.
    - "a fork in each forward pass" (as a data loader with fork workers):
      Ctrl-C comes while the parent is on its way back from a fork in a
      step, in logging's hook that lets go of logging's lock. A
      KeyboardInterrupt raised in that hook is dropped by Python, the lock
      stays with the call's thread, and the exit, where PyTorch's exit hook
      logs, waited for it forever."""
    script, calls = {"progress bars": (SLOW_BARS, 3),
                     "a fork in each forward pass": (FORKS_IN_ITS_FORWARD, 1)}[case]
    stdout, stderr, returncode, took = ctrl_c_after_the_end(script, to)
    assert took is not None, f"still running a minute after Ctrl-C\n{stdout}\n{stderr}"
    assert "Exception ignored in: <function _releaseLock" not in stderr, stderr
    # (counted as words: the threads' lines may come through interleaved)
    assert stdout.count("call stopped") == calls, (stdout, stderr)
    assert stdout.count("cleaned up") == calls, (stdout, stderr)
    assert "table" not in stdout and "KeyboardInterrupt" in stderr, stderr
    assert returncode != -signal.SIGABRT and "terminate called" not in stderr, stderr
    assert took < 30, stderr  # not the minutes the calls take


# --- an idle pool worker ----------------------------------------------------------

IDLE_POOL_WORKER = textwrap.dedent("""
    import concurrent.futures, sys
    from vorn_kt.utils import eventpost
    eventpost.BASE_URL = sys.argv[1]
    logger = eventpost.VornLogger("test-key-123", {"a": 1})
    pool = concurrent.futures.ThreadPoolExecutor(1)  # (kept: its worker lives on, idle)
    pool.submit(logger.log, 0, {"m": {"x": 0}}, {}).result()
    for step in range(1, 11):
        logger.log(step, {"m": {"x": step}}, {})
    print("ready", flush=True)  # the script ends, the logger unfinished
    """)


def test_an_idle_pool_worker_keeps_no_logger_past_the_exit_window(events_service):
    """A pool worker logged one step of the script's logger and then sits
    idle; the main thread logs more and the script ends without finishing it,
    its records answered 20 s late: the worker does not count as a thread
    that drives the logger, so the process exits within the exit window, and
    the job is ended once."""
    events_service.route("POST", "/events/job/record", answered_late(events_service, 20))
    process = subprocess.Popen([sys.executable, "-c", IDLE_POOL_WORKER, events_service.base_url],
                               env=script_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        line = process.stdout.readline()
        ended = time.monotonic()
        stdout, stderr = process.communicate(timeout=60)
        took = time.monotonic() - ended
    finally:
        process.kill()
    assert line == "ready\n", stderr
    assert process.returncode == 0, stderr
    assert "Traceback" not in stderr and "Exception ignored" not in stderr, stderr
    assert took < 12, stderr  # the exit window (3 s), not the records' 20 s
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}], stderr


# --- settings and messages ------------------------------------------------------


def test_an_exit_deadline_that_cannot_be_printed_still_ends_the_job(events_service, monkeypatch):
    """EXIT_DEADLINE holds an int too long for Python to write out (its repr
    raises ValueError): at exit it is warned about once, by its type, the
    default is used, and the job is ended as usual."""
    monkeypatch.setattr(eventpost, "EXIT_DEADLINE", -10**5000)
    with warnings.catch_warnings(record=True) as recorded:
        warnings.simplefilter("always")
        client = eventpost.VornLogger("test-key-123", {"a": 1})
        client.log(0, {"m": {"x": 0}}, {})
        events_service.exit_hooks.run()  # as at interpreter exit
    warned = [str(w.message) for w in recorded if "EXIT_DEADLINE" in str(w.message)]
    assert len(warned) == 1, warned
    assert warned[0].startswith("Vorn events service: EXIT_DEADLINE is ")
    assert re.search(r"\bint\b", warned[0]) and warned[0].endswith(" s are used instead."), warned
    assert len(warned[0]) < 500, warned  # not the number's digits
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": False, "error_message": None}]
    assert len(events_service.accepted("POST", "/events/job/record")) == 1


def key_failing_model():
    """The tiny model, raising an error that names the API key from its
    sixth run on."""
    model, left = tiny_model(), iter(range(5))

    def fail(*args):
        if next(left, None) is None:
            raise RuntimeError(f"authentication failed for {KEY}")
    model.register_forward_hook(fail)
    return model


def sent_bodies(events_service):
    return [r.body for r in events_service.requests]


def test_the_api_key_is_masked_in_an_aborted_calls_job_end(workdir, events_service, capsys,
                                                           recwarn):
    """A logged call aborts with an error whose text holds the API key: its
    job is ended as failed with that text, the key replaced by "***", and no
    request body, printed line or warning carries the key."""
    with pytest.raises(RuntimeError, match="authentication failed"):
        generate("masked", key_failing_model(), CLASSES,
                 dict(SETTINGS, vorn_api_key=KEY, max_steps=40), target_classes=TARGETS)
    events_service.exit_hooks.run()  # as at interpreter exit
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": True,
         "error_message": "RuntimeError: authentication failed for ***"}]
    assert all(KEY.encode() not in body for body in sent_bodies(events_service))
    printed = capsys.readouterr()
    assert KEY not in printed.out + printed.err
    assert all(KEY not in str(w.message) for w in recwarn)


@pytest.mark.parametrize("message, masked", [
    (f"bad key {KEY}", "bad key ***"),
    (f"{KEY}{KEY} is not {KEY}.", "****** is not ***."),  # every occurrence
    ("no key in here", "no key in here"),
], ids=["once", "every occurrence", "no key"])
def test_the_api_key_is_masked_in_a_failed_finish(events_service, capsys, message, masked):
    """finish(error=True) with a message that holds the API key: the job end
    and the printed line carry the message with every occurrence of the key
    replaced by "***"."""
    eventpost.VornLogger(KEY, {"a": 1}).finish(error=True, error_message=message)
    assert events_service.json_bodies("/events/job/end") == [
        {"job_id": "job-1", "error": True, "error_message": masked}]
    assert all(KEY.encode() not in body for body in sent_bodies(events_service))
    printed = capsys.readouterr()
    assert f"Failed with {masked}\n" in printed.out
    assert KEY not in printed.out + printed.err
