// The page "バックアップサーバー" of the settings dialog: one backup server
// at a time, edited straight into the model.
#include <gtest/gtest.h>

#include <QTest>

#include "common/qt_app.h"
#include "groups/settings_dialog.h"
#include "state/password.h"

namespace tamso {
namespace {

TEST(SettingsDialogBackup, EditsTheChosenBackupAndShowsEachInTurn) {
  test::EnsureQtApp();
  Settings config;
  BackupServer& fill = config.Backups()[1];
  fill.addr = "fill.example.net";
  fill.port = "563";
  fill.tls = 1;
  fill.conn = 3;
  fill.level = 2;
  TForm6 dialog{config};
  EXPECT_TRUE(dialog.TabSheet4->isAncestorOf(dialog.BackupAddr));
  EXPECT_EQ(dialog.BackupChoice->count(), kBackupServers);
  EXPECT_TRUE(dialog.BackupAddr->text().isEmpty());

  // Typing into the first server's fields.
  QTest::keyClicks(dialog.BackupAddr, QStringLiteral("block.example.org"));
  QTest::keyClicks(dialog.BackupUser, QStringLiteral("anna"));
  QTest::keyClicks(dialog.BackupPass, QStringLiteral("secret"));
  dialog.BackupConn->setValue(8);
  dialog.BackupTls->setCurrentIndex(1);  // the usual port follows the mode
  const BackupServer& first = config.Backups()[0];
  EXPECT_EQ(first.addr, "block.example.org");
  EXPECT_EQ(first.user, "anna");
  EXPECT_EQ(first.pass, "secret");
  EXPECT_EQ(first.conn, 8);
  EXPECT_EQ(first.tls, 1);
  EXPECT_EQ(first.port, "563");
  EXPECT_EQ(dialog.BackupPort->text(), QStringLiteral("563"));

  // The second one shows its own values, and showing writes nothing.
  dialog.BackupChoice->setCurrentIndex(1);
  EXPECT_EQ(dialog.BackupAddr->text(), QStringLiteral("fill.example.net"));
  EXPECT_EQ(dialog.BackupLevel->value(), 2);
  EXPECT_EQ(dialog.BackupConn->value(), 3);
  EXPECT_EQ(dialog.BackupTls->currentIndex(), 1);
  EXPECT_EQ(config.Backups()[0].conn, 8);
  dialog.BackupLevel->setValue(5);
  EXPECT_EQ(config.Backups()[1].level, 5);
  EXPECT_EQ(config.Backups()[0].level, 0);

  // A model changed from elsewhere (settings loaded) is shown again.
  config.Backups()[1].addr = "other.example.net";
  dialog.ApplySettings();
  EXPECT_EQ(dialog.BackupAddr->text(), QStringLiteral("other.example.net"));
}

TEST(SettingsDialogBackup, OkRefusesABackupPasswordTheFileCannotKeep) {
  test::EnsureQtApp();
  Settings config;
  // A byte that scrambles to nothing on any machine cannot be stored whole.
  std::string bad;
  for (int c = 1; c < 256 && bad.empty(); ++c) {
    const std::string one(1, static_cast<char>(c));
    if (!PasswordStorable(one)) bad = one;
  }
  ASSERT_FALSE(bad.empty());
  config.Backups()[2].addr = "b.example.org";
  config.Backups()[2].pass = bad;
  TForm6 dialog{config};
  QString said;
  dialog.Message = [&said](QMessageBox::Icon, const QString& text) { said = text; };
  dialog.show();
  dialog.Button2Click();
  EXPECT_TRUE(said.contains(QStringLiteral("バックアップ 3"))) << said.toStdString();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.BackupChoice->currentIndex(), 2);
  config.Backups()[2].pass = "fine";
  said.clear();
  dialog.Button2Click();
  EXPECT_TRUE(said.isEmpty());
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
}  // namespace tamso
