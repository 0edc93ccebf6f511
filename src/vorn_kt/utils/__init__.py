"""Utilities of vorn_kt (settings object, run logging, learning-rate sweep).

The generation modules import this package with a wildcard import after
their own imports, so it must not export any name.
"""

__all__ = []
