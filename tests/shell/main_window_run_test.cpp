// The main window driving a receive run against the scripted news server:
// what the controls allow while it runs, the restart from the clock, a close
// in the middle of a run, and what the article view and picture pane show.
#include <QElapsedTimer>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "common/nntp_peer.h"
#include "common/qt_app.h"
#include "common/tempdir.h"
#include "common/test_certs.h"
#include "receive/faulty_spool.h"
#include "shell/main_window.h"
#include "state/sjis.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::FaultySpool;
using test::NewsSpool;
using test::PeerStep;
using test::PeerSteps;

class MainWindowRunTest : public ::testing::Test {
 protected:
  MainWindowRunTest() {
    form.RunLogFile = dir.file("dedarud.log");
    form.SettingsFile = dir.file("tamso.ini");
    form.BuildRun(EngineFiles::In(dir.str()));
    form.Message = [this](QMessageBox::Icon, const QString& text) { messages.push_back(text); };
    form.Timer2->stop();  // tests tick it themselves
    for (int n = 1; n <= 3; ++n)
      spool.AddArticle("tamso.win", n,
                       {{"Subject: article " + std::to_string(n), "From: a@example.org"},
                        {"just text", "line two"}});
    peer.SetResponder(&spool);
    form.Edit1->setText("127.0.0.1");
    form.Edit2->setText(QString::number(peer.port()));
    form.Edit4->setText(QString::fromStdString(dir.file("out")));
    form.Edit5->setText(QString::fromStdString(dir.file("work")));
    form.Lists.subscribed = {"tamso.win"};
    form.Groups.SetTableDirty();
    form.ShowGroupLists();
  }
  ~MainWindowRunTest() override { peer.SetResponder(nullptr); }

  QApplication& app = test::EnsureQtApp();
  test::TempDir dir;
  FaultySpool spool;
  test::NntpPeer peer;
  TForm1 form;
  std::vector<QString> messages;
};

TEST_F(MainWindowRunTest, ControlsLockDuringARunAndUnlockAfterAPass) {
  bool seen_locked = false;
  bool seen_unlocked = false;
  form.Nntp.Pump = [&] {
    const bool locked = !form.Button5->isEnabled() && !form.Edit1->isEnabled() &&
                        !form.Edit4->isEnabled() && !form.Button4->isEnabled() &&
                        !form.Button9->isEnabled() && !form.GroupBox2->isEnabled();
    seen_locked |= locked;
    seen_unlocked |= form.Button5->isEnabled();
    // Nothing in the settings menu may disturb the run.
    form.N1Click();
    for (QAction* a : {form.N2, form.N6, form.N8, form.N7, form.Exit1})
      seen_unlocked |= a->isEnabled();
  };
  EXPECT_EQ(form.Button5Click(), RunOutcome::kComplete);
  EXPECT_TRUE(seen_locked);
  EXPECT_FALSE(seen_unlocked);
  EXPECT_TRUE(form.Button5->isEnabled());
  EXPECT_TRUE(form.Edit1->isEnabled());
  EXPECT_TRUE(form.Button9->isEnabled());
  EXPECT_EQ(form.StatusPanel[0]->text(), QStringLiteral("NNTP切断済"));
  EXPECT_EQ(form.StatusPanel[2]->text(), QStringLiteral("再受信可能"));
  EXPECT_TRUE(messages.empty());
  form.N1Click();
  EXPECT_TRUE(form.Exit1->isEnabled());
}

TEST_F(MainWindowRunTest, AMissingFieldOrADirectoryWithoutShiftJisFormStartsNothing) {
  struct Case {
    QLineEdit* edit;
    QString text;
    QString message_start;
  };
  const Case cases[] = {
      {form.Edit1, "", QStringLiteral("サーバーのアドレスが未入力です。")},
      {form.Edit4, QString::fromStdString(dir.file("ausgabe_é")), QString::fromStdString(dir.file("ausgabe_é"))},
      {form.Edit5, QString::fromStdString(dir.file("작업")), QString::fromStdString(dir.file("작업"))},
  };
  for (const Case& c : cases) {
    const QString saved = c.edit->text();
    messages.clear();
    c.edit->setText(c.text);
    EXPECT_EQ(form.Button5Click(), RunOutcome::kNotStarted) << c.text.toStdString();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].startsWith(c.message_start)) << messages[0].toStdString();
    EXPECT_TRUE(form.Button5->isEnabled());
    c.edit->setText(saved);
  }
  EXPECT_EQ(peer.Connections(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ausgabe_é")));
}

TEST_F(MainWindowRunTest, ADropIsRestartedFromTheClockOutsideTheTick) {
  // The first HEAD of article 2 loses the connection; the restarted run
  // stalls a little in its BODY so the clock must tick during it.
  std::atomic<int> heads_of_2{0};
  std::atomic<int> bodies_of_2{0};
  spool.fault = [&](const test::Command& c) -> std::optional<PeerSteps> {
    if (c.verb == "HEAD" && c.article == 2 && heads_of_2++ == 0) return PeerSteps{PeerStep::Close()};
    if (c.verb == "BODY" && c.article == 2 && bodies_of_2++ == 0) return PeerSteps{PeerStep::Pause(400ms)};
    return std::nullopt;
  };
  // The stall above answers nothing; the BODY after it does.
  EXPECT_EQ(form.Button5Click(), RunOutcome::kRestartPending);
  EXPECT_FALSE(form.Button5->isEnabled());
  EXPECT_TRUE(form.Run.RestartPending);

  form.Nntp.IdleTimeout = 300ms;
  form.Timer2->start(10);
  QElapsedTimer t;
  t.start();
  while (!form.Button5->isEnabled() && t.elapsed() < 10000) QTest::qWait(10);
  form.Timer2->stop();
  EXPECT_TRUE(form.Button5->isEnabled());
  // The stalled BODY timed out and was restarted again; every restart ran
  // outside a tick, so the clock went on counting.
  EXPECT_GE(form.Run.ElapsedSeconds, 5);
  EXPECT_FALSE(form.Run.RestartPending);
  EXPECT_EQ(form.StatusPanel[2]->text(), QStringLiteral("再受信可能"));
  EXPECT_EQ(form.Groups.Cell(0, 0), "tamso.win");
}

TEST_F(MainWindowRunTest, ClosingDuringARunLetsTheRunGoThenShutsDown) {
  std::atomic<bool> in_body{false};
  spool.fault = [&](const test::Command& c) -> std::optional<PeerSteps> {
    if (c.verb == "BODY" && c.article == 2) {
      in_body = true;
      return PeerSteps{PeerStep::Pause(60000ms)};
    }
    return std::nullopt;
  };
  bool closed_from_pump = false;
  form.Nntp.Pump = [&] {
    if (in_body && !closed_from_pump) {
      closed_from_pump = true;
      form.close();  // the close box, while the run waits for the body
      EXPECT_FALSE(form.Closed);
    }
  };
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(form.Button5Click(), RunOutcome::kClosing);
  EXPECT_LT(t.elapsed(), 30000);  // the wait ended with the close, not the stall
  EXPECT_TRUE(form.Closed);
  // The shutdown ran once the run had let go: the run log's last line.
  const std::string log = test::ReadFile(dir.file("dedarud.log"));
  EXPECT_NE(log.find("#END"), std::string::npos) << log;
  // Article 2 is not done: the next start fetches it again.
  EXPECT_EQ(form.Run.CurrentArticle, 2);
}

// A close that comes at an edge of the run is never dropped: after the
// run's last network step, or while the box of a failed write is up (the box
// comes once the run has let go). Without a close the box comes and the
// window stays.
TEST_F(MainWindowRunTest, CloseAtEachEdgeOfARunIsNeverDropped) {
  test::WriteFile(dir.file("file"), "");
  const struct {
    const char* name;
    bool fail;           // the output directory cannot be made
    const char* status;  // the close comes when the status shows this, or ...
    bool in_box;         // ... while the failure's box is up
  } cases[] = {
      {"after the last network step", false, "受信終了", false},
      {"while the failure's box is up", true, "", true},
      {"no close: the box after the run", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TForm1 window;
    window.RunLogFile = dir.file("dedarud.log");
    window.SettingsFile = dir.file("tamso.ini");
    window.BuildRun(EngineFiles::In(dir.str()));
    messages.clear();
    window.Message = [&](QMessageBox::Icon, const QString& text) {
      messages.push_back(text);
      if (c.in_box) window.close();
    };
    window.Timer2->stop();
    window.Edit1->setText("127.0.0.1");
    window.Edit2->setText(QString::number(peer.port()));
    window.Edit4->setText(QString::fromStdString(c.fail ? dir.file("file") + "/out" : dir.file("out")));
    window.Edit5->setText(QString::fromStdString(dir.file("work")));
    window.Lists.subscribed = {"tamso.win"};
    window.Groups.SetTableDirty();
    window.ShowGroupLists();
    const QString edge = QString::fromUtf8(c.status);
    // Watched from every event pass, not only from network waits: the last
    // network step may find its reply there already and never wait.
    const auto close_at_edge = [&] {
      if (!edge.isEmpty() && window.StatusPanel[1]->text() == edge && !window.Engine->CloseRequested())
        window.close();
    };
    window.Nntp.Pump = close_at_edge;
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, close_at_edge);
    watch.start();
    const RunOutcome outcome = window.Button5Click();
    EXPECT_EQ(outcome, c.fail ? RunOutcome::kWriteFailed : RunOutcome::kComplete);
    EXPECT_EQ(window.Closed, !edge.isEmpty() || c.in_box);
    ASSERT_EQ(messages.size(), c.fail ? 1u : 0u);
    if (c.fail) {
      EXPECT_TRUE(messages[0].startsWith(QString::fromStdString(dir.file("file") + "/out")))
          << messages[0].toStdString();
    }
  }
}

TEST_F(MainWindowRunTest, RunsOverTlsAndShowsWhyACertificateIsRefused) {
  test::TestAuthority authority;
  test::WriteFile(dir.file("ca.pem"), authority.pem());
  peer.UseTls(authority.Issue());
  form.Config.SetInt("TLS", 1);
  form.Config.SetText("TLSCA", dir.file("ca.pem"));
  EXPECT_EQ(form.Button5Click(), RunOutcome::kComplete);
  EXPECT_EQ(form.Groups.Cell(0, 0), "tamso.win");

  // The same server with a certificate nobody vouches for: the run does not
  // start, and the status bar and the run log say why, fingerprint included.
  const test::TestCertificate self = test::SelfSigned();
  peer.UseTls(self);
  EXPECT_EQ(form.Button5Click(), RunOutcome::kLoginFailed);
  EXPECT_EQ(form.StatusPanel[1]->text(), QStringLiteral("ログイン失敗"));
  EXPECT_TRUE(form.StatusPanel[3]->text().contains(QString::fromStdString(self.fingerprint)))
      << form.StatusPanel[3]->text().toStdString();
  // The panel is too narrow for the whole text; its tooltip holds it.
  EXPECT_EQ(form.StatusPanel[3]->toolTip(), form.StatusPanel[3]->text().trimmed());
  EXPECT_NE(test::ReadFile(dir.file("dedarud.log")).find(self.fingerprint), std::string::npos);
  EXPECT_TRUE(form.Button5->isEnabled());

  // Trusting the fingerprint lets the next run in.
  form.Config.SetText("TLSPIN", self.fingerprint);
  EXPECT_EQ(form.Button5Click(), RunOutcome::kComplete);
}

TEST_F(MainWindowRunTest, AfterARunTheListsTheGroupTableAndTheActivityViewSayWhatWasRead) {
  auto shown = [&] { return form.ListBox2->item(0)->text(); };
  EXPECT_EQ(shown(), QStringLiteral("tamso.win　未受信"));
  form.Form2->show();
  EXPECT_EQ(form.Button5Click(), RunOutcome::kComplete);
  EXPECT_EQ(shown(), QStringLiteral("tamso.win　既読 3"));
  // The group-table window shows the table, not an empty window.
  auto* table = form.Form2->findChild<QTableWidget*>();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("tamso.win"));
  EXPECT_EQ(table->item(0, 7)->text(), QStringLiteral("1 2 3"));
  // The pass's account ends the activity view.
  const QString memo = form.Memo1->toPlainText();
  EXPECT_TRUE(memo.contains(QStringLiteral("今回の受信: ファイル 0 件、不一致 0 件、分割待ち 0 件")))
      << memo.toStdString();
}

TEST_F(MainWindowRunTest, SubjectsShowAsPlainText) {
  spool.AddArticle("tamso.win", 4, {{"Subject: <b>bold</b> &amp; <img src=x>"}, {"text"}});
  EXPECT_EQ(form.Button5Click(), RunOutcome::kComplete);
  EXPECT_NE(form.RichEdit1->toPlainText().indexOf(QStringLiteral("<b>bold</b> &amp; <img src=x>")), -1)
      << form.RichEdit1->toPlainText().toStdString();
}

TEST_F(MainWindowRunTest, PicturePaneFollowsTheLabelAndScalesToTheGrid) {
  form.show();
  QTest::mouseDClick(form.Label4, Qt::LeftButton);
  EXPECT_TRUE(form.Engine->PreviewEnabled());
  EXPECT_TRUE(form.Panel5->isVisible());
  EXPECT_EQ(form.Panel5->geometry(), form.StrSortGrid1->geometry());
  EXPECT_EQ(form.Image1->geometry(),
            QRect(2, 2, form.StrSortGrid1->width() - 4, form.StrSortGrid1->height() - 4));

  const int gw = form.StrSortGrid1->width();
  const int gh = form.StrSortGrid1->height();
  form.ShowPicture(400, 100, std::string(400 * 100 * 3, '\x40'));  // wide: the grid's width
  EXPECT_EQ(form.Image1->pixmap().width(), gw);
  EXPECT_EQ(form.Image1->pixmap().height(), (100 * gw + 200) / 400);
  form.ShowPicture(100, 400, std::string(100 * 400 * 3, '\x40'));  // tall: the grid's height
  EXPECT_EQ(form.Image1->pixmap().height(), gh);
  EXPECT_EQ(form.Image1->pixmap().width(), (100 * gh + 200) / 400);
  form.ShowPicture(10, 10, std::string(5, 'x'));  // pixels missing: nothing shown
  EXPECT_TRUE(form.Image1->pixmap().isNull());

  QTest::mouseDClick(form.Label4, Qt::LeftButton);
  EXPECT_FALSE(form.Engine->PreviewEnabled());
  EXPECT_FALSE(form.Panel5->isVisible());
}

TEST_F(MainWindowRunTest, NzbFilesShowInTheActivityViewAndBars) {
  const std::string id = NewsSpool::MessageId("tamso.win", 9);
  spool.AddArticle("tamso.win", 9,
                   {{"Subject: x"}, {"begin 644 nine.bin", "M" + std::string(60, '!'), "`", "end"}});
  const std::string gone = NewsSpool::MessageId("tamso.win", 99);
  test::WriteFile(dir.file("a.nzb"),
                  "<nzb><file subject=\"nine.bin (1/1)\"><segments><segment number=\"1\">" +
                      id.substr(1, id.size() - 2) +
                      "</segment></segments></file><file subject=\"gone.bin\"><segments>"
                      "<segment number=\"1\">" + gone.substr(1, gone.size() - 2) +
                      "</segment></segments></file></nzb>");
  form.Config.SetInt("CONN", 2);  // the peer takes one at a time: the second waits its turn
  form.Nntp.Pump = nullptr;
  EXPECT_TRUE(form.FetchNzbFiles({dir.file("a.nzb")}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("out/nine.bin")));
  const QString activity = form.Memo1->toPlainText();
  EXPECT_TRUE(activity.contains(QStringLiteral("不完全: gone.bin（欠落 1/1"))) << activity.toStdString();
  EXPECT_EQ(form.ProgressBar2->maximum(), 2);
  EXPECT_EQ(form.ProgressBar2->value(), 2);
  EXPECT_TRUE(form.Button5->isEnabled());
  EXPECT_TRUE(form.N9->isEnabled());
  // The mini window names the last file and its segments.
  EXPECT_TRUE(form.Form10->Label1->text().endsWith(QStringLiteral("gone.bin")))
      << form.Form10->Label1->text().toStdString();
  EXPECT_TRUE(form.Form10->Label2->text().endsWith(QStringLiteral("1/(1-1)")))
      << form.Form10->Label2->text().toStdString();
  EXPECT_NE(test::ReadFile(dir.file("dedarud.log")).find(Utf8ToSjis("欠落 1/1")), std::string::npos);
  // The status bar says how it ended, and the account where the file went.
  EXPECT_EQ(form.StatusPanel[1]->text(), QStringLiteral("NZB不完全"));
  EXPECT_TRUE(activity.contains(QStringLiteral("完了 ") + QString::fromStdString(dir.file("out/nine.bin"))))
      << activity.toStdString();
}

}  // namespace
}  // namespace tamso
