#include "receive/engine.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <unordered_map>

#include "decode/fsutil.h"
#include "decode/naming.h"
#include "receive/groupdir.h"
#include "receive/jpeg.h"
#include "receive/plaintext.h"
#include "receive/rawout.h"
#include "receive/runlog.h"
#include "receive/selection.h"
#include "state/dates.h"
#include "state/filehelpers.h"
#include "state/sjis.h"

namespace tamso {

namespace {

// A text of the program in Shift-JIS, converted once.
const std::string& J(const char* utf8) {
  static std::unordered_map<const char*, std::string> cache;
  auto it = cache.find(utf8);
  if (it == cache.end()) it = cache.emplace(utf8, Utf8ToSjis(utf8)).first;
  return it->second;
}


bool ContainsTimeout(std::string_view message) {
  std::string upper(message);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper.find("TIMEOUT") != std::string::npos;
}

// How often a failed NEXT is tried again before the run restarts.
constexpr int kStepRetries = 3;

uint16_t PortOf(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
    return 119;
  return static_cast<uint16_t>(port);
}

}  // namespace

void ApplyServerSettings(T_NNTP& client, const Settings& settings) {
  client.Port = PortOf(settings.GetText("PORT"));
  client.Tls = static_cast<TTlsMode>(settings.GetInt("TLS"));
  client.TlsCaFile = settings.GetText("TLSCA");
  client.TlsPin = settings.GetText("TLSPIN");
}

EngineFiles EngineFiles::In(std::string_view program_dir) {
  const std::string dir = WithTrailingBackslash(program_dir);
  return {ReadStatePath(dir), dir + "dedarud.log", dir + "dedarud_D.log"};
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
}

ReceiveEngine::~ReceiveEngine() = default;

std::string ReceiveEngine::Cell(int column) const { return table_.Cell(run_.CurrentRow, column); }

void ReceiveEngine::Memo(const std::string& sjis) { view_.AddActivityLine(sjis); }

void ReceiveEngine::SetLocked(bool running) {
  locked_ = running;
  view_.LockControlsForRun(running);
}

void ReceiveEngine::ShowArticleStatus(const char* activity_utf8) {
  status_.ShowStatus("", J(activity_utf8), status_.GroupPositionText(),
                     status_.TransferRateText(), status_.GroupArticleText());
}

ReceiveEngine::Flow ReceiveEngine::Stop(RunOutcome outcome) {
  stop_ = outcome;
  return Flow::kStop;
}

ReceiveEngine::Flow ReceiveEngine::NetworkFailed() {
  DropPipeline();
  if (close_requested_) return Stop(RunOutcome::kClosing);
  run_.RestartPending = true;
  return Stop(RunOutcome::kRestartPending);
}

// --- entry points -----------------------------------------------------------

RunOutcome ReceiveEngine::Start() {
  if (running_) return RunOutcome::kNotStarted;
  if (!restarting_) {
    pipeline_broken_ = false;
    report_.Clear();
  }
  DropPipeline();
  gap_seen_ = false;
  run_.InterruptRequests = 0;
  for (int bar = 1; bar <= 3; ++bar) view_.SetProgress(bar, 0);

  const char* missing = nullptr;
  if (settings_.GetText("ADDR").empty())
    missing = "サーバーのアドレスが未入力です。";
  else if (settings_.GetText("OUTD").empty())
    missing = "出力ディレクトリが未指定です。";
  else if (settings_.GetText("WRKD").empty())
    missing = "ワークディレクトリが未指定です。";
  else if (lists_.subscribed.empty())
    missing = "購読するニュースグループが未指定です。";
  if (missing) {
    view_.ShowError(J(missing));
    return RunOutcome::kNotStarted;
  }

  table_.SyncGroupTable(lists_.subscribed);
  if (!settings_.GetBool("USERR")) {
    client_.User.clear();
    client_.Password.clear();
  }
  int rows = 0;
  while (!table_.Cell(rows, 0).empty()) ++rows;
  view_.SetProgressMax(3, rows + 1);
  for (int r = 0; r < run_.CurrentRow; ++r) view_.StepProgress(3);

  running_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{running_};

  SetLocked(true);
  status_.ShowStatus("NNTP Try", J("受信待機中"), " ", " ", J("接続待機中"));
  client_.Hostname = settings_.GetText("ADDR");
  ApplyServerSettings(client_, settings_);
  try {
    client_.Login();
  } catch (const std::exception& e) {
    if (close_requested_) return RunOutcome::kClosing;
    SetLocked(false);
    // A refused certificate or STARTTLS needs the user's decision: its
    // message (with the fingerprint) goes where a front end shows it.
    const bool tls = dynamic_cast<const ETlsError*>(&e) != nullptr;
    if (tls) AppendLine(e.what(), files_.run_log);
    status_.ShowStatus("NNTP FALSE", J("ログイン失敗"), " ", tls ? e.what() : " ",
                       J("サーバーを確認して"));
    return restarting_ ? EndOfPass(RunOutcome::kLoginFailed) : RunOutcome::kLoginFailed;
  }
  status_.ShowStatus(J("NNTP接続中"), J("ログイン成功"), " ", " ", J("接続"));

  const RunOutcome outcome = EndOfPass(RunGroups());
  running_ = false;
  if (outcome == RunOutcome::kClosing && !close_requested_) view_.CloseMainWindow();
  return outcome;
}

RunOutcome ReceiveEngine::EndOfPass(RunOutcome outcome) {
  if (outcome != RunOutcome::kRestartPending) view_.ShowPassReport(report_.Lines());
  return outcome;
}

void ReceiveEngine::Interrupt() { ++run_.InterruptRequests; }

bool ReceiveEngine::Tick() {
  if (locked_) ++run_.ElapsedSeconds;
  status_.UpdateStatus("", "", "", status_.TransferRateText(), "");
  if (!run_.RestartPending || restart_queued_ || running_ || close_requested_) return false;
  restart_queued_ = true;
  return true;
}

RunOutcome ReceiveEngine::Restart() {
  restart_queued_ = false;
  if (!run_.RestartPending || running_) return RunOutcome::kNotStarted;
  // Ticks that come while Reconnect waits for the server queue nothing.
  running_ = true;
  Reconnect();
  running_ = false;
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
    client_.SelectGroup(Cell(0));
    client_.StatArticle(run_.CurrentArticle);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void ReceiveEngine::RequestClose() {
  close_requested_ = true;
  // A wait for the server ends at once; the run then sees the request.
  if (running_) client_.T_TcpIp::Logout();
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
    view_.StepProgress(3);
    view_.SetProgress(2, 0);
    const std::string name = Cell(0);
    if (name.empty()) {
      status_.ShowStatus("", J("受信終了"), " ", status_.TransferRateText(), J("受信終了"));
      run_.CurrentRow = 0;
      run_.CurrentArticle = 0;
      client_.Logout();
      status_.ShowStatus(J("NNTP切断済"), J("受信終了"), J("再受信可能"),
                         status_.TransferRateText(), J("受信終了"));
      SetLocked(false);
      return RunOutcome::kComplete;
    }

    GroupRange range;
    try {
      range = client_.SelectGroup(name);
    } catch (const EProtocolError& e) {
      // A group the server does not carry (any more) would restart the run
      // forever and keep every later group from being read: pass it over.
      if (e.ErrorCode != 411) {
        NetworkFailed();
        return stop_;
      }
      NextRow();
      continue;
    } catch (const std::exception&) {
      NetworkFailed();
      return stop_;
    }
    if (run_.CurrentArticle <= 0) run_.GroupArticleTotal = range.last - range.first + 1;
    status_.ShowStatus(J("NNTP接続中"), J("グループ情報取得中"), name,
                       status_.TransferRateText(), J("グループ情報取得中"));

    PrepareGroupRange(range.first, range.last);
    last_ = CellNumber(Cell(1)).value_or(range.last);
    first_ = CellNumber(Cell(2)).value_or(range.first);
    view_.SetProgressMax(2, last_ - first_ + 1);
    if (first_ < last_) {
      Flow flow = PositionInGroup();
      if (flow == Flow::kStop) return stop_;
      if (flow == Flow::kGo) {
        fetched_ = false;
        run_.CurrentGroupName = name;
        const bool omit = settings_.GetBool("OMIT");
        // Settings are Shift-JIS text; paths are the file system's bytes.
        out_dir_ = SjisToUtf8(GroupDirectory(settings_.GetText("OUTD"), settings_.GetBool("DIR"), omit, name));
        work_dir_ =
            SjisToUtf8(GroupDirectory(settings_.GetText("WRKD"), settings_.GetBool("WORK"), omit, name));
        for (const std::string& dir : {out_dir_, work_dir_})
          if (!IsDirectory(dir)) decoder_.CreatePath(dir);
        flow = ArticleLoop();
        if (flow == Flow::kStop) return stop_;
        DropPipeline();  // nothing asked for beyond the group's end is read
        view_.SetProgress(2, 0);
        if (fetched_ && settings_.GetBool("AREC")) SaveBetweenGroups();
      }
      WriteRunLog(1, run_, name, files_.run_log);
      status_.ResetStatus(" ");
    }
    NextRow();
  }
}

void ReceiveEngine::NextRow() {
  ++run_.CurrentRow;
  run_.GroupArticleTotal = 0;
  run_.GroupReadCount = 0;
  run_.GroupSmallCount = 0;
  run_.CurrentArticle = 0;
}

void ReceiveEngine::SaveBetweenGroups() {
  status_.ShowStatus("", J("既読情報保存中"), " ", status_.TransferRateText(),
                     J("既読情報保存中"));
  try {
    if (SaveReadStateHook) {
      SaveReadStateHook();
    } else {
      double last = settings_.GetDate("LAST");
      SaveReadState(files_.read_state, lists_, table_, last, 0);
      settings_.SetDate("LAST", last);
    }
  } catch (const std::exception& e) {
    // The table stays current in memory and is saved again after the next
    // group and at the end; the file on disk is still the last whole one.
    Memo(e.what());
    view_.ShowError(e.what());
  }
}

// --- article selection ------------------------------------------------------

void ReceiveEngine::PrepareGroupRange(int64_t first, int64_t last) {
  run_.RunMaxLeft = 99999;
  const auto mark = CellNumber(Cell(2));
  const auto max = CellNumber(Cell(4));
  const auto stop_at = CellNumber(Cell(5));
  const auto start_at = CellNumber(Cell(6));
  int64_t start = first;
  int64_t stop = last;
  if (mark && max && stop_at && start_at) {
    start = *start_at != 0 ? *start_at : std::max(*mark, first);
    stop = *stop_at != 0 ? *stop_at : last;
    run_.RunMaxLeft = *max != 0 ? *max : 99999;
  }
  start = std::max(start, first);
  stop = std::min(stop, last);
  table_.SetCell(run_.CurrentRow, 1, std::to_string(stop));
  table_.SetCell(run_.CurrentRow, 2, std::to_string(start));
}

ReceiveEngine::Flow ReceiveEngine::PositionInGroup() {
  if (run_.CurrentArticle < 1) {
    run_.CurrentArticle = first_;
  } else {
    if (run_.CurrentArticle < first_) run_.CurrentArticle = first_;
    view_.StepProgress(2, run_.CurrentArticle - first_);
  }
  for (;;) {
    if (close_requested_) return Stop(RunOutcome::kClosing);
    if (!table_.IsArticleDone(run_.CurrentRow, run_.CurrentArticle)) {
      try {
        client_.StatArticle(run_.CurrentArticle);
        return Flow::kGo;
      } catch (const EProtocolError& e) {
        // Not available: passed over.
        report_.Count(e.ErrorCode == 423 || e.ErrorCode == 430 ? PassReport::PassedOver::kMissing
                                                               : PassReport::PassedOver::kRefused);
      } catch (const std::exception&) {
        return NetworkFailed();
      }
    }
    if (++run_.CurrentArticle > last_) return Flow::kGroupEnd;
    view_.StepProgress(2);
  }
}

bool ReceiveEngine::CheckArticleLimits() {
  const std::string stop = Cell(5);
  if (stop != "0") {
    const auto n = CellNumber(stop);
    if (n && *n < run_.CurrentArticle) return false;
  }
  if (run_.RunMaxLeft != 0 && --run_.RunMaxLeft <= 0) return false;
  return true;
}

ReceiveEngine::Flow ReceiveEngine::StepToNextArticle() {
  // Articles asked for ahead: the next one that the server has.
  while (!pending_.empty()) {
    if (close_requested_) {
      DropPipeline();
      return Stop(RunOutcome::kClosing);
    }
    const int64_t number = pending_.front();
    buffer_.data.clear();
    buffer_.position = 0;
    try {
      if (ReadPendingHead(number)) {
        run_.CurrentArticle = number;
        head_ready_ = true;
        return Flow::kGo;
      }
    } catch (const std::exception&) {
      return NetworkFailed();
    }
    // A gap in the numbers: NEXT crosses the rest of it in one step.
    gap_seen_ = true;
    pending_.pop_front();
    report_.Count(PassReport::PassedOver::kMissing);
  }

  int failures = 0;
  for (;;) {
    if (close_requested_) return Stop(RunOutcome::kClosing);
    // NEXT alone: the article it lands on is fetched by the next iteration.
    try {
      client_.NextArticle();
    } catch (const EProtocolError& e) {
      const std::string_view message = e.what();
      const bool timeout = ContainsTimeout(message);
      if (!timeout && !message.empty()) return Flow::kGroupEnd;  // no next article
      if (++failures > kStepRetries) return NetworkFailed();
      if (timeout && !Reconnect()) return NetworkFailed();
      continue;
    } catch (const std::exception&) {
      // The connection was lost or stalled: log in again at this article.
      if (++failures > kStepRetries || !Reconnect()) return NetworkFailed();
      continue;
    }
    const auto number = CellNumber(NthWord(client_.ReplyText, 1));
    if (!number) return Flow::kGroupEnd;
    run_.CurrentArticle = *number;
    const int row = run_.CurrentRow;
    if (!table_.IsArticleDone(row, run_.CurrentArticle)) return Flow::kGo;

    // Walk the run of done numbers that follows in the done list.
    const std::vector<int64_t>& done = table_.DoneList(row);
    const int column = table_.DoneColumnOf(row, run_.CurrentArticle);
    for (size_t i = static_cast<size_t>(column - GroupTable::kFirstDoneColumn) + 1;
         i < done.size() && done[i] == run_.CurrentArticle + 1; ++i) {
      ++run_.CurrentArticle;
      ShowArticleStatus("読み飛ばし中");
      view_.StepProgress(2);
    }
    // Make the end of the run the server's current article, so that NEXT
    // moves past it. When that number is gone, the first one that exists
    // and is not done is the next article itself.
    for (;;) {
      bool found = false;
      try {
        client_.StatArticle(run_.CurrentArticle);
        found = true;
      } catch (const EProtocolError&) {
      } catch (const std::exception&) {
        return NetworkFailed();
      }
      if (found) {
        if (!table_.IsArticleDone(row, run_.CurrentArticle)) return Flow::kGo;
        break;
      }
      if (++run_.CurrentArticle > last_) break;
      view_.StepProgress(2);
    }
    ShowArticleStatus("読み飛ばし中");
    view_.StepProgress(2);
  }
}

// --- the article loop ---------------------------------------------------------

ReceiveEngine::Flow ReceiveEngine::ArticleLoop() {
  for (;;) {
    if (close_requested_ || (run_.InterruptRequests >= 1 && run_.ScheduledStop)) {
      DropPipeline();
      client_.Logout();
      return Stop(RunOutcome::kClosing);
    }
    if (run_.InterruptRequests >= 1) {
      run_.InterruptRequests = 0;
      SetLocked(false);
      status_.ShowStatus("", J("再開待ち"), "", status_.TransferRateText(), J("待機中"));
      DropPipeline();
      client_.Logout();
      return Stop(RunOutcome::kInterrupted);
    }
    if (!CheckArticleLimits()) return Flow::kGroupEnd;

    view_.SetProgress(1, 0);
    view_.StepProgress(2);
    view_.ClearActivity();
    view_.ClearArticleView();
    Memo(status_.GroupPositionText());
    Memo(J("受信開始"));
    ShowArticleStatus("ヘッダ受信中");
    fetched_ = true;
    ++run_.GroupReadCount;

    if (!FetchArticle()) return NetworkFailed();
    const auto fetched_count = CellNumber(Cell(3)).value_or(0);
    table_.SetCell(run_.CurrentRow, 3, std::to_string(fetched_count + 1));

    const bool stored = settings_.GetBool("DECO") ? HandOffArticle() : StoreRaw();
    if (!stored) return Stop(RunOutcome::kWriteFailed);
    table_.MarkArticleDone(run_.CurrentRow, run_.CurrentArticle);

    const Flow flow = StepToNextArticle();
    if (flow != Flow::kGo) return flow;
  }
}

bool ReceiveEngine::FetchArticle() {
  try {
    if (!head_ready_) {
      buffer_.data.clear();
      buffer_.position = 0;
      if (Pipelined()) {
        // The first article after positioning: its commands lead the batch.
        gap_seen_ = false;
        pending_.assign(1, run_.CurrentArticle);
        const std::string number = std::to_string(run_.CurrentArticle);
        client_.SendPipelined("HEAD " + number + "\r\nBODY " + number + "\r\n" +
                              PipelineCommands());
        head_length_ = client_.ReadTextReply(buffer_.data);
        CheckReplyNumber(run_.CurrentArticle);
      } else {
        head_length_ = client_.FetchHeadInto(buffer_.data);
      }
    } else if (Pipelined()) {
      // The next articles are asked for before this body arrives.
      const std::string more = PipelineCommands();
      if (!more.empty()) client_.SendPipelined(more);
    }
    head_ready_ = false;
    run_.TotalBytes += static_cast<int64_t>(head_length_);
    Memo(J("ヘッダ部 ") + std::to_string(head_length_));
    view_.StepProgress(1);
    buffer_.data += "\r\n";
    ShowArticleSubject();

    ShowArticleStatus("本文受信中");
    size_t length = 0;
    if (Pipelined()) {
      length = client_.ReadTextReply(buffer_.data);
      CheckReplyNumber(run_.CurrentArticle);
      pending_.pop_front();
    } else {
      length = client_.FetchBodyInto(buffer_.data);
    }
    run_.TotalBytes += static_cast<int64_t>(length);
    ShowArticleStatus("添付解析中");
    Memo(J("本文　　 ") + std::to_string(length));
    view_.StepProgress(1);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::string ReceiveEngine::PipelineCommands() {
  std::string commands;
  if (gap_seen_ || close_requested_ || run_.InterruptRequests > 0) return commands;
  // Only articles this run will still read: the maximum counts them.
  const size_t allowed = run_.RunMaxLeft == 0
                             ? kPipelineDepth
                             : static_cast<size_t>(std::clamp<int64_t>(run_.RunMaxLeft - 1, 0,
                                                                       kPipelineDepth));
  int64_t n = pending_.empty() ? run_.CurrentArticle : pending_.back();
  while (pending_.size() - 1 < allowed && n < last_) {
    ++n;
    if (table_.IsArticleDone(run_.CurrentRow, n)) continue;
    pending_.push_back(n);
    const std::string number = std::to_string(n);
    commands += "HEAD " + number + "\r\nBODY " + number + "\r\n";
  }
  return commands;
}

bool ReceiveEngine::ReadPendingHead(int64_t number) {
  auto missing = [](const EProtocolError& e) { return e.ErrorCode == 423 || e.ErrorCode == 430; };
  try {
    head_length_ = client_.ReadTextReply(buffer_.data);
  } catch (const EProtocolError& e) {
    if (!missing(e)) throw;
    std::string body;  // the BODY's answer, a refusal as well
    try {
      client_.ReadTextReply(body);
    } catch (const EProtocolError& b) {
      if (!missing(b)) throw;
    }
    return false;
  }
  CheckReplyNumber(number);
  return true;
}

void ReceiveEngine::CheckReplyNumber(int64_t number) {
  if (CellNumber(NthWord(client_.ReplyText, 1)) == number) return;
  // Not the answer to the command it should answer: this server is not
  // trusted with pipelining again in this run.
  pipeline_broken_ = true;
  throw ETcpIpError("reply out of place: " + client_.ReplyText);
}

void ReceiveEngine::DropPipeline() {
  if (!pending_.empty()) client_.T_TcpIp::Logout();
  pending_.clear();
  head_ready_ = false;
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
  SetLocked(false);
  status_.ShowStatus("", J("書き込み失敗"), failure_, status_.TransferRateText(), J("待機中"));
  view_.ShowError(failure_);
  DropPipeline();
  client_.Logout();
  return false;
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
    result = SaveFile(dir + name, buffer_.data);
  } else {
    result = SaveFile(dir + "tam.ycy", buffer_.data);
    if (result.ok())
      result = AppendToNewsFile(out_dir_, "tam.ycy", settings_.GetBool("SEP"),
                                settings_.GetInt("DEPN"));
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
  std::string work = work_dir_;
  if (work.empty() || work.back() != '/') work += '/';
  Memo(J("添付解析"));
  view_.ProcessEvents();

  std::string info;
  std::string joined;
  const bool continued = decoder_.CollectPart(buffer_, out_dir_, work, info, joined);
  const TDecode::PartSet part_set = decoder_.LastSet();
  view_.StepProgress(1);
  // A part whose state file could not be written is not stored: keep the article.
  if (decoder_.WriteFailed()) return DecoderWriteFailed(decoder_.WriteErrors().front());
  // A completed set is decoded from its file in place, not read into memory.
  MappedFile set;
  ArticleBuffer set_buffer;
  // A yEnc posting completes in its own file, with nothing left to join.
  const bool completed = !joined.empty() || decoder_.CompletedSet();
  if (completed) {
    status_.ShowBingo(true);
    Memo(J("分割完成"));
  }
  if (!joined.empty()) {
    if (!set.Open(joined)) {
      status_.ShowBingo(false);
      return WriteFailed(joined, "cannot be read");
    }
    set_buffer.Borrow(set.bytes());
  }
  ArticleBuffer& article = joined.empty() ? buffer_ : set_buffer;

  ShowArticleStatus("DECODE");
  Memo(J("復号処理"));
  std::string last_path;
  std::string list;
  decoder_.DecodeArticle(article, out_dir_, !settings_.GetBool("FROMW"),
                         settings_.GetBool("FROM"), false, last_path, list, info);
  status_.ShowBingo(false);
  // A size or CRC that does not match: the file is kept and the user told.
  for (const std::string& warning : decoder_.Warnings()) Memo(warning);
  if (decoder_.WriteFailed()) return DecoderWriteFailed(decoder_.WriteErrors().front());
  NoteDecoded(part_set);
  if (preview_ && !last_path.empty()) ShowPicturePreview(last_path);
  view_.StepProgress(1);

  std::string files;
  for (const std::string& path : decoder_.NamedFiles()) {
    files += path;
    files += ' ';
  }
  set.Close();
  if (!joined.empty()) RemoveFile(joined);

  if (size > 10000 && decoder_.NamedFiles().empty() && !settings_.GetBool("DEL") && !continued &&
      !LooksLikePlainText(article.bytes())) {
    Memo(J("復号失敗。保存中"));
    std::string keep = work_dir_;
    while (keep.size() > 1 && keep.back() == '/') keep.pop_back();
    keep += '/';
    keep += GroupDirName(run_.CurrentGroupName, settings_.GetBool("OMIT"));
    keep += std::to_string(run_.CurrentArticle);
    const WriteResult result = SaveFile(keep, article.bytes());
    if (!result.ok()) return WriteFailed(result.path, result.reason);
  }
  view_.StepProgress(1);
  if (settings_.GetBool("DETAIL"))
    WriteDetailLine(files, size, continued, completed, decoder_.Warnings());
  return true;
}

void ReceiveEngine::NoteDecoded(const TDecode::PartSet& set) {
  if (set.complete()) report_.SetDone(set.key);
  else if (!set.key.empty()) report_.SetWaiting(set.key, set.have, set.total);
  for (const DecodedFile& f : decoder_.Files()) {
    if (f.state != DecodedFile::State::kWritten) continue;
    report_.Written(f.path);
    for (const std::string& warning : decoder_.Warnings()) report_.Mismatch(f.path, warning);
  }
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
  std::string line = DateTimeText(Now());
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
  AppendLine(line, files_.detail_log);
}

}  // namespace tamso
