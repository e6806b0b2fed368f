// qel-bridge's hop, measured: the feed simulator (in this process) feeds
// qel-bridge (a child process, the real program), which publishes to a real
// nats-server on 127.0.0.1; a subscriber in this process takes every message.
//
// Throughput runs: the simulator sends as fast as the sockets take. Figures:
// the library's own delivery rate inside the bridge (first to last record
// handed over, printed by the bridge), the rate at the NATS subscriber (first
// to last message), and their ratio (target >= 0.5).
// Latency runs: a paced feed (--latency-rate records/s in all); each message
// carries the wall-clock time the library handed the record to the bridge
// (--stamp); the subscriber's receive time minus it is the delay the hop adds
// (p50/p99).
// Each figure is the median, minimum and maximum over --runs runs, with the
// load average at start and end. Not a test: nothing is asserted.
//
// Single-threaded apart from nats.c's delivery thread (the subscriber) and
// the simulator's loops.
#include <nats/nats.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "feed_sim.h"
#include "support/child_process.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace sim = qel::sim;
using Clock = std::chrono::steady_clock;

namespace {

int64_t WallNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Counts the messages on qel.> with their first and last arrival and, when
// stamped, the hop delay of each. nats.c's delivery thread calls OnMsg.
class Subscriber {
 public:
  bool Start(const std::string& url) {
    if (natsConnection_ConnectTo(&m_conn, url.c_str()) != NATS_OK) return false;
    if (natsConnection_Subscribe(&m_sub, m_conn, "qel.>", &Subscriber::OnMsg, this) != NATS_OK) return false;
    natsSubscription_SetPendingLimits(m_sub, -1, -1);
    return natsConnection_Flush(m_conn) == NATS_OK;
  }
  ~Subscriber() {
    natsSubscription_Destroy(m_sub);
    natsConnection_Destroy(m_conn);
  }
  int64_t Count() const { return m_count.load(); }
  double Rate() const {
    const double secs = std::chrono::duration<double>(m_last - m_first).count();
    return m_count.load() > 1 && secs > 0 ? (m_count.load() - 1) / secs : 0;
  }
  std::vector<int64_t> Delays() {
    std::lock_guard<std::mutex> lock(m_delays_mutex);
    return m_delays_ns;
  }

 private:
  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Subscriber*>(closure);
    const int64_t now = WallNs();
    const Clock::time_point t = Clock::now();
    if (self->m_count.load() == 0) self->m_first = t;
    self->m_last = t;
    const char* stamp = nullptr;
    if (natsMsgHeader_Get(msg, "Qel-Handed-Ns", &stamp) == NATS_OK && stamp != nullptr) {
      std::lock_guard<std::mutex> lock(self->m_delays_mutex);
      self->m_delays_ns.push_back(now - std::atoll(stamp));
    }
    self->m_count.fetch_add(1);  // after m_first/m_last: the reader sees them once it sees the count
    natsMsg_Destroy(msg);
  }

  natsConnection* m_conn = nullptr;
  natsSubscription* m_sub = nullptr;
  std::atomic<int64_t> m_count{0};
  Clock::time_point m_first{};  // written by the delivery thread only
  Clock::time_point m_last{};
  std::mutex m_delays_mutex;  // guards m_delays_ns
  std::vector<int64_t> m_delays_ns;
};

sim::Scenario Feed(double rate_per_stream, int64_t per_stream) {
  sim::Scenario s;
  s.users = {{"demo", "demo123"}};
  s.nodes = {{1, 100, false, 0}, {2, 100, false, 0}};
  sim::StreamSpec stock;
  stock.site_type = 1;
  stock.data_type = 3;
  stock.record_kind = sim::kQELStock;
  stock.channels = {101, 102};
  stock.security_ids = {"600000.SH", "000001.SZ", "600519.SH", "300750.SZ"};
  stock.rate_per_sec = rate_per_stream;
  stock.batch = 20;
  stock.lz4 = true;
  stock.max_records = per_stream;
  sim::StreamSpec trade = stock;
  trade.site_type = 2;
  trade.data_type = 9;
  trade.record_kind = sim::kQELTrade;
  trade.channels = {201};
  trade.lz4 = false;
  s.streams = {stock, trade};
  s.pace_max_backlog_ms = 5;
  s.log = [](const std::string&) {};
  return s;
}

struct RunResult {
  bool ok = false;
  double library_rate = 0;
  double nats_rate = 0;
  double p50_us = 0;
  double p99_us = 0;
  int64_t not_published = 0;
};

RunResult OneRun(double rate_per_stream, int64_t per_stream, bool stamp) {
  RunResult result;
  qel_test::TempDir dir;
  qel_test::NatsServer nats(QEL_NATS_SERVER_PATH, dir.path() + "/js", dir.path() + "/nats.log");
  if (!nats.Start()) {
    std::fprintf(stderr, "nats-server did not start\n");
    return result;
  }
  sim::FeedSimulator feed(Feed(rate_per_stream, per_stream));
  if (!feed.Start()) {
    std::fprintf(stderr, "simulator: %s\n", feed.LastError().c_str());
    return result;
  }
  Subscriber sub;
  if (!sub.Start(nats.Url())) return result;
  std::vector<std::string> args = {"--port", std::to_string(feed.DiscoveryPort()), "--user", "demo", "--password",
                                   "demo123", "--no-tls", "--types", "3,9", "--count", std::to_string(2 * per_stream),
                                   "--nats", nats.Url(), "--report", "0", "--queue", "262144"};
  if (stamp) args.push_back("--stamp");
  const qel_test::ChildResult run = qel_test::RunChild(QEL_BRIDGE_PATH, args, std::chrono::seconds(300));
  if (run.timed_out || run.exit_code != 0) {
    std::fprintf(stderr, "qel-bridge failed (%d):\n%s\n", run.exit_code, run.err.c_str());
    return result;
  }
  // The last messages may still be on their way to the subscriber.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (sub.Count() < 2 * per_stream && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::smatch m;
  static const std::regex kDelivery("delivery: [0-9]+ records from the library in [0-9]+ ms \\(([0-9]+) records/s\\)");
  static const std::regex kNotPublished("not_published=([0-9]+)");
  if (std::regex_search(run.err, m, kDelivery)) result.library_rate = std::stod(m[1]);
  if (std::regex_search(run.err, m, kNotPublished)) result.not_published = std::stoll(m[1]);
  result.nats_rate = sub.Rate();
  if (sub.Count() < 2 * per_stream) {
    std::fprintf(stderr, "subscriber got %lld of %lld\n", static_cast<long long>(sub.Count()),
                 static_cast<long long>(2 * per_stream));
  }
  std::vector<int64_t> delays = sub.Delays();
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    result.p50_us = delays[delays.size() / 2] / 1000.0;
    result.p99_us = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)] / 1000.0;
  }
  result.ok = result.library_rate > 0;
  return result;
}

struct Spread {
  double median, min, max;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}
void Row(const char* name, const std::vector<double>& v, const char* unit) {
  const Spread s = Of(v);
  std::printf("%-34s median %12.2f  min %12.2f  max %12.2f %s\n", name, s.median, s.min, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int64_t records = 200000;      // per throughput run, both streams together
  double latency_rate = 5000;    // records/s in all for the latency runs
  double latency_seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--records") records = std::max<int64_t>(1000, std::atoll(argv[i + 1]));
    else if (a == "--latency-rate") latency_rate = std::max(10.0, std::atof(argv[i + 1]));
    else if (a == "--latency-seconds") latency_seconds = std::max(1.0, std::atof(argv[i + 1]));
  }
  std::printf("nats_bridge_bench: %d runs; throughput %lld records; latency %.0f records/s for %.0f s\n", runs,
              static_cast<long long>(records), latency_rate, latency_seconds);
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  std::vector<double> library, nats, ratio, p50, p99, tp50, tp99;
  int64_t not_published = 0;
  for (int r = 0; r < runs; ++r) {
    const RunResult t = OneRun(0, records / 2, true);
    if (!t.ok) return 1;
    library.push_back(t.library_rate);
    nats.push_back(t.nats_rate);
    ratio.push_back(t.nats_rate / t.library_rate);
    tp50.push_back(t.p50_us);
    tp99.push_back(t.p99_us);
    not_published += t.not_published;
    const int64_t per_stream = static_cast<int64_t>(latency_rate / 2 * latency_seconds);
    const RunResult l = OneRun(latency_rate / 2, per_stream, true);
    if (!l.ok) return 1;
    p50.push_back(l.p50_us);
    p99.push_back(l.p99_us);
    not_published += l.not_published;
    std::printf("run %d: library %.0f/s, NATS subscriber %.0f/s (ratio %.2f); paced hop delay p50 %.1f us p99 %.1f us\n",
                r + 1, t.library_rate, t.nats_rate, t.nats_rate / t.library_rate, l.p50_us, l.p99_us);
  }
  Row("library delivery (records/s)", library, "");
  Row("NATS subscriber (records/s)", nats, "");
  Row("ratio subscriber/library", ratio, "(target >= 0.5)");
  Row("hop delay p50, paced (us)", p50, "");
  Row("hop delay p99, paced (us)", p99, "");
  Row("hop delay p50, full speed (us)", tp50, "");
  Row("hop delay p99, full speed (us)", tp99, "");
  std::printf("records not published over all runs: %lld\n", static_cast<long long>(not_published));
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  return 0;
}
