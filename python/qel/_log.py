"""The library's log lines as records of the Python logger ``qel``.

The module's log sink (``QelLogSink``, registered with ``Log_Sink_Regist``)
forwards each line at or above a minimum level; the minimum follows the
logger's effective level at the time of :func:`install`, so lines nobody
would see never cross into Python. The library's own log file is off unless
a client asks for it (``qel.Client(log_file=True)``), and its console output
stays off.
"""

from __future__ import annotations

import contextlib
import logging
import threading
from typing import Iterator, List, Optional, Tuple

from ._native import module as _m

logger = logging.getLogger("qel")
# A library adds no handler of its own beyond this: records go where the
# application's logging configuration sends them, and nowhere by default.
logger.addHandler(logging.NullHandler())

_LEVELS = (logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR)


def _library_level(level: int) -> int:
    # logging level -> the library's 0 (debug) .. 3 (error)
    if level <= logging.DEBUG:
        return 0
    if level <= logging.INFO:
        return 1
    if level <= logging.WARNING:
        return 2
    return 3


class _Sink(_m.QelLogSink):
    """Called on whichever library thread logs, with the interpreter lock taken."""

    def __init__(self) -> None:
        _m.QelLogSink.__init__(self)

    def OnLog(self, level: int, message: str) -> None:  # noqa: N802 (the module's name)
        captured = _captured
        if captured is not None:
            captured.append((level, message))
        python_level = _LEVELS[level] if 0 <= level < 4 else logging.ERROR
        if logger.isEnabledFor(python_level):
            logger.log(python_level, "%s", message)


_sink_lock = threading.Lock()  # guards _sink
# Kept for the life of the process once made: a library thread may hold its
# pointer at any moment, so the object is never released.
_sink = None


# While a login or subscription runs, the library's lines from info up are
# also kept here (the reasons of a refusal reach the script only through
# them); None otherwise. Appended to by library threads under the
# interpreter lock.
_captured: Optional[List[Tuple[int, str]]] = None


def install(min_level: Optional[int] = None) -> None:
    """Registers the sink with the level the ``qel`` logger has now (or the
    library level ``min_level`` when lower). Safe to call again."""
    global _sink
    with _sink_lock:
        if _sink is None:
            _sink = _Sink()
        sink = _sink
    level = _library_level(logger.getEffectiveLevel())
    if min_level is not None:
        level = min(level, min_level)
    _m.Log_Sink_Regist(sink, level)


@contextlib.contextmanager
def capture() -> Iterator[List[Tuple[int, str]]]:
    """Keeps the library's lines (info and up) of the block in the yielded list."""
    global _captured
    lines: List[Tuple[int, str]] = []
    _captured = lines
    install(min_level=1)
    try:
        yield lines
    finally:
        _captured = None
        install()


def uninstall() -> None:
    """Stops forwarding (the sink object stays alive)."""
    _m.Log_Sink_Regist(None, 3)


def set_file_log(enabled: bool) -> None:
    """Switches the library's own log file (``pid_<pid>.log`` in the working
    directory) on or off; console output is always left off."""
    if enabled:
        _m.python_open_file_log()
    else:
        _m.python_close_file_log()
    _m.python_close_cout_log()
