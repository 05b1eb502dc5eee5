#include "app/window/pane_lines.h"

#include <QEvent>
#include <QPlainTextEdit>
#include <QScrollBar>

namespace tv::app {

PaneLines::PaneLines(QPlainTextEdit* pane) : QObject(pane), pane_(pane)
{
    for (QObject* part : {static_cast<QObject*>(pane_), static_cast<QObject*>(pane_->viewport()),
                          static_cast<QObject*>(pane_->verticalScrollBar()),
                          static_cast<QObject*>(pane_->horizontalScrollBar())})
        part->installEventFilter(this);
}

bool PaneLines::PaneEmpty() const { return pane_->document()->isEmpty(); }

void PaneLines::Append(const QString& line)
{
    // Only a pane that will be painted gets its lines at the paint.
    if (!pane_->isVisible() || !pane_->updatesEnabled()) {
        Flush();
        pane_->appendPlainText(line);
        return;
    }
    // An empty line appended to an empty pane leaves it empty; joined with later lines it would
    // become a line of its own.
    if (line.isEmpty() && held_.isEmpty() && PaneEmpty())
        return;
    // Asks for the paint that brings the lines in. One pixel is enough: the lines' own edit marks
    // what it changes, and the rest of the pane need not be drawn again.
    if (held_.isEmpty())
        pane_->viewport()->update(0, 0, 1, 1);
    held_.append(line);
}

void PaneLines::Clear()
{
    clearedUnshown_ += held_.size();
    held_.clear();
    pane_->clear();
}

int PaneLines::LineCount() const
{
    const int inPane = PaneEmpty() ? 0 : pane_->document()->blockCount();
    return inPane + HeldCount();
}

QString PaneLines::Text() const
{
    QString text = pane_->toPlainText();
    if (held_.isEmpty())
        return text;
    if (!PaneEmpty())
        text += u'\n';
    return text + held_.join(u'\n');
}

void PaneLines::Flush()
{
    if (held_.isEmpty())
        return;
    const QString text = held_.join(u'\n');
    held_.clear();
    // One append of the joined lines makes the same blocks as one append per line, and follows the
    // end only when the view was at the end, as each of those would have.
    pane_->appendPlainText(text);
}

bool PaneLines::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
        Flush();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tv::app
