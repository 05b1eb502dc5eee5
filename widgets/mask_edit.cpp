/*
 * A line edit driven by an edit mask. SetEditMask parses the mask into slots, each either a fixed
 * literal or a position that takes one character of some kind and letter case, and it carries the
 * entered characters over into the new slots. Each masked edit first changes slot values and then
 * calls Render, which rebuilds the shown text from the slots (blank_ stands for empty positions)
 * and places the cursor. Key presses, input method commits, paste, cut and the context menu all
 * work through TypeCharacter, EmptySlots and Render rather than editing the text directly.
 * rendering_ is set around Render's own text changes so that Changed is emitted exactly once.
 */
#include "widgets/mask_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>

namespace tv::widgets {

MaskEdit::MaskEdit(QWidget* parent) : QLineEdit(parent) {
    // Drag and drop would edit behind the mask's back.
    setDragEnabled(false);
    setAcceptDrops(false);
    // In plain mode Changed comes from here. While rendering_ is set, the text change comes from
    // Render or SetEditMask, and those emit Changed themselves.
    connect(this, &QLineEdit::textChanged, this, [this] {
        if (!rendering_)
            emit Changed();
    });
    // Any edit the line edit makes on its own (a middle-click paste, say) is undone: only the
    // mask's own operations change a masked text.
    connect(this, &QLineEdit::textEdited, this, [this] {
        // Render(cursorPosition()) writes the text from the slots back over whatever the line edit
        // changed, leaving the cursor where it was.
        if (Masked())
            Render(cursorPosition());
    });
}

// c is changed in place to the slot's letter case before the kind test. Example: after ">", an "L"
// slot turns 'b' into 'B' and takes it. Literal slots take nothing.
bool MaskEdit::Takes(const Slot& slot, QChar& c) {
    if (slot.letterCase == Case::upper)
        c = c.toUpper();
    else if (slot.letterCase == Case::lower)
        c = c.toLower();
    switch (slot.kind) {
    case Kind::letter:
        return c.isLetter();
    case Kind::alnum:
        return c.isLetterOrNumber();
    case Kind::any:
        // A space is not taken as a value, since Text() writes empty positions as spaces and
        // SetText reads a space back as empty.
        return c.isPrint() && c != u' ';
    case Kind::digit:
        return c >= u'0' && c <= u'9';
    case Kind::digitOrSign:
        return (c >= u'0' && c <= u'9') || c == u'+' || c == u'-';
    case Kind::literal:
        break;
    }
    return false;
}

int MaskEdit::PositionCount() const {
    int n = 0;
    for (const auto& slot : slots_)
        n += slot.kind != Kind::literal;
    return n;
}

void MaskEdit::SetEditMask(const QString& mask) {
    // The entered characters, positions only, empty ones included.
    QVector<QChar> entered;
    if (Masked()) {
        for (const auto& slot : slots_)
            if (slot.kind != Kind::literal)
                entered << slot.value;
    } else {
        for (const QChar c : QLineEdit::text())
            entered << c;
    }

    mask_ = mask;
    slots_.clear();
    // These defaults are reset on every call: literals are kept and '_' is the blank, unless the
    // mask's tail says otherwise.
    saveLiterals_ = true;
    blank_ = u'_';
    qsizetype i = 0;
    Case letterCase = Case::none;
    for (; i < mask.size(); ++i) {
        const QChar c = mask[i];
        // ';' ends the slots. Example: "!>LL-000;0;*" gives two upper-case letter positions, a '-'
        // literal and three digit positions, with saveLiterals_ false and blank_ '*'.
        if (c == u';')
            break;
        Slot slot;
        slot.letterCase = letterCase;
        switch (c.unicode()) {
        // '!' makes no slot.
        case u'!':
            continue;
        case u'>':
            // "><" or "<>" turns case conversion off; a lone '>' or '<' sets upper or lower case
            // for every slot after it until the next change.
            if (i + 1 < mask.size() && mask[i + 1] == u'<') {
                letterCase = Case::none;
                ++i;
            } else {
                letterCase = Case::upper;
            }
            continue;
        case u'<':
            if (i + 1 < mask.size() && mask[i + 1] == u'>') {
                letterCase = Case::none;
                ++i;
            } else {
                letterCase = Case::lower;
            }
            continue;
        case u'\\':
            // A backslash at the very end makes no slot. Otherwise the next character becomes a
            // literal, even if it is a mask character.
            if (++i == mask.size())
                continue;
            slot.literal = mask[i];
            break;
        case u'L':
        case u'l':
            slot.kind = Kind::letter;
            break;
        case u'A':
        case u'a':
            slot.kind = Kind::alnum;
            break;
        case u'C':
        case u'c':
            slot.kind = Kind::any;
            break;
        case u'0':
        case u'9':
            slot.kind = Kind::digit;
            break;
        case u'#':
            slot.kind = Kind::digitOrSign;
            break;
        default:
            slot.literal = c;
            break;
        }
        slots_ << slot;
    }
    // ";<save literals>;<blank>"
    if (i < mask.size() && i + 1 < mask.size())
        saveLiterals_ = mask[i + 1] != u'0';
    if (i + 3 < mask.size() && mask[i + 2] == u';')
        blank_ = mask[i + 3];

    // When the new mask leaves the edit unmasked, the entries with their empty ones dropped become
    // the plain text. rendering_ keeps the connection quiet, so Changed is emitted once here.
    if (!Masked()) {
        QString plain;
        for (const QChar c : entered)
            if (!c.isNull())
                plain += c;
        rendering_ = true;
        QLineEdit::setText(plain);
        rendering_ = false;
        emit Changed();
        return;
    }
    int next = 0;
    for (auto& slot : slots_) {
        if (slot.kind == Kind::literal)
            continue;
        // Entries go to positions in order and any extra entries are dropped; an entry that the
        // new position's kind refuses leaves that position empty.
        if (next < entered.size()) {
            QChar c = entered[next++];
            slot.value = !c.isNull() && Takes(slot, c) ? c : QChar();
        }
    }
    // The cursor goes to the first editable position, or to 0 when there is none.
    Render(NextPosition(0) < 0 ? 0 : NextPosition(0));
}

// Empty positions come out as spaces. With saveLiterals_ the literals are included and nothing is
// trimmed. Without it the literals are left out and trailing empty positions are cut off. Example
// for "LL-000" holding "AB" and "1": "AB-1  " with saveLiterals_, "AB1" without.
QString MaskEdit::Text() const {
    if (!Masked())
        return QLineEdit::text();
    QString text;
    qsizetype kept = 0;
    for (const auto& slot : slots_) {
        if (slot.kind == Kind::literal) {
            if (saveLiterals_)
                kept = (text += slot.literal).size();
            continue;
        }
        text += slot.value.isNull() ? QChar(u' ') : slot.value;
        if (!slot.value.isNull() || saveLiterals_)
            kept = text.size();
    }
    text.truncate(kept);
    return text;
}

void MaskEdit::SetText(const QString& text) {
    if (!Masked()) {
        QLineEdit::setText(text);
        return;
    }
    // Reads the layout Text() writes: one character per position and, with saveLiterals_, one per
    // literal that is skipped unread. A space, blank_ or a refused character leaves the position
    // empty.
    qsizetype next = 0;
    for (auto& slot : slots_) {
        if (slot.kind == Kind::literal) {
            if (saveLiterals_)
                ++next;
            continue;
        }
        QChar c = next < text.size() ? text[next] : QChar();
        ++next;
        slot.value = !c.isNull() && c != u' ' && c != blank_ && Takes(slot, c) ? c : QChar();
    }
    Render(0);
}

// Slot indexes equal character indexes in the shown text, because every slot renders as exactly
// one character; this is what lets cursor and selection positions index slots_ directly.
int MaskEdit::NextPosition(int from) const {
    for (int i = std::max(from, 0); i < slots_.size(); ++i)
        if (slots_[i].kind != Kind::literal)
            return i;
    return -1;
}

int MaskEdit::PreviousPosition(int before) const {
    for (int i = std::min<int>(before, static_cast<int>(slots_.size())) - 1; i >= 0; --i)
        if (slots_[i].kind != Kind::literal)
            return i;
    return -1;
}

void MaskEdit::Render(int cursor) {
    QString shown;
    for (const auto& slot : slots_)
        shown += slot.kind == Kind::literal ? slot.literal : (slot.value.isNull() ? blank_ : slot.value);
    // When the text is unchanged (for example a refused character that only moves the cursor), no
    // text is set and Changed is not emitted.
    const bool changed = shown != QLineEdit::text();
    rendering_ = true;
    if (changed)
        QLineEdit::setText(shown);
    setCursorPosition(cursor);
    rendering_ = false;
    if (changed)
        emit Changed();
}

void MaskEdit::EmptySlots(int from, int to) {
    // The range is clamped to the slots; literal slots are cleared along with positions but are
    // rendered from their literal, so they do not change.
    for (int i = std::max(from, 0); i < std::min<int>(to, static_cast<int>(slots_.size())); ++i)
        slots_[i].value = QChar();
}

void MaskEdit::ClearSelection() {
    if (!hasSelectedText())
        return;
    const int start = selectionStart();
    EmptySlots(start, start + static_cast<int>(selectedText().size()));
    Render(start);
}

void MaskEdit::CutSelection() {
    if (!hasSelectedText())
        return;
    // The copy is taken before the selection is emptied, so the clipboard gets the shown text,
    // literals and blanks included.
    copy();
    ClearSelection();
}

void MaskEdit::TypeCharacter(QChar c) {
    int cursor = cursorPosition();
    if (hasSelectedText()) {
        cursor = selectionStart();
        // Typing over a selection empties it and types at its start.
        EmptySlots(cursor, cursor + static_cast<int>(selectedText().size()));
    }
    const int at = NextPosition(cursor);
    // With no position at or after the cursor, or a refused character, the slots stay as they are
    // and only the cursor is placed.
    if (at < 0 || !Takes(slots_[at], c)) {
        Render(cursor);
        return;
    }
    slots_[at].value = c;
    const int next = NextPosition(at + 1);
    // After the last position the cursor goes to the end of the text.
    Render(next < 0 ? static_cast<int>(slots_.size()) : next);
}

void MaskEdit::PasteText(const QString& text) {
    if (!Masked()) {
        insert(text);
        return;
    }
    if (isReadOnly())
        return;
    // Non-printable characters are skipped. A character that is refused leaves the cursor where it
    // is, so a literal in the pasted text is passed over. Example: "AB-123" pasted into "LL-000"
    // fills AB123.
    for (const QChar c : text)
        if (c.isPrint())
            TypeCharacter(c);
}

void MaskEdit::keyPressEvent(QKeyEvent* event) {
    if (!Masked()) {
        if (!KeyPasses(*event, filter_)) {
            event->accept();
            return;
        }
        QLineEdit::keyPressEvent(event);
        return;
    }
    const int key = event->key();
    // Backspace and Delete skip the filter in masked mode because they empty positions. In plain
    // mode Backspace does go through the filter, so DigitsOnly blocks it there.
    const bool editingKey = key == Qt::Key_Backspace || key == Qt::Key_Delete;
    if (!editingKey && !KeyPasses(*event, filter_)) {
        event->accept();
        return;
    }
    // Every key is accepted from here on, unless the base handler called below ignores it again.
    event->accept();
    if (isReadOnly() && (editingKey || event->matches(QKeySequence::Paste) || event->matches(QKeySequence::Cut))) {
        return;
    }
    if (editingKey) {
        if (hasSelectedText()) {
            ClearSelection();
        } else if (key == Qt::Key_Backspace) {
            // Example: in "LL-000" with the cursor at 3, Backspace empties slot 1, passing over
            // the '-' literal, and moves the cursor there. Delete empties the position at or after
            // the cursor and keeps the cursor where it is.
            const int at = PreviousPosition(cursorPosition());
            if (at >= 0) {
                slots_[at].value = QChar();
                Render(at);
            }
        } else {
            const int at = NextPosition(cursorPosition());
            if (at >= 0) {
                slots_[at].value = QChar();
                Render(cursorPosition());
            }
        }
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        PasteText(QApplication::clipboard()->text());
        return;
    }
    if (event->matches(QKeySequence::Cut)) {
        CutSelection();
        return;
    }
    // Copy and Select All change no text, so the base handler does them.
    if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::SelectAll)) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Moving, selecting, and the dialog's keys: the line edit's own handling changes no text.
        QLineEdit::keyPressEvent(event);
        return;
    default:
        break;
    }
    if (isReadOnly())
        return;
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return; // other chords would edit the text behind the mask's back
    // The filter has already passed these characters through KeyPasses above.
    for (const QChar c : event->text())
        if (c.isPrint())
            TypeCharacter(c);
}

void MaskEdit::inputMethodEvent(QInputMethodEvent* event) {
    if (!Masked()) {
        QLineEdit::inputMethodEvent(event);
        return;
    }
    if (isReadOnly())
        return;
    // Only committed text is typed. The filter is applied to each character here, since no key
    // event went through KeyPasses.
    for (const QChar c : event->commitString())
        if (!filter_ || filter_(c))
            TypeCharacter(c);
    event->accept();
}

void MaskEdit::contextMenuEvent(QContextMenuEvent* event) {
    if (!Masked()) {
        QLineEdit::contextMenuEvent(event);
        return;
    }
    // This menu replaces the line edit's standard one, whose actions would edit the text directly;
    // Cut, Paste and Delete go through the mask's own operations.
    QMenu menu(this);
    const bool writable = !isReadOnly();
    menu.addAction(tr("Cu&t"), this, &MaskEdit::CutSelection)->setEnabled(writable && hasSelectedText());
    menu.addAction(tr("&Copy"), this, &QLineEdit::copy)->setEnabled(hasSelectedText());
    menu.addAction(tr("&Paste"), this, [this] { PasteText(QApplication::clipboard()->text()); })
        ->setEnabled(writable && !QApplication::clipboard()->text().isEmpty());
    menu.addAction(tr("Delete"), this, &MaskEdit::ClearSelection)->setEnabled(writable && hasSelectedText());
    menu.addSeparator();
    menu.addAction(tr("Select All"), this, &QLineEdit::selectAll)->setEnabled(!QLineEdit::text().isEmpty());
    menu.exec(event->globalPos());
}

} // namespace tv::widgets
