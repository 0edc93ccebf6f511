"""vorn_kt: explains what a trained image classifier has learned.

Entry points: `vorn_kt.vision.engine.generate` and `display_df`, and the model
loader `vorn_kt.vision.models.get_model`.
"""

import importlib.util
import sys

__version__ = "0.1.0"

# Per mode: the framework's name, the packages its modules import and the
# extra of this package that installs them.
_FRAMEWORKS = {
    "pt": ("PyTorch", ("torch", "torchvision"), "torch"),
    "tf": ("TensorFlow", ("tensorflow",), "tf"),
}

# The extension modules that import a framework when they load: the mode,
# and what else they import that comes with the mode's extra.
_FRAMEWORK_MODULES = {
    "vorn_kt.vision.transforms": ("pt", ()),
    "vorn_kt.objectives": ("pt", ()),
    "vorn_kt.vision.saliency": ("pt", ()),
    "vorn_kt.vision.generation": ("pt", ()),
    "vorn_kt.vision.models": ("pt", ("transformers",)),
    "vorn_kt.vision.tftransforms": ("tf", ()),
    "vorn_kt.tfobjectives": ("tf", ()),
    "vorn_kt.vision.tfsaliency": ("tf", ()),
    "vorn_kt.vision.tfgeneration": ("tf", ()),
}


def _missing_framework(what, mode, package):
    """The ImportError for `what` (a mode or a module) when `package`, which
    the extra of `mode` installs, is not installed."""
    name, packages, extra = _FRAMEWORKS[mode]
    needs = name if package in packages else package
    return ImportError(f'{what} needs {needs} ({package} is not installed): '
                       f'pip install "vorn_kt[{extra}]"', name=package)


def _installed(package):
    if package in sys.modules:
        return sys.modules[package] is not None  # None: marked absent
    return importlib.util.find_spec(package) is not None


class _FrameworkCheck:
    """Import hook: before a module of a framework loads, checks that the
    framework is installed, so that a missing one is named together with the
    extra that installs it (the extension module itself could only report
    that its initialisation failed). Finds nothing itself: the module is then
    loaded as usual."""

    @staticmethod
    def find_spec(fullname, path=None, target=None):
        needs = _FRAMEWORK_MODULES.get(fullname)
        if needs is not None:
            mode, extra_packages = needs
            for package in _FRAMEWORKS[mode][1] + extra_packages:
                if not _installed(package):
                    raise _missing_framework(fullname, mode, package)
        return None


if not any(isinstance(finder, _FrameworkCheck) for finder in sys.meta_path):
    sys.meta_path.insert(0, _FrameworkCheck())


def _hide_triton_after_tensorflow():
    """Importing triton (which torch's compiler layer, and with it torchvision,
    imports when it is installed) after TensorFlow crashes the interpreter.
    triton serves only GPU kernels, so once TensorFlow is loaded and triton is
    not, torch is made to see triton as absent. Any other case is left alone."""
    if sys.modules.get("tensorflow") is None or "triton" in sys.modules:
        return
    if importlib.util.find_spec("triton") is not None:
        sys.modules["triton"] = None


_hide_triton_after_tensorflow()
