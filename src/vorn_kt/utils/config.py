"""The settings object of one `generate` call.

`Config(config=d)` splits the caller's settings dictionary into
`user_config` (per-user settings) and `vision_config` (generation settings),
fills in the defaults below and checks the values, raising `ValueError`
naming the offending key.
"""

import copy
import numbers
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
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _targets(target_classes):
    """One list of class indices per target: a flat list of n indices gives n
    one-element lists, None the single target of class 0."""
    if target_classes is None:
        return [[0]]
    targets = []
    for entry in target_classes:
        if isinstance(entry, (list, tuple)):
            targets.append([int(i) for i in entry])
        elif hasattr(entry, "tolist"):  # numpy scalar or array
            value = entry.tolist()
            targets.append([int(i) for i in value] if isinstance(value, list) else [int(value)])
        else:
            targets.append([int(entry)])
    return targets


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

        user = dict(USER_DEFAULTS)
        vision = dict(VISION_DEFAULTS)
        for key, value in config.items():
            if key in USER_KEYS:
                user[key] = value
            else:
                vision[key] = value

        mode = vision["mode"]
        if user.get("device") is None:
            from vorn_kt.utils.utils import get_device
            user["device"] = get_device(mode if mode in ("pt", "tf") else "pt")

        if vision["input_dim"] is None:
            vision["input_dim"] = [224, 224, 3] if mode == "tf" else [3, 224, 224]
        dims = vision["input_dim"]
        if (not isinstance(dims, (list, tuple)) or len(dims) != 3
                or not all(_is_int(d) and d > 0 for d in dims)):
            raise ValueError(f"input_dim: expected three positive ints, got {dims!r}")
        vision["input_dim"] = [int(d) for d in dims]

        for key in ("max_steps", "log_freq"):
            if not _is_int(vision[key]) or vision[key] < 1:
                raise ValueError(f"{key}: expected an int of at least 1, got {vision[key]!r}")
            vision[key] = int(vision[key])

        find_lr_steps = vision["find_lr_steps"]
        if not _is_int(find_lr_steps):
            raise ValueError(f"find_lr_steps: expected an int, got {find_lr_steps!r}")
        if find_lr_steps > 0:
            windows = vision["num_lr_windows"]
            if not _is_int(windows) or not 1 <= windows <= find_lr_steps:
                raise ValueError(f"num_lr_windows: expected an int from 1 to find_lr_steps "
                                 f"({find_lr_steps}), got {windows!r}")

        init = vision["baseline_init"]
        if init != "r" and not _is_number(init):
            raise ValueError(f"baseline_init: expected \"r\" or a number, got {init!r}")

        vision["target_classes"] = _targets(vision.get("target_classes"))
        vision["target_class_ix"] = [t[0] if t else 0 for t in vision["target_classes"]]

        self.user_config = SimpleNamespace(**user)
        self.vision_config = SimpleNamespace(**vision)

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
