"""qel.Client: login, subscriptions, records, connection events and queries
over the extension module's flat functions."""

from __future__ import annotations

import asyncio
import collections
import datetime as _dt
import enum
import json
import logging
import threading
import time
import warnings
from typing import (Any, AsyncIterator, Callable, Deque, Dict, Iterable, Iterator, List, Optional,
                    Sequence, Tuple, Union)

from . import _log
from ._errors import Error, ErrorCode, LoginError, QueryError, SlowConsumerWarning, SubscribeError
from ._native import module as _m
from ._records import EXCHANGE_TZ, Record

# Asked inside OnMarketData, on the delivering worker: which site type it serves.
_current_site_type = _m._python_current_site_type

logger = _log.logger

# The module serves one logged-in client per process (its state is global):
# the Client holding it, guarded by _active_lock.
_active_lock = threading.Lock()
_active: Optional["Client"] = None

# How long each wait sleeps at most before it looks again at Ctrl-C, close()
# and its own deadline.
_WAIT_SLICE = 0.2
# After a timed-out or interrupted login: how long the package keeps cutting
# it (python_logout) before it gives up waiting for the login call to return.
_LOGIN_CUT_DEADLINE = 30.0


class State(str, enum.Enum):
    """Connection states reported through ``on_state``. A str, so
    ``state == "resumed"`` holds too."""

    #: A datafeed node of the site type logged in for the first time.
    CONNECTED = "connected"
    #: The connection of a site type was lost; the library reconnects by itself.
    DISCONNECTED = "disconnected"
    #: The library is trying again (right after a loss, and after each failed node login).
    RECONNECTING = "reconnecting"
    #: The site type's node logged in again after a loss (the library resubscribes).
    RESUMED = "resumed"


class StateEvent(collections.namedtuple("StateEvent", "state site_type detail time")):
    """One connection event: ``state`` (a :class:`State`), ``site_type``,
    ``detail`` (a dict: ``host`` of the node when known, and on ``resumed``
    ``outage``, the seconds since the loss) and ``time`` (aware, UTC)."""

    __slots__ = ()


QUERY_KINDS: Dict[str, int] = {
    "base_information": 1011,
    "latest_base_information": 1012,
    "etf_base_information": 1013,
    "status": 1021,
    "subscribe_answer": 1031,
}
"""Query kinds by name, as :meth:`Client.query` takes them (an int is passed on as the query's DataType)."""

# The library's log line that carries the discovery service's login answer.
_LOGIN_ANSWER_LINE = "Receive discovery login response, payload: "
# ... and the one with a datafeed node's subscription answer.
_SUBSCRIBE_ANSWER_LINE = "Datafeed subscribe rsp: "

# Subscription actions of the module's documents (SubType).
_REPLACE, _ADD, _REMOVE, _CANCEL = 1, 2, 3, 4


def _text_or_none(pointer: Any) -> Optional[str]:
    try:
        return _m.text_at(pointer)
    except Exception:  # a host text is a detail; never let it break a callback
        return None


class _Bridge(_m.Notify):
    """The Notify the package registers. Called on the library's threads with
    the interpreter lock taken; owns the record queue's producer side and
    the records of the login and subscription answers."""

    def __init__(self, client: "Client"):
        _m.Notify.__init__(self)
        self.client = client
        self.answers_lock = threading.Lock()  # guards the three lists below
        self.discovery_responses: List[Dict[str, Any]] = []
        self.discovery_failures: List[Optional[str]] = []
        self.node_failures: List[Tuple[int, Optional[str]]] = []
        self.subscribe_responses: List[Dict[str, Any]] = []
        self.no_discovery_services = False

    def OnMarketData(self, buf: Any, size: int) -> None:  # noqa: N802
        self.client._deliver(_m.cdata(buf, size), time.time(), _current_site_type())

    def OnSubscribeResponse(self, buf: Any, size: int) -> None:  # noqa: N802
        doc = json.loads(_m.cdata(buf, size))
        with self.answers_lock:
            self.subscribe_responses.append(doc)

    def OnLoginDiscoveryResponse(self, buf: Any, size: int) -> None:  # noqa: N802
        doc = json.loads(_m.cdata(buf, size))
        doc.pop("token", None)  # a secret: not kept
        with self.answers_lock:
            self.discovery_responses.append(doc)

    def OnLoginDiscoveryFailed(self, message: Any) -> None:  # noqa: N802
        with self.answers_lock:
            self.discovery_failures.append(_text_or_none(message))

    def OnNoDiscoveryServices(self) -> None:  # noqa: N802
        self.no_discovery_services = True

    def OnLoginDatafeedNodeSuccess(self, site_type: int, message: Any) -> None:  # noqa: N802
        self.client._node_up(site_type, _text_or_none(message))

    def OnLoginDatafeedNodeFailed(self, site_type: int, message: Any) -> None:  # noqa: N802
        host = _text_or_none(message)
        with self.answers_lock:
            self.node_failures.append((site_type, host))
        self.client._node_failed(site_type, host)

    def OnDisconnected(self, site_type: int, message: Any) -> None:  # noqa: N802
        self.client._node_down(site_type, _text_or_none(message))


def _error_context(doc: Dict[str, Any]) -> Tuple[Optional[int], Optional[str]]:
    ctx = doc.get("errorContext") or {}
    code = ctx.get("errorCode")
    message = ctx.get("message")
    return (int(code) if code is not None else None), (message or None)


class Client:
    """A market-data client: log in, subscribe, read records.

    ::

        with qel.Client("127.0.0.1", 9100, "demo", "demo123", ca_file="ca.pem") as client:
            client.subscribe(types=[3, 9])
            for record in client.records(timeout=5):
                print(record.type, record.security_id, record.timestamp, record.price("LastPx"))

    Entering the ``with`` block logs in (:meth:`login`), leaving it logs out
    (:meth:`close`), also when the block raises. One client can be logged in
    per process (the extension module's session is process-wide).

    Records reach the script in one of two ways:

    * through a bounded queue read by :meth:`records` (an iterator) or
      :meth:`arecords` (an async iterator). When the queue holds
      ``queue_size`` records and another arrives, the oldest is dropped: the
      drop is counted in :meth:`stats` and each burst of drops is reported
      once with :class:`qel.SlowConsumerWarning` from the reading loop. The
      library never waits for a slow reader.
    * or, with ``on_record=callable``, by a call per record on the library's
      callback threads (no queue, no copy beyond the record's own text; keep
      it short: it holds up that thread's records).

    Connection events go to ``on_state(state, site_type, detail)`` (on a
    library thread) and to :meth:`events`.

    Args:
        host, port: the discovery service.
        user, password: the account (the password is never logged).
        tls: TLS to the discovery service and the datafeed nodes.
        ca_file: the CA certificate (PEM) that signed the servers' certificates.
        backups: further discovery services, as ``"host:port"`` or ``(host, port)``.
        threads: callback worker threads of the library (its default when None).
        login_timeout: seconds :meth:`login` waits before it gives up (:class:`LoginError`
            with ``timed_out`` true).
        query_address: ``"host:port"`` of the financial-information query service
            (the module's default when None).
        query_tls: TLS to the query service (same ``ca_file``).
        queue_size: capacity of the record queue, in records. Each queued
            record holds its JSON text (about 0.7 to 1 kB for a stock
            snapshot), so the default of 20000 bounds the queue near 20 MB.
        on_record: called with each :class:`qel.Record` instead of queueing it.
        on_state: called with ``(state, site_type, detail)`` for each connection event.
        exchange_tz: time zone of the records' ``MDDate``/``MDTime``.
        log_file: also write the library's own log file (``pid_<pid>.log`` in the
            working directory); off by default. Log lines always go to the
            ``qel`` logger.
    """

    def __init__(self, host: str, port: int, user: str, password: str, *, tls: bool = True,
                 ca_file: Optional[str] = None, backups: Iterable[Union[str, Tuple[str, int]]] = (),
                 threads: Optional[int] = None, login_timeout: float = 30.0,
                 query_address: Optional[str] = None, query_tls: bool = True, queue_size: int = 20000,
                 on_record: Optional[Callable[[Record], Any]] = None,
                 on_state: Optional[Callable[[State, int, Dict[str, Any]], Any]] = None,
                 exchange_tz: _dt.tzinfo = EXCHANGE_TZ, log_file: bool = False):
        if queue_size < 1:
            raise ValueError("queue_size must be at least 1")
        if login_timeout <= 0:
            raise ValueError("login_timeout must be positive")
        self.host = host
        self.port = int(port)
        self.user = user
        self._password = password
        self.tls = tls
        self.ca_file = ca_file
        self.backups = [self._split_backup(b) for b in backups]
        self.threads = threads
        self.login_timeout = float(login_timeout)
        self.query_address = query_address
        self.query_tls = query_tls
        self.queue_size = int(queue_size)
        self.on_record = on_record
        self.on_state = on_state
        self.exchange_tz = exchange_tz
        self.log_file = log_file

        self._bridge: Optional[_Bridge] = None
        self._logged_in = False
        self._closed = False
        # The record queue. _queue_lock guards _queue, the counters below and
        # the waiter fields: the library's threads append, the reading thread
        # (or event loop) takes.
        self._queue_lock = threading.Lock()
        self._queue: Deque[Tuple[str, float, int]] = collections.deque()
        self._received = 0
        self._delivered = 0
        self._dropped = 0
        self._burst_drops = 0       # drops since the reader last caught up
        self._burst_warned = False  # the current burst was reported
        self._bursts = 0
        self._waiting = False       # a records() reader sleeps on _wakeup
        self._wakeup = threading.Event()
        self._async_waiters: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = []
        # Connection state per site type, guarded by _state_lock.
        self._state_lock = threading.Lock()
        self._down_since: Dict[int, float] = {}
        self._sites: Dict[int, State] = {}
        self._disconnects = 0
        self._resumes = 0
        self._last_outage: Optional[float] = None
        self._events: Deque[StateEvent] = collections.deque(maxlen=1000)
        self._events_cond = threading.Condition(self._state_lock)

    @staticmethod
    def _split_backup(entry: Union[str, Tuple[str, int]]) -> Tuple[str, int]:
        if isinstance(entry, str):
            host, _, port = entry.rpartition(":")
            return host, int(port)
        host, port = entry
        return str(host), int(port)

    def __repr__(self) -> str:
        state = "closed" if self._closed else ("logged in" if self._logged_in else "not logged in")
        return "<qel.Client %s@%s:%d %s>" % (self.user, self.host, self.port, state)

    # --- login and logout ----------------------------------------------------

    def __enter__(self) -> "Client":
        self.login()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _login_document(self) -> str:
        doc: Dict[str, Any] = {
            "UserName": self.user,
            "Password": self._password,
            "MainServerIP": self.host,
            "MainServerPort": self.port,
            "Is_Ssl": bool(self.tls),
            "QuerySSL": bool(self.query_tls),
            "BackServer": [{"IP": h, "Port": p} for h, p in self.backups],
        }
        if self.ca_file is not None:
            doc["CertFolder"] = self.ca_file
            doc["QueryCert"] = self.ca_file
        if self.query_address:
            doc["QueryAddress"] = self.query_address
        if self.threads is not None:
            doc["Thread_Count"] = int(self.threads)
        return json.dumps(doc)

    def login(self) -> None:
        """Logs in to the discovery service and the datafeed nodes; returns
        when the session is up. Raises :class:`LoginError` with the library's
        code and the server's reason when the login is refused or fails, and
        with ``timed_out`` true when it has not finished within
        ``login_timeout`` seconds (the attempt is then stopped).

        Raises :class:`Error` when another client of this process is logged in."""
        global _active
        if self._closed:
            raise Error("this client was closed; make a new one", ErrorCode.INVALID_CLIENT)
        if self._logged_in:
            return
        with _active_lock:
            if _active is not None:
                raise Error("another qel.Client is logged in in this process (%r); close it first" % _active,
                            ErrorCode.LOGIN_DISCOVERY_FAILED_END)
            _active = self
        try:
            self._login()
        except BaseException:
            # A failed login has already ended its session in the module;
            # the callback object goes with it.
            try:
                _m.Notify_Regist(None)
            finally:
                self._release()
            raise

    def _login(self) -> None:
        _log.install()
        _log.set_file_log(self.log_file)
        self._bridge = _Bridge(self)
        _m.Notify_Regist(self._bridge)
        document = self._login_document()
        outcome: Dict[str, Any] = {}
        done = threading.Event()

        def run() -> None:
            try:
                outcome["rc"] = _m._python_login_quiet(document, 0)
            except BaseException as e:  # handed to the waiting thread
                outcome["error"] = e
            finally:
                done.set()

        with _log.capture() as lines:
            self._run_login(run, done, outcome, lines)

    def _run_login(self, run: Callable[[], None], done: threading.Event, outcome: Dict[str, Any],
                   lines: List[Tuple[int, str]]) -> None:
        worker = threading.Thread(target=run, name="qel-login", daemon=True)
        started = time.monotonic()
        worker.start()
        try:
            while not done.wait(_WAIT_SLICE):
                if time.monotonic() - started >= self.login_timeout:
                    break
        except BaseException:  # Ctrl-C while waiting: stop the attempt, then let it through
            self._cut_login(done)
            raise
        if not done.is_set():
            self._cut_login(done)
            rc = outcome.get("rc", ErrorCode.LOGIN_DISCOVERY_FAILED_NEED_RECONNECT)
            reason = self._login_failure_reason(lines)
            raise LoginError("no login to %s:%d within %g s" % (self.host, self.port, self.login_timeout),
                             rc, reason, timed_out=True)
        if "error" in outcome:
            raise outcome["error"]
        rc = outcome["rc"]
        if rc != 0:
            reason = self._login_failure_reason(lines)
            raise LoginError("login to %s:%d failed" % (self.host, self.port), rc, reason)
        self._logged_in = True
        logger.info("logged in to %s:%d as %s", self.host, self.port, self.user)

    def _cut_login(self, done: threading.Event) -> None:
        # python_logout stops a login in progress (its waits end at once); a
        # login that had not yet made its client when the first one came is
        # cut by a later one.
        deadline = time.monotonic() + _LOGIN_CUT_DEADLINE
        while not done.is_set() and time.monotonic() < deadline:
            _m.python_logout()
            done.wait(_WAIT_SLICE)
        _m.python_logout()

    def _login_failure_reason(self, lines: List[Tuple[int, str]]) -> str:
        bridge = self._bridge
        assert bridge is not None
        with bridge.answers_lock:
            responses = list(bridge.discovery_responses)
        # A refused login's answer reaches the script only in the library's
        # line "Receive discovery login response, payload: {...}".
        for _, line in lines:
            _, marker, payload = line.partition(_LOGIN_ANSWER_LINE)
            if marker:
                try:
                    responses.append(json.loads(payload))
                except ValueError:
                    pass
            failures = list(bridge.discovery_failures)
            node_failures = list(bridge.node_failures)
        for doc in reversed(responses):
            if not doc.get("isSuccess"):
                code, message = _error_context(doc)
                if message or code is not None:
                    return "%s (server code %s)" % (message or "refused", code) if code else (message or "refused")
                return "the discovery service refused the login without a reason"
        if bridge.no_discovery_services:
            return "the discovery service offered no datafeed node"
        if node_failures:
            return "datafeed node login failed: " + ", ".join(
                "site type %d at %s" % (st, host or "?") for st, host in node_failures)
        if failures:
            hosts = sorted({h or "?" for h in failures})
            return "discovery service not reachable or not answering: " + ", ".join(hosts)
        return "no answer from the discovery service at %s:%d" % (self.host, self.port)

    def close(self) -> None:
        """Logs out, stops every library thread and ends the record iterators.

        Always finishes, and may be called more than once. Called from inside
        a callback (a library thread) the logout cannot run there; it then
        happens at interpreter exit."""
        if self._closed:
            return
        self._closed = True
        try:
            if self._logged_in or self._bridge is not None:
                _m.python_logout()
                logger.info("logged out from %s:%d", self.host, self.port)
        finally:
            self._logged_in = False
            try:
                _m.Notify_Regist(None)
            finally:
                self._release()
                self._wake_readers()

    def _release(self) -> None:
        global _active
        with _active_lock:
            if _active is self:
                _active = None

    @property
    def logged_in(self) -> bool:
        """True between a successful :meth:`login` and :meth:`close`."""
        return self._logged_in

    # --- subscriptions -------------------------------------------------------

    def _require_login(self) -> None:
        if not self._logged_in:
            raise Error("not logged in", ErrorCode.INVALID_CLIENT)

    def _subscription_call(self, what: str, action: int, types: Sequence[int],
                           securities: Optional[Sequence[str]]) -> None:
        self._require_login()
        bridge = self._bridge
        assert bridge is not None
        with bridge.answers_lock:
            seen = len(bridge.subscribe_responses)
        with _log.capture() as lines:
            if securities:
                doc = json.dumps({"SubType": action, "QUORSecurityIDs": [
                    {"QelDataType": int(t), "QUORSecurityID": [str(s) for s in securities]} for t in types]})
                rc = _m.python_subscribeBySecurityId(doc, 0)
            else:
                doc = json.dumps({"SubType": action, "QelDataTypes": [int(t) for t in types]})
                rc = _m.python_subscribeByDataType(doc, 0)
        if rc == 0:
            return
        with bridge.answers_lock:
            answers = bridge.subscribe_responses[seen:]
        # A refusal's answer reaches the script only in the library's line
        # "Datafeed subscribe rsp: {...}".
        errors = []
        for level, line in lines:
            _, marker, payload = line.partition(_SUBSCRIBE_ANSWER_LINE)
            if marker:
                try:
                    answers.append(json.loads(payload))
                except ValueError:
                    pass
            elif level >= 3:
                errors.append(line)
        reason = None
        for answer in reversed(answers):
            if not answer.get("isSuccess"):
                code, message = _error_context(answer)
                reason = message or ("refused (server code %s)" % code if code else "refused without a reason")
                break
        if reason is None:
            reason = errors[-1] if errors else "no answer from the datafeed node"
        raise SubscribeError("%s refused" % what, rc, reason)

    def subscribe(self, types: Sequence[int], securities: Optional[Sequence[str]] = None, *,
                  replace: bool = False) -> None:
        """Subscribes to the data types ``types`` (ints, e.g. 3 stock snapshots,
        9 trades), for every security, or only for ``securities`` (security
        ids such as ``"600000.SH"``). Adds to what is subscribed already;
        ``replace=True`` replaces it. The library renews the subscription
        after every reconnect. Raises :class:`SubscribeError` when a node
        refuses (``reason`` has its text)."""
        if not types:
            raise ValueError("subscribe needs at least one data type")
        self._subscription_call("subscription", _REPLACE if replace else _ADD, types, securities)

    def unsubscribe(self, types: Optional[Sequence[int]] = None,
                    securities: Optional[Sequence[str]] = None) -> None:
        """Removes data types (for every security, or for ``securities``);
        with no argument cancels every subscription. Raises
        :class:`SubscribeError` on refusal."""
        if not types:
            if securities:
                raise ValueError("unsubscribe by security needs the data types")
            self._subscription_call("unsubscription", _CANCEL, [], None)
            return
        self._subscription_call("unsubscription", _REMOVE, types, securities)

    # --- records ---------------------------------------------------------------

    def _deliver(self, text: str, received: float, site_type: int) -> None:
        # Library callback thread, interpreter lock held.
        callback = self.on_record
        if callback is not None:
            callback(Record(text, received, self.exchange_tz, site_type))
            with self._queue_lock:
                self._received += 1
                self._delivered += 1
            return
        with self._queue_lock:
            queue = self._queue
            if len(queue) >= self.queue_size:
                queue.popleft()
                self._dropped += 1
                self._burst_drops += 1
            queue.append((text, received, site_type))
            self._received += 1
            wake = self._waiting
            waiters = self._async_waiters
            if waiters:
                self._async_waiters = []
        if wake:
            self._wakeup.set()
        if waiters:
            for loop, future in waiters:
                try:
                    loop.call_soon_threadsafe(_resolve, future)
                except RuntimeError:  # that loop is closed
                    pass

    def _take(self) -> Optional[Tuple[str, float, int]]:
        # The reading thread; None when the queue is empty (the reader has caught up).
        warn_drops = 0
        with self._queue_lock:
            if not self._queue:
                self._burst_drops = 0
                self._burst_warned = False
                return None
            item = self._queue.popleft()
            self._delivered += 1
            if self._burst_drops and not self._burst_warned:
                self._burst_warned = True
                self._bursts += 1
                warn_drops = self._burst_drops
            if not self._queue:  # caught up: the burst, if any, is over
                self._burst_drops = 0
                self._burst_warned = False
        if warn_drops:
            warnings.warn(SlowConsumerWarning(
                "qel: the record reader fell behind: %d record(s) dropped so far in this burst "
                "(queue_size=%d; client.stats() counts every drop)" % (warn_drops, self.queue_size)),
                stacklevel=3)
        return item

    def _wake_readers(self) -> None:
        self._wakeup.set()
        with self._queue_lock:
            waiters, self._async_waiters = self._async_waiters, []
        for loop, future in waiters:
            try:
                loop.call_soon_threadsafe(_resolve, future)
            except RuntimeError:
                pass

    def records(self, timeout: Optional[float] = None) -> Iterator[Record]:
        """Iterates over the records as they arrive (see the class for the
        queue and its overflow policy). Ends when no record arrived for
        ``timeout`` seconds (never, when None) or when the client is closed;
        Ctrl-C interrupts the wait at once."""
        if self.on_record is not None:
            raise Error("records are delivered to on_record; records() has none", ErrorCode.INVALID_CLIENT)
        tz = self.exchange_tz
        take = self._take
        while True:
            item = take()
            if item is not None:
                yield Record(item[0], item[1], tz, item[2])
                continue
            if self._closed:
                return
            deadline = None if timeout is None else time.monotonic() + timeout
            while item is None:
                with self._queue_lock:
                    self._waiting = True
                    self._wakeup.clear()
                item = take()
                if item is not None:
                    break
                if self._closed:
                    with self._queue_lock:
                        self._waiting = False
                    return
                if deadline is None:
                    slice_ = _WAIT_SLICE
                else:
                    slice_ = min(_WAIT_SLICE, deadline - time.monotonic())
                    if slice_ <= 0:
                        with self._queue_lock:
                            self._waiting = False
                        return
                self._wakeup.wait(slice_)
            with self._queue_lock:
                self._waiting = False
            yield Record(item[0], item[1], tz, item[2])

    async def arecords(self, timeout: Optional[float] = None) -> AsyncIterator[Record]:
        """The async form of :meth:`records`, for asyncio: ``async for record in
        client.arecords(): ...``. Same queue, overflow policy and end."""
        if self.on_record is not None:
            raise Error("records are delivered to on_record; arecords() has none", ErrorCode.INVALID_CLIENT)
        loop = asyncio.get_running_loop()
        tz = self.exchange_tz
        while True:
            item = self._take()
            if item is not None:
                yield Record(item[0], item[1], tz, item[2])
                continue
            if self._closed:
                return
            future: "asyncio.Future[None]" = loop.create_future()
            with self._queue_lock:
                self._async_waiters.append((loop, future))
            item = self._take()
            if item is not None:
                yield Record(item[0], item[1], tz, item[2])
                continue
            try:
                await asyncio.wait_for(future, timeout)
            except asyncio.TimeoutError:
                return

    def stats(self) -> Dict[str, Any]:
        """The package's counters: ``received`` (records the library handed
        over), ``delivered`` (taken by the reader or passed to on_record),
        ``dropped`` (oldest records dropped from a full queue), ``queued``,
        ``queue_size``, ``slow_consumer_bursts`` (bursts of drops reported),
        ``disconnects``, ``resumes`` and ``last_outage`` (seconds, or None);
        and ``sites``, the library's own statistics per site type (a dict
        keyed by site type: frames, bytes and records received, records
        delivered, decode failures, sequence gaps, queue depth, reconnects,
        delay percentiles; see ``python_get_client_stats``), empty when not
        logged in."""
        with self._queue_lock:
            out: Dict[str, Any] = {
                "received": self._received,
                "delivered": self._delivered,
                "dropped": self._dropped,
                "queued": len(self._queue),
                "queue_size": self.queue_size,
                "slow_consumer_bursts": self._bursts,
            }
        with self._state_lock:
            out["disconnects"] = self._disconnects
            out["resumes"] = self._resumes
            out["last_outage"] = self._last_outage
        out["sites"] = _m.python_get_client_stats()
        return out

    # --- connection events ---------------------------------------------------

    def _emit(self, state: State, site_type: int, detail: Dict[str, Any]) -> None:
        # Library thread; _state_lock not held.
        event = StateEvent(state, site_type, detail, _dt.datetime.now(_dt.timezone.utc))
        with self._events_cond:
            self._events.append(event)
            self._events_cond.notify_all()
        logger.log(logging.WARNING if state == State.DISCONNECTED else logging.INFO,
                   "site type %d %s %s", site_type, state.value,
                   ", ".join("%s=%s" % kv for kv in sorted(detail.items())))
        callback = self.on_state
        if callback is not None:
            callback(state, site_type, detail)

    def _node_up(self, site_type: int, host: Optional[str]) -> None:
        with self._state_lock:
            down_since = self._down_since.pop(site_type, None)
            first = site_type not in self._sites
            self._sites[site_type] = State.RESUMED if down_since is not None else State.CONNECTED
            if down_since is not None:
                outage = time.monotonic() - down_since
                self._resumes += 1
                self._last_outage = outage
        if down_since is not None:
            self._emit(State.RESUMED, site_type, {"host": host, "outage": outage})
        elif first:
            self._emit(State.CONNECTED, site_type, {"host": host})

    def _node_down(self, site_type: int, host: Optional[str]) -> None:
        if self._closed:
            return  # our own logout
        with self._state_lock:
            if site_type in self._down_since:
                return  # already reported
            self._down_since[site_type] = time.monotonic()
            self._sites[site_type] = State.DISCONNECTED
            self._disconnects += 1
        self._emit(State.DISCONNECTED, site_type, {"host": host})
        self._emit(State.RECONNECTING, site_type, {"host": host})

    def _node_failed(self, site_type: int, host: Optional[str]) -> None:
        if self._closed:
            return
        with self._state_lock:
            reconnecting = site_type in self._down_since
        if reconnecting:
            self._emit(State.RECONNECTING, site_type, {"host": host, "failed": True})

    def events(self, timeout: Optional[float] = None) -> Iterator[StateEvent]:
        """Iterates over connection events (the last 1000 are kept until read).
        Ends when none came for ``timeout`` seconds (never, when None) or
        when the client is closed."""
        while True:
            deadline = None if timeout is None else time.monotonic() + timeout
            with self._events_cond:
                while not self._events:
                    if self._closed:
                        return
                    wait = _WAIT_SLICE if deadline is None else min(_WAIT_SLICE, deadline - time.monotonic())
                    if wait <= 0:
                        return
                    self._events_cond.wait(wait)
                event = self._events.popleft()
            yield event

    def site_states(self) -> Dict[int, State]:
        """The last state of each site type seen."""
        with self._state_lock:
            return dict(self._sites)

    # --- queries ---------------------------------------------------------------

    def query(self, kind: Union[str, int], *, security_ids: Optional[Sequence[str]] = None,
              marketdata_types: Optional[Sequence[Tuple[int, int]]] = None,
              **params: Any) -> List[Dict[str, Any]]:
        """Runs a financial-information query and returns its rows, each a
        dict of the row's fields.

        kind: a name of :data:`qel.QUERY_KINDS` (``"base_information"``,
        ``"status"``, ...) or the query's DataType number. security_ids: the
        securities asked about. marketdata_types: ``(id_source, security_type)``
        pairs (e.g. ``(101, 2)``: XSHG stocks). Further keyword arguments are
        passed as the query's text parameters.

        Raises :class:`QueryError` with the service's code and message when it
        answers with an error, or with the library's code when no query
        client could be made or logged in. Needs a login (which gives the
        query service's address and the credentials)."""
        self._require_login()
        if isinstance(kind, str):
            if kind not in QUERY_KINDS:
                raise ValueError("unknown query kind %r; one of %s" % (kind, ", ".join(sorted(QUERY_KINDS))))
            data_type = QUERY_KINDS[kind]
        else:
            data_type = int(kind)
        doc: Dict[str, Any] = {"DataType": data_type}
        if security_ids is not None:
            doc["QUORSecurityIDs"] = [str(s) for s in security_ids]
        if marketdata_types is not None:
            doc["MarketdataTypes"] = [{"ESecurityIDSource": int(src), "ESecurityType": int(typ)}
                                      for src, typ in marketdata_types]
        if params:
            doc["Params"] = {str(k): str(v) for k, v in params.items()}
        pointer = _m.python_request_fin_info_query_sync(json.dumps(doc), 0)
        answers = _read_query_result(pointer)
        rows = []
        for answer in answers:
            if not answer.get("isSuccess"):
                code, message = _error_context(answer)
                if code is not None or message:
                    raise QueryError("query %s refused" % kind, code if code is not None else ErrorCode.UNKNOWN_ERROR,
                                     message)
            rows.append(_answer_fields(answer))
        return rows


def _resolve(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


def _answer_fields(answer: Dict[str, Any]) -> Dict[str, Any]:
    # A row's text map arrives as a list of key/value entries.
    entries = (answer.get("resultData") or {}).get("fields") or []
    return {e.get("key"): e.get("value") for e in entries}


def _read_query_result(pointer: Any) -> List[Dict[str, Any]]:
    """The answers of a synchronous query, from the module's result buffer:
    a 10-character header (the total length, or 9999999999 too large, or
    9999999998 failed followed by an 8-character code, an 8-character
    length and the message), then a JSON array of JSON texts."""
    if pointer is None:
        raise QueryError("no query client could be made or logged in (query address, credentials, CA)",
                         ErrorCode.INVALID_CLIENT)
    header = _m.cdata(pointer, 10)
    if header == "9999999999":
        raise QueryError("the query result is larger than the module's result buffer", ErrorCode.OUT_OF_MEMORY)
    if header == "9999999998":
        head = _m.cdata(pointer, 26)
        code_text, length_text = head[10:18].strip("\0 "), head[18:26].strip("\0 ")
        if not code_text:
            raise QueryError("the query failed without a reason", ErrorCode.UNKNOWN_ERROR)
        length = int(length_text or 0)
        message = _m.cdata(pointer, 26 + length)[26:]
        raise QueryError("the query failed", int(code_text), message or None)
    total = int(header)
    return [json.loads(text) for text in json.loads(_m.cdata(pointer, total)[10:])]


def active_client() -> Optional[Client]:
    """The client logged in in this process, if any."""
    with _active_lock:
        return _active


def _close_at_exit() -> None:
    # Before the module's own exit handler (registered earlier, so run later):
    # the client logs out while the logger still works, then the sink stops.
    client = active_client()
    if client is not None:
        try:
            client.close()
        except Exception:
            pass
    _log.uninstall()
