#pragma once
// The settings dialog: decoding, raw output, directories, read-state saving
// and server authentication. Its controls are bound to keys of the settings
// model; a change takes effect at once, and OK only hands the
// authentication fields to the news client and hides the dialog.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "state/settings.h"
#include "ui/helpers.h"

namespace tamso {

class TForm6 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm6(Settings& config, QWidget* parent = nullptr);

  QTabWidget* PageControl1;
  QWidget* TabSheet1;  // "ディレクトリ指定"
  QWidget* TabSheet2;  // "デコード／保存"
  QWidget* TabSheet3;  // "その他"
  QWidget* TabSheet4;  // "バックアップサーバー"
  // The group boxes of "その他" stand in this layout, above a stretch:
  // further boxes go in with AddOtherBox.
  QVBoxLayout* OtherPage;

  // Page "ディレクトリ指定".
  QGroupBox* GroupBoxOutput;
  QLabel* Label10;
  QGroupBox* GroupBoxDecoded;
  QRadioButton* RadioButton8;
  QRadioButton* RadioButton9;
  QGroupBox* GroupBoxWork;
  QRadioButton* RadioButton10;
  QRadioButton* RadioButton11;
  QGroupBox* GroupBox10;
  QRadioButton* RadioButton14;
  QRadioButton* RadioButton15;
  QCheckBox* CheckBox6;
  QCheckBox* CheckBox7;

  // Page "デコード／保存".
  QRadioButton* RadioButton1;
  QRadioButton* RadioButton2;
  QGroupBox* GroupBoxDecode;
  QCheckBox* CheckBox4;
  QLabel* Label6;
  QSpinBox* SpinEdit3;
  QLabel* Label7;
  QLabel* Label8;
  QRadioButton* RadioButton12;
  QRadioButton* RadioButton13;
  QCheckBox* CheckBoxUnpack;     // UNPACK
  QCheckBox* CheckBoxUnpackDel;  // UNPACKDEL
  QGroupBox* GroupBoxRaw;
  QGroupBox* GroupBoxFormat;
  QRadioButton* RadioButton3;
  QRadioButton* RadioButton4;
  QCheckBox* CheckBox2;
  QLabel* Label3;
  QSpinBox* SpinEdit1;
  QLabel* Label2;
  QGroupBox* GroupBoxSize;
  QRadioButton* RadioButton5;
  QRadioButton* RadioButton6;
  QRadioButton* RadioButton7;
  QLabel* Label4;
  QSpinBox* SpinEdit2;
  QLabel* Label5;

  // Page "その他".
  QGroupBox* GroupBoxRead;
  QCheckBox* CheckBox3;
  QGroupBox* GroupBoxAuth;
  QLabel* Label1;
  QLineEdit* Edit1;
  QLabel* Label9;
  QLineEdit* MaskEdit1;
  QCheckBox* CheckBox1;

  // "暗号化（TLS）": the mode (TLS), the CA file (TLSCA) and the trusted
  // certificate's fingerprint (TLSPIN).
  QGroupBox* GroupBoxTls;
  QRadioButton* RadioButton16;  // plain
  QRadioButton* RadioButton17;  // TLS from the first byte
  QRadioButton* RadioButton18;  // STARTTLS
  QLabel* Label11;
  QLineEdit* Edit2;
  QLabel* Label12;
  QLineEdit* Edit3;
  // The server's port (PORT), beside the mode that usually decides it.
  QLabel* Label13;
  QLineEdit* Edit4;

  // "同時接続": connections to the server at once (CONN).
  QGroupBox* GroupBoxConn;
  QLabel* Label14;
  QSpinBox* SpinEdit4;

  // Page "バックアップサーバー": one backup server at a time, chosen in
  // BackupChoice; its fields edit that server of the model at once.
  QComboBox* BackupChoice;
  QLineEdit* BackupAddr;
  QLineEdit* BackupPort;
  QComboBox* BackupTls;  // plain, TLS from the first byte, STARTTLS
  QLineEdit* BackupCa;
  QLineEdit* BackupPin;
  QLineEdit* BackupUser;
  QLineEdit* BackupPass;
  QSpinBox* BackupConn;
  QSpinBox* BackupLevel;

  QCheckBox* CheckBox5;  // "詳細ログ出力"
  QPushButton* Button2;  // OK

  // Says why the dialog does not close (a password the settings file cannot keep).
  MessageBoxFn Message;
  // OK was pressed: the main window gives its client the login the settings
  // now say.
  std::function<void()> CredentialsChanged;
  // The main window's hidden port field (PORT), kept in step with Edit4 and
  // with a change of the TLS mode; without it only the model changes.
  QLineEdit* PortField = nullptr;

  // A control bound to a key: the model's value is shown by ApplySettings,
  // and every change of the control is written to the model at once. A pair
  // of radio buttons stands for one bool key (the first one chosen: true).
  void Bind(QCheckBox* box, std::string_view key);
  void Bind(QSpinBox* spin, std::string_view key);
  void Bind(QLineEdit* edit, std::string_view key);
  void Bind(QRadioButton* when_true, QRadioButton* when_false, std::string_view key);
  void AddOtherBox(QGroupBox* box);

  // The model's values into the controls, then the enabling rules.
  void ApplySettings();
  void UpdateSettingsControls();
  void RadioButton8Click() { UpdateSettingsControls(); }
  void CheckBox3Click() { UpdateSettingsControls(); }
  void CheckBox4Click() { UpdateSettingsControls(); }
  void Button2Click();
  // A TLS mode chosen: stored, and a port that is still the usual one of the
  // mode left (119 plain and STARTTLS, 563 TLS) becomes the new mode's.
  void TlsModeClick(int mode);
  // The backup server chosen: its values into the fields.
  void ShowBackup(int index);

 private:
  void BuildTlsBox();
  void BuildConnectionsBox();
  void BuildDirectoryPage();
  void BuildDecodePage();
  void BuildOtherPage();
  void BuildBackupPage();
  BackupServer& CurrentBackup();
  void ApplySizeChoice();

  Settings& config_;
  std::vector<std::function<void()>> appliers_;
  std::vector<QWidget*> bound_;
};

}  // namespace tamso
