"""The qel package against the simulator: the client as a context manager,
login and subscription errors with their reasons, records as objects, the
bounded record queue under a burst, Ctrl-C while iterating, a reconnect seen
as disconnected -> resumed, queries, and the library's log lines in the
`qel` logger."""

import asyncio
import datetime as dt
import logging
import os
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings
from decimal import Decimal

import pytest

import sim_support
from sim_support import PASSWORD, USER, wait_until

import qel

STOCK, TRADE = 3, 9
SECURITIES = {"600000.SH", "000001.SZ"}


def client_for(sim, **kw):
    kw.setdefault("ca_file", sim.ca)
    kw.setdefault("threads", 2)
    kw.setdefault("login_timeout", 30.0)
    if sim.query_port:
        kw.setdefault("query_address", "127.0.0.1:%d" % sim.query_port)
    return qel.Client("127.0.0.1", sim.discovery_port, kw.pop("user", USER), kw.pop("password", PASSWORD), **kw)


@pytest.fixture(autouse=True)
def no_client_left():
    yield
    left = qel.active_client()
    if left is not None:
        left.close()
        pytest.fail("a test left %r logged in" % left)


@pytest.fixture
def in_tmp_dir(monkeypatch):
    with tempfile.TemporaryDirectory(prefix="qel-pkg-cwd-") as folder:
        monkeypatch.chdir(folder)
        yield folder


def take(iterator, n):
    out = []
    for record in iterator:
        out.append(record)
        if len(out) == n:
            break
    return out


# --- context manager, records ------------------------------------------------------


class Boom(Exception):
    pass


@pytest.mark.parametrize("body_raises", [False, True], ids=["body-returns", "body-raises"])
def test_context_manager_logs_in_and_always_logs_out(sim, body_raises, in_tmp_dir):
    seen = []
    with pytest.raises(Boom) if body_raises else _nothing():
        with client_for(sim) as client:
            assert client.logged_in and qel.active_client() is client
            client.subscribe(types=[STOCK])
            seen = take(client.records(timeout=20), 50)
            if body_raises:
                raise Boom()
    assert not client.logged_in
    assert qel.active_client() is None
    assert len(seen) == 50
    # The session is really gone: the module accepts a new login at once.
    with client_for(sim) as again:
        assert again.logged_in
    # No log file unless asked for.
    assert [f for f in os.listdir(in_tmp_dir) if f.endswith(".log")] == []


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_records_are_typed_objects(sim):
    with client_for(sim) as client:
        client.subscribe(types=[STOCK])
        before = dt.datetime.now(dt.timezone.utc)
        records = take(client.records(timeout=20), 20)
    assert len(records) == 20
    for r in records:
        assert r.type == "QELStock"
        assert r.channel in (101, 102)
        assert r.security_id in SECURITIES
        # The simulator stamps 2025-09-30 09:30:00.000, exchange time (UTC+8).
        assert r.timestamp == dt.datetime(2025, 9, 30, 1, 30, tzinfo=dt.timezone.utc)
        assert r.timestamp.utcoffset() == dt.timedelta(hours=8)
        assert r.received.tzinfo is not None and r.received >= before - dt.timedelta(seconds=1)
        assert r.multiplier_exponent == 4
        raw = r.fields["PreClosePx"]
        assert r.price("PreClosePx") == Decimal(int(raw)) / Decimal(10000)
        assert isinstance(r.price("PreClosePx"), Decimal)
        with pytest.raises(KeyError):
            r.price("NoSuchPx")


@pytest.mark.parametrize("path", ["iterator", "on_record"])
def test_records_say_which_site_type_delivered_them(sim, path):
    # The simulator serves stocks on site type 1 and trades on site type 2.
    got = []
    kw = {"on_record": got.append} if path == "on_record" else {}
    with client_for(sim, **kw) as client:
        client.subscribe(types=[STOCK, TRADE])
        if path == "on_record":
            assert wait_until(lambda: {r.type for r in list(got)} >= {"QELStock", "QELTrade"}, timeout=20)
        else:
            for record in client.records(timeout=20):
                got.append(record)
                if {r.type for r in got} >= {"QELStock", "QELTrade"}:
                    break
    by_type = {}
    for r in list(got):
        by_type.setdefault(r.type, set()).add(r.site_type)
    assert by_type == {"QELStock": {1}, "QELTrade": {2}}


def test_nothing_reaches_standard_output(sim, capfd):
    with client_for(sim) as client:
        client.subscribe(types=[STOCK])
        assert len(take(client.records(timeout=20), 5)) == 5
        assert client.query("base_information", security_ids=["600000.SH"])
    out, _ = capfd.readouterr()
    assert out == ""


def test_on_record_callable_receives_every_record_without_the_queue(sim):
    got = []
    with client_for(sim, on_record=got.append) as client:
        client.subscribe(types=[TRADE])
        assert wait_until(lambda: len(got) >= 20, timeout=20)
        with pytest.raises(qel.Error):
            next(client.records(timeout=0.1))
        stats = client.stats()
    assert all(r.type == "QELTrade" for r in got[:20])
    assert stats["dropped"] == 0 and stats["queued"] == 0 and stats["delivered"] >= 20
    # The library's own figures ride along, per site type: trades come on site type 2.
    assert stats["sites"][2]["records_decoded"] >= 20 and stats["sites"][2]["connection_state"] == 2
    assert client.stats()["sites"] == {}  # closed: no client


def test_async_iterator(sim):
    async def main(client):
        out = []
        async for record in client.arecords(timeout=20):
            out.append(record)
            if len(out) == 30:
                break
        return out

    with client_for(sim) as client:
        client.subscribe(types=[STOCK, TRADE])
        records = asyncio.run(main(client))
    assert len(records) == 30 and {r.type for r in records} <= {"QELStock", "QELTrade"}


# --- errors --------------------------------------------------------------------


def closed_port():
    """A port on 127.0.0.1 nothing listens on (bound, then released)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize("case", ["wrong-password", "unreachable-port"])
def test_login_errors_carry_code_and_reason(sim, case):
    if case == "wrong-password":
        client = client_for(sim, password="not-" + PASSWORD)
    else:
        client = qel.Client("127.0.0.1", closed_port(), USER, PASSWORD, ca_file=sim.ca, login_timeout=2.0)
    with pytest.raises(qel.LoginError) as raised:
        client.login()
    err = raised.value
    assert isinstance(err, qel.Error)
    assert isinstance(err.code, qel.ErrorCode) and err.code != qel.ErrorCode.OK
    if case == "wrong-password":
        assert not err.timed_out
        assert err.code == qel.ErrorCode.LOGIN_DISCOVERY_FAILED_END
        assert "invalid user name or password" in err.reason
    else:
        # The library retries for longer than login_timeout: the package
        # stopped the attempt at its deadline.
        assert err.timed_out
        assert "127.0.0.1:%d" % client.port in str(err)
    assert "not-" + PASSWORD not in str(err) and PASSWORD not in (err.reason or "")
    assert not client.logged_in and qel.active_client() is None
    # The failed attempt left nothing behind: a good login works at once.
    with client_for(sim) as good:
        assert good.logged_in


def test_subscription_refused_raises_with_the_nodes_reason():
    with tempfile.TemporaryDirectory(prefix="qel-py-refuse-") as folder:
        with sim_support.FeedSim(folder, faults={"refuse_subscribe": True}, query=False) as refusing:
            with client_for(refusing) as client:
                with pytest.raises(qel.SubscribeError) as raised:
                    client.subscribe(types=[STOCK])
    err = raised.value
    assert err.code == qel.ErrorCode.SUBSCRIBE_RESPONSE_REJECT
    assert err.reason and "no refusal text" not in err.reason


def test_second_client_is_refused_while_one_is_logged_in(sim):
    with client_for(sim):
        with pytest.raises(qel.Error, match="another qel.Client"):
            client_for(sim).login()


# --- the bounded queue under a burst -------------------------------------------


def test_burst_larger_than_the_queue_drops_oldest_counted_and_warns_once_per_burst(sim):
    queue_size = 64
    with client_for(sim, queue_size=queue_size) as client:
        client.subscribe(types=[STOCK, TRADE])
        for burst in (1, 2):
            # Not reading: the queue fills, and stays bounded.
            peak = 0
            dropped_before = client.stats()["dropped"]
            deadline = time.monotonic() + 20
            while True:
                stats = client.stats()
                peak = max(peak, stats["queued"])
                if stats["dropped"] >= dropped_before + 500 or time.monotonic() > deadline:
                    break
                time.sleep(0.01)
            assert 0 < peak <= queue_size
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                # Read until caught up (the queue found empty ends the burst).
                got = 0
                for _ in client.records(timeout=0.5):
                    got += 1
                    if client.stats()["queued"] == 0:
                        break
            slow = [w for w in caught if issubclass(w.category, qel.SlowConsumerWarning)]
            assert len(slow) == 1, [str(w.message) for w in caught]
            assert "dropped" in str(slow[0].message)
            assert got >= 1
            stats = client.stats()
            assert stats["slow_consumer_bursts"] == burst
        stats = client.stats()
        assert stats["received"] == stats["delivered"] + stats["dropped"] + stats["queued"]
        assert stats["queued"] <= queue_size
    # close() returned: no deadlock with records still arriving.


# --- Ctrl-C while iterating ------------------------------------------------------

CTRL_C_SCRIPT = textwrap.dedent("""
    import sys, qel
    host, port, ca, subscribe = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
    client = qel.Client(host, port, "demo", "demo123", ca_file=ca, threads=2)
    try:
        with client:
            if subscribe:
                client.subscribe(types=[3, 9])
            print("iterating", flush=True)
            for record in client.records():
                pass
    except KeyboardInterrupt:
        print("interrupted logged_in=%s active=%s" % (client.logged_in, qel.active_client()), flush=True)
        sys.exit(3)
""")


@pytest.mark.parametrize("subscribe", [True, False], ids=["records-flowing", "waiting-for-records"])
def test_ctrl_c_while_iterating_ends_the_loop_and_logs_out(sim, subscribe):
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C_SCRIPT, "127.0.0.1", str(sim.discovery_port), sim.ca,
                             "1" if subscribe else "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = ""
        deadline = time.monotonic() + 60
        while "iterating" not in line and time.monotonic() < deadline and proc.poll() is None:
            line = proc.stdout.readline()
        assert "iterating" in line, proc.stderr.read() if proc.poll() is not None else "no start"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 3, err
    assert "interrupted logged_in=False active=None" in out, (out, err)


# --- reconnect ---------------------------------------------------------------------


def test_reconnect_is_seen_as_disconnected_then_resumed():
    events = []
    # The simulator drops site type 2's connections once, 5 s after its start
    # (after the login and subscription below).
    schedule = [{"at_ms": 5000, "action": "close_connections", "site_type": 2}]
    with tempfile.TemporaryDirectory(prefix="qel-py-reconnect-") as folder:
        with sim_support.FeedSim(folder, schedule=schedule, query=False) as flaky:
            with client_for(flaky, on_state=lambda *e: events.append(e)) as client:
                client.subscribe(types=[STOCK, TRADE])
                assert wait_until(lambda: any(s == qel.State.RESUMED for s, _, _ in events), timeout=60), events
                resumed_at = time.time()
                # The library resubscribed: trades flow again after the resume.
                late_trades = []
                deadline = time.monotonic() + 30
                for r in client.records(timeout=10):
                    if r.type == "QELTrade" and r.received_ts > resumed_at:
                        late_trades.append(r)
                        break
                    if time.monotonic() > deadline:
                        break
                stream = list(client.events(timeout=0.1))
                stats = client.stats()
    site2 = [(s, d) for s, st, d in events if st == 2]
    states = [s for s, _ in site2]
    first_down = states.index(qel.State.DISCONNECTED)
    assert states[first_down + 1] == qel.State.RECONNECTING
    resumed = states.index(qel.State.RESUMED, first_down)
    assert resumed > first_down
    assert site2[resumed][1]["outage"] > 0
    assert all(st == 2 for s, st, _ in events if s != qel.State.CONNECTED), "site type 1 never dropped"
    assert stats["disconnects"] >= 1 and stats["resumes"] >= 1 and stats["last_outage"] > 0
    assert [e.state for e in stream][:len(events)] == [s for s, _, _ in events][:len(stream)]
    assert late_trades


# --- queries ---------------------------------------------------------------------


@pytest.mark.parametrize("kind, params, ids", [
    ("base_information", {"security_ids": ["600000.SH", "000001.SZ"]}, {"600000.SH", "000001.SZ"}),
    (1011, {"security_ids": ["600036.SH"]}, {"600036.SH"}),
    ("base_information", {"security_ids": []}, set()),
], ids=["by-name", "by-number", "empty-list-matches-nothing"])
def test_query_returns_rows(sim, kind, params, ids):
    with client_for(sim, query_tls=True) as client:
        rows = client.query(kind, **params)
    assert all(isinstance(r, dict) and r for r in rows)
    assert {r.get("SecurityID") for r in rows} == ids and len(rows) == len(ids)


@pytest.mark.parametrize("kind", ["subscribe_answer", 9999])
def test_query_errors_raise_query_error_with_the_services_code_and_reason(sim, kind):
    with client_for(sim, query_tls=True) as client:
        with pytest.raises(qel.QueryError) as raised:
            client.query(kind, security_ids=["600000.SH"])
    assert int(raised.value.code) == 1001
    assert "unknown query data type" in raised.value.reason


def test_query_needs_a_login(sim):
    with pytest.raises(qel.Error, match="not logged in"):
        client_for(sim).query("status")


# --- logging -------------------------------------------------------------------------


def test_library_lines_reach_the_qel_logger(sim, caplog):
    caplog.set_level(logging.DEBUG, logger="qel")
    with client_for(sim) as client:
        client.subscribe(types=[STOCK])
    lines = [r for r in caplog.records if r.name == "qel"]
    messages = [r.getMessage() for r in lines]
    assert any("login" in m.lower() for m in messages), messages[:20]
    assert any(r.levelno == logging.INFO for r in lines)
    assert not any(PASSWORD in m for m in messages)


def test_help_reads_like_documentation():
    for name in qel.__all__:
        obj = getattr(qel, name)
        if callable(obj) or isinstance(obj, type):
            assert obj.__doc__ and obj.__doc__.strip(), name
    for name in ("login", "close", "subscribe", "unsubscribe", "records", "arecords", "query", "stats", "events"):
        assert getattr(qel.Client, name).__doc__, name


# --- unsubscribe, times, data frames ----------------------------------------------------


def test_unsubscribe_removes_a_type_then_everything(sim):
    with client_for(sim) as client:
        client.subscribe(types=[STOCK, TRADE])
        seen = set()
        deadline = time.monotonic() + 20
        for r in client.records(timeout=20):
            seen.add(r.type)
            if len(seen) == 2 or time.monotonic() > deadline:
                break
        assert seen == {"QELStock", "QELTrade"}
        client.unsubscribe(types=[TRADE])
        settled = time.time() + 1.0  # records already inside the client may still come
        late = []
        for r in client.records(timeout=5):
            if r.received_ts > settled:
                late.append(r)
                if len(late) == 100:
                    break
        assert late and {r.type for r in late} == {"QELStock"}
        client.unsubscribe()
        settled = time.time() + 1.0
        after_cancel = [r for r in client.records(timeout=2) if r.received_ts > settled]
    assert after_cancel == []


@pytest.mark.parametrize("md_date, md_time, expected", [
    (20250930, 93000000, dt.datetime(2025, 9, 30, 9, 30, tzinfo=qel.EXCHANGE_TZ)),
    (20251231, 235959999, dt.datetime(2025, 12, 31, 23, 59, 59, 999000, tzinfo=qel.EXCHANGE_TZ)),
    (20250101, 0, dt.datetime(2025, 1, 1, tzinfo=qel.EXCHANGE_TZ)),
    (0, 93000000, None),          # no date
    (20251301, 93000000, None),   # no 13th month
    (20250930, 250000000, None),  # no 25th hour
])
def test_md_datetime(md_date, md_time, expected):
    assert qel.md_datetime(md_date, md_time) == expected


def test_to_dataframe_has_a_row_per_record():
    pandas = pytest.importorskip("pandas")
    text = ('{"QELMessageChannel": 101, "QELStock": {"MDDate": 20250930, "MDTime": 93000000, '
            '"QELSecurityID": "600000.SH", "PreClosePx": 71200, "DataMultiplePowerOf10": 4}}')
    frame = qel.to_dataframe([qel.Record(text, 0.0, site_type=1), qel.Record(text, 1.0)])
    assert isinstance(frame, pandas.DataFrame) and len(frame) == 2
    assert frame["site_type"].iloc[0] == 1 and pandas.isna(frame["site_type"].iloc[1])
    assert list(frame["security_id"]) == ["600000.SH"] * 2 and list(frame["PreClosePx"]) == [71200] * 2
