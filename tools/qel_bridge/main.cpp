// qel-bridge: logs in with the library, subscribes as qel-cli does, and
// publishes every market-data record to NATS (see nats_publisher.h and the
// README's "NATS bridge" section).
//
// Threads: main logs in, subscribes, prints the counters and shuts down; a
// signal thread turns SIGINT/SIGTERM into a stop request (and ends a login or
// subscription in progress through qel-cli's call gate); the library's worker
// threads call Forwarder::OnMarketData, which only enqueues; the publisher
// thread drains the queue to NATS; nats.c's threads run its callbacks.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "bridge_options.h"
#include "call_gate.h"
#include "capture.h"
#include "client_config.h"
#include "client_factory.h"
#include "client_interface.h"
#include "client_stats.h"
#include "handover_queue.h"
#include "log_interface.h"
#include "message_handle.h"
#include "nats_publisher.h"
#include "stats_text.h"
#include "subject.h"
#include "swig/json2pb.h"

namespace {

namespace qc = com::quor::kbr::client;
namespace model = com::quor::qel::model;
namespace qb = qel::bridge;
using Clock = std::chrono::steady_clock;

std::mutex g_stderr_mutex;  // one whole line at a time on standard error

void ErrLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_stderr_mutex);
  std::fprintf(stderr, "qel-bridge: %s\n", line.c_str());
  std::fflush(stderr);
}

// Library log lines to standard error. Called on any thread; borrows the gate.
class StderrLog : public qc::LogInterface {
 public:
  StderrLog(bool verbose, qel::cli::CallGate& gate)
      : m_min_level(verbose ? qc::VENTRIX_INFO : qc::VentrixLogLevel{qc::VENTRIX_WARN}), m_gate(gate) {}
  void LogPrint(qc::VentrixLogLevel level, const char* message) override {
    m_gate.LibraryLineLogged();
    if (level < m_min_level) return;
    static const char* const kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    ErrLine(std::string("library ") + kNames[level < 4 ? static_cast<unsigned>(level) : 3u] + ": " + message);
  }

 private:
  const qc::VentrixLogLevel m_min_level;
  qel::cli::CallGate& m_gate;
};

// Why the run stops; the first reason wins. Any thread.
class StopSignal {
 public:
  void Request(int why) {
    {
      std::lock_guard<std::mutex> lock(m_stop_mutex);
      if (m_why == 0) m_why = why;
    }
    m_stop_cv.notify_all();
  }
  int Why() {
    std::lock_guard<std::mutex> lock(m_stop_mutex);
    return m_why;
  }
  bool WaitUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_stop_mutex);
    return m_stop_cv.wait_until(lock, until, [this] { return m_why != 0; });
  }
  static constexpr int kCount = 1;
  static constexpr int kSeconds = 2;
  static constexpr int kSignal = 3;

 private:
  std::mutex m_stop_mutex;  // guards m_why
  std::condition_variable m_stop_cv;
  int m_why = 0;
};

// The MessageHandle. Called by the library's worker threads: turns each
// record into subject, headers and payload and enqueues it, never waiting.
// Owns nothing but its counters' updates; borrows the queue and publisher.
class Forwarder : public qc::MessageHandle {
 public:
  Forwarder(const qb::BridgeOptions& options, qb::HandoverQueue<qb::OutRecord>& queue, qb::BridgeCounters& counters,
            qb::NatsPublisher& publisher, StopSignal& stop)
      : m_options(options), m_queue(queue), m_counters(counters), m_publisher(publisher), m_stop(stop) {}

  void OnMarketData(const model::MarketData& data) override {
    if (m_closed.load()) return;  // after the stop: not taken, so not counted
    const int64_t count = m_options.login.count;
    int64_t seq = m_counters.delivered.load();
    do {
      if (count > 0 && seq >= count) return;  // stopping: beyond --count
    } while (!m_counters.delivered.compare_exchange_weak(seq, seq + 1));
    ++seq;
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    if (seq == 1) m_counters.first_delivery_ns.store(now_ns);
    int64_t last = m_counters.last_delivery_ns.load();
    while (last < now_ns && !m_counters.last_delivery_ns.compare_exchange_weak(last, now_ns)) {
    }
    qb::OutRecord out;
    out.handed_ns = m_options.stamp ? WallNs() : 0;
    out.site_type = qc::CurrentMarketDataSiteType();
    const google::protobuf::Message* record = nullptr;
    out.record_type = RecordOf(data, &record);
    out.subject = qb::RecordSubject(out.site_type, out.record_type, SecurityIdOf(record));
    if (m_options.json) {
      try {
        out.payload = pb2json(data);
      } catch (const std::exception& e) {
        // Counted as refused: the record could not be put into a message.
        m_counters.publish_refused.fetch_add(1);
        m_publisher.NoteDrop("publish_refused", std::string("pb2json: ") + e.what());
        Counted(seq);
        return;
      }
    } else {
      data.SerializeToString(&out.payload);
    }
    if (m_queue.TryPush(std::move(out)) != qb::HandoverQueue<qb::OutRecord>::Push::kQueued) {
      m_counters.queue_full.fetch_add(1);
      m_publisher.NoteDrop("queue_full", "the hand-over queue holds " + std::to_string(m_options.queue_records) +
                                             " records");
    }
    Counted(seq);
  }

  void OnDisconnected(int site_type, const std::string& server_host) override {
    ErrLine("disconnected: site type " + std::to_string(site_type) + " " + server_host);
  }
  void OnSubscribeResponse(const model::SubscribeResponse&) override { m_subscribed_sites.fetch_add(1); }
  int SubscribedSites() const { return m_subscribed_sites.load(); }
  void Close() { m_closed.store(true); }

 private:
  void Counted(int64_t seq) {
    if (m_options.login.count > 0 && seq == m_options.login.count) m_stop.Request(StopSignal::kCount);
  }
  static int64_t WallNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  }
  // The record set in the envelope (its lowest-numbered message field) and
  // its field name, e.g. "QELStock"; "unknown" when none is set.
  static std::string RecordOf(const model::MarketData& data, const google::protobuf::Message** record) {
    const google::protobuf::Reflection* reflection = data.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    reflection->ListFields(data, &fields);
    for (const auto* field : fields) {
      if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE && !field->is_repeated()) {
        *record = &reflection->GetMessage(data, field);
        return field->name();
      }
    }
    return "unknown";
  }
  // QELSecurityID of the record; empty when it has none.
  static std::string SecurityIdOf(const google::protobuf::Message* record) {
    if (record == nullptr) return std::string();
    const google::protobuf::FieldDescriptor* field = record->GetDescriptor()->FindFieldByName("QELSecurityID");
    if (field == nullptr || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING ||
        field->is_repeated()) {
      return std::string();
    }
    return record->GetReflection()->GetString(*record, field);
  }

  const qb::BridgeOptions& m_options;
  qb::HandoverQueue<qb::OutRecord>& m_queue;
  qb::BridgeCounters& m_counters;
  qb::NatsPublisher& m_publisher;
  StopSignal& m_stop;
  std::atomic<int> m_subscribed_sites{0};
  std::atomic<bool> m_closed{false};
};

// The client whose statistics the counters line shows; releasing it goes
// through here, so a snapshot never runs on a destroyed client. Called by
// main and the signal thread; borrows the client.
class ClientHolder {
 public:
  void Set(qc::ClientInterface* client) {
    std::lock_guard<std::mutex> lock(m_client_mutex);
    m_client = client;
  }
  bool Take(std::vector<qc::SiteTypeStats>* out) {
    std::lock_guard<std::mutex> lock(m_client_mutex);
    return m_client != nullptr && qc::GetClientStats(m_client, out) == 0;
  }
  // Stops every library thread: no callback runs after this returns.
  void Release() {
    std::lock_guard<std::mutex> lock(m_client_mutex);
    m_client = nullptr;
    qc::ClientFactory::Uninstance();
  }

 private:
  std::mutex m_client_mutex;  // guards m_client; held across a snapshot and the release
  qc::ClientInterface* m_client = nullptr;
};

void PrintCounters(const char* what, const qb::BridgeCounters& counters, qb::NatsPublisher& publisher,
                   const qb::HandoverQueue<qb::OutRecord>& queue, ClientHolder& holder) {
  ErrLine(std::string(what) + " " + counters.Text() + " queued=" + std::to_string(queue.Size()) +
          " awaiting_ack=" + std::to_string(publisher.AwaitingAck()) + " nats=" + publisher.ConnectionState());
  std::vector<qc::SiteTypeStats> stats;
  if (holder.Take(&stats)) {
    for (const auto& site : stats) ErrLine("stats " + qel::cli::StatsLine(site));
  }
}

int Run(const qb::BridgeOptions& options) {
  StopSignal stop;
  ClientHolder holder;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // wakes the signal thread at exit
  // Blocked before any thread starts: the library's and nats.c's inherit it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::atomic<bool> exiting{false};
  qel::cli::CallGate gate;
  std::thread signal_thread([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0 || exiting.load()) return;
      if (sig == SIGUSR1) continue;
      if (stop.Why() == 0) ErrLine(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
      stop.Request(StopSignal::kSignal);
      gate.InterruptCall([&holder] { holder.Release(); });
    }
  });

  qb::BridgeCounters counters;
  qb::HandoverQueue<qb::OutRecord> queue(static_cast<size_t>(options.queue_records));
  qb::NatsPublisher publisher(options, counters, ErrLine);
  int exit_code = 0;
  std::string why;
  if (!publisher.Connect(&why)) {
    ErrLine(why);
    exit_code = 1;
  }
  std::thread publisher_thread;
  if (exit_code == 0) publisher_thread = std::thread([&] { publisher.Run(queue); });

  const qel::cli::CliOptions& login = options.login;
  StderrLog log(login.verbose, gate);
  Forwarder forwarder(options, queue, counters, publisher, stop);
  qc::ClientFactory* factory = qc::ClientFactory::Instance();
  factory->RegistLogHandle(&log);
  qc::ClientConfig::CloseFileLog();
  qc::ClientConfig::CloseCoutLog();
  if (!login.config_file.empty()) factory->SetConfig(login.config_file.c_str());
  if (login.tls != qel::cli::CliOptions::Tls::kUnset) {
    qc::ClientConfig::SetUseSSL(login.tls == qel::cli::CliOptions::Tls::kOn);
  }
  if (!login.ca_file.empty()) qc::ClientConfig::SetSSLCertfolder(login.ca_file.c_str());

  qc::ClientInterface* client = exit_code == 0 && stop.Why() == 0 ? factory->CreateClient(&forwarder) : nullptr;
  if (client == nullptr && exit_code == 0 && stop.Why() == 0) {
    ErrLine("cannot create the client (TLS setup failed: check --ca-file)");
    exit_code = 1;
  }
  bool recording = false;
  if (client != nullptr && !login.record_file.empty()) {
    recording = qc::StartCapture(client, login.record_file.c_str()) == 0;
    if (!recording) {
      ErrLine("cannot record to '" + login.record_file + "'");
      exit_code = 1;
    }
  }
  holder.Set(client);
  if (client != nullptr && exit_code == 0 && gate.Enter()) {
    const int ret = client->LoginByServiceDiscovery(login.user, login.password, login.host, login.port, login.backups);
    gate.Leave();
    if (ret != 0 && stop.Why() == 0) {
      ErrLine("login failed: " + std::to_string(ret) + " (" + qc::ResultCodeMeaning(ret) + ")");
      exit_code = 1;
    }
    if (ret == 0 && gate.Enter()) {
      int sub = 0;
      if (login.security_ids.empty()) {
        model::SubscribeByDataType by_type;
        for (int t : login.data_types) by_type.add_qeldatatypes(t);
        sub = client->SubscribeByDatatype(model::COVERAGE, by_type);
      } else {
        model::SubscribeById by_id;
        for (int t : login.data_types) {
          model::SubscribeByIdDetail* detail = by_id.add_subscribebyiddetails();
          detail->set_qeldatatype(t);
          for (const std::string& id : login.security_ids) detail->add_quorsecurityid(id);
        }
        sub = client->SubscribeById(model::COVERAGE, by_id);
      }
      gate.Leave();
      if (sub != 0 && stop.Why() == 0) {
        ErrLine("subscription failed: " + std::to_string(sub) + " (" + qc::ResultCodeMeaning(sub) + ")");
        exit_code = 1;
      } else if (sub == 0) {
        ErrLine("subscribed on " + std::to_string(forwarder.SubscribedSites()) + " site type(s); publishing to " +
                options.nats_url + (options.stream.empty() ? "" : " (stream " + options.stream + ")"));
      }
    }
  }
  gate.Close();
  const bool streaming = exit_code == 0 && stop.Why() == 0;
  if (exit_code == 0 && !streaming) exit_code = 130;

  if (streaming) {
    const Clock::time_point begun = Clock::now();
    const Clock::time_point end = login.seconds > 0
        ? begun + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(login.seconds))
        : Clock::time_point::max();
    const Clock::duration period = options.report_every_s > 0 ? std::chrono::seconds(options.report_every_s)
                                                               : Clock::duration::max() / 2;
    Clock::time_point next_report = options.report_every_s > 0 ? begun + period : Clock::time_point::max();
    for (;;) {
      if (stop.WaitUntil(std::min(next_report, end))) break;
      const Clock::time_point now = Clock::now();
      if (now >= end) {
        stop.Request(StopSignal::kSeconds);
        break;
      }
      if (now >= next_report) {
        PrintCounters("counters", counters, publisher, queue, holder);
        publisher.ResetDropNotices();
        next_report += period;
      }
    }
  }
  // The stop: no record is taken from here on, the library's threads end,
  // then the publisher drains what is queued within --drain seconds.
  forwarder.Close();
  holder.Release();
  if (recording && qc::StopCapture(client) != 0) {
    ErrLine("writing the capture '" + login.record_file + "' failed");
    if (exit_code == 0) exit_code = 1;
  }
  queue.Close();
  if (publisher_thread.joinable()) publisher_thread.join();
  exiting.store(true);
  pthread_kill(signal_thread.native_handle(), SIGUSR1);
  signal_thread.join();

  // Every record handed over is in exactly one counter by now.
  ErrLine("totals " + counters.Text());
  const int64_t span_ns = counters.last_delivery_ns.load() - counters.first_delivery_ns.load();
  if (counters.delivered.load() > 1 && span_ns > 0) {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.0f", (counters.delivered.load() - 1) * 1e9 / span_ns);
    ErrLine("delivery: " + std::to_string(counters.delivered.load()) + " records from the library in " +
            std::to_string(span_ns / 1000000) + " ms (" + rate + " records/s)");
  }
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  const qb::BridgeParseOutcome parsed = qb::ParseBridgeOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.kind == qb::BridgeParseOutcome::Kind::kHelp) {
    std::fputs(qb::BridgeUsageText().c_str(), stdout);
    return 0;
  }
  if (parsed.kind == qb::BridgeParseOutcome::Kind::kError) {
    std::fprintf(stderr, "qel-bridge: %s\nTry 'qel-bridge --help' for the flags.\n", parsed.error.c_str());
    return 2;
  }
  const int code = Run(parsed.options);
  nats_CloseAndWait(2000);  // nats.c's own threads, bounded
  return code;
}
