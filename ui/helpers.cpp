/*
 * Builds what windows share: Japanese font lists, Shift-JIS conversions of QStrings through UTF-8,
 * a trash mover, replaceable message and confirm boxes, and Qt's Japanese texts. Conversions here
 * wrap SjisToUtf8 and Utf8ToSjis.
 */
#include "ui/helpers.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QWidget>

#include "state/sjis.h"

namespace tamso {

QFont GothicFont(int pixel_size, bool bold) {
  QFont f;
  // Qt tries these families in order and uses the first one installed.
  f.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"),
                 QStringLiteral("IPAPGothic"), QStringLiteral("IPAGothic"),
                 QStringLiteral("Noto Sans CJK JP")});
  f.setPixelSize(pixel_size);
  f.setBold(bold);
  return f;
}

QFont MinchoFont(int pixel_size, bool bold) {
  QFont f;
  f.setFamilies({QStringLiteral("ＭＳ Ｐ明朝"), QStringLiteral("MS PMincho"),
                 QStringLiteral("IPAPMincho"), QStringLiteral("IPAMincho"),
                 QStringLiteral("Noto Serif CJK JP")});
  // If no listed family exists, the serif hint still steers Qt to a serif face.
  f.setStyleHint(QFont::Serif);
  f.setPixelSize(pixel_size);
  f.setBold(bold);
  return f;
}

// A character without a CP932 form turns into "?" on the way out, so the round trip differs: "x😀"
// becomes "x?" and the result is false.
bool HasSjisForm(const QString& text) { return Qs(Sjis(text)) == text; }

bool MoveToTrash(const QString& path) {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  // An empty or relative data location is refused before anything is created or moved.
  if (data.isEmpty() || !QDir::isAbsolutePath(data)) return false;
  if (!QDir().mkpath(data)) return false;
  return QFile::moveToTrash(path);
}

QString Qs(const std::string& sjis) { return QString::fromStdString(SjisToUtf8(sjis)); }

std::string Sjis(const QString& text) { return Utf8ToSjis(text.toStdString()); }

MessageBoxFn DefaultMessageBox(QWidget* parent) {
  return [parent](QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, QStringLiteral("Tamso"), text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);  // texts may carry paths and group names
    box.exec();
  };
}

ConfirmFn DefaultConfirmBox(QWidget* parent) {
  return [parent](const QString& text) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Tamso"), text,
                    QMessageBox::Ok | QMessageBox::Cancel, parent);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Ok;
  };
}

bool InstallJapaneseQtTexts() {
  // The static pointer makes later calls return true without loading a second translator.
  static QTranslator* installed = nullptr;
  if (installed) return true;
  // Parented to the application object, which then owns it once installed.
  auto* t = new QTranslator(QCoreApplication::instance());
  if (!t->load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"),
               QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete t;
    return false;
  }
  QCoreApplication::installTranslator(t);
  installed = t;
  return true;
}

}  // namespace tamso
