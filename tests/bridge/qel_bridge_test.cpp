// qel-bridge run as a child process between the feed simulator and a real
// nats-server on 127.0.0.1 (JetStream in a folder of the test). What the
// library received is known independently of the bridge: the bridge records
// every market-data frame with the library's capture (--record), and the
// test decodes that file. Checked: every record arrives on its subject with
// its record type header and the very bytes the library delivered (or its
// pb2json text with --json); a JetStream consumer that starts after the run
// replays them all; a NATS server stopped and restarted mid-stream leaves the
// bridge running, and its totals account for every record: published plus
// reported as not published equals delivered, and the stream holds every
// record reported published.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "feed_sim.h"
#include "read_capture.h"
#include "support/child_process.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "swig/json2pb.h"

namespace sim = qel::sim;
namespace model = com::quor::qel::model;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kRunBound(120);  // any bridge run ends well within this

// One NATS message as a consumer sees it.
struct Received {
  std::string subject;
  std::string record_type;  // Qel-Record-Type header
  std::string payload;
  bool operator<(const Received& o) const {
    return std::tie(subject, record_type, payload) < std::tie(o.subject, o.record_type, o.payload);
  }
  bool operator==(const Received& o) const {
    return subject == o.subject && record_type == o.record_type && payload == o.payload;
  }
};

Received FromMsg(natsMsg* msg) {
  Received r;
  r.subject = natsMsg_GetSubject(msg);
  const char* type = nullptr;
  if (natsMsgHeader_Get(msg, "Qel-Record-Type", &type) == NATS_OK && type != nullptr) r.record_type = type;
  r.payload.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  return r;
}

// The test's own NATS connection with a subscription to qel.> that keeps
// every message. nats.c's delivery thread calls OnMsg; the test thread reads.
class LiveSubscriber {
 public:
  bool Start(const std::string& url) {
    if (natsConnection_ConnectTo(&m_conn, url.c_str()) != NATS_OK) return false;
    if (natsConnection_Subscribe(&m_sub, m_conn, "qel.>", &LiveSubscriber::OnMsg, this) != NATS_OK) return false;
    natsSubscription_SetPendingLimits(m_sub, -1, -1);
    return natsConnection_Flush(m_conn) == NATS_OK;
  }
  ~LiveSubscriber() {
    natsSubscription_Destroy(m_sub);
    natsConnection_Destroy(m_conn);
  }
  int64_t Count() const { return m_count.load(); }
  // Waits (bounded) until n messages arrived; returns them.
  std::vector<Received> WaitFor(size_t n, std::chrono::seconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    while (static_cast<size_t>(m_count.load()) < n && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> lock(m_received_mutex);
    return m_received;
  }

 private:
  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<LiveSubscriber*>(closure);
    {
      std::lock_guard<std::mutex> lock(self->m_received_mutex);
      self->m_received.push_back(FromMsg(msg));
    }
    self->m_count.fetch_add(1);
    natsMsg_Destroy(msg);
  }

  natsConnection* m_conn = nullptr;
  natsSubscription* m_sub = nullptr;
  std::mutex m_received_mutex;  // guards m_received
  std::vector<Received> m_received;
  std::atomic<int64_t> m_count{0};
};

// A consumer that starts after the run: reads the whole stream from its
// first record (bounded: stops after `bound` without a new message).
std::vector<Received> ReplayStream(const std::string& url, const std::string& stream, size_t at_most) {
  std::vector<Received> out;
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = stream.c_str();
  options.Config.DeliverPolicy = js_DeliverAll;
  options.Config.AckPolicy = js_AckNone;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (natsConnection_ConnectTo(&conn, url.c_str()) == NATS_OK && natsConnection_JetStream(&js, conn, nullptr) == NATS_OK &&
      js_SubscribeSync(&sub, js, "qel.>", nullptr, &options, &code) == NATS_OK) {
    natsSubscription_SetPendingLimits(sub, -1, -1);
    while (out.size() < at_most) {
      natsMsg* msg = nullptr;
      if (natsSubscription_NextMsg(&msg, sub, 3000) != NATS_OK) break;  // 3 s of silence: the stream is read
      out.push_back(FromMsg(msg));
      natsMsg_Destroy(msg);
    }
  } else {
    ADD_FAILURE() << "cannot read stream " << stream << " at " << url << " (JetStream error " << code << ")";
  }
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(conn);
  return out;
}

// The totals line the bridge prints at exit, as numbers by name.
std::map<std::string, int64_t> Totals(const std::string& err) {
  std::map<std::string, int64_t> totals;
  const size_t at = err.rfind("qel-bridge: totals ");
  if (at == std::string::npos) return totals;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  static const std::regex kPair("([a-z_]+)=([0-9]+)");
  for (std::sregex_iterator it(line.begin(), line.end(), kPair), end; it != end; ++it) {
    totals[(*it)[1]] = std::stoll((*it)[2]);
  }
  return totals;
}

// Stocks on site type 1 (two ids, LZ4 frames) and trades on site type 2,
// plain TCP, `rate` records/s each, `max_records` per stream.
sim::Scenario TwoStreams(double rate, int64_t max_records) {
  sim::Scenario s;
  s.users = {{"demo", "demo123"}};
  s.nodes = {{1, 100, false, 0}, {2, 100, false, 0}};
  sim::StreamSpec stock;
  stock.site_type = 1;
  stock.data_type = 3;
  stock.record_kind = sim::kQELStock;
  stock.channels = {101, 102};
  stock.security_ids = {"600000.SH", "000001.SZ"};
  stock.rate_per_sec = rate;
  stock.batch = 20;
  stock.lz4 = true;
  stock.max_records = max_records;
  sim::StreamSpec trade = stock;
  trade.site_type = 2;
  trade.data_type = 9;
  trade.record_kind = sim::kQELTrade;
  trade.channels = {201};
  trade.lz4 = false;
  s.streams = {stock, trade};
  s.log = [](const std::string&) {};
  return s;
}

class QelBridgeTest : public testing::Test {
 protected:
  void StartAll(double rate, int64_t max_records) {
    m_nats = std::make_unique<qel_test::NatsServer>(QEL_NATS_SERVER_PATH, m_dir.path() + "/js",
                                                    m_dir.path() + "/nats-server.log");
    ASSERT_TRUE(m_nats->Start()) << qel_test::TempDir::Read(m_dir.path() + "/nats-server.log");
    m_sim = std::make_unique<sim::FeedSimulator>(TwoStreams(rate, max_records));
    ASSERT_TRUE(m_sim->Start()) << m_sim->LastError();
  }

  std::vector<std::string> Args(int64_t count, const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"--port", std::to_string(m_sim->DiscoveryPort()), "--user", "demo",
                                     "--password", "demo123", "--no-tls", "--types", "3,9",
                                     "--count", std::to_string(count), "--nats", m_nats->Url(),
                                     "--record", Capture(), "--report", "1"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string Capture() const { return m_dir.path() + "/bridge.qelcap"; }

  // What the library received, from the capture: subject (written out here
  // for the simulator's ids), record type and the record's bytes (or its
  // pb2json text).
  std::vector<Received> Expected(bool json) const {
    std::vector<Received> expected;
    qel::cli::CaptureSpan span;
    const int code = qel::cli::ReadCaptureRecords(
        Capture(),
        [&](const model::MarketData& data, int site_type) {
          Received r;
          std::string id;
          if (data.has_qelstock()) {
            r.record_type = "QELStock";
            id = data.qelstock().qelsecurityid();
          } else if (data.has_qeltrade()) {
            r.record_type = "QELTrade";
            id = data.qeltrade().qelsecurityid();
          } else {
            ADD_FAILURE() << "unexpected record " << data.ShortDebugString();
          }
          std::replace(id.begin(), id.end(), '.', '_');  // "600000.SH" -> "600000_SH"
          r.subject = "qel." + std::to_string(site_type) + "." + r.record_type + "." + id;
          r.payload = json ? pb2json(data) : data.SerializeAsString();
          expected.push_back(std::move(r));
          return true;
        },
        [](const std::string& line) { ADD_FAILURE() << "capture: " << line; }, &span);
    EXPECT_EQ(code, 0);
    std::sort(expected.begin(), expected.end());
    return expected;
  }

  qel_test::TempDir m_dir;
  std::unique_ptr<qel_test::NatsServer> m_nats;
  std::unique_ptr<sim::FeedSimulator> m_sim;
};

TEST_F(QelBridgeTest, RecordsArriveOnTheirSubjectsAsDeliveredAndALateConsumerReplaysThem) {
  StartAll(2000, 300);
  LiveSubscriber live;
  ASSERT_TRUE(live.Start(m_nats->Url()));
  const qel_test::ChildResult run = qel_test::RunChild(QEL_BRIDGE_PATH, Args(600, {"--stream", "QELT"}), kRunBound);
  ASSERT_FALSE(run.timed_out) << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, int64_t> totals = Totals(run.err);
  EXPECT_EQ(totals["delivered"], 600) << run.err;
  EXPECT_EQ(totals["published"], 600) << run.err;
  EXPECT_EQ(totals["not_published"], 0) << run.err;

  const std::vector<Received> expected = Expected(false);
  ASSERT_EQ(expected.size(), 600u);
  // Both stock ids and the trade stream, each on its own subject.
  std::set<std::string> subjects;
  for (const Received& r : expected) subjects.insert(r.subject);
  EXPECT_EQ(subjects, (std::set<std::string>{"qel.1.QELStock.600000_SH", "qel.1.QELStock.000001_SZ",
                                             "qel.2.QELTrade.600000_SH", "qel.2.QELTrade.000001_SZ"}));

  std::vector<Received> got = live.WaitFor(600, std::chrono::seconds(30));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got.size(), 600u);
  EXPECT_TRUE(got == expected) << "live messages differ from the records the library delivered";

  std::vector<Received> replayed = ReplayStream(m_nats->Url(), "QELT", 10000);
  std::sort(replayed.begin(), replayed.end());
  EXPECT_EQ(replayed.size(), 600u);
  EXPECT_TRUE(replayed == expected) << "the stream's records differ from the records the library delivered";
}

TEST_F(QelBridgeTest, JsonPublishesThePb2jsonTextOfEachRecord) {
  StartAll(2000, 100);
  LiveSubscriber live;
  ASSERT_TRUE(live.Start(m_nats->Url()));
  const qel_test::ChildResult run = qel_test::RunChild(QEL_BRIDGE_PATH, Args(200, {"--json"}), kRunBound);
  ASSERT_FALSE(run.timed_out) << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Totals(run.err)["published"], 200) << run.err;
  const std::vector<Received> expected = Expected(true);
  ASSERT_EQ(expected.size(), 200u);
  std::vector<Received> got = live.WaitFor(200, std::chrono::seconds(30));
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == expected) << (got.empty() ? std::string("nothing received") : got[0].payload);
}

TEST_F(QelBridgeTest, WithoutTheNatsServerAStreamCannotBeSetUpAndTheBridgeSaysSo) {
  StartAll(2000, 100);
  const std::string url = m_nats->Url();
  m_nats->Stop();
  std::vector<std::string> args = Args(200, {"--stream", "QELT", "--connect-wait", "1"});
  const qel_test::ChildResult run = qel_test::RunChild(QEL_BRIDGE_PATH, args, kRunBound);
  ASSERT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("--stream: no NATS server at " + url), std::string::npos) << run.err;
}

TEST_F(QelBridgeTest, NatsServerRestartMidStreamEveryRecordIsPublishedOrReported) {
  constexpr int64_t kPerStream = 5000;
  StartAll(1000, kPerStream);
  LiveSubscriber live;
  ASSERT_TRUE(live.Start(m_nats->Url()));
  // The server is stopped once records flow, and started again (same port,
  // same store) a little later; the moments only order the steps.
  bool stopped = false;
  bool restarted = false;
  bool restart_ok = false;
  Clock::time_point stopped_at;
  const qel_test::ChildResult run = qel_test::RunChild(
      QEL_BRIDGE_PATH, Args(2 * kPerStream, {"--stream", "QELT", "--drain", "30"}), kRunBound,
      [&](pid_t, const std::string&, std::chrono::milliseconds) {
        if (!stopped && live.Count() >= 1000) {
          m_nats->Stop();
          stopped = true;
          stopped_at = Clock::now();
        } else if (stopped && !restarted && Clock::now() - stopped_at >= std::chrono::milliseconds(1500)) {
          restarted = true;
          restart_ok = m_nats->Start();
        }
      });
  ASSERT_TRUE(stopped) << run.err;
  ASSERT_TRUE(restarted) << run.err;
  ASSERT_TRUE(restart_ok) << qel_test::TempDir::Read(m_dir.path() + "/nats-server.log");
  ASSERT_FALSE(run.timed_out) << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, int64_t> totals = Totals(run.err);
  RecordProperty("totals", run.err.substr(std::min(run.err.size(), run.err.rfind("qel-bridge: totals "))));
  EXPECT_EQ(totals["delivered"], 2 * kPerStream) << run.err;
  EXPECT_EQ(totals["published"] + totals["not_published"], totals["delivered"]) << run.err;
  EXPECT_EQ(totals["queue_full"] + totals["publish_refused"] + totals["ack_failed"] + totals["unconfirmed_at_exit"] +
                totals["left_in_queue"],
            totals["not_published"])
      << run.err;
  EXPECT_GE(totals["nats_disconnects"], 1) << run.err;
  EXPECT_GE(totals["nats_reconnects"], 1) << run.err;
  EXPECT_NE(run.err.find("NATS reconnected to "), std::string::npos) << run.err;
  if (totals["not_published"] > 0) {
    EXPECT_NE(run.err.find("not published: "), std::string::npos) << run.err;
  }

  // The stream holds every record acknowledged, each one a record the library
  // delivered, none twice. It may hold a few more than were acknowledged: a
  // record stored just before the server stopped whose ack was lost with the
  // connection is reported as not published.
  const std::vector<Received> expected = Expected(false);
  ASSERT_EQ(static_cast<int64_t>(expected.size()), 2 * kPerStream);
  std::vector<Received> replayed = ReplayStream(m_nats->Url(), "QELT", 4 * kPerStream);
  std::sort(replayed.begin(), replayed.end());
  EXPECT_GE(static_cast<int64_t>(replayed.size()), totals["published"]);
  EXPECT_LE(static_cast<int64_t>(replayed.size()), totals["delivered"]);
  EXPECT_TRUE(std::includes(expected.begin(), expected.end(), replayed.begin(), replayed.end()))
      << "the stream holds a record the library did not deliver, or one twice";
}

}  // namespace
