"""vorn_kt: explains what a trained image classifier has learned.

Entry points: `vorn_kt.vision.engine.generate` and `display_df`, and the model
loader `vorn_kt.vision.models.get_model`.
"""

import importlib.util
import sys

__version__ = "0.1.0"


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
