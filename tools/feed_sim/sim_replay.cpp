// Replay of a capture file; loading on the control thread, cursors on their
// connection's loop thread.
#include "sim_replay.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>

#include "MarketData.pb.h"
#include "capture.h"
#include "sim_frame.h"

namespace qel {
namespace sim {

namespace model = com::quor::qel::model;
namespace qc = com::quor::kbr::client;

namespace {

// The security id of a record: the id field of whichever record message is set.
std::string RecordSecurityId(const model::MarketData& md) {
  // Walks only the fields actually set on the MarketData. The first message-typed field whose
  // record has a string QELSecurityID, or else SecurityID, gives the id. A record with neither
  // yields an empty string, which then counts as an id like any other.
  const auto* refl = md.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> set;
  refl->ListFields(md, &set);
  for (const auto* f : set) {
    if (f->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) continue;
    const google::protobuf::Message& rec = refl->GetMessage(md, f);
    const auto* d = rec.GetDescriptor();
    const auto* id = d->FindFieldByName("QELSecurityID");
    if (id == nullptr) id = d->FindFieldByName("SecurityID");
    if (id != nullptr && id->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
      return rec.GetReflection()->GetString(rec, id);
    }
  }
  return {};
}

}  // namespace

bool ReplayCapture::Load(const std::string& path, std::string* error, std::string* warning) {
  qc::CaptureReader reader(path);
  if (!reader.ok()) {
    *error = "--replay " + path + ": " + reader.error();
    return false;
  }
  qc::CaptureEntry entry;
  std::vector<model::MarketData> records;
  // For each site type and channel, the lowest and highest recorded channel index; after the loop
  // these become channel_span.
  std::map<int, std::map<int64_t, std::pair<int64_t, int64_t>>> index_range;  // first, last
  for (;;) {
    const qc::CaptureReader::Result r = reader.Next(&entry);
    if (r == qc::CaptureReader::Result::kEnd) break;
    // A truncated stream still loads: the entries already read stay, and the reader's message goes
    // to *warning instead of *error.
    if (r == qc::CaptureReader::Result::kTruncated) {
      *warning = reader.error();
      break;
    }
    if (r == qc::CaptureReader::Result::kError) {
      *error = "--replay " + path + ": " + reader.error();
      return false;
    }
    // m_frames counts the entries accepted so far, so messages number entries from 1.
    const std::string where = "--replay " + path + ": entry " + std::to_string(m_frames + 1);
    if (entry.frame.size() < kHeaderLen) {
      *error = where + " is shorter than a frame header";
      return false;
    }
    const FrameHeader h = DecodeHeader(entry.frame.data());
    // Header, metadata and payload must add up to the entry's exact size. Negative lengths are
    // refused first, because the casts to size_t would make them huge.
    if (h.meta_len < 0 || h.payload_len < 0 ||
        kHeaderLen + static_cast<size_t>(h.meta_len) + static_cast<size_t>(h.payload_len) !=
            entry.frame.size()) {
      *error = where + ": the frame's lengths do not match the entry";
      return false;
    }
    ReplayFrame f;
    if (!f.meta.ParseFromArray(entry.frame.data() + kHeaderLen, h.meta_len)) {
      *error = where + ": the metadata does not parse";
      return false;
    }
    // records is reused across entries, so it is cleared before each decode. The decoded records
    // are only counted and scanned for security ids, not kept.
    records.clear();
    std::string decode_error;
    if (qc::DecodeCaptureFrame(entry.frame, &records, &decode_error) != 0) {
      *error = where + ": " + decode_error;
      return false;
    }
    f.receive_time_ns = entry.receive_time_ns;
    f.flags = h.flags;
    f.data_type = f.meta.qeldatatype();
    f.channel = f.meta.channelno();
    f.channel_index = f.meta.channelindex();
    f.records = static_cast<int>(records.size());
    for (const auto& md : records) f.security_ids.push_back(RecordSecurityId(md));
    std::sort(f.security_ids.begin(), f.security_ids.end());
    f.security_ids.erase(std::unique(f.security_ids.begin(), f.security_ids.end()),
                         f.security_ids.end());
    // The payload is everything after the header and metadata; a replay sends it byte for byte
    // with the recorded flags.
    f.payload.assign(entry.frame, kHeaderLen + static_cast<size_t>(h.meta_len), std::string::npos);
    auto& range = index_range[entry.site_type];
    auto it = range.find(f.channel);
    if (it == range.end()) {
      range.emplace(f.channel, std::make_pair(f.channel_index, f.channel_index));
    } else {
      it->second.first = std::min(it->second.first, f.channel_index);
      it->second.second = std::max(it->second.second, f.channel_index);
    }
    ++m_frames;
    m_records += f.records;
    m_sites[entry.site_type].frames.push_back(std::move(f));
  }
  // Example: a channel recorded with indexes 100 through 149 gets span 50, so on the second pass
  // its recorded index 100 is sent as 150.
  for (const auto& site : index_range) {
    for (const auto& ch : site.second) {
      m_sites[site.first].channel_span[ch.first] = ch.second.second - ch.second.first + 1;
    }
  }
  return true;
}

const ReplaySiteFrames* ReplayCapture::Site(int site_type) const {
  auto it = m_sites.find(site_type);
  return it == m_sites.end() ? nullptr : &it->second;
}

std::set<int> ReplayCapture::site_types() const {
  std::set<int> out;
  for (const auto& kv : m_sites) out.insert(kv.first);
  return out;
}

bool ReplayCursor::Selected(const ReplayFrame& f, const std::vector<int>& permitted,
                            const std::set<int>& types,
                            const std::map<int, std::set<std::string>>& ids) {
  // The permitted list filters first: a type subscribed by type is still dropped when a non-empty
  // permitted list lacks it.
  if (!permitted.empty() &&
      std::find(permitted.begin(), permitted.end(), f.data_type) == permitted.end()) {
    return false;
  }
  if (types.count(f.data_type) > 0) return true;
  // Without a subscription to the whole type, the frame needs at least one of its security ids
  // among those subscribed for that type.
  auto it = ids.find(f.data_type);
  if (it == ids.end()) return false;
  for (const auto& id : f.security_ids) {
    if (it->second.count(id) > 0) return true;
  }
  return false;
}

const ReplayFrame* ReplayCursor::Next(int64_t now_ns, const std::vector<int>& permitted,
                                      const std::set<int>& types,
                                      const std::map<int, std::set<std::string>>& ids,
                                      int64_t* wait_ns) {
  *wait_ns = 0;
  // *wait_ns is reset first, so every null return leaves it at 0.
  if (m_site == nullptr || m_site->frames.empty() || m_finished) return nullptr;
  const std::vector<ReplayFrame>& frames = m_site->frames;
  // One whole pass without a selected frame means the subscription selects
  // nothing: stop looking rather than loop for ever.
  for (size_t scanned = 0; scanned <= frames.size(); ++scanned) {
    // At the end a non-looping cursor finishes. A looping one wraps, moves every channel's offset
    // on by its span, and restarts the clock so that the new pass's first selected frame is due at
    // once.
    if (m_pos == frames.size()) {
      if (!m_spec.loop) {
        m_finished = true;
        return nullptr;
      }
      m_pos = 0;
      ++m_loops;
      for (const auto& kv : m_site->channel_span) m_index_offset[kv.first] += kv.second;
      m_clock_started = false;
    }
    const ReplayFrame& f = frames[m_pos];
    if (!Selected(f, permitted, types, ids)) {
      ++m_pos;
      continue;
    }
    // The pacing clock starts at a pass's first selected frame, not at frame 0, so frames skipped
    // before it add no delay.
    if (!m_clock_started) {
      m_clock_started = true;
      m_start_ns = now_ns;
      m_first_recorded_ns = f.receive_time_ns;
    }
    // Example: with speed 2, a frame recorded 300 ms after the pass's first is due 150 ms after
    // m_start_ns; at 100 ms, *wait_ns is 50 ms. With speed 0 or less nothing waits. A negative
    // offset is clamped to 0.
    if (m_spec.speed > 0) {
      const double offset = static_cast<double>(f.receive_time_ns - m_first_recorded_ns) / m_spec.speed;
      const int64_t due = m_start_ns + static_cast<int64_t>(std::max(0.0, offset));
      if (due > now_ns) *wait_ns = due - now_ns;
    }
    // m_pos is not advanced here; BuildFrame advances it, so a frame that is not yet due comes
    // back on the next call.
    return &f;
  }
  return nullptr;
}

void ReplayCursor::BuildFrame(const ReplayFrame& f, int64_t now_ns, std::string* out) {
  // The metadata is copied, so the capture that all connections share stays unchanged.
  model::MetaData meta = f.meta;
  meta.set_sendtime(now_ns);
  auto off = m_index_offset.find(f.channel);
  // Channels with no offset entry, as on the first pass, keep their recorded index.
  if (off != m_index_offset.end()) meta.set_channelindex(f.channel_index + off->second);
  m_last_index_sent = meta.channelindex();
  out->clear();
  AppendRawFrame(out, meta, f.payload.data(), f.payload.size(), f.flags);
  // m_pos advances whatever f is, so f must be the frame Next just returned.
  ++m_pos;
}

// Loads the capture only to learn its site types. For each type no node serves, it appends a node
// with default settings, except that its TLS follows discovery_tls. Load's warning is dropped
// here.
bool AddReplayNodes(Scenario* sc, std::string* error) {
  ReplayCapture capture;
  std::string warning;
  if (!capture.Load(sc->replay.file, error, &warning)) return false;
  for (int st : capture.site_types()) {
    const bool has_node = std::any_of(sc->nodes.begin(), sc->nodes.end(),
                                      [st](const NodeSpec& n) { return n.site_type == st; });
    if (has_node) continue;
    NodeSpec n;
    n.site_type = st;
    n.tls = sc->discovery_tls;
    sc->nodes.push_back(n);
  }
  return true;
}

}  // namespace sim
}  // namespace qel
