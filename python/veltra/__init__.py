"""veltra: linear, generalized linear and mixed model fits from a native engine."""

from . import _native

__all__ = ["_native"]
