#include "nats_publisher.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

namespace qel {
namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBatch = 1024;  // records taken from the queue at once
constexpr std::chrono::milliseconds kIdleWait(200);  // a wait for records; the stop is seen within it

std::string StatusText(natsStatus s) { return natsStatus_GetText(s); }

}  // namespace

std::string BridgeCounters::Text() const {
  return "delivered=" + std::to_string(delivered.load()) + " published=" + std::to_string(published.load()) +
         " not_published=" + std::to_string(NotPublished()) + " queue_full=" + std::to_string(queue_full.load()) +
         " publish_refused=" + std::to_string(publish_refused.load()) +
         " ack_failed=" + std::to_string(ack_failed.load()) +
         " unconfirmed_at_exit=" + std::to_string(unconfirmed_at_exit.load()) +
         " left_in_queue=" + std::to_string(left_in_queue.load()) +
         " nats_disconnects=" + std::to_string(disconnects.load()) +
         " nats_reconnects=" + std::to_string(reconnects.load());
}

NatsPublisher::NatsPublisher(const BridgeOptions& options, BridgeCounters& counters, LogLine log)
    : m_options(options), m_counters(counters), m_log(std::move(log)) {}

NatsPublisher::~NatsPublisher() {
  // Closing first stops nats.c's callbacks on this object; the disconnect it
  // causes is ours, not the server's.
  m_closing.store(true);
  if (m_conn != nullptr) natsConnection_Close(m_conn);
  if (m_js != nullptr) jsCtx_Destroy(m_js);
  if (m_conn != nullptr) natsConnection_Destroy(m_conn);
  if (m_nats_options != nullptr) natsOptions_Destroy(m_nats_options);
}

bool NatsPublisher::Connect(std::string* why) {
  natsStatus s = natsOptions_Create(&m_nats_options);
  if (s == NATS_OK) s = natsOptions_SetURL(m_nats_options, m_options.nats_url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(m_nats_options, "qel-bridge");
  // Reconnects are nats.c's: for ever, a second apart, with what is published
  // meanwhile kept up to the reconnect buffer (past it a publish is refused
  // and counted).
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(m_nats_options, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(m_nats_options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(m_nats_options, 1000);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(m_nats_options, static_cast<int>(m_options.reconnect_buffer_bytes));
  if (s == NATS_OK) s = natsOptions_SetTimeout(m_nats_options, 2000);
  // A server absent at start is treated as a lost connection: the bridge runs
  // and the client keeps trying in the background (with a connected
  // callback the connect call does not wait for it).
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(m_nats_options, true, &NatsPublisher::OnConnected, this);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(m_nats_options, &NatsPublisher::OnDisconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(m_nats_options, &NatsPublisher::OnReconnected, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(m_nats_options, &NatsPublisher::OnClosed, this);
  if (s != NATS_OK) {
    *why = "NATS options: " + StatusText(s);
    return false;
  }
  s = natsConnection_Connect(&m_conn, m_nats_options);
  if (s == NATS_NOT_YET_CONNECTED) {
    m_log("NATS server " + m_options.nats_url + " not reachable yet; the client keeps trying");
  } else if (s != NATS_OK) {
    *why = "NATS connect to " + m_options.nats_url + ": " + StatusText(s) + " " + nats_GetLastError(nullptr);
    return false;
  } else {
    m_log("connected to NATS " + m_options.nats_url);
  }
  if (m_options.stream.empty()) return true;
  return CreateStream(why);
}

bool NatsPublisher::CreateStream(std::string* why) {
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(m_options.connect_wait_seconds);
  while (natsConnection_Status(m_conn) != NATS_CONN_STATUS_CONNECTED) {
    if (Clock::now() >= give_up) {
      *why = "--stream: no NATS server at " + m_options.nats_url + " within " +
             std::to_string(m_options.connect_wait_seconds) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = 5000;
  js_options.PublishAsync.MaxPending = m_options.max_pending_acks;
  js_options.PublishAsync.AckHandler = &NatsPublisher::OnAck;
  js_options.PublishAsync.AckHandlerClosure = this;
  js_options.PublishAsync.StallWait = 50;
  natsStatus s = natsConnection_JetStream(&m_js, m_conn, &js_options);
  if (s != NATS_OK) {
    *why = "JetStream context: " + StatusText(s);
    return false;
  }
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = m_options.stream.c_str();
  const char* subjects[] = {"qel.>"};
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Discard = js_DiscardOld;
  config.MaxAge = m_options.stream_max_age_s * int64_t{1000000000};
  config.MaxBytes = m_options.stream_max_bytes;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  s = js_AddStream(&info, m_js, &config, nullptr, &code);
  const char* action = "created";
  if (s != NATS_OK && code == JSStreamNameExistErr) {
    // The stream is there with other limits: these flags' limits apply from now on.
    s = js_UpdateStream(&info, m_js, &config, nullptr, &code);
    action = "updated";
  }
  if (s != NATS_OK) {
    *why = "--stream " + m_options.stream + ": " + StatusText(s) + " (JetStream error " +
           std::to_string(static_cast<int>(code)) + ") " + nats_GetLastError(nullptr);
    return false;
  }
  const uint64_t held = info != nullptr ? info->State.Msgs : 0;
  jsStreamInfo_Destroy(info);
  m_log("JetStream stream " + m_options.stream + " " + action + " over qel.> (max age " +
        std::to_string(m_options.stream_max_age_s) + " s, max bytes " + std::to_string(m_options.stream_max_bytes) +
        ", " + std::to_string(held) + " records held)");
  return true;
}

void NatsPublisher::Run(HandoverQueue<OutRecord>& queue) {
  std::deque<OutRecord> batch;
  Clock::time_point drain_end = Clock::time_point::max();
  for (;;) {
    if (drain_end == Clock::time_point::max() && queue.Closed()) {
      drain_end = Clock::now() + std::chrono::seconds(m_options.drain_seconds);
    }
    const Clock::time_point wait_end = std::min(drain_end, Clock::now() + kIdleWait);
    queue.PopBatch(&batch, kBatch, wait_end);
    while (!batch.empty()) {
      if (Clock::now() >= drain_end) break;
      Publish(batch.front());
      batch.pop_front();
    }
    if (Clock::now() >= drain_end) break;
    if (batch.empty() && queue.Closed() && queue.Size() == 0) break;
  }
  // What the drain time did not reach: the rest of the batch and the queue.
  int64_t left = static_cast<int64_t>(batch.size());
  batch.clear();
  while (queue.PopBatch(&batch, kBatch, Clock::now()) > 0) {
    left += static_cast<int64_t>(batch.size());
    batch.clear();
  }
  if (left > 0) {
    m_counters.left_in_queue.fetch_add(left);
    m_log("not published: " + std::to_string(left) + " records still queued when the drain time (" +
          std::to_string(m_options.drain_seconds) + " s) ran out");
  }
  // The queue may close and empty within one wait, before the top of the
  // loop saw it closed: the drain time then starts now.
  if (drain_end == Clock::time_point::max()) drain_end = Clock::now() + std::chrono::seconds(m_options.drain_seconds);
  const int64_t ms_left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_end - Clock::now()).count();
  Finish(std::max<int64_t>(ms_left, 1));
}

void NatsPublisher::Publish(OutRecord& record) {
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, record.subject.c_str(), nullptr, record.payload.data(),
                                static_cast<int>(record.payload.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Qel-Record-Type", record.record_type.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Qel-Site-Type", std::to_string(record.site_type).c_str());
  if (s == NATS_OK && m_options.json) s = natsMsgHeader_Set(msg, "Content-Type", "application/json");
  if (s == NATS_OK && m_options.stamp) {
    s = natsMsgHeader_Set(msg, "Qel-Handed-Ns", std::to_string(record.handed_ns).c_str());
  }
  if (s == NATS_OK) {
    if (m_js != nullptr) {
      jsPubOptions publish_options;
      jsPubOptions_Init(&publish_options);
      publish_options.MaxWait = m_options.ack_wait_ms;  // past it the ack handler reports a timeout
      m_awaiting_ack.fetch_add(1);
      s = js_PublishMsgAsync(m_js, &msg, &publish_options);
      if (s != NATS_OK) m_awaiting_ack.fetch_sub(1);
      if (s == NATS_OK) m_js_published = true;
      // On success the library owns msg and has cleared the pointer.
    } else {
      s = natsConnection_PublishMsg(m_conn, msg);
      if (s == NATS_OK) m_counters.published.fetch_add(1);
    }
  }
  natsMsg_Destroy(msg);
  if (s != NATS_OK) {
    m_counters.publish_refused.fetch_add(1);
    NoteDrop("publish_refused", StatusText(s) + " on " + record.subject);
  }
}

void NatsPublisher::Finish(int64_t ms_left) {
  if (m_js != nullptr) {
    jsPubOptions wait_options;
    jsPubOptions_Init(&wait_options);
    wait_options.MaxWait = ms_left;
    const natsStatus s = js_PublishAsyncComplete(m_js, &wait_options);
    if (s != NATS_OK && m_awaiting_ack.load() > 0) {
      m_log("waiting for the JetStream acks at exit: " + StatusText(s) + " after " + std::to_string(ms_left) + " ms");
    }
    // What is still unanswered is taken back (its late acks are then
    // discarded by nats.c) and counted once here.
    // nats.c 3.4 fails (a null dereference) when asked for the pending list
    // of a context that never published: ask only when there was a publish.
    natsMsgList pending{};
    if (m_js_published && js_PublishAsyncGetPendingList(&pending, m_js) == NATS_OK) {
      const int64_t n = pending.Count;
      m_awaiting_ack.fetch_sub(n);
      m_counters.unconfirmed_at_exit.fetch_add(n);
      natsMsgList_Destroy(&pending);
      if (n > 0) m_log("not published: " + std::to_string(n) + " records awaiting their JetStream ack at exit");
    }
  } else if (m_conn != nullptr) {
    const natsStatus s = natsConnection_FlushTimeout(m_conn, ms_left);
    if (s != NATS_OK) {
      // Core NATS confirms nothing per record: what the client held may not
      // have reached the server.
      m_log("NATS flush at exit: " + StatusText(s) + " (records taken by the NATS client may not have been sent)");
    }
  }
}

std::string NatsPublisher::ConnectionState() const {
  if (m_conn == nullptr) return "none";
  switch (natsConnection_Status(m_conn)) {
    case NATS_CONN_STATUS_CONNECTED: return "connected";
    case NATS_CONN_STATUS_RECONNECTING: return "reconnecting";
    case NATS_CONN_STATUS_CONNECTING: return "connecting";
    case NATS_CONN_STATUS_CLOSED: return "closed";
    default: return "other";
  }
}

void NatsPublisher::NoteDrop(const char* reason, const std::string& detail) {
  std::atomic<bool>* notice = &m_notice_refused;
  if (std::string(reason) == "queue_full") notice = &m_notice_queue_full;
  if (std::string(reason) == "ack_failed") notice = &m_notice_ack;
  if (notice->exchange(true)) return;  // logged already this period; the counter has it
  m_log("not published: " + std::string(reason) + " (" + detail + "); counted, totals in the counters line");
}

void NatsPublisher::ResetDropNotices() {
  m_notice_queue_full.store(false);
  m_notice_refused.store(false);
  m_notice_ack.store(false);
}

void NatsPublisher::OnAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* err, void* closure) {
  auto* self = static_cast<NatsPublisher*>(closure);
  if (ack != nullptr) {
    self->m_counters.published.fetch_add(1);
  } else {
    self->m_counters.ack_failed.fetch_add(1);
    std::string detail = err != nullptr ? StatusText(err->Err) : std::string("no answer");
    if (err != nullptr && err->ErrText != nullptr) detail += std::string(": ") + err->ErrText;
    self->NoteDrop("ack_failed", detail);
  }
  self->m_awaiting_ack.fetch_sub(1);
  natsMsg_Destroy(msg);
}

void NatsPublisher::OnDisconnected(natsConnection*, void* closure) {
  auto* self = static_cast<NatsPublisher*>(closure);
  if (self->m_closing.load()) return;
  self->m_counters.disconnects.fetch_add(1);
  self->m_log("NATS disconnected; the client reconnects, publishing meanwhile into its reconnect buffer");
}

void NatsPublisher::OnReconnected(natsConnection* nc, void* closure) {
  auto* self = static_cast<NatsPublisher*>(closure);
  self->m_counters.reconnects.fetch_add(1);
  char url[256] = {0};
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  self->m_log(std::string("NATS reconnected to ") + url);
}

void NatsPublisher::OnConnected(natsConnection* nc, void* closure) {
  auto* self = static_cast<NatsPublisher*>(closure);
  char url[256] = {0};
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  self->m_log(std::string("connected to NATS ") + url);
}

void NatsPublisher::OnClosed(natsConnection*, void* closure) {
  auto* self = static_cast<NatsPublisher*>(closure);
  if (!self->m_closing.load()) self->m_log("NATS connection closed");
}

}  // namespace bridge
}  // namespace qel
