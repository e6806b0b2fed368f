// Command-line flags of qel-bridge. The login and subscription flags are
// qel-cli's own (tools/qel_cli/cli_options.h, parsed by its parser); the
// bridge adds its NATS flags. Pure functions, no I/O.
#ifndef QEL_TOOLS_QEL_BRIDGE_BRIDGE_OPTIONS_H
#define QEL_TOOLS_QEL_BRIDGE_BRIDGE_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli_options.h"

namespace qel {
namespace bridge {

struct BridgeOptions {
  cli::CliOptions login;  // --host ... --types/--ids, --count, --seconds, --record, --verbose
  std::string nats_url = "nats://127.0.0.1:4222";
  bool json = false;       // publish pb2json text instead of the protobuf bytes
  std::string stream;      // JetStream stream over qel.> ; empty: core NATS publishes
  int64_t stream_max_age_s = 86400;
  int64_t stream_max_bytes = int64_t{1} << 30;
  int64_t queue_records = 65536;            // bound of the hand-over queue
  int64_t reconnect_buffer_bytes = 8 << 20;  // what nats.c holds while reconnecting
  int64_t max_pending_acks = 8192;           // JetStream publishes awaiting their ack
  int64_t ack_wait_ms = 10000;               // a publish not acknowledged by then is reported
  int64_t drain_seconds = 10;   // at the stop: the most spent publishing what is queued
  int64_t connect_wait_seconds = 10;  // with --stream: the most spent waiting for NATS at start
  int64_t report_every_s = 10;  // counters line every N seconds; 0 = only at exit
  bool stamp = false;           // add the Qel-Handed-Ns header (hand-over time, for latency)
};

struct BridgeParseOutcome {
  enum class Kind { kRun, kHelp, kError } kind = Kind::kError;
  BridgeOptions options;
  std::string error;  // kError: one line naming the flag
};

BridgeParseOutcome ParseBridgeOptions(const std::vector<std::string>& args);

std::string BridgeUsageText();

}  // namespace bridge
}  // namespace qel

#endif  // QEL_TOOLS_QEL_BRIDGE_BRIDGE_OPTIONS_H
