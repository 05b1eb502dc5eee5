/*
 * Runs the modal dialog that edits a codegram template held by reference. Execute copies the
 * template's length, ID position and bytes into the fields through Prefill, then shows the dialog.
 * The length field drives the byte field's edit mask through SpinEdit2Change, so the number of hex
 * pairs on offer follows it. Ok writes length and ID position back and then decodes the byte
 * field's hex text into the template. Cancel and the default button leave the template untouched;
 * the default button only resets the fields.
 */
#include "app/codegram/codegram_dialog.h"

#include "app/codegram/codegram_storage.h"
#include "widgets/key_filter.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <string>

namespace tv::app {

namespace {

// The same defaults LoadCodegram falls back to (18 bytes, ID at 11), used at construction and by
// the default button.
constexpr int kDefaultSize = 18;
constexpr int kDefaultIdPos = 11;

// One byte per character, so that the hex-pair positions stay those of the field; anything outside
// ASCII is no hex digit anyway.
std::string PositionText(const QString& text) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    for (const QChar c : text)
        bytes += c.unicode() < 0x80 ? static_cast<char>(c.unicode()) : '?';
    return bytes;
}

} // namespace

QString CodegramEditMask(int bytes) {
    QString mask = QStringLiteral(">");
    for (int i = 0; i < bytes; ++i)
        mask += QStringLiteral("aa\\ ");
    return mask + QStringLiteral(">;0;_");
}

TForm3::TForm3(link::CodegramTemplate& codegram, QWidget* parent)
    : QDialog(parent), SpinEdit2(new widgets::SpinEdit(this)), SpinEdit1(new widgets::SpinEdit(this)),
      MaskEdit5(new widgets::MaskEdit(this)), Button1(new QPushButton(QStringLiteral("Ok"), this)),
      Button2(new QPushButton(QStringLiteral("Отменить"), this)),
      Button3(new QPushButton(QStringLiteral("По умодчанию"), this)), codegram_(codegram) {
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Конфигурация"));
    SpinEdit2->setObjectName(QStringLiteral("SpinEdit2"));
    SpinEdit1->setObjectName(QStringLiteral("SpinEdit1"));
    MaskEdit5->setObjectName(QStringLiteral("MaskEdit5"));
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2->setObjectName(QStringLiteral("Button2"));
    Button3->setObjectName(QStringLiteral("Button3"));

    SpinEdit2->SetLimits(0, 60);
    SpinEdit2->SetMaxLength(2);
    SpinEdit2->SetKeyFilter(widgets::DigitsOnly);
    SpinEdit2->setFixedWidth(47);
    SpinEdit1->SetKeyFilter(widgets::DigitsOnly);
    SpinEdit1->setFixedWidth(41);
    MaskEdit5->SetKeyFilter(widgets::HexDigits);
    // 308 pixels held the 18 default bytes in the original font; wider fonts get the room they need.
    const int textWidth = MaskEdit5->fontMetrics().horizontalAdvance(QStringLiteral("DD ").repeated(18));
    // For example, if 18 pairs measure 330 pixels the field is 342 wide; with less than 296 pixels
    // of text the 308 floor applies.
    MaskEdit5->setFixedWidth(std::max(308, textWidth + 12));
    Button1->setFixedSize(121, 25);
    Button2->setFixedSize(113, 25);
    Button3->setFixedSize(113, 25);
    // Enter in the fields means "Ok"; on a focused button it clicks that button, Escape cancels.
    Button1->setDefault(true);
    Button2->setAutoDefault(false);
    Button3->setAutoDefault(false);
    for (QPushButton* button : {Button1, Button2, Button3})
        widgets::EnterClicksButton(button);

    auto* first = new QHBoxLayout;
    first->addWidget(new QLabel(QStringLiteral("Длина кодограммы:"), this));
    first->addWidget(SpinEdit2);
    first->addStretch();
    first->addWidget(new QLabel(QStringLiteral("Положение ID в кодограмме:"), this));
    first->addWidget(SpinEdit1);
    auto* second = new QHBoxLayout;
    second->addWidget(new QLabel(QStringLiteral("Кодограмма:"), this));
    second->addWidget(MaskEdit5);
    second->addStretch();
    auto* third = new QHBoxLayout;
    third->addWidget(Button1);
    third->addWidget(Button2);
    third->addWidget(Button3);
    third->addStretch();
    auto* rows = new QVBoxLayout(this);
    rows->addLayout(first);
    rows->addLayout(second);
    rows->addLayout(third);

    // The mask follows the length field on every change, also while the program sets it.
    connect(SpinEdit2, &widgets::SpinEdit::Changed, this, &TForm3::SpinEdit2Change);
    connect(Button1, &QPushButton::clicked, this, &TForm3::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm3::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm3::Button3Click);

    // The length is set after the connect above, so its change handler may already set the mask.
    // The mask is also set directly, so it is right whether or not SetValue reported a change, and
    // the text comes after the mask.
    SpinEdit2->SetValue(kDefaultSize);
    SpinEdit1->SetValue(kDefaultIdPos);
    MaskEdit5->SetEditMask(CodegramEditMask(kDefaultSize));
    MaskEdit5->SetText(QString::fromLatin1(link::kDefaultCodegramText));

    // A fixed dialog border: the size the layout needs, at least the form's 393 x 120.
    const QSize size = sizeHint().expandedTo(QSize(393, 120));
    setFixedSize(size);
}

void TForm3::Prefill() {
    // Each call starts from the template as it is now, so edits that an earlier Cancel left in the
    // fields are discarded.
    SpinEdit2->SetValue(codegram_.Size);
    SpinEdit1->SetValue(codegram_.IDpos);
    MaskEdit5->SetEditMask(CodegramEditMask(codegram_.Size));
    // CodegramText yields two characters per byte with no spaces, 2 * Size in all, and the mask
    // lays them out as pairs.
    MaskEdit5->SetText(QString::fromStdString(CodegramText(codegram_)));
}

int TForm3::Execute() {
    Prefill();
    return exec();
}

void TForm3::Button1Click() {
    // Size is stored before the bytes are filled because FillCodegramBytes takes its byte count
    // from codegram_.Size; SpinEdit2's 0..60 limits keep the cast in range.
    codegram_.Size = static_cast<std::uint8_t>(std::llround(SpinEdit2->Value()));
    // SpinEdit1 has no limits, so only the low 8 bits are kept: 300 becomes 44 and -1 becomes 255.
    codegram_.IDpos = static_cast<std::uint8_t>(std::llround(SpinEdit1->Value()) & 0xFF);
    // With length 0 the template's bytes stay as they were; otherwise length 3 with text "A1B2C"
    // gives 0xA1, 0xB2 and 0xC0, the missing digit counting as 0.
    if (codegram_.Size != 0)
        FillCodegramBytes(codegram_, PositionText(MaskEdit5->Text()));
    accept();
}

void TForm3::Button2Click() { reject(); }

void TForm3::Button3Click() {
    // Only the fields change; the template stays as it is until Ok.
    SpinEdit2->SetValue(kDefaultSize);
    SpinEdit1->SetValue(kDefaultIdPos);
    MaskEdit5->SetEditMask(CodegramEditMask(kDefaultSize));
    MaskEdit5->SetText(QString::fromLatin1(link::kDefaultCodegramText));
}

void TForm3::SpinEdit2Change() {
    MaskEdit5->SetEditMask(CodegramEditMask(static_cast<int>(std::llround(SpinEdit2->Value()))));
}

} // namespace tv::app
