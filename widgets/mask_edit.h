#pragma once
// A masked edit: a text field whose characters are fixed positions laid out by an edit mask.
//
// Mask language: "<body>;<save literals>;<blank>". In the body,
//   L / l   a letter, required / optional       0 / 9   a digit, required / optional
//   A / a   a letter or digit, req. / optional  #       a digit or sign, optional
//   C / c   any character, req. / optional      \x      the character x as a literal
//   >       what follows goes to upper case     <       what follows goes to lower case
//   <>      no case change from here            !       accepted and ignored
// and any other character stands for itself as a literal. The second field is "0" when the text
// read back leaves out the literals ("1", the default, keeps them); the third is the character that
// shows an empty position ("_" by default). An empty mask makes a plain edit.
// Required positions are not enforced: a position may stay empty.
//
// Editing: typing overwrites the position at the cursor (the cursor skips literals); a character
// the position does not take is ignored; Backspace empties the position before the cursor, Delete
// the one at it, either empties a selection. Paste types the clipboard's characters one by one.
// GUI thread only.

#include "widgets/key_filter.h"

#include <QLineEdit>
#include <QVector>

namespace tv::widgets {

class MaskEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit MaskEdit(QWidget* parent = nullptr);

    QString EditMask() const { return mask_; }
    // Takes a new mask; the characters already entered are kept, in order, as far as they fit into
    // the new positions (a position that does not take one is left empty), the rest are lost.
    void SetEditMask(const QString& mask);

    // The text the program reads back. Without literals: one character per position up to the last
    // filled one, an empty position inside as a blank. With literals: every position and literal,
    // empty positions as blanks.
    QString Text() const;
    // Fills the positions from text in order (with literals: one character per position and
    // literal); a blank, or a character the position does not take, leaves it empty.
    void SetText(const QString& text);
    // What the field shows: literals and the blank character included.
    QString EditText() const { return QLineEdit::text(); }

    int PositionCount() const;

    // Typed characters the filter refuses are discarded; Backspace and Delete are editing keys of
    // the field and are not shown to the filter.
    void SetKeyFilter(KeyFilter filter) { filter_ = std::move(filter); }

    // Edit operations through the mask (also behind the context menu).
    void PasteText(const QString& text);
    void CutSelection();
    void ClearSelection();

Q_SIGNALS:
    // Every change of the text: typed, pasted or set by the program.
    void Changed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    enum class Kind { literal, letter, alnum, any, digit, digitOrSign };
    enum class Case { none, upper, lower };
    struct Slot {
        Kind kind = Kind::literal;
        Case letterCase = Case::none;
        QChar literal;
        QChar value; // null: empty position
    };

    bool Masked() const { return !mask_.isEmpty(); }
    static bool Takes(const Slot& slot, QChar& c);
    int NextPosition(int from) const; // first position slot at or after from, or -1
    int PreviousPosition(int before) const;
    void TypeCharacter(QChar c);
    void EmptySlots(int from, int to);
    void Render(int cursor);

    QString mask_;
    QVector<Slot> slots_;
    bool saveLiterals_ = true;
    QChar blank_ = u'_';
    bool rendering_ = false;
    KeyFilter filter_;
};

} // namespace tv::widgets
