"""qel: live market data from the QEL datafeed in Python.

A client object over the extension module ``qel_gateway_client``::

    import qel

    with qel.Client("127.0.0.1", 9100, "demo", "demo123", ca_file="ca.pem") as client:
        client.subscribe(types=[3, 9])          # stock snapshots and trades
        for record in client.records(timeout=10):
            print(record.type, record.security_id, record.timestamp, record.price("LastPx"))

Errors are exceptions (:class:`LoginError`, :class:`SubscribeError`,
:class:`QueryError`, all :class:`Error`) carrying the library's code as an
:class:`ErrorCode` and the server's reason. The library's log lines go to the
``logging`` logger ``"qel"``; nothing is printed by the package and no log
file is written unless asked for (``Client(log_file=True)``).
"""

import atexit as _atexit

from ._errors import (Error, ErrorCode, LoginError, QueryError, SlowConsumerWarning, SubscribeError,
                      code_name)
from ._records import EXCHANGE_TZ, Record, md_datetime, to_dataframe
from ._client import QUERY_KINDS, Client, State, StateEvent, active_client, _close_at_exit

__all__ = [
    "Client", "Record", "State", "StateEvent",
    "Error", "LoginError", "SubscribeError", "QueryError", "SlowConsumerWarning",
    "ErrorCode", "code_name", "QUERY_KINDS", "EXCHANGE_TZ",
    "to_dataframe", "md_datetime", "active_client",
]

__version__ = "1.0.0"


# Registered after the module's own exit handler, so it runs before it: a
# client still logged in is closed while logging still works.
_atexit.register(_close_at_exit)
