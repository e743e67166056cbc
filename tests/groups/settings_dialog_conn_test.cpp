// The connections box of the settings dialog's "その他" page.
#include <gtest/gtest.h>

#include "common/qt_app.h"
#include "groups/settings_dialog.h"

namespace tamso {
namespace {

TEST(SettingsDialogConn, StandsBesideTheTlsBoxAndEditsConn) {
  QApplication& app = test::EnsureQtApp();
  (void)app;
  Settings config;
  TForm6 dialog{config};
  EXPECT_EQ(dialog.GroupBoxConn->title(), QStringLiteral("同時接続"));
  EXPECT_TRUE(dialog.TabSheet3->isAncestorOf(dialog.GroupBoxConn));
  EXPECT_EQ(dialog.SpinEdit4->value(), 1);  // one connection unless asked
  EXPECT_EQ(dialog.SpinEdit4->minimum(), 1);
  EXPECT_EQ(dialog.SpinEdit4->maximum(), 16);

  config.SetInt("CONN", 4);
  dialog.ApplySettings();
  EXPECT_EQ(dialog.SpinEdit4->value(), 4);
  dialog.SpinEdit4->setValue(6);
  EXPECT_EQ(config.GetInt("CONN"), 6);
}

}  // namespace
}  // namespace tamso
