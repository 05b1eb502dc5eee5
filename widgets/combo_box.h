#pragma once
// An editable drop-down combo box: a text field with a list to pick from. The text is whatever the
// user typed or picked, kept exactly as typed: Enter adds nothing to the list and no completion
// rewrites the text (a device path such as "/dev/pts/3" must survive as typed). GUI thread only.

#include <QComboBox>
#include <QStringList>

namespace tv::widgets {

class ComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr);

    QString Text() const { return currentText(); }
    void SetText(const QString& text);

    // Replaces the list; the text stays as it is.
    void SetItems(const QStringList& items);
    QStringList Items() const;
};

} // namespace tv::widgets
