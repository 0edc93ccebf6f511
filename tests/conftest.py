"""Test-wide rules: nothing reaches the internet, Weights & Biases runs
offline in a temporary folder, and tests that write `vorn_files/` run in a
temporary working directory (use the `workdir` fixture)."""

import os
import socket
import tempfile

import pytest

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
def workdir(tmp_path, monkeypatch):
    """Run the test in a temporary working directory (for `vorn_files/`)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
