/*
 * Builds the non-modal settings dialog: four tabs of controls, each tied to a key of Settings or
 * to a field of a backup server entry. Each Bind call connects a control's change signal so that
 * its key is written at once. It also registers an applier that shows the stored value, and lists
 * the control in bound_. ApplySettings runs the appliers with those controls' signals blocked,
 * then UpdateSettingsControls sets which controls are enabled. The backup tab edits whichever
 * entry of config_.Backups() the combo box selects. OK writes nothing itself: it refuses to close
 * while a text or password cannot be stored, then calls CredentialsChanged and hides.
 */
#include "groups/settings_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QSignalBlocker>
#include <algorithm>
#include <memory>
#include <tuple>

#include "state/password.h"
#include "ui/helpers.h"

namespace tamso {
namespace {

QGroupBox* Box(const QString& title, QWidget* parent) { return new QGroupBox(title, parent); }

// Radio buttons of one choice. Without a group, Qt would make every radio
// button below the same parent widget, nested boxes included, one choice.
void OneChoice(QObject* owner, std::initializer_list<QAbstractButton*> buttons) {
  // The group is parented to owner, so it lives as long as the dialog. A QButtonGroup is exclusive
  // by default, so checking one of its buttons unchecks the others.
  auto* group = new QButtonGroup(owner);
  for (QAbstractButton* b : buttons) group->addButton(b);
}

// One control per row, then a row of "これ→", the number field and its unit.
void RowsThenField(QGroupBox* box, std::initializer_list<QWidget*> rows, QWidget* arrow,
                   QWidget* field, QWidget* unit) {
  // The given rows go in column 0 and span all three columns. The last row puts arrow, field and
  // unit in columns 0 to 2, so with three rows the field row is row 3.
  auto* grid = new QGridLayout(box);
  int r = 0;
  for (QWidget* w : rows) grid->addWidget(w, r++, 0, 1, 3);
  grid->addWidget(arrow, r, 0);
  grid->addWidget(field, r, 1);
  grid->addWidget(unit, r, 2);
}

// The range is set before any value, so later setValue calls, such as those from Bind's applier,
// are clamped into it: with 1..1000, a stored 0 shows as 1.
QSpinBox* Spin(QWidget* parent, int min, int max) {
  auto* s = new QSpinBox(parent);
  s->setRange(min, max);
  return s;
}

}  // namespace

TForm6::TForm6(Settings& config, QWidget* parent)
    : QDialog(parent), Message(DefaultMessageBox(this)), config_(config) {
  setWindowTitle(QStringLiteral("設定"));
  // Non-modal: the main window stays usable while this is open, and the port is kept in step with
  // its field there.
  setModal(false);

  PageControl1 = new QTabWidget(this);
  TabSheet1 = new QWidget;
  TabSheet2 = new QWidget;
  TabSheet3 = new QWidget;
  TabSheet4 = new QWidget;
  PageControl1->addTab(TabSheet1, QStringLiteral("ディレクトリ指定"));
  PageControl1->addTab(TabSheet2, QStringLiteral("デコード／保存"));
  PageControl1->addTab(TabSheet3, QStringLiteral("その他"));
  PageControl1->addTab(TabSheet4, QStringLiteral("バックアップサーバー"));
  // Each builder creates its page's widgets and registers their appliers. The connections at the
  // end of the constructor use these pointers, so the pages must be built first.
  BuildDirectoryPage();
  BuildDecodePage();
  BuildOtherPage();
  BuildBackupPage();
  // Opens on the second tab, デコード／保存.
  PageControl1->setCurrentIndex(1);

  CheckBox5 = new QCheckBox(QStringLiteral("詳細ログ出力"), this);
  Bind(CheckBox5, "DETAIL");
  Button2 = new QPushButton(QStringLiteral("ＯＫ"), this);
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });

  auto* column = new QVBoxLayout(this);
  column->addWidget(PageControl1);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(CheckBox5);
  bottom->addStretch(1);
  bottom->addWidget(Button2);
  column->addLayout(bottom);
  // Fixed size, but room for boxes added to "その他" later.
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  // All of these controls are bound, so their toggles are blocked while ApplySettings shows
  // values. That is why ApplySettings calls UpdateSettingsControls itself afterwards. CheckBox3
  // and CheckBox4 get their own handlers below.
  for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{
           RadioButton8, RadioButton9, RadioButton10, RadioButton11, RadioButton3, RadioButton4,
           RadioButton5, RadioButton6, RadioButton7, RadioButton1, RadioButton2, CheckBox2})
    connect(b, &QAbstractButton::toggled, this, [this] { RadioButton8Click(); });
  connect(CheckBox3, &QAbstractButton::toggled, this, [this] { CheckBox3Click(); });
  connect(CheckBox4, &QAbstractButton::toggled, this, [this] { CheckBox4Click(); });
  // Runs after every Bind has registered its applier, so the dialog opens showing the stored
  // settings.
  ApplySettings();
}

void TForm6::BuildDirectoryPage() {
  auto* page = new QVBoxLayout(TabSheet1);
  GroupBoxOutput = Box(QStringLiteral("出力ディレクトリ"), TabSheet1);
  page->addWidget(GroupBoxOutput);
  page->addStretch(1);
  auto* out = new QGridLayout(GroupBoxOutput);

  GroupBoxDecoded = Box(QStringLiteral("デコードファイル"), GroupBoxOutput);
  RadioButton8 = new QRadioButton(QStringLiteral("面倒だから１つのディレクトリにまとめて"), GroupBoxDecoded);
  RadioButton9 = new QRadioButton(QStringLiteral("グループ毎にディレクトリ作って"), GroupBoxDecoded);
  GroupBoxWork = Box(QStringLiteral("ワークファイル"), GroupBoxOutput);
  RadioButton10 = new QRadioButton(QStringLiteral("面倒だから１つのディレクトリにまとめて"), GroupBoxWork);
  RadioButton11 = new QRadioButton(QStringLiteral("グループ毎にディレクトリ作って"), GroupBoxWork);
  GroupBox10 = Box(QStringLiteral("投稿者毎のディレクトリの名前"), GroupBoxOutput);
  RadioButton14 = new QRadioButton(QStringLiteral("From: \"Hanako\" <hana@example.jp> → hana"), GroupBox10);
  RadioButton14->setToolTip(QStringLiteral("ユーザー名のみ抜き出し"));
  RadioButton15 = new QRadioButton(QStringLiteral("From: \"Hanako\" <hana@example.jp> → Hanako"), GroupBox10);
  RadioButton15->setToolTip(QStringLiteral("ユーザー名＋アドレスの一部"));
  // Each of the three boxes gets a vertical layout holding its pair of radio buttons.
  for (auto [box, a, b] : {std::tuple{GroupBoxDecoded, RadioButton8, RadioButton9},
                           std::tuple{GroupBoxWork, RadioButton10, RadioButton11},
                           std::tuple{GroupBox10, RadioButton14, RadioButton15}}) {
    auto* v = new QVBoxLayout(box);
    v->addWidget(a);
    v->addWidget(b);
  }
  CheckBox6 = new QCheckBox(QStringLiteral("さらに投稿者毎にディレクトリを作る"), GroupBoxOutput);
  CheckBox7 = new QCheckBox(QStringLiteral("ディレクトリ名を省略する"), GroupBoxOutput);
  Label10 = new QLabel(QStringLiteral("ex. alt.bin.mac → abm"), GroupBoxOutput);
  out->addWidget(GroupBoxDecoded, 0, 0);
  out->addWidget(GroupBoxWork, 0, 1);
  out->addWidget(GroupBox10, 1, 0, 1, 2);
  out->addWidget(CheckBox6, 2, 0);
  out->addWidget(CheckBox7, 3, 0);
  out->addWidget(Label10, 3, 1);

  // The pairs must be exclusive before Bind. The two-button Bind listens only on its first button
  // and relies on a check of the other button to uncheck it, which writes false.
  OneChoice(this, {RadioButton8, RadioButton9});
  OneChoice(this, {RadioButton10, RadioButton11});
  OneChoice(this, {RadioButton14, RadioButton15});
  Bind(RadioButton8, RadioButton9, "DIR");
  Bind(RadioButton10, RadioButton11, "WORK");
  // The order is reversed here: FROMW true checks RadioButton15 (→ Hanako), and false checks
  // RadioButton14 (→ hana).
  Bind(RadioButton15, RadioButton14, "FROMW");
  Bind(CheckBox6, "FROM");
  Bind(CheckBox7, "OMIT");
}

void TForm6::BuildDecodePage() {
  auto* page = new QVBoxLayout(TabSheet2);
  RadioButton1 = new QRadioButton(QStringLiteral("勝手にデコードする"), TabSheet2);
  RadioButton2 = new QRadioButton(QStringLiteral("余計なことすんな。ファイルに落とせ"), TabSheet2);

  GroupBoxDecode = Box(QStringLiteral("デコード"), TabSheet2);
  CheckBox4 = new QCheckBox(QStringLiteral("これ以下の大きさの記事は相手にしない"), GroupBoxDecode);
  Label6 = new QLabel(QStringLiteral("これ→"), GroupBoxDecode);
  SpinEdit3 = Spin(GroupBoxDecode, 1, 1000);
  Label7 = new QLabel(QStringLiteral("ＫＢｙｔｅ"), GroupBoxDecode);
  Label8 = new QLabel(QStringLiteral("デコード失敗時にワークファイルを"), GroupBoxDecode);
  RadioButton12 = new QRadioButton(QStringLiteral("削除する"), GroupBoxDecode);
  RadioButton13 = new QRadioButton(QStringLiteral("全部残す"), GroupBoxDecode);
  auto* dec = new QGridLayout(GroupBoxDecode);
  dec->addWidget(CheckBox4, 0, 0, 1, 4);
  dec->addWidget(Label6, 1, 1);
  dec->addWidget(SpinEdit3, 1, 2);
  dec->addWidget(Label7, 1, 3);
  dec->addWidget(Label8, 2, 0, 1, 4);
  dec->addWidget(RadioButton12, 3, 1);
  dec->addWidget(RadioButton13, 3, 2);
  CheckBoxUnpack = new QCheckBox(QStringLiteral("アーカイブ（RAR・7z・zip）を展開する"), GroupBoxDecode);
  CheckBoxUnpackDel =
      new QCheckBox(QStringLiteral("展開できたらボリュームと par2 ファイルを削除する"), GroupBoxDecode);
  dec->addWidget(CheckBoxUnpack, 4, 0, 1, 4);
  dec->addWidget(CheckBoxUnpackDel, 5, 0, 1, 4);

  GroupBoxRaw = Box(QStringLiteral("ファイル出力"), TabSheet2);
  GroupBoxFormat = Box(QStringLiteral("出力形式"), GroupBoxRaw);
  RadioButton3 = new QRadioButton(QStringLiteral("記事毎に独立したファイル"), GroupBoxFormat);
  RadioButton4 = new QRadioButton(QStringLiteral("１ファイルにまとめる"), GroupBoxFormat);
  CheckBox2 = new QCheckBox(QStringLiteral("でも、これを超えたら分割"), GroupBoxFormat);
  Label3 = new QLabel(QStringLiteral("これ→"), GroupBoxFormat);
  SpinEdit1 = Spin(GroupBoxFormat, 1, 500);
  Label2 = new QLabel(QStringLiteral("ＭＢｙｔｅ"), GroupBoxFormat);
  // The three choices take rows 0 to 2, and the これ→ field row is row 3.
  RowsThenField(GroupBoxFormat, {RadioButton3, RadioButton4, CheckBox2}, Label3, SpinEdit1, Label2);

  GroupBoxSize = Box(QStringLiteral("保存の対象となる記事の大きさ"), GroupBoxRaw);
  RadioButton5 = new QRadioButton(QStringLiteral("全部"), GroupBoxSize);
  RadioButton6 = new QRadioButton(QStringLiteral("これ未満"), GroupBoxSize);
  RadioButton7 = new QRadioButton(QStringLiteral("これ以上"), GroupBoxSize);
  Label4 = new QLabel(QStringLiteral("これ→"), GroupBoxSize);
  SpinEdit2 = Spin(GroupBoxSize, 1, 500);
  Label5 = new QLabel(QStringLiteral("ＫＢｙｔｅ"), GroupBoxSize);
  RowsThenField(GroupBoxSize, {RadioButton5, RadioButton6, RadioButton7}, Label4, SpinEdit2, Label5);

  auto* raw = new QHBoxLayout(GroupBoxRaw);
  raw->addWidget(GroupBoxFormat);
  raw->addWidget(GroupBoxSize);

  page->addWidget(RadioButton1);
  page->addWidget(GroupBoxDecode);
  page->addWidget(RadioButton2);
  page->addWidget(GroupBoxRaw);
  page->addStretch(1);

  OneChoice(this, {RadioButton1, RadioButton2});
  OneChoice(this, {RadioButton12, RadioButton13});
  OneChoice(this, {RadioButton3, RadioButton4});
  OneChoice(this, {RadioButton5, RadioButton6, RadioButton7});
  // DECO true selects RadioButton1, 勝手にデコードする.
  Bind(RadioButton1, RadioButton2, "DECO");
  Bind(CheckBox4, "DSIZ");
  Bind(SpinEdit3, "DSIZE");
  Bind(RadioButton12, RadioButton13, "DEL");
  Bind(CheckBoxUnpack, "UNPACK");
  Bind(CheckBoxUnpackDel, "UNPACKDEL");
  // Nothing is removed where nothing is unpacked.
  connect(CheckBoxUnpack, &QCheckBox::toggled, CheckBoxUnpackDel, &QWidget::setEnabled);
  // CheckBoxUnpack's own toggle is blocked while settings are applied. This applier, registered
  // after its Bind, sets the enabled state from the check that was just shown.
  appliers_.push_back([this] { CheckBoxUnpackDel->setEnabled(CheckBoxUnpack->isChecked()); });
  Bind(RadioButton3, RadioButton4, "OUTS");
  Bind(CheckBox2, "SEP");
  Bind(SpinEdit1, "DEPN");
  Bind(SpinEdit2, "SIZE");
  // Three buttons, two keys: "これ以上" is neither SIZE1 nor SIZE2.
  connect(RadioButton5, &QRadioButton::toggled, this, [this](bool on) { config_.SetBool("SIZE1", on); });
  connect(RadioButton6, &QRadioButton::toggled, this, [this](bool on) { config_.SetBool("SIZE2", on); });
  // ApplySizeChoice maps the two keys back to a button. Choosing RadioButton7 unchecks whichever
  // button was on, and that button's toggled(false) clears its key, leaving both keys false.
  appliers_.push_back([this] { ApplySizeChoice(); });
  bound_.insert(bound_.end(), {RadioButton5, RadioButton6, RadioButton7});
}

void TForm6::ApplySizeChoice() {
  // Both keys true: the second button is the one chosen.
  QRadioButton* chosen = config_.GetBool("SIZE2")   ? RadioButton6
                         : config_.GetBool("SIZE1") ? RadioButton5
                                                    : RadioButton7;
  // Example: SIZE1 true and SIZE2 false checks RadioButton5. Both false checks RadioButton7.
  chosen->setChecked(true);
}

void TForm6::BuildOtherPage() {
  // OtherPage is kept because AddOtherBox inserts later boxes into it.
  OtherPage = new QVBoxLayout(TabSheet3);
  GroupBoxRead = Box(QStringLiteral("既読の保存"), TabSheet3);
  CheckBox3 = new QCheckBox(QStringLiteral("ニュースグループが変わるたびに自動的に既読情報を保存する"), GroupBoxRead);
  (new QVBoxLayout(GroupBoxRead))->addWidget(CheckBox3);

  GroupBoxAuth = Box(QStringLiteral("ユーザー認証（必要な場合はマレです。確認してから有効にしてください）"), TabSheet3);
  Label1 = new QLabel(QStringLiteral("ID"), GroupBoxAuth);
  Edit1 = new QLineEdit(GroupBoxAuth);
  Label9 = new QLabel(QStringLiteral("パスワード"), GroupBoxAuth);
  MaskEdit1 = new QLineEdit(GroupBoxAuth);
  MaskEdit1->setEchoMode(QLineEdit::Password);
  MaskEdit1->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // "*"
  CheckBox1 = new QCheckBox(QStringLiteral("ユーザー認証を有効にする"), GroupBoxAuth);
  auto* auth = new QGridLayout(GroupBoxAuth);
  auth->addWidget(Label1, 0, 0);
  auth->addWidget(Edit1, 0, 1);
  auth->addWidget(Label9, 1, 0);
  auth->addWidget(MaskEdit1, 1, 1);
  auth->addWidget(CheckBox1, 2, 0, 1, 2);

  OtherPage->addWidget(GroupBoxRead);
  OtherPage->addWidget(GroupBoxAuth);
  // The stretch must stay last: AddOtherBox inserts each box just before the final item. The TLS
  // and connection boxes built below therefore land after the authentication box, in that order.
  OtherPage->addStretch(1);

  Bind(CheckBox3, "AREC");
  Bind(Edit1, "USER");
  Bind(MaskEdit1, "PASS");
  Bind(CheckBox1, "USERR");
  BuildTlsBox();
  BuildConnectionsBox();
}

void TForm6::BuildConnectionsBox() {
  GroupBoxConn = Box(QStringLiteral("同時接続"), TabSheet3);
  Label14 = new QLabel(QStringLiteral("サーバーへの接続数（プロバイダーの上限まで）"), GroupBoxConn);
  SpinEdit4 = Spin(GroupBoxConn, 1, 16);
  auto* row = new QHBoxLayout(GroupBoxConn);
  row->addWidget(Label14);
  row->addWidget(SpinEdit4);
  row->addStretch(1);
  AddOtherBox(GroupBoxConn);
  Bind(SpinEdit4, "CONN");
}

void TForm6::BuildTlsBox() {
  GroupBoxTls = Box(QStringLiteral("暗号化（TLS）"), TabSheet3);
  RadioButton16 = new QRadioButton(QStringLiteral("暗号化しない"), GroupBoxTls);
  RadioButton17 = new QRadioButton(QStringLiteral("最初から暗号化する（通常はポート563）"), GroupBoxTls);
  RadioButton18 = new QRadioButton(QStringLiteral("STARTTLSで暗号化する（通常はポート119）"), GroupBoxTls);
  Label11 = new QLabel(QStringLiteral("CAファイル（空欄ならシステムの証明書）"), GroupBoxTls);
  Edit2 = new QLineEdit(GroupBoxTls);
  Label12 = new QLabel(QStringLiteral("信頼する証明書の指紋（SHA-256）"), GroupBoxTls);
  Edit3 = new QLineEdit(GroupBoxTls);
  Label13 = new QLabel(QStringLiteral("ポート番号"), GroupBoxTls);
  Edit4 = new QLineEdit(GroupBoxTls);
  Edit4->setValidator(new QIntValidator(1, 65535, Edit4));
  // A separate group rather than OneChoice, because its ids carry the TLS mode.
  auto* modes = new QButtonGroup(GroupBoxTls);
  auto* grid = new QGridLayout(GroupBoxTls);
  int row = 0;
  for (QRadioButton* r : {RadioButton16, RadioButton17, RadioButton18}) {
    // Button ids are 0, 1 and 2 in row order. These are the same numbers stored under TLS and used
    // as the index by the applier below.
    modes->addButton(r, row);
    grid->addWidget(r, row++, 0, 1, 2);
  }
  grid->addWidget(Label11, row, 0);
  grid->addWidget(Edit2, row++, 1);
  grid->addWidget(Label12, row, 0);
  grid->addWidget(Edit3, row++, 1);
  grid->addWidget(Label13, row, 0);
  grid->addWidget(Edit4, row, 1);
  AddOtherBox(GroupBoxTls);

  // Only the newly checked button acts. The toggled(false) of the button being unchecked is
  // ignored.
  connect(modes, &QButtonGroup::idToggled, this, [this](int mode, bool on) {
    if (on) TlsModeClick(mode);
  });
  appliers_.push_back([this] {
    QRadioButton* chosen[] = {RadioButton16, RadioButton17, RadioButton18};
    // TLS 0 checks 暗号化しない, 1 checks the button that encrypts from the start, and 2 checks
    // STARTTLS.
    chosen[config_.GetInt("TLS")]->setChecked(true);
  });
  bound_.insert(bound_.end(), {RadioButton16, RadioButton17, RadioButton18});
  Bind(Edit2, "TLSCA");
  Bind(Edit3, "TLSPIN");
  // The port lives in the main window's field while the program runs.
  connect(Edit4, &QLineEdit::textEdited, this, [this](const QString& text) {
    // textEdited fires only when the user types, so the setText on Edit4 in TlsModeClick does not
    // run this handler.
    config_.SetText("PORT", Sjis(text));
    if (PortField) PortField->setText(text);
  });
  appliers_.push_back([this] {
    // The main window's field, when there is one, is shown in preference to the stored PORT.
    Edit4->setText(PortField ? PortField->text() : Qs(config_.GetText("PORT")));
  });
  // Listed in bound_ so that this applier's setText runs with Edit4's signals blocked.
  bound_.push_back(Edit4);
}

void TForm6::BuildBackupPage() {
  auto* page = new QVBoxLayout(TabSheet4);
  auto* note = new QLabel(QStringLiteral(
                              "メインのサーバーにない記事を Message-ID で取りに行くサーバーです。"
                              "レベル 0 から順に尋ねます。アドレスが空なら使いません。"),
                          TabSheet4);
  note->setWordWrap(true);
  BackupChoice = new QComboBox(TabSheet4);
  // Entries are labelled from 1, and combo index i selects Backups()[i].
  for (int i = 1; i <= kBackupServers; ++i)
    BackupChoice->addItem(QStringLiteral("バックアップ %1").arg(i));
  BackupAddr = new QLineEdit(TabSheet4);
  BackupPort = new QLineEdit(TabSheet4);
  BackupPort->setValidator(new QIntValidator(1, 65535, BackupPort));
  BackupTls = new QComboBox(TabSheet4);
  BackupTls->addItems({QStringLiteral("暗号化しない"), QStringLiteral("最初から暗号化する（通常はポート563）"),
                       QStringLiteral("STARTTLSで暗号化する（通常はポート119）")});
  BackupCa = new QLineEdit(TabSheet4);
  BackupPin = new QLineEdit(TabSheet4);
  BackupUser = new QLineEdit(TabSheet4);
  BackupPass = new QLineEdit(TabSheet4);
  BackupPass->setEchoMode(QLineEdit::Password);
  BackupPass->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // "*"
  BackupConn = Spin(TabSheet4, 1, kMaxConnections);
  BackupLevel = Spin(TabSheet4, 0, kMaxBackupLevel);
  auto* grid = new QGridLayout;
  int row = 0;
  auto add = [&](const QString& label, QWidget* field) {
    grid->addWidget(new QLabel(label, TabSheet4), row, 0);
    grid->addWidget(field, row++, 1);
  };
  add(QStringLiteral("サーバー"), BackupChoice);
  add(QStringLiteral("アドレス"), BackupAddr);
  add(QStringLiteral("ポート番号"), BackupPort);
  add(QStringLiteral("暗号化（TLS）"), BackupTls);
  add(QStringLiteral("CAファイル（空欄ならシステムの証明書）"), BackupCa);
  add(QStringLiteral("信頼する証明書の指紋（SHA-256）"), BackupPin);
  add(QStringLiteral("ID（空欄なら認証なし）"), BackupUser);
  add(QStringLiteral("パスワード"), BackupPass);
  add(QStringLiteral("接続数"), BackupConn);
  add(QStringLiteral("レベル"), BackupLevel);
  page->addWidget(note);
  page->addLayout(grid);
  page->addStretch(1);

  // Switching server refills every field from the chosen entry, and later edits go to that entry.
  connect(BackupChoice, &QComboBox::currentIndexChanged, this, [this](int i) { ShowBackup(i); });
  // Through a pointer to member, each edit writes its own member of whichever entry is current at
  // the moment of the edit.
  auto text = [this](QLineEdit* edit, std::string BackupServer::*field) {
    connect(edit, &QLineEdit::textEdited, this,
            [this, field](const QString& t) { CurrentBackup().*field = Sjis(t); });
  };
  text(BackupAddr, &BackupServer::addr);
  text(BackupPort, &BackupServer::port);
  text(BackupCa, &BackupServer::tls_ca);
  text(BackupPin, &BackupServer::tls_pin);
  text(BackupUser, &BackupServer::user);
  text(BackupPass, &BackupServer::pass);
  connect(BackupConn, &QSpinBox::valueChanged, this, [this](int v) { CurrentBackup().conn = v; });
  connect(BackupLevel, &QSpinBox::valueChanged, this, [this](int v) { CurrentBackup().level = v; });
  connect(BackupTls, &QComboBox::currentIndexChanged, this, [this](int mode) {
    BackupServer& b = CurrentBackup();
    // As for the main server: the usual port of the old mode follows the new one.
    auto usual_port = [](int m) { return std::string(m == 1 ? "563" : "119"); };
    // Example: an entry on mode 0 with port 119 that is switched to mode 1 gets 563, while port
    // 8119 is kept. Going from mode 0 to 2 keeps 119, since both modes share that usual port.
    if (b.port == usual_port(b.tls)) b.port = usual_port(mode);
    b.tls = mode;
    b.unreadable_tls.clear();
    const QSignalBlocker quiet(BackupPort);
    BackupPort->setText(Qs(b.port));
  });
  // These widgets are not in bound_, so ShowBackup blocks its own fields while filling them.
  appliers_.push_back([this] { ShowBackup(BackupChoice->currentIndex()); });
}

BackupServer& TForm6::CurrentBackup() {
  // A combo index of -1, meaning no selection, is clamped to entry 0.
  return config_.Backups()[static_cast<size_t>(std::max(BackupChoice->currentIndex(), 0))];
}

void TForm6::ShowBackup(int index) {
  const BackupServer& b = config_.Backups()[static_cast<size_t>(std::max(index, 0))];
  // Blocking every field while filling keeps the fill from being written back into the entry. It
  // also stops BackupTls's index change from running the port rewrite for the entry just shown.
  std::vector<std::unique_ptr<QSignalBlocker>> quiet;
  for (QWidget* w : std::initializer_list<QWidget*>{BackupAddr, BackupPort, BackupTls, BackupCa,
                                                    BackupPin, BackupUser, BackupPass, BackupConn,
                                                    BackupLevel})
    quiet.push_back(std::make_unique<QSignalBlocker>(w));
  BackupAddr->setText(Qs(b.addr));
  BackupPort->setText(Qs(b.port));
  BackupTls->setCurrentIndex(b.tls);
  BackupCa->setText(Qs(b.tls_ca));
  BackupPin->setText(Qs(b.tls_pin));
  BackupUser->setText(Qs(b.user));
  BackupPass->setText(Qs(b.pass));
  BackupConn->setValue(b.conn);
  BackupLevel->setValue(b.level);
}

void TForm6::TlsModeClick(int mode) {
  auto usual_port = [](int m) { return std::string(m == 1 ? "563" : "119"); };
  // The usual port of the mode being left, read before TLS is overwritten.
  const std::string before = usual_port(config_.GetInt("TLS"));
  config_.SetInt("TLS", mode);
  // The port in use comes from the main window's field when one is set, and otherwise from the
  // stored PORT.
  const std::string port = PortField ? Sjis(PortField->text()) : config_.GetText("PORT");
  if (port != before) return;  // a port of the user's own stays
  // Example: switching from mode 0 to 1 with port 119 stores 563 and shows it in both fields.
  // Edit4's setText does not emit textEdited, so its handler does not run.
  config_.SetText("PORT", usual_port(mode));
  if (PortField) PortField->setText(Qs(usual_port(mode)));
  Edit4->setText(Qs(usual_port(mode)));
}

void TForm6::AddOtherBox(QGroupBox* box) {
  box->setParent(TabSheet3);
  // Moves the box onto the その他 page and inserts it before that page's last item, the stretch, so
  // boxes stack from top to bottom in the order they are added.
  OtherPage->insertWidget(OtherPage->count() - 1, box);
}

void TForm6::Bind(QCheckBox* box, std::string_view key) {
  const std::string k(key);
  // Every toggle writes the key at once; OK does not save anything separately.
  connect(box, &QCheckBox::toggled, this, [this, k](bool on) { config_.SetBool(k, on); });
  // The applier is the reverse direction, from stored value to control, and ApplySettings runs it.
  appliers_.push_back([this, box, k] { box->setChecked(config_.GetBool(k)); });
  bound_.push_back(box);
}

void TForm6::Bind(QSpinBox* spin, std::string_view key) {
  const std::string k(key);
  connect(spin, &QSpinBox::valueChanged, this, [this, k](int v) { config_.SetInt(k, v); });
  // setValue clamps to the range set by Spin. Because the applier runs with signals blocked, a
  // stored value outside the range is shown clamped but stays as stored.
  appliers_.push_back([this, spin, k] { spin->setValue(config_.GetInt(k)); });
  bound_.push_back(spin);
}

void TForm6::Bind(QLineEdit* edit, std::string_view key) {
  const std::string k(key);
  // tamso.ini is Shift-JIS: a text with a character it has no form for is
  // not stored ("?" instead would be another text); OK refuses it.
  connect(edit, &QLineEdit::textEdited, this, [this, k](const QString& text) {
    if (HasSjisForm(text)) config_.SetText(k, Sjis(text));
  });
  appliers_.push_back([this, edit, k] { edit->setText(Qs(config_.GetText(k))); });
  bound_.push_back(edit);
}

void TForm6::Bind(QRadioButton* when_true, QRadioButton* when_false, std::string_view key) {
  const std::string k(key);
  // Only when_true is connected. Checking when_false unchecks when_true through their exclusive
  // group, and its toggled(false) writes false.
  connect(when_true, &QRadioButton::toggled, this, [this, k](bool on) { config_.SetBool(k, on); });
  appliers_.push_back([this, when_true, when_false, k] {
    (config_.GetBool(k) ? when_true : when_false)->setChecked(true);
  });
  bound_.insert(bound_.end(), {when_true, when_false});
}

void TForm6::ApplySettings() {
  {
    // Showing a value must not write it back: a stored text that does not
    // convert for display would come back changed.
    std::vector<std::unique_ptr<QSignalBlocker>> quiet;
    // Only widgets in bound_ are blocked. Each Bind and each hand-written applier adds its widgets
    // to that list.
    for (QWidget* w : bound_) quiet.push_back(std::make_unique<QSignalBlocker>(w));
    // Appliers run in registration order. An applier that reads a control, like the unpack
    // enablement, therefore runs after that control's own value is shown.
    for (auto& apply : appliers_) apply();
  }
  // This runs outside the blockers' scope, so any default it chooses is written back through the
  // normal signals.
  UpdateSettingsControls();
}

void TForm6::UpdateSettingsControls() {
  // With neither choice checked, the first one is taken as the default. Signals are live again
  // here, so its toggle writes DIR (or WORK) as true.
  if (!RadioButton8->isChecked() && !RadioButton9->isChecked()) RadioButton8->setChecked(true);
  if (!RadioButton10->isChecked() && !RadioButton11->isChecked()) RadioButton10->setChecked(true);
  // The decode size field follows CheckBox4 only while decoding. When not decoding, it is disabled
  // again at the end of this method.
  const bool small_limit = CheckBox4->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(Label6), static_cast<QWidget*>(Label7),
                     static_cast<QWidget*>(SpinEdit3)})
    w->setEnabled(small_limit);

  const bool decode = RadioButton1->isChecked();
  const std::initializer_list<QWidget*> decode_part = {GroupBoxDecode, CheckBox4, Label8,
                                                       RadioButton12, RadioButton13};
  const std::initializer_list<QWidget*> raw_part = {
      GroupBoxRaw,  GroupBoxFormat, GroupBoxSize, RadioButton3, RadioButton4, RadioButton5,
      RadioButton6, RadioButton7,   CheckBox2,    Label2,       Label3,       Label4,
      Label5};
  // Decoding and raw output exclude each other: the decode part is enabled only with RadioButton1,
  // and the raw part only without it.
  for (QWidget* w : decode_part) w->setEnabled(decode);
  for (QWidget* w : raw_part) w->setEnabled(!decode);
  if (decode) {
    // SpinEdit1 and SpinEdit2 are not in raw_part, so they are disabled here by name.
    SpinEdit1->setEnabled(false);
    SpinEdit2->setEnabled(false);
    return;
  }
  // Example: 1ファイルにまとめる (RadioButton4) with CheckBox2 on enables the split size. 記事毎 disables
  // CheckBox2 and the size field together.
  const bool per_article = RadioButton3->isChecked();
  CheckBox2->setEnabled(!per_article);
  const bool split = !per_article && CheckBox2->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(Label3),
                     static_cast<QWidget*>(SpinEdit1)})
    w->setEnabled(split);
  // Any size choice other than 全部 needs the size field.
  const bool sized = !RadioButton5->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(Label4), static_cast<QWidget*>(Label5),
                     static_cast<QWidget*>(SpinEdit2)})
    w->setEnabled(sized);
  for (QWidget* w : {static_cast<QWidget*>(SpinEdit3), static_cast<QWidget*>(Label6),
                     static_cast<QWidget*>(Label7)})
    w->setEnabled(false);
}

void TForm6::Button2Click() {
  // The fields are checked in this order, and only the first one without a Shift-JIS form is
  // reported. Its label names it, the その他 tab is shown and the field takes focus. Bind has left
  // that key at its last storable value.
  for (auto [edit, label] : {std::pair{Edit1, Label1}, std::pair{MaskEdit1, Label9},
                             std::pair{Edit2, Label11}, std::pair{Edit3, Label12}}) {
    if (HasSjisForm(edit->text())) continue;
    Message(QMessageBox::Warning,
            QStringLiteral("「") + label->text() +
                QStringLiteral("」に設定ファイル（Shift-JIS）に保存できない文字があります。"
                               "別の値を入力してください。"));
    PageControl1->setCurrentWidget(TabSheet3);
    edit->setFocus();
    return;
  }
  // Refused, never stored cut: the settings file cannot hold its scrambled form.
  if (!PasswordStorable(config_.GetText("PASS"))) {
    Message(QMessageBox::Warning,
            QStringLiteral("このパスワードは設定ファイルに保存できません。別のパスワードを入力してください。"));
    MaskEdit1->setFocus();
    return;
  }
  // Then each backup server's password is checked in turn. For the first that cannot be stored,
  // selecting its entry refills the tab's fields through ShowBackup before the password field
  // takes focus.
  for (int i = 0; i < kBackupServers; ++i) {
    if (PasswordStorable(config_.Backups()[static_cast<size_t>(i)].pass)) continue;
    Message(QMessageBox::Warning,
            QStringLiteral("バックアップ %1 のパスワードは設定ファイルに保存できません。別のパスワードを入力してください。")
                .arg(i + 1));
    PageControl1->setCurrentWidget(TabSheet4);
    BackupChoice->setCurrentIndex(i);
    BackupPass->setFocus();
    return;
  }
  // Reached only when every check passes, and the callback is optional. Settings were already
  // written as they were edited, so hiding is all that closes the dialog.
  if (CredentialsChanged) CredentialsChanged();
  hide();
}

}  // namespace tamso
