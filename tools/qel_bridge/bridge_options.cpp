/*
 * Parses the qel-bridge command line into BridgeOptions. Each argument is looked up in one static
 * table of NATS flags, whose setters check and store their values. Anything not in the table is
 * collected and handed to qel-cli's parser, and the login options that come back are checked for
 * qel-cli flags the bridge refuses. The same table produces the usage text, so adding a row both
 * accepts a flag and documents it.
 */
#include "bridge_options.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace qel {
namespace bridge {

namespace {

using Setter = std::function<bool(const std::string& value, BridgeOptions& o, std::string& why)>;

// One row per bridge flag. When argument is null the flag is a switch and rejects "--flag=value";
// set returns false with a reason in why.
struct Flag {
  const char* name;
  const char* argument;  // null for a switch
  const char* help;
  Setter set;
};

// Accepts base-10 only and the whole text must be consumed: "12x" and "0x10" stop early at a
// letter and are refused. An errno check catches long long overflow, and the bounds are inclusive.
// out is written only on success.
bool ParseInt64(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The pointer-to-member lets one helper serve every integer field. On failure the field keeps its
// default, e.g. "--ack-wait 5" reports "'5' is not a number in 10..600000".
Setter Number(int64_t BridgeOptions::*field, int64_t lo, int64_t hi) {
  return [field, lo, hi](const std::string& v, BridgeOptions& o, std::string& why) {
    if (!ParseInt64(v, lo, hi, o.*field)) {
      why = "'" + v + "' is not a number in " + std::to_string(lo) + ".." + std::to_string(hi);
      return false;
    }
    return true;
  };
}

// JetStream stream names: no white space, '.', '*', '>', path separators.
bool IsStreamName(const std::string& name) {
  // c <= ' ' refuses space and every control character along with the listed separators.
  if (name.empty() || name.size() > 255) return false;
  for (const char c : name) {
    if (c <= ' ' || c == '.' || c == '*' || c == '>' || c == '/' || c == '\\' || c == 127) return false;
  }
  return true;
}

const std::vector<Flag>& FlagTable() {
  // The table is built once on first use; its order is the order --help prints.
  static const std::vector<Flag> table = {
      {"--nats", "URL", "NATS server(s), comma-separated (default nats://127.0.0.1:4222)",
       [](const std::string& v, BridgeOptions& o, std::string& why) {
         if (v.empty()) { why = "needs a URL"; return false; }
         o.nats_url = v;
         return true;
       }},
      {"--json", nullptr, "publish the pb2json text of each record instead of its protobuf bytes",
       [](const std::string&, BridgeOptions& o, std::string&) { o.json = true; return true; }},
      {"--stream", "NAME", "create (or update) the JetStream stream NAME over qel.> and publish with acks",
       [](const std::string& v, BridgeOptions& o, std::string& why) {
         if (!IsStreamName(v)) { why = "'" + v + "' is not a stream name (no '.', '*', '>', '/', spaces)"; return false; }
         o.stream = v;
         return true;
       }},
      {"--stream-max-age", "S", "stream limit: records older than S seconds are removed (default 86400)",
       Number(&BridgeOptions::stream_max_age_s, 1, int64_t{10} * 365 * 86400)},
      {"--stream-max-bytes", "N", "stream limit: the oldest records go past N bytes (default 1 GiB)",
       Number(&BridgeOptions::stream_max_bytes, 1024, INT64_MAX)},
      {"--queue", "N", "records the hand-over queue holds; past it records are dropped and counted (default 65536)",
       Number(&BridgeOptions::queue_records, 1, int64_t{1} << 26)},
      {"--reconnect-buffer", "BYTES", "what the NATS client keeps while reconnecting (default 8 MiB)",
       Number(&BridgeOptions::reconnect_buffer_bytes, 0, INT32_MAX)},
      {"--max-pending", "N", "JetStream publishes awaiting their ack at once (default 8192)",
       Number(&BridgeOptions::max_pending_acks, 1, 1 << 24)},
      {"--ack-wait", "MS", "a JetStream publish not acknowledged within MS is reported (default 10000)",
       Number(&BridgeOptions::ack_wait_ms, 10, 600000)},
      {"--drain", "S", "at the stop, the most seconds spent publishing what is queued (default 10)",
       Number(&BridgeOptions::drain_seconds, 0, 3600)},
      {"--connect-wait", "S", "with --stream, the most seconds to wait for NATS at start (default 10)",
       Number(&BridgeOptions::connect_wait_seconds, 1, 3600)},
      {"--report", "S", "print the counters every S seconds; 0: only at exit (default 10)",
       Number(&BridgeOptions::report_every_s, 0, 86400)},
      {"--stamp", nullptr, "add the header Qel-Handed-Ns (wall-clock ns when the library handed the record over)",
       [](const std::string&, BridgeOptions& o, std::string&) { o.stamp = true; return true; }},
  };
  return table;
}

}  // namespace

BridgeParseOutcome ParseBridgeOptions(const std::vector<std::string>& args) {
  BridgeParseOutcome out;
  // Returns a copy of out marked as an error, so each failure site can write "return fail(...)".
  auto fail = [&out](const std::string& message) {
    out.kind = BridgeParseOutcome::Kind::kError;
    out.error = message;
    return out;
  };
  std::vector<std::string> login_args;  // everything that is not ours goes to qel-cli's parser
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns before any later argument is looked at; an earlier flag that failed has already
    // returned its error.
    if (arg == "--help" || arg == "-h") {
      out.kind = BridgeParseOutcome::Kind::kHelp;
      return out;
    }
    std::string name = arg;
    std::string value;
    bool inline_value = false;
    const size_t eq = arg.find('=');
    // Only "--name=value" is split, e.g. "--queue=100" gives name "--queue" and value "100".
    // Unknown flags keep their original text in login_args.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    const Flag* flag = nullptr;
    // Exact match on the whole name; no prefixes or abbreviations.
    for (const Flag& f : FlagTable()) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) {
      login_args.push_back(arg);
      continue;
    }
    if (flag->argument == nullptr) {
      if (inline_value) return fail(name + ": takes no value");
    } else if (!inline_value) {
      // A value flag takes the next argument as is, even one starting with "--".
      if (i + 1 >= args.size()) return fail(name + ": needs a value (" + flag->argument + ")");
      value = args[++i];
    }
    std::string why;
    if (!flag->set(value, out.options, why)) return fail(name + ": " + why);
  }
  // qel-cli parses only after every bridge flag has been accepted, and its error text is returned
  // unchanged.
  const cli::ParseOutcome login = cli::ParseCliOptions(login_args);
  if (login.kind == cli::ParseOutcome::Kind::kError) return fail(login.error);
  const cli::CliOptions& l = login.options;
  // qel-cli's printing and offline flags have no meaning here.
  if (l.summary) return fail("--summary: not a qel-bridge flag");
  if (l.every != 1) return fail("--every: not a qel-bridge flag");
  if (!l.read_file.empty()) return fail("--read: not a qel-bridge flag");
  if (l.metrics_port >= 0) return fail("--metrics: not a qel-bridge flag");
  if (l.stats_every != 0) return fail("--stats: not a qel-bridge flag (see --report)");
  // kRun is set only here, after every check has passed.
  out.options.login = l;
  out.kind = BridgeParseOutcome::Kind::kRun;
  return out;
}

std::string BridgeUsageText() {
  std::ostringstream text;
  text << "Usage: qel-bridge --port N --user NAME --password TEXT --types T[,T...] [--nats URL] [flags]\n"
          "Logs in through the discovery service, subscribes as qel-cli does and publishes every\n"
          "market-data record to NATS on qel.<site type>.<record type>.<security id> (README:\n"
          "subject mapping), payload the record's protobuf bytes (MarketData), headers\n"
          "Qel-Record-Type and Qel-Site-Type. Records are handed to a publisher thread through a\n"
          "bounded queue; every record not published is counted with its reason and reported.\n"
          "Stops after --count records, --seconds seconds, or on Ctrl-C / SIGTERM, publishing what\n"
          "is queued for at most --drain seconds, then prints the totals on standard error.\n"
          "Exit status: 0 done, 1 login, subscription or NATS set-up failed, 2 bad flags,\n"
          "130 interrupted before the subscription was in force.\n\n"
          "Login and subscription flags (as qel-cli): --host --port --user --password --backup\n"
          "  --tls --no-tls --ca-file --config --types --ids --count --seconds --record --verbose\n\n"
          "NATS flags:\n";
  // The name and argument column is padded to 28 characters, e.g. "  --queue N" (11) gets 17
  // spaces. A longer entry puts its help on the next line, indented 28.
  for (const Flag& f : FlagTable()) {
    std::string left = std::string("  ") + f.name + (f.argument ? std::string(" ") + f.argument : "");
    text << left;
    if (left.size() < 28) {
      text << std::string(28 - left.size(), ' ');
    } else {
      text << "\n" << std::string(28, ' ');
    }
    text << f.help << "\n";
  }
  text << "  -h, --help                this text\n";
  return text.str();
}

}  // namespace bridge
}  // namespace qel
