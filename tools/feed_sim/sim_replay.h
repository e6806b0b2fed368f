// Replay of a capture file (docs/capture-format.md): the recorded market-data
// frames of each site type, served again to subscribed connections at the
// recorded pace, N times faster, or as fast as the socket takes them.
//
// A ReplayCapture is loaded once on the control thread before the sites start
// and is immutable afterwards (read by every site's loop thread). A
// ReplayCursor belongs to one connection and is called only on its loop
// thread; it owns that connection's position, pacing clock and per-channel
// index offsets.
#ifndef QEL_TOOLS_FEED_SIM_SIM_REPLAY_H
#define QEL_TOOLS_FEED_SIM_SIM_REPLAY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MetaData.pb.h"
#include "feed_sim.h"

namespace qel {
namespace sim {

// One recorded market-data frame, cut into what a replay needs: its metadata
// to restamp and its payload to send byte for byte.
struct ReplayFrame {
  int64_t receive_time_ns = 0;  // as recorded
  int16_t flags = 0;            // the recorded header flags (LZ4 bit included)
  int data_type = 0;
  int64_t channel = 0;
  int64_t channel_index = 0;    // as recorded
  int records = 0;
  std::vector<std::string> security_ids;  // sorted, unique: what a subscription by id matches
  com::quor::qel::model::MetaData meta;
  std::string payload;
};

// The frames of one site type in recorded order, with each channel's span of
// indexes (last - first + 1) so that a looped replay continues the sequence.
struct ReplaySiteFrames {
  std::vector<ReplayFrame> frames;
  std::map<int64_t, int64_t> channel_span;
};

class ReplayCapture {
 public:
  // Reads and checks the whole file. False with a one-line reason for a file
  // that cannot be read, a newer format version, or a frame that does not
  // decode; a stream cut short keeps its whole entries (the cut is put in
  // *warning).
  bool Load(const std::string& path, std::string* error, std::string* warning);
  // The frames of a site type; null when the capture holds none.
  const ReplaySiteFrames* Site(int site_type) const;
  std::set<int> site_types() const;
  int64_t frames() const { return m_frames; }
  int64_t records() const { return m_records; }

 private:
  std::map<int, ReplaySiteFrames> m_sites;
  int64_t m_frames = 0;
  int64_t m_records = 0;
};

// Where one connection is in its site type's recorded frames (see above).
class ReplayCursor {
 public:
  ReplayCursor(const ReplaySiteFrames* frames, const ReplaySpec& spec)
      : m_site(frames), m_spec(spec) {}

  // True when a subscription to these types and ids (ids by data type) and
  // the permitted types (empty = all) would receive the frame.
  static bool Selected(const ReplayFrame& f, const std::vector<int>& permitted,
                       const std::set<int>& types, const std::map<int, std::set<std::string>>& ids);

  // The next frame the subscription selects, skipping the others; null when
  // the capture is over (and not looping) or selects nothing. *wait_ns is 0
  // when the frame is due now, else how long until it is (the frame is kept
  // for the next call).
  const ReplayFrame* Next(int64_t now_ns, const std::vector<int>& permitted,
                          const std::set<int>& types,
                          const std::map<int, std::set<std::string>>& ids, int64_t* wait_ns);
  // Encodes the frame Next returned as sent now: the recorded payload and
  // flags, the metadata with SendTime set to now and ChannelIndex moved on
  // by the loops done. Advances past it.
  void BuildFrame(const ReplayFrame& f, int64_t now_ns, std::string* out);
  int64_t loops() const { return m_loops; }
  int64_t last_index_sent() const { return m_last_index_sent; }
  bool finished() const { return m_finished; }

 private:
  const ReplaySiteFrames* m_site;
  ReplaySpec m_spec;
  size_t m_pos = 0;
  int64_t m_last_index_sent = 0;
  int64_t m_loops = 0;
  bool m_finished = false;
  bool m_clock_started = false;
  int64_t m_start_ns = 0;         // wall time the current pass started
  int64_t m_first_recorded_ns = 0;  // recorded time of the pass's first frame
  std::map<int64_t, int64_t> m_index_offset;  // per channel, grows by the span each loop
};

}  // namespace sim
}  // namespace qel

#endif  // QEL_TOOLS_FEED_SIM_SIM_REPLAY_H
