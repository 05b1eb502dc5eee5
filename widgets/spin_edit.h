#pragma once
// A spin edit: a text field for a whole number with up/down buttons, a floating-point value and
// optional limits. The text is what the user typed; the value is read from it when asked:
//   - a text that is not a whole number reads as MinValue;
//   - with limits (MinValue != MaxValue) the value read is brought into them, the buttons and the
//     arrow keys stay within them, and a typed number outside them is brought into them when the
//     field loses the focus;
//   - without limits (MinValue == MaxValue == 0) any whole number goes, down into negatives.
// Values cover whole numbers up to 2^53, so unsigned 32-bit IDs fit; callers round where they read.
// GUI thread only.

#include "widgets/key_filter.h"

#include <QAbstractSpinBox>

#include <optional>

namespace tv::widgets {

class SpinEdit : public QAbstractSpinBox {
    Q_OBJECT
public:
    explicit SpinEdit(QWidget* parent = nullptr);

    double Value() const;
    // Shows value, brought into the limits and rounded to a whole number. Emits Changed when the
    // text changes.
    void SetValue(double value);

    double MinValue() const { return min_; }
    double MaxValue() const { return max_; }
    // min == max (0 and 0 by default): no limits. Does not change the text.
    void SetLimits(double min, double max);
    bool HasLimits() const { return min_ != max_; }

    double Increment() const { return increment_; }
    void SetIncrement(double increment) { increment_ = increment; }

    // At most this many characters can be typed (0: no limit).
    void SetMaxLength(int length);

    QString Text() const;
    void SetText(const QString& text);

    // Typed characters the filter refuses are discarded before the field sees them. Whatever the
    // filter, the field itself takes only digits, "+", "-" and control characters (Backspace,
    // the clipboard chords); letters and other printable characters never reach its text by typing.
    void SetKeyFilter(KeyFilter filter) { filter_ = std::move(filter); }

    void stepBy(int steps) override;

Q_SIGNALS:
    // Every change of the text: typed, stepped or set by the program.
    void Changed();

protected:
    StepEnabled stepEnabled() const override;
    QValidator::State validate(QString& input, int& pos) const override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // The text as a whole number, or nothing.
    std::optional<double> Number() const;
    double Bounded(double value) const;

    double min_ = 0;
    double max_ = 0;
    double increment_ = 1;
    KeyFilter filter_;
};

} // namespace tv::widgets
