"""The settings object of one `generate` call.

`Config(config=d)` splits the caller's settings dictionary into
`user_config` (per-user settings) and `vision_config` (generation settings)
and fills in the defaults below. A value that would crash a run or silently
corrupt its numbers raises `ValueError` naming the offending key; every other
value is accepted with its defined outcome (an unknown objective runs as
"logit_objective", an unknown augmentation level adds no random transform,
flags are tested for truth). Keys that no module reads are kept but warned
about, except a misspelt API-key setting, whose value is left out.
"""

import copy
import difflib
import math
import numbers
import reprlib
import warnings
from types import SimpleNamespace

# The run logger lifts its logging-level cap of 2 when `vorn_api_key`
# contains this text (a debugging aid of the maintainers). Never print or log.
DEBUG_UNLOCK_KEY = "VKTDEBUG"

USER_KEYS = ("device", "verbose", "vorn_logging", "vorn_api_key",
             "wandb_api_key", "wandb_entity")

USER_DEFAULTS = {
    "verbose": 1,
    "vorn_logging": False,
    "wandb_api_key": None,
    "wandb_entity": None,
}

# Chosen so that a dictionary holding only `vorn_api_key` gives recognisable
# prototypes of a pretrained ImageNet CNN on a CPU within a few minutes.
VISION_DEFAULTS = {
    "mode": "pt",
    "project_name": None,
    "class_list": None,
    "seed": 0,
    "objective": "logit_objective",
    "hf_weight": 1.0,
    "use_alpha": False,
    "alpha_only": False,
    "alpha_weight": 1.0,
    "alpha_mask": False,
    "input_dim": None,  # (3, 224, 224) in mode "pt", (224, 224, 3) in "tf"
    "transform": "m",
    "baseline_init": 0.5,
    "use_baseline": False,
    "diversity_weight": 1.0,
    "isolation": False,
    "max_isolate_classes": 3,
    "isolate_classes": None,
    "use_hipe": True,
    "isolation_hf_weight": 1.0,
    "lr": 0.05,
    "isolation_lr": 0.1,
    "find_lr_steps": 0,
    "min_lr": 1e-3,
    "max_lr": 0.5,
    "num_lr_windows": 5,
    "stop_lr_early": True,
    "max_steps": 200,
    "logit_clamp": True,
    "log_freq": 50,
}


def _is_int(value):
    """An int (numpy ints too), never a bool."""
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_number(value):
    """A finite real number (numpy numbers too), never a bool."""
    return (isinstance(value, numbers.Real) and not isinstance(value, bool)
            and math.isfinite(value))


def _plain_number(value):
    """Python's own int or float for a numpy number, so that every setting
    serialises as JSON; Python numbers stay as they are."""
    if type(value) in (int, float):
        return value
    return int(value) if _is_int(value) else float(value)


def _reject(key, value, expected):
    """The error of a bad value: the key, what was expected, the value (its
    text shortened when long)."""
    raise ValueError(f"{key}: expected {expected}, got {reprlib.repr(value)}")


def _flag(key, value):
    """Any value whose truth can be tested, stored as that truth (a bool, so
    that the settings serialise as JSON)."""
    try:
        return bool(value)
    except Exception as err:  # e.g. a numpy array of several values
        raise ValueError(f"{key}: expected a value that is true or false, got "
                         f"{reprlib.repr(value)} ({type(err).__name__}: {err})") from None


def _int_at_least(key, value, low, high=None):
    if not _is_int(value) or value < low or (high is not None and value > high):
        span = f"from {low} to {high}" if high is not None else f"of at least {low}"
        _reject(key, value, f"an int {span}")
    return _plain_number(value)


def _finite(key, value, expected="a finite number"):
    if not _is_number(value):
        _reject(key, value, expected)
    return _plain_number(value)


# The largest learning rate a run can take. torch's Adam divides the rate by
# 1 - beta1 = 0.1 for its first step and refuses a step that float32 cannot
# hold (above about 3.4028e38), but only when a run takes it, after the work
# before it is done. So a tenth of the largest float32, rounded down; Keras's
# Adam takes it too. The learning-rate search hands the optimiser no rate
# beyond min_lr and max_lr (but for rounding, which the rounding down covers).
MAX_RATE = 3.4e37


def _rate(key, value, positive=False, signed=False):
    """A learning rate: a finite number of at most MAX_RATE in size, stored as
    a float (Keras optimisers take no int rate). Never negative (above 0 when
    `positive`) unless `signed`, where only its size is limited."""
    sign = "of any sign" if signed else "above 0" if positive else "of at least 0"
    expected = (f"a finite number {sign}, at most {MAX_RATE!r} in size (Adam divides the "
                "rate by 0.1 at its first step, and float32 holds at most about 3.4e38)")
    number = _finite(key, value, expected)
    if (abs(number) > MAX_RATE or (not signed and number < 0)
            or (positive and number == 0)):
        _reject(key, value, expected)
    return float(number)


def _optional_str(key, value, secret=False):
    """None or a str; a secret's value is never shown, only its type."""
    if value is not None and not isinstance(value, str):
        if secret:
            raise ValueError(f"{key}: expected None or a str, got a {type(value).__name__}")
        _reject(key, value, "None or a str")


def _check_class_list(class_list):
    if (not isinstance(class_list, (list, tuple)) or not class_list
            or not all(isinstance(name, str) for name in class_list)):
        _reject("class_list", class_list, "a non-empty list or tuple of class-name strings")
    # names become file names and JSON text: no NUL, and valid UTF-8
    for index, name in enumerate(class_list):
        if "\0" in name:
            raise ValueError(f"class_list: entry {index} ({reprlib.repr(name)}) holds a NUL "
                             "character")
        try:
            name.encode("utf-8")
        except UnicodeEncodeError as error:
            raise ValueError(f"class_list: entry {index} ({reprlib.repr(name)}) cannot be "
                             f"encoded as UTF-8 ({error.reason} at position {error.start})"
                             ) from None


def _class_index(key, value, num_classes):
    """A class index: an int (numpy ints too) from 0 to num_classes - 1 (no
    upper bound when the class count is unknown)."""
    if hasattr(value, "ndim") and getattr(value, "ndim") == 0 and hasattr(value, "item"):
        value = value.item()  # a 0-d numpy array
    if not _is_int(value) or value < 0 or (num_classes is not None and value >= num_classes):
        top = f"from 0 to {num_classes - 1}" if num_classes is not None else "of at least 0"
        _reject(key, value, f"class indices: ints {top}")
    return int(value)


def _class_group(key, entry, num_classes):
    """One target (or one isolation entry): a class index, or a non-empty
    list, tuple or numpy array of class indices."""
    if hasattr(entry, "tolist") and not _is_int(entry):
        entry = entry.tolist()  # numpy array or 0-d array
    if isinstance(entry, (list, tuple)):
        if not entry:
            _reject(key, entry, "at least one class index per entry")
        return [_class_index(key, i, num_classes) for i in entry]
    return [_class_index(key, entry, num_classes)]


def _sequence(key, value, what):
    """The entries of a list, tuple or numpy array."""
    if hasattr(value, "tolist") and getattr(value, "ndim", 0) >= 1:
        return list(value)
    if not isinstance(value, (list, tuple)):
        _reject(key, value, what)
    return list(value)


def _targets(target_classes, num_classes=None):
    """One list of class indices per target: a flat list of n indices gives n
    one-element lists, None the single target of class 0."""
    if target_classes is None:
        return [[0]]
    what = "a list of class indices (or of lists of them)"
    entries = _sequence("target_classes", target_classes, what)
    if not entries:
        _reject("target_classes", target_classes, what + " with at least one entry")
    return [_class_group("target_classes", e, num_classes) for e in entries]


MAIN_OBJECTIVES = ("logit_objective", "combined_logit_objective", "prob_objective",
                   "log_prob_objective")
DEFAULT_OBJECTIVE = "logit_objective"

FLAG_KEYS = ("use_alpha", "alpha_only", "alpha_mask", "use_baseline", "isolation", "use_hipe",
             "stop_lr_early", "logit_clamp")
WEIGHT_KEYS = ("hf_weight", "alpha_weight", "diversity_weight", "isolation_hf_weight")

# Every key that a module reads: the settings above and the keys that
# `generate` writes into the dictionary before it builds the settings object.
KNOWN_KEYS = frozenset(USER_KEYS) | frozenset(VISION_DEFAULTS) | {
    "target_classes", "target_class_ix"}


# The settings that hold API keys: never sent or logged.
SECRET_KEYS = ("vorn_api_key", "wandb_api_key")


def _unknown_keys(given):
    """Every key that no module reads, mapped to the known key it resembles
    (None where none is close)."""
    unknown = {}
    for key in given:
        if key not in KNOWN_KEYS:
            close = difflib.get_close_matches(key.lower(), sorted(KNOWN_KEYS), n=1)
            unknown[key] = close[0] if close else None
    return unknown


def _warn_unknown_keys(unknown):
    """One warning naming every key that no module reads, with the known key
    it resembles where one is close. Such keys are kept but do nothing, except
    those that resemble an API-key setting: a key under a misspelt name is
    left out, so that it is never sent or logged with the settings."""
    notes = []
    for key, close in unknown.items():
        note = f"{key}: not a setting"
        if close:
            note += f"; did you mean {close}?"
        if close in SECRET_KEYS:
            note += " Its value is left out of the settings, so it is never sent or logged."
        notes.append(note)
    if notes:
        warnings.warn("\n".join(notes), stacklevel=3)


def _main_objective(objective):
    """The objective that runs: one of the four main objectives by name, any
    other value "logit_objective" (with a warning unless it is None)."""
    if isinstance(objective, str) and objective in MAIN_OBJECTIVES:
        return objective
    if objective is not None:
        warnings.warn(f"objective: {reprlib.repr(objective)} is not one of "
                      f"{', '.join(MAIN_OBJECTIVES)}; {DEFAULT_OBJECTIVE} runs instead",
                      stacklevel=4)
    return DEFAULT_OBJECTIVE


def check_api_key(key):
    """Refuses an API key that cannot travel as an HTTP header value: a line
    break or another control character (a tab inside is fine), a character
    outside Latin-1, or a blank at the start. The message never shows the
    key. Used by the settings check (uploads on) and by the events client."""
    if not isinstance(key, str):
        raise ValueError(f"vorn_api_key: expected a str, got a {type(key).__name__}")
    if key[:1] in (" ", "\t") or any(
            (ord(c) < 32 and c != "\t") or 127 <= ord(c) < 160 or ord(c) > 255 for c in key):
        raise ValueError("vorn_api_key: the key cannot be sent as an HTTP header: it holds a line "
                         "break, another control character or a character outside Latin-1, or "
                         "starts with a blank (a stray newline from a file or a paste?)")


def _check_user(user):
    key = user["vorn_api_key"]
    if not isinstance(key, str) or not key:
        raise ValueError("vorn_api_key: the settings dictionary must hold the API key of the "
                         "events service (a non-empty str)")
    _optional_str("wandb_api_key", user["wandb_api_key"], secret=True)
    _optional_str("wandb_entity", user["wandb_entity"])
    user["vorn_logging"] = _flag("vorn_logging", user["vorn_logging"])
    if user["vorn_logging"]:  # the key is sent to the events service
        check_api_key(key)
    # the run logger caps it at 2 unless the key holds the debug text; at 0
    # or below it is quiet
    verbose = user["verbose"]
    if not _is_int(verbose):
        _reject("verbose", verbose, "an int logging level (0 to 4)")
    user["verbose"] = _plain_number(verbose)


def _jsonable(value):
    """Lists (and numpy arrays) of class indices as plain lists of ints, so
    that the settings serialise as JSON; anything else as it is."""
    if hasattr(value, "tolist"):
        return value.tolist()
    if isinstance(value, (list, tuple)):
        return [_jsonable(entry) for entry in value]
    return value


def _check_vision(vision, given):
    num_classes = None
    if "class_list" in given:
        _check_class_list(vision["class_list"])
        num_classes = len(vision["class_list"])

    seed = vision["seed"]
    if not _is_int(seed) or not 0 <= seed < 2 ** 32:
        _reject("seed", seed, "an int from 0 to 2**32 - 1")
    vision["seed"] = _plain_number(seed)

    vision["objective"] = _main_objective(vision["objective"])

    for key in FLAG_KEYS:
        vision[key] = _flag(key, vision[key])
    for key in WEIGHT_KEYS:
        vision[key] = _finite(key, vision[key])
    # a rate of 0 keeps the image as it is; a negative one would climb the loss
    for key in ("lr", "isolation_lr"):
        vision[key] = _rate(key, vision[key])

    dims = vision["input_dim"]
    if (not isinstance(dims, (list, tuple)) or len(dims) != 3
            or not all(_is_int(d) and d > 0 for d in dims)):
        _reject("input_dim", dims, "three positive ints")
    vision["input_dim"] = [int(d) for d in dims]

    init = vision["baseline_init"]
    if not (isinstance(init, str) and init == "r"):
        vision["baseline_init"] = _finite("baseline_init", init, expected='"r" or a finite number')

    for key in ("max_steps", "log_freq", "max_isolate_classes"):
        vision[key] = _int_at_least(key, vision[key], 1)

    find_lr_steps = vision["find_lr_steps"]
    if not _is_int(find_lr_steps):
        _reject("find_lr_steps", find_lr_steps, "an int")
    vision["find_lr_steps"] = _plain_number(find_lr_steps)
    if find_lr_steps > 0:
        # the sweep divides by min_lr and raises the ratio max_lr / min_lr to
        # a fractional power; max_lr below min_lr sweeps downwards
        vision["min_lr"] = _rate("min_lr", vision["min_lr"], positive=True)
        vision["max_lr"] = _rate("max_lr", vision["max_lr"])
        vision["num_lr_windows"] = _int_at_least(
            "num_lr_windows", vision["num_lr_windows"], 1, find_lr_steps)
        if math.isinf(vision["max_lr"] / vision["min_lr"]):
            # the search's rate steps, that ratio to a power, would be infinite
            _reject("max_lr", vision["max_lr"], f"a rate whose ratio to min_lr "
                    f"({vision['min_lr']!r}) a float holds, at most about 1.8e308")
    else:
        # not read without a sweep: any sign, but still a rate a run can take
        for key in ("min_lr", "max_lr"):
            vision[key] = _rate(key, vision[key], signed=True)

    vision["target_classes"] = _targets(vision.get("target_classes"), num_classes)
    vision["target_class_ix"] = [t[0] for t in vision["target_classes"]]
    # checked by `check_isolate_classes` where the isolation reads it
    vision["isolate_classes"] = _jsonable(vision["isolate_classes"])


class Config:
    """Settings of one `generate` call, read by every run of the call."""

    def __init__(self, config=None):
        if config is None:
            config = {}
        if not isinstance(config, dict):
            raise ValueError("config: the settings must be a dictionary")
        if not config.get("vorn_api_key"):
            raise ValueError("vorn_api_key: the settings dictionary must hold the "
                             "API key of the events service")

        for key in config:
            if not isinstance(key, str):  # settings become attributes
                _reject("config", key, "setting names that are str")
        unknown = _unknown_keys(config)
        user = dict(USER_DEFAULTS)
        vision = dict(VISION_DEFAULTS)
        for key, value in config.items():
            if key in USER_KEYS:
                user[key] = value
            elif unknown.get(key) not in SECRET_KEYS:
                vision[key] = value

        mode = vision["mode"]
        if not isinstance(mode, str) or mode not in ("pt", "tf"):
            _reject("mode", mode, '"pt" or "tf"')
        _check_user(user)
        if vision["input_dim"] is None:
            vision["input_dim"] = [224, 224, 3] if mode == "tf" else [3, 224, 224]
        _check_vision(vision, config)
        _warn_unknown_keys(unknown)

        if user.get("device") is None:
            from vorn_kt.utils.utils import get_device
            user["device"] = get_device(mode)

        self.user_config = SimpleNamespace(**user)
        self.vision_config = SimpleNamespace(**vision)

    def check_isolate_classes(self):
        """Refuses an `isolate_classes` setting that the isolation of the
        prototypes cannot use (fewer entries than targets, or a class index
        out of range) and stores it as one list of class indices per entry.
        `generate` calls it before any run when it will isolate prototypes;
        sample isolation does not read the setting."""
        vision = self.vision_config
        chosen = vision.isolate_classes
        if chosen is None:
            return
        targets = len(vision.target_classes)
        what = f"one list of class indices per target ({targets})"
        entries = _sequence("isolate_classes", chosen, what)
        if len(entries) < targets:
            _reject("isolate_classes", chosen, what)
        num_classes = None if vision.class_list is None else len(vision.class_list)
        vision.isolate_classes = [_class_group("isolate_classes", e, num_classes)
                                  for e in entries]

    @property
    def device(self):
        return self.user_config.device

    @device.setter
    def device(self, value):
        self.user_config.device = value

    @property
    def max_steps(self):
        return self.vision_config.max_steps

    @property
    def class_list(self):
        return self.vision_config.class_list

    def __repr__(self):
        user = copy.copy(vars(self.user_config))
        for key in ("vorn_api_key", "wandb_api_key"):
            if user.get(key):
                user[key] = "***"
        return f"Config(user_config={user!r}, vision_config={vars(self.vision_config)!r})"
