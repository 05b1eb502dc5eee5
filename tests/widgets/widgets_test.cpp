// The widgets' behaviour the forms rely on, driven by keys (offscreen).
#include "widgets/combo_box.h"
#include "widgets/key_filter.h"
#include "widgets/mask_edit.h"
#include "widgets/spin_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using tv::widgets::ComboBox;
using tv::widgets::MaskEdit;
using tv::widgets::SpinEdit;

namespace {

void Type(QWidget* w, const QString& text) {
    for (const QChar c : text)
        QTest::keyClick(w, c.toLatin1());
}

} // namespace

class WidgetsTest : public QObject {
    Q_OBJECT
private slots:
    void spinEditReadsItsText_data() {
        QTest::addColumn<double>("min");
        QTest::addColumn<double>("max");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        QTest::newRow("in range") << 0.0 << 60.0 << "18" << 18.0;
        QTest::newRow("above the limit") << 0.0 << 60.0 << "99" << 60.0;
        QTest::newRow("below the limit") << 0.0 << 60.0 << "-5" << 0.0;
        QTest::newRow("not a number reads as the lower limit") << 0.0 << 60.0 << "abc" << 0.0;
        QTest::newRow("empty reads as the lower limit") << 1.0 << 4294967294.0 << "" << 1.0;
        QTest::newRow("fraction is not a whole number") << 1.0 << 4294967294.0 << "2.5" << 1.0;
        QTest::newRow("blanks around") << 0.0 << 60.0 << " 7 " << 7.0;
        QTest::newRow("largest ID") << 1.0 << 4294967294.0 << "4294967294" << 4294967294.0;
        QTest::newRow("past the largest ID") << 1.0 << 4294967294.0 << "9999999999" << 4294967294.0;
        QTest::newRow("no limits: negative") << 0.0 << 0.0 << "-1" << -1.0;
        QTest::newRow("no limits: large") << 0.0 << 0.0 << "300" << 300.0;
        QTest::newRow("no limits: not a number") << 0.0 << 0.0 << "x1" << 0.0;
    }
    void spinEditReadsItsText() {
        QFETCH(double, min);
        QFETCH(double, max);
        QFETCH(QString, text);
        QFETCH(double, value);
        SpinEdit spin;
        spin.SetLimits(min, max);
        spin.SetText(text);
        QCOMPARE(spin.Value(), value);
        QCOMPARE(spin.Text(), text); // reading never rewrites the text
    }

    void spinEditSetsAndStepsWithinItsLimits() {
        SpinEdit spin;
        QSignalSpy changed(&spin, &SpinEdit::Changed);
        spin.SetLimits(0, 60);
        spin.SetValue(61);
        QCOMPARE(spin.Text(), QStringLiteral("60"));
        spin.SetValue(2.6);
        QCOMPARE(spin.Text(), QStringLiteral("3"));
        QCOMPARE(changed.count(), 2);
        spin.SetValue(3); // same text: no change
        QCOMPARE(changed.count(), 2);

        spin.SetValue(59);
        QTest::keyClick(&spin, Qt::Key_Up);
        QTest::keyClick(&spin, Qt::Key_Up);
        QCOMPARE(spin.Text(), QStringLiteral("60"));
        spin.SetValue(1);
        QTest::keyClick(&spin, Qt::Key_Down);
        QTest::keyClick(&spin, Qt::Key_Down);
        QCOMPARE(spin.Text(), QStringLiteral("0"));

        SpinEdit unlimited;
        // Without a filter of its own the field still takes only a number's characters.
        unlimited.SetText(QString());
        Type(&unlimited, QStringLiteral("-a1 .2x"));
        QCOMPARE(unlimited.Text(), QStringLiteral("-12"));
        unlimited.SetValue(0);
        QTest::keyClick(&unlimited, Qt::Key_Down);
        QCOMPARE(unlimited.Text(), QStringLiteral("-1"));
        QCOMPARE(unlimited.Value(), -1.0);

        SpinEdit id;
        id.SetLimits(1, 4294967294.0);
        id.SetValue(4294967293.0);
        QTest::keyClick(&id, Qt::Key_Up);
        QTest::keyClick(&id, Qt::Key_Up);
        QCOMPARE(id.Text(), QStringLiteral("4294967294"));
    }

    void spinEditBringsTypedTextIntoRangeOnLeaving() {
        QWidget form;
        auto* layout = new QVBoxLayout(&form);
        auto* spin = new SpinEdit;
        auto* other = new QLineEdit;
        layout->addWidget(spin);
        layout->addWidget(other);
        spin->SetLimits(0, 60);
        spin->SetMaxLength(2);
        spin->SetKeyFilter(tv::widgets::DigitsOnly);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QApplication::setActiveWindow(&form);
        spin->setFocus();
        QSignalSpy changed(spin, &SpinEdit::Changed);
        spin->findChild<QLineEdit*>()->selectAll();
        Type(spin, QStringLiteral("997"));
        QCOMPARE(spin->Text(), QStringLiteral("99")); // two characters at most
        QCOMPARE(changed.count(), 2);                 // one per typed character
        other->setFocus();
        QTRY_COMPARE(spin->Text(), QStringLiteral("60"));

        // A text that is no number is left for the reader to take as the lower limit.
        spin->setFocus();
        spin->SetText(QString());
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        QCOMPARE(spin->Text(), QString());
        QCOMPARE(spin->Value(), 0.0);
    }

    void comboBoxKeepsTheTextAsTyped() {
        ComboBox box;
        QStringList ports;
        for (int i = 1; i <= 10; ++i)
            ports << QStringLiteral("COM%1").arg(i);
        box.SetItems(ports);
        box.SetText(QStringLiteral("COM1"));
        QCOMPARE(box.currentIndex(), 0);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));

        box.lineEdit()->selectAll();
        QTest::keyClicks(box.lineEdit(), QStringLiteral("/dev/pts/3"));
        QTest::keyClick(box.lineEdit(), Qt::Key_Return);
        QCOMPARE(box.Text(), QStringLiteral("/dev/pts/3"));
        QCOMPARE(box.count(), 10); // Enter adds nothing to the list

        // No completion rewrites a prefix of an item.
        box.lineEdit()->selectAll();
        QTest::keyClicks(box.lineEdit(), QStringLiteral("COM"));
        QCOMPARE(box.Text(), QStringLiteral("COM"));

        box.SetText(QStringLiteral("COM3"));
        QCOMPARE(box.currentIndex(), 2);
        box.SetItems(ports + QStringList{QStringLiteral("/dev/ttyUSB0")});
        QCOMPARE(box.Text(), QStringLiteral("COM3"));
        QCOMPARE(box.Items().last(), QStringLiteral("/dev/ttyUSB0"));
        box.setCurrentIndex(10);
        QCOMPARE(box.Text(), QStringLiteral("/dev/ttyUSB0"));
    }

    void maskLanguage_data() {
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("text");
        QTest::newRow("hex pairs") << ">aa\\ aa\\ >;0;_" << "1f2e" << "1F 2E " << "1F2E";
        QTest::newRow("partly filled") << ">aa\\ aa\\ >;0;_" << "1f" << "1F __ " << "1F";
        QTest::newRow("literals kept in the text") << "!99/99/0000;1;_" << "12345678" << "12/34/5678"
                                                   << "12/34/5678";
        QTest::newRow("letters refuse digits") << "LL-00;0; " << "1ab2x3" << "ab-23" << "ab23";
        QTest::newRow("case switches") << ">L<l<>l" << "xYz" << "Xyz" << "Xyz";
        QTest::newRow("escaped position character") << "\\A9;0;*" << "5" << "A5" << "5";
        QTest::newRow("digit or sign") << "#99;0;_" << "-42" << "-42" << "-42";
        QTest::newRow("no positions take no input") << ">>;0;_" << "12" << "" << "";
        QTest::newRow("typing past the end is ignored") << "aa;0;_" << "123" << "12" << "12";
    }
    void maskLanguage() {
        QFETCH(QString, mask);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(QString, text);
        MaskEdit edit;
        edit.SetEditMask(mask);
        edit.setCursorPosition(0);
        Type(&edit, typed);
        QCOMPARE(edit.EditText(), shown);
        QCOMPARE(edit.Text(), text);
    }

    void maskEditEditing() {
        MaskEdit edit;
        QSignalSpy changed(&edit, &MaskEdit::Changed);
        edit.SetEditMask(QStringLiteral(">aa\\ aa\\ aa\\ >;0;_"));
        edit.SetText(QStringLiteral("AB  CD"));
        QCOMPARE(edit.EditText(), QStringLiteral("AB __ CD ")); // a blank leaves its position empty
        QCOMPARE(edit.Text(), QStringLiteral("AB  CD"));        // an inner empty position reads as a blank
        QVERIFY(changed.count() >= 1);

        // Typing over a selection empties it first.
        edit.setSelection(0, 5);
        Type(&edit, QStringLiteral("9"));
        QCOMPARE(edit.EditText(), QStringLiteral("9_ __ CD "));
        QCOMPARE(edit.cursorPosition(), 1);
        // Backspace at the start, Delete at the end: nothing to empty.
        edit.setCursorPosition(0);
        QTest::keyClick(&edit, Qt::Key_Backspace);
        edit.setCursorPosition(9);
        QTest::keyClick(&edit, Qt::Key_Delete);
        QCOMPARE(edit.EditText(), QStringLiteral("9_ __ CD "));
        // Undo and other chords do not edit behind the mask.
        QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier);
        QTest::keyClick(&edit, Qt::Key_K, Qt::ControlModifier);
        QCOMPARE(edit.EditText(), QStringLiteral("9_ __ CD "));
        // Paste types character by character; what a position refuses is skipped.
        edit.setCursorPosition(3);
        edit.PasteText(QStringLiteral("1 2-e"));
        QCOMPARE(edit.EditText(), QStringLiteral("9_ 12 ED "));
        QApplication::clipboard()->setText(QStringLiteral("77"));
        edit.setCursorPosition(0);
        QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit.EditText(), QStringLiteral("77 12 ED "));
        edit.setSelection(3, 2);
        QTest::keyClick(&edit, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("12"));
        QCOMPARE(edit.Text(), QStringLiteral("77  ED"));

        // A new mask keeps the entered characters, in order, as far as they fit.
        edit.SetEditMask(QStringLiteral(">aa\\ >;0;_"));
        QCOMPARE(edit.EditText(), QStringLiteral("77 "));
        edit.SetEditMask(QStringLiteral(">aa\\ aa\\ >;0;_"));
        QCOMPARE(edit.EditText(), QStringLiteral("77 __ "));
        // No mask: a plain edit with the characters kept.
        edit.SetEditMask(QString());
        QCOMPARE(edit.EditText(), QStringLiteral("77"));
        edit.end(false);
        Type(&edit, QStringLiteral("x y"));
        QCOMPARE(edit.Text(), QStringLiteral("77x y"));
    }

    // The serial-number field's filter: digits and Backspace only.
    void keyFilterOnAPlainEdit() {
        QLineEdit edit;
        tv::widgets::InstallKeyFilter(&edit, tv::widgets::DigitsAndBackspace);
        QApplication::clipboard()->setText(QStringLiteral("999"));
        Type(&edit, QStringLiteral("1a 2"));
        QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(&edit, Qt::Key_A, Qt::ControlModifier);
        Type(&edit, QStringLiteral("3"));
        QCOMPARE(edit.text(), QStringLiteral("123"));
        QTest::keyClick(&edit, Qt::Key_Backspace);
        QCOMPARE(edit.text(), QStringLiteral("12"));
        QTest::keyClick(&edit, Qt::Key_Home);
        QTest::keyClick(&edit, Qt::Key_Delete);
        QCOMPARE(edit.text(), QStringLiteral("2"));

        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            QString typed;
        } cases[] = {
            {Qt::Key_Backspace, Qt::NoModifier, QString(QChar(8))},
            {Qt::Key_V, Qt::ControlModifier, QString(QChar(0x16))},
            {Qt::Key_Return, Qt::NoModifier, QString()},
            {Qt::Key_Escape, Qt::NoModifier, QString()},
            {Qt::Key_Delete, Qt::NoModifier, QString()},
            {Qt::Key_Left, Qt::NoModifier, QString()},
        };
        for (const auto& c : cases) {
            QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.key == Qt::Key_Delete ? QStringLiteral("\x7f") : QString());
            QCOMPARE(tv::widgets::TypedText(event), c.typed);
        }
    }
};

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
