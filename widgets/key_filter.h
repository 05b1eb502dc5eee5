#pragma once
// Key filters: a field may refuse characters as they are typed, the way the forms guard their
// input fields (digits only, hex digits only) instead of showing validation messages.
// GUI thread only.

#include <QChar>
#include <QObject>

#include <QString>

#include <functional>

class QAbstractButton;
class QKeyEvent;
class QWidget;

namespace tv::widgets {

// True: the typed character passes; false: it is discarded.
using KeyFilter = std::function<bool(QChar)>;

// The characters a key press types, as the form's key handlers see them: the key's text, Backspace
// as U+0008, Ctrl with a letter as the control character (Ctrl+V is U+0016). Return, Enter, Escape
// and Tab belong to the dialog (default and cancel buttons, focus) and type nothing; neither do
// keys without text (arrows, Delete, Home, ...), which stay editing keys. Usually one character;
// a composed key may give more.
QString TypedText(const QKeyEvent& event);

// True when filter lets every character the key press types pass (or it types none).
bool KeyPasses(const QKeyEvent& event, const KeyFilter& filter);

// Ready-made filters.
bool DigitsOnly(QChar c);              // "0" to "9"; Backspace is refused too
bool DigitsAndBackspace(QChar c);      // "0" to "9" and Backspace
bool HexDigits(QChar c);               // "0" to "9", "A" to "F", "a" to "f"

// Installs filter on any widget that takes typed text (a QLineEdit, for one): key presses whose
// typed character the filter refuses never reach the widget. The filter object is a child of
// widget. Our own SpinEdit and MaskEdit have SetKeyFilter instead.
void InstallKeyFilter(QWidget* widget, KeyFilter filter);

// Enter and Return on the focused button click it, as Space does, the way buttons answer the
// keyboard on the desktop the forms come from (Qt leaves Enter to the default button in dialogs
// and ignores it on buttons elsewhere). The filter object is a child of button.
void EnterClicksButton(QAbstractButton* button);

// The event filter behind InstallKeyFilter.
class KeyFilterObject : public QObject {
    Q_OBJECT
public:
    KeyFilterObject(KeyFilter filter, QObject* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KeyFilter filter_;
};

} // namespace tv::widgets
