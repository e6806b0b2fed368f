"""The client's live statistics as a dict: empty without a client; per site
type while logged in, with counts that agree with what the simulator sent and
the Notify received; never ahead of the callbacks; empty again after logout,
also when asked from a callback while the logout runs."""

import tempfile
import threading
import time

import pytest

import qel_gateway_client as qel
from conftest import RecordingNotify
from sim_support import FeedSim

RECORDS_PER_STREAM = 300
SUBSCRIBE_ALL = '{"SubType": 1, "QelDataTypes": [3, 9]}'


def _ending_streams():
    """Stocks on site type 1 (LZ4 frames) and trades on site type 2, each
    ending after RECORDS_PER_STREAM records, 20 a frame."""
    common = {"security_ids": ["600000.SH", "000001.SZ"], "rate_per_sec": 3000, "batch": 20,
              "max_records": RECORDS_PER_STREAM}
    return [dict(common, site_type=1, data_type=3, record="QELStock", channels=[101], lz4=True),
            dict(common, site_type=2, data_type=9, record="QELTrade", channels=[201], lz4=False)]


@pytest.fixture
def ending_sim():
    with tempfile.TemporaryDirectory(prefix="qel-py-stats-") as folder:
        with FeedSim(folder, streams=_ending_streams(), query=False) as s:
            yield s


def test_no_client_gives_an_empty_dict():
    assert qel.python_get_client_stats() == {}


def test_counts_agree_with_the_stream_and_the_callbacks(ending_sim):
    notify = RecordingNotify()
    qel.Notify_Regist(notify)
    try:
        assert qel.python_login(ending_sim.login_document(), 0) == 0
        assert qel.python_subscribeByDataType(SUBSCRIBE_ALL, 0) == 0
        # A snapshot never counts a record as delivered before its callback
        # ran (the callback count is read after the snapshot), and the
        # counters only grow, up to every record sent.
        total = 2 * RECORDS_PER_STREAM
        seen = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            delivered = sum(s["records_delivered"] for s in qel.python_get_client_stats().values())
            assert delivered <= notify.count("OnMarketData")
            seen.append(delivered)
            if delivered == total:
                break
            time.sleep(0.005)
        assert seen[-1] == total
        assert seen == sorted(seen)
        stats = qel.python_get_client_stats()
        assert sorted(stats) == [1, 2]
        for site_type, s in stats.items():
            assert s["site_type"] == site_type
            assert s["connection_state"] == 2
            assert s["node"] == "127.0.0.1:%d" % ending_sim.node_ports[site_type]
            assert s["records_decoded"] == RECORDS_PER_STREAM
            assert s["records_delivered"] == RECORDS_PER_STREAM
            assert s["frames_received"] == RECORDS_PER_STREAM // 20
            assert s["bytes_received"] > 0
            assert (s["gaps"], s["frames_missing"], s["duplicates_or_backwards"], s["decode_failures"]) == (0, 0, 0, 0)
            assert s["reconnects"] == 0
            assert s["last_frame_unix_ns"] > 0
            assert s["delay_p50_us"] is not None and 0 <= s["delay_p50_us"] <= s["delay_p99_us"]
    finally:
        qel.python_logout()
        qel.Notify_Regist(None)
    assert qel.python_get_client_stats() == {}


def test_asked_from_a_callback_while_logging_out_it_never_blocks(ending_sim):
    # A callback that keeps asking for statistics while the main thread logs
    # out: the logout joins that thread, so a snapshot that waited for the
    # logout would hang it. The asks during the logout give {}.
    answers = []
    started = threading.Event()

    class Asking(RecordingNotify):
        def OnMarketData(self, buf, size):
            started.set()
            answers.append(qel.python_get_client_stats())

    notify = Asking()
    qel.Notify_Regist(notify)
    try:
        assert qel.python_login(ending_sim.login_document(), 0) == 0
        assert qel.python_subscribeByDataType(SUBSCRIBE_ALL, 0) == 0
        assert started.wait(30)
    finally:
        qel.python_logout()  # returns: the callbacks' snapshots did not hold it
        qel.Notify_Regist(None)
    assert answers and all(isinstance(a, dict) for a in answers)
    assert any(sorted(a) == [1, 2] for a in answers)
