// qel-bridge without NATS: the security-id-to-subject-token mapping (a table
// of ids, each must give a legal, reversible token, and distinct ids distinct
// tokens), the hand-over queue's bound, and the flag parser (its own flags
// and qel-cli's login flags, with the errors that name the flag).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge_options.h"
#include "handover_queue.h"
#include "subject.h"

namespace qb = qel::bridge;

namespace {

// A token is legal when it is non-empty and every byte is printable ASCII above the space, with
// none of '.', '*' or '>', the NATS subject separator and wildcards.
bool IsLegalToken(const std::string& token) {
  if (token.empty()) return false;
  for (const char c : token) {
    // The cast to unsigned makes bytes from 0x80 up compare as 128 to 255, so the ">= 127" test
    // refuses them. A plain char could hold them as negative numbers.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 127 || c == '.' || c == '*' || c == '>') return false;
  }
  return true;
}

struct TokenCase {
  std::string id;
  std::string token;
};

// Each id must give exactly the listed token, the token must be legal, and SecurityIdFromToken
// must give the id back. For example, "A_B" becomes "A%5FB" because a bare '_' in a token reads
// back as '.'.
TEST(SubjectTest, SecurityIdsBecomeLegalReversibleTokens) {
  const std::vector<TokenCase> cases = {
      {"600000.SH", "600000_SH"},
      {"000001.SZ", "000001_SZ"},
      {"IF2406-C-3500", "IF2406-C-3500"},
      {"A_B", "A%5FB"},            // '_' is escaped, since it stands for '.'
      {"X*Y>Z", "X%2AY%3EZ"},      // wildcards
      {"a b\tc", "a%20b%09c"},     // white space
      {"100%", "100%25"},
      {"", "%"},                   // no id
      {"..", "__"},
      {std::string("\xC3\xA9", 2), "%C3%A9"},  // UTF-8 bytes one by one
  };
  // All the case ids differ, so a set of tokens as large as the case list shows that no two ids
  // share a token.
  std::set<std::string> tokens;
  for (const TokenCase& c : cases) {
    const std::string token = qb::SecurityIdToken(c.id);
    EXPECT_EQ(token, c.token) << "id '" << c.id << "'";
    EXPECT_TRUE(IsLegalToken(token)) << token;
    std::string back;
    EXPECT_TRUE(qb::SecurityIdFromToken(token, &back)) << token;
    EXPECT_EQ(back, c.id) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), cases.size());  // distinct ids, distinct tokens
}

TEST(SubjectTest, TokensTheWriterNeverMakesAreRefused) {
  // Each of these is a spelling the writer does not produce: an empty token, a cut-off or non-hex
  // escape, an escape for a character with a plain spelling, lowercase hex, and a raw '.'. Reading
  // any of them must fail.
  for (const std::string token : {"", "%4", "%zz", "%41" /* 'A' has a plain spelling */, "%2E", "a.b", "%5f"}) {
    std::string id;
    EXPECT_FALSE(qb::SecurityIdFromToken(token, &id)) << "'" << token << "'";
  }
}

TEST(SubjectTest, SubjectNamesSiteTypeRecordTypeAndId) {
  // The subject is "qel.<site type>.<record type>.<token>". An empty id still gets the token "%",
  // so the last element is never empty.
  EXPECT_EQ(qb::RecordSubject(1, "QELStock", "600000.SH"), "qel.1.QELStock.600000_SH");
  EXPECT_EQ(qb::RecordSubject(12, "QELTrade", ""), "qel.12.QELTrade.%");
}

TEST(HandoverQueueTest, RefusesPastItsBoundWithoutWaitingAndKeepsOrder) {
  qb::HandoverQueue<int> queue(3);
  using Push = qb::HandoverQueue<int>::Push;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.TryPush(int{i}), Push::kQueued);
  // At the bound of 3 the fourth push is refused with kFull straight away. The test thread would
  // otherwise block here, because nothing is popping.
  EXPECT_EQ(queue.TryPush(3), Push::kFull);
  std::deque<int> out;
  // A deadline of now takes only what is already queued, at most the batch size: 2 of 3. That
  // frees one place, so pushing 4 succeeds.
  EXPECT_EQ(queue.PopBatch(&out, 2, std::chrono::steady_clock::now()), 2u);
  EXPECT_EQ(queue.TryPush(4), Push::kQueued);
  EXPECT_EQ(queue.PopBatch(&out, 10, std::chrono::steady_clock::now()), 2u);
  EXPECT_EQ(out, (std::deque<int>{0, 1, 2, 4}));
  // Closed: nothing more is taken, what is queued still comes out.
  EXPECT_EQ(queue.TryPush(5), Push::kQueued);
  queue.Close();
  // After Close, pushes are refused with kClosed, but item 5, pushed before Close, is still handed
  // out below.
  EXPECT_EQ(queue.TryPush(6), Push::kClosed);
  out.clear();
  EXPECT_EQ(queue.PopBatch(&out, 10, std::chrono::steady_clock::now() + std::chrono::hours(1)), 1u);
  EXPECT_EQ(out, (std::deque<int>{5}));
}

TEST(HandoverQueueTest, EveryItemIsTakenOrRefusedAcrossThreads) {
  qb::HandoverQueue<int64_t> queue(64);
  constexpr int kProducers = 3;
  constexpr int64_t kEach = 20000;
  std::atomic<int64_t> refused_sum{0};
  std::atomic<int64_t> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int64_t i = 1; i <= kEach; ++i) {
        // The values p * kEach + i cover 1 to n exactly once: producer 1's first value is 20001,
        // and n is 60000. That is why the two sums must add up to n(n+1)/2.
        const int64_t v = p * kEach + i;
        if (queue.TryPush(int64_t{v}) != qb::HandoverQueue<int64_t>::Push::kQueued) {
          refused.fetch_add(1);
          refused_sum.fetch_add(v);
        }
      }
    });
  }
  int64_t taken = 0;
  int64_t taken_sum = 0;
  std::thread consumer([&] {
    std::deque<int64_t> batch;
    for (;;) {
      // The 50 ms deadline bounds each wait, so the loop returns to check Closed() even while no
      // items arrive.
      queue.PopBatch(&batch, 100, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      for (const int64_t v : batch) {
        ++taken;
        taken_sum += v;
      }
      batch.clear();
      // Close is called only after every producer has joined, so once the queue is closed and
      // empty no further item can appear.
      if (queue.Closed() && queue.Size() == 0) return;
    }
  });
  for (auto& t : producers) t.join();
  queue.Close();
  consumer.join();
  // taken and taken_sum are written only by the consumer thread and are read here after its join.
  const int64_t n = kProducers * kEach;
  EXPECT_EQ(taken + refused.load(), n);
  EXPECT_EQ(taken_sum + refused_sum.load(), n * (n + 1) / 2);
}

// These are the qel-cli login flags every case starts from; ParseBridgeOptions still requires
// them.
std::vector<std::string> Login() {
  return {"--port", "9100", "--user", "demo", "--password", "pw", "--types", "3,9"};
}

TEST(BridgeOptionsTest, OwnFlagsAndQelCliFlagsTogether) {
  std::vector<std::string> args = Login();
  // The list mixes the "--flag=value" form (--stream-max-age=3600) with flags that take a separate
  // value and with bare flags.
  for (const char* a : {"--nats", "nats://10.0.0.1:4333", "--stream", "QEL", "--stream-max-age=3600", "--json",
                        "--queue", "100", "--ids", "600000.SH", "--count", "5", "--drain", "0", "--no-tls"}) {
    args.push_back(a);
  }
  const qb::BridgeParseOutcome out = qb::ParseBridgeOptions(args);
  ASSERT_EQ(out.kind, qb::BridgeParseOutcome::Kind::kRun) << out.error;
  EXPECT_EQ(out.options.nats_url, "nats://10.0.0.1:4333");
  EXPECT_EQ(out.options.stream, "QEL");
  EXPECT_EQ(out.options.stream_max_age_s, 3600);
  EXPECT_TRUE(out.options.json);
  EXPECT_EQ(out.options.queue_records, 100);
  EXPECT_EQ(out.options.drain_seconds, 0);
  EXPECT_EQ(out.options.login.port, 9100);
  EXPECT_EQ(out.options.login.data_types, (std::vector<int>{3, 9}));
  EXPECT_EQ(out.options.login.security_ids, (std::vector<std::string>{"600000.SH"}));
  EXPECT_EQ(out.options.login.count, 5);
  EXPECT_EQ(out.options.login.tls, qel::cli::CliOptions::Tls::kOff);
}

TEST(BridgeOptionsTest, ErrorsNameTheFlag) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--stream", "a.b"}, "--stream: "},
      {{"--stream"}, "--stream: needs a value"},
      {{"--queue", "0"}, "--queue: "},
      {{"--json=1"}, "--json: takes no value"},
      {{"--summary"}, "--summary: not a qel-bridge flag"},
      {{"--every", "2"}, "--every: not a qel-bridge flag"},
      {{"--metrics", "0"}, "--metrics: not a qel-bridge flag"},
      {{"--bogus"}, "unknown flag '--bogus'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = Login();
    args.insert(args.end(), c.first.begin(), c.first.end());
    const qb::BridgeParseOutcome out = qb::ParseBridgeOptions(args);
    EXPECT_EQ(out.kind, qb::BridgeParseOutcome::Kind::kError) << c.second;
    // rfind(prefix, 0) == 0 holds only when the error begins with the expected text, so an error
    // may add detail after the flag name.
    EXPECT_EQ(out.error.rfind(c.second, 0), 0u) << out.error;
  }
  // The login flags are still required, as in qel-cli.
  const qb::BridgeParseOutcome missing = qb::ParseBridgeOptions({"--nats", "nats://127.0.0.1:1"});
  // The bridge's own flags alone do not satisfy the parser: the missing login flags give an error
  // that begins "--port: missing".
  EXPECT_EQ(missing.kind, qb::BridgeParseOutcome::Kind::kError);
  EXPECT_EQ(missing.error.rfind("--port: missing", 0), 0u) << missing.error;
}

}  // namespace
