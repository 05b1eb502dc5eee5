#include "widgets/combo_box.h"

#include <QLineEdit>

namespace tv::widgets {

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
}

void ComboBox::SetText(const QString& text) {
    // An item with this exact text becomes the current item, so the list opens on it.
    const int index = findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        setCurrentIndex(index);
    setEditText(text);
}

void ComboBox::SetItems(const QStringList& items) {
    const QString text = Text();
    clear();
    addItems(items);
    SetText(text);
}

QStringList ComboBox::Items() const {
    QStringList items;
    for (int i = 0; i < count(); ++i)
        items << itemText(i);
    return items;
}

} // namespace tv::widgets
