/*
 * Builds a grid of edits, memos and buttons and wires each button to a handler that works from the
 * fields and from callbacks the owner sets (OutputDir, WorkDir, ArticleNumber, OpenDialog1,
 * Form11). Decoding a saved article reads the file whole and runs DecodeArticleText with the
 * output directory as both output and work directory. It appends the part and result notes to
 * Memo1 and writes any undecoded text into the work directory under the current article number.
 * The second Decode button hands the state file named in Edit2 to the panel's own decoder, and the
 * listing button shows the state files of that file's directory in the split-status window.
 */
#include "decode/ui/manual_panel.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QTextCursor>

#include "decode/all_dec.h"
#include "door/fsutil.h"
#include "decode/manual.h"
#include "decode/ui/split_status.h"
#include "state/filehelpers.h"

namespace tamso {
namespace {

// Makes a plain-text editor that never wraps, with the hint as its tooltip; only Memo1 is created
// read-only.
QPlainTextEdit* Memo(QWidget* parent, const QString& hint, bool read_only = false) {
  auto* m = new QPlainTextEdit(parent);
  m->setToolTip(hint);
  m->setReadOnly(read_only);
  m->setLineWrapMode(QPlainTextEdit::NoWrap);
  return m;
}

// Memo1 is read-only: it takes lines only from here, empty ones too, also as
// its first line (an empty document would swallow that one).
void AddResultLine(QPlainTextEdit* memo, const std::string& sjis) {
  QTextCursor end(memo->document());
  end.movePosition(QTextCursor::End);
  // The "lines" property counts the lines added so far and reads as 0 before the first one, so a
  // new block is opened only from the second line on. Adding "" and then "x" leaves two blocks, an
  // empty one and "x".
  if (memo->property("lines").toInt() > 0) end.insertBlock();
  end.insertText(Qs(sjis));
  memo->setProperty("lines", memo->property("lines").toInt() + 1);
}

}  // namespace

TManualDecoder::TManualDecoder(QWidget* parent)
    : QWidget(parent), Decoder(std::make_unique<TDecode>()), Message(DefaultMessageBox(this)) {
  Edit1 = new QLineEdit(this);
  Edit1->setToolTip(QStringLiteral("デコードするファイル名"));
  Button1 = new QPushButton(QStringLiteral("参照"), this);
  Button2 = new QPushButton(QStringLiteral("Decode"), this);
  Memo1 = Memo(this, QStringLiteral("よくぞ見つけた。これは手動デコーダーだ。さあ、Decodeボタンを！"), true);
  Memo2 = Memo(this, QStringLiteral("ここに\"=?iso-2022...\"を入れてconvertボタンを押すと"));
  Button3 = new QPushButton(QStringLiteral("convert"), this);
  Memo3 = Memo(this, QStringLiteral("ここにデコードされて表示されるというわけだ"));
  Edit2 = new QLineEdit(this);
  Edit2->setToolTip(QStringLiteral("分割済みファイル名の一つを入れてDecodeボタンを押すのだ"));
  Button4 = new QPushButton(QStringLiteral("参照"), this);
  Button6 = new QPushButton(QStringLiteral("全表示"), this);
  Button6->setToolTip(QStringLiteral("そのディレクトリの分割情報を表示するのだ"));
  Button5 = new QPushButton(QStringLiteral("Decode"), this);
  Label5 = new QLabel(this);
  Label5->setTextFormat(Qt::PlainText);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(4, 4, 4, 4);
  grid->addWidget(Edit1, 0, 0, 1, 2);
  grid->addWidget(Button1, 0, 2);
  grid->addWidget(Button2, 0, 3);
  grid->addWidget(Memo1, 1, 0, 1, 4);
  grid->addWidget(Memo2, 2, 0, 1, 3);
  grid->addWidget(Button3, 2, 3);
  grid->addWidget(Memo3, 3, 0, 1, 4);
  grid->addWidget(Edit2, 4, 0, 1, 3);
  grid->addWidget(Button4, 4, 3);
  grid->addWidget(Label5, 5, 0);
  grid->addWidget(Button6, 5, 2);
  grid->addWidget(Button5, 5, 3);
  grid->setColumnStretch(0, 1);

  // The default chooser; Button1Click and Button4Click call OpenDialog1 only when it is set, so
  // the owner may replace it.
  OpenDialog1 = [this] { return QFileDialog::getOpenFileName(this); };
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
  connect(Button6, &QPushButton::clicked, this, [this] { Button6Click(); });
  connect(Edit2, &QLineEdit::textChanged, this, [this] { Edit2Change(); });
}

TManualDecoder::~TManualDecoder() = default;

void TManualDecoder::Button1Click() {
  // A cancelled dialog gives an empty text, which leaves Edit1 as it was.
  const QString file = OpenDialog1 ? OpenDialog1() : QString();
  if (!file.isEmpty()) Edit1->setText(file);
}

void TManualDecoder::Button4Click() {
  const QString file = OpenDialog1 ? OpenDialog1() : QString();
  if (!file.isEmpty()) Edit2->setText(file);
}

void TManualDecoder::Button2Click() {
  if (Edit1->text().isEmpty()) return;
  // The output directory doubles as the work directory here; an empty one
  // would put the parts into the root directory.
  const std::string out = Dir(OutputDir);
  if (out.empty()) {
    Message(QMessageBox::Critical, QStringLiteral("出力ディレクトリが未指定です。"));
    return;
  }
  const std::string file = Edit1->text().toStdString();  // a path: file-system bytes
  std::string article;
  if (!ReadFileContents(file, article)) {
    Message(QMessageBox::Critical, Edit1->text() + QStringLiteral(" を読み込めません"));
    return;
  }
  // The article text is moved into the call, and the output directory goes in twice, as output and
  // as work directory.
  ManualDecodeResult r = DecodeArticleText(*Decoder, std::move(article), out, out);
  // The part note goes into Memo1 before any undecoded text is saved, and the result note goes in
  // after it, so an error box about the work directory appears between the two.
  AddResultLine(Memo1, r.part_info);
  if (!r.undecoded.empty()) {
    // Kept for a later look; without a work directory there is no place for it.
    const std::string work = Dir(WorkDir);
    if (work.empty()) {
      Message(QMessageBox::Critical, QStringLiteral("ワークディレクトリが未指定です。"));
    } else {
      // With no ArticleNumber callback the number is 0, so every such run writes the same
      // "FromFile0"; article 12 gives "FromFile12" after the work directory.
      const int64_t number = ArticleNumber ? ArticleNumber() : 0;
      ReplaceFileContents(WithTrailingBackslash(work) + "FromFile" + std::to_string(number), r.undecoded, 0644);
    }
  }
  AddResultLine(Memo1, r.info);
}

void TManualDecoder::Button3Click() {
  // Shown in full: a UTF-8 word may hold characters Shift-JIS has no form for.
  Memo3->appendPlainText(QString::fromStdString(HeaderToUtf8(Memo2->toPlainText().toStdString())));
}

void TManualDecoder::Button5Click() {
  const std::string out = Dir(OutputDir);
  if (out.empty()) {
    Message(QMessageBox::Critical, QStringLiteral("出力ディレクトリが未指定です。"));
    return;
  }
  // The repaint draws the busy text at once, because DecodeSplitSet runs synchronously and no
  // events are handled until its result replaces the text.
  Label5->setText(QStringLiteral("復号中"));
  Label5->repaint();
  Label5->setText(Qs(Decoder->DecodeSplitSet(Edit2->text().toStdString(), out)));
}

void TManualDecoder::Edit2Change() {
  // Any edit of the file name clears the last decode status, which belonged to the previous name.
  Label5->clear();
  Label5->repaint();
}

void TManualDecoder::Button6Click() {
  // Nothing is listed without a file name or a viewer to list into.
  if (Edit2->text().isEmpty() || !Form11) return;
  const std::string path = Edit2->text().toStdString();
  const size_t slash = path.rfind('/');
  // The directory keeps its trailing slash: "/a/b/x.sep" gives "/a/b/", and a bare "x.sep" gives
  // ".".
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  // AddSepFiles inserts into whatever the list already holds, so the list is emptied first.
  Form11->ClearList();
  Form11->setWindowTitle(QStringLiteral("分割状況表示"));
  Form11->show();
  Form11->AddSepFiles(dir, SepLayout::kDecoderListing);
  Form11->show();
}

}  // namespace tamso
