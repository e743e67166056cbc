#pragma once
// A scripted NNTP server for tests, in-process on 127.0.0.1 and a free port.
//
// The peer runs on a thread of its own. It works through a script of steps
// (send bytes, expect a command, pause, close); when the script is used up it
// hands every further connection and command to a responder. Each step that
// needs a connection when none is open first accepts the next one, so a
// script can cover reconnects: `...Close().Line("200 again")` greets the
// client's second connection.
//
//   NntpPeer peer;
//   peer.Line("200 ready")                   // greeting
//       .Expect("MODE READER").Line("200 reader")
//       .Expect("BODY").Send("222 0 <a@b>\r\nfirst li").Pause(50ms).Send("ne\r\n.\r\n");
//   T_NNTP nntp;  nntp.Hostname = "127.0.0.1";  nntp.Port = peer.port();
//
// Faults are plain steps: a reply split across sends (two Sends with a Pause
// between), two lines in one send (one Send), a stall (a long Pause), a close
// in the middle of a line (Send then Close), a reset (Reset), garbage (Send).
//
// TLS: UseTls makes every connection TLS from its first byte, or (with
// from_first_byte false) lets the StartTls step begin it after a 382 reply.
// CloseNotify ends the session cleanly, Close drops it without a word.
//
// A command that differs from the one a script step expects is reported as a
// test failure. Commands() lists every command line the peer received.
//
// For tests of the receive engine, NewsSpool is a responder that behaves like
// a small news server over groups and articles held in memory; subclass it
// and override OnCommand to inject faults at chosen commands.
//
// Configure the script and the responder before the client talks to the peer,
// or between client calls (the client waits for each reply, so the peer is
// then idle). The destructor wakes a stalled peer and closes everything.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace tamso::test {

struct TestCertificate;

// One thing the peer does.
struct PeerStep {
  enum Kind { kSend, kExpect, kPause, kClose, kReset, kRespond, kStartTls, kCloseNotify };
  Kind kind = kSend;
  // kSend: the bytes, sent as one send(); kExpect: the command line awaited
  // (empty: any command).
  std::shared_ptr<const std::string> bytes;
  std::chrono::milliseconds pause{0};

  static PeerStep Send(std::string bytes);
  // The text with CR LF after it.
  static PeerStep Line(std::string text);
  // Shares the bytes instead of copying them: for large replies sent often.
  static PeerStep Send(std::shared_ptr<const std::string> bytes);
  static PeerStep Pause(std::chrono::milliseconds ms);
  // Ordinary close (FIN).
  static PeerStep Close();
  // Close with a reset (RST): the client's next receive fails.
  static PeerStep Reset();
};
using PeerSteps = std::vector<PeerStep>;

// The lines as an NNTP text block: each line dot-stuffed and ended by CR LF,
// then the "." line.
std::string NntpText(const std::vector<std::string>& lines);

// Answers connections and commands once the script is used up. The default
// greets with 200, answers QUIT with 205 and a close, anything else with 500.
class PeerResponder {
 public:
  virtual ~PeerResponder() = default;
  virtual PeerSteps OnConnect();
  // `command` is the line without its CR LF.
  virtual PeerSteps OnCommand(const std::string& command);
};

class NntpPeer {
 public:
  // Listens on 127.0.0.1, or on ::1.
  explicit NntpPeer(bool ipv6 = false);
  ~NntpPeer();
  NntpPeer(const NntpPeer&) = delete;
  NntpPeer& operator=(const NntpPeer&) = delete;

  uint16_t port() const { return port_; }
  // Call before the client connects.
  void UseTls(const TestCertificate& cert, bool from_first_byte = true);

  // Script steps, run in order.
  NntpPeer& Send(std::string bytes);
  NntpPeer& Line(std::string text);
  // Waits for the next command line; reports a failure unless it equals
  // `command` (an empty `command` takes any line).
  NntpPeer& Expect(std::string command);
  // Expect(command), then Line(reply).
  NntpPeer& Reply(std::string command, std::string reply);
  NntpPeer& Pause(std::chrono::milliseconds ms);
  NntpPeer& Close();
  NntpPeer& Reset();
  // Reads one command and answers it with the responder, as if the script
  // were used up: a fault can be placed in the middle of normal traffic.
  NntpPeer& Respond();
  // TLS handshake on the open connection (after a 382 to STARTTLS).
  NntpPeer& StartTls();
  // Sends close_notify, then closes.
  NntpPeer& CloseNotify();
  NntpPeer& Step(PeerStep step);

  // Takes over when the script is used up (nullptr: the default responder).
  // The responder must outlive the peer or be replaced before it goes.
  void SetResponder(PeerResponder* responder);

  // Every command line received so far, without CR LF.
  std::vector<std::string> Commands() const;
  // Connections accepted so far.
  int Connections() const;
  // Bytes sent to clients so far: what crossed the wire from the server.
  uint64_t BytesSent() const { return bytes_sent_; }

 private:
  void Run();
  bool Accept();
  bool ReadCommand(std::string& line);
  void SendAll(const std::string& bytes);
  // Sleeps, or returns false early when the peer is stopping.
  bool Sleep(std::chrono::milliseconds ms);
  void CloseConnection(bool reset);
  void Execute(const PeerSteps& steps);
  void ExecuteOne(const PeerStep& step);
  // Polls fd for events together with the wake-up pipe; false when stopping.
  bool WaitFor(int fd, short events, int timeout_ms);
  // Server side of a TLS handshake on the connection; closes it on failure.
  void Handshake();
  // The connection as TLS: false when it fails or the peer is stopping.
  bool TlsIo(int ret);

  ssl_ctx_st* tls_context_ = nullptr;
  bool tls_from_first_byte_ = false;
  ssl_st* tls_ = nullptr;
  int listener_ = -1;
  int connection_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string input_;

  mutable std::mutex mutex_;
  std::deque<PeerStep> script_;
  PeerResponder default_responder_;
  PeerResponder* responder_ = &default_responder_;
  std::vector<std::string> commands_;
  int connections_ = 0;
  bool stopping_ = false;
  std::atomic<uint64_t> bytes_sent_{0};

  std::thread thread_;
};

// A responder that behaves like a small news server: MODE READER, AUTHINFO
// USER/PASS, LIST, NEWGROUPS, GROUP, STAT, NEXT, HEAD, BODY, ARTICLE, QUIT.
// The selected group and current article belong to the connection.
class NewsSpool : public PeerResponder {
 public:
  struct Article {
    std::vector<std::string> head;  // header lines
    std::vector<std::string> body;  // body lines, not dot-stuffed
  };

  void AddGroup(const std::string& name);
  // Also creates the group. The article's Message-ID is "<number.group@peer>".
  void AddArticle(const std::string& group, int64_t number, Article article);
  // Makes NEWGROUPS list the group (AddGroup'ed as well).
  void AddNewGroup(const std::string& name);
  // From now on every command but MODE READER, AUTHINFO and QUIT needs this
  // user and password first (480 otherwise).
  void RequireLogin(const std::string& user, const std::string& password);

  static std::string MessageId(const std::string& group, int64_t number);

  PeerSteps OnConnect() override;
  PeerSteps OnCommand(const std::string& command) override;

 protected:
  std::map<std::string, std::map<int64_t, Article>> groups_;
  std::vector<std::string> new_groups_;
  std::string user_, password_;
  // Per connection.
  std::string group_;
  int64_t current_ = 0;
  std::string given_user_;
  bool authenticated_ = false;
};

}  // namespace tamso::test
