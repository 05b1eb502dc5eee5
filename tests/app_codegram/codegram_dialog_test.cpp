// The codegram dialog driven through its controls (offscreen).
#include "app/codegram/codegram_dialog.h"
#include "app/codegram/codegram_storage.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>

using tv::app::TForm3;
using tv::link::CodegramTemplate;

namespace {

// Upper-case hex of the first Size bytes with no spaces, as the tests compare it; for example
// "0A1DBEEF" for Size 4.
std::string Hex(const CodegramTemplate& t) { return tv::app::CodegramText(t); }

// Sends each character as its Latin-1 key, so only text with a Latin-1 form can be typed this way.
void TypeInto(QWidget* w, const QString& text) {
    for (const QChar c : text)
        QTest::keyClick(w, c.toLatin1());
}

} // namespace

class CodegramDialogTest : public QObject {
    Q_OBJECT
private slots:
    // A dialog that is not prefilled shows length 18, ID position 11 and the default bytes. Text
    // has no spaces, while EditText shows the mask form with a space after every byte.
    void startsWithTheFormsContent() {
        CodegramTemplate t;
        TForm3 dialog(t);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Конфигурация"));
        QCOMPARE(dialog.SpinEdit2->Text(), QStringLiteral("18"));
        QCOMPARE(dialog.SpinEdit1->Text(), QStringLiteral("11"));
        QCOMPARE(dialog.MaskEdit5->Text(), QStringLiteral("136188FF0720FFFFFFFF0100000000000000"));
        QCOMPARE(dialog.MaskEdit5->EditText(), QStringLiteral("13 61 88 FF 07 20 FF FF FF FF 01 00 00 00 00 00 00 00 "));
        QCOMPARE(dialog.Button1->text(), QStringLiteral("Ok"));
        QCOMPARE(dialog.Button2->text(), QStringLiteral("Отменить"));
        QCOMPARE(dialog.Button3->text(), QStringLiteral("По умодчанию"));
        QVERIFY(dialog.Button1->isDefault());
        QVERIFY(dialog.findChild<QWidget*>(QStringLiteral("MaskEdit5")));
        QVERIFY(dialog.width() >= 393 && dialog.height() >= 120);
        QCOMPARE(tv::app::CodegramEditMask(2), QStringLiteral(">aa\\ aa\\ >;0;_"));
    }

    // Prefill loads Size and IDpos. Typing "0a1" at position 0 overwrites three hex positions in
    // upper case, so DE AD becomes 0A 1D. Ok writes back only Size bytes, and Data[4] stays 0x55.
    void prefillsFromTheTemplateAndOkAppliesIt() {
        CodegramTemplate t;
        t.Size = 4;
        t.IDpos = 1;
        t.Data = {0xDE, 0xAD, 0xBE, 0xEF, 0x55};
        TForm3 dialog(t);
        dialog.Prefill();
        QCOMPARE(dialog.SpinEdit2->Text(), QStringLiteral("4"));
        QCOMPARE(dialog.SpinEdit1->Text(), QStringLiteral("1"));
        QCOMPARE(dialog.MaskEdit5->EditText(), QStringLiteral("DE AD BE EF "));

        dialog.MaskEdit5->setFocus();
        dialog.MaskEdit5->setCursorPosition(0);
        TypeInto(dialog.MaskEdit5, QStringLiteral("0a1"));
        QCOMPARE(dialog.MaskEdit5->EditText(), QStringLiteral("0A 1D BE EF "));
        dialog.Button1->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(Hex(t), std::string("0A1DBEEF"));
        QCOMPARE(t.Data[4], std::uint8_t{0x55});
    }

    // Edge cases of "Ok", each from the prefilled default template.
    void okEdgeCases_data() {
        // The columns are the action, then Size, IDpos and hex expected after Ok. An empty hex
        // means that only the first 18 bytes of Data are checked against the default.
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("idPos");
        QTest::addColumn<QString>("hex");
        const QString dflt = QStringLiteral("136188FF0720FFFFFFFF0100000000000000");
        // Length 0 empties the mask but leaves Data as it was.
        QTest::newRow("length 0 keeps the bytes") << "size0" << 0 << 11 << QString();
        QTest::newRow("empty last positions give 00") << "emptyTail" << 18 << 11
                                                      << "136188FF0720FFFFFFFF0100000000000000";
        // Deleting the first digit leaves "1 61", and the empty half reads as 0, so 13 becomes 10.
        QTest::newRow("empty inner position gives 0 for its half") << "emptyInner" << 18 << 11
                                                                   << "106188FF0720FFFFFFFF0100000000000000";
        // 99 is clamped to 60. The value passes through "9" and shrinks the mask to 9 bytes, so 18
        // hex digits survive and 102 zeros follow: 9 + 51 = 60 bytes, with the 0x77 at index 20
        // cleared.
        QTest::newRow("99 typed into the length gives 60") << "type99" << 60 << 11 << QString();
        // The spin box reaches -2 by keys, and -1 is stored as 255.
        QTest::newRow("ID position stepped down to -1 gives 255") << "idMinus1" << 18 << 255 << dflt;
        // Typing "2" first shrinks the mask to 2 bytes. "0" then grows it to 20 bytes with empty
        // positions, so bytes 2 to 19 become zeros.
        QTest::newRow("length 20 typed over 18 keeps two bytes") << "type20" << 20 << 11
                                                                 << "1361" + QString(36, u'0');
    }
    void okEdgeCases() {
        QFETCH(QString, action);
        QFETCH(int, size);
        QFETCH(int, idPos);
        QFETCH(QString, hex);
        CodegramTemplate t = tv::link::DefaultCodegramTemplate();
        t.Data[20] = 0x77; // beyond Size: only a length change reaches it
        TForm3 dialog(t);
        dialog.Prefill();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        if (action == "size0") {
            dialog.SpinEdit2->SetValue(0);
            QCOMPARE(dialog.MaskEdit5->EditText(), QString());
        } else if (action == "emptyTail") {
            dialog.MaskEdit5->setFocus();
            // Moves the cursor to the end without selecting.
            dialog.MaskEdit5->end(false);
            // The last byte's two positions and the one before's second position.
            for (int i = 0; i < 3; ++i)
                QTest::keyClick(dialog.MaskEdit5, Qt::Key_Backspace);
            // Three positions are now empty; after Ok they read as zeros, which the default
            // already had there.
            QCOMPARE(dialog.MaskEdit5->Text(), QStringLiteral("136188FF0720FFFFFFFF0100000000000"));
        } else if (action == "emptyInner") {
            dialog.MaskEdit5->setCursorPosition(1);
            QTest::keyClick(dialog.MaskEdit5, Qt::Key_Delete);
            // Text shows an empty position as a blank.
            QCOMPARE(dialog.MaskEdit5->Text().left(4), QStringLiteral("1 61"));
        } else if (action == "type99") {
            dialog.SpinEdit2->setFocus();
            dialog.SpinEdit2->selectAll();
            QTest::keyClick(dialog.SpinEdit2, '9');
            QTest::keyClick(dialog.SpinEdit2, '9');
            QCOMPARE(dialog.SpinEdit2->Text(), QStringLiteral("99"));
            // Enter at once: the default button applies the value without leaving the field.
            QTest::keyClick(dialog.SpinEdit2, Qt::Key_Return);
            // Enter accepted the dialog from the spin box, so the common Ok click below is
            // skipped.
            QVERIFY(!dialog.isVisible());
            QCOMPARE(int(t.Size), size);
            // "9" passed through a 9-byte mask on the way: the bytes after the ninth are gone.
            QCOMPARE(Hex(t), "136188FF0720FFFFFF" + std::string(102, '0'));
            return;
        } else if (action == "idMinus1") {
            // 1 stepped down gives 0. The two Down keys then pass below zero, which shows the keys
            // are not held at a minimum of 0.
            dialog.SpinEdit1->SetValue(1);
            dialog.SpinEdit1->stepBy(-1);
            dialog.SpinEdit1->setFocus();
            QTest::keyClick(dialog.SpinEdit1, Qt::Key_Down);
            QTest::keyClick(dialog.SpinEdit1, Qt::Key_Down);
            QCOMPARE(dialog.SpinEdit1->Text(), QStringLiteral("-2"));
            QTest::keyClick(dialog.SpinEdit1, Qt::Key_Up);
            QCOMPARE(dialog.SpinEdit1->Text(), QStringLiteral("-1"));
        } else if (action == "type20") {
            dialog.SpinEdit2->setFocus();
            dialog.SpinEdit2->selectAll();
            QTest::keyClick(dialog.SpinEdit2, '2');
            QCOMPARE(dialog.MaskEdit5->EditText(), QStringLiteral("13 61 "));
            QTest::keyClick(dialog.SpinEdit2, '0');
            QCOMPARE(dialog.MaskEdit5->Text(), QStringLiteral("1361"));
            // 20 bytes give 40 hex positions.
            QCOMPARE(dialog.MaskEdit5->PositionCount(), 40);
        }
        // Accepts the edits made by every action except type99.
        dialog.Button1->click();
        QCOMPARE(int(t.Size), size);
        QCOMPARE(int(t.IDpos), idPos);
        if (hex.isEmpty())
            QCOMPARE(Hex(tv::link::CodegramTemplate{18, 0, t.Data}), std::string("136188FF0720FFFFFFFF0100000000000000"));
        else
            QCOMPARE(QString::fromStdString(Hex(t)), hex);
    }

    // "Button3" puts the defaults into the fields only. Cancel and Escape both reject without
    // writing Size or Data, even after the length was changed to 5.
    void cancelAndEscapeLeaveTheTemplate() {
        CodegramTemplate t;
        t.Size = 2;
        t.IDpos = 0;
        t.Data = {0xAB, 0xCD};
        const auto before = t.Data;
        TForm3 dialog(t);
        dialog.Prefill();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.Button3->click(); // defaults into the fields only
        QCOMPARE(dialog.SpinEdit2->Text(), QStringLiteral("18"));
        QCOMPARE(dialog.SpinEdit1->Text(), QStringLiteral("11"));
        QCOMPARE(dialog.MaskEdit5->Text(), QStringLiteral("136188FF0720FFFFFFFF0100000000000000"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(int(t.Size), 2);
        dialog.Button2->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(int(t.Size), 2);
        QCOMPARE(t.Data, before);

        // The same dialog is reused; Prefill reloads the fields from t.
        dialog.Prefill();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.SpinEdit2->SetValue(5);
        QTest::keyClick(dialog.SpinEdit2, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(int(t.Size), 2);
    }

    // What each field's key filter lets through.
    void keyFilters() {
        // The clipboard holds "42" so that each Ctrl+V below would show up in the text if paste
        // were let through.
        CodegramTemplate t;
        TForm3 dialog(t);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QApplication::clipboard()->setText(QStringLiteral("42"));

        // Spin edits: digits only; Backspace, letters, blanks, signs and Ctrl+V are dropped.
        for (auto* spin : {dialog.SpinEdit2, dialog.SpinEdit1}) {
            spin->setFocus();
            // Starts from "1" with the cursor at the end, so any key that got through would append
            // or delete.
            spin->SetText(QStringLiteral("1"));
            spin->findChild<QLineEdit*>()->end(false);
            for (const char c : {'a', ' ', '-', '.', 'F'})
                QTest::keyClick(spin, c);
            QTest::keyClick(spin, Qt::Key_Backspace);
            QTest::keyClick(spin, Qt::Key_V, Qt::ControlModifier);
            QCOMPARE(spin->Text(), QStringLiteral("1"));
            QTest::keyClick(spin, '7');
            QCOMPARE(spin->Text(), QStringLiteral("17"));
        }
        // The length field takes at most two characters.
        dialog.SpinEdit2->SetText(QStringLiteral("1"));
        dialog.SpinEdit2->findChild<QLineEdit*>()->end(false);
        TypeInto(dialog.SpinEdit2, QStringLiteral("23"));
        // The third character is dropped, leaving "12".
        QCOMPARE(dialog.SpinEdit2->Text(), QStringLiteral("12"));

        // Masked field: hex digits only, shown in upper case; Backspace and Delete still edit.
        dialog.SpinEdit2->SetValue(3);
        // The length of 3 set above gives a three-byte mask, shown empty as "__ __ __ ".
        dialog.MaskEdit5->SetText(QString());
        dialog.MaskEdit5->setFocus();
        dialog.MaskEdit5->setCursorPosition(0);
        TypeInto(dialog.MaskEdit5, QStringLiteral("g 1z-fA"));
        QTest::keyClick(dialog.MaskEdit5, Qt::Key_V, Qt::ControlModifier);
        // Only 1, f (upper-cased) and A got through; the pasted "42" did not.
        QCOMPARE(dialog.MaskEdit5->EditText(), QStringLiteral("1F A_ __ "));
        QTest::keyClick(dialog.MaskEdit5, Qt::Key_Backspace);
        QCOMPARE(dialog.MaskEdit5->EditText(), QStringLiteral("1F __ __ "));
        dialog.MaskEdit5->setCursorPosition(0);
        QTest::keyClick(dialog.MaskEdit5, Qt::Key_Delete);
        // Delete at position 0 empties the first digit instead of shifting the others left.
        QCOMPARE(dialog.MaskEdit5->EditText(), QStringLiteral("_F __ __ "));
        QCOMPARE(dialog.MaskEdit5->Text(), QStringLiteral(" F"));
    }
};

// Builds the QApplication and runs every private slot, with the _data rows feeding okEdgeCases.
QTEST_MAIN(CodegramDialogTest)
#include "codegram_dialog_test.moc"
