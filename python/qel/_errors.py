"""Result codes of the library with their names, and the package's exceptions."""

from __future__ import annotations

import enum
from typing import Optional, Union


class ErrorCode(enum.IntEnum):
    """The library's result codes (0 is success, failures are negative).

    An exception carries the code as the library returned it; a code the
    library may return in the future but this table does not know stays a
    plain ``int`` (see :func:`code_name`).
    """

    OK = 0
    #: ``python_login`` was given a login without user, password, host or port.
    INCOMPLETE_LOGIN = 1
    #: The binding had no callback object or client to work with.
    NO_CLIENT = -1
    UNKNOWN_ERROR = -1000
    OUT_OF_MEMORY = -1010
    SERIALIZE_MESSAGE_HEADER_TO_ARRAY_FAILED = -1011
    SERIALIZE_MESSAGE_META_TO_ARRAY_FAILED = -1012
    SERIALIZE_MESSAGE_BODY_TO_ARRAY_FAILED = -1013
    INVALID_VENTRIX_MESSAGE_BUF = -1014
    PARSE_MESSAGE_HEADER_FROM_ARRAY_FAILED = -1015
    PARSE_MESSAGE_META_FROM_ARRAY_FAILED = -1016
    PARSE_MESSAGE_BODY_FROM_ARRAY_FAILED = -1017
    INVALID_INPUT_PORT = -1020
    INVALID_INPUT_USER = -1021
    INVALID_INPUT_IP = -1022
    INVALID_INPUT_CONFIG_FOLDER = -1023
    INVALID_INPUT_LOG_FOLDER = -1024
    INVALID_INPUT_CA_FOLDER = -1025
    INVALID_SUBSCRIBE_INPUT = -1026
    INVALID_QUERY_INPUT = -1027
    INVALID_PLAYBACK_INPUT = -1028
    INVALID_CLIENT = -1029
    LOGIN_DISCOVERY_FAILED_NEED_RECONNECT = -1030
    LOGIN_DISCOVERY_FAILED_END = -1031
    LOGIN_DATAFEED_FAILED_NEED_RECONNECT = -1032
    LOGIN_DATAFEED_FAILED_END = -1033
    SUBSCRIBE_RESPONSE_REJECT = -1040
    SUBSCRIBE_RESPONSE_TIMEOUT = -1041
    INIT_SSL_CONTEXT_FAILED = -2400
    SSL_VERIFY_CA_FAILED = -2401
    INIT_SSL_FAILED = -2402
    INIT_SSL_SOCKET_FAILED = -2403
    SSL_SOCKET_CONNECT_FAILED = -2404
    INVALID_DATAFEED_SOCKET = -2405
    SEND_HEARTBEAT_FAILED = -3001


def as_code(code: int) -> Union[ErrorCode, int]:
    """``code`` as an :class:`ErrorCode` member when the table knows it, else the int."""
    try:
        return ErrorCode(code)
    except ValueError:
        return int(code)


def code_name(code: int) -> str:
    """The name of a library result code, or ``"code <n>"`` for one the table does not know."""
    named = as_code(code)
    return named.name if isinstance(named, ErrorCode) else "code %d" % named


class Error(Exception):
    """Base of every error the package raises.

    Attributes:
        code: the library's result code (an :class:`ErrorCode` when known,
            else the int); for a query, the query service's own error code.
        reason: the server's reason text when it gave one (the error context
            of its answer), else the package's description of what failed.
    """

    def __init__(self, message: str, code: int = ErrorCode.UNKNOWN_ERROR, reason: Optional[str] = None):
        super().__init__(message)
        self.code: Union[ErrorCode, int] = as_code(code)
        self.reason: Optional[str] = reason

    @property
    def code_name(self) -> str:
        """The code's name (``"LOGIN_DISCOVERY_FAILED_END"``), or ``"code <n>"``."""
        return code_name(self.code)

    def __str__(self) -> str:
        text = super().__str__()
        parts = [text, "[%s %d]" % (self.code_name, int(self.code))]
        if self.reason and self.reason not in text:
            parts.append("reason: " + self.reason)
        return " ".join(parts)


class LoginError(Error):
    """The login failed: refused by the discovery service (``reason`` has its
    text), the service unreachable, or no login within ``login_timeout``
    (``timed_out`` is then true)."""

    def __init__(self, message: str, code: int = ErrorCode.UNKNOWN_ERROR, reason: Optional[str] = None,
                 timed_out: bool = False):
        super().__init__(message, code, reason)
        self.timed_out: bool = timed_out


class SubscribeError(Error):
    """A subscription or unsubscription was refused or not answered; ``reason``
    holds the datafeed node's reason text when it sent one."""


class QueryError(Error):
    """A financial-information query failed. ``code`` is the query service's
    error code when it answered with one (``reason`` is then its message), or
    the library's code when no query client could be made or logged in."""


class SlowConsumerWarning(RuntimeWarning):
    """Records were dropped because the consumer of :meth:`qel.Client.records`
    (or :meth:`qel.Client.arecords`) fell behind and the queue was full. Issued
    once per burst of drops; :meth:`qel.Client.stats` counts every drop."""
