/*
 * Tests the per-group range dialog (TForm7) and the settings dialog (TForm6). The range tests load
 * a GroupTable from one saved line and then sync it, so row 0 is fj.old and row 1 is fj.new.
 * PrepareGroupDialog copies a row's columns 6, 5 and 4 into the start, stop and maximum spin edits
 * and their labels; Button1 writes them back and Button2 leaves the table alone. In the settings
 * dialog each control writes its key into the Settings model as soon as it changes, ApplySettings
 * shows the model again, and Button2Click checks the texts before closing. The settings tests
 * replace Message with a lambda so refusals can be counted instead of shown.
 */
#include <QSpinBox>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

#include "common/qt_app.h"
#include "common/tempdir.h"
#include "groups/range_dialog.h"
#include "groups/settings_dialog.h"
#include "state/password.h"
#include "state/sjis.h"
#include "ui/helpers.h"

namespace tamso {
namespace {

// --- per-group range dialog ---

class RangeDialogTest : public ::testing::Test {
 protected:
  // The table is marked dirty before the sync. The sync keeps fj.old's saved values and adds
  // fj.new with zero columns as row 1.
  RangeDialogTest() {
    table.LoadGroupTable({"fj.old 120 100 7 25 900 500"});
    table.SetTableDirty();
    table.SyncGroupTable({"fj.old", "fj.new"});
  }
  QApplication& app = test::EnsureQtApp();
  GroupTable table;
  TForm7 dialog;
  const std::vector<std::string> subscribed{"fj.old", "fj.new"};
};

TEST_F(RangeDialogTest, OpensWithTheRowsValues) {
  struct Case {
    std::string entry;
    int start, stop, max;
  } cases[] = {{"fj.old 120 100", 500, 900, 25}, {"fj.new", 0, 0, 0}};
  for (const Case& c : cases) {
    dialog.PrepareGroupDialog(table, subscribed, c.entry);
    EXPECT_EQ(dialog.Label1->text(), QStringLiteral("グループ名　") + Qs(dialog.GroupName())) << c.entry;
    EXPECT_EQ(dialog.SpinEdit1->value(), c.start);
    EXPECT_EQ(dialog.SpinEdit2->value(), c.stop);
    EXPECT_EQ(dialog.SpinEdit3->value(), c.max);
    // On opening, the current labels (5, 6, 7) and the wanted labels (8, 9, 10) show the same
    // value. Only the wanted ones follow typing afterwards.
    for (QLabel* l : {dialog.Label5, dialog.Label8})
      EXPECT_EQ(l->text(), QStringLiteral("開始　　　") + QString::number(c.start));
    for (QLabel* l : {dialog.Label6, dialog.Label9})
      EXPECT_EQ(l->text(), QStringLiteral("終了　　　") + QString::number(c.stop));
    for (QLabel* l : {dialog.Label7, dialog.Label10})
      EXPECT_EQ(l->text(), QStringLiteral("最大　　　") + QString::number(c.max));
  }
  // Group names come from the server, so Label1 must not be read as rich text.
  EXPECT_EQ(dialog.Label1->textFormat(), Qt::PlainText);  // names come from the server
  // Without a selection the dialog keeps what it showed.
  dialog.PrepareGroupDialog(table, subscribed, std::nullopt);
  EXPECT_EQ(dialog.GroupName(), "fj.new");
}

TEST_F(RangeDialogTest, TypingUpdatesOnlyTheWantedLabelsAndEmptiedFieldsFallBack) {
  dialog.PrepareGroupDialog(table, subscribed, "fj.old");
  struct Case {
    TSpinEdit* field;
    QLabel* wanted;
    QLabel* current;
    QString prefix;
    QString emptied;
  } cases[] = {{dialog.SpinEdit1, dialog.Label8, dialog.Label5, QStringLiteral("開始　　　"), "0"},
               {dialog.SpinEdit2, dialog.Label9, dialog.Label6, QStringLiteral("終了　　　"), "0"},
               {dialog.SpinEdit3, dialog.Label10, dialog.Label7, QStringLiteral("最大　　　"), "3"}};
  for (const Case& c : cases) {
    const QString before = c.current->text();
    // Selecting all text first makes "42" replace the value rather than add to it.
    c.field->Edit()->selectAll();
    QTest::keyClicks(c.field->Edit(), "42");
    EXPECT_EQ(c.wanted->text(), c.prefix + "42");
    c.field->Edit()->selectAll();
    QTest::keyClick(c.field->Edit(), Qt::Key_Backspace);
    // An emptied field falls back to its lowest value: 0 for start and stop, 3 for the maximum.
    EXPECT_EQ(c.field->text(), c.emptied);
    EXPECT_EQ(c.wanted->text(), c.prefix + c.emptied);
    EXPECT_EQ(c.current->text(), before);
  }
}

TEST_F(RangeDialogTest, OkWritesColumnsSixFiveFourCancelWritesNothing) {
  dialog.PrepareGroupDialog(table, subscribed, "fj.new");
  dialog.SpinEdit1->setValue(500);
  dialog.SpinEdit2->setValue(0);
  dialog.SpinEdit3->setValue(25);
  // Button2 (Cancel) leaves column 6 at the 0 that the sync gave fj.new.
  dialog.Button2->click();
  EXPECT_EQ(table.Cell(1, 6), "0");
  dialog.Button1->click();
  EXPECT_EQ(table.Cell(1, 6), "500");
  EXPECT_EQ(table.Cell(1, 5), "0");
  EXPECT_EQ(table.Cell(1, 4), "25");
  // The formatted line is the name, columns 1 to 3 still 0 from the sync, then 25 (column 4), 0
  // (column 5) and 500 (column 6).
  EXPECT_EQ(table.FormatGroupLine(1).substr(0, 22), "fj.new 0 0 0 25 0 500 ");
}

// 3000000000 and 9000000000 exceed the 32-bit int range, so the spin edits must carry 64-bit
// values from the cell through to the label and back.
TEST_F(RangeDialogTest, ArticleNumbersPast32BitsOpenTypeAndWriteBackWhole) {
  table.SetCell(1, 6, "3000000000");
  table.SetCell(1, 5, "9000000000");
  dialog.PrepareGroupDialog(table, subscribed, "fj.new");
  EXPECT_EQ(dialog.SpinEdit1->value(), 3000000000LL);
  EXPECT_EQ(dialog.Label5->text(), QStringLiteral("開始　　　3000000000"));
  EXPECT_EQ(dialog.Label9->text(), QStringLiteral("終了　　　9000000000"));
  dialog.Button1->click();  // OK unchanged keeps them
  EXPECT_EQ(table.Cell(1, 6), "3000000000");
  EXPECT_EQ(table.Cell(1, 5), "9000000000");
  dialog.SpinEdit2->Edit()->selectAll();
  // 4294967297 is 2^32 + 1, so a 32-bit truncation would show up here as 1.
  QTest::keyClicks(dialog.SpinEdit2->Edit(), "4294967297");
  EXPECT_EQ(dialog.Label9->text(), QStringLiteral("終了　　　4294967297"));
  // One step from 3000000000 must give 3000000001.
  dialog.SpinEdit1->stepBy(1);
  dialog.Button1->click();
  EXPECT_EQ(table.Cell(1, 6), "3000000001");
  EXPECT_EQ(table.Cell(1, 5), "4294967297");
}

TEST_F(RangeDialogTest, OkFindsItsGroupAgainAfterTheRowsMoved) {
  // The dialog does not block the main window: a save may sync the table
  // between opening and OK.
  dialog.PrepareGroupDialog(table, subscribed, "fj.new");
  table.SetTableDirty();
  // fj.old is dropped, so fj.new moves up to row 0. OK must find its row again by name, not by the
  // row it was opened from.
  table.SyncGroupTable({"fj.new"});
  dialog.SpinEdit3->setValue(9);
  dialog.Button1->click();
  EXPECT_EQ(table.Cell(0, 0), "fj.new");
  EXPECT_EQ(table.Cell(0, 4), "9");
}

// --- settings dialog ---

class SettingsDialogTest : public ::testing::Test {
 protected:
  QApplication& app = test::EnsureQtApp();
  Settings config;
  // Declared after config, so the dialog is built after the model it holds.
  TForm6 dialog{config};
};

TEST_F(SettingsDialogTest, PagesCaptionsAndThePasswordMask) {
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("設定"));
  EXPECT_EQ(dialog.PageControl1->count(), 4);
  EXPECT_EQ(dialog.PageControl1->tabText(0), QStringLiteral("ディレクトリ指定"));
  EXPECT_EQ(dialog.PageControl1->tabText(1), QStringLiteral("デコード／保存"));
  EXPECT_EQ(dialog.PageControl1->tabText(2), QStringLiteral("その他"));
  EXPECT_EQ(dialog.PageControl1->tabText(3), QStringLiteral("バックアップサーバー"));
  // The dialog opens on the decode/save page.
  EXPECT_EQ(dialog.PageControl1->currentIndex(), 1);
  EXPECT_EQ(dialog.RadioButton14->toolTip(), QStringLiteral("ユーザー名のみ抜き出し"));
  EXPECT_EQ(dialog.RadioButton15->toolTip(), QStringLiteral("ユーザー名＋アドレスの一部"));
  EXPECT_EQ(dialog.MaskEdit1->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.MaskEdit1->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                                 dialog.MaskEdit1),
            '*');
  // The designed values: no user, no password.
  EXPECT_TRUE(dialog.Edit1->text().isEmpty());
  EXPECT_TRUE(dialog.MaskEdit1->text().isEmpty());
}

TEST_F(SettingsDialogTest, PasswordTheSettingsFileCannotKeepIsRefused) {
  test::TempDir dir;
  // Offsets up to 54: this password scrambles to a line break.
  test::WriteFile(dir.file("hex-id"), "0123456789abcdef0123456789afffff\n");
  // The password is scrambled with the machine id, so the test points the id at its own file. The
  // line at the end points it back at /etc/machine-id.
  SetMachineIdPath(dir.file("hex-id"));
  std::vector<QString> said;
  dialog.Message = [&](QMessageBox::Icon, const QString& text) { said.push_back(text); };
  dialog.show();
  config.SetText("PASS", "\x82\xd4\x82\xa0");
  // A password that cannot be stored gives one message and keeps the dialog open. A storable one
  // then closes it without a new message.
  dialog.Button2Click();
  EXPECT_TRUE(dialog.isVisible());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].startsWith(QStringLiteral("このパスワードは設定ファイルに保存できません。")));
  config.SetText("PASS", "secret");
  dialog.Button2Click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(said.size(), 1u);
  SetMachineIdPath("/etc/machine-id");
}

TEST_F(SettingsDialogTest, ChangesReachTheSettingsAtOnce) {
  // Each click writes its key at once; RadioButton7 clears both SIZE1 and SIZE2.
  dialog.RadioButton2->click();
  EXPECT_FALSE(config.GetBool("DECO"));
  dialog.RadioButton7->click();
  EXPECT_FALSE(config.GetBool("SIZE1"));
  EXPECT_FALSE(config.GetBool("SIZE2"));
  dialog.RadioButton5->click();
  EXPECT_TRUE(config.GetBool("SIZE1"));
  dialog.RadioButton15->click();
  EXPECT_TRUE(config.GetBool("FROMW"));
  dialog.SpinEdit1->setValue(77);
  EXPECT_EQ(config.GetInt("DEPN"), 77);
  QTest::keyClicks(dialog.MaskEdit1, "pw");
  EXPECT_EQ(config.GetText("PASS"), "pw");
}

TEST_F(SettingsDialogTest, ShowsTheModelAndKeepsTextsThatDoNotConvert) {
  config.SetBool("SIZE1", true);
  config.SetBool("SIZE2", true);  // both stored true: the second is chosen
  config.SetBool("DIR", false);
  // ApplySettings must show this text without writing a converted form back into the model.
  config.SetText("PASS", "\xff\xfe");  // unscrambled on another machine
  dialog.ApplySettings();
  EXPECT_TRUE(dialog.RadioButton6->isChecked());
  EXPECT_TRUE(dialog.RadioButton9->isChecked());
  EXPECT_EQ(config.GetText("PASS"), "\xff\xfe");
}

struct EnableCase {
  const char* name;
  bool decode, per_article, split, all_sizes, small_limit;
  // decoding box, raw box, split check box, MB field, raw KB field, decode KB field
  bool decode_box, raw_box, split_box, mb, raw_kb, decode_kb;
};

// Gives gtest the case name to print instead of the struct's bytes.
void PrintTo(const EnableCase& c, std::ostream* os) { *os << c.name; }

// Reuses the settings fixture with one EnableCase per run.
class EnableTest : public SettingsDialogTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableTest, FollowsTheChoices) {
  const EnableCase& c = GetParam();
  (c.decode ? dialog.RadioButton1 : dialog.RadioButton2)->click();
  (c.per_article ? dialog.RadioButton3 : dialog.RadioButton4)->setChecked(true);
  // The decode choice is clicked; the other inputs are set with setChecked.
  dialog.CheckBox2->setChecked(c.split);
  (c.all_sizes ? dialog.RadioButton5 : dialog.RadioButton7)->setChecked(true);
  dialog.CheckBox4->setChecked(c.small_limit);
  EXPECT_EQ(dialog.GroupBoxDecode->isEnabled(), c.decode_box);
  for (QWidget* w : {static_cast<QWidget*>(dialog.RadioButton12), static_cast<QWidget*>(dialog.RadioButton13),
                     static_cast<QWidget*>(dialog.CheckBox4), static_cast<QWidget*>(dialog.Label8)})
    EXPECT_EQ(w->isEnabled(), c.decode_box);
  for (QWidget* w : {static_cast<QWidget*>(dialog.GroupBoxRaw), static_cast<QWidget*>(dialog.RadioButton3),
                     static_cast<QWidget*>(dialog.RadioButton7)})
    EXPECT_EQ(w->isEnabled(), c.raw_box);
  EXPECT_EQ(dialog.CheckBox2->isEnabled(), c.split_box);
  EXPECT_EQ(dialog.SpinEdit1->isEnabled(), c.mb);
  EXPECT_EQ(dialog.Label2->isEnabled(), c.mb);
  EXPECT_EQ(dialog.SpinEdit2->isEnabled(), c.raw_kb);
  EXPECT_EQ(dialog.Label5->isEnabled(), c.raw_kb);
  EXPECT_EQ(dialog.SpinEdit3->isEnabled(), c.decode_kb);
  EXPECT_EQ(dialog.Label6->isEnabled(), c.decode_kb);
  // Never disabled.
  EXPECT_TRUE(dialog.TabSheet1->isEnabled());
  EXPECT_TRUE(dialog.TabSheet3->isEnabled());
  EXPECT_TRUE(dialog.CheckBox5->isEnabled());
}

// Expected states, as the cases show them: the decode box follows decode, and the decode KB field
// also needs small_limit. The raw box follows not decoding; the split box is off only when
// decoding. The MB field needs raw, collecting and split. The raw KB field needs raw and
// RadioButton7 (not all sizes).
INSTANTIATE_TEST_SUITE_P(
    Table, EnableTest,
    ::testing::Values(
        EnableCase{"decode", true, false, true, false, true, true, false, false, false, false, true},
        EnableCase{"decode_no_limit", true, false, true, false, false, true, false, false, false, false, false},
        EnableCase{"raw_per_article", false, true, true, false, true, false, true, false, false, true, false},
        EnableCase{"raw_collect_split", false, false, true, false, false, false, true, true, true, true, false},
        EnableCase{"raw_collect_no_split", false, false, false, true, true, false, true, true, false, false, false}));

// The buttons sit in separate groups, so clicks in one pair never uncheck another. Clicking
// RadioButton1 twice keeps it checked.
TEST_F(SettingsDialogTest, EachPairIsAChoiceOfItsOwn) {
  // The decode choice's page holds the other choices in nested boxes.
  dialog.RadioButton13->click();
  dialog.RadioButton2->click();
  dialog.RadioButton3->click();
  dialog.RadioButton6->click();
  dialog.RadioButton1->click();
  dialog.RadioButton1->click();
  EXPECT_TRUE(dialog.RadioButton1->isChecked());
  EXPECT_TRUE(dialog.RadioButton13->isChecked());
  EXPECT_TRUE(dialog.RadioButton3->isChecked());
  EXPECT_TRUE(dialog.RadioButton6->isChecked());
  EXPECT_TRUE(config.GetBool("DECO"));
  // RadioButton13 leaves DEL false; RadioButton3 sets OUTS and RadioButton6 sets SIZE2.
  EXPECT_FALSE(config.GetBool("DEL"));
  EXPECT_TRUE(config.GetBool("OUTS"));
  EXPECT_TRUE(config.GetBool("SIZE2"));
}

TEST_F(SettingsDialogTest, DecodingAgainEnablesItsButtons) {
  dialog.RadioButton2->click();
  // Choosing raw disables the decode buttons; choosing decode again must enable both of them.
  EXPECT_FALSE(dialog.RadioButton12->isEnabled());
  dialog.RadioButton1->click();
  EXPECT_TRUE(dialog.RadioButton12->isEnabled());
  EXPECT_TRUE(dialog.RadioButton13->isEnabled());
}

TEST_F(SettingsDialogTest, OtherPageTakesFurtherBoxes) {
  auto* box = new QGroupBox(QStringLiteral("TLS"));
  const int boxes = dialog.OtherPage->count();
  // The box is reparented into TabSheet3 and placed before the page's closing stretch, so its
  // index is the old count minus one.
  dialog.AddOtherBox(box);
  EXPECT_EQ(box->parentWidget(), dialog.TabSheet3);
  EXPECT_EQ(dialog.OtherPage->indexOf(box), boxes - 1);  // before the closing stretch
}

}  // namespace
}  // namespace tamso
