/*
 * SpinEdit keeps the user's text in the spin box's line edit and parses it only when asked. Number
 * reads an optional sign and decimal digits, Value falls back to min_ and clamps into the limits,
 * and SetValue writes back a rounded whole number. Key presses must pass both the caller's filter
 * and NumberCharacter. Stepping, button enabling and the focus-out correction all go through Value
 * or Number.
 */
#include "widgets/spin_edit.h"

#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>
#include <cmath>

namespace tv::widgets {

namespace {

// Whole numbers are exact in a double up to 2^53; longer texts are not numbers here.
constexpr double kLargest = 9007199254740992.0;

// Control characters (below 0x20) pass so Backspace and the clipboard chords still reach the
// field.
bool NumberCharacter(QChar c) { return (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c.unicode() < 0x20; }

// llround rounds half away from zero: 2.5 gives "3", -2.5 gives "-3".
QString WholeNumberText(double value) { return QString::number(static_cast<qint64>(std::llround(value))); }

} // namespace

SpinEdit::SpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    lineEdit()->setText(QStringLiteral("0"));
    connect(lineEdit(), &QLineEdit::textChanged, this, &SpinEdit::Changed);
}

std::optional<double> SpinEdit::Number() const {
    const QString text = lineEdit()->text().trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Empty text or a lone sign is not a number.
    if (i == text.size())
        return std::nullopt;
    double value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
        value = value * 10 + (text[i].unicode() - u'0');
        // Checked after each digit, so a 17-digit text such as "10000000000000000" fails before
        // the loop ends.
        if (value > kLargest)
            return std::nullopt;
    }
    return negative ? -value : value;
}

double SpinEdit::Bounded(double value) const { return HasLimits() ? std::clamp(value, min_, max_) : value; }

double SpinEdit::Value() const { return Bounded(Number().value_or(min_)); }

void SpinEdit::SetValue(double value) {
    // Clamping to ±2^53 keeps the qint64 conversion in range even when there are no limits.
    const QString text = WholeNumberText(std::clamp(Bounded(value), -kLargest, kLargest));
    if (text != lineEdit()->text())
        lineEdit()->setText(text);
}

void SpinEdit::SetLimits(double min, double max) {
    min_ = min;
    // An inverted pair such as (10, 3) becomes 10..10, which HasLimits reads as no limits.
    max_ = std::max(min, max);
}

// Zero or a negative length restores QLineEdit's default maximum of 32767.
void SpinEdit::SetMaxLength(int length) { lineEdit()->setMaxLength(length > 0 ? length : 32767); }

QString SpinEdit::Text() const { return lineEdit()->text(); }

void SpinEdit::SetText(const QString& text) { lineEdit()->setText(text); }

void SpinEdit::stepBy(int steps) {
    // With limits 0..10, value 9 and stepBy(3), the result 12 is clamped to 10 by SetValue.
    SetValue(Value() + steps * increment_);
    selectAll();
}

QAbstractSpinBox::StepEnabled SpinEdit::stepEnabled() const {
    if (isReadOnly())
        return StepNone;
    if (!HasLimits())
        return StepUpEnabled | StepDownEnabled;
    StepEnabled enabled = StepNone;
    const double value = Value();
    if (value < max_)
        enabled |= StepUpEnabled;
    if (value > min_)
        enabled |= StepDownEnabled;
    return enabled;
}

QValidator::State SpinEdit::validate(QString&, int&) const {
    // Any text may stand while typing; it is read (and corrected on leaving) by the rules above.
    return QValidator::Acceptable;
}

void SpinEdit::keyPressEvent(QKeyEvent* event) {
    // A refused key is accepted so that it goes no further.
    if (!KeyPasses(*event, filter_) || !KeyPasses(*event, NumberCharacter)) {
        event->accept();
        return;
    }
    QAbstractSpinBox::keyPressEvent(event);
}

void SpinEdit::focusOutEvent(QFocusEvent* event) {
    // Only an out-of-range number is rewritten, so limits 1..100 turn "250" into "100". Text that
    // is not a number stays as typed.
    if (const auto number = Number(); number && HasLimits() && Bounded(*number) != *number)
        SetValue(*number);
    QAbstractSpinBox::focusOutEvent(event);
}

} // namespace tv::widgets
