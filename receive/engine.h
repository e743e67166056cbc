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
//  - Interrupt button: Interrupt(). The scheduler calls
//    RequestScheduledStop(). The run obeys at its next article boundary; a
//    run that waits for its restart ends at once.
//  - Every second: Tick(). When it returns true, call Restart() outside the
//    tick (a zero-time single shot; tamso-run simply calls it next). Only
//    one restart is queued at a time, and only once its wait (1, 2, 4 ... 60
//    seconds while no article arrives) has passed.
//  - Close during a run (close box, scheduled stop, SIGTERM): when Running()
//    is true, RequestClose() and leave the shutdown to the code that called
//    Start() or Restart(): they return kClosing once the run has let go of
//    everything, and nothing is written by the run after that. When the run
//    began before the event loop (argument "S"), the caller of Start() then
//    ends the program instead of entering the loop.
//  - A scheduled stop ends the run with kClosing after it has called
//    view.CloseMainWindow().
//
// Server replies are sorted once: an article the server does not have (423,
// 430) is passed over and marked done; a refusal that bars the session (480,
// 481, 482, and 502 at login) ends the run as a failed login; a network
// failure or 400/503 restarts it; any other refusal is tried three times
// across restarts, then the article or group is passed over.
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <memory>
#include <utility>
#include <functional>
#include <string>
#include <string_view>

#include "decode/all_dec.h"
#include "door/par2.h"
#include "door/door.h"
#include "net/nntp.h"
#include "receive/backoff.h"
#include "receive/backups.h"
#include "receive/fetchpool.h"
#include "receive/pipeline.h"
#include "receive/pass_report.h"
#include "receive/runstate.h"
#include "receive/status.h"
#include "state/filehelpers.h"
#include "state/grouptable.h"
#include "state/readstate.h"
#include "state/settings.h"

namespace tamso {

struct UnpackStep;

enum class RunOutcome {
  kNotStarted,      // a precondition failed (its message was shown), or a run is active
  kLoginFailed,     // the server could not be reached or refused the greeting
  kComplete,        // every group done: "再受信可能"
  kInterrupted,     // the interrupt button or a signal: "再開待ち"
  kRestartPending,  // a network step failed; Tick() asks for Restart()
  kClosing,         // the program is closing: save and end it now
  kWriteFailed,     // an article or the read state could not be written; see
                    // FailureMessage(), which no box has shown yet
  kGaveUp,          // MaxRestartsInARow restarts without an article; see FailureReason()
};

// The files beside the program (Shift-JIS paths).
struct EngineFiles {
  std::string read_state;  // dedarud
  std::string run_log;     // dedarud.log
  std::string detail_log;  // dedarud_D.log
  // Articles handed off since the last save (dedarud.jnl); none kept when empty.
  std::string journal;
  // The four in `program_dir` (ending with "/").
  static EngineFiles In(std::string_view program_dir);
};

// Control characters as \xNN: outside text (a group name from the server)
// must not reach a terminal raw.
std::string EscapeControls(std::string_view text);

// PORT and the TLS keys onto the client; the server address is the caller's.
// A TLS value that is no mode raises ETlsError naming it: connecting in the
// clear instead would send the password unprotected.
// The port of a PORT setting; 119 when it is no port number.
uint16_t PortOf(std::string_view text);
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
  // The interrupt button (Button8Click). A run waiting for its restart ends
  // here (as interrupted).
  void Interrupt();
  // The scheduled disconnect: an interruption that then closes the window.
  void RequestScheduledStop();
  // The one-second timer (Timer2Timer) without the restart: counts the
  // second while a run is active or waits for its restart, and shows the
  // transfer rate, and while a restart waits, why and how long still. True
  // when the front end should call Restart() now.
  bool Tick();
  // Start() again after a failed network step: one new connection, at the
  // same group and article.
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
  // A run is on: running, or waiting for its restart.
  bool RunActive() const { return locked_; }
  bool RestartPending() const { return run_.RestartPending; }
  int InterruptRequests() const { return run_.InterruptRequests; }
  // Why the last run failed or waits for its restart: the server's line or
  // the system's error text.
  const std::string& FailureReason() const { return reason_; }
  bool ControlsLocked() const { return locked_; }
  bool PreviewEnabled() const { return preview_; }
  bool CloseRequested() const { return close_requested_; }
  // What the current or last pass did; shown to the view when it ends.
  const PassReport& Report() const { return report_; }
  // The message of the last kWriteFailed: the file and the reason. During
  // the run it went to the status bar and the run log only; a front end may
  // show it in a box once the run has ended, unless a close is pending.
  const std::string& FailureMessage() const { return failure_; }

  // Pipelined fetching: HEAD and BODY of the next few articles are sent
  // while the current one is still arriving. Off only to compare.
  bool Pipelining = true;
  // Articles whose commands are sent ahead of the one being read.
  static constexpr size_t kPipelineDepth = ArticlePipeline::kDepth;
  // With CONN above 1, after an extra connection has taken the main one's
  // server, port, TLS and login: tests point each at a server of its own.
  FetchPool::Setup ExtraConnection;
  // For tests: the backup servers' pool, once made.
  std::function<void(FetchPool&)> BackupConnection;
  // For tests: the extra connections' pool, once made (its ramp set).
  std::function<void(FetchPool&)> ExtraPool;
  // Restarts in a row without an article before the run gives up (kGaveUp);
  // 0: never (the window keeps trying).
  int MaxRestartsInARow = 0;
  // Attempts at an article or group the server keeps refusing.
  static constexpr int kMaxAttempts = 3;
  // The clock of the restart waits; tests put their own here.
  std::function<std::chrono::steady_clock::time_point()> Now = std::chrono::steady_clock::now;

  // Saves the read state between groups (AREC). The default writes
  // files.read_state with LAST from the settings; the window may put its own
  // save with the progress window here. Throwing reports a failed save.
  std::function<void()> SaveReadStateHook;

  // Verifies and repairs the par2 sets a group completed (PAR2), at the
  // group's end. Tests point its program elsewhere.
  Par2Runner Par2;

  // The par2 sets the last group's end verified or mended, and how: the
  // sets whose files are all there, whole, for what comes after (unpacking).
  const std::vector<Par2Mended>& Par2Sets() const { return par2_sets_; }

  // The door's counts, for the tests.
  const Door& DoorForTests() const { return door_; }

 private:
  // How an article or a group step ended. kPassedOver: the article was not
  // stored (the server does not have it or kept refusing it) and the run
  // goes on after it.
  enum class Flow { kGo, kGroupEnd, kStop, kPassedOver };

  RunOutcome RunGroups();
  Flow SelectCurrentGroup(const std::string& name, GroupRange& range);
  Flow ReadGroup(const std::string& name);
  Flow ArticleLoop();
  Flow Stop(RunOutcome outcome);
  void NextRow();
  // False (the run stops) when the read state could not be saved.
  bool SaveBetweenGroups();
  // The group's output and work directories made; false when one cannot be.
  bool PrepareDirectories();
  // The par2 sets that the files this group wrote may change (with the
  // files their postings brought before), verified and mended.
  void MendPar2Sets();
  // The archive sets among the files this group wrote (taken before par2
  // ran), unpacked after par2; and the unpacks a kill cut short.
  void UnpackArchives(
      const std::map<std::string, std::map<uint64_t, std::vector<std::string>>>& written);
  // The unpacks a kill cut short, finished at the start of a run whatever
  // it then reads: in the work directory of every group of the run.
  void ResumeUnpacks();
  // The unpack step for a group's directories, its report wired.
  UnpackStep NewUnpackStep(const std::string& work_dir);
  // A result line: to the view as it is (UTF-8), to the run log in Shift-JIS.
  void Report(const std::string& utf8);

  // Start's checks of the settings; false after the message was shown.
  bool SettingsUsable();
  RunOutcome LoginFailed(const std::exception& e);

  // The interrupt and close requests, obeyed at article boundaries and in
  // every loop that steps or skips. Flow::kGo when there is none.
  Flow ObeyRequests();
  Flow Interrupted();

  // Article selection.
  void PrepareGroupRange(int64_t first, int64_t last);
  Flow PositionInGroup();
  bool CheckArticleLimits();
  Flow StepToNextArticle();
  Flow StepThroughPipeline();
  Flow StepWithNext();
  // After NEXT landed on a done article: past the run of done numbers.
  Flow SkipDoneRun();
  // After a passed-over article on a dropped connection: log in, GROUP, and
  // position on the next number.
  Flow Reposition();

  // Failures, sorted once. `article` 0: the reply was about the group.
  Flow Failed(const std::exception& e, int64_t article);
  // A network failure or a 400/503: the run waits for its restart.
  Flow NetworkFailed(const std::string& reason);
  Flow LoginRefused(const std::string& reason);
  Flow PassOver(int64_t article, const std::string& reason, bool refused);

  // Pipelining.
  bool Pipelined() const { return Pipelining && pipeline_.Active(); }
  std::string PipelineCommands();
  // Reads the head of the first pending article into the buffer; false when
  // the server has no such article (both its replies are then consumed).
  bool ReadPendingHead(int64_t number);
  void CheckReplyNumber(int64_t number, const std::string& reply_text);
  // Reads the BODY reply of a pending article whose HEAD was refused.
  void SkipBodyReply();
  // Unread replies cannot be skipped over: the connection is dropped.
  void DropPipeline();

  // Several connections (CONN): the extra ones fetch articles asked for
  // ahead, the main one every CONN-th of them and all positioning.
  void OpenPool();
  void ClosePool();
  bool PoolUsable() const { return pool_ && pool_->Alive() > 0; }
  // Takes `number` for an extra connection; false: the main one asks.
  bool PoolTakes(int64_t number);
  // The front article's replies from its extra connection; nullptr when
  // every extra connection was given up (the main one then asks for all).
  const Fetched* TakePooled();
  void FallBackToMain();
  // A refused or failed command of a pooled article, raised as the main
  // connection would raise it.
  [[noreturn]] void RaisePooled(const Fetched& f, size_t command);

  // Backup servers: an article the main server lacks (or whose yEnc CRC
  // fails) is asked of them by its Message-ID. `failure` is the BODY's, if
  // it failed; kGo when the article's body is in the buffer from `body_at`.
  void OpenBackups();
  void CloseBackups();
  Flow FromBackups(std::exception_ptr failure, int64_t number, size_t body_at);

  // The article.
  void BeginArticle();
  Flow FetchArticle();
  void SendArticleCommands();
  void ReadHead();
  void ReadBody();
  void ShowArticleSubject();
  // The article to disk (decoded or raw) and counted, its detail line
  // written; false after a write failure.
  bool TakeArticle();
  bool StoreArticle();
  // Marks the article done and journals it; false after a write failure.
  bool RecordHandedOff();
  bool HandOffArticle();
  bool StoreRaw();
  // Where the article being handed off comes from, kept with its yEnc part.
  YencPartSource ArticleSource() const;
  // The parts a yEnc posting begun anew had got from this group pass's
  // groups: fetched again at their group's end (Refetch), each once.
  void QueueRefetch(const TDecode::PartSet& set);
  Flow Refetch();
  void ShowPicturePreview(const std::string& path);
  // The decoder's files and the set of the part into the pass report.
  void NoteDecoded(const struct HandOffResult& r);
  // The door's durability point; false (the run stops) when it failed.
  bool CommitDoor();
  // The detail log's line of the article, written once its journal record
  // is: nothing more than that record may stand between its files and it.
  void WriteDetailLine(const std::string& files, size_t size, bool continued, bool bingo,
                       const std::vector<std::string>& warnings = {});
  std::string detail_line_;
  LineLog detail_log_;  // open from one durability point to the next
  bool WriteFailed(const std::string& path, const std::string& reason);
  bool DecoderWriteFailed(const std::string& error);
  // failure_ to the status bar and the run log; the controls unlocked.
  void ReportFailure();

  void ShowArticleStatus(const std::string& activity);
  void ShowRestartWait();
  void Memo(const std::string& sjis);
  // A line of the run log: the tag (7 characters), the time, the text.
  void RunLogLine(const char* tag, const std::string& sjis);
  void EndWaitingRun();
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
  // The hand-off journal and the group table, as the door's durability
  // points fill them.
  class Journal final : public DoorJournal {
   public:
    Journal(GroupTable& table, const std::string& path) : table_(table), path_(path) {}
    bool Intent(const DoorArticle& a, const DoorRenames& renames,
                const std::vector<std::string>& removals) override;
    bool Done(const DoorArticle& a) override;
    bool Sync() override;
    std::string File() const override { return path_; }

   private:
    GroupTable& table_;
    const std::string& path_;
  };
  Journal journal_{table_, files_.journal};
  Door door_;
  bool door_failed_ = false;  // a durability point while waiting failed

  // The article being worked on; its memory is kept for the next one.
  ArticleBuffer buffer_{ArticleBuffer::Unstuffed()};
  std::string out_dir_;
  std::string work_dir_;
  int64_t first_ = 0;
  int64_t last_ = 0;
  bool fetched_ = false;
  bool recorded_ = false;  // the current article is journaled already
  // Names of the files the group wrote, by directory and posting.
  std::map<std::string, std::map<uint64_t, std::vector<std::string>>> group_written_;
  std::vector<Par2Mended> par2_sets_;
  bool par2_missing_told_ = false;
  RunOutcome stop_ = RunOutcome::kComplete;

  bool running_ = false;
  bool locked_ = false;
  bool preview_ = false;
  bool close_requested_ = false;
  bool restart_queued_ = false;
  bool restarting_ = false;
  std::string failure_;
  PassReport report_;

  ArticlePipeline pipeline_;
  // The article of the last reply checked, and the Message-ID it named.
  int64_t replied_number_ = -1;
  std::string replied_id_;
  std::unique_ptr<FetchPool> pool_;
  const Fetched* pooled_ = nullptr;  // the front article's, while it is read
  std::unique_ptr<BackupFetch> backups_;
  std::string main_name_;  // in the account of where articles came from
  size_t pool_turn_ = 0;
  // The main connection's current article is behind the last one read.
  bool main_behind_ = false;
  std::function<void()> saved_pump_;
  RestartBackoff backoff_;
  std::chrono::steady_clock::time_point restart_at_{};
  std::string reason_;
  // Articles to fetch again, by group, and every one ever queued.
  std::map<std::string, std::vector<YencPartSource>> refetch_;
  std::set<std::pair<std::string, int64_t>> refetch_queued_;
  // Refusals so far per (row, article); article 0 is the group itself.
  std::map<std::pair<int32_t, int64_t>, int> attempts_;
};

}  // namespace tamso
