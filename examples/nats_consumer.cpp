// A consumer of qel-bridge's NATS subjects: subscribes (by default to qel.>)
// and decodes each message with the library's protobuf schema (MarketData),
// printing one line per record. With --stream NAME it reads the JetStream
// stream from its first record instead, as a consumer that starts late
// replays the day.
//
//   nats_consumer [--nats URL] [--subject SUBJECT] [--stream NAME] [--count N] [--seconds S]
//
// Single-threaded: main subscribes and takes the messages one by one.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nats/nats.h>

#include "MarketData.pb.h"

namespace {

volatile sig_atomic_t g_stop = 0;  // set by SIGINT/SIGTERM

void OnSignal(int) { g_stop = 1; }

// The record set in the envelope, as "QELStock {...}"; the Qel-Record-Type
// header names the same field.
std::string Describe(const com::quor::qel::model::MarketData& data) {
  const google::protobuf::Reflection* reflection = data.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(data, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      std::string text = reflection->GetMessage(data, field).ShortDebugString();
      if (text.size() > 160) text = text.substr(0, 160) + " ...";
      return field->name() + " {" + text + "}";
    }
  }
  return "(no record)";
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "nats://127.0.0.1:4222";
  std::string subject = "qel.>";
  std::string stream;
  long long count = 0;
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--nats" && has_value) url = argv[++i];
    else if (arg == "--subject" && has_value) subject = argv[++i];
    else if (arg == "--stream" && has_value) stream = argv[++i];
    else if (arg == "--count" && has_value) count = std::atoll(argv[++i]);
    else if (arg == "--seconds" && has_value) seconds = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--nats URL] [--subject SUBJECT] [--stream NAME] [--count N] [--seconds S]\n",
                   argv[0]);
      return 2;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_ConnectTo(&conn, url.c_str());
  if (s == NATS_OK && stream.empty()) {
    s = natsConnection_SubscribeSync(&sub, conn, subject.c_str());
  } else if (s == NATS_OK) {
    s = natsConnection_JetStream(&js, conn, nullptr);
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = stream.c_str();
    options.Config.DeliverPolicy = js_DeliverAll;  // from the first record the stream holds
    options.Config.AckPolicy = js_AckNone;
    if (s == NATS_OK) s = js_SubscribeSync(&sub, js, subject.c_str(), nullptr, &options, nullptr);
  }
  if (s != NATS_OK) {
    std::fprintf(stderr, "nats_consumer: %s: %s\n", url.c_str(), natsStatus_GetText(s));
    natsConnection_Destroy(conn);
    return 1;
  }
  std::fprintf(stderr, "nats_consumer: reading %s%s\n", subject.c_str(),
               stream.empty() ? "" : (" from stream " + stream).c_str());

  const auto started = std::chrono::steady_clock::now();
  long long received = 0;
  long long undecodable = 0;
  while (!g_stop && (count == 0 || received < count)) {
    if (seconds > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >= seconds) {
      break;
    }
    natsMsg* msg = nullptr;
    s = natsSubscription_NextMsg(&msg, sub, 500);  // bounded, so a signal or --seconds is seen
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      std::fprintf(stderr, "nats_consumer: %s\n", natsStatus_GetText(s));
      break;
    }
    ++received;
    const char* type = nullptr;
    const char* site = nullptr;
    const char* content = nullptr;
    natsMsgHeader_Get(msg, "Qel-Record-Type", &type);
    natsMsgHeader_Get(msg, "Qel-Site-Type", &site);
    natsMsgHeader_Get(msg, "Content-Type", &content);
    if (content != nullptr && std::strcmp(content, "application/json") == 0) {
      // qel-bridge --json: the payload is the record's JSON text.
      std::printf("%s %s %.*s\n", natsMsg_GetSubject(msg), type ? type : "-", natsMsg_GetDataLength(msg),
                  natsMsg_GetData(msg));
    } else {
      com::quor::qel::model::MarketData data;
      if (data.ParseFromArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))) {
        std::printf("%s site_type=%s channel=%lld %s\n", natsMsg_GetSubject(msg), site ? site : "-",
                    static_cast<long long>(data.qelmessagechannel()), Describe(data).c_str());
      } else {
        ++undecodable;
        std::fprintf(stderr, "nats_consumer: %s: payload is not a MarketData record\n", natsMsg_GetSubject(msg));
      }
    }
    std::fflush(stdout);
    natsMsg_Destroy(msg);
  }
  std::fprintf(stderr, "nats_consumer: %lld records, %lld not decodable\n", received, undecodable);
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(conn);
  nats_CloseAndWait(2000);
  return undecodable == 0 ? 0 : 1;
}
