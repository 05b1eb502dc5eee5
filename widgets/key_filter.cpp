/*
 * Turns a key press into the characters it types and lets a KeyFilter veto the whole press.
 * KeyPasses runs each typed character through the filter. KeyFilterObject applies that check as an
 * event filter on a widget and consumes a refused key press before the widget sees it. A second,
 * file-local event filter makes plain Return and Enter click the focused button.
 */
#include "widgets/key_filter.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QWidget>

namespace tv::widgets {

QString TypedText(const QKeyEvent& event) {
    const int key = event.key();
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // These keys type nothing, so KeyPasses lets them through under any filter and they still
        // reach the dialog.
        return {};
    case Qt::Key_Backspace:
        // Backspace is reported as a character so that a filter can decide on it: DigitsOnly
        // refuses it and DigitsAndBackspace accepts it.
        return QString(QChar(0x08));
    default:
        break;
    }
    // Platforms differ in the text they give a Ctrl chord; the control character is what counts.
    if ((event.modifiers() & Qt::ControlModifier) && !(event.modifiers() & Qt::AltModifier) && key >= Qt::Key_A &&
        key <= Qt::Key_Z)
        return QString(QChar(static_cast<char16_t>(key - Qt::Key_A + 1)));
    // Delete gives U+007F as text on some platforms; it is an editing key, not a character.
    if (key == Qt::Key_Delete)
        return {};
    // Keys without text, such as arrows, give an empty string, which passes any filter.
    return event.text();
}

bool KeyPasses(const QKeyEvent& event, const KeyFilter& filter) {
    if (!filter)
        return true;
    const QString typed = TypedText(event);
    // Every character must pass. Example: Ctrl+V types U+0016, which DigitsOnly refuses, so
    // pasting with Ctrl+V is blocked in a field that takes digits only.
    for (const QChar c : typed)
        if (!filter(c))
            return false;
    return true;
}

bool DigitsOnly(QChar c) { return c >= u'0' && c <= u'9'; }

// U+0008 is Backspace as TypedText reports it.
bool DigitsAndBackspace(QChar c) { return DigitsOnly(c) || c.unicode() == 0x08; }

bool HexDigits(QChar c) { return DigitsOnly(c) || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }

KeyFilterObject::KeyFilterObject(KeyFilter filter, QObject* parent) : QObject(parent), filter_(std::move(filter)) {}

bool KeyFilterObject::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses are checked; returning true consumes the event, while any other event and
    // any key that passes goes on to the base class.
    if (event->type() == QEvent::KeyPress && filter_) {
        if (!KeyPasses(*static_cast<QKeyEvent*>(event), filter_))
            return true;
    }
    return QObject::eventFilter(watched, event);
}

void InstallKeyFilter(QWidget* widget, KeyFilter filter) {
    // Each call installs one more filter object, and a key press reaches the widget only if every
    // one of them lets it pass; the object is deleted along with the widget.
    widget->installEventFilter(new KeyFilterObject(std::move(filter), widget));
}

namespace {

class EnterClickObject : public QObject {
public:
    explicit EnterClickObject(QAbstractButton* button) : QObject(button), button_(button) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto& key = static_cast<const QKeyEvent&>(*event);
        // The keypad modifier is allowed because keypad Enter carries it; a chord with any other
        // modifier is not handled here.
        if ((key.key() != Qt::Key_Return && key.key() != Qt::Key_Enter) ||
            (key.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        // A held key clicks once.
        if (!key.isAutoRepeat() && button_->isEnabled())
            button_->click();
        // The key is consumed even for an auto-repeat or a disabled button, so the button itself
        // never gets Return or Enter.
        return true;
    }

private:
    QAbstractButton* button_;
};

} // namespace

void EnterClicksButton(QAbstractButton* button) {
    button->installEventFilter(new EnterClickObject(button));
}

} // namespace tv::widgets
