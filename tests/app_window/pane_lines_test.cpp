// The text pane's held lines: two windows side by side get the same lines, one appended line by
// line to its pane as they come, the other through the window's held-line path. After every paint
// both panes hold the same text and look the same pixel for pixel (scroll bars included); between
// paints, counting and reading through the held-line path already see every line.

#include "app/program/application.h"
#include "app/window/main_window.h"
#include "app/window/pane_lines.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace tv::app;

namespace {

// One step fed to both panes between two paints.
struct Step {
    const char* name;
    std::function<void(const std::function<void(const QString&)>& append, const std::function<void()>& clear)> feed;
};

// What the window last painted of its pane: the pane's part of the window's backing store, so a
// part the paint left out would show its old pixels here.
QImage OnScreen(TForm1& form)
{
    const QPoint at = form.Memo1->mapTo(&form, QPoint(0, 0));
    return form.screen()
        ->grabWindow(form.winId(), at.x(), at.y(), form.Memo1->width(), form.Memo1->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

QString Numbered(int i)
{
    return QString("Сработала метка ID %1 (%2)").arg(i).arg(i, 8, 16, QChar('0')).toUpper();
}

auto Lines(int first, int count)
{
    return [first, count](const auto& append, const auto&) {
        for (int i = first; i < first + count; ++i)
            append(Numbered(i));
    };
}
} // namespace

class PaneLinesTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::unique_ptr<TForm1> lineByLine_;
    std::unique_ptr<TForm1> held_;

    std::unique_ptr<TForm1> NewWindow(const char* ini)
    {
        MainWindowOptions options;
        options.CodegramIniPath = dir_.filePath(ini).toStdString();
        auto form = std::make_unique<TForm1>(options);
        form->show();
        // No text cursor in either grab.
        form->ButtonOP->setFocus();
        return form;
    }

    // Waits for the paint that brings the held lines in, then compares the two panes.
    void CompareAfterPaint(const char* step)
    {
        QTRY_COMPARE_WITH_TIMEOUT(held_->MemoLines().HeldCount(), 0, 5000);
        // Both windows gather their paints to one per 100 ms: let each one's last paint come.
        QTest::qWait(150);
        QPlainTextEdit& a = *lineByLine_->Memo1;
        QPlainTextEdit& b = *held_->Memo1;
        QVERIFY2(a.toPlainText() == b.toPlainText(), step);
        QVERIFY2(a.document()->blockCount() == b.document()->blockCount(), step);
        for (auto bar : {&QPlainTextEdit::verticalScrollBar, &QPlainTextEdit::horizontalScrollBar}) {
            QVERIFY2((a.*bar)()->maximum() == (b.*bar)()->maximum(), step);
            QVERIFY2((a.*bar)()->value() == (b.*bar)()->value(), step);
        }
        QVERIFY2(a.grab().toImage() == b.grab().toImage(), step);
        const QImage shownA = OnScreen(*lineByLine_);
        QVERIFY2(!shownA.isNull() && shownA == OnScreen(*held_), step);
    }

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void init()
    {
        lineByLine_ = NewWindow("a.ini");
        held_ = NewWindow("b.ini");
        QVERIFY(QTest::qWaitForWindowExposed(lineByLine_.get()));
        QVERIFY(QTest::qWaitForWindowExposed(held_.get()));
        QCOMPARE(lineByLine_->Memo1->size(), held_->Memo1->size());
    }

    void cleanup()
    {
        lineByLine_.reset();
        held_.reset();
    }

    // Steps in order: each builds on the pane the earlier ones left.
    void samePaneAfterEveryPaint()
    {
        QPlainTextEdit& a = *lineByLine_->Memo1;
        PaneLines& b = held_->MemoLines();
        const auto toTop = [&] {
            a.verticalScrollBar()->setValue(0);
            held_->Memo1->verticalScrollBar()->setValue(0);
        };
        const Step steps[] = {
            {"one line into an empty pane", Lines(1, 1)},
            {"a few, still no scrolling", Lines(2, 5)},
            {"past the bottom: the view follows the end", Lines(7, 60)},
            {"one more at the end", Lines(67, 1)},
            {"a line wider than the pane",
             [](const auto& append, const auto&) { append(QString(300, QChar('W')) + "|"); }},
            {"scrolled up by the user: the view stays", [&](const auto& append, const auto&) {
                 toTop();
                 for (int i = 100; i < 140; ++i)
                     append(Numbered(i));
             }},
            {"back at the end: it follows again", [&](const auto& append, const auto&) {
                 a.verticalScrollBar()->setValue(a.verticalScrollBar()->maximum());
                 held_->Memo1->verticalScrollBar()->setValue(held_->Memo1->verticalScrollBar()->maximum());
                 for (int i = 140; i < 150; ++i)
                     append(Numbered(i));
             }},
            {"cleared between lines of one paint", [](const auto& append, const auto& clear) {
                 append("gone 1");
                 append("gone 2");
                 clear();
                 append("after the clearing");
                 append("    Время 14:05:09.5 Уровень -60 дБм");
             }},
            {"empty lines amid others", [](const auto& append, const auto&) {
                 append("");
                 append("x");
                 append("");
             }},
            {"cleared, then an empty line first", [](const auto& append, const auto& clear) {
                 clear();
                 append("");
                 append("");
                 append("first shown");
             }},
            {"cleared and left empty", [](const auto& append, const auto& clear) {
                 append("gone");
                 clear();
             }},
            {"hundreds of lines in one paint", Lines(1000, 600)},
        };
        for (const Step& step : steps) {
            step.feed([&](const QString& line) { a.appendPlainText(line); }, [&] { a.clear(); });
            step.feed([&](const QString& line) { b.Append(line); }, [&] { b.Clear(); });
            // Before the paint, reading through the held-line path sees every line.
            QVERIFY2(b.Text() == a.toPlainText(), step.name);
            QVERIFY2(b.LineCount() == (a.document()->isEmpty() ? 0 : a.document()->blockCount()), step.name);
            CompareAfterPaint(step.name);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // The window's own users of the pane: the tick's clearing past 250 lines counts held lines,
    // and "Очистить" drops them.
    void tickClearingAndClearButtonSeeHeldLines()
    {
        QPlainTextEdit& a = *lineByLine_->Memo1;
        PaneLines& b = held_->MemoLines();
        for (int i = 0; i < 251; ++i) {
            a.appendPlainText(Numbered(i));
            b.Append(Numbered(i));
        }
        QCOMPARE(b.LineCount(), 251);
        QVERIFY(b.HeldCount() > 0);
        lineByLine_->Timer1Timer();
        held_->Timer1Timer();
        QCOMPARE(b.LineCount(), 0);
        QCOMPARE(b.Text(), QString());
        a.appendPlainText("after the tick");
        b.Append("after the tick");
        CompareAfterPaint("tick at 251 lines");

        for (int i = 0; i < 249; ++i) {
            a.appendPlainText(Numbered(i));
            b.Append(Numbered(i));
        }
        lineByLine_->Timer1Timer();
        held_->Timer1Timer();
        QCOMPARE(b.LineCount(), 250); // 249 and the one before: not over the limit
        CompareAfterPaint("tick at 250 lines");

        b.Append("held");
        QTest::mouseClick(held_->Button1, Qt::LeftButton);
        QTest::mouseClick(lineByLine_->Button1, Qt::LeftButton);
        QCOMPARE(b.LineCount(), 0);
        CompareAfterPaint("Очистить");
    }

    // A selection and copy made before the paint takes the held lines too, as it would take
    // lines already in the pane.
    void selectAllAndCopyBeforeThePaint()
    {
        PaneLines& b = held_->MemoLines();
        b.Append("first");
        b.Append("second");
        QVERIFY(b.HeldCount() > 0);
        held_->Memo1->setFocus();
        QTest::keyClick(held_->Memo1, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(held_->Memo1, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(b.HeldCount(), 0);
        QCOMPARE(QApplication::clipboard()->text(), QString("first\nsecond"));
    }

    // A hidden pane gets no paint, so nothing is held.
    void hiddenPaneTakesLinesAtOnce()
    {
        held_->hide();
        held_->MemoLines().Append("at once");
        QCOMPARE(held_->MemoLines().HeldCount(), 0);
        QCOMPARE(held_->Memo1->toPlainText(), QString("at once"));
    }
};

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    PaneLinesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "pane_lines_test.moc"
