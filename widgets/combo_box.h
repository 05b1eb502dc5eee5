#pragma once
// An editable drop-down combo box: a text field with a list to pick from. The text is whatever the
// user typed or picked, kept exactly as typed: Enter adds nothing to the list and no completion
// rewrites the text (a device path such as "/dev/pts/3" must survive as typed). GUI thread only.

#include <QComboBox>
#include <QList>
#include <QStringList>
#include <QStyledItemDelegate>

#include <functional>

namespace tv::widgets {

// One entry of the list: the text it puts into the field, and what it is, shown beside the text
// in the open list only (and as its tool tip).
struct ComboItem {
    QString Text;
    QString Description;
};

// Draws an entry of the open list as its text followed by its description; the entry's text stays
// what picking it puts into the field.
class ComboItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString ShownText(const QModelIndex& index) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

class ComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr);

    QString Text() const { return currentText(); }
    void SetText(const QString& text);

    // Replaces the list; the text stays as it is.
    void SetItems(const QStringList& items);
    void SetItems(const QList<ComboItem>& items);
    QStringList Items() const;
    QString ItemDescription(int index) const;

    // The list is read from source each time it opens (and once now), so that it shows what is
    // there at that moment. An empty source keeps the list as set.
    void SetItemsSource(std::function<QList<ComboItem>()> source);

    void showPopup() override;

private:
    std::function<QList<ComboItem>()> source_;
};

} // namespace tv::widgets
