#pragma once
// The news client: the reading side of NNTP (RFC 977 with MODE READER and
// AUTHINFO USER/PASS) over T_TcpIp.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/tcpip.h"

namespace tamso {

// The three-digit code at the start of a status line; 999 when there is none.
int ParseReplyCode(std::string_view line);

// Estimated count, first and last article number of a selected group.
struct GroupRange {
  int64_t count = 0;
  int64_t first = 0;
  int64_t last = 0;
};

// The server refused the session itself: a greeting or MODE READER answered
// 502, or AUTHINFO answered 480, 481 or 482. Trying again the same way
// cannot help (and repeated logins are how accounts get locked).
class ELoginRefused : public EProtocolError {
 public:
  using EProtocolError::EProtocolError;
};

// A reply that answers another command than the one it should (another
// article's number or Message-ID): the connection is out of step.
class EReplyMismatch : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// Codes that say the server wants (other) credentials before this command.
inline bool IsLoginWall(int code) { return code == 480 || code == 481 || code == 482; }

// Every command logs in first when not connected and drops unread bytes
// before it is sent. Failures are exceptions of the ETcpIpError family:
// EProtocolError for a refusal (message = the server's text), EConnectionLost
// when the connection ends or stalls in the middle of a reply.
class T_NNTP : public T_TcpIp {
 public:
  T_NNTP();
  ~T_NNTP() override;

  // After a fetch: the status line of the command, then the text lines as
  // sent (dot-unstuffed, without the final "."). FetchArticle: HEAD status,
  // header lines, one empty line, BODY status, body lines.
  std::vector<std::string> ArticleLines;
  // The first word of each line of the last LIST / NEWGROUPS.
  std::vector<std::string> GroupNames;
  // Code of the last status line; 999 when it does not start with 3 digits.
  int ReplyCode = 0;
  // The last status line from its fifth character on.
  std::string ReplyText;
  // AUTHINFO is sent only when User is not empty.
  std::string User;
  std::string Password;
  // How long the greeting may take: a server that says nothing is a TLS port
  // spoken to in plain text or a firewall that swallows packets.
  std::chrono::milliseconds GreetingTimeout{30'000};
  // No real reply comes near this; a larger one is abandoned (EReplyTooLarge).
  size_t MaxReplyBytes = size_t{256} << 20;

  // Connects and reads the greeting (a greeting above 399 raises and closes
  // the connection; no greeting within GreetingTimeout raises ETimeout), then
  // sends MODE READER, STARTTLS when Tls asks for it (anything but 382 raises
  // ETlsError and closes the connection without another word), and, with a
  // user, AUTHINFO USER and PASS. A refusal that bars the session (see
  // ELoginRefused) raises and closes the connection; other refusals of those
  // steps are ignored: a server that does not know MODE READER or AUTHINFO
  // still gives a connection, whose commands then fail on their own.
  void Login() override;
  // Says QUIT when connected (not on a connection that has ended, nor from a
  // handler run while a reply is awaited), then closes the socket whatever
  // the reply is. Never throws.
  void Logout() override;

  void ListGroups();
  // Groups created since the date-time (days since 1899-12-30, local time).
  void ListNewGroups(double since);
  GroupRange SelectGroup(const std::string& name);
  // Makes `number` the server's current article; raises when refused.
  void StatArticle(int64_t number);
  void FetchHead();
  void FetchBody();
  void FetchArticle();
  // NEXT, then FetchArticle. At the end of the group the refusal is raised and
  // ArticleLines stays as it was.
  void FetchNext();
  // NEXT alone: the next article becomes the server's current one and
  // ReplyText begins with its number. Raises at the end of the group.
  void NextArticle();
  // HEAD or BODY of the current article with its text lines appended to
  // `out`, each ended by CR LF (the status line is not added; ArticleLines is
  // not touched). Returns the length of the response as ArticleLines would
  // hold it joined by CR LF: status line and text lines.
  size_t FetchHeadInto(std::string& out);
  size_t FetchBodyInto(std::string& out);

  // Pipelining: commands sent without waiting, their replies read later in
  // order. SendPipelined sends the lines (each ended by CR LF) in one write;
  // unread replies are kept. ReadTextReply reads the next reply of a HEAD,
  // BODY or ARTICLE: a refusal (above 399) is raised with no text after it,
  // else the text is appended to `out` as FetchHeadInto does and the length
  // returned; ReplyText begins with the article number.
  void SendPipelined(std::string_view commands);
  size_t ReadTextReply(std::string& out);

  // Reads a status line into ReplyCode and ReplyText; raises above 399.
  void ReadReply();
  // Reads lines up to the "." line and appends them to ArticleLines.
  void ReadTextResponse();

 private:
  // The next line of a text block into `line`; false at its "." line. Raises
  // when the connection ends first, and EReplyTooLarge (after dropping the
  // connection) once `total` passes MaxReplyBytes.
  bool NextTextLine(std::string_view& line, size_t& total);
  // The greeting, within GreetingTimeout.
  void ReadGreeting();
  void EnsureConnected();
  void Command(std::string_view line);
  // Reads a status line and sets ReplyCode and ReplyText; returns the line.
  std::string_view ReadStatusLine();
  // HEAD or BODY: status line (raised above 399) and text into ArticleLines.
  void FetchText(std::string_view command);
  size_t FetchTextInto(std::string_view command, std::string& out);
  // LIST or NEWGROUPS into GroupNames.
  void FetchGroupList(std::string_view command);
  // Empties ArticleLines, keeping its strings for the next lines: a large body
  // otherwise spends most of its time allocating and freeing lines.
  void ClearArticleLines();
  void AppendArticleLine(std::string_view line);

  std::vector<std::string> spare_lines_;
};

}  // namespace tamso
