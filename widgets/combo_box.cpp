/*
 * Provides an editable combo box whose items may carry a description, kept under a private item
 * role. The delegate draws the description after the item's text in the open list, while the item
 * text itself stays what picking the item puts into the field. Both SetItems overloads read the
 * typed text, rebuild the list and restore the text through SetText. When a source function is
 * set, the list is rebuilt from it before every popup.
 */
#include "widgets/combo_box.h"

#include <QLineEdit>

namespace tv::widgets {

namespace {
// The first role past Qt::UserRole holds the description apart from the display text, so picking
// an item never brings the description into the field.
constexpr int kDescriptionRole = Qt::UserRole + 1;
} // namespace

QString ComboItemDelegate::ShownText(const QModelIndex& index) const {
    const QString text = index.data(Qt::DisplayRole).toString();
    const QString description = index.data(kDescriptionRole).toString();
    // Example: text "/dev/pts/3" with description "reader" is drawn as "/dev/pts/3    reader"; an
    // item with no description is drawn as its text alone.
    return description.isEmpty() ? text : text + QStringLiteral("    ") + description;
}

void ComboItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    option->text = ShownText(index);
}

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
    // The delegate's parent is the combo box, so it is deleted along with it.
    setItemDelegate(new ComboItemDelegate(this));
}

void ComboBox::SetText(const QString& text) {
    // An item with this exact text becomes the current item, so the list opens on it.
    const int index = findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        setCurrentIndex(index);
    // The edit text is set last because changing the current index replaces it with that item's
    // text; this way the text stays exactly as given, whether or not an item matched.
    setEditText(text);
}

void ComboBox::SetItems(const QStringList& items) {
    const QString text = Text();
    // clear() also empties the edit text, which is why Text() is read first and restored
    // afterwards.
    clear();
    addItems(items);
    SetText(text);
}

void ComboBox::SetItems(const QList<ComboItem>& items) {
    const QString text = Text();
    clear();
    for (const ComboItem& item : items) {
        addItem(item.Text);
        if (!item.Description.isEmpty()) {
            setItemData(count() - 1, item.Description, kDescriptionRole);
            setItemData(count() - 1, item.Description, Qt::ToolTipRole);
        }
    }
    SetText(text);
}

QString ComboBox::ItemDescription(int index) const { return itemData(index, kDescriptionRole).toString(); }

void ComboBox::SetItemsSource(std::function<QList<ComboItem>()> source) {
    source_ = std::move(source);
    if (source_)
        SetItems(source_());
}

void ComboBox::showPopup() {
    // The list is rebuilt before the base class opens it, so the popup shows the source's items as
    // they are now; SetItems keeps the typed text.
    if (source_)
        SetItems(source_());
    QComboBox::showPopup();
}

QStringList ComboBox::Items() const {
    QStringList items;
    for (int i = 0; i < count(); ++i)
        items << itemText(i);
    return items;
}

} // namespace tv::widgets
