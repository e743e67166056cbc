/*
 * Exercises the main window without a news server: how the three fold buttons set its height and
 * stack its sections, its fixed size, the interrupt counter, the mini window and manual decoder,
 * help and version boxes, status panels and title, the clock and the bingo flash, and settings
 * saved to and read from the file. The fixture points the run log, settings and state files into a
 * temporary directory, turns Pause into a no-op and collects every message box text in `messages`
 * instead of showing it. Each test gets a fresh window and directory.
 */
#include "shell/main_window.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QElapsedTimer>
#include <QThread>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/qt_app.h"
#include "common/tempdir.h"
#include "state/sjis.h"

namespace tamso {
namespace {

// Members are built in declaration order, so the Qt application exists before the window and the
// directory before any test writes to it.
class MainWindowTest : public ::testing::Test {
 protected:
  // The file paths are set before any test acts, so nothing is written beside the test program.
  MainWindowTest() {
    form.RunLogFile = dir.file("dedarud.log");
    form.SettingsFile = dir.file("tamso.ini");
    form.ReadStateFile = dir.file("dedarud");
    form.Pause = [](int) {};
    form.Message = [this](QMessageBox::Icon, const QString& text) { messages.push_back(text); };
    // The mini window's boxes go to the same list, which is how the refused close of Form10 is
    // seen.
    form.Form10->Message = form.Message;
  }
  QApplication& app = test::EnsureQtApp();  // before any widget
  test::TempDir dir;
  TForm1 form;
  std::vector<QString> messages;
};

// Which sections are shown, and the window height expected for that choice.
struct FoldCase {
  bool settings, groups, status;
  int height;
};

// Lets gtest name a failing case by its three switches; the height is left out.
void PrintTo(const FoldCase& c, std::ostream* os) {
  *os << "settings=" << c.settings << " groups=" << c.groups << " status=" << c.status;
}

class FoldTest : public MainWindowTest, public ::testing::WithParamInterface<FoldCase> {};

// The sections add up: all shown gives 453, hiding settings takes 72 (381), groups 164 (289),
// status 88 (365), and with all three hidden 453-72-164-88 leaves 129.
TEST_P(FoldTest, HeightFollowsTheSectionsShown) {
  const FoldCase& c = GetParam();
  form.show();
  form.SpeedButton1->setChecked(c.settings);
  form.SpeedButton2->setChecked(c.groups);
  form.SpeedButton3->setChecked(c.status);
  EXPECT_EQ(form.LayoutHeight, c.height);
  EXPECT_EQ(form.height(), c.height);
  EXPECT_EQ(form.width(), 640);
  EXPECT_EQ(form.GroupBox2->isVisible(), c.settings);
  EXPECT_EQ(form.GroupBox3->isVisible(), c.settings);
  EXPECT_EQ(form.GroupBox1->isVisible(), c.groups);
  EXPECT_EQ(form.Memo1->isVisible(), c.status);
  EXPECT_EQ(form.RichEdit1->isVisible(), c.status);
  EXPECT_FALSE(form.Panel4->isVisible());
  // The progress row sits where the sections end.
  EXPECT_EQ(form.ProgressBar1->y(), c.height - 23 - 66);
  EXPECT_EQ(form.Label9->y(), form.ProgressBar1->y());
}

INSTANTIATE_TEST_SUITE_P(Sections, FoldTest,
                         ::testing::Values(FoldCase{true, true, true, 453},
                                           FoldCase{false, false, false, 129},
                                           FoldCase{false, true, true, 381},
                                           FoldCase{true, false, true, 289},
                                           FoldCase{true, true, false, 365}));

// Folds all three and unfolds them in the opposite order; the stack must come back to its designed
// places, starting at 40 with 3 pixel gaps, whatever order the clicks came in.
TEST_F(MainWindowTest, UnfoldingRestoresTheOrder) {
  for (QToolButton* b : {form.SpeedButton1, form.SpeedButton2, form.SpeedButton3}) b->click();
  EXPECT_EQ(form.LayoutHeight, 129);
  for (QToolButton* b : {form.SpeedButton3, form.SpeedButton2, form.SpeedButton1}) b->click();
  EXPECT_EQ(form.LayoutHeight, 453);
  EXPECT_EQ(form.GroupBox2->y(), 40);
  EXPECT_EQ(form.GroupBox3->y(), 40);
  EXPECT_EQ(form.GroupBox1->y(), 40 + form.GroupBox3->height() + 3);
  EXPECT_EQ(form.Memo1->y(), form.GroupBox1->y() + form.GroupBox1->height() + 3);
  EXPECT_EQ(form.Panel4->y(), form.Memo1->y());
  // Without the middle section the status section moves up under the settings.
  form.SpeedButton2->click();
  EXPECT_EQ(form.Memo1->y(), 40 + form.GroupBox3->height() + 3);
}

// Resizing and maximizing are both ignored: minimum and maximum are the same 640 by 453, and the
// title bar offers no maximize button.
TEST_F(MainWindowTest, SizeIsFixed) {
  form.show();
  EXPECT_EQ(form.minimumSize(), QSize(640, 453));
  EXPECT_EQ(form.maximumSize(), QSize(640, 453));
  form.resize(900, 700);
  EXPECT_EQ(form.size(), QSize(640, 453));
  form.showMaximized();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.size(), QSize(640, 453));
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
}

// The first six presses only count; the seventh also shows the window given to
// SetGroupTableWindow.
TEST_F(MainWindowTest, InterruptCounterHintAndGroupTableWindow) {
  QWidget table;
  form.SetGroupTableWindow(&table);
  EXPECT_EQ(form.Button8->toolTip(), QStringLiteral("切りのいいところで自動受信中断"));
  for (int press = 1; press <= 6; ++press) {
    form.Button8->click();
    EXPECT_EQ(form.Run.InterruptRequests, press);
    EXPECT_FALSE(table.isVisible()) << press;
  }
  EXPECT_EQ(form.Button8->toolTip(), QStringLiteral("中断受け付け済み"));
  form.Button8->click();
  EXPECT_EQ(form.Run.InterruptRequests, 7);
  EXPECT_TRUE(table.isVisible());
  // A run resets the count; the hint stays.
  form.Run.InterruptRequests = 0;
  table.hide();
  // With the count set back to 0 this press makes it 1, far from seven, so the table stays hidden
  // while the tooltip keeps its accepted text.
  form.Button8->click();
  EXPECT_FALSE(table.isVisible());
  EXPECT_EQ(form.Button8->toolTip(), QStringLiteral("中断受け付け済み"));
}

// With no run going, opening the settings menu leaves all five of these actions enabled.
TEST_F(MainWindowTest, SettingsMenuIsOpenWithoutARun) {
  form.N1Click();
  for (QAction* a : {form.N2, form.N6, form.N8, form.N7, form.Exit1}) EXPECT_TRUE(a->isEnabled());
}

// The mini-window button hides both the main window and the table window; coming back shows only
// the main window.
TEST_F(MainWindowTest, MiniWindowRoundTrip) {
  form.show();
  form.Form2->show();
  form.SpeedButton4->click();
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(form.Form2->isVisible());
  EXPECT_TRUE(form.Form10->isVisible());
  EXPECT_EQ(form.Form10->windowTitle(), QStringLiteral("Tamso 簡易窓"));
  EXPECT_EQ(form.Form10->size(), QSize(374, 48));

  form.Form10->SpeedButton1->click();
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.Form10->isVisible());
  EXPECT_FALSE(form.Form2->isVisible());
}

// close() returns false because the mini window refuses, and the box tells the user to end the
// program from the main window.
TEST_F(MainWindowTest, MiniWindowRefusesToClose) {
  form.SpeedButton4Click();
  EXPECT_FALSE(form.Form10->close());
  EXPECT_TRUE(form.Form10->isVisible());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], QStringLiteral("戻って本体で終了してね"));
}

// A double click on Label4 grows the mini window from 374 by 48 to 382 by 403 to show the decoder
// panel.
TEST_F(MainWindowTest, DotOpensTheManualDecoderPanel) {
  form.SpeedButton4Click();
  EXPECT_FALSE(form.Form10->Panel1->isVisible());
  QTest::mouseDClick(form.Form10->Label4, Qt::LeftButton);
  EXPECT_EQ(form.Form10->size(), QSize(382, 403));
  EXPECT_TRUE(form.Form10->Panel1->isVisible());
}

// The menu goes straight to the mini window with the decoder panel already open.
TEST_F(MainWindowTest, TheMenuOpensTheManualDecoder) {
  form.show();
  form.N10->trigger();
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(form.Form10->isVisible());
  EXPECT_TRUE(form.Form10->Panel1->isVisible());
}

TEST_F(MainWindowTest, MissingHelpFileIsReported) {
  // The test program ships no help beside itself.
  form.N4Click();
  // Exactly one box, and it names the file that was looked for.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].contains(QStringLiteral("tamso-help.html")));
}

// No browser: the opener fails after it started, or cannot start at all.
// The box names the help's path either way.
TEST_F(MainWindowTest, HelpThatCannotBeShownNamesItsPath) {
  form.HelpFile = dir.file("tamso-help.html");
  test::WriteFile(form.HelpFile, "<html></html>");
  // "false" starts and exits with a failure, the other path cannot start at all; each must give
  // one box.
  for (const char* viewer : {"false", "/nonexistent/opener"}) {
    SCOPED_TRACE(viewer);
    messages.clear();
    form.HelpViewer = QString::fromUtf8(viewer);
    form.N4Click();
    // The failure of a started opener is known only after it ends, so the event loop runs until
    // the box arrives or 10 seconds pass.
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), size_t{1}, 10000);
    EXPECT_TRUE(messages[0].contains(QString::fromStdString(form.HelpFile))) << messages[0].toStdString();
  }
  // An opener that works says nothing.
  messages.clear();
  form.HelpViewer = QStringLiteral("true");
  form.N4Click();
  // Gives a late box time to arrive before checking that none came.
  QTest::qWait(300);
  EXPECT_TRUE(messages.empty());
}

// OK and Cancel of Qt's own boxes in Japanese, as every other text.
TEST_F(MainWindowTest, QtsOwnTextsAreJapanese) {
  // Installed before the box is made, since the box takes its button texts when it is built.
  ASSERT_TRUE(InstallJapaneseQtTexts());
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("キャンセル"));
}

TEST_F(MainWindowTest, VersionDialogIsModal) {
  // Looks until the box is up: a loaded machine may run the timer before exec
  // has shown it.
  bool was_modal = false;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (!form.VersionDialog()->isVisible()) return;
    was_modal = form.VersionDialog()->isModal();
    // Accepting ends the dialog's own loop, so N5Click returns and the test goes on.
    form.VersionDialog()->accept();
  });
  look.start(10);
  form.N5Click();
  look.stop();
  EXPECT_TRUE(was_modal);
}

// 2500000 bytes show as 2.5M; over 2 seconds that is 1.25 MB a second, shown as 1.2MB/S. The title
// goes both to ApplicationTitle in Shift_JIS and, decoded, to the application display name.
TEST_F(MainWindowTest, StatusReachesPanelsTitleAndMiniLabels) {
  form.Run.TotalBytes = 2500000;
  form.Run.ElapsedSeconds = 2;
  form.Status.ShowStatus(Utf8ToSjis("NNTP接続中"), Utf8ToSjis("ヘッダ受信中"), "p2", "p3",
                         Utf8ToSjis("接続"));
  EXPECT_EQ(form.StatusPanel[0]->text(), QStringLiteral("NNTP接続中"));
  EXPECT_EQ(form.StatusPanel[1]->text(), QStringLiteral("ヘッダ受信中"));
  EXPECT_EQ(form.ApplicationTitle(), Utf8ToSjis("接続"));
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("接続"));
  EXPECT_EQ(form.Form10->Label3->text(), QStringLiteral("総受信バイト数　Total=2.5M 1.2MB/S"));

  form.ProgressBar1->setValue(3);
  form.ProgressBar2->setMaximum(10);
  form.ProgressBar2->setValue(4);
  // ResetStatus zeroes both progress bars, leaves a single space in the first panel and puts back
  // the default title.
  form.Status.ResetStatus(Utf8ToSjis("開始待ち"));
  EXPECT_EQ(form.ProgressBar1->value(), 0);
  EXPECT_EQ(form.ProgressBar2->value(), 0);
  EXPECT_EQ(form.StatusPanel[0]->text(), QStringLiteral(" "));
  EXPECT_EQ(form.ApplicationTitle(), "Tamso Ver1.0");
}

TEST_F(MainWindowTest, ShowStatusLetsTheInterruptButtonIn) {
  // A press that waits in the queue is seen inside the status update, as a
  // run in the middle of an article needs it.
  QTimer::singleShot(0, form.Button8, &QToolButton::click);
  form.Status.ShowStatus("", Utf8ToSjis("本文受信中"), "", "", "");
  EXPECT_EQ(form.Run.InterruptRequests, 1);
}

TEST_F(MainWindowTest, ClockOutsideARunShowsTheRateButDoesNotCount) {
  // Counting during a run and the restart from the tick: main_window_run_test.
  form.Run.TotalBytes = 999;
  form.Run.ElapsedSeconds = 1;
  // 999 bytes over 1 second show as "Total=999 999B/S", and with no run the tick leaves the second
  // count at 1.
  form.Timer2Timer();
  EXPECT_EQ(form.Run.ElapsedSeconds, 1);
  EXPECT_EQ(form.StatusPanel[3]->text(), QStringLiteral("Total=999 999B/S"));
}

// Each 50 ms tick takes 25 from green and blue: tick 4 gives (255,155,155), tick 10 gives
// (255,5,5).
TEST_F(MainWindowTest, BingoFlashFadesAndStops) {
  form.show();
  form.Status.ShowStatus("", "x", "", "", "");
  form.ShowBingo(true);
  EXPECT_TRUE(form.Panel4->isVisible());
  EXPECT_EQ(form.Timer3->interval(), 50);
  EXPECT_TRUE(form.Timer3->isActive());
  for (int tick = 1; tick <= 10; ++tick) {
    form.Timer3Timer();
    EXPECT_EQ(form.Panel4->palette().color(QPalette::WindowText), QColor(255, 255 - 25 * tick, 255 - 25 * tick));
  }
  // A further 25 would pass 255, so the tag drops to 0 and the text stays.
  form.Timer3Timer();  // past 255: back to 0, nothing painted
  EXPECT_EQ(form.Timer3Tag, 0);
  EXPECT_EQ(form.Panel4->text(), QStringLiteral("ＢＩＮＧＯ"));

  form.ShowBingo(false);
  EXPECT_FALSE(form.Panel4->isVisible());
  EXPECT_FALSE(form.Timer3->isActive());
  // Ending the flash also clears the second panel, which held "x".
  EXPECT_EQ(form.StatusPanel[1]->text(), QString());
}

// Closing with nothing received writes the transfer line for no reception and the #END line; the
// log is new here, so they start the file. The clock is stopped.
TEST_F(MainWindowTest, ClosingWritesTheTransferLineAndTheEnd) {
  form.show();
  form.Exit1->trigger();
  const std::string log = test::ReadFile(form.RunLogFile);
  const std::string want_start = Utf8ToSjis("総受信バイト数　　受信動作無し\r\n#END   ");
  EXPECT_EQ(log.substr(0, want_start.size()), want_start);
  EXPECT_FALSE(form.Timer2->isActive());
}

// The window is moved to (200,100); the file holds GX=100 and GY=200, and reading back must swap
// them again to give (200,100).
TEST_F(MainWindowTest, SettingsAndPositionsRoundTripThroughTheFile) {
  form.Edit1->setText(QStringLiteral("news.example.jp"));
  form.Edit4->setText(QStringLiteral("/home/u/受信"));
  form.CheckBox1->setChecked(false);
  form.SpinEdit1->setValue(23);
  form.move(200, 100);
  form.Form10->move(30, 40);
  form.N7Click();
  const std::string ini = test::ReadFile(form.SettingsFile);
  // The main window's top edge goes to GX, its left edge to GY.
  EXPECT_NE(ini.find("GX=100\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("GY=200\r\n"), std::string::npos);
  EXPECT_NE(ini.find("F10X=30\r\n"), std::string::npos);
  EXPECT_NE(ini.find("F10Y=40\r\n"), std::string::npos);
  EXPECT_NE(ini.find(Utf8ToSjis("OUTD=/home/u/受信\r\n")), std::string::npos);

  TForm1 again;
  EXPECT_FALSE(LoadSettings(again.Config, form.SettingsFile));  // the table window was hidden
  // LoadSettings only fills Config; ApplySettings is what moves the values into the edits, check
  // box, spin box and positions.
  again.ApplySettings();
  EXPECT_EQ(again.Edit1->text(), QStringLiteral("news.example.jp"));
  EXPECT_EQ(again.Edit4->text(), QStringLiteral("/home/u/受信"));
  EXPECT_FALSE(again.CheckBox1->isChecked());
  EXPECT_EQ(again.SpinEdit1->value(), 23);
  EXPECT_EQ(again.pos(), QPoint(200, 100));
  EXPECT_EQ(again.Form10->pos(), QPoint(30, 40));
}

// The Korean path has no Shift_JIS form, so OUTD keeps its stored value and the file is still
// written with it; the Japanese path is stored in Shift_JIS. One box starts with the refused path
// and a newline and names the directory kept.
TEST_F(MainWindowTest, ADirectoryWithoutShiftJisFormKeepsTheStoredOneAndSaysSo) {
  form.Config.SetText("OUTD", "/home/u/out");
  form.Config.SetText("WRKD", "/home/u/work");
  form.Edit4->setText(QStringLiteral("/home/u/작업"));
  form.Edit5->setText(QStringLiteral("/home/u/受信"));
  form.N7Click();
  EXPECT_EQ(form.Config.GetText("OUTD"), "/home/u/out");
  EXPECT_EQ(form.Config.GetText("WRKD"), Utf8ToSjis("/home/u/受信"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].startsWith(QStringLiteral("/home/u/작업\n"))) << messages[0].toStdString();
  EXPECT_TRUE(messages[0].contains(QStringLiteral("/home/u/out"))) << messages[0].toStdString();
  EXPECT_NE(test::ReadFile(form.SettingsFile).find("OUTD=/home/u/out\r\n"), std::string::npos);
}

TEST_F(MainWindowTest, RefusedSettingsWriteIsShown) {
  // The directory does not exist, so the write fails and must be reported rather than dropped.
  form.SettingsFile = dir.file("missing/tamso.ini");
  form.N7Click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].contains(QStringLiteral("に書き込めません")));
}

TEST_F(MainWindowTest, MiniLabelsReadTheCurrentGroupRow) {
  form.Groups.LoadGroupTable({"fj.binaries.misc 0 4700 0 0 0 0", "alt.test 0 0 0 0 0 0"});
  // The second column becomes 4800, so article 4711 shows as 4711/(4700-4800).
  form.Groups.SetCell(0, 1, "4800");
  form.Run.CurrentRow = 0;
  form.Run.CurrentArticle = 4711;
  form.Status.ShowStatus("", "", form.Status.GroupPositionText(), "", "");
  // The status panel shortens the group name, here to "f.b.mis", while the mini window's label
  // shows it whole.
  EXPECT_EQ(form.StatusPanel[2]->text(), QStringLiteral("f.b.mis 4711/(4700-4800)"));
  EXPECT_EQ(form.Form10->Label1->text(), QStringLiteral("News Group　　　fj.binaries.misc"));
  EXPECT_EQ(form.Form10->Label2->text(), QStringLiteral("記事番号　　　　4711/(4700-4800)"));
}

TEST_F(MainWindowTest, GroupNamesThatLookLikeMarkupShowAsTheyAre) {
  // Group names come from the server; a label must not take them for HTML.
  form.Groups.LoadGroupTable({"<b>x</b> 0 0 0 0 0 0"});
  form.Status.ShowStatus("", "", "<b>x</b>", "", "");
  QLabel* labels[] = {form.StatusPanel[2], form.Form10->Label1};
  for (QLabel* label : labels) {
    label->setMinimumWidth(0);  // so that the hint follows the text
    label->setMaximumWidth(QWIDGETSIZE_MAX);
    const QString shown = label->text();
    label->setText(QString(shown).replace(QStringLiteral("<b>x</b>"), QStringLiteral("x")));
    const int without_tags = label->sizeHint().width();
    label->setText(shown);
    // Shown as text, the seven tag characters must widen the label by more than 20 pixels; taken
    // as markup they would vanish and the widths would match.
    EXPECT_GT(label->sizeHint().width(), without_tags + 20) << shown.toStdString();
  }
}

// The captions, hints and values a new window starts with, before any settings are read.
TEST_F(MainWindowTest, CaptionsAndHints) {
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Reriv　ｖｅｒ１．０"));
  EXPECT_EQ(form.SpeedButton1->toolTip(), QStringLiteral("設定部分を隠します"));
  EXPECT_EQ(form.SpeedButton2->toolTip(), QStringLiteral("ニュースグループの設定部分を隠します"));
  EXPECT_EQ(form.SpeedButton3->toolTip(), QStringLiteral("ステータス表示部分を隠します"));
  EXPECT_EQ(form.SpeedButton4->toolTip(), QStringLiteral("小窓にします"));
  EXPECT_EQ(form.Button5->toolTip(), QStringLiteral("自動受信開始！"));
  // Designed values.
  EXPECT_EQ(form.Edit1->text(), QString());  // no server named yet
  EXPECT_EQ(form.Edit2->text(), QStringLiteral("119"));
  // The designed "c:\tmp\work" names no directory here: the download one instead.
  EXPECT_TRUE(form.Edit5->text().endsWith(QStringLiteral("/tamso/work"))) << form.Edit5->text().toStdString();
  EXPECT_TRUE(form.Edit4->text().endsWith(QStringLiteral("/tamso"))) << form.Edit4->text().toStdString();
  EXPECT_EQ(form.SpinEdit1->value(), 7);
  EXPECT_EQ(form.SpinEdit2->value(), 55);
  EXPECT_TRUE(form.CheckBox1->isChecked());
  EXPECT_FALSE(form.CheckBox2->isChecked());
  // The port field keeps its designed 119 while hidden.
  EXPECT_TRUE(form.Edit2->isHidden());
  EXPECT_EQ(form.StrSortGrid1->SortOps, soNon);
  EXPECT_EQ(form.StatusPanel[0]->width(), 85);
  EXPECT_EQ(form.StatusPanel[2]->width(), 240);
}

}  // namespace
}  // namespace tamso
