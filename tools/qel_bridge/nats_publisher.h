// The NATS side of qel-bridge: the connection (nats.c, with its own
// reconnects and reconnect buffer), the optional JetStream stream, and the
// publisher loop that drains the hand-over queue.
//
// Every record the library handed over ends in exactly one counter of
// BridgeCounters: published, or one reason for not being published. With
// --stream "published" means acknowledged by JetStream (stored); without it,
// taken by the NATS client for sending (core NATS confirms nothing).
//
// Threads: Connect and the destructor on main's thread; Run on the publisher
// thread; nats.c's threads call the connection and acknowledgment callbacks.
// Owns the NATS options, connection and JetStream context.
#ifndef QEL_TOOLS_QEL_BRIDGE_NATS_PUBLISHER_H
#define QEL_TOOLS_QEL_BRIDGE_NATS_PUBLISHER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <nats/nats.h>

#include "bridge_options.h"
#include "handover_queue.h"

namespace qel {
namespace bridge {

// One record on its way to NATS: made on a callback thread, published on
// the publisher thread.
struct OutRecord {
  std::string subject;
  std::string record_type;
  int site_type = 0;
  std::string payload;
  int64_t handed_ns = 0;  // wall clock when the library handed it over (with --stamp)
};

// What happened to every record handed over. Written by the callback threads,
// the publisher thread and nats.c's acknowledgment thread; read by main.
struct BridgeCounters {
  std::atomic<int64_t> delivered{0};        // records the library handed to the bridge
  std::atomic<int64_t> published{0};        // acknowledged (--stream) or taken by the NATS client
  std::atomic<int64_t> queue_full{0};       // dropped at hand-over: the queue held its bound
  std::atomic<int64_t> publish_refused{0};  // the NATS client refused it (reconnect buffer full, closed, stalled)
  std::atomic<int64_t> ack_failed{0};       // JetStream answered with an error or no ack came within --ack-wait
  std::atomic<int64_t> unconfirmed_at_exit{0};  // still awaiting the ack when the drain time ran out
  std::atomic<int64_t> left_in_queue{0};    // still queued when the drain time ran out
  std::atomic<int64_t> first_delivery_ns{0};  // steady clock of the first and the last record handed over
  std::atomic<int64_t> last_delivery_ns{0};
  std::atomic<int64_t> disconnects{0};
  std::atomic<int64_t> reconnects{0};

  int64_t NotPublished() const {
    return queue_full.load() + publish_refused.load() + ack_failed.load() + unconfirmed_at_exit.load() +
           left_in_queue.load();
  }
  // "delivered=N published=N not_published=N queue_full=N ...", no line end.
  std::string Text() const;
};

class NatsPublisher {
 public:
  using LogLine = std::function<void(const std::string&)>;

  NatsPublisher(const BridgeOptions& options, BridgeCounters& counters, LogLine log);
  ~NatsPublisher();
  NatsPublisher(const NatsPublisher&) = delete;
  NatsPublisher& operator=(const NatsPublisher&) = delete;

  // Main, before the login: sets up the connection (which keeps trying in
  // the background when the server is not there yet) and, with --stream,
  // waits up to --connect-wait for the server and creates or updates the
  // stream. False with a reason when that fails.
  bool Connect(std::string* why);

  // Publisher thread: publishes until the queue is closed and empty, or, once
  // it is closed, until --drain seconds have passed; then waits for the
  // outstanding acknowledgments within what is left of that time and counts
  // what remains. Returns when every record taken is in a counter.
  void Run(HandoverQueue<OutRecord>& queue);

  // "connected", "reconnecting", ... for the counters line. Any thread.
  std::string ConnectionState() const;
  // JetStream publishes awaiting their ack. Any thread.
  int64_t AwaitingAck() const { return m_awaiting_ack.load(); }

  // Marks a reason as seen and logs its first occurrence since the last
  // ResetDropNotices ("not published: <reason> ..."). Any thread.
  void NoteDrop(const char* reason, const std::string& detail);
  void ResetDropNotices();

 private:
  static void OnAck(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* err, void* closure);
  static void OnConnected(natsConnection* nc, void* closure);
  static void OnDisconnected(natsConnection* nc, void* closure);
  static void OnReconnected(natsConnection* nc, void* closure);
  static void OnClosed(natsConnection* nc, void* closure);
  bool CreateStream(std::string* why);
  void Publish(OutRecord& record);
  void Finish(int64_t ms_left);

  const BridgeOptions& m_options;
  BridgeCounters& m_counters;
  LogLine m_log;
  natsOptions* m_nats_options = nullptr;
  natsConnection* m_conn = nullptr;
  jsCtx* m_js = nullptr;
  bool m_js_published = false;  // publisher thread: a JetStream publish was taken
  std::atomic<bool> m_closing{false};  // the destructor closes the connection
  std::atomic<int64_t> m_awaiting_ack{0};  // JetStream publishes taken and not yet answered
  std::atomic<bool> m_notice_queue_full{false};  // a drop of this reason was logged this period
  std::atomic<bool> m_notice_refused{false};
  std::atomic<bool> m_notice_ack{false};
};

}  // namespace bridge
}  // namespace qel

#endif  // QEL_TOOLS_QEL_BRIDGE_NATS_PUBLISHER_H
