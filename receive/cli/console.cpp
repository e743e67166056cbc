#include "receive/cli/console.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "receive/engine.h"
#include "state/sjis.h"

namespace tamso {

namespace {

// Activities of one article: shown on the progress line, not as lines.
bool PerArticle(const std::string& activity) {
  static const std::string texts[] = {"ヘッダ受信中"_sj, "本文受信中"_sj,
                                      "添付解析中"_sj, "DECODE",
                                      "読み飛ばし中"_sj};
  for (const std::string& t : texts)
    if (activity == t) return true;
  return false;
}

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// Converts UTF-8 into `codeset`; a character without a form there becomes
// "?" with `substitute`, else ends the conversion with false.
bool Convert(const std::string& utf8, const std::string& codeset, std::string& out,
             bool substitute) {
  iconv_t cd = iconv_open(codeset.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  char buf[1024];
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  bool ok = true;
  while (in_left > 0 && ok) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      if (!substitute) ok = false;
      out += '?';
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return ok;
}

// The locale's encoding when it can show Japanese, else none: then UTF-8 is
// written (cron's C locale is ASCII, and "?" in every word helps nobody).
const char* JapaneseCodeset() {
  static const std::string codeset = [] {
    const char* c = nl_langinfo(CODESET);
    if (!c || std::strcmp(c, "UTF-8") == 0) return std::string();
    std::string probe;
    return Convert("受信日本語", c, probe, false) ? std::string(c) : std::string();
  }();
  return codeset.empty() ? nullptr : codeset.c_str();
}

}  // namespace

std::string LocaleText(const std::string& sjis) { return LocaleTextFromUtf8(SjisToUtf8(sjis)); }

std::string LocaleTextFromUtf8(const std::string& utf8) {
  const char* codeset = JapaneseCodeset();
  if (!codeset) return utf8;
  std::string out;
  return Convert(utf8, std::string(codeset) + "//TRANSLIT", out, true) ? out : utf8;
}

ConsoleView::ConsoleView(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

ConsoleView::~ConsoleView() { ClearProgress(); }

void ConsoleView::ClearProgress() {
  if (!progress_shown_) return;
  std::fputs("\r\x1b[K", out_);
  progress_shown_ = false;
}

void ConsoleView::PrintLine(const std::string& sjis) { PrintUtf8Line(SjisToUtf8(sjis)); }

void ConsoleView::PrintUtf8Line(const std::string& utf8) {
  ClearProgress();
  // Server text (group names, reasons) must not drive the terminal.
  std::fprintf(out_, "%s\n", LocaleTextFromUtf8(EscapeControls(utf8)).c_str());
  std::fflush(out_);
}

void ConsoleView::ShowProgressLine(const std::string& utf8) {
  if (!terminal_) return;
  std::fprintf(out_, "\r\x1b[K%s", LocaleTextFromUtf8(EscapeControls(utf8)).c_str());
  std::fflush(out_);
  progress_shown_ = true;
}

void ConsoleView::SetStatusPanel(int index, const std::string& text) {
  if (index >= 0 && index < 4) panel_[static_cast<size_t>(index)] = text;
}

void ConsoleView::ProcessEvents() {
  if (panel_ != printed_) {
    if (PerArticle(panel_[1])) {
      // A line per article is more than a terminal can show or anyone read.
      const auto now = std::chrono::steady_clock::now();
      if (terminal_ && now - progress_at_ >= std::chrono::milliseconds(100)) {
        progress_at_ = now;
        ShowProgressLine(
            SjisToUtf8(Trim(panel_[2]) + "  " + Trim(panel_[1]) + "  " + Trim(panel_[3])));
      }
    } else if (panel_[0] != printed_[0] || panel_[1] != printed_[1] || panel_[2] != printed_[2]) {
      std::string line;
      for (const std::string& p : panel_) {
        const std::string t = Trim(p);
        if (t.empty()) continue;
        if (!line.empty()) line += "  ";
        line += t;
      }
      if (!line.empty()) PrintLine(line);
    }
    printed_ = panel_;
  }
  if (OnEvents) OnEvents();
}

void ConsoleView::ShowError(const std::string& text) { PrintLine(text); }

void ConsoleView::ShowPassReport(const PassReport& report) {
  // One write for the whole account: it lists every file written, and
  // stderr has no buffer.
  std::string text;
  for (const std::string& line : report.Lines(PassReport::kAll))
    text += LocaleTextFromUtf8(EscapeControls(line)) + "\n";
  ClearProgress();
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

}  // namespace tamso
