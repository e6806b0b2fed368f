// Replay of a capture by the simulator, without sockets: the kept capture
// loads with its frames per site type; the cursor keeps the recorded pace
// divided by the speed (or none at "max"), selects frames by subscription,
// continues each channel's index across loops instead of going back, and
// stops after the last frame unless looping; a newer capture version and a
// corrupt entry are refused with a reason.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MetaData.pb.h"
#include "feed_sim.h"
#include "sim_frame.h"
#include "sim_replay.h"
#include "support/temp_dir.h"

namespace sim = qel::sim;
namespace model = com::quor::qel::model;

namespace {

const char* const kKeptCapture = QEL_TEST_DATA_DIR "/sim_two_sites.qelcap";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The kept capture: 3 LZ4 stock frames on site type 1, 3 plain trade frames
// on site type 2, 4 records each (tests/data/sim_two_sites.json).
class ReplayCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error, warning;
    ASSERT_TRUE(m_capture.Load(kKeptCapture, &error, &warning)) << error;
    EXPECT_TRUE(warning.empty()) << warning;
  }

  // The ChannelIndex of a frame the cursor built.
  static int64_t SentIndex(const std::string& frame, int64_t* send_time = nullptr) {
    const sim::FrameHeader h = sim::DecodeHeader(frame.data());
    model::MetaData meta;
    EXPECT_TRUE(meta.ParseFromArray(frame.data() + sim::kHeaderLen, h.meta_len));
    if (send_time != nullptr) *send_time = meta.sendtime();
    return meta.channelindex();
  }

  sim::ReplayCapture m_capture;
  const std::vector<int> m_all_permitted{};  // every type permitted
  const std::set<int> m_stock{3};
  const std::map<int, std::set<std::string>> m_no_ids{};
};

TEST_F(ReplayCaptureTest, KeptCaptureLoadsPerSiteType) {
  EXPECT_EQ(m_capture.frames(), 6);
  EXPECT_EQ(m_capture.records(), 24);
  EXPECT_EQ(m_capture.site_types(), (std::set<int>{1, 2}));
  const sim::ReplaySiteFrames* stock = m_capture.Site(1);
  ASSERT_NE(stock, nullptr);
  ASSERT_EQ(stock->frames.size(), 3u);
  for (const sim::ReplayFrame& f : stock->frames) {
    EXPECT_EQ(f.data_type, 3);
    EXPECT_EQ(f.records, 4);
    EXPECT_NE(f.flags & sim::kFlagLz4, 0);
    EXPECT_EQ(f.security_ids, (std::vector<std::string>{"000001.SZ", "600000.SH"}));
  }
  EXPECT_EQ(m_capture.Site(7), nullptr);
}

TEST_F(ReplayCaptureTest, PayloadGoesOutAsRecordedWithSendTimeRestamped) {
  const std::string bytes = ReadAll(kKeptCapture);
  sim::ReplayCursor cursor(m_capture.Site(1), sim::ReplaySpec{"x", 0, false});
  int64_t wait = -1;
  const sim::ReplayFrame* f = cursor.Next(1000, m_all_permitted, m_stock, m_no_ids, &wait);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(wait, 0);
  std::string out;
  cursor.BuildFrame(*f, 123456789, &out);
  const sim::FrameHeader h = sim::DecodeHeader(out.data());
  EXPECT_EQ(h.flags, f->flags);
  const std::string payload = out.substr(sim::kHeaderLen + static_cast<size_t>(h.meta_len));
  EXPECT_EQ(payload, f->payload);
  // The recorded payload is found verbatim in the file.
  EXPECT_NE(bytes.find(payload), std::string::npos);
  int64_t send_time = 0;
  EXPECT_EQ(SentIndex(out, &send_time), f->channel_index);
  EXPECT_EQ(send_time, 123456789);
}

TEST_F(ReplayCaptureTest, PaceIsTheRecordedGapsDividedByTheSpeed) {
  const std::vector<sim::ReplayFrame>& frames = m_capture.Site(1)->frames;
  struct Case {
    double speed;
    bool paced;
  };
  for (const Case c : {Case{1, true}, Case{4, true}, Case{0, false}}) {
    SCOPED_TRACE(c.speed);
    sim::ReplayCursor cursor(m_capture.Site(1), sim::ReplaySpec{"x", c.speed, false});
    const int64_t start = 5'000'000'000;
    std::string out;
    for (size_t i = 0; i < frames.size(); ++i) {
      int64_t wait = 0;
      const sim::ReplayFrame* f = cursor.Next(start, m_all_permitted, m_stock, m_no_ids, &wait);
      ASSERT_EQ(f, &frames[i]);
      const int64_t recorded_gap = frames[i].receive_time_ns - frames[0].receive_time_ns;
      const int64_t expected = c.paced ? static_cast<int64_t>(static_cast<double>(recorded_gap) / c.speed) : 0;
      EXPECT_NEAR(static_cast<double>(wait), static_cast<double>(expected), 1.0);
      // Asked again once it is due, the same frame comes with no wait.
      f = cursor.Next(start + wait, m_all_permitted, m_stock, m_no_ids, &wait);
      ASSERT_EQ(f, &frames[i]);
      EXPECT_EQ(wait, 0);
      cursor.BuildFrame(*f, start, &out);
    }
    int64_t wait = 0;
    EXPECT_EQ(cursor.Next(start, m_all_permitted, m_stock, m_no_ids, &wait), nullptr);
    EXPECT_TRUE(cursor.finished());
  }
}

TEST_F(ReplayCaptureTest, LoopContinuesEachChannelsIndexInsteadOfGoingBack) {
  const std::vector<sim::ReplayFrame>& frames = m_capture.Site(1)->frames;
  sim::ReplayCursor cursor(m_capture.Site(1), sim::ReplaySpec{"x", 0, true});
  std::map<int64_t, int64_t> last;  // channel -> last index sent
  std::string out;
  for (size_t i = 0; i < 3 * frames.size(); ++i) {
    int64_t wait = 0;
    const sim::ReplayFrame* f = cursor.Next(0, m_all_permitted, m_stock, m_no_ids, &wait);
    ASSERT_NE(f, nullptr) << i;
    cursor.BuildFrame(*f, 0, &out);
    const int64_t index = SentIndex(out);
    auto it = last.find(f->channel);
    if (it != last.end()) {
      EXPECT_EQ(index, it->second + 1) << "frame " << i << " channel " << f->channel;
    }
    last[f->channel] = index;
  }
  EXPECT_EQ(cursor.loops(), 2);
  EXPECT_FALSE(cursor.finished());
}

TEST_F(ReplayCaptureTest, SubscriptionSelectsFramesByTypeIdAndPermission) {
  const sim::ReplayFrame& stock = m_capture.Site(1)->frames[0];
  struct Case {
    const char* name;
    std::vector<int> permitted;
    std::set<int> types;
    std::map<int, std::set<std::string>> ids;
    bool selected;
  };
  const std::vector<Case> cases = {
      {"by type", {}, {3}, {}, true},
      {"other type", {}, {9}, {}, false},
      {"by an id it carries", {}, {}, {{3, {"600000.SH"}}}, true},
      {"by an id it lacks", {}, {}, {{3, {"600519.SH"}}}, false},
      {"the id under another type", {}, {}, {{9, {"600000.SH"}}}, false},
      {"type not permitted", {9}, {3}, {}, false},
      {"type permitted", {3, 9}, {3}, {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::ReplayCursor::Selected(stock, c.permitted, c.types, c.ids), c.selected) << c.name;
  }
  // A subscription that selects nothing ends the search instead of spinning,
  // looping or not.
  for (bool loop : {false, true}) {
    sim::ReplayCursor cursor(m_capture.Site(1), sim::ReplaySpec{"x", 0, loop});
    int64_t wait = 0;
    EXPECT_EQ(cursor.Next(0, m_all_permitted, {9}, m_no_ids, &wait), nullptr) << loop;
  }
}

TEST(ReplayCaptureRefusal, NewerVersionAndCorruptEntriesAreRefusedWithAReason) {
  qel_test::TempDir dir;
  const std::string good = ReadAll(kKeptCapture);
  ASSERT_GT(good.size(), 40u);

  std::string newer = good;
  newer[8] = 99;  // version, little-endian uint16 at offset 8
  newer[9] = 0;
  const std::string newer_path = dir.path() + "/newer.qelcap";
  std::ofstream(newer_path, std::ios::binary) << newer;

  std::string corrupt = good;
  // The first entry's frame header announces a metadata length past the entry.
  corrupt[16 + 16 + 4] = '\x7f';
  const std::string corrupt_path = dir.path() + "/corrupt.qelcap";
  std::ofstream(corrupt_path, std::ios::binary) << corrupt;

  struct Case {
    std::string path;
    const char* reason;
  };
  for (const Case& c : {Case{newer_path, "capture format version 99 is newer than this reader's"},
                        Case{corrupt_path, "entry 1"},
                        Case{dir.path() + "/missing.qelcap", "missing.qelcap"}}) {
    sim::ReplayCapture capture;
    std::string error, warning;
    EXPECT_FALSE(capture.Load(c.path, &error, &warning)) << c.path;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }

  // The simulator refuses to start on such a file, with the same reason.
  sim::Scenario sc;
  sc.nodes = {{1, 100, false, 0}};
  sc.replay.file = newer_path;
  sc.log = [](const std::string&) {};
  sim::FeedSimulator simulator(sc);
  EXPECT_FALSE(simulator.Start());
  EXPECT_NE(simulator.LastError().find("is newer than this reader's"), std::string::npos) << simulator.LastError();
}

TEST(ReplayNodes, ACaptureWithoutScenarioGetsOneNodePerSiteType) {
  sim::Scenario sc;
  sc.nodes = {{2, 50, false, 0}};  // site type 2 already has a node
  sc.discovery_tls = true;
  sc.replay.file = kKeptCapture;
  std::string error;
  ASSERT_TRUE(sim::AddReplayNodes(&sc, &error)) << error;
  ASSERT_EQ(sc.nodes.size(), 2u);
  EXPECT_EQ(sc.nodes[0].priority, 50);
  EXPECT_EQ(sc.nodes[1].site_type, 1);
  EXPECT_TRUE(sc.nodes[1].tls);
}

}  // namespace
