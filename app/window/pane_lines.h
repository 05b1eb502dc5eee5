#pragma once
// The text pane's lines, held back until the window paints. At the line's full rate hundreds of
// lines arrive between two paints, and appending each on its own lays the pane out, moves its
// scroll bars and scrolls its image every time, for pixels nobody sees. Held lines go into the
// document in one edit just before the paint that shows them (the window calls Flush there), in
// their order, so each paint shows what line-by-line appends would have shown.
//
// Counting and reading through this class see the held lines as if they were in the pane already.
// Clearing takes effect at once (it also drops the held lines). User input on the pane (keys,
// clicks, wheel, context menu) first brings the held lines in, so a selection or a copy sees what a
// line-by-line pane would hold. While the pane is hidden no paint would come, so lines go in at once.
//
// GUI thread only. The pane outlives this object.

#include <QObject>
#include <QString>
#include <QStringList>

class QPlainTextEdit;

namespace tv::app {

class PaneLines : public QObject {
public:
    explicit PaneLines(QPlainTextEdit* pane);

    // Appends one line (as QPlainTextEdit::appendPlainText would), held until the next Flush
    // while the pane is shown.
    void Append(const QString& line);
    // Removes every line, held ones included, at once.
    void Clear();
    // Lines in the pane, held ones included; an empty pane has none.
    int LineCount() const;
    // The pane's text, held lines included, as QPlainTextEdit::toPlainText would give it.
    QString Text() const;
    // Lines held back now, oldest first.
    const QStringList& Held() const { return held_; }
    int HeldCount() const { return static_cast<int>(held_.size()); }
    // Lines cleared while held: no paint ever showed them (as before, when they went into the
    // pane and the same clearing removed them before a paint).
    long long ClearedUnshown() const { return clearedUnshown_; }

    // Puts the held lines into the document in one edit. The window calls it just before it paints.
    void Flush();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool PaneEmpty() const;

    QPlainTextEdit* pane_;
    QStringList held_;
    long long clearedUnshown_ = 0;
};

} // namespace tv::app
