/*
 * Drives the main window's group-list work end to end against a local peer: full and new-group
 * fetches, subscribing and unsubscribing between the grid and the subscribed list box, the range
 * dialog, the settings dialog's login and port fields, and the directory chooser. ListServer
 * answers LIST and NEWGROUPS from name lists set per test and passes other commands to the default
 * responder. The fixture replaces Message, Confirm and ShowModal so that messages are recorded and
 * Confirm returns confirm_answer. Each modal dialog runs on_modal and is then accepted without
 * blocking.
 */
#include <QDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/nntp_peer.h"
#include "common/qt_app.h"
#include "common/tempdir.h"
#include "decode/ui/split_status.h"
#include "groups/dir_chooser.h"
#include "groups/range_dialog.h"
#include "groups/settings_dialog.h"
#include "shell/main_window.h"
#include "state/dates.h"
#include "state/sjis.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A server whose LIST and NEWGROUPS give names in the order set here.
class ListServer : public test::PeerResponder {
 public:
  Lines all, created;
  // `all` feeds LIST and `created` feeds NEWGROUPS, in the order the test set; other commands fall
  // back to the base responder.
  test::PeerSteps OnCommand(const std::string& command) override {
    using test::PeerStep;
    if (command == "MODE READER") return {PeerStep::Line("200 reader")};
    if (command == "LIST") return {PeerStep::Line("215 list"), PeerStep::Send(Text(all))};
    if (command.rfind("NEWGROUPS ", 0) == 0)
      return {PeerStep::Line("231 new"), PeerStep::Send(Text(created))};
    return PeerResponder::OnCommand(command);
  }

 private:
  static std::string Text(const Lines& names) {
    Lines lines;
    // Fixed fields follow each name so it has the shape of a LIST line.
    for (const std::string& n : names) lines.push_back(n + " 10 1 y");
    return test::NntpText(lines);
  }
};

class GroupListsTest : public ::testing::Test {
 protected:
  GroupListsTest() {
    form.RunLogFile = dir.file("dedarud.log");
    form.SettingsFile = dir.file("tamso.ini");
    form.Message = [this](QMessageBox::Icon, const QString& text) { messages.push_back(text); };
    form.Confirm = [this](const QString& text) {
      confirms.push_back(text);
      return confirm_answer;
    };
    form.Edit1->setText(QStringLiteral("127.0.0.1"));
    form.Edit2->setText(QString::number(peer.port()));  // the fetches use the port field
    // Bounds how long an idle connection is kept open.
    form.Nntp.IdleTimeout = 5s;
    peer.SetResponder(&server);
    // The dialog is shown so visibility checks hold inside on_modal, then it is accepted at once
    // and Accepted is returned.
    form.ShowModal = [this](QDialog* dialog) {
      dialog->show();
      if (on_modal) on_modal();
      dialog->done(QDialog::Accepted);
      return int{QDialog::Accepted};
    };
  }
  // Members are destroyed in reverse order, so `server` goes before `peer`; detaching it first
  // keeps the peer from calling a destroyed responder.
  ~GroupListsTest() override { peer.SetResponder(nullptr); }

  Lines GridRows() const {
    Lines rows;
    // The grid's Cell takes the column first: this reads column 0 of each row.
    for (int r = 0; r < form.StrSortGrid1->RowCount(); ++r) rows.push_back(form.StrSortGrid1->Cell(0, r));
    return rows;
  }
  // The rows of the subscribed list as shown: the group name, then how far it is read.
  Lines Shown() const {
    Lines rows;
    for (int r = 0; r < form.ListBox2->count(); ++r) rows.push_back(Sjis(form.ListBox2->item(r)->text()));
    return rows;
  }
  // The entries behind the rows.
  Lines Subscribed() const {
    EXPECT_EQ(static_cast<size_t>(form.ListBox2->count()), form.Lists.subscribed.size());
    return form.Lists.subscribed;
  }
  void SetLists(const Lines& unsubscribed, const Lines& subscribed) {
    // Lists is replaced wholesale, each count follows its vector, and the subscribed strings also
    // serve as their lines; then the table is loaded and both lists are redrawn.
    form.Lists = GroupLists();
    form.Lists.unsubscribed = unsubscribed;
    form.Lists.unsubscribed_count = static_cast<int>(unsubscribed.size());
    form.Lists.subscribed = subscribed;
    form.Lists.subscribed_lines = subscribed;
    form.Lists.subscribed_count = static_cast<int>(subscribed.size());
    form.Groups.LoadGroupTable(subscribed);
    form.ShowGroupLists();
  }
  // A click on the grid's row, as the mouse gives it.
  void ChooseRow(int row) {
    // Shown so visualRect returns real geometry for the click.
    form.show();
    const QRect at = form.StrSortGrid1->visualRect(form.StrSortGrid1->model()->index(row, 0));
    QTest::mouseClick(form.StrSortGrid1->viewport(), Qt::LeftButton, {}, at.center());
  }
  void ChooseSubscribed(int row) { form.ListBox2->setCurrentRow(row); }
  QString Label4() const { return form.Label4->text(); }

  // Declared first so the QApplication exists before the form is built.
  QApplication& app = test::EnsureQtApp();
  test::TempDir dir;
  TForm1 form;
  test::NntpPeer peer;
  ListServer server;
  std::vector<QString> messages, confirms;
  bool confirm_answer = true;
  std::function<void()> on_modal;  // what the user does in a modal dialog
};

TEST_F(GroupListsTest, FullFetchSortsWithLettersUpperCased) {
  // Names sort case-insensitively, and the fetch clears subscriptions, their lines and the table
  // rows. It sets LAST to today or later and sends only MODE READER, LIST and QUIT.
  SetLists({"old.group"}, {"fj.kept 5 4 0 0 0 0"});
  server.all = {"fj.b", "Fj.a", "fj.c", "FJ.d"};
  form.Button4Click();
  EXPECT_TRUE(messages.empty());
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0], QStringLiteral("有効なニュースグループを取得します。\n"
                                        "現在の購読する／しない、既読情報がすべて初期化されます。\n"
                                        "数分かかりますが、実行してよろしいですか？"));
  EXPECT_EQ(GridRows(), (Lines{"Fj.a", "fj.b", "fj.c", "FJ.d"}));
  EXPECT_TRUE(Subscribed().empty());
  EXPECT_TRUE(form.Lists.subscribed_lines.empty());
  EXPECT_EQ(form.Groups.RowCount(), 0);
  EXPECT_EQ(Label4(), QStringLiteral("購読しない　4"));
  EXPECT_EQ(form.Label5->text(), QStringLiteral("購読する　　0"));
  EXPECT_FALSE(form.Memo2->isVisible());
  EXPECT_TRUE(form.Button4->isEnabled());
  EXPECT_GE(form.Config.GetDate("LAST"), Today());
  EXPECT_EQ(peer.Commands(), (Lines{"MODE READER", "LIST", "QUIT"}));
}

TEST_F(GroupListsTest, AServerOfAHundredThousandGroupsListsAndSubscribesLikeASmallOne) {
  for (int i = 0; i < 100000; ++i) {
    char name[32];
    // 7919 shares no factor with 100000 (it is odd and not a multiple of 5), so i*7919 mod 100000
    // hits every number once.
    std::snprintf(name, sizeof name, "alt.g%06d", (i * 7919) % 100000);  // every number once, shuffled
    server.all.push_back(name);
  }
  form.Button4Click();
  ASSERT_TRUE(messages.empty());
  ASSERT_EQ(form.StrSortGrid1->RowCount(), 100000);
  EXPECT_EQ(form.StrSortGrid1->Cell(0, 0), "alt.g000000");
  EXPECT_EQ(form.StrSortGrid1->Cell(0, 70000), "alt.g070000");
  EXPECT_EQ(form.StrSortGrid1->Cell(0, 99999), "alt.g099999");
  EXPECT_EQ(Label4(), QStringLiteral("購読しない　100000"));
  // Subscribing row 70000 removes it, so the next name moves up and the count drops by one.
  form.StrSortGrid1->selectRow(70000);
  form.Button2Click();
  EXPECT_EQ(Subscribed(), Lines{"alt.g070000"});
  EXPECT_EQ(form.StrSortGrid1->Cell(0, 70000), "alt.g070001");
  EXPECT_EQ(Label4(), QStringLiteral("購読しない　99999"));
}

TEST_F(GroupListsTest, FailedFullFetchLosesNothing) {
  SetLists({"fj.a", "fj.c"}, {"fj.b 120 100 7 0 0 0 100 103-105"});
  form.Groups.SetCell(0, 6, "500");
  peer.SetResponder(nullptr);
  // The peer answers 400 and hangs up; the message must quote that line.
  peer.Line("400 service unavailable").Close();
  form.Button4Click();
  // The server's line says why.
  EXPECT_EQ(messages, std::vector<QString>{QStringLiteral(
                          "ログイン失敗。サーバーのアドレスを確認してください。\n\n"
                          "400 service unavailable")});
  EXPECT_EQ(GridRows(), (Lines{"fj.a", "fj.c"}));
  EXPECT_EQ(Subscribed(), (Lines{"fj.b 120 100 7 0 0 0 100 103-105"}));
  // The read-through shown is the highest done article. The line's 100 and 103-105 make four done
  // articles, so 105 is shown and DoneList has 4.
  EXPECT_EQ(Shown(), (Lines{Utf8ToSjis("fj.b　既読 105")}));
  EXPECT_EQ(form.Lists.subscribed_lines.size(), 1u);
  ASSERT_EQ(form.Groups.RowCount(), 1);
  EXPECT_EQ(form.Groups.Cell(0, 6), "500");
  EXPECT_EQ(form.Groups.DoneList(0).size(), 4u);
  EXPECT_EQ(Label4(), QStringLiteral("購読しない　2"));
  EXPECT_FALSE(form.Memo2->isVisible());
  EXPECT_TRUE(form.Button4->isEnabled());
}

TEST_F(GroupListsTest, NoAddressOrCancelSendsNothing) {
  // Declining stops both fetches after their question; an empty address stops them before any
  // question, with a message, and no connection is ever made.
  confirm_answer = false;
  form.Button4Click();
  form.Button1Click();
  EXPECT_EQ(confirms.size(), 2u);
  form.Edit1->clear();
  form.Button4Click();
  form.Button1Click();
  EXPECT_EQ(confirms.size(), 2u);
  EXPECT_EQ(messages, std::vector<QString>(2, QStringLiteral("サーバーのアドレスが未入力です。")));
  EXPECT_EQ(peer.Connections(), 0);
}

TEST_F(GroupListsTest, SubscribeSortsUnsubscribeAppends) {
  // Row 1 is fj.b; it is appended to the subscribed list unsorted, with a line of zeros, and shown
  // as not yet received.
  SetLists({"fj.a", "fj.b", "fj.c"}, {"fj.x 1 1 0 0 0 0"});
  ChooseRow(1);
  form.Button2->click();
  EXPECT_EQ(GridRows(), (Lines{"fj.a", "fj.c"}));
  EXPECT_EQ(Label4(), QStringLiteral("購読しない　2"));
  EXPECT_EQ(form.Label5->text(), QStringLiteral("購読する　　2"));
  EXPECT_EQ(Subscribed(), (Lines{"fj.x 1 1 0 0 0 0", "fj.b"}));
  // A group not read yet says so instead of its row's zeros.
  EXPECT_EQ(Shown(), (Lines{Utf8ToSjis("fj.x　既読 1"), Utf8ToSjis("fj.b　未受信")}));
  EXPECT_EQ(form.Lists.subscribed_lines.back(), "fj.b   0 0 0");
  EXPECT_TRUE(form.Groups.TableDirty());

  // Back at the bottom, out of order; the next subscription sorts again.
  // The entry keeps the group's line and is shown as the subscribed list
  // shows it.
  ChooseSubscribed(0);
  form.Button3->click();
  // The unsubscribed entry keeps the group's full line with a trailing space, and the grid shows
  // it as the subscribed list did.
  EXPECT_EQ(GridRows(), (Lines{"fj.a", "fj.c", Utf8ToSjis("fj.x　既読 1")}));
  EXPECT_EQ(form.Lists.unsubscribed.back(), "fj.x 1 1 0 0 0 0 ");
  EXPECT_EQ(Subscribed(), (Lines{"fj.b"}));
  EXPECT_EQ(form.Lists.subscribed_lines, (Lines{"fj.b   0 0 0"}));
  EXPECT_EQ(Label4(), QStringLiteral("購読しない　3"));
  // Row 1 is now fj.c, appended after fj.b in the subscribed list.
  ChooseRow(1);
  form.Button2->click();
  EXPECT_EQ(GridRows(), (Lines{"fj.a", Utf8ToSjis("fj.x　既読 1")}));
  EXPECT_EQ(Subscribed(), (Lines{"fj.b", "fj.c"}));
}

TEST_F(GroupListsTest, AGroupSubscribedAgainTakesBackItsMarks) {
  SetLists({"fj.a"}, {"fj.x 130 106 0 0 0 0 106 110 112-113"});
  ChooseSubscribed(0);
  form.Button3->click();
  // Its row leaves the table (a save, a pass, a restart) ...
  form.Groups.SyncGroupTable(form.Lists.subscribed);
  EXPECT_EQ(form.Groups.FindRow("fj.x"), -1);
  EXPECT_EQ(GridRows(), (Lines{"fj.a", Utf8ToSjis("fj.x　既読 113")}));
  // ... and comes back with its mark and done articles.
  ChooseRow(1);
  form.Button2->click();
  form.Groups.SyncGroupTable(form.Lists.subscribed);
  const int row = form.Groups.FindRow("fj.x");
  ASSERT_GE(row, 0);
  // The mark 106 and done articles 106, 110, 112 and 113 come back from the kept line, and 111
  // stays undone.
  EXPECT_EQ(form.Groups.Cell(row, GroupTable::kReadMarkColumn), "106");
  for (int64_t n : {106, 110, 112, 113}) EXPECT_TRUE(form.Groups.IsArticleDone(row, n)) << n;
  EXPECT_FALSE(form.Groups.IsArticleDone(row, 111));
  EXPECT_EQ(Shown(), (Lines{Utf8ToSjis("fj.x　既読 113")}));
}

TEST_F(GroupListsTest, NothingToSubscribeOrUnsubscribeChangesNothing) {
  // A list holding one empty name with a count of 0 gives nothing to choose, so both buttons
  // change nothing and the table stays clean.
  SetLists({""}, {});
  form.Lists.unsubscribed_count = 0;
  form.ShowGroupLists();
  ChooseRow(0);
  form.Button2->click();
  form.Button3->click();
  EXPECT_EQ(Label4(), QStringLiteral("購読しない　0"));
  EXPECT_TRUE(Subscribed().empty());
  EXPECT_FALSE(form.Groups.TableDirty());
}

TEST_F(GroupListsTest, NewGroupsAreListedThenAppendedOnClose) {
  SetLists({"fj.z"}, {});
  // The question and the NEWGROUPS command both take their date from LAST, at midnight in YYMMDD
  // HHMMSS form.
  form.Config.SetDate("LAST", DateFromYmd(2026, 1, 2));
  server.created = {"fj.new.b", "Fj.new.a"};
  on_modal = [this] {
    EXPECT_EQ(form.Form11->windowTitle(), QStringLiteral("新規追加ニュースグループ"));
    EXPECT_EQ(form.Form11->Lines(), (Lines{"Fj.new.a", "fj.new.b"}));
    EXPECT_EQ(form.Form11->Label1->text(),
              QStringLiteral("この窓を閉じると、「購読しない」リストの最後に上記グループが追加されます"));
    EXPECT_EQ(form.Form11->ListBox1->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(form.Form11->PopupEnabled);
  };
  form.Button1Click();
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_TRUE(confirms[0].startsWith(QStringLiteral("2026/01/02以降に新設されたニュースグループを取得します。\n"
                                                    "現在の購読する／しない、既読情報には影響ありません。\n")));
  EXPECT_EQ(peer.Commands(), (Lines{"MODE READER", "NEWGROUPS 260102 000000", "QUIT"}));
  // On close the new names, sorted, are appended after fj.z without re-sorting, and the dialog's
  // note is cleared.
  EXPECT_EQ(GridRows(), (Lines{"fj.z", "Fj.new.a", "fj.new.b"}));
  EXPECT_EQ(Label4(), QStringLiteral("購読しない　3"));
  EXPECT_TRUE(form.Form11->Label1->text().isEmpty());

  // A second fetch asks for what came since the first.
  const double first = form.NewGroupsTime;
  EXPECT_GE(first, Today());
  confirm_answer = false;
  form.Button1Click();
  EXPECT_TRUE(confirms[1].startsWith(Qs(FormatShortDate(first))));
}

TEST_F(GroupListsTest, RangeDialogFindsTheGroupByName) {
  SetLists({}, {"a", "b", "c"});
  // Column 6 of row 0 holds the value the range dialog's spin box shows.
  form.Groups.SetCell(0, 6, "77");
  // Unsubscribed and subscribed again, "a" is last in the list but keeps its first row.
  ChooseSubscribed(0);
  form.Button3Click();
  form.StrSortGrid1->selectRow(form.StrSortGrid1->RowCount() - 1);
  form.Button2Click();
  EXPECT_EQ(Subscribed(), (Lines{"b", "c", "a"}));
  // "a" is third in the list but keeps table row 0, so the dialog must find its row by name, not
  // by list position.
  EXPECT_EQ(form.Groups.Cell(0, 0), "a");
  ChooseSubscribed(2);
  form.ListBox2DblClick();
  EXPECT_TRUE(form.Form7->isVisible());
  EXPECT_EQ(form.Form7->Label1->text(), QStringLiteral("グループ名　a"));
  EXPECT_EQ(form.Form7->SpinEdit1->value(), 77);
  // The menu needs a selection; during a run neither opens.
  form.Form7->hide();
  // A disabled Button4 marks a run in progress.
  form.Button4->setEnabled(false);
  form.N6Click();
  form.ListBox2DblClick();
  EXPECT_FALSE(form.Form7->isVisible());
}

TEST_F(GroupListsTest, SettingsOkPassesTheAuthenticationFields) {
  form.Config.SetText("USER", "anna");
  form.Config.SetText("PASS", "secret");
  form.Form6->ApplySettings();
  form.Nntp.User = "old";
  // With the box checked OK copies the stored login into Nntp; unchecked it clears both fields.
  form.Form6->CheckBox1->setChecked(true);
  form.Form6->Button2->click();
  EXPECT_EQ(form.Nntp.User, "anna");
  EXPECT_EQ(form.Nntp.Password, "secret");
  form.Form6->CheckBox1->setChecked(false);
  form.Form6->Button2->click();
  EXPECT_EQ(form.Nntp.User, "");
  EXPECT_EQ(form.Nntp.Password, "");
}

TEST_F(GroupListsTest, SettingsDialogHasThePortBesideTheTlsBox) {
  form.Edit2->setText(QStringLiteral("119"));
  form.N2Click();
  QLineEdit* port = form.Form6->Edit4;
  // The port field sits inside the TLS group box, and each edit goes to Edit2 and the PORT
  // setting.
  EXPECT_EQ(port->parentWidget(), form.Form6->GroupBoxTls);
  EXPECT_EQ(port->text(), QStringLiteral("119"));
  port->selectAll();
  QTest::keyClicks(port, "8119");
  EXPECT_EQ(form.Edit2->text(), QStringLiteral("8119"));
  EXPECT_EQ(form.Config.GetText("PORT"), "8119");
  // A port of the user's own stays when the mode changes; the usual one follows it.
  form.Form6->RadioButton17->click();
  EXPECT_EQ(port->text(), QStringLiteral("8119"));
  form.Form6->RadioButton16->click();
  port->selectAll();
  QTest::keyClicks(port, "119");
  form.Form6->RadioButton17->click();
  EXPECT_EQ(port->text(), QStringLiteral("563"));
  EXPECT_EQ(form.Edit2->text(), QStringLiteral("563"));
  form.Form6->hide();
}

TEST_F(GroupListsTest, ChooserStartsAtTheFieldsDirectoryElseTheCurrentOne) {
  const QString deep = QString::fromStdString(dir.file("a/b/c"));
  std::filesystem::create_directories(deep.toStdString());
  struct Case {
    QString field, start;
  } cases[] = {{deep, deep}, {QString(), QDir::currentPath()},
               {QStringLiteral("/nonexistent/tamso"), QDir::currentPath()}};
  for (const Case& c : cases) {
    form.Edit4->setText(c.field);
    QString start;
    bool opened = false;
    on_modal = [&] {
      start = form.Form5->Directory();
      const QModelIndex at = form.Form5->DirectoryListBox1->currentIndex();
      opened = at.isValid() && form.Form5->DirectoryListBox1->isExpanded(at.parent());
      form.Form5->Button2->click();
    };
    form.Button6Click();
    EXPECT_EQ(start, c.start) << c.field.toStdString();
    EXPECT_TRUE(opened) << c.field.toStdString();
    EXPECT_EQ(form.Edit4->text(), c.field);  // cancelled
  }
}

TEST_F(GroupListsTest, ChooserWritesIntoTheFieldItWasOpenedFor) {
  form.Edit4->setText(QStringLiteral("/out"));
  const QString target = QString::fromStdString(dir.path().string());
  on_modal = [&] {
    form.Form5->SetDirectory(target);
    form.Form5->Button1->click();
  };
  // Button7 opens the chooser for Edit5, recorded as target 2, so the chosen path goes there and
  // Edit4 is left alone.
  form.Button7Click();
  EXPECT_EQ(form.ChooserTarget, 2);
  EXPECT_EQ(form.Edit5->text(), target);
  EXPECT_EQ(form.Edit4->text(), QStringLiteral("/out"));
}

}  // namespace
}  // namespace tamso
