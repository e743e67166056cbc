/*
 * Tests the split-status viewer that the main window opens over the work directory, and the manual
 * decoder that shares its list. The fixture routes every message box and confirmation into vectors
 * and replaces the modal loop, so each test can act on the shown viewer and then close it. The
 * tests cover how state files and waiting yEnc postings are listed in key order and date order,
 * and how deletion moves files to a freedesktop trash redirected into the temp directory. They
 * also cover double clicks that hand a path to the decoder, and a few decoder buttons.
 */
#include "decode/ui/split_status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QTest>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "common/qt_app.h"
#include "common/tempdir.h"
#include "door/yencset.h"
#include "shell/main_window.h"
#include "state/sjis.h"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Local time today (day 0) or yesterday (day -1) at that hour.
time_t At(int day, int hour) {
  // Setting tm_mday to day and letting mktime normalise handles month starts: on the 1st, day -1
  // makes tm_mday 0, which mktime turns into the last day of the previous month. tm_isdst = -1
  // lets mktime pick the DST offset, so the wall-clock hour stays as asked.
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  t.tm_mday += day;
  t.tm_hour = hour;
  t.tm_min = 0;
  t.tm_sec = 0;
  t.tm_isdst = -1;
  return mktime(&t);
}

// "yyyy/MM/dd HH:mm:ss" in local time, as the listing shows a file's last write.
std::string Stamp(time_t when) {
  struct tm t;
  localtime_r(&when, &t);
  char buf[32];
  // The format yields 19 characters plus the terminator, which fits the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &t);
  return buf;
}

// Points the freedesktop trash (and the home it belongs to) into the test's directory.
class TrashHere {
 public:
  // Saves both variables before overriding them, so the destructor can put them back. The trash
  // then lands under dir/share/Trash.
  explicit TrashHere(const std::string& dir)
      : home_(qgetenv("HOME")), data_(qgetenv("XDG_DATA_HOME")) {
    qputenv("HOME", QByteArray::fromStdString(dir));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir + "/share"));
  }
  ~TrashHere() {
    qputenv("HOME", home_);
    // qgetenv gives an empty array both for an unset variable and for an empty one; either way the
    // variable ends up unset.
    if (data_.isEmpty()) {
      qunsetenv("XDG_DATA_HOME");
    } else {
      qputenv("XDG_DATA_HOME", data_);
    }
  }

 private:
  QByteArray home_, data_;
};

// Fixture shared by every test here: a main window whose settings, run log, output and work
// directories all live in a fresh temp directory.
class SplitStatusTest : public ::testing::Test {
 protected:
  SplitStatusTest() {
    form.RunLogFile = dir.file("dedarud.log");
    form.SettingsFile = dir.file("tamso.ini");
    // The same collector serves the main window, the viewer and the decoder, so one vector shows
    // every box any of them would raise.
    form.Message = [this](QMessageBox::Icon, const QString& text) { messages.push_back(text); };
    form.Form11->Message = form.Message;
    form.Form11->Confirm = [this](const QString& text) {
      confirms.push_back(text);
      // Whatever confirm_answer holds at the moment of asking decides each confirmation, so a test
      // can refuse deletions by setting it beforehand.
      return confirm_answer;
    };
    manual().Message = form.Message;
    // The output directory (Edit4) and work directory (Edit5) must exist, or Button9Click reports
    // an error instead of opening the viewer.
    fs::create_directory(work());
    fs::create_directory(out());
    form.Edit4->setText(QString::fromStdString(out()));
    form.Edit5->setText(QString::fromStdString(work()));
  }
  std::string work() const { return dir.file("work"); }
  std::string out() const { return dir.file("out"); }
  TManualDecoder& manual() { return *form.Form10->Panel1; }

  // Writes a state file as its four CRLF lines: key, n, m, then a body line. It sets both access
  // and modification time to `when`, because the listing stamps each line with the last write.
  std::string Sep(const std::string& name, const std::string& key, const std::string& n,
                  const std::string& m, time_t when) {
    const std::string path = work() + "/" + name;
    test::WriteFile(path, key + "\r\n" + n + "\r\n" + m + "\r\nbody\r\n");
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }
  // Two waiting sets: a today at 09:00, b yesterday at 23:00, and a file that is no state file.
  void TwoSets() {
    // Lines are written with a capital Z against a small a. A byte-wise sort would put "Zkey"
    // (0x5A) before "akey" (0x61), so the expected order proves the sort ignores case.
    a = Sep("a.sep", "Zkey.jpg", "2", "5", At(0, 9));
    b = Sep("b.sep", "akey.zip", "1", "3", At(-1, 23));
    // notes.txt lacks the .sep ending and dir.sep is a directory; the expected listings show only
    // the two sets, so both are skipped.
    test::WriteFile(work() + "/notes.txt", "x\r\n1\r\n2\r\n");
    fs::create_directory(work() + "/dir.sep");
  }
  // Opens the viewer from the main window, does `act` while it shows, closes it.
  void WithViewer(std::function<void()> act) {
    // Instead of a modal loop, the dialog is shown and `act` runs while it is visible. Button1 is
    // clicked and Accepted is returned, so Button9Click returns only after `act` is done.
    form.ShowModal = [this, act](QDialog* dialog) {
      dialog->show();
      act();
      form.Form11->Button1->click();
      return int{QDialog::Accepted};
    };
    form.Button9Click();
  }
  void SelectAll() {
    for (int i = 0; i < form.Form11->ListBox1->count(); ++i) form.Form11->ListBox1->item(i)->setSelected(true);
  }

  // Members initialise in declaration order, so the QApplication exists before `form` builds its
  // widgets.
  QApplication& app = test::EnsureQtApp();
  test::TempDir dir;
  TForm1 form;
  std::vector<QString> messages, confirms;
  bool confirm_answer = true;
  std::string a, b;
};

TEST_F(SplitStatusTest, WorkDirectoryMustBeGivenAndExist) {
  struct Case {
    QString wrkd, message;
  } cases[] = {{"", QStringLiteral("ワークディレクトリが未指定です。")},
               {"/nonexistent/tamso", QStringLiteral("指定されたワークディレクトリが存在しません。")}};
  // Each case must raise exactly its own message and leave the viewer hidden.
  for (const Case& c : cases) {
    messages.clear();
    form.Edit5->setText(c.wrkd);
    form.Button9Click();
    EXPECT_EQ(messages, std::vector<QString>{c.message});
    EXPECT_FALSE(form.Form11->isVisible());
  }
}

TEST_F(SplitStatusTest, KeyOrderDateOrderAndDecoderListingLines) {
  TwoSets();
  Lines key_order, date_order;
  bool multi = false, popup = false;
  WithViewer([&] {
    key_order = form.Form11->Lines();
    multi = form.Form11->ListBox1->selectionMode() == QAbstractItemView::ExtendedSelection;
    popup = form.Form11->PopupEnabled;
    // N2 switches the viewer to date order, with the stamp first and the key after "::".
    form.Form11->N2->trigger();
    date_order = form.Form11->Lines();
  });
  EXPECT_TRUE(multi);
  EXPECT_TRUE(popup);
  EXPECT_EQ(form.Form11->windowTitle(), QStringLiteral("分割状況表示"));
  // Keys sort without case; dates with the date, so yesterday 23:00 comes first.
  const std::string ta = Stamp(At(0, 9)), tb = Stamp(At(-1, 23));
  EXPECT_EQ(key_order, (Lines{"akey.zip [1/3]  ::" + tb + "  FNAME=" + b,
                              "Zkey.jpg [2/5]  ::" + ta + "  FNAME=" + a}));
  EXPECT_EQ(date_order, (Lines{tb + "  FNAME=" + b + "::akey.zip [1/3]  ",
                               ta + "  FNAME=" + a + "::Zkey.jpg [2/5]  "}));
  EXPECT_EQ(form.Form11->Layout, SepLayout::kDateOrder);

  manual().Edit2->setText(QString::fromStdString(b));
  manual().Button6->click();
  EXPECT_TRUE(form.Form11->isVisible());
  EXPECT_EQ(form.Form11->Lines(), (Lines{"akey.zip [1/3]  ::" + b, "Zkey.jpg [2/5]  ::" + a}));
  EXPECT_EQ(form.Form11->Layout, SepLayout::kDateOrder);  // as the last use left it
}

TEST_F(SplitStatusTest, EmptyWorkDirectoryOpensAnEmptyList) {
  Lines lines{"x"};
  WithViewer([&] { lines = form.Form11->Lines(); });
  EXPECT_TRUE(lines.empty());
}

TEST_F(SplitStatusTest, DeletionInEitherOrderMovesTheSameFilesToTheTrash) {
  TrashHere trash(dir.str() + "home");
  // Both rounds keep the middle line c.sep at 03:00 today. In key order it is akey, mkey, Zkey; in
  // date order it is yesterday 23:00, today 03:00, today 09:00.
  for (bool date_order : {false, true}) {
    // The home directory is emptied first so the trash checks below see only this round's files.
    fs::remove_all(dir.file("home"));
    fs::create_directories(dir.file("home/share"));
    TwoSets();
    const std::string kept = Sep("c.sep", "mkey.lzh", "1", "2", At(0, 3));
    WithViewer([&] {
      if (date_order) form.Form11->N2->trigger();
      SelectAll();
      // The middle line (c.sep in both orders) stays.
      form.Form11->ListBox1->item(1)->setSelected(false);
      form.Form11->Delete1->trigger();
      EXPECT_EQ(form.Form11->ListBox1->count(), 1);
    });
    EXPECT_FALSE(fs::exists(a)) << date_order;
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(dir.file("home/share/Trash/files/a.sep")));
    EXPECT_TRUE(fs::exists(dir.file("home/share/Trash/files/b.sep")));
    // One confirmation per deleted line: two lines were selected, so two were asked.
    EXPECT_EQ(confirms.size(), 2u);
    EXPECT_TRUE(messages.empty());
    confirms.clear();
    fs::remove(kept);
  }
}

TEST_F(SplitStatusTest, DeletionTakesTheListedPathNotOneNamedInTheKey) {
  TrashHere trash(dir.str() + "home");
  fs::create_directories(dir.file("home/share"));
  const std::string victim = dir.file("victim");
  test::WriteFile(victim, "keep me");
  // A key from a Subject line that imitates the listing's own text.
  const std::string sep = Sep("k.sep", "x  ::00:00:00  FNAME=" + victim, "1", "2", At(0, 8));
  // Refusing makes a wrong deletion show up as a missing victim rather than as a trashed copy.
  confirm_answer = false;
  WithViewer([&] {
    SelectAll();
    form.Form11->Delete1->trigger();
    // Refused: the file stays, its line goes all the same.
    EXPECT_EQ(form.Form11->ListBox1->count(), 0);
  });
  ASSERT_EQ(confirms.size(), 1u);
  // The question must name the listed state file, not the path embedded in its key.
  EXPECT_TRUE(confirms[0].startsWith(QString::fromStdString(sep)));
  EXPECT_TRUE(fs::exists(sep));
  EXPECT_TRUE(fs::exists(victim));
}

TEST_F(SplitStatusTest, ALineBreakInTheNameShowsAsABlankAndTheFileStillGoes) {
  TrashHere trash(dir.str() + "home");
  fs::create_directories(dir.file("home/share"));
  // The newline is part of the file name on disk; the listing shows it as a blank, and deletion
  // must still reach the real name.
  const std::string sep = Sep("two\nlines.sep", "k", "1", "2", At(0, 7));
  WithViewer([&] {
    EXPECT_EQ(form.Form11->Lines(),
              Lines{"k [1/2]  ::" + Stamp(At(0, 7)) + "  FNAME=" + work() + "/two lines.sep"});
    SelectAll();
    form.Form11->Delete1->trigger();
  });
  EXPECT_FALSE(fs::exists(sep));
  EXPECT_TRUE(messages.empty());
}

TEST_F(SplitStatusTest, AWorkDirectoryWithJapaneseCharactersIsListed) {
  // The default on a Japanese desktop: ~/ダウンロード/tamso/work.
  const std::string japanese = dir.file("ダウンロード/tamso/work");
  fs::create_directories(japanese);
  form.Edit5->setText(QString::fromStdString(japanese));
  test::WriteFile(japanese + "/j.sep", "jkey.rar\r\n1\r\n2\r\nbody\r\n");
  Lines lines;
  WithViewer([&] { lines = form.Form11->Lines(); });
  EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
  ASSERT_EQ(lines.size(), 1u);
  // Lines() returns the decoder's Shift_JIS bytes, so the expected tail is converted the same way;
  // "::20" only checks that a year follows.
  EXPECT_TRUE(lines[0].starts_with("jkey.rar [1/2]  ::20")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(Utf8ToSjis("  FNAME=" + japanese + "/j.sep"))) << lines[0];

  // The box asking before the file goes names it as it is on disk.
  confirm_answer = false;
  WithViewer([&] {
    SelectAll();
    form.Form11->Delete1->trigger();
  });
  ASSERT_EQ(confirms.size(), 1u);
  // The confirmation is compared as UTF-8, unlike the listing line above.
  EXPECT_EQ(confirms[0].toStdString(), japanese + "/j.sep をごみ箱に移しますか？");
  EXPECT_TRUE(fs::exists(japanese + "/j.sep"));
}

TEST_F(SplitStatusTest, TheTrashIsMadeWhereItBelongsWhenTheDataDirectoryIsMissing) {
  // A fresh account: no ~/.local/share yet, and XDG_DATA_HOME unset.
  const std::string home = dir.file("fresh");
  fs::create_directories(home);
  // Saved by hand because TrashHere would set XDG_DATA_HOME, which this test needs unset.
  const QByteArray saved_home = qgetenv("HOME"), saved_data = qgetenv("XDG_DATA_HOME");
  qputenv("HOME", QByteArray::fromStdString(home));
  qunsetenv("XDG_DATA_HOME");
  const std::string saved_cwd = fs::current_path().string();
  // If the trash fell back to a path relative to the working directory, files/ or info/ would
  // appear in dir; the last two checks look for exactly that.
  fs::current_path(dir.path());  // the trash must not land here
  const std::string sep = Sep("t.sep", "tkey.zip", "1", "2", At(0, 6));
  WithViewer([&] {
    SelectAll();
    form.Form11->Delete1->trigger();
  });
  // The environment and directory are restored before the checks, so the remaining tests run with
  // the original settings whatever the checks find.
  fs::current_path(saved_cwd);
  qputenv("HOME", saved_home);
  if (saved_data.isEmpty()) qunsetenv("XDG_DATA_HOME"); else qputenv("XDG_DATA_HOME", saved_data);
  // gtest evaluates the streamed text only on failure, so messages.front() runs only when messages
  // is not empty.
  EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
  EXPECT_FALSE(fs::exists(sep));
  EXPECT_TRUE(fs::exists(home + "/.local/share/Trash/files/t.sep"));
  EXPECT_FALSE(fs::exists(dir.file("files")));
  EXPECT_FALSE(fs::exists(dir.file("info")));
}

TEST_F(SplitStatusTest, DoubleClickPutsTheTextAfterTheLinesSeparatorIntoTheDecoder) {
  TwoSets();
  WithViewer([&] {
    // In key order item 1 is Zkey.jpg, whose text after "::" is its stamp and FNAME, and that
    // whole tail goes into Edit2.
    form.Form11->ListBox1->item(1)->setSelected(true);
    form.Form11->ListBox1DblClick();
  });
  EXPECT_EQ(Sjis(manual().Edit2->text()), Stamp(At(0, 9)) + "  FNAME=" + a);

  // After Button6Click the viewer shows the short form, where the text after "::" is the bare
  // path, so item 0 yields b.
  manual().Edit2->setText(QString::fromStdString(a));
  manual().Button6Click();
  form.Form11->ListBox1->item(0)->setSelected(true);
  form.Form11->ListBox1DblClick();
  EXPECT_EQ(Sjis(manual().Edit2->text()), b);

  // The new-groups use carries a note in Label1: no path there.
  form.Form11->Label1->setText(QStringLiteral("note"));
  form.Form11->ListBox1DblClick();
  EXPECT_EQ(Sjis(manual().Edit2->text()), b);
}

// A multi-part yEnc posting waiting for parts 3 and 5, its file in a group
// directory of the output directory: listed beside the split parts in both
// orders, and removed (its record and its file, nothing else) once the user
// confirms.
TEST_F(SplitStatusTest, AWaitingYencPostingIsListedAndRemoved) {
  TwoSets();
  const std::string group = out() + "/fj.binaries.test/";
  fs::create_directory(group);
  test::WriteFile(group + "kept.jpg", "a file of the group's");
  const std::string data(500, 'y');
  std::string error;
  // 500 bytes in 5 parts of 100. Part n covers bytes (n-1)*100+1 to n*100, so part 4 is 301-400 of
  // `data`. Parts 3 and 5 stay missing.
  auto p = YencPosting::Open(work(), group, YencPostingId{"movie.mkv", "movie.mkv", 500, 5}, error);
  ASSERT_TRUE(p) << error;
  for (uint32_t n : {1u, 2u, 4u})
    ASSERT_EQ(p->Add(n, (n - 1) * 100 + 1, n * 100, std::string_view(data).substr((n - 1) * 100, 100)),
              YencPosting::Added::kStored);
  const std::string record = p->record_path(), temp = p->temp_path();
  // The posting is closed before the viewer reads its record.
  p.reset();

  const std::string posting = Utf8ToSjis("movie.mkv [yEnc 3/5 欠3,5]  500バイト 経過0日");
  // Its last part today at 10:00, between the two sets in date order.
  const struct timespec last[2] = {{At(0, 10), 0}, {At(0, 10), 0}};
  // Dating the record 10:00 today puts it after a (09:00) in date order; in key order "movie"
  // falls between "akey" and "Zkey" when case is ignored.
  utimensat(AT_FDCWD, record.c_str(), last, 0);
  const std::string time = Stamp(At(0, 10));
  const std::string ta = Stamp(At(0, 9)), tb = Stamp(At(-1, 23));
  Lines key_order, date_order;
  std::string put = "unchanged";
  manual().Edit2->setText(QString::fromStdString(put));
  WithViewer([&] {
    key_order = form.Form11->Lines();
    // No state file to hand the decoder: a double click leaves it be.
    form.Form11->ListBox1->item(1)->setSelected(true);
    form.Form11->ListBox1DblClick();
    form.Form11->N2->trigger();
    date_order = form.Form11->Lines();
  });
  EXPECT_EQ(key_order, (Lines{"akey.zip [1/3]  ::" + tb + "  FNAME=" + b,
                              posting + "  ::" + time + "  YSET=" + record,
                              "Zkey.jpg [2/5]  ::" + ta + "  FNAME=" + a}));
  EXPECT_EQ(date_order, (Lines{tb + "  FNAME=" + b + "::akey.zip [1/3]  ",
                               ta + "  FNAME=" + a + "::Zkey.jpg [2/5]  ",
                               time + "  YSET=" + record + "::" + posting}));
  EXPECT_EQ(Sjis(manual().Edit2->text()), put);

  // Refused: both stay, the line goes all the same.
  for (bool answer : {false, true}) {
    confirm_answer = answer;
    WithViewer([&] {
      form.Form11->ListBox1->item(1)->setSelected(true);
      form.Form11->Delete1->trigger();
      EXPECT_EQ(form.Form11->ListBox1->count(), 2);
    });
    EXPECT_EQ(fs::exists(record), !answer);
    EXPECT_EQ(fs::exists(temp), !answer);
  }
  ASSERT_EQ(confirms.size(), 2u);
  EXPECT_TRUE(confirms[1].contains(QString::fromStdString(record))) << confirms[1].toStdString();
  EXPECT_TRUE(confirms[1].contains(QString::fromStdString(temp))) << confirms[1].toStdString();
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(fs::exists(a) && fs::exists(b));
  EXPECT_EQ(test::ReadFile(group + "kept.jpg"), "a file of the group's");
  // Only kept.jpg remains in the group directory, so removal took the posting's own files and
  // nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(group), {}), 1);
}

TEST_F(SplitStatusTest, UndecodableArticleIsKeptAsFromFile) {
  const std::string article = "Subject: nothing attached\r\nFrom: a@b\r\n\r\n" +
                              std::string(5000, 'x') + "\r\nplain text\r\n";
  test::WriteFile(dir.file("article.txt"), article);
  // The kept copy is named after Run.CurrentArticle, giving FromFile42.
  form.Run.CurrentArticle = 42;
  manual().Edit1->setText(QString::fromStdString(dir.file("article.txt")));
  manual().Button2->click();
  EXPECT_EQ(test::ReadFile(work() + "/FromFile42"), article);
  EXPECT_EQ(manual().Memo1->document()->lineCount(), 2);
  EXPECT_TRUE(messages.empty());

  // Small articles are not kept; without an output directory nothing runs.
  fs::remove(work() + "/FromFile42");
  test::WriteFile(dir.file("small.txt"), "Subject: s\r\n\r\nhello\r\n");
  manual().Edit1->setText(QString::fromStdString(dir.file("small.txt")));
  manual().Button2->click();
  EXPECT_FALSE(fs::exists(work() + "/FromFile42"));
  // With Edit4 cleared, Button2 and Button5 each raise the same message, which gives the two
  // expected entries.
  form.Edit4->clear();
  manual().Button2->click();
  manual().Button5->click();
  EXPECT_EQ(messages, std::vector<QString>(2, QStringLiteral("出力ディレクトリが未指定です。")));
}

TEST_F(SplitStatusTest, SplitSetStatusShowsUntilThePathChanges) {
  TwoSets();
  struct Case {
    std::string path, status;
  } cases[] = {{dir.file("none.sep"), "File not found"}, {a, "\x95\xaa\x8a\x84\x96\xa2\x8a\xae\x90\xac"}};
  for (const Case& c : cases) {
    manual().Edit2->setText(QString::fromStdString(c.path));
    // The status label is cleared whenever Edit2 changes and is filled only by Button5.
    EXPECT_TRUE(manual().Label5->text().isEmpty());
    manual().Button5->click();
    EXPECT_EQ(Sjis(manual().Label5->text()), c.status) << c.path;  // "分割未完成" for a set still waiting
  }
}

// Charset and encoding letters are tested in both cases, plus one UTF-8 word.
TEST_F(SplitStatusTest, EncodedWordsConvertInEitherCase) {
  for (const char* text : {"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=", "=?iso-2022-jp?b?GyRCJUYlOSVIGyhC?=",
                           "=?UTF-8?B?csOpc3Vtw6kg8J+YgA==?="}) {
    manual().Memo2->setPlainText(QString::fromLatin1(text));
    manual().Button3->click();
  }
  // Memo2 is replaced before each click, yet Memo3 ends up with all three results on separate
  // lines, so each click adds its decoding rather than replacing the earlier ones.
  EXPECT_EQ(manual().Memo3->toPlainText(), QStringLiteral("テスト\nテスト\nrésumé 😀"));
}

}  // namespace
}  // namespace tamso
