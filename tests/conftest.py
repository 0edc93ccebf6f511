"""Test-wide rules: nothing reaches the internet, Weights & Biases runs
offline in a temporary folder, and tests that write `vorn_files/` run in a
temporary working directory (use the `workdir` fixture)."""

import os
import signal
import socket
import tempfile

import pytest

# torchvision before tensorflow: where triton is installed, loading it after
# tensorflow crashes the interpreter (tests import tensorflow directly too).
import torchvision  # noqa: F401,E402

_WANDB_DIR = tempfile.mkdtemp(prefix="vorn-wandb-")
os.environ.update({
    "WANDB_MODE": "offline",
    "WANDB_DIR": _WANDB_DIR,
    "WANDB_CONFIG_DIR": _WANDB_DIR,
    "WANDB_CACHE_DIR": _WANDB_DIR,
    "WANDB_SILENT": "true",
    "HF_HUB_OFFLINE": "1",
    "TRANSFORMERS_OFFLINE": "1",
    "HF_HOME": os.path.join(_WANDB_DIR, "hf"),
    "TORCH_HOME": os.path.join(_WANDB_DIR, "torch"),
    "TF_CPP_MIN_LOG_LEVEL": "2",
})

_real_connect = socket.socket.connect
_real_create_connection = socket.create_connection


def _is_local(address):
    if isinstance(address, (str, bytes)):  # unix socket
        return True
    host = address[0]
    return host in ("localhost", "::1") or str(host).startswith("127.")


def _guarded_connect(self, address, *args, **kwargs):
    if self.family in (socket.AF_INET, socket.AF_INET6) and not _is_local(address):
        raise OSError(f"tests must not reach the network (connect to {address!r})")
    return _real_connect(self, address, *args, **kwargs)


def _guarded_create_connection(address, *args, **kwargs):
    if not _is_local(address):
        raise OSError(f"tests must not reach the network (connect to {address!r})")
    return _real_create_connection(address, *args, **kwargs)


socket.socket.connect = _guarded_connect
socket.create_connection = _guarded_create_connection


@pytest.fixture
def python_sigint():
    """Python's own SIGINT handler (a KeyboardInterrupt) while the test runs,
    also when the suite was started with SIGINT ignored (a background job)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """Run the test in a temporary working directory (for `vorn_files/`)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


from events_service import EventsService  # noqa: E402  (tests/ is on sys.path)


@pytest.fixture
def events_service(tmp_path, monkeypatch):
    """A local HTTPS events service that `vorn_kt.utils.eventpost` talks to.

    While the test runs, `eventpost.BASE_URL` points at the service, the
    `REQUESTS_CA_BUNDLE` environment variable names the test certificate
    authority (TLS verification stays on), and `eventpost.atexit` is an
    `ExitHooks` recorder, so clients built in the test leave no exit hook
    behind: `events_service.exit_hooks.hooks` lists what was registered and
    `events_service.exit_hooks.run()` runs it as interpreter exit would.
    All three are restored afterwards and the service is stopped.

        def test_something(events_service):
            events_service.route("POST", "/events/job/record", Reply(500))
            ...  # build a VornLogger (or a run logger with vorn_logging on)
            assert events_service.calls()[0] == ("GET", "/api/auth/verify-api-key")
            assert events_service.json_bodies("/events/job/end")[-1]["error"] is False

    See tests/events_service.py for the default answers, `route`, `find`,
    `Reply` (status, JSON or raw body, headers, `hang=True`) and `spawn`
    (a second service on another host, e.g. an outside upload address).
    """
    with EventsService(tmp_path) as service:
        service.install(monkeypatch)
        yield service
