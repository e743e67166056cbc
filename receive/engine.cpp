#include "receive/engine.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <set>
#include <utility>

#include "door/fsutil.h"
#include "decode/naming.h"
#include "door/handoff.h"
#include "door/unpack.h"
#include "receive/backups.h"
#include "receive/classify.h"
#include "receive/groupdir.h"
#include "receive/jpeg.h"
#include "receive/plaintext.h"
#include "receive/replycheck.h"
#include "door/rawout.h"
#include "receive/runlog.h"
#include "receive/selection.h"
#include "receive/session.h"
#include "state/dates.h"
#include "state/durable.h"
#include "state/filehelpers.h"
#include "state/journal.h"
#include "state/sjis.h"

namespace tamso {

using enum GroupTable::Column;

namespace {

// The value of the first header line `name` (lower case) of an article, as
// it stands; "" when there is none.
std::string_view HeaderValue(std::string_view article, std::string_view name) {
  size_t at = 0;
  while (at < article.size()) {
    size_t end = article.find('\n', at);
    if (end == std::string_view::npos) end = article.size();
    std::string_view line = article.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the body begins
    at = end + 1;
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return line.substr(name.size() + 1);
  }
  return {};
}

// How often a failed NEXT is tried again before the run restarts.
constexpr int kStepRetries = 3;


// The group name of a subscribed entry (its first word) goes into a command
// line: a control character (NUL, tab, line break, ESC) would end or split
// it, or reach a terminal raw.
bool UsableGroupName(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find(' '));
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return !name.empty();
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

uint16_t PortOf(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
    return 119;
  return static_cast<uint16_t>(port);
}

void ApplyServerSettings(T_NNTP& client, const Settings& settings) {
  client.Port = PortOf(settings.GetText("PORT"));
  if (!settings.UnreadableTls().empty())
    throw ETlsError("TLS の設定値が不正です（TLS="_sj + EscapeControls(settings.UnreadableTls()) +
                    "）。0、1、2 のどれかにしてください。接続しません"_sj);
  client.Tls = static_cast<TTlsMode>(settings.GetInt("TLS"));
  client.TlsCaFile = settings.GetText("TLSCA");
  client.TlsPin = settings.GetText("TLSPIN");
}

EngineFiles EngineFiles::In(std::string_view program_dir) {
  const std::string dir = WithTrailingBackslash(program_dir);
  const std::string read_state = ReadStatePath(dir);
  return {read_state, dir + "dedarud.log", dir + "dedarud_D.log", JournalPath(read_state)};
}

ReceiveEngine::ReceiveEngine(T_NNTP& client, TDecode& decoder, Settings& settings,
                             GroupTable& table, GroupLists& lists, RunState& run,
                             StatusDisplay& status, EngineFiles files)
    : client_(client),
      decoder_(decoder),
      settings_(settings),
      table_(table),
      lists_(lists),
      run_(run),
      status_(status),
      view_(status.sink()),
      files_(std::move(files)) {
  status_.SetCellReader([this](int32_t row, int32_t col) { return table_.Cell(row, col); });
  door_.SetJournal(&journal_);
}

ReceiveEngine::~ReceiveEngine() = default;

std::string ReceiveEngine::Cell(int column) const { return table_.Cell(run_.CurrentRow, column); }

void ReceiveEngine::Memo(const std::string& sjis) { view_.AddActivityLine(sjis); }

void ReceiveEngine::RunLogLine(const char* tag, const std::string& sjis) {
  AppendLine(std::string(tag) + " " + DateTimeText(tamso::Now()) + "  " + sjis, files_.run_log);
}

void ReceiveEngine::SetLocked(bool running) {
  locked_ = running;
  view_.LockControlsForRun(running);
}

void ReceiveEngine::ShowArticleStatus(const std::string& activity) {
  status_.ShowStatus("", activity, status_.GroupPositionText(),
                     status_.TransferRateText(), status_.GroupArticleText());
}

ReceiveEngine::Flow ReceiveEngine::Stop(RunOutcome outcome) {
  stop_ = outcome;
  return Flow::kStop;
}

// --- failures -----------------------------------------------------------------

ReceiveEngine::Flow ReceiveEngine::Failed(const std::exception& e, int64_t article) {
  const std::string reason = ReasonOf(e);
  switch (Classify(e)) {
    case Failure::kLoginWall:
      return LoginRefused(reason);
    case Failure::kTransient:
      return NetworkFailed(reason);
    case Failure::kMissing:
      if (article != 0) return PassOver(article, reason, false);
      break;
    case Failure::kTooLarge:
      if (article != 0) return PassOver(article, reason, true);
      break;
    case Failure::kRefused:
      break;
  }
  if (++attempts_[{run_.CurrentRow, article}] < kMaxAttempts) return NetworkFailed(reason);
  return PassOver(article, reason, true);
}

ReceiveEngine::Flow ReceiveEngine::NetworkFailed(const std::string& reason) {
  DropPipeline();
  reason_ = reason;
  if (close_requested_) return Stop(RunOutcome::kClosing);
  if (const Flow flow = ObeyRequests(); flow != Flow::kGo) return flow;
  client_.Logout();
  const std::chrono::seconds wait = backoff_.Failed();
  if (MaxRestartsInARow > 0 && backoff_.InARow() > MaxRestartsInARow) {
    RunLogLine("#GIVEUP", std::to_string(MaxRestartsInARow) +
                              " 回続けて再接続しても記事が届きません: "_sj + reason);
    SetLocked(false);
    status_.ShowStatus("NNTP FALSE", "再接続を断念"_sj, reason, status_.TransferRateText(),
                       "サーバーを確認して"_sj);
    return Stop(RunOutcome::kGaveUp);
  }
  RunLogLine("#RETRY ", std::to_string(wait.count()) + " 秒後に再接続: "_sj + reason);
  restart_at_ = Now() + wait;
  run_.RestartPending = true;
  ShowRestartWait();
  return Stop(RunOutcome::kRestartPending);
}

void ReceiveEngine::ShowRestartWait() {
  const auto left = std::chrono::ceil<std::chrono::seconds>(restart_at_ - Now());
  status_.ShowStatus("NNTP FALSE", "再接続待ち"_sj, reason_,
                     "再接続まで "_sj + std::to_string(std::max<int64_t>(left.count(), 0)) +
                         " 秒"_sj,
                     "再接続待ち"_sj);
}

ReceiveEngine::Flow ReceiveEngine::LoginRefused(const std::string& reason) {
  DropPipeline();
  client_.Logout();
  reason_ = reason;
  RunLogLine("#LOGIN ", "ログイン失敗: "_sj + reason);
  SetLocked(false);
  status_.ShowStatus("NNTP FALSE", "ログイン失敗"_sj, " ", reason, "サーバーを確認して"_sj);
  return Stop(RunOutcome::kLoginFailed);
}

ReceiveEngine::Flow ReceiveEngine::PassOver(int64_t article, const std::string& reason,
                                            bool refused) {
  const std::string where =
      run_.CurrentGroupName.empty() ? Cell(kNameColumn) : run_.CurrentGroupName;
  if (article == 0) {
    RunLogLine("#SKIP  ", where + " を読み飛ばします: "_sj + reason);
    Memo(where + " を読み飛ばします: "_sj + reason);
    return Flow::kGroupEnd;
  }
  const std::string text = "記事を読み飛ばします: "_sj + reason;
  Memo(text);
  if (refused) RunLogLine("#SKIP  ", where + ":[" + std::to_string(article) + "]  " + text);
  if (settings_.GetBool("DETAIL"))
    AppendLine(DateTimeText(tamso::Now()) + "  " +
                   GroupDirName(run_.CurrentGroupName, settings_.GetBool("OMIT")) + ":[" +
                   std::to_string(article) + "]  " + text,
               files_.detail_log);
  report_.Count(refused ? PassReport::PassedOver::kRefused : PassReport::PassedOver::kMissing);
  // Neither a takedown nor an article refused this often comes back: asking
  // again on every pass would cost commands (and restarts) for nothing.
  table_.MarkArticleDone(run_.CurrentRow, article);
  return Flow::kPassedOver;
}

ReceiveEngine::Flow ReceiveEngine::ObeyRequests() {
  if (close_requested_ || (run_.InterruptRequests >= 1 && run_.ScheduledStop)) {
    DropPipeline();
    client_.Logout();
    run_.RestartPending = false;
    return Stop(RunOutcome::kClosing);
  }
  if (run_.InterruptRequests >= 1) return Interrupted();
  return Flow::kGo;
}

ReceiveEngine::Flow ReceiveEngine::Interrupted() {
  run_.InterruptRequests = 0;
  run_.RestartPending = false;
  SetLocked(false);
  status_.ShowStatus("", "再開待ち"_sj, "", status_.TransferRateText(), "待機中"_sj);
  DropPipeline();
  client_.Logout();
  return Stop(RunOutcome::kInterrupted);
}

// --- entry points -----------------------------------------------------------

bool ReceiveEngine::SettingsUsable() {
  std::string missing;
  if (settings_.GetText("ADDR").empty())
    missing = "サーバーのアドレスが未入力です。"_sj;
  else if (settings_.GetText("OUTD").empty())
    missing = "出力ディレクトリが未指定です。"_sj;
  else if (settings_.GetText("WRKD").empty())
    missing = "ワークディレクトリが未指定です。"_sj;
  else if (lists_.subscribed.empty())
    missing = "購読するニュースグループが未指定です。"_sj;
  if (!missing.empty()) {
    view_.ShowError(missing);
    return false;
  }
  for (const std::string& name : lists_.subscribed) {
    if (UsableGroupName(name)) continue;
    view_.ShowError("このニュースグループ名は使えません（制御文字を含みます）: "_sj +
                    EscapeControls(name));
    return false;
  }
  try {
    ApplyServerSettings(client_, settings_);
    BackupPoolServers(settings_, client_);
  } catch (const ETlsError& e) {
    view_.ShowError(e.what());
    return false;
  }
  return true;
}

RunOutcome ReceiveEngine::Start() {
  if (running_) return RunOutcome::kNotStarted;
  if (!restarting_) {
    // A new run, not the continuation of one.
    pipeline_.NewRun();
    report_.Clear();
    run_.InterruptRequests = 0;
    run_.RestartPending = false;
    attempts_.clear();
    backoff_.Succeeded();
  }
  DropPipeline();
  for (int bar :
       {StatusSink::kArticleStepsBar, StatusSink::kGroupArticlesBar, StatusSink::kRunGroupsBar})
    view_.SetProgress(bar, 0);
  if (!SettingsUsable()) {
    if (restarting_) SetLocked(false);
    return RunOutcome::kNotStarted;
  }

  table_.SyncGroupTable(lists_.subscribed);
  ApplyCredentials(client_, settings_);
  int rows = 0;
  while (!table_.Cell(rows, kNameColumn).empty()) ++rows;
  view_.SetProgressMax(StatusSink::kRunGroupsBar, rows + 1);
  for (int r = 0; r < run_.CurrentRow; ++r) view_.StepProgress(StatusSink::kRunGroupsBar);

  running_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{running_};
  // While the run waits for the server, what it handed off reaches the disk
  // on time all the same.
  struct Waiting {
    T_NNTP& client;
    std::function<void()> saved;
    ~Waiting() { client.Pump = std::move(saved); }
  } waiting{client_, client_.Pump};
  client_.Pump = [this, saved = waiting.saved] {
    if (!door_failed_ && door_.Due() && !door_.Commit()) door_failed_ = true;
    if (saved) saved();
  };

  SetLocked(true);
  // Before the login: a run that reads nothing (or cannot reach the server)
  // finishes them all the same.
  if (!restarting_) ResumeUnpacks();
  status_.ShowStatus("NNTP Try", "受信待機中"_sj, " ", " ", "接続待機中"_sj);
  client_.Hostname = settings_.GetText("ADDR");
  try {
    client_.Login();
  } catch (const std::exception& e) {
    if (close_requested_) return RunOutcome::kClosing;
    // A restart that cannot reach the server waits and tries again; the
    // first login of a run reports at once.
    if (restarting_ && Classify(e) == Failure::kTransient) {
      NetworkFailed(ReasonOf(e));
      return EndOfPass(stop_);
    }
    return restarting_ ? EndOfPass(LoginFailed(e)) : LoginFailed(e);
  }
  status_.ShowStatus("NNTP接続中"_sj, "ログイン成功"_sj, " ", " ", "接続"_sj);
  run_.PassMade = true;

  OpenPool();
  RunOutcome outcome = RunGroups();
  ClosePool();
  outcome = EndOfPass(outcome);
  running_ = false;
  if (outcome == RunOutcome::kClosing && !close_requested_) view_.CloseMainWindow();
  return outcome;
}

RunOutcome ReceiveEngine::LoginFailed(const std::exception& e) {
  SetLocked(false);
  reason_ = ReasonOf(e);
  RunLogLine("#LOGIN ", "ログイン失敗: "_sj + reason_);
  status_.ShowStatus("NNTP FALSE", "ログイン失敗"_sj, " ", reason_, "サーバーを確認して"_sj);
  return RunOutcome::kLoginFailed;
}

RunOutcome ReceiveEngine::EndOfPass(RunOutcome outcome) {
  // What the pass handed off reaches the disk now, not at some later save.
  if (outcome == RunOutcome::kWriteFailed) door_.Commit();  // the first failure is the one told
  else if (!CommitDoor()) outcome = RunOutcome::kWriteFailed;
  if (!SyncJournal(files_.journal) && outcome != RunOutcome::kWriteFailed) {
    failure_ = WriteFailureText({files_.journal, ErrorReason(errno)});
    ReportFailure();
    outcome = RunOutcome::kWriteFailed;
  }
  if (outcome != RunOutcome::kRestartPending) view_.ShowPassReport(report_);
  return outcome;
}

void ReceiveEngine::Interrupt() {
  ++run_.InterruptRequests;
  EndWaitingRun();
}

void ReceiveEngine::RequestScheduledStop() {
  ++run_.InterruptRequests;
  run_.ScheduledStop = true;
  EndWaitingRun();
}

void ReceiveEngine::EndWaitingRun() {
  // A run waiting for its restart has nobody else to look at the request.
  if (!run_.RestartPending || running_) return;
  ObeyRequests();
  EndOfPass(stop_);
  if (stop_ == RunOutcome::kClosing && !close_requested_) view_.CloseMainWindow();
}

bool ReceiveEngine::Tick() {
  if (locked_) ++run_.ElapsedSeconds;
  status_.UpdateStatus("", "", "", status_.TransferRateText(), "");
  if (!run_.RestartPending || restart_queued_ || running_ || close_requested_) return false;
  if (Now() < restart_at_) {
    ShowRestartWait();
    return false;
  }
  restart_queued_ = true;
  return true;
}

RunOutcome ReceiveEngine::Restart() {
  restart_queued_ = false;
  if (!run_.RestartPending || running_) return RunOutcome::kNotStarted;
  run_.RestartPending = false;
  if (close_requested_) return RunOutcome::kClosing;
  restarting_ = true;
  const RunOutcome outcome = Start();
  restarting_ = false;
  return outcome;
}

bool ReceiveEngine::Reconnect() {
  try {
    client_.Login();
    client_.SelectGroup(Cell(kNameColumn));
    client_.StatArticle(run_.CurrentArticle);
    main_behind_ = false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void ReceiveEngine::RequestClose() {
  close_requested_ = true;
  // A wait for the server ends at once; the run then sees the request.
  if (!running_) return;
  client_.Drop();
  if (pool_) pool_->Cancel();
  if (backups_) backups_->Cancel();
}

void ReceiveEngine::TogglePreview() {
  preview_ = !preview_;
  if (preview_) view_.ClearPicture();
  view_.ShowPicturePane(preview_);
}

// --- the group loop -----------------------------------------------------------

RunOutcome ReceiveEngine::RunGroups() {
  for (;;) {
    if (close_requested_) {
      DropPipeline();
      client_.Logout();
      return RunOutcome::kClosing;
    }
    view_.StepProgress(StatusSink::kRunGroupsBar);
    view_.SetProgress(StatusSink::kGroupArticlesBar, 0);
    const std::string name = Cell(kNameColumn);
    if (name.empty()) {
      status_.ShowStatus("", "受信終了"_sj, " ", status_.TransferRateText(), "受信終了"_sj);
      run_.CurrentRow = 0;
      run_.CurrentArticle = 0;
      client_.Logout();
      status_.ShowStatus("NNTP切断済"_sj, "受信終了"_sj, "再受信可能"_sj,
                         status_.TransferRateText(), "受信終了"_sj);
      SetLocked(false);
      return RunOutcome::kComplete;
    }
    if (ReadGroup(name) == Flow::kStop) return stop_;
    NextRow();
  }
}

ReceiveEngine::Flow ReceiveEngine::SelectCurrentGroup(const std::string& name,
                                                      GroupRange& range) {
  try {
    range = client_.SelectGroup(name);
    return Flow::kGo;
  } catch (const EProtocolError& e) {
    // A group the server does not carry (any more) would restart the run
    // forever and keep every later group from being read: pass it over, and
    // say so on every pass (a typo in a subscription is otherwise never seen).
    if (e.ErrorCode == 411) {
      const std::string text =
          name + " はサーバーにありません: "_sj + std::to_string(e.ErrorCode) + " " + e.what();
      RunLogLine("#SKIP  ", text);
      view_.AddResultLine(SjisToUtf8(EscapeControls(text)));
      report_.MissingGroup(name);
      return Flow::kGroupEnd;
    }
    return Failed(e, 0);
  } catch (const std::exception& e) {
    return Failed(e, 0);
  }
}

ReceiveEngine::Flow ReceiveEngine::ReadGroup(const std::string& name) {
  GroupRange range;
  const Flow selected = SelectCurrentGroup(name, range);
  if (selected != Flow::kGo) return selected;
  if (run_.CurrentArticle <= 0) run_.GroupArticleTotal = range.last - range.first + 1;
  status_.ShowStatus("NNTP接続中"_sj, "グループ情報取得中"_sj, name, status_.TransferRateText(),
                     "グループ情報取得中"_sj);

  PrepareGroupRange(range.first, range.last);
  last_ = CellNumber(Cell(kStopArticleColumn)).value_or(range.last);
  first_ = CellNumber(Cell(kReadMarkColumn)).value_or(range.first);
  view_.SetProgressMax(StatusSink::kGroupArticlesBar, last_ - first_ + 1);
  // Both ends count: a range of one article is read. Nothing new (the mark
  // past the end, or on the last article and that one done) is passed over
  // without a group block.
  if (first_ > last_ || last_ < 1 ||
      (first_ == last_ && table_.IsArticleDone(run_.CurrentRow, first_)))
    return Flow::kGroupEnd;
  Flow flow = PositionInGroup();
  if (flow == Flow::kStop) return flow;
  if (flow == Flow::kGo) {
    fetched_ = false;
    run_.CurrentGroupName = name;
    const bool omit = settings_.GetBool("OMIT");
    // Settings are Shift-JIS text; paths are the file system's bytes.
    out_dir_ = SjisToUtf8(GroupDirectory(settings_.GetText("OUTD"), settings_.GetBool("DIR"), omit, name));
    work_dir_ =
        SjisToUtf8(GroupDirectory(settings_.GetText("WRKD"), settings_.GetBool("WORK"), omit, name));
    if (!PrepareDirectories()) return Stop(RunOutcome::kWriteFailed);
    flow = ArticleLoop();
    if (flow == Flow::kStop) return flow;
    DropPipeline();  // nothing asked for beyond the group's end is read
    if (Refetch() == Flow::kStop) return Flow::kStop;
    view_.SetProgress(StatusSink::kGroupArticlesBar, 0);
    // The group's files in place before par2 looks at them and the read state is saved.
    if (!CommitDoor()) {
      SetLocked(false);
      return Stop(RunOutcome::kWriteFailed);
    }
    const auto written = group_written_;  // par2 takes it
    MendPar2Sets();
    UnpackArchives(written);
    if (fetched_ && settings_.GetBool("AREC") && !SaveBetweenGroups()) {
      SetLocked(false);
      client_.Logout();
      return Stop(RunOutcome::kWriteFailed);
    }
  }
  WriteRunLog(kRunLogGroupEnd, run_, name, files_.run_log);
  status_.ResetStatus(" ");
  return Flow::kGroupEnd;
}

void ReceiveEngine::Report(const std::string& utf8) {
  view_.AddResultLine(utf8);
  AppendLine(Utf8ToSjisMarked(utf8), files_.run_log);
}

void ReceiveEngine::MendPar2Sets() {
  std::map<std::string, std::map<uint64_t, std::vector<std::string>>> written;
  written.swap(group_written_);
  par2_sets_.clear();
  const std::string work = WithTrailingBackslash(work_dir_);
  // Nothing of the records waits at the door now: a long one is cut back.
  for (const auto& [dir, postings] : written) Par2Ledger::Prune(Par2Ledger::RecordPath(work, dir), dir);
  if (written.empty() || !settings_.GetBool("PAR2")) return;
  Par2.pump = [this] { view_.ProcessEvents(); };
  for (const auto& [dir, postings] : written)
    for (const auto& [posting, fresh] : postings) {
      // Every file the posting brought to the directory, in this pass or before.
      const std::string record = Par2Ledger::RecordPath(work, dir);
      const std::vector<std::string> files = Par2Ledger::Files(record, posting);
      std::vector<Par2Mended> mended = MendPosting(
          Par2, dir, files, fresh,
          [this](const std::string& line) {
            Report(line);
            report_.Par2(line);
          },
          par2_missing_told_);
      // A file par2 rebuilt is the posting's from now on: a later pass that
      // brings its own copy finds the set whole, that copy a duplicate.
      for (const Par2Mended& m : mended) {
        std::string error;
        if (!Par2Ledger::NoteNew(door_, record, posting, files, m.outcome.placed, error))
          Report(record + ": " + error);
      }
      for (Par2Mended& m : mended) par2_sets_.push_back(std::move(m));
    }
  Par2.pump = nullptr;
  if (!door_.Commit()) Report(door_.error());
}

void ReceiveEngine::UnpackArchives(
    const std::map<std::string, std::map<uint64_t, std::vector<std::string>>>& written) {
  if (!settings_.GetBool("UNPACK") || !settings_.GetBool("DECO")) return;
  // What this pass wrote, and the files of the par2 sets it verified or
  // mended (volumes rebuilt or renamed, and those of earlier passes).
  std::map<std::string, std::vector<std::string>> files;
  for (const auto& [dir, postings] : written)
    for (const auto& [posting, names] : postings)
      files[dir].insert(files[dir].end(), names.begin(), names.end());
  UnpackStep step = NewUnpackStep(work_dir_);
  for (const Par2Mended& m : par2_sets_) {
    const bool whole = m.outcome.kind == Par2Outcome::kVerified ||
                       m.outcome.kind == Par2Outcome::kRepaired;
    for (const std::string& f : m.set.files)
      if (whole) files[m.set.dir].push_back(f);
      else step.unmended.insert(m.set.dir + f);
    if (!whole) continue;
    files[m.set.dir].insert(files[m.set.dir].end(), m.set.par2.begin(), m.set.par2.end());
    step.par2_sets.push_back(m.set);
  }
  // Only the sets those touch are unpacked, but with every file the
  // postings brought before and still there: a set whose last volume (or
  // repair) comes in a later pass is unpacked then.
  std::map<std::string, std::set<std::string>> changed;
  for (const auto& [dir, names] : files) changed[dir].insert(names.begin(), names.end());
  step.changed = std::move(changed);
  const std::string work = WithTrailingBackslash(work_dir_);
  for (const auto& [dir, postings] : written)
    for (const auto& [posting, names] : postings)
      for (const std::string& name : Par2Ledger::Files(Par2Ledger::RecordPath(work, dir), posting))
        files[dir].push_back(name);
  for (auto& entry : files) {
    const std::string& dir = entry.first;
    std::vector<std::string>& names = entry.second;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Gone meanwhile: a copy par2 removed, an earlier pass's unpacked volume.
    std::erase_if(names, [&](const std::string& name) { return !PathExists(dir + name); });
  }
  step.Run(files);
}

UnpackStep ReceiveEngine::NewUnpackStep(const std::string& work_dir) {
  UnpackStep step;
  step.root = WithTrailingBackslash(SjisToUtf8(settings_.GetText("OUTD")));
  step.work_dir = WithTrailingBackslash(work_dir);
  step.remove_packed = settings_.GetBool("UNPACKDEL");
  step.pump = [this] { view_.ProcessEvents(); };
  step.report = [this](const std::string& line) { Report(line); };
  step.done = [this](const std::string& archive, const UnpackOutcome& o) {
    if (o.ok()) report_.Unpacked(archive, o.files);
    else report_.NotUnpacked(archive, o.reason);
  };
  return step;
}

void ReceiveEngine::ResumeUnpacks() {
  if (!settings_.GetBool("UNPACK") || !settings_.GetBool("DECO")) return;
  const std::string wrkd = settings_.GetText("WRKD");
  const bool shared = settings_.GetBool("WORK"), omit = settings_.GetBool("OMIT");
  std::set<std::string> dirs = {WithTrailingBackslash(SjisToUtf8(wrkd))};
  for (int row = 0; !table_.Cell(row, kNameColumn).empty(); ++row)
    dirs.insert(WithTrailingBackslash(
        SjisToUtf8(GroupDirectory(wrkd, shared, omit, table_.Cell(row, kNameColumn)))));
  for (const std::string& dir : dirs) NewUnpackStep(dir).Resume();
}

void ReceiveEngine::NextRow() {
  ++run_.CurrentRow;
  run_.GroupArticleTotal = 0;
  run_.GroupReadCount = 0;
  run_.GroupSmallCount = 0;
  run_.CurrentArticle = 0;
}

bool ReceiveEngine::SaveBetweenGroups() {
  status_.ShowStatus("", "既読情報保存中"_sj, " ", status_.TransferRateText(),
                     "既読情報保存中"_sj);
  try {
    if (SaveReadStateHook) {
      SaveReadStateHook();
    } else {
      SaveReadStateWithLast(files_.read_state, lists_, table_, settings_, 0);
    }
  } catch (const std::exception& e) {
    // The run stops: an unattended run must not go on with nothing saved.
    // The file on disk is still the last whole one, the journal holds the
    // rest, and no box waits for a click while the run holds on.
    Memo(e.what());
    failure_ = e.what();
    ReportFailure();
    return false;
  }
  return true;
}

bool ReceiveEngine::PrepareDirectories() {
  for (const std::string& dir : {out_dir_, work_dir_}) {
    if (!IsDirectory(dir)) decoder_.CreatePath(dir);
    // Never a fall-back elsewhere: a directory that cannot be made (a disk
    // not mounted) stops the run before anything counts as done.
    if (!IsDirectory(dir)) return WriteFailed(dir, ErrorReason(ENOTDIR));
    RemoveStaleTemps(dir);  // what a killed run left half written
  }
  if (!PrepareJournal(files_.journal)) return WriteFailed(files_.journal, ErrorReason(errno));
  return true;
}

// --- article selection ------------------------------------------------------

void ReceiveEngine::PrepareGroupRange(int64_t first, int64_t last) {
  run_.RunMaxLeft = 99999;
  const auto mark = CellNumber(Cell(kReadMarkColumn));
  const auto max = CellNumber(Cell(kRunMaximumColumn));
  const auto stop_at = CellNumber(Cell(kStopSettingColumn));
  const auto start_at = CellNumber(Cell(kStartSettingColumn));
  int64_t start = first;
  int64_t stop = last;
  if (mark && max && stop_at && start_at) {
    start = *start_at != 0 ? *start_at : std::max(*mark, first);
    stop = *stop_at != 0 ? *stop_at : last;
    run_.RunMaxLeft = *max != 0 ? *max : 99999;
  }
  start = std::max(start, first);
  stop = std::min(stop, last);
  table_.SetCell(run_.CurrentRow, kStopArticleColumn, std::to_string(stop));
  table_.SetCell(run_.CurrentRow, kReadMarkColumn, std::to_string(start));
}

ReceiveEngine::Flow ReceiveEngine::PositionInGroup() {
  if (run_.CurrentArticle < 1) {
    run_.CurrentArticle = first_;
  } else {
    if (run_.CurrentArticle < first_) run_.CurrentArticle = first_;
    view_.StepProgress(StatusSink::kGroupArticlesBar, run_.CurrentArticle - first_);
  }
  for (;;) {
    if (const Flow flow = ObeyRequests(); flow != Flow::kGo) return flow;
    if (!table_.IsArticleDone(run_.CurrentRow, run_.CurrentArticle)) {
      try {
        client_.StatArticle(run_.CurrentArticle);
        return Flow::kGo;
      } catch (const std::exception& e) {
        // Not available (or refused): passed over. Other failures end here.
        const Failure failure = Classify(e);
        if (failure == Failure::kLoginWall || failure == Failure::kTransient) return Failed(e, 0);
        if (!client_.IsConnected()) return NetworkFailed(ReasonOf(e));
        report_.Count(failure == Failure::kMissing ? PassReport::PassedOver::kMissing
                                                   : PassReport::PassedOver::kRefused);
      }
    }
    if (++run_.CurrentArticle > last_) return Flow::kGroupEnd;
    view_.StepProgress(StatusSink::kGroupArticlesBar);
  }
}

bool ReceiveEngine::CheckArticleLimits() {
  const std::string stop = Cell(kStopSettingColumn);
  if (stop != "0") {
    const auto n = CellNumber(stop);
    if (n && *n < run_.CurrentArticle) return false;
  }
  if (run_.RunMaxLeft != 0 && --run_.RunMaxLeft <= 0) return false;
  return true;
}

ReceiveEngine::Flow ReceiveEngine::StepToNextArticle() {
  const Flow flow = StepThroughPipeline();
  if (flow != Flow::kGroupEnd) return flow;
  return StepWithNext();
}

// Articles asked for ahead: the next one that the server has. kGroupEnd when
// none is left and NEXT must step.
ReceiveEngine::Flow ReceiveEngine::StepThroughPipeline() {
  while (!pipeline_.Empty()) {
    if (const Flow flow = ObeyRequests(); flow != Flow::kGo) return flow;
    const int64_t number = pipeline_.Front();
    buffer_.data.clear();
    buffer_.position = 0;
    try {
      if (ReadPendingHead(number)) {
        run_.CurrentArticle = number;
        return Flow::kGo;
      }
    } catch (const std::exception& e) {
      run_.CurrentArticle = number;
      if (dynamic_cast<const EProtocolError*>(&e)) SkipBodyReply();
      const Flow flow = Failed(e, number);
      if (flow != Flow::kPassedOver) return flow;
      if (!client_.IsConnected()) return Reposition();
      continue;
    }
    // A gap in the numbers: NEXT crosses the rest of it in one step.
    pipeline_.MarkGap();
    pipeline_.PopFront();
    report_.Count(PassReport::PassedOver::kMissing);
  }
  return Flow::kGroupEnd;
}

ReceiveEngine::Flow ReceiveEngine::StepWithNext() {
  int failures = 0;
  for (;;) {
    if (const Flow flow = ObeyRequests(); flow != Flow::kGo) return flow;
    // NEXT alone: the article it lands on is fetched by the next iteration.
    try {
      // Articles read from other connections left the main one behind.
      if (main_behind_) {
        client_.StatArticle(run_.CurrentArticle);
        main_behind_ = false;
      }
      client_.NextArticle();
    } catch (const std::exception& e) {
      const Failure failure = Classify(e);
      if (failure == Failure::kLoginWall) return Failed(e, 0);
      // 421: no next article; other refusals end the group as well.
      if (failure != Failure::kTransient) return Flow::kGroupEnd;
      // The connection was lost, stalled or the server is busy: log in
      // again at this article.
      if (++failures > kStepRetries || !Reconnect()) return NetworkFailed(ReasonOf(e));
      continue;
    }
    const auto number = CellNumber(NthWord(client_.ReplyText, 1));
    if (!number) return Flow::kGroupEnd;
    if (*number <= run_.CurrentArticle) {
      // Stepping backwards or on the spot would never end.
      Memo("NEXT が先へ進みません: "_sj + client_.ReplyText);
      RunLogLine("#SKIP  ", run_.CurrentGroupName + ": NEXT が先へ進みません: "_sj +
                                 std::to_string(client_.ReplyCode) + " " + client_.ReplyText);
      return Flow::kGroupEnd;
    }
    run_.CurrentArticle = *number;
    if (!table_.IsArticleDone(run_.CurrentRow, run_.CurrentArticle)) return Flow::kGo;
    const Flow flow = SkipDoneRun();
    if (flow != Flow::kGroupEnd) return flow;
    ShowArticleStatus("読み飛ばし中"_sj);
    view_.StepProgress(StatusSink::kGroupArticlesBar);
  }
}

// kGroupEnd: NEXT is to step on from the end of the run.
ReceiveEngine::Flow ReceiveEngine::SkipDoneRun() {
  const int row = run_.CurrentRow;
  // Walk the run of done numbers that follows in the done list.
  const std::vector<int64_t>& done = table_.DoneList(row);
  const int column = table_.DoneColumnOf(row, run_.CurrentArticle);
  for (size_t i = static_cast<size_t>(column - GroupTable::kFirstDoneColumn) + 1;
       i < done.size() && done[i] == run_.CurrentArticle + 1; ++i) {
    ++run_.CurrentArticle;
    ShowArticleStatus("読み飛ばし中"_sj);
    view_.StepProgress(StatusSink::kGroupArticlesBar);
  }
  // Make the end of the run the server's current article, so that NEXT
  // moves past it. When that number is gone, the first one that exists
  // and is not done is the next article itself.
  for (;;) {
    if (const Flow flow = ObeyRequests(); flow != Flow::kGo) return flow;
    try {
      client_.StatArticle(run_.CurrentArticle);
      if (!table_.IsArticleDone(row, run_.CurrentArticle)) return Flow::kGo;
      return Flow::kGroupEnd;
    } catch (const std::exception& e) {
      const Failure failure = Classify(e);
      if (failure == Failure::kLoginWall || failure == Failure::kTransient) return Failed(e, 0);
      if (!client_.IsConnected()) return NetworkFailed(ReasonOf(e));
    }
    if (++run_.CurrentArticle > last_) return Flow::kGroupEnd;
    view_.StepProgress(StatusSink::kGroupArticlesBar);
  }
}

ReceiveEngine::Flow ReceiveEngine::Reposition() {
  DropPipeline();
  try {
    client_.Login();
    GroupRange range;
    const Flow selected = SelectCurrentGroup(Cell(kNameColumn), range);
    if (selected != Flow::kGo) return selected;
  } catch (const std::exception& e) {
    return Failed(e, 0);
  }
  if (++run_.CurrentArticle > last_) return Flow::kGroupEnd;
  return PositionInGroup();
}

// --- the article loop ---------------------------------------------------------

ReceiveEngine::Flow ReceiveEngine::ArticleLoop() {
  for (;;) {
    if (const Flow flow = ObeyRequests(); flow != Flow::kGo) return flow;
    if (!CheckArticleLimits()) return Flow::kGroupEnd;
    BeginArticle();
    Flow flow = FetchArticle();
    if (flow == Flow::kStop) return flow;
    if (flow == Flow::kGo) {
      backoff_.Succeeded();
      if (pool_) {
        pool_->ArticleArrived();
        // The extra connections get their next articles now, not only when
        // the main one has to wait: a main connection that keeps up would
        // leave them idle.
        pool_->Service();
      }
      if (!TakeArticle()) return Stop(RunOutcome::kWriteFailed);
      flow = StepToNextArticle();
    } else {
      // Passed over: on from there, on a new connection when it was dropped.
      flow = client_.IsConnected() ? StepToNextArticle() : Reposition();
    }
    if (flow != Flow::kGo) return flow;
  }
}

void ReceiveEngine::BeginArticle() {
  detail_line_.clear();
  view_.SetProgress(StatusSink::kArticleStepsBar, 0);
  view_.StepProgress(StatusSink::kGroupArticlesBar);
  view_.ClearActivity();
  view_.ClearArticleView();
  Memo(status_.GroupPositionText());
  Memo("受信開始"_sj);
  ShowArticleStatus("ヘッダ受信中"_sj);
  fetched_ = true;
  ++run_.GroupReadCount;
}

ReceiveEngine::Flow ReceiveEngine::FetchArticle() {
  const int64_t number = run_.CurrentArticle;
  try {
    SendArticleCommands();
    ReadHead();
  } catch (const std::exception& e) {
    if (Pipelined() && !pipeline_.Empty() && dynamic_cast<const EProtocolError*>(&e))
      SkipBodyReply();
    return Failed(e, number);
  }
  const size_t body_at = buffer_.data.size();
  std::exception_ptr failure;
  try {
    ReadBody();
  } catch (const std::exception& e) {
    // A refused BODY consumed its reply: the articles asked for after it
    // are still in step.
    if (Pipelined() && !pipeline_.Empty() && dynamic_cast<const EProtocolError*>(&e))
      pipeline_.PopFront();
    failure = std::current_exception();
  }
  if (const Flow flow = FromBackups(failure, number, body_at); flow != Flow::kGo) return flow;
  const auto fetched_count = CellNumber(Cell(kFetchedColumn)).value_or(0);
  table_.SetCell(run_.CurrentRow, kFetchedColumn, std::to_string(fetched_count + 1));
  return Flow::kGo;
}

void ReceiveEngine::SendArticleCommands() {
  if (pipeline_.HeadReady()) {
    // The next articles are asked for before this body arrives.
    const std::string more = PipelineCommands();
    if (!more.empty()) client_.SendPipelined(more);
    return;
  }
  buffer_.data.clear();
  buffer_.position = 0;
  if (!Pipelined()) return;
  // The first article after positioning: its commands lead the batch.
  std::string commands = pipeline_.Begin(run_.CurrentArticle);
  pool_turn_ = 0;
  commands += PipelineCommands();
  client_.SendPipelined(commands);
}

void ReceiveEngine::ReadHead() {
  size_t length = 0;
  if (pipeline_.HeadReady()) {
    length = pipeline_.TakeHead();
  } else if (Pipelined()) {
    length = client_.ReadTextReply(buffer_.data);
    CheckReplyNumber(run_.CurrentArticle, client_.ReplyText);
    main_behind_ = false;
  } else {
    length = client_.FetchHeadInto(buffer_.data);
  }
  run_.TotalBytes += static_cast<int64_t>(length);
  Memo("ヘッダ部 "_sj + std::to_string(length));
  view_.StepProgress(StatusSink::kArticleStepsBar);
  buffer_.data += "\r\n";
  ShowArticleSubject();
}

void ReceiveEngine::ReadBody() {
  ShowArticleStatus("本文受信中"_sj);
  size_t length = 0;
  if (Pipelined() && pooled_) {
    const Fetched& f = *std::exchange(pooled_, nullptr);
    if (f.codes[1] > 399) RaisePooled(f, 1);
    const std::string_view text = f.Text(1);
    buffer_.data.append(text);
    length = 4 + f.status[1].size() + text.size();
    CheckReplyNumber(run_.CurrentArticle, f.status[1]);
    pipeline_.PopFront();
  } else if (Pipelined()) {
    length = client_.ReadTextReply(buffer_.data);
    CheckReplyNumber(run_.CurrentArticle, client_.ReplyText);
    pipeline_.PopFront();
  } else {
    length = client_.FetchBodyInto(buffer_.data);
  }
  run_.TotalBytes += static_cast<int64_t>(length);
  ShowArticleStatus("添付解析中"_sj);
  Memo("本文　　 "_sj + std::to_string(length));
  view_.StepProgress(StatusSink::kArticleStepsBar);
}

bool ReceiveEngine::RecordHandedOff() {
  recorded_ = true;
  // The article counts once the door's next durability point has placed
  // its files (the journal then says so, and the table).
  door_.EndArticle({Cell(kNameColumn), run_.CurrentArticle, {}});
  return true;
}

bool ReceiveEngine::CommitDoor() {
  detail_log_.Close();
  if (!std::exchange(door_failed_, false) && door_.Commit()) return true;
  // What it could not place does not count: fetched again by the next pass.
  return DecoderWriteFailed(door_.error());
}

bool ReceiveEngine::Journal::Intent(const DoorArticle& a, const DoorRenames& renames,
                                    const std::vector<std::string>& removals) {
  return AppendIntent(path_, a.group, a.number, renames, removals);
}

bool ReceiveEngine::Journal::Done(const DoorArticle& a) {
  const int row = table_.FindRow(a.group);
  if (row >= 0) table_.MarkArticleDone(row, a.number);
  return AppendJournal(path_, a.group, a.number);
}

bool ReceiveEngine::Journal::Sync() { return SyncJournal(path_); }

bool ReceiveEngine::TakeArticle() {
  recorded_ = false;
  if (!StoreArticle() || (!recorded_ && !RecordHandedOff()) ||
      ((door_failed_ || door_.Due()) && !CommitDoor()))
    return false;
  if (!detail_line_.empty()) detail_log_.Line(std::exchange(detail_line_, {}), files_.detail_log);
  return true;
}

bool ReceiveEngine::StoreArticle() {
  return settings_.GetBool("DECO") ? HandOffArticle() : StoreRaw();
}

std::string ReceiveEngine::PipelineCommands() {
  if (close_requested_ || run_.InterruptRequests > 0) return {};
  auto done = [this](int64_t n) { return table_.IsArticleDone(run_.CurrentRow, n); };
  if (!pool_) {
    // Only articles this run will still read: the maximum counts them.
    const size_t allowed =
        run_.RunMaxLeft == 0
            ? kPipelineDepth
            : static_cast<size_t>(std::clamp<int64_t>(run_.RunMaxLeft - 1, 0, kPipelineDepth));
    return pipeline_.More(last_, allowed, done);
  }
  // Articles an extra connection was to fetch go to the main one only when
  // they are read (FallBackToMain): nothing is asked for behind them.
  if (!PoolUsable() && pipeline_.AnyPooled()) return {};
  // About two articles per connection ahead.
  const int64_t depth = std::max<int64_t>(kPipelineDepth, 2 * (pool_->InUse() + 1));
  const size_t allowed = static_cast<size_t>(
      run_.RunMaxLeft == 0 ? depth : std::clamp<int64_t>(run_.RunMaxLeft - 1, 0, depth));
  return pipeline_.More(last_, allowed, done, [this](int64_t n) { return PoolTakes(n); });
}

// --- several connections ------------------------------------------------------

void ReceiveEngine::OpenPool() {
  pooled_ = nullptr;
  main_behind_ = false;
  OpenBackups();
  const int connections = settings_.GetInt("CONN");
  if (connections <= 1 || !Pipelined()) return;
  pool_ = std::make_unique<FetchPool>(connections - 1, [this](T_NNTP& c, int index) {
    c.Hostname = client_.Hostname;
    c.Port = client_.Port;
    c.Tls = client_.Tls;
    c.TlsCaFile = client_.TlsCaFile;
    c.TlsPin = client_.TlsPin;
    c.User = client_.User;
    c.Password = client_.Password;
    c.IdleTimeout = client_.IdleTimeout;
    c.GreetingTimeout = client_.GreetingTimeout;
    c.StartLookup = client_.StartLookup;
    if (ExtraConnection) ExtraConnection(c, index);
  });
  pool_->MaxReplyBytes = client_.MaxReplyBytes;
  // The extra connections come into use only as far as they speed the pass
  // up; the main connection is the first.
  pool_->Ramp = true;
  pool_->OutsideBytes = [this] { return client_.BytesReceived(); };
  // What the main connection asked for ahead is read before the turns settle.
  pool_->RampSettle = kPipelineDepth;
  pool_->ArticlesLeft = [this]() -> uint64_t {
    const int64_t left = std::max<int64_t>(last_ - run_.CurrentArticle, 0);
    return static_cast<uint64_t>(run_.RunMaxLeft == 0 ? left
                                                      : std::min<int64_t>(left, run_.RunMaxLeft));
  };
  if (ExtraPool) ExtraPool(*pool_);
  saved_pump_ = client_.Pump;
  pool_->Pump = saved_pump_;
  // While the main connection waits, the others are read and kept busy.
  client_.Pump = [this] {
    if (pool_) pool_->Service();
    if (saved_pump_) saved_pump_();
  };
}

void ReceiveEngine::ClosePool() {
  CloseBackups();
  if (!pool_) return;
  client_.Pump = std::exchange(saved_pump_, nullptr);
  pooled_ = nullptr;
  // Not the run's failure: shown, not logged.
  for (const std::string& reason : pool_->GivenUp())
    Memo("追加の接続を断念しました: "_sj + EscapeControls(reason));
  pool_->Close();
  pool_.reset();
}

// --- backup servers -----------------------------------------------------------

void ReceiveEngine::OpenBackups() {
  std::vector<FetchPool::Server> servers = BackupPoolServers(settings_, client_);
  const std::string port = std::to_string(client_.Port);
  main_name_ = client_.Hostname + (port == "119" ? "" : ":" + port);
  if (servers.empty()) return;
  std::vector<std::string> names{main_name_};
  for (const FetchPool::Server& s : servers) names.push_back(s.name);
  report_.NameServers(names);
  backups_ = std::make_unique<BackupFetch>(std::move(servers));
  // While a backup answers, the other connections and the window go on.
  backups_->Pump = [this] {
    if (client_.Pump) client_.Pump();
  };
  if (BackupConnection) backups_->Tune = BackupConnection;
}

void ReceiveEngine::CloseBackups() {
  if (!backups_) return;
  for (const std::string& reason : backups_->NewlyGivenUp())
    Memo("バックアップサーバーの接続を断念しました: "_sj + EscapeControls(reason));
  backups_->Close();
  backups_.reset();
}

ReceiveEngine::Flow ReceiveEngine::FromBackups(std::exception_ptr failure, int64_t number,
                                               size_t body_at) {
  std::string main_reason;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      // Only an article the main server does not have is asked for elsewhere.
      if (!backups_ || Classify(e) != Failure::kMissing) return Failed(e, number);
      main_reason = ReasonOf(e);
    }
  }
  // The main server's body, unless it is a yEnc part whose CRC fails.
  const bool damaged =
      !failure && backups_ && !CheckYencBody(std::string_view(buffer_.data).substr(body_at)).crc_ok;
  if (!failure && !damaged) {
    report_.CameFrom(main_name_);
    return Flow::kGo;
  }
  ShowArticleStatus("バックアップ受信中"_sj);
  const std::string id = MessageIdOf(std::string_view(buffer_.data).substr(0, body_at));
  BackupFetch::Result r;
  if (id.empty())
    r.reason = "Message-ID がありません"_sj;
  else
    r = backups_->Body(id);
  for (const std::string& reason : backups_->NewlyGivenUp())
    Memo("バックアップサーバーの接続を断念しました: "_sj + EscapeControls(reason));
  if (close_requested_) return ObeyRequests();
  // A damaged copy from a backup is no better than the main server's.
  if (r.outcome == BackupFetch::Result::kGot && !(damaged && r.damaged)) {
    buffer_.data.resize(body_at);
    buffer_.data += r.body;
    run_.TotalBytes += static_cast<int64_t>(r.body.size());
    Memo("バックアップサーバーから受信: "_sj + r.server);
    report_.CameFrom(r.server);
    return Flow::kGo;
  }
  if (damaged) {
    report_.CameFrom(main_name_);
    return Flow::kGo;
  }
  const std::string reason = main_reason + "（バックアップ: "_sj + EscapeControls(r.reason) + "）"_sj;
  // Missing everywhere, or a backup could not say.
  return PassOver(number, reason, r.outcome != BackupFetch::Result::kMissing);
}

bool ReceiveEngine::PoolTakes(int64_t number) {
  // The main connection takes its turn with the others.
  if (!PoolUsable() || ++pool_turn_ % static_cast<size_t>(pool_->InUse() + 1) == 0) return false;
  const std::string n = std::to_string(number);
  pool_->Add(static_cast<uint64_t>(number), Cell(kNameColumn), {"HEAD " + n, "BODY " + n});
  return true;
}

const Fetched* ReceiveEngine::TakePooled() {
  try {
    return &pool_->Next();
  } catch (const std::exception&) {
    if (close_requested_ || PoolUsable()) throw;
  }
  FallBackToMain();
  return nullptr;
}

void ReceiveEngine::FallBackToMain() {
  // Every extra connection was given up (refused, or lost past its retries):
  // the run goes on with the main connection alone. It asks for the pending
  // articles again, in order, and reads past its own replies still due.
  const size_t unread = pipeline_.MainPending();
  pool_->Clear();
  client_.SendPipelined(pipeline_.AllOnMain());
  std::string skipped;
  for (size_t i = 0; i < 2 * unread; ++i) {
    skipped.clear();
    try {
      client_.ReadTextReply(skipped);
    } catch (const EProtocolError& e) {
      if (dynamic_cast<const EReplyTooLarge*>(&e)) throw;
    }
  }
}

void ReceiveEngine::RaisePooled(const Fetched& f, size_t command) {
  if (f.too_large) throw EReplyTooLarge(f.failure);
  if (!f.failure.empty()) throw EConnectionLost(f.failure);
  throw EProtocolError(f.codes[command], "NNTP", f.status[command]);
}

bool ReceiveEngine::ReadPendingHead(int64_t number) {
  if (pipeline_.FrontPooled()) {
    pooled_ = TakePooled();
    if (pooled_) {
      const Fetched& f = *pooled_;
      if (!f.failure.empty()) RaisePooled(f, 0);
      auto missing = [](int code) { return code == 423 || code == 430; };
      if (f.codes[0] > 399) {
        if (!missing(f.codes[0])) RaisePooled(f, 0);
        pooled_ = nullptr;
        // The BODY's answer, a refusal as well.
        if (f.codes[1] > 399 && !missing(f.codes[1])) RaisePooled(f, 1);
        return false;
      }
      const std::string_view text = f.Text(0);
      buffer_.data.append(text);
      CheckReplyNumber(number, f.status[0]);
      main_behind_ = true;
      pipeline_.SetHeadReady(4 + f.status[0].size() + text.size());
      return true;
    }
  }
  size_t length = 0;
  try {
    length = client_.ReadTextReply(buffer_.data);
  } catch (const EProtocolError& e) {
    if (Classify(e) != Failure::kMissing) throw;
    std::string body;  // the BODY's answer, a refusal as well
    try {
      client_.ReadTextReply(body);
    } catch (const EProtocolError& b) {
      if (Classify(b) != Failure::kMissing) throw;
    }
    return false;
  }
  CheckReplyNumber(number, client_.ReplyText);
  main_behind_ = false;
  pipeline_.SetHeadReady(length);
  return true;
}

void ReceiveEngine::CheckReplyNumber(int64_t number, const std::string& reply_text) {
  // The number asked for, and the HEAD's and the BODY's replies of one
  // article naming one Message-ID.
  const std::string id = NthWord(reply_text, 2);
  const bool named = id.starts_with("<");
  if (CellNumber(NthWord(reply_text, 1)) == number &&
      (!named || replied_number_ != number || replied_id_.empty() || replied_id_ == id)) {
    if (replied_number_ != number) replied_id_.clear();
    replied_number_ = number;
    if (named) replied_id_ = id;
    return;
  }
  // Not the answer to the command it should answer: this server is not
  // trusted with pipelining again in this run.
  pipeline_.MarkBroken();
  throw EReplyMismatch("reply out of place: " + reply_text);
}

void ReceiveEngine::SkipBodyReply() {
  if (pipeline_.Empty()) return;
  if (pipeline_.FrontPooled()) {
    // Both replies came with the article.
    pooled_ = nullptr;
    pipeline_.PopFront();
    return;
  }
  std::string body;
  try {
    client_.ReadTextReply(body);
  } catch (const EProtocolError&) {
    // Refused as well: consumed all the same.
  } catch (const std::exception&) {
    DropPipeline();
    return;
  }
  pipeline_.PopFront();
}

void ReceiveEngine::DropPipeline() {
  pooled_ = nullptr;
  replied_number_ = -1;
  if (pool_) pool_->Clear();
  if (pipeline_.Clear()) client_.Drop();
}

void ReceiveEngine::ShowArticleSubject() {
  decoder_.RawHeader.clear();
  decoder_.DecodedHeader.clear();
  buffer_.position = 0;
  std::string subject;
  decoder_.FindHeader(buffer_, "subject", subject);
  // The view shows every character of the subject, also those that its
  // Shift-JIS form (DecodedHeader, for keys and logs) has no form for.
  for (const std::string& text : {ArticleTextToDisplay(decoder_.RawHeader),
                                  HeaderToUtf8(decoder_.RawHeader)}) {
    for (const std::string& piece : SplitDisplayWidth(FlattenLineBreaks(text), 100))
      view_.AddArticleLine(piece);
  }
  buffer_.position = buffer_.data.size();
}

bool ReceiveEngine::DecoderWriteFailed(const std::string& error) {
  // The decoder's "path: reason".
  const size_t colon = error.rfind(": ");
  if (colon == std::string::npos) return WriteFailed(error, "");
  return WriteFailed(error.substr(0, colon), error.substr(colon + 2));
}

bool ReceiveEngine::WriteFailed(const std::string& path, const std::string& reason) {
  failure_ = WriteFailureText({path, reason});
  ReportFailure();
  DropPipeline();
  client_.Logout();
  return false;
}

void ReceiveEngine::ReportFailure() {
  // The status bar and the run log; a box, if any, is the front end's once
  // the run has ended (FailureMessage).
  SetLocked(false);
  status_.ShowStatus("", "書き込み失敗"_sj, failure_, status_.TransferRateText(), "待機中"_sj);
  AppendLine(DateTimeText(tamso::Now()) + "  " + failure_, files_.run_log);
}

bool ReceiveEngine::StoreRaw() {
  const size_t size = buffer_.data.size();
  if (!PassesSizeFilter(size, settings_.GetBool("SIZE1"), settings_.GetBool("SIZE2"),
                        settings_.GetInt("SIZE"))) {
    ++run_.GroupSmallCount;
    report_.Count(PassReport::PassedOver::kSmall);
    return true;
  }
  const std::string dir = WithTrailingBackslash(out_dir_);
  WriteResult result;
  if (settings_.GetBool("OUTS")) {
    const std::string name =
        NewsFileName(GroupDirName(run_.CurrentGroupName, settings_.GetBool("OMIT")),
                     run_.CurrentArticle);
    result = StageFile(door_, dir + name, buffer_.data);
  } else {
    result = WriteScratchFile(dir + "tam.ycy", buffer_.data);
    if (result.ok())
      result = AppendToNewsFile(out_dir_, "tam.ycy", settings_.GetBool("SEP"),
                                settings_.GetInt("DEPN"));
    // On disk at the durability point that counts the article.
    if (result.ok()) door_.FlushData(result.path);
  }
  if (!result.ok()) return WriteFailed(result.path, result.reason);
  report_.Written(result.path);
  if (settings_.GetBool("DETAIL")) WriteDetailLine(" const ", size, false, false);
  return true;
}

bool ReceiveEngine::HandOffArticle() {
  const size_t size = buffer_.data.size();
  if (settings_.GetBool("DSIZ") &&
      size < static_cast<size_t>(settings_.GetInt("DSIZE")) * 1024) {
    ++run_.GroupSmallCount;
    report_.Count(PassReport::PassedOver::kSmall);
    return true;
  }
  Memo("添付解析"_sj);
  view_.ProcessEvents();

  HandOff handoff(decoder_, door_);
  handoff.Completed = [this] {
    status_.ShowBingo(true);
    Memo("分割完成"_sj);
  };
  ShowArticleStatus("DECODE");
  const HandOffResult r = handoff.Take(
      buffer_, {out_dir_, WithTrailingBackslash(work_dir_), !settings_.GetBool("FROMW"),
                settings_.GetBool("FROM"), ArticleSource()});
  view_.StepProgress(StatusSink::kArticleStepsBar);
  Memo("復号処理"_sj);
  const bool keep = r.ok() && size > 10000 && r.named.empty() && !settings_.GetBool("DEL") &&
                    !r.part && !LooksLikePlainText(buffer_.bytes());
  // Recorded as its files take their names (an article kept as it is, once
  // that copy is made).
  if (r.ok() && !keep && !RecordHandedOff()) return false;
  status_.ShowBingo(false);
  // A size or CRC that does not match: the file is kept and the user told.
  for (const std::string& warning : r.warnings) Memo(warning);
  if (!r.ok()) return DecoderWriteFailed(r.error);
  QueueRefetch(r.set);
  NoteDecoded(r);
  if (preview_ && !r.last_path.empty()) ShowPicturePreview(door_.Where(r.last_path));
  view_.StepProgress(StatusSink::kArticleStepsBar);

  // Which posting each file belongs to, remembered for par2 across passes.
  const uint64_t posting = Par2Ledger::PostingKey(HeaderValue(buffer_.data, "from"));
  for (const DecodedFile& f : r.files) {
    if (f.state != DecodedFile::State::kWritten) continue;
    const size_t slash = f.path.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string dir = f.path.substr(0, slash + 1), name = f.path.substr(slash + 1);
    std::string error;
    if (!Par2Ledger::Note(door_, Par2Ledger::RecordPath(WithTrailingBackslash(work_dir_), dir),
                          posting, name, error))
      return WriteFailed(Par2Ledger::RecordPath(WithTrailingBackslash(work_dir_), dir), error);
    group_written_[dir][posting].push_back(name);
  }
  std::string files;
  for (const std::string& path : r.named) {
    files += path;
    files += ' ';
  }

  if (keep) {
    Memo("復号失敗。保存中"_sj);
    std::string keep = work_dir_;
    while (keep.size() > 1 && keep.back() == '/') keep.pop_back();
    keep += '/';
    keep += GroupDirName(run_.CurrentGroupName, settings_.GetBool("OMIT"));
    keep += std::to_string(run_.CurrentArticle);
    const WriteResult result = StageFile(door_, keep, buffer_.bytes());
    if (!result.ok()) return WriteFailed(result.path, result.reason);
  }
  view_.StepProgress(StatusSink::kArticleStepsBar);
  if (settings_.GetBool("DETAIL"))
    WriteDetailLine(files, size, r.part, r.completed, r.warnings);
  return true;
}

void ReceiveEngine::NoteDecoded(const HandOffResult& r) {
  const TDecode::PartSet& set = r.set;
  const bool waiting = !set.key.empty() && !set.complete();
  if (set.complete()) report_.SetDone(set.key);
  else if (waiting) report_.SetWaiting(set.key, set.have, set.total);
  bool named = false;
  for (const DecodedFile& f : r.files) {
    named = true;
    if (f.state == DecodedFile::State::kSkipped) report_.NotSaved(f.path);
    if (f.state != DecodedFile::State::kWritten) continue;
    report_.Written(f.path);
    for (const std::string& warning : r.warnings) report_.Mismatch(f.path, warning);
  }
  // Why a fetched article gave no file: the account says it, so that a
  // pass that fetched much and wrote nothing is not a riddle.
  if (named || waiting) return;
  if (set.key.empty()) report_.Count(PassReport::NoFile::kNoAttachment);
  else if (r.warnings.empty()) report_.Count(PassReport::NoFile::kPostingDone);
}

void ReceiveEngine::ShowPicturePreview(const std::string& path) {
  int width = 0;
  int height = 0;
  std::string rgb;
  if (DecodeJpegFile(path, width, height, rgb))
    view_.ShowPicture(width, height, rgb);
  else
    view_.ClearPicture();
  view_.ProcessEvents();
}

void ReceiveEngine::WriteDetailLine(const std::string& files, size_t size, bool continued,
                                    bool bingo, const std::vector<std::string>& warnings) {
  std::string line = DateTimeText(tamso::Now());
  line += "  ";
  line += GroupDirName(run_.CurrentGroupName, settings_.GetBool("OMIT"));
  line += ":[";
  line += std::to_string(run_.CurrentArticle);
  line += "]=[";
  line += Utf8ToSjisMarked(files);  // file-system paths, in the log's Shift-JIS
  line += "]  Size=[";
  line += std::to_string(size);
  line += ']';
  if (continued) line += "  Continue...";
  if (bingo) line += "  BINGO!";
  for (const std::string& warning : warnings) {
    line += "  ";
    line += warning;
  }
  detail_line_ = std::move(line);
}

}  // namespace tamso
