// The main window's layout as the controller receives it, and the port
// chooser dialog.

#include "ui/fonts.h"
#include "ui/selectport.h"
#include "ui/forms.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFontInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace vx;

namespace {

// The main form as built from its layout, polished as it is when shown.
struct Form {
    // The widget is declared before ui, so the widget exists when the constructor calls setupUi.
    QWidget widget;
    Ui::MainForm ui;

    Form()
    {
        // setupUi builds the children, and ensurePolished applies the style so fonts and palettes
        // read as they would on a shown window.
        ui.setupUi(&widget);
        widget.ensurePolished();
    }
    // Searches all descendants by object name and returns nullptr when none matches, which is why
    // each caller checks it with QVERIFY.
    QWidget *child(const QString &name) const { return widget.findChild<QWidget *>(name); }
};

// Half-intensity green, the enabled text colour several rows of fonts_data expect.
const QColor kGreen(0, 128, 0);

// Does nothing unless VX_TEST_ARTIFACTS names a directory. A failed save is recorded, but QVERIFY
// returns only from this helper, so the calling test runs on.
void saveArtifact(QWidget &widget, const char *name)
{
    const QString dir = qEnvironmentVariable("VX_TEST_ARTIFACTS");
    if (!dir.isEmpty())
        QVERIFY(widget.grab().save(QDir(dir).filePath(QString::fromLatin1(name))));
}

// Runs `act` on the modal dialog once it is up (ChooseSerialPort blocks).
void whenModal(std::function<void(QDialog *)> act)
{
    // The dialog runs its own blocking loop, so this timer fires inside it. If no modal dialog is
    // active yet, it re-arms another 10 ms attempt with the same action.
    QTimer::singleShot(10, [act] {
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            act(dialog);
        else
            whenModal(act);
    });
}

} // namespace

class TestMainForm : public QObject {
    Q_OBJECT

private slots:
    // Fonts are installed once before any test, so the family checks below can find them.
    void initTestCase() { InstallFonts(); }

    void windowProperties();
    void geometry_data();
    void geometry();
    void textsAndTooltips_data();
    void textsAndTooltips();
    void fonts_data();
    void fonts();
    void disabledTextIsOneGrey();
    void initialStates_data();
    void initialStates();
    void buttonPictures_data();
    void buttonPictures();
    void cursors_data();
    void cursors();
    void tabOrder();
    void portListStartsWithHint();
    void statusBarIsWhiteAndEmpty();
    void sansSerifFaceUsedWhenInstalled();
    void screenshots();

    void choosePort_data();
    void choosePort();
};

void TestMainForm::windowProperties()
{
    Form form;
    // Minimum and maximum equal the size, so the window cannot be resized.
    QCOMPARE(form.widget.size(), QSize(665, 392));
    QCOMPARE(form.widget.minimumSize(), QSize(665, 392));
    QCOMPARE(form.widget.maximumSize(), QSize(665, 392));
    QCOMPARE(form.widget.windowTitle(), QStringLiteral("Vantorix Upgrade Utility"));
    QCOMPARE(form.widget.windowIcon().pixmap(32, 32).size(), QSize(32, 32));
    // The 615x99 picture is stretched by scaled contents to fill the 665x99 Logo rectangle.
    QCOMPARE(form.ui.Logo->pixmap().size(), QSize(615, 99));
    QVERIFY(form.ui.Logo->hasScaledContents());
    QCOMPARE(form.ui.ButtonPanel->frameShape(), QFrame::Box);
    QCOMPARE(form.ui.ButtonPanel->frameShadow(), QFrame::Raised);
}

void TestMainForm::geometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect");

    // Rectangles are relative to each parent. The bands stack as Logo 0+99, panel 99+156, terminal
    // 255+114 and status bar 369+23=392, the window height. The four left buttons sit at y 2, 40,
    // 78 and 116, each 37 tall with a one-pixel gap.
    const struct {
        const char *name;
        QRect rect;
    } rows[] = {
        {"Logo", {0, 0, 665, 99}},          {"ButtonPanel", {0, 99, 665, 156}},
        {"TermWindow", {0, 255, 665, 114}}, {"StatusBar", {0, 369, 543, 23}},
        {"RXLabel", {548, 374, 15, 13}},    {"RXDLight", {566, 374, 13, 13}},
        {"TXLabel", {584, 374, 14, 13}},    {"TXDLight", {602, 374, 13, 13}},
        {"CTSLabel", {620, 374, 21, 13}},   {"CTSLight", {644, 374, 13, 13}},
        {"InitCommBtn", {2, 2, 109, 37}},   {"DownloadBtn", {2, 40, 109, 37}},
        {"FlashBtn", {2, 78, 109, 37}},     {"ResetBtn", {2, 116, 109, 37}},
        {"OneClickBtn", {112, 2, 217, 151}}, {"ComPortSelect", {334, 4, 111, 28}},
        {"CloseBtn", {554, 2, 109, 37}},    {"CompanyLabel", {366, 56, 243, 18}},
        {"ProductLabel", {356, 78, 270, 16}}, {"VersionLabel", {364, 105, 243, 16}},
        {"DescriptionLabel", {364, 131, 243, 16}},
    };
    // Each row name doubles as the object name looked up by geometry().
    for (const auto &row : rows)
        QTest::newRow(row.name) << QString::fromLatin1(row.name) << row.rect;
}

void TestMainForm::geometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, rect);

    Form form;
    QWidget *widget = form.child(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), rect);
}

void TestMainForm::textsAndTooltips_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("toolTip");

    QTest::newRow("InitCommBtn") << "InitCommBtn" << "Init Comm"
                                 << "Establish communication link with a Vantorix product";
    QTest::newRow("DownloadBtn") << "DownloadBtn" << "Download File" << "Send a file to unit";
    QTest::newRow("FlashBtn") << "FlashBtn" << "Program Flash" << "Program Flash memory with application code";
    QTest::newRow("ResetBtn") << "ResetBtn" << "Reset Unit" << "Reset Unit";
    QTest::newRow("OneClickBtn") << "OneClickBtn" << "Click Here to Begin"
                                 << "Establish comm link, download file, and program Flash";
    QTest::newRow("CloseBtn") << "CloseBtn" << "&Close" << "Terminate this application";
    // The status bar shows no text, but its tooltip still reads "Status".
    QTest::newRow("StatusBar") << "StatusBar" << "" << "Status";
    QTest::newRow("RXLabel") << "RXLabel" << "RX" << "";
    QTest::newRow("TXLabel") << "TXLabel" << "TX" << "";
    QTest::newRow("CTSLabel") << "CTSLabel" << "CTS" << "";
    QTest::newRow("Logo") << "Logo" << "" << "Double-click to go to ";
}

void TestMainForm::textsAndTooltips()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, toolTip);

    Form form;
    QWidget *widget = form.child(name);
    QVERIFY(widget);
    // An invalid QVariant means the widget has no text property, so every row must name a widget
    // that has one.
    const QVariant shown = widget->property("text");
    QVERIFY(shown.isValid());
    QCOMPARE(shown.toString(), text);
    QCOMPARE(widget->toolTip(), toolTip);
}

void TestMainForm::fonts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("underline");
    QTest::addColumn<QColor>("color"); // invalid: the style's own text colour

    // Two families are reused across the rows; the remaining rows name theirs inline.
    const QString sansSerif = QStringLiteral("MS Sans Serif");
    const QString rounded = QStringLiteral("Arial Rounded MT Bold");
    QTest::newRow("InitCommBtn") << "InitCommBtn" << sansSerif << 11 << false << false << kGreen;
    QTest::newRow("DownloadBtn") << "DownloadBtn" << sansSerif << 11 << false << false << kGreen;
    QTest::newRow("FlashBtn") << "FlashBtn" << sansSerif << 11 << false << false << kGreen;
    QTest::newRow("ResetBtn") << "ResetBtn" << sansSerif << 11 << false << false << QColor();
    QTest::newRow("OneClickBtn") << "OneClickBtn" << rounded << 16 << true << true << QColor(Qt::red);
    QTest::newRow("ComPortSelect") << "ComPortSelect" << sansSerif << 16 << true << false << QColor(Qt::blue);
    QTest::newRow("CloseBtn") << "CloseBtn" << sansSerif << 11 << false << false << QColor();
    QTest::newRow("CompanyLabel") << "CompanyLabel" << rounded << 16 << true << false << QColor();
    QTest::newRow("ProductLabel") << "ProductLabel" << "Arial" << 13 << true << false << QColor();
    QTest::newRow("VersionLabel") << "VersionLabel" << "Arial" << 13 << false << false << QColor();
    QTest::newRow("DescriptionLabel") << "DescriptionLabel" << "Courier New" << 12 << false << false << kGreen;
    QTest::newRow("StatusBar") << "StatusBar" << sansSerif << 11 << false << false << QColor();
    QTest::newRow("RXLabel") << "RXLabel" << sansSerif << 11 << false << false << QColor();
    QTest::newRow("CTSLabel") << "CTSLabel" << sansSerif << 11 << false << false << QColor();
}

void TestMainForm::fonts()
{
    QFETCH(QString, name);
    QFETCH(QString, family);
    QFETCH(int, pixelSize);
    QFETCH(bool, bold);
    QFETCH(bool, underline);
    QFETCH(QColor, color);

    Form form;
    QWidget *widget = form.child(name);
    QVERIFY(widget);
    const QFont font = widget->font();
    QCOMPARE(font.family(), family);
    QCOMPARE(font.pixelSize(), pixelSize);
    QCOMPARE(font.bold(), bold);
    QCOMPARE(font.underline(), underline);
    QCOMPARE(font.italic(), false);
    // Only rows with an explicit colour check the palette. For the rest, the style's default
    // colour is left unchecked.
    if (color.isValid()) {
        QCOMPARE(widget->palette().color(QPalette::Active, widget->foregroundRole()), color);
        // Disabled controls grey their text whatever its colour (labels are never disabled).
        if (!qobject_cast<QLabel *>(widget))
            QVERIFY(widget->palette().color(QPalette::Disabled, widget->foregroundRole()) != color);
    }
}

// Every control the controller disables greys its text alike, whatever its
// enabled colour.
void TestMainForm::disabledTextIsOneGrey()
{
    Form form;
    const QColor grayText(0x80, 0x80, 0x80);
    // These six are the controls the main window disables; their enabled colours differ (green,
    // default, red, blue).
    for (const char *name : {"InitCommBtn", "DownloadBtn", "FlashBtn", "ResetBtn", "OneClickBtn", "ComPortSelect"}) {
        QWidget *widget = form.child(QLatin1String(name));
        QVERIFY2(widget, name);
        widget->setEnabled(false);
        // Every one must turn the same 0x80 grey when disabled, whatever its enabled colour was.
        QVERIFY2(widget->palette().color(QPalette::Disabled, widget->foregroundRole()) == grayText, name);
    }
}

void TestMainForm::initialStates_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("enabled");

    // The four step buttons start hidden. Download, Flash and Reset are also disabled, while
    // InitCommBtn is hidden but enabled.
    QTest::newRow("InitCommBtn") << "InitCommBtn" << false << true;
    QTest::newRow("DownloadBtn") << "DownloadBtn" << false << false;
    QTest::newRow("FlashBtn") << "FlashBtn" << false << false;
    QTest::newRow("ResetBtn") << "ResetBtn" << false << false;
    QTest::newRow("OneClickBtn") << "OneClickBtn" << true << true;
    QTest::newRow("ComPortSelect") << "ComPortSelect" << true << true;
    QTest::newRow("CloseBtn") << "CloseBtn" << true << true;
    QTest::newRow("TermWindow") << "TermWindow" << true << true;
    QTest::newRow("StatusBar") << "StatusBar" << true << true;
    QTest::newRow("CTSLight") << "CTSLight" << true << true;
}

void TestMainForm::initialStates()
{
    QFETCH(QString, name);
    QFETCH(bool, visible);
    QFETCH(bool, enabled);

    Form form;
    // The form is shown first, because isVisible is false for every child of a hidden window.
    form.widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form.widget));
    QWidget *widget = form.child(name);
    QVERIFY(widget);
    QCOMPARE(widget->isVisible(), visible);
    QCOMPARE(widget->isEnabled(), enabled);
}

void TestMainForm::buttonPictures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");

    QTest::newRow("InitCommBtn") << "InitCommBtn" << QSize(16, 16);
    QTest::newRow("DownloadBtn") << "DownloadBtn" << QSize(16, 16);
    QTest::newRow("FlashBtn") << "FlashBtn" << QSize(16, 16);
    QTest::newRow("ResetBtn") << "ResetBtn" << QSize(16, 16);
    QTest::newRow("CloseBtn") << "CloseBtn" << QSize(16, 16);
    QTest::newRow("OneClickBtn") << "OneClickBtn" << QSize(195, 115);
}

void TestMainForm::buttonPictures()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);

    Form form;
    // qobject_cast yields nullptr for a widget that is not a button, which fails the next check.
    auto *button = qobject_cast<QAbstractButton *>(form.child(name));
    QVERIFY(button);
    QCOMPARE(button->iconSize(), size);
    const QPixmap normal = button->icon().pixmap(size);
    QCOMPARE(normal.size(), size);
    // The disabled pixmap is generated from the same icon and must differ from the normal one.
    const QImage greyed = button->icon().pixmap(size, QIcon::Disabled).toImage();
    QCOMPARE(greyed.size(), size);
    QVERIFY(greyed != normal.toImage());
    // The greyed picture carries no colour.
    for (int y = 0; y < greyed.height(); ++y)
        for (int x = 0; x < greyed.width(); ++x) {
            const QColor c = greyed.pixelColor(x, y);
            // Transparent pixels are skipped. Opaque ones must have HSV saturation under 40 on
            // Qt's 0..255 scale, so only near-grey passes.
            if (c.alpha() > 0)
                QVERIFY2(c.hsvSaturation() < 40, qPrintable(QStringLiteral("(%1,%2) %3").arg(x).arg(y).arg(c.name())));
        }
}

void TestMainForm::cursors_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("shape");

    QTest::newRow("Logo") << "Logo" << int(Qt::PointingHandCursor);
    QTest::newRow("OneClickBtn") << "OneClickBtn" << int(Qt::PointingHandCursor);
    QTest::newRow("StatusBar") << "StatusBar" << int(Qt::ForbiddenCursor);
    QTest::newRow("TermWindow") << "TermWindow" << int(Qt::IBeamCursor);
}

void TestMainForm::cursors()
{
    QFETCH(QString, name);
    QFETCH(int, shape);

    Form form;
    QWidget *widget = form.child(name);
    QVERIFY(widget);
    QCOMPARE(int(widget->cursor().shape()), shape);
}

void TestMainForm::tabOrder()
{
    Form form;
    const QStringList expected = {QStringLiteral("TermWindow"),  QStringLiteral("InitCommBtn"),
                                  QStringLiteral("DownloadBtn"), QStringLiteral("FlashBtn"),
                                  QStringLiteral("ResetBtn"),    QStringLiteral("OneClickBtn"),
                                  QStringLiteral("ComPortSelect"), QStringLiteral("CloseBtn")};
    QStringList seen;
    QWidget *widget = form.ui.TermWindow;
    // Walks the whole focus cycle from TermWindow back to itself, keeping the first occurrence of
    // each expected name in the order met. Widgets not in the list are ignored.
    do {
        if (expected.contains(widget->objectName()) && !seen.contains(widget->objectName()))
            seen << widget->objectName();
        widget = widget->nextInFocusChain();
    } while (widget != form.ui.TermWindow);
    QCOMPARE(seen, expected);
}

void TestMainForm::portListStartsWithHint()
{
    // Built by hand rather than with Form, so the spies are in place before the window is shown
    // and polished.
    QWidget widget;
    Ui::MainForm ui;
    ui.setupUi(&widget);
    QSignalSpy edits(ui.ComPortSelect, &QComboBox::editTextChanged);
    QSignalSpy texts(ui.ComPortSelect, &QComboBox::currentTextChanged);
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));

    QVERIFY(ui.ComPortSelect->isEditable());
    // Four entries, "Com 1" to "Com 4", with no current index. The editable field shows the "Com
    // Port" hint instead.
    QCOMPARE(ui.ComPortSelect->count(), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(ui.ComPortSelect->itemText(i), QStringLiteral("Com %1").arg(i + 1));
    QCOMPARE(ui.ComPortSelect->currentIndex(), -1);
    QCOMPARE(ui.ComPortSelect->currentText(), QStringLiteral("Com Port"));
    // The hint is no operator change: the controller must not hear of it.
    QCOMPARE(edits.count(), 0);
    QCOMPARE(texts.count(), 0);
}

void TestMainForm::statusBarIsWhiteAndEmpty()
{
    Form form;
    form.widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form.widget));
    QCOMPARE(form.ui.StatusBar->text(), QString());
    const QImage image = form.ui.StatusBar->grab().toImage();
    // The middle pixel is white, while the corner lies on the frame and must not be.
    QCOMPARE(image.pixelColor(image.width() / 2, image.height() / 2), QColor(Qt::white));
    // The sunken frame is drawn around the white field.
    QVERIFY(image.pixelColor(0, 0) != QColor(Qt::white));
}

void TestMainForm::sansSerifFaceUsedWhenInstalled()
{
    // Skips rather than fails where the face is absent, since font matching would then pick
    // another family.
    if (FindSansSerifFace().isEmpty())
        QSKIP("the MS Sans Serif face is not installed here");
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    QCOMPARE(QFontInfo(font).family(), QStringLiteral("MS Sans Serif"));
}

void TestMainForm::screenshots()
{
    Form form;
    // Sample texts fill the labels so the saved picture looks like a connected session.
    form.ui.CompanyLabel->setText(QStringLiteral("Vantorix, Inc."));
    form.ui.ProductLabel->setText(QStringLiteral("Download Utility for Vantorix Products"));
    form.ui.VersionLabel->setText(QStringLiteral("Version 2.0.0.3"));
    form.ui.DescriptionLabel->setText(QStringLiteral("Firmware Upgrade Utility"));
    form.ui.StatusBar->setText(QStringLiteral("Connected to Series 47300C on COM 1 at 115200 bps"));
    form.widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form.widget));
    saveArtifact(form.widget, "mainform.png");

    // Showing the four step buttons and enabling Download gives the expert layout.
    for (QWidget *button : {form.ui.InitCommBtn, form.ui.DownloadBtn, form.ui.FlashBtn, form.ui.ResetBtn})
        button->show();
    form.ui.DownloadBtn->setEnabled(true);
    saveArtifact(form.widget, "mainform-expert.png");

    // These four are disabled to picture the window while a job runs.
    for (QWidget *control : {static_cast<QWidget *>(form.ui.ComPortSelect), static_cast<QWidget *>(form.ui.InitCommBtn),
                             static_cast<QWidget *>(form.ui.DownloadBtn), static_cast<QWidget *>(form.ui.OneClickBtn)})
        control->setEnabled(false);
    saveArtifact(form.widget, "mainform-busy.png");
}

void TestMainForm::choosePort_data()
{
    QTest::addColumn<QList<int>>("ports");
    QTest::addColumn<int>("row");    // the entry to pick, -1 to cancel
    QTest::addColumn<int>("chosen");

    // chosen is the port number returned, 0 when the dialog is cancelled or has nothing to offer.
    // Example: row 2 of {1, 3, 12} gives 12.
    QTest::newRow("first offered") << QList<int>{1, 3, 12} << 0 << 1;
    QTest::newRow("another entry") << QList<int>{1, 3, 12} << 2 << 12;
    QTest::newRow("cancel") << QList<int>{1, 3, 12} << -1 << 0;
    QTest::newRow("nothing to offer") << QList<int>{} << 0 << 0;
}

void TestMainForm::choosePort()
{
    QFETCH(QList<int>, ports);
    QFETCH(int, row);
    QFETCH(int, chosen);

    QStringList labels, entries;
    QString title;
    // The action must be queued before ChooseSerialPort blocks. It runs inside that call, so the
    // captured references are still alive.
    whenModal([&](QDialog *dialog) {
        title = dialog->windowTitle();
        for (const QLabel *label : dialog->findChildren<QLabel *>())
            labels << label->text();
        auto *list = dialog->findChild<QListWidget *>(QStringLiteral("PortList"));
        for (int i = 0; list && i < list->count(); ++i)
            entries << list->item(i)->text();
        QPushButton *ok = nullptr, *cancel = nullptr;
        for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
            if (button->text() == QStringLiteral("OK"))
                ok = button;
            else if (button->text() == QStringLiteral("Cancel"))
                cancel = button;
        }
        // If the dialog lacks the list or either button, it is rejected so the call returns; the
        // later comparisons then fail.
        if (!ok || !cancel || !list)
            return dialog->reject();
        // A valid row is selected and confirmed. With an empty list, row 0 presses OK only if OK
        // is enabled; cancel rows press Cancel.
        if (row >= 0 && row < list->count()) {
            list->setCurrentRow(row);
            ok->click();
        } else if (row >= 0 && ok->isEnabled()) {
            ok->click();
        } else {
            cancel->click();
        }
        if (dialog->isVisible())
            dialog->reject(); // OK without a port to choose does not close it
    });
    // Blocks until the queued action closes the dialog.
    QCOMPARE(ChooseSerialPort(ports, nullptr), chosen);

    QCOMPARE(title, QStringLiteral("Select Port"));
    QVERIFY(labels.contains(QStringLiteral("The configured serial port is not valid.")));
    QVERIFY(labels.contains(QStringLiteral("Please choose another port.")));
    QStringList expected;
    // Each offered number becomes "COM" plus the number, so {1, 3, 12} must list COM1, COM3 and
    // COM12 in that order.
    for (int port : ports)
        expected << QStringLiteral("COM%1").arg(port);
    QCOMPARE(entries, expected);
}

QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
