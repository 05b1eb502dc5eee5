#pragma once
// The codegram dialog TForm3 ("Конфигурация"): edits the codegram template's length, ID position
// and bytes. Created hidden at start-up with the template it edits (which must outlive it); shown
// modally by Execute. "Ok" applies the values to the template at once; the INI file is written
// only when the main window closes (StoreCodegram). GUI thread only.

#include "link/exchange_data.h"
#include "widgets/mask_edit.h"
#include "widgets/spin_edit.h"

#include <QDialog>
#include <QPushButton>
#include <QString>

namespace tv::app {

// The edit mask for n bytes: ">" + n times "aa\ " + ">;0;_" (hex pairs with a space between,
// upper case, the spaces not read back, "_" for an empty position). n = 0 takes no input.
QString CodegramEditMask(int bytes);

class TForm3 : public QDialog {
    Q_OBJECT
public:
    explicit TForm3(link::CodegramTemplate& codegram, QWidget* parent = nullptr);

    // Fills the fields from the template (length, ID position, mask, bytes).
    void Prefill();
    // Prefill, then show the dialog modally; returns QDialog's result, which callers may ignore.
    int Execute();

    // Components, named as the form names them (also their object names).
    widgets::SpinEdit* SpinEdit2; // "Длина кодограммы:", 0 to 60
    widgets::SpinEdit* SpinEdit1; // "Положение ID в кодограмме:", no limits
    widgets::MaskEdit* MaskEdit5; // "Кодограмма:"
    QPushButton* Button1;         // "Ok", default
    QPushButton* Button2;         // "Отменить", cancel
    QPushButton* Button3;         // "По умодчанию"

private:
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void SpinEdit2Change();

    link::CodegramTemplate& codegram_;
};

} // namespace tv::app
