"""The library's log lines as records of the Python logger ``qel``.

The module's log sink (``QelLogSink``, registered with ``Log_Sink_Regist``)
forwards each line at or above a minimum level; the minimum follows the
logger's effective level at the time of :func:`install`, so lines nobody
would see never cross into Python. The library's own log file is off unless
a client asks for it (``qel.Client(log_file=True)``), and its console output
stays off.
"""

from __future__ import annotations

import logging
import threading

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
        logger.log(_LEVELS[level] if 0 <= level < 4 else logging.ERROR, "%s", message)


_sink_lock = threading.Lock()  # guards _sink
# Kept for the life of the process once made: a library thread may hold its
# pointer at any moment, so the object is never released.
_sink = None


def install() -> None:
    """Registers the sink with the level the ``qel`` logger has now. Safe to call again."""
    global _sink
    with _sink_lock:
        if _sink is None:
            _sink = _Sink()
        sink = _sink
    _m.Log_Sink_Regist(sink, _library_level(logger.getEffectiveLevel()))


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
