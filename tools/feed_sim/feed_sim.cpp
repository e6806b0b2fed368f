// FeedSimulator's public methods and what they drive in SimulatorImpl: TLS
// set-up, start and stop of the sites and the query service, node and
// discovery control, statistics. Control calls come from any thread and are
// serialised by SimulatorImpl's life mutex; the sites' loop threads do the
// socket work (sim_site, sim_connection).
#include "feed_sim.h"

#include <openssl/err.h>

#include <set>
#include <thread>

#include "sim_impl.h"
#include "sim_records.h"

namespace qel {
namespace sim {

namespace {

// Only the oldest entry of OpenSSL's per-thread error queue is reported; ERR_error_string_n
// truncates the text to fit the 255 characters plus terminator of buf, and an empty queue gives
// the generic text instead of a code of 0.
std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A server context holding one certificate chain and its key; null with a
// reason in *error when either does not load or they do not match.
SslCtxPtr LoadServerContext(const std::string& cert, const std::string& key, std::string* error) {
  // SslCtxPtr owns the context, so each early return below frees it.
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    *error = "cannot create the TLS context: " + OpenSslError();
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    *error = "cannot load certificate " + cert + ": " + OpenSslError();
    return nullptr;
  }
  // SSL_CTX_check_private_key makes a key that loads but does not belong to the certificate fail
  // here too, reported under the key file's name.
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "cannot load key " + key + ": " + OpenSslError();
    return nullptr;
  }
  return ctx;
}

}  // namespace

// Loads one server context per TLS node that has its own files (m_node_ssl_ctx), and the shared
// m_ssl_ctx only when something falls back to it: TLS discovery, TLS query while the query service
// is enabled, or a TLS node without a node_tls entry. Example: one TLS node with its own files,
// plain discovery and no query service leaves need false, so empty tls_cert_file and tls_key_file
// are accepted.
bool SimulatorImpl::SetUpTls() {
  bool need = m_scenario.discovery_tls || (m_scenario.query_enabled && m_scenario.query_tls);
  std::string error;
  for (size_t i = 0; i < m_scenario.nodes.size(); ++i) {
    // node_tls entries of nodes whose tls is false are never loaded.
    if (!m_scenario.nodes[i].tls) continue;
    auto own_files = m_scenario.node_tls.find(static_cast<int>(i));
    if (own_files == m_scenario.node_tls.end()) {
      need = true;
      continue;
    }
    SslCtxPtr own = LoadServerContext(own_files->second.cert_file, own_files->second.key_file, &error);
    if (!own) {
      SetError("node " + std::to_string(i) + ": " + error);
      return false;
    }
    m_node_ssl_ctx[static_cast<int>(i)] = std::move(own);
  }
  if (!need) return true;
  if (m_scenario.tls_cert_file.empty() || m_scenario.tls_key_file.empty()) {
    SetError("a TLS listener needs a certificate and a key file");
    return false;
  }
  m_ssl_ctx = LoadServerContext(m_scenario.tls_cert_file, m_scenario.tls_key_file, &error);
  if (!m_ssl_ctx) {
    SetError(error);
    return false;
  }
  return true;
}

// The order matters: TLS, stream checks and the capture are done before any loop thread exists.
// Listeners are opened only after every site loop runs, each through loop().Call, which runs the
// lambda on the loop thread and hands back its result. A returned port of 0 means failure, with
// the reason left in err.
bool SimulatorImpl::Start() {
  MutexLock life(m_life_mu);
  if (m_started) return true;
  m_started = true;
  if (!SetUpTls()) return StartFailed(LastError());
  for (size_t i = 0; i < m_scenario.streams.size(); ++i) {
    const StreamSpec& s = m_scenario.streams[i];
    // A non-empty channels list is what keeps the j % s.channels.size() below from dividing by
    // zero.
    if (!IsValidRecordKind(s.record_kind) || s.channels.empty() || s.security_ids.empty() ||
        s.batch <= 0) {
      return StartFailed("stream " + std::to_string(i) +
                         ": needs a valid record kind, channels, security ids and a batch > 0");
    }
  }
  if (replaying()) {
    m_replay = std::make_unique<ReplayCapture>();
    std::string error, warning;
    if (!m_replay->Load(m_scenario.replay.file, &error, &warning)) return StartFailed(error);
    if (!warning.empty()) Log("replay: " + warning);
    Log("replay: " + std::to_string(m_replay->frames()) + " frames, " +
        std::to_string(m_replay->records()) + " records from " + m_scenario.replay.file);
  }
  // One Site per distinct node site type; the set drops duplicates. A stream whose site type no
  // node uses gets no Site and is never served.
  std::set<int> site_types;
  for (const auto& n : m_scenario.nodes) site_types.insert(n.site_type);
  m_discovery = std::make_unique<Site>(this, true, 0);
  if (!m_discovery->StartLoop()) return StartFailed("cannot start the discovery loop");
  for (int st : site_types) {
    auto site = std::make_unique<Site>(this, false, st);
    // Under replay the site is given its site type's captured frames, and every stream is skipped
    // at the next check.
    if (m_replay) site->set_replay_frames(m_replay->Site(st));
    for (const auto& s : m_scenario.streams) {
      if (s.site_type != st || m_replay) continue;
      StreamRuntime rt;
      rt.spec = s;
      // One template per security id, channels taken round-robin: channels {1,2} and ids A, B, C
      // give A on 1, B on 2, C on 1.
      for (size_t j = 0; j < s.security_ids.size(); ++j) {
        RecordTemplate t;
        std::string err;
        if (!RecordTemplate::Build(s, s.security_ids[j], s.channels[j % s.channels.size()], &t,
                                   &err)) {
          return StartFailed(err);
        }
        rt.templates.push_back(std::move(t));
      }
      site->streams().push_back(std::move(rt));
    }
    if (!site->StartLoop()) return StartFailed("cannot start a site loop");
    m_sites[st] = std::move(site);
  }
  std::string err;
  // Node index -1 addresses the discovery listener. err is captured by reference and written on
  // the loop thread, then read here once Call has returned.
  const uint16_t dport = m_discovery->loop().Call([&] {
    return m_discovery->Listen(-1, m_scenario.discovery_tls, m_scenario.bind_ip,
                               m_scenario.discovery_port, &err);
  });
  if (dport == 0) return StartFailed(err);
  {
    // Ports are published under m_mu, a lock apart from the life mutex.
    MutexLock lk(m_mu);
    m_discovery_port = dport;
  }
  for (size_t i = 0; i < m_scenario.nodes.size(); ++i) {
    const NodeSpec& n = m_scenario.nodes[i];
    // The lookup always finds a Site, because site_types was built from these same nodes.
    Site* site = m_sites[n.site_type].get();
    // The port asked for; the one actually bound is what gets stored in m_node_ports, and
    // RestartNode asks for NodePort(node_index) again to listen on it.
    const uint16_t want = NodePort(static_cast<int>(i));
    const uint16_t port = site->loop().Call(
        [&] { return site->Listen(static_cast<int>(i), n.tls, m_scenario.bind_ip, want, &err); });
    if (port == 0) return StartFailed(err);
    MutexLock lk(m_mu);
    m_node_ports[i] = port;
  }
  // Started last, so m_ssl_ctx is already loaded when query_tls is set.
  return StartQueryService();
}

// Without a reference file of its own, the service uses the path compiled in as
// QEL_SIM_REFERENCE_DATA.
bool SimulatorImpl::StartQueryService() {
  if (!m_scenario.query_enabled) return true;
  const std::string file = m_scenario.query_reference_file.empty()
                               ? std::string(QEL_SIM_REFERENCE_DATA)
                               : m_scenario.query_reference_file;
  std::vector<ReferenceSecurity> data;
  std::string err;
  if (!LoadReferenceData(file, &data, &err)) return StartFailed(err);
  QueryService::Hooks hooks;
  hooks.check_password = [this](const std::string& u, const std::string& p) {
    return m_credentials.CheckPassword(u, p);
  };
  // Each hook reads the faults or credentials when it is called, so SetFaults and SetUser reach
  // query connections that are already open at their next event.
  hooks.refuse_login = [this] { return GetFaults().refuse_query_login; };
  hooks.silent = [this] { return GetFaults().no_query_response; };
  hooks.trickle_ms = [this] { return GetFaults().trickle_query_ms; };
  hooks.flood_other_frames = [this] { return GetFaults().flood_query_other_frames; };
  hooks.log = [this](const std::string& line) { Log(line); };
  m_query = std::make_unique<QueryService>(std::move(data), std::move(hooks));
  if (m_query->Start(m_scenario.bind_ip, m_scenario.query_port,
                     m_scenario.query_tls ? m_ssl_ctx.get() : nullptr, &err) == 0) {
    return StartFailed(err);
  }
  // Release store; the port reads 0 until the service listens and again after StopLocked.
  m_query_port.store(m_query->Port(), std::memory_order_release);
  return true;
}

void SimulatorImpl::Stop() {
  MutexLock life(m_life_mu);
  StopLocked();
}

// Callable when nothing was started, since every member is checked or empty. Loops are stopped
// before their Site objects are destroyed, so no loop thread runs against a freed Site. m_started
// goes back to false so that Start can run again.
void SimulatorImpl::StopLocked() {
  if (m_query) m_query->Stop();
  m_query.reset();
  m_query_port.store(0, std::memory_order_release);
  if (m_discovery) m_discovery->StopLoop();
  for (auto& kv : m_sites) kv.second->StopLoop();
  m_discovery.reset();
  m_sites.clear();
  m_started = false;
}

// False for an index outside Scenario::nodes or when its site type has no Site. Call waits for the
// Unlisten to be applied.
bool SimulatorImpl::StopNode(int node_index) {
  MutexLock life(m_life_mu);
  if (node_index < 0 || static_cast<size_t>(node_index) >= m_scenario.nodes.size()) return false;
  Site* site = SiteOf(m_scenario.nodes[static_cast<size_t>(node_index)].site_type);
  if (!site) return false;
  site->loop().Call([&] { site->Unlisten(node_index); });
  return true;
}

bool SimulatorImpl::RestartNode(int node_index) {
  MutexLock life(m_life_mu);
  if (node_index < 0 || static_cast<size_t>(node_index) >= m_scenario.nodes.size()) return false;
  const NodeSpec& n = m_scenario.nodes[static_cast<size_t>(node_index)];
  Site* site = SiteOf(n.site_type);
  if (!site) return false;
  const uint16_t port = NodePort(node_index);
  std::string err;
  // Unlisten and Listen run in one loop turn; the old listener is gone before the same port is
  // bound again.
  const uint16_t got = site->loop().Call([&] {
    site->Unlisten(node_index);
    return site->Listen(node_index, n.tls, m_scenario.bind_ip, port, &err);
  });
  // The bind failure reason goes to LastError; the node then stays without a listener.
  if (got == 0) SetError(err);
  return got != 0;
}

bool SimulatorImpl::StopDiscovery() {
  MutexLock life(m_life_mu);
  if (!m_discovery) return false;
  m_discovery->loop().Call([&] { m_discovery->Unlisten(-1); });
  return true;
}

bool SimulatorImpl::RestartDiscovery() {
  MutexLock life(m_life_mu);
  if (!m_discovery) return false;
  const uint16_t port = DiscoveryPort();
  std::string err;
  // Same unlisten-then-listen sequence as RestartNode, on node index -1 and the port discovery
  // currently holds.
  const uint16_t got = m_discovery->loop().Call([&] {
    m_discovery->Unlisten(-1);
    return m_discovery->Listen(-1, m_scenario.discovery_tls, m_scenario.bind_ip, port, &err);
  });
  if (got == 0) SetError(err);
  return got != 0;
}

// m_stats_mu is held for the whole walk, but each cell's mu only while it is copied. Each
// connection's counters are consistent with themselves, not across connections. Discovery cells
// add only their login counts; datafeed cells add the rest. Example: two datafeed cells with
// records_sent 10 and 5, one of them closed, give records_sent 15 and open_datafeed_connections 1.
SimulatorStats SimulatorImpl::Stats() const {
  SimulatorStats out;
  MutexLock lk(m_stats_mu);
  out.connections.reserve(m_cells.size());
  for (const auto& kv : m_cells) {
    ConnectionStats s;
    {
      MutexLock clk(kv.second->mu);
      s = kv.second->s;
    }
    if (s.discovery) {
      out.discovery_logins_ok += s.logins_ok;
      out.discovery_logins_refused += s.logins_refused;
    } else {
      out.datafeed_logins_ok += s.logins_ok;
      out.datafeed_logins_refused += s.logins_refused;
      out.records_sent += s.records_sent;
      out.md_frames_sent += s.md_frames_sent;
      out.heartbeats_answered += s.heartbeats_answered;
      out.subscribe_requests += s.subscribe_requests;
      if (s.open) ++out.open_datafeed_connections;
    }
    out.connections.push_back(std::move(s));
  }
  return out;
}

// ---------------------------------------------------------------------------
// FeedSimulator

FeedSimulator::FeedSimulator(Scenario scenario)
    : m_impl(std::make_unique<SimulatorImpl>(std::move(scenario))) {}
// Stop runs under the life mutex, so destruction waits for any control call in progress.
FeedSimulator::~FeedSimulator() { Stop(); }

bool FeedSimulator::Start() { return m_impl->Start(); }
void FeedSimulator::Stop() { m_impl->Stop(); }
std::string FeedSimulator::LastError() const { return m_impl->LastError(); }
const Scenario& FeedSimulator::scenario() const { return m_impl->scenario(); }
uint16_t FeedSimulator::DiscoveryPort() const { return m_impl->DiscoveryPort(); }
uint16_t FeedSimulator::QueryPort() const { return m_impl->QueryPort(); }
uint16_t FeedSimulator::NodePort(int site_type, int idx) const {
  return m_impl->NodePort(m_impl->NodeIndex(site_type, idx));
}
uint16_t FeedSimulator::NodePortByIndex(int node_index) const {
  return m_impl->NodePort(node_index);
}
int FeedSimulator::NodeIndex(int site_type, int idx) const {
  return m_impl->NodeIndex(site_type, idx);
}
bool FeedSimulator::StopNode(int node_index) { return m_impl->StopNode(node_index); }
bool FeedSimulator::RestartNode(int node_index) { return m_impl->RestartNode(node_index); }
bool FeedSimulator::StopDiscovery() { return m_impl->StopDiscovery(); }
bool FeedSimulator::RestartDiscovery() { return m_impl->RestartDiscovery(); }

int SimulatorImpl::CloseDatafeedConnections(int site_type) {
  MutexLock life(m_life_mu);
  int n = 0;
  // AllSites decides which sites a site_type selects. n adds up what ForEachOpen returns for each
  // site.
  for (Site* site : AllSites(site_type)) {
    n += site->loop().Call([site] {
      return site->ForEachOpen(-2, [](Connection* c) {
        c->Close();
        return true;
      });
    });
  }
  return n;
}

int SimulatorImpl::SendMalformed(Malformed kind, int site_type) {
  MutexLock life(m_life_mu);
  int n = 0;
  for (Site* site : AllSites(site_type)) {
    n += site->loop().Call([site, kind] {
      return site->ForEachOpen(-2, [kind](Connection* c) {
        // The && skips SendMalformed on connections not logged in, and only sends that succeed are
        // counted.
        return c->logged_in() && c->SendMalformed(kind);
      });
    });
  }
  return n;
}

int FeedSimulator::CloseDatafeedConnections(int site_type) {
  return m_impl->CloseDatafeedConnections(site_type);
}
int FeedSimulator::SendMalformed(Malformed kind, int site_type) {
  return m_impl->SendMalformed(kind, site_type);
}

// Only the node and discovery kinds can return false; the close, malformed and fault kinds report
// true whatever their count. The false after the switch is reached only by a kind value outside
// the enum.
bool FeedSimulator::RunAction(const ScheduledAction& a) {
  using K = ScheduledAction::Kind;
  switch (a.kind) {
    case K::kStopNode: return StopNode(a.node_index);
    case K::kRestartNode: return RestartNode(a.node_index);
    case K::kStopDiscovery: return StopDiscovery();
    case K::kRestartDiscovery: return RestartDiscovery();
    case K::kCloseConnections: CloseDatafeedConnections(a.site_type); return true;
    case K::kSendMalformed: SendMalformed(a.malformed, a.site_type); return true;
    case K::kSetFaults: SetFaults(a.faults); return true;
  }
  return false;
}

void FeedSimulator::SetFaults(const Faults& faults) { m_impl->SetFaults(faults); }
Faults FeedSimulator::GetFaults() const { return m_impl->GetFaults(); }
void FeedSimulator::SetUser(const std::string& name, const std::string& password) {
  m_impl->credentials().SetUser(name, password);
}
std::string FeedSimulator::IssueToken(const std::string& user) {
  return m_impl->credentials().IssueToken(user);
}
void FeedSimulator::RevokeTokens() { m_impl->credentials().RevokeTokens(); }
void FeedSimulator::SetPermittedDataTypes(const std::vector<int>& types) {
  m_impl->SetPermitted(types);
}
SimulatorStats FeedSimulator::Stats() const { return m_impl->Stats(); }

// pred is tested before the deadline, so a zero timeout still evaluates it once. Each poll copies
// the full Stats, then sleeps 5 ms.
bool FeedSimulator::WaitFor(const std::function<bool(const SimulatorStats&)>& pred,
                            std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(Stats())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Compares with >=, and the totals include closed connections. Logins from connections that
// already went away therefore count toward n.
bool FeedSimulator::WaitForDatafeedLogins(int64_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([n](const SimulatorStats& s) { return s.datafeed_logins_ok >= n; }, timeout);
}

bool FeedSimulator::WaitForRecords(int64_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([n](const SimulatorStats& s) { return s.records_sent >= n; }, timeout);
}

}  // namespace sim
}  // namespace qel
