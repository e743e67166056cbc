/*
 * Turns the settings' backup servers into fetch-pool servers, finds an article's Message-ID in its
 * header lines, and fetches single bodies from the backups for the group pass. BackupPoolServers
 * filters and orders the backups and gives each one a setup closure that copies its settings into
 * a connection. BackupFetch keeps those servers and builds its FetchPool only on the first Body
 * call, so no connection opens before an article is wanted. Close drops the pool and resets the
 * count of reported give-ups, so the next Body starts over with a new pool.
 */
#include "receive/backups.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "receive/engine.h"
#include "receive/replycheck.h"
#include "state/sjis.h"

namespace tamso {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<FetchPool::Server> BackupPoolServers(const Settings& settings, const T_NNTP& like) {
  std::vector<const BackupServer*> used;
  for (const BackupServer& b : settings.Backups()) {
    if (!b.Used()) continue;
    // The check runs for every used backup before any server is built, so one bad TLS value fails
    // the whole list and none is returned.
    if (!b.unreadable_tls.empty())
      throw ETlsError("バックアップサーバー "_sj + b.addr + " の TLS の設定値が不正です（TLS="_sj +
                      b.unreadable_tls + "）。0、1、2 のどれかにしてください。接続しません"_sj);
    used.push_back(&b);
  }
  // Level 0 first; one level's servers in the order of their slots.
  std::stable_sort(used.begin(), used.end(),
                   [](const BackupServer* a, const BackupServer* b) { return a->level < b->level; });
  std::vector<FetchPool::Server> servers;
  for (const BackupServer* b : used) {
    FetchPool::Server s;
    // A count outside the range is pulled into it: 0 becomes 1, and anything above kMaxConnections
    // becomes kMaxConnections.
    s.connections = std::clamp(b->conn, 1, kMaxConnections);
    s.level = b->level + 1;
    s.name = b->Name();
    // The closure captures this copy and the timeouts by value, so it does not depend on the
    // settings or `like` after this call returns.
    const BackupServer copy = *b;
    const auto timeout = like.IdleTimeout;
    const auto greeting = like.GreetingTimeout;
    const auto lookup = like.StartLookup;
    const size_t max_reply = like.MaxReplyBytes;
    s.setup = [copy, timeout, greeting, lookup, max_reply](T_NNTP& c, int) {
      c.Hostname = copy.addr;
      c.Port = PortOf(copy.port);
      c.Tls = static_cast<TTlsMode>(copy.tls);
      c.TlsCaFile = copy.tls_ca;
      c.TlsPin = copy.tls_pin;
      c.User = copy.user;
      // A password is sent only together with a user name; a password set without a user is
      // dropped.
      c.Password = copy.user.empty() ? std::string() : copy.pass;
      c.IdleTimeout = timeout;
      c.GreetingTimeout = greeting;
      c.StartLookup = lookup;
      c.MaxReplyBytes = max_reply;
    };
    servers.push_back(std::move(s));
  }
  return servers;
}

std::string MessageIdOf(std::string_view header) {
  size_t pos = 0;
  // Lines end in LF, with an optional CR; the first empty line ends the header, so a Message-ID
  // line in the body is never found.
  while (pos < header.size()) {
    size_t end = header.find('\n', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    // The length test keeps substr inside the line; the name matches in any case, and only at the
    // start of a line.
    if (line.size() < 11 || !SameTextNoCase(line.substr(0, 11), "message-id:")) continue;
    line.remove_prefix(11);
    while (!line.empty() && Blank(line.front())) line.remove_prefix(1);
    const size_t close = line.find('>');
    // A Message-ID goes into a command line: nothing that could end or split it.
    if (!line.starts_with('<') || close == std::string_view::npos) return {};
    const std::string_view id = line.substr(0, close + 1);
    for (const char c : id) {
      const auto u = static_cast<unsigned char>(c);
      // Space, tab, CR, LF, other control bytes and DEL all reject the id: "<a b@c>" yields an
      // empty result instead of a command split in two.
      if (u <= 0x20 || u == 0x7f) return {};
    }
    return std::string(id);
  }
  return {};
}

BackupFetch::BackupFetch(std::vector<FetchPool::Server> servers) : servers_(std::move(servers)) {}

BackupFetch::~BackupFetch() { Close(); }

BackupFetch::Result BackupFetch::Body(const std::string& message_id) {
  Result r;
  if (servers_.empty()) {
    r.reason = "no backup server";
    return r;
  }
  if (!pool_) {
    pool_ = std::make_unique<FetchPool>(servers_);
    pool_->Check = [](const Fetched& f, std::string& reason) {
      // A reply with no ends passes as good without a CRC check; otherwise a CRC mismatch marks it
      // damaged rather than failing it.
      if (f.ends.empty() || CheckYencBody(f.Text(0)).crc_ok) return FetchPool::Verdict::kGood;
      reason = "yEnc CRC does not match";
      return FetchPool::Verdict::kDamaged;
    };
    if (Tune) Tune(*pool_);
  }
  // Set on every call, not only when the pool is built, so a Pump changed between calls is the one
  // used.
  pool_->Pump = Pump;
  pool_->Add(next_id_++, "", {"BODY " + message_id});
  Fetched* f = nullptr;
  try {
    f = &pool_->Next();
  } catch (const ETcpIpError& e) {
    pool_->Clear();
    r.reason = e.what();
    return r;
  }
  // With no reply code, code is 0 and falls to kFailed; 222 is the body, 423 and 430 count as
  // missing.
  const int code = f->codes.empty() ? 0 : f->codes[0];
  if (!f->failure.empty()) {
    r.reason = f->failure;
  } else if (code == 222) {
    r.outcome = Result::kGot;
    r.body.assign(f->Text(0));
    r.damaged = f->damaged;
    if (f->server >= 0) r.server = servers_[static_cast<size_t>(f->server)].name;
  } else {
    r.outcome = code == 423 || code == 430 ? Result::kMissing : Result::kFailed;
    r.reason = std::to_string(code) + " " + (f->status.empty() ? "" : f->status[0]);
  }
  return r;
}

std::vector<std::string> BackupFetch::NewlyGivenUp() {
  std::vector<std::string> out;
  if (!pool_) return out;
  const auto& all = pool_->GivenUp();
  // told_ keeps how many entries were already returned, so each appears once; Close resets it
  // together with the pool.
  for (; told_ < all.size(); ++told_) out.push_back(all[told_]);
  return out;
}

void BackupFetch::Cancel() {
  if (pool_) pool_->Cancel();
}

void BackupFetch::Close() {
  if (pool_) pool_->Close();
  pool_.reset();
  told_ = 0;
}

}  // namespace tamso
