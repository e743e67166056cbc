#pragma once
// The receive engine: one pass over the subscribed groups, article by
// article, from where the last pass stopped up to the newest article. Each
// article is fetched once (HEAD and BODY of the current article; NEXT alone
// steps), then decoded or stored raw; the group table keeps what is done.
//
// How a front end drives it (the main window, tamso-run and the tests):
//  - The front end owns the client, the decoder, the settings, the group
//    table and lists, the run state and the status display (with itself as
//    the StatusSink view), and builds one ReceiveEngine over them. It sets
//    the client's and the decoder's pump to its event processing, and hands
//    USER and PASS to the client whenever the settings are loaded.
//  - Start button: bring the settings model up to date from the controls,
//    then Start(). The pass runs on the caller's thread and returns its
//    outcome; events run inside it through the pumps.
//  - Interrupt button: Interrupt(). The scheduler also sets
//    RunState::ScheduledStop. The run obeys at its next article boundary.
//  - Every second: Tick(). When it returns true, call Restart() outside the
//    tick (a zero-time single shot; tamso-run simply calls it next). Only
//    one restart is queued at a time.
//  - Close during a run (close box, scheduled stop, SIGTERM): when Running()
//    is true, RequestClose() and leave the shutdown to the code that called
//    Start() or Restart(): they return kClosing once the run has let go of
//    everything, and nothing is written by the run after that. When the run
//    began before the event loop (argument "S"), the caller of Start() then
//    ends the program instead of entering the loop.
//  - A scheduled stop ends the run with kClosing after it has called
//    view.CloseMainWindow().
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "decode/all_dec.h"
#include "net/nntp.h"
#include "receive/pass_report.h"
#include "receive/runstate.h"
#include "receive/status.h"
#include "state/grouptable.h"
#include "state/readstate.h"
#include "state/settings.h"

namespace tamso {

enum class RunOutcome {
  kNotStarted,      // a precondition failed (its message was shown), or a run is active
  kLoginFailed,     // the server could not be reached or refused the greeting
  kComplete,        // every group done: "再受信可能"
  kInterrupted,     // the interrupt button or a signal: "再開待ち"
  kRestartPending,  // a network step failed; Tick() asks for Restart()
  kClosing,         // the program is closing: save and end it now
  kWriteFailed,     // an article could not be written; see FailureMessage()
};

// The files beside the program (Shift-JIS paths).
struct EngineFiles {
  std::string read_state;  // dedarud
  std::string run_log;     // dedarud.log
  std::string detail_log;  // dedarud_D.log
  // The three in `program_dir` (ending with "/").
  static EngineFiles In(std::string_view program_dir);
};

// PORT and the TLS keys onto the client; the server address is the caller's.
void ApplyServerSettings(T_NNTP& client, const Settings& settings);

class ReceiveEngine {
 public:
  ReceiveEngine(T_NNTP& client, TDecode& decoder, Settings& settings, GroupTable& table,
                GroupLists& lists, RunState& run, StatusDisplay& status, EngineFiles files);
  ~ReceiveEngine();
  ReceiveEngine(const ReceiveEngine&) = delete;
  ReceiveEngine& operator=(const ReceiveEngine&) = delete;

  // The start button (Button5Click): one pass, or its continuation.
  RunOutcome Start();
  // The interrupt button (Button8Click).
  void Interrupt();
  // The one-second timer (Timer2Timer) without the restart: counts the
  // second while a run is active or waits for its restart, and shows the
  // transfer rate. True when the front end should call Restart() now.
  bool Tick();
  // Reconnect, then Start(): the restart after a failed network step.
  RunOutcome Restart();
  // Login, GROUP of the current row, STAT of the current article; errors
  // are swallowed (the run that follows meets them again). False when one
  // of the steps failed.
  bool Reconnect();
  // The window is closing (or the process is told to end).
  void RequestClose();
  // The label above the unsubscribed grid (Label4DblClick): toggles the
  // picture preview of decoded files.
  void TogglePreview();

  bool Running() const { return running_; }
  bool ControlsLocked() const { return locked_; }
  bool PreviewEnabled() const { return preview_; }
  bool CloseRequested() const { return close_requested_; }
  // What the current or last pass did; shown to the view when it ends.
  const PassReport& Report() const { return report_; }
  // The message of the last kWriteFailed: the file and the reason.
  const std::string& FailureMessage() const { return failure_; }

  // Pipelined fetching: HEAD and BODY of the next few articles are sent
  // while the current one is still arriving. Off only to compare.
  bool Pipelining = true;
  // Articles whose commands are sent ahead of the one being read.
  static constexpr size_t kPipelineDepth = 8;

  // Saves the read state between groups (AREC). The default writes
  // files.read_state with LAST from the settings; the window may put its own
  // save with the progress window here. Throwing reports a failed save.
  std::function<void()> SaveReadStateHook;

 private:
  // How an article or a group step ended.
  enum class Flow { kGo, kGroupEnd, kStop };

  RunOutcome RunGroups();
  Flow ArticleLoop();
  Flow Stop(RunOutcome outcome);
  void NextRow();
  void SaveBetweenGroups();

  // Article selection.
  void PrepareGroupRange(int64_t first, int64_t last);
  Flow PositionInGroup();
  bool CheckArticleLimits();
  Flow StepToNextArticle();
  // A failed network step: the run waits for its restart.
  Flow NetworkFailed();

  // Pipelining. pending_ holds the articles whose "HEAD n" and "BODY n"
  // were sent and whose replies are not read yet, in order.
  bool Pipelined() const { return Pipelining && !pipeline_broken_; }
  std::string PipelineCommands();
  // Reads the head of the first pending article into the buffer; false when
  // the server has no such article (both its replies are then consumed).
  bool ReadPendingHead(int64_t number);
  void CheckReplyNumber(int64_t number);
  // Unread replies cannot be skipped over: the connection is dropped.
  void DropPipeline();

  // The article.
  bool FetchArticle();
  void ShowArticleSubject();
  bool HandOffArticle();
  bool StoreRaw();
  void ShowPicturePreview(const std::string& path);
  // The decoder's files and the set of the part into the pass report.
  void NoteDecoded(const TDecode::PartSet& set);
  void WriteDetailLine(const std::string& files, size_t size, bool continued, bool bingo,
                       const std::vector<std::string>& warnings = {});
  bool WriteFailed(const std::string& path, const std::string& reason);
  bool DecoderWriteFailed(const std::string& error);

  void ShowArticleStatus(const char* activity_utf8);
  void Memo(const std::string& sjis);
  void SetLocked(bool running);
  RunOutcome EndOfPass(RunOutcome outcome);
  std::string Cell(int column) const;

  T_NNTP& client_;
  TDecode& decoder_;
  Settings& settings_;
  GroupTable& table_;
  GroupLists& lists_;
  RunState& run_;
  StatusDisplay& status_;
  StatusSink& view_;
  EngineFiles files_;

  // The article being worked on; its memory is kept for the next one.
  ArticleBuffer buffer_;
  std::string out_dir_;
  std::string work_dir_;
  int64_t first_ = 0;
  int64_t last_ = 0;
  bool fetched_ = false;
  RunOutcome stop_ = RunOutcome::kComplete;

  bool running_ = false;
  bool locked_ = false;
  bool preview_ = false;
  bool close_requested_ = false;
  bool restart_queued_ = false;
  bool restarting_ = false;
  std::string failure_;
  PassReport report_;

  std::deque<int64_t> pending_;
  bool head_ready_ = false;  // the head of CurrentArticle is in the buffer already
  size_t head_length_ = 0;
  bool gap_seen_ = false;    // a pending number was missing: step with NEXT again
  bool pipeline_broken_ = false;  // a reply came out of place: not for this run
};

}  // namespace tamso
