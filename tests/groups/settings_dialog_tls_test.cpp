// The TLS box of the settings dialog's "その他" page: captions, the model
// behind its controls, and the port that follows a change of mode.
#include <QKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

#include "common/qt_app.h"
#include "groups/settings_dialog.h"
#include "ui/helpers.h"

namespace tamso {
namespace {

class SettingsDialogTlsTest : public ::testing::Test {
 protected:
  QApplication& app = test::EnsureQtApp();
  Settings config;
  TForm6 dialog{config};
};

TEST_F(SettingsDialogTlsTest, StandsOnTheOtherPageWithItsCaptions) {
  EXPECT_EQ(dialog.GroupBoxTls->title(), QStringLiteral("暗号化（TLS）"));
  EXPECT_TRUE(dialog.TabSheet3->isAncestorOf(dialog.GroupBoxTls));
  EXPECT_EQ(dialog.RadioButton16->text(), QStringLiteral("暗号化しない"));
  EXPECT_EQ(dialog.RadioButton17->text(), QStringLiteral("最初から暗号化する（通常はポート563）"));
  EXPECT_EQ(dialog.RadioButton18->text(), QStringLiteral("STARTTLSで暗号化する（通常はポート119）"));
  EXPECT_EQ(dialog.Label11->text(), QStringLiteral("CAファイル（空欄ならシステムの証明書）"));
  EXPECT_EQ(dialog.Label12->text(), QStringLiteral("信頼する証明書の指紋（SHA-256）"));
  // A fresh model is plain.
  EXPECT_TRUE(dialog.RadioButton16->isChecked());
}

TEST_F(SettingsDialogTlsTest, ShowsTheModelAndWritesChangesAtOnce) {
  config.SetInt("TLS", 2);
  config.SetText("TLSCA", "/etc/news/ca.pem");
  config.SetText("TLSPIN", "AB:CD");
  config.SetText("PORT", "8119");
  dialog.ApplySettings();
  EXPECT_TRUE(dialog.RadioButton18->isChecked());
  EXPECT_EQ(dialog.Edit2->text(), QStringLiteral("/etc/news/ca.pem"));
  EXPECT_EQ(dialog.Edit3->text(), QStringLiteral("AB:CD"));
  EXPECT_EQ(config.GetText("PORT"), "8119");  // showing changes nothing

  dialog.RadioButton17->click();
  EXPECT_EQ(config.GetInt("TLS"), 1);
  dialog.Edit3->clear();
  QTest::keyClicks(dialog.Edit3, "12:34");
  EXPECT_EQ(config.GetText("TLSPIN"), "12:34");
  dialog.Edit2->clear();
  QTest::keyClicks(dialog.Edit2, "/tmp/ca.pem");
  EXPECT_EQ(config.GetText("TLSCA"), "/tmp/ca.pem");
}

// tamso.ini is Shift-JIS: a text with a character it has no form for is
// refused as the directories are, never stored with "?" in its place.
TEST_F(SettingsDialogTlsTest, TextsTheSettingsFileCannotHoldAreRefused) {
  std::vector<QString> messages;
  dialog.Message = [&](QMessageBox::Icon, const QString& text) { messages.push_back(text); };
  config.SetText("TLSCA", "/etc/ca.pem");
  config.SetText("USER", "anna");
  dialog.ApplySettings();
  dialog.show();
  for (QLineEdit* edit : {dialog.Edit2, dialog.Edit1}) {
    SCOPED_TRACE(edit == dialog.Edit2 ? "CA file" : "user");
    const std::string before = config.GetText(edit == dialog.Edit2 ? "TLSCA" : "USER");
    messages.clear();
    edit->clear();
    // Pasted in one piece, as an input method sends it (QTest's key names
    // are ASCII only).
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("r\u00e9sum\u00e9"));
    QApplication::sendEvent(edit, &press);
    ASSERT_EQ(edit->text(), QStringLiteral("r\u00e9sum\u00e9"));
    EXPECT_EQ(config.GetText(edit == dialog.Edit2 ? "TLSCA" : "USER"), before);
    dialog.Button2Click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(dialog.isVisible());  // OK does not close it
    // Back to something it can hold: stored, and OK closes.
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("plain"));
    EXPECT_EQ(config.GetText(edit == dialog.Edit2 ? "TLSCA" : "USER"), "plain");
    dialog.show();
  }
  dialog.Button2Click();
  EXPECT_FALSE(dialog.isVisible());
}

struct PortCase {
  int from;
  const char* port;
  int to;
  const char* expected;
};

class TlsPortTest : public SettingsDialogTlsTest, public ::testing::WithParamInterface<PortCase> {};

// The port follows the mode only while it is the usual port of the mode left.
TEST_P(TlsPortTest, FollowsTheModeOnlyFromItsUsualPort) {
  const PortCase& c = GetParam();
  QLineEdit port_field;  // the main window's hidden field
  dialog.PortField = &port_field;
  config.SetInt("TLS", c.from);
  config.SetText("PORT", c.port);
  port_field.setText(c.port);
  dialog.ApplySettings();
  QRadioButton* modes[] = {dialog.RadioButton16, dialog.RadioButton17, dialog.RadioButton18};
  modes[c.to]->click();
  EXPECT_EQ(config.GetInt("TLS"), c.to);
  EXPECT_EQ(config.GetText("PORT"), c.expected);
  EXPECT_EQ(port_field.text(), QString(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsPortTest,
                         ::testing::Values(PortCase{0, "119", 1, "563"}, PortCase{2, "119", 1, "563"},
                                           PortCase{1, "563", 0, "119"}, PortCase{1, "563", 2, "119"},
                                           PortCase{0, "119", 2, "119"}, PortCase{0, "8119", 1, "8119"},
                                           PortCase{1, "8563", 0, "8563"}, PortCase{1, "119", 2, "119"},
                                           PortCase{0, "563", 1, "563"}));

TEST_F(SettingsDialogTlsTest, WithoutThePortFieldTheModelsPortFollows) {
  config.SetText("PORT", "119");
  dialog.ApplySettings();
  dialog.RadioButton17->click();
  EXPECT_EQ(config.GetText("PORT"), "563");
}

}  // namespace
}  // namespace tamso
