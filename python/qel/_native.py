"""Loads the extension module ``qel_gateway_client``.

An installed wheel carries the C++ libraries in ``qel/_libs``; they are
loaded here before the module, so the module's dependency on
``libqel_client_sdk_tcp_cpp.so.1`` is met by the copy already in the process
whatever the module's RUNPATH says. Without that folder (a build tree on
PYTHONPATH, a CMake install) the module finds the library itself.
"""

from __future__ import annotations

import ctypes
import os

_LIBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_libs")
# The query client first: the SDK library needs it.
_ORDER = ("libkbr_query_client.so.1", "libqel_client_sdk_tcp_cpp.so.1")
_loaded = []

if os.path.isdir(_LIBS):
    for _name in _ORDER:
        _path = os.path.join(_LIBS, _name)
        if os.path.exists(_path):
            _loaded.append(ctypes.CDLL(_path, mode=ctypes.RTLD_GLOBAL))

import qel_gateway_client as module  # noqa: E402  (after the libraries above)

__all__ = ["module"]
