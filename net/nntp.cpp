#include "net/nntp.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <string>

#include "state/sjis.h"

namespace tamso {

namespace {

constexpr const char* kProtocol = "NNTP";
// QUIT is a courtesy; a server that does not answer it soon is not waited for.
constexpr std::chrono::milliseconds kQuitTimeout{10'000};

const std::string kStartTlsRefused = "TLS: サーバーが STARTTLS を受け付けません（"_sj;
const std::string kNoPlainFallback = "）。暗号化しない接続には切り替えません"_sj;

const std::string kNoGreeting = "サーバーから "_sj;
const std::string kNoGreetingHint =
    " 秒たっても最初の応答がありません（TLS のポートに暗号化なしで"
    "接続していないか、ファイアウォールを確認してください）"_sj;
const std::string kTooLarge = "応答が大きすぎます（"_sj;
const std::string kTooLargeEnd = " バイトを超えました）。接続を切ります"_sj;

// The next blank-separated word of `text` from `pos`, or an empty view.
std::string_view NextWord(std::string_view text, size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  const size_t start = pos;
  while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
  return text.substr(start, pos - start);
}

bool ParseNumber(std::string_view word, int64_t& value) {
  if (word.empty()) return false;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size();
}

}  // namespace

int ParseReplyCode(std::string_view line) {
  if (line.size() < 3) return 999;
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 999;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

T_NNTP::T_NNTP() { Port = 119; }

T_NNTP::~T_NNTP() {
  // No trace and no window events while the object goes.
  OnTrace = nullptr;
  Pump = nullptr;
  Logout();
}

void T_NNTP::Login() {
  T_TcpIp::Login();
  try {
    ReadGreeting();
    // MODE READER comes first: a mode-switching server refuses AUTHINFO
    // before it, and RFC 4643 forbids MODE READER after authentication.
    // A refusal of one step does not skip the other.
    auto step = [](auto&& exchange) {
      try {
        exchange();
      } catch (const EProtocolError&) {
      }
    };
    step([this] {
      Command("MODE READER");
      ReadReply();
    });
    if (ReplyCode == 502) throw ELoginRefused(ReplyCode, kProtocol, ReplyText);
    // After MODE READER: a mode-switching server offers STARTTLS only in
    // reader mode. Before AUTHINFO, so the password never goes in the clear.
    if (Tls == TTlsMode::StartTls) {
      Command("STARTTLS");
      ReadStatusLine();
      if (ReplyCode != 382)
        throw ETlsError(kStartTlsRefused + std::to_string(ReplyCode) + " " + ReplyText +
                        kNoPlainFallback);
      // Bytes that came after the 382 in the clear are no part of the session.
      ClearPending();
      StartTls();
    }
    if (!User.empty()) {
      step([this] {
        Command("authinfo user " + User);
        ReadReply();
        if (ReplyCode == 281) return;  // accepted without a password
        ClearPending();
        SendLineTraced("authinfo pass " + Password, "authinfo pass ********");
        ReadReply();
      });
      // 502 here says the server offers no authentication at all: reading may
      // still be open, and a GROUP that is not answers 480 on its own.
      if (IsLoginWall(ReplyCode)) throw ELoginRefused(ReplyCode, kProtocol, ReplyText);
    }
  } catch (...) {
    // A refused greeting, a lost connection or a failed STARTTLS: no half-open
    // session stays, and nothing more is sent.
    T_TcpIp::Logout();
    throw;
  }
}

void T_NNTP::ReadGreeting() {
  const auto saved = IdleTimeout;
  IdleTimeout = std::min(IdleTimeout, GreetingTimeout);
  try {
    ReadStatusLine();
  } catch (const ETimeout&) {
    IdleTimeout = saved;
    throw ETimeout(kNoGreeting + std::to_string((GreetingTimeout.count() + 999) / 1000) +
                   kNoGreetingHint);
  }
  IdleTimeout = saved;
  if (ReplyCode == 502) throw ELoginRefused(ReplyCode, kProtocol, ReplyText);
  if (ReplyCode > 399) throw EProtocolError(ReplyCode, kProtocol, ReplyText);
}

void T_NNTP::Logout() {
  // No QUIT on a dead connection, nor from a handler that interrupts a reply:
  // its answer would queue behind the rest of that reply.
  if (IsConnected() && !Ended() && SocketState() != 0 && !InsidePump()) {
    const auto saved = IdleTimeout;
    IdleTimeout = std::min(IdleTimeout, kQuitTimeout);
    try {
      Command("QUIT");
      ReadReply();
    } catch (const std::exception&) {
      // Whatever the answer, the connection is closed below.
    }
    IdleTimeout = saved;
  }
  T_TcpIp::Logout();
}

void T_NNTP::EnsureConnected() {
  if (!IsConnected()) Login();
}

void T_NNTP::Command(std::string_view line) {
  ClearPending();
  SendLine(line);
}

std::string_view T_NNTP::ReadStatusLine() {
  std::string_view line;
  if (!ReadLineView(line)) throw EConnectionLost("Connection closed by server");
  Trace(line, TraceReply);
  ReplyCode = ParseReplyCode(line);
  ReplyText = line.size() > 4 ? std::string(line.substr(4)) : std::string();
  return line;
}

void T_NNTP::ReadReply() {
  ReadStatusLine();
  if (ReplyCode > 399) throw EProtocolError(ReplyCode, kProtocol, ReplyText);
}

bool T_NNTP::NextTextLine(std::string_view& line, size_t& total) {
  if (!ReadLineView(line)) throw EConnectionLost("Connection closed by server");
  if (line.size() == 1 && line[0] == '.') return false;
  total += line.size() + 2;
  if (total > MaxReplyBytes) {
    // The rest would have to be read to reach the next reply: drop instead.
    Drop();
    throw EReplyTooLarge(kTooLarge + std::to_string(MaxReplyBytes) + kTooLargeEnd);
  }
  if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
  return true;
}

void T_NNTP::ReadTextResponse() {
  std::string_view line;
  size_t total = 0;
  while (NextTextLine(line, total)) AppendArticleLine(line);
}

void T_NNTP::ClearArticleLines() {
  // Enough spare strings for a 30 MB body of short lines; a freak article
  // longer than that must not stay in memory for the rest of the program.
  constexpr size_t kMaxSpare = 1 << 19;
  for (std::string& line : ArticleLines) {
    if (spare_lines_.size() >= kMaxSpare) break;
    spare_lines_.push_back(std::move(line));
  }
  ArticleLines.clear();
}

void T_NNTP::AppendArticleLine(std::string_view line) {
  if (spare_lines_.empty()) {
    ArticleLines.emplace_back(line);
    return;
  }
  ArticleLines.push_back(std::move(spare_lines_.back()));
  spare_lines_.pop_back();
  ArticleLines.back().assign(line);
}

void T_NNTP::FetchText(std::string_view command) {
  Command(command);
  const std::string_view status = ReadStatusLine();
  // A refusal has no text after it: waiting for a "." would never end.
  if (ReplyCode > 399) throw EProtocolError(ReplyCode, kProtocol, ReplyText);
  AppendArticleLine(status);
  ReadTextResponse();
}

void T_NNTP::FetchGroupList(std::string_view command) {
  EnsureConnected();
  GroupNames.clear();
  Command(command);
  ReadReply();
  std::string_view line;
  size_t total = 0;
  while (NextTextLine(line, total)) {
    const std::string_view name = line.substr(0, line.find(' '));
    if (!name.empty()) GroupNames.emplace_back(name);
  }
}

void T_NNTP::ListGroups() { FetchGroupList("LIST"); }

void T_NNTP::ListNewGroups(double since) { FetchGroupList("NEWGROUPS " + FormatNewsDate(since)); }

GroupRange T_NNTP::SelectGroup(const std::string& name) {
  EnsureConnected();
  Command("GROUP " + name);
  ReadReply();
  GroupRange range;
  size_t pos = 0;
  if (!ParseNumber(NextWord(ReplyText, pos), range.count) ||
      !ParseNumber(NextWord(ReplyText, pos), range.first) ||
      !ParseNumber(NextWord(ReplyText, pos), range.last))
    throw EProtocolError(ReplyCode, kProtocol, "Malformed GROUP reply: " + ReplyText);
  // Numbers that no server means: arithmetic on them would overflow, and
  // stepping through them would never end.
  constexpr int64_t kLimit = int64_t{1} << 62;
  if (range.first < 0 || range.last >= kLimit || range.first > range.last + 1)
    throw EProtocolError(ReplyCode, kProtocol, "GROUP reply out of range: " + ReplyText);
  return range;
}

void T_NNTP::StatArticle(int64_t number) {
  EnsureConnected();
  Command("STAT " + std::to_string(number));
  ReadReply();
}

void T_NNTP::FetchHead() {
  EnsureConnected();
  ClearArticleLines();
  FetchText("HEAD");
}

void T_NNTP::FetchBody() {
  EnsureConnected();
  ClearArticleLines();
  FetchText("BODY");
}

void T_NNTP::FetchArticle() {
  EnsureConnected();
  ClearArticleLines();
  FetchText("HEAD");
  AppendArticleLine({});
  FetchText("BODY");
}

void T_NNTP::FetchNext() {
  EnsureConnected();
  Command("NEXT");
  ReadReply();
  FetchArticle();
}

void T_NNTP::NextArticle() {
  EnsureConnected();
  Command("NEXT");
  ReadReply();
}

size_t T_NNTP::FetchTextInto(std::string_view command, std::string& out) {
  EnsureConnected();
  Command(command);
  return ReadTextReply(out);
}

void T_NNTP::SendPipelined(std::string_view commands) {
  EnsureConnected();
  Trace(commands, TraceCommand);
  SendText(commands);
}

size_t T_NNTP::ReadTextReply(std::string& out) {
  const size_t status = ReadStatusLine().size();
  // A refusal has no text after it: waiting for a "." would never end.
  if (ReplyCode > 399) throw EProtocolError(ReplyCode, kProtocol, ReplyText);
  const size_t start = out.size();
  std::string_view line;
  size_t total = 0;
  while (NextTextLine(line, total)) {
    out.append(line);
    out += "\r\n";
  }
  return status + (out.size() - start);
}

size_t T_NNTP::FetchHeadInto(std::string& out) { return FetchTextInto("HEAD", out); }

size_t T_NNTP::FetchBodyInto(std::string& out) { return FetchTextInto("BODY", out); }

}  // namespace tamso
