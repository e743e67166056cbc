#pragma once
// Small things every window needs: the Japanese UI fonts and a
// message box that tests can replace.
#include <QFont>
#include <QMessageBox>
#include <QString>
#include <functional>
#include <string>

namespace tamso {

// The designed font first, then the Japanese fonts a Debian desktop has.
QFont GothicFont(int pixel_size, bool bold = false);
QFont MinchoFont(int pixel_size, bool bold = false);

// Shift-JIS text to a QString, and back.
QString Qs(const std::string& sjis);
std::string Sjis(const QString& text);

// A path typed or chosen in a window that tamso.ini can hold: its Shift-JIS
// form names the same directory.
bool HasSjisForm(const QString& text);

// The freedesktop trash of the user, its data directory made first when it
// is missing (a fresh account has no ~/.local/share yet; without it the
// trash would land in the current directory). False when nothing moved.
bool MoveToTrash(const QString& path);

// Qt's own texts (OK and Cancel, the file dialog) in Japanese, as every
// text of Tamso is, whatever the desktop's language: Debian's
// qt6-translations-l10n. False when they are not installed.
bool InstallJapaneseQtTexts();

// Shows a modal box with one OK button. Windows keep one of these so that
// tests can record the texts instead.
using MessageBoxFn = std::function<void(QMessageBox::Icon icon, const QString& text)>;
MessageBoxFn DefaultMessageBox(QWidget* parent);

// A warning box with OK and Cancel; true when OK was chosen.
using ConfirmFn = std::function<bool(const QString& text)>;
ConfirmFn DefaultConfirmBox(QWidget* parent);

}  // namespace tamso
