// The transfer status window: its fields for a set of transfer states, its
// fixed layout, showing and hiding, the caption, Cancel, and the progress bar.

#include "transfer/abstractstatus.h"
#include "ui/meter.h"
#include "ui/protocolstatus.h"

#include <QDir>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

using vx::TApdMeter;
using vx::TApdProtocolStatus;

namespace {

// A transfer front reduced to the values the window reads.
struct Transfer {
    // The defaults 3 and 3 are the values the mid-transfer row expects to show as Xmodem1K and
    // Crc16.
    int protocolType = 3;
    int blockCheck = 3;
    QString fileName;
    qint32 fileLength = 0;
    qint32 blockLength = 1024;
    qint32 transferred = 0;
    qint32 remaining = 0;
    qint32 blockErrors = 0;
    qint32 totalErrors = 0;
    // These are ticks, not seconds: 1000 show as 0:55 and 70000 as 64:05 in the rows below.
    qint32 elapsedTicks = 0;
    // The line rate is in bit/s. The expected times and efficiency fit a tenth of it as characters
    // a second, so this default gives 11520 (150000 / 11520 = 13.02 → 0:13).
    qint32 actualBps = 115200;
    // Status 4700 shows as OK, 4701 as the handshaking text, 4714 as At end of file, and 4724 as
    // an empty message.
    int status = 4700;
};

// Answers every read from t, so a test sets a whole Transfer at once and can change single fields
// between refreshes. InitialPosition and KermitWindowsUsed stay 0.
class FakeFront : public vx::TransferValues {
public:
    Transfer t;
    // Counts CancelProtocol calls, so a test can tell which inputs cancel the transfer and which
    // do not.
    int cancels = 0;

    int ProtocolType() const override { return t.protocolType; }
    int BlockCheckMethod() const override { return t.blockCheck; }
    QString FileName() const override { return t.fileName; }
    qint32 FileLength() const override { return t.fileLength; }
    qint32 BlockLength() const override { return t.blockLength; }
    qint32 BytesTransferred() const override { return t.transferred; }
    qint32 BytesRemaining() const override { return t.remaining; }
    qint32 BlockErrors() const override { return t.blockErrors; }
    qint32 TotalErrors() const override { return t.totalErrors; }
    qint32 ElapsedTicks() const override { return t.elapsedTicks; }
    qint32 InitialPosition() const override { return 0; }
    qint32 ActualBPS() const override { return t.actualBps; }
    qint32 KermitWindowsUsed() const override { return 0; }
    int ProtocolStatus() const override { return t.status; }
    // 921 characters a second: the estimate at 115200 bit/s with 1 K blocks.
    qint32 EstimateTransferSecs(qint32 bytes) const override { return bytes / 921; }
    void CancelProtocol() override { ++cancels; }
};

using Fields = QMap<QString, QString>;

// Finds a value label by object name anywhere under display. A missing label yields a "<missing
// name>" text instead of a null dereference, so QCOMPARE fails with the name in its message.
QString field(QWidget *display, const char *name)
{
    auto *label = display->findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

// Counts Paint events on the object it is installed on. Returning false lets every event go on to
// the widget.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Shows 51200 of 150000 bytes, which is 34.13 %, so progress 34, and 51200 / 1024 = 50 blocks
// done. Elapsed shows rounded as 0:55, but 932 CPS (not 51200 / 55 = 930) means throughput uses
// the unrounded time. Efficiency is 932 / 11520 ≈ 8 %, and the path is cut to vx47300c.chk.
Transfer midTransfer()
{
    Transfer t;
    t.fileName = QStringLiteral("/home/op/firmware/vx47300c.chk");
    t.fileLength = 150000;
    t.transferred = 51200;
    t.remaining = 98800;
    t.blockErrors = 1;
    t.totalErrors = 3;
    t.elapsedTicks = 1000;
    return t;
}

} // namespace

// Registers Transfer as a metatype, which addColumn<Transfer> and QFETCH need before Transfer can
// be a QTest data column.
Q_DECLARE_METATYPE(Transfer)

class TstProtocolStatus : public QObject {
    Q_OBJECT
private slots:
    void fields_data();
    void fields();
    void layout();
    void captionsShareTheirValuesBaseline();
    void showRefreshHide();
    void caption();
    void cancelButtonOnly();
    void progressPosition_data();
    void progressPosition();
    void meterPixels_data();
    void meterPixels();
    void meterRepaintsOnlyWhenSegmentsChange();
    void screenshot();
};

// Each row lists only the fields it checks, so later rows name just the values their change
// affects. The last column is the meter position expected after the same refresh.
void TstProtocolStatus::fields_data()
{
    QTest::addColumn<Transfer>("transfer");
    QTest::addColumn<Fields>("expected");
    QTest::addColumn<int>("progress");

    // Total blocks drops the fraction (150000 / 1024 = 146.48 → 146), while blocks remaining
    // counts the partial block (98800 / 1024 = 96.48 → 97). Times are whole seconds cut down:
    // 98800 / 11520 = 8.58 → 0:08.
    QTest::newRow("mid transfer") << midTransfer()
                                  << Fields{{"psProtocol", "Xmodem1K"},
                                            {"psBlockCheck", "Crc16"},
                                            {"psFileName", "vx47300c.chk"},
                                            {"psFileSize", "150000"},
                                            {"psBlockSize", "1024"},
                                            {"psTotalBlocks", "146"},
                                            {"psBytesTransferred", "51200"},
                                            {"psBytesRemaining", "98800"},
                                            {"psBlocksTransferred", "50"},
                                            {"psBlocksRemaining", "97"},
                                            {"psBlockErrors", "1"},
                                            {"psTotalErrors", "3"},
                                            {"psEstimatedTime", "  0:13"},
                                            {"psElapsedTime", "  0:55"},
                                            {"psRemainingTime", "  0:08"},
                                            {"psThroughput", "  932 CPS"},
                                            {"psEfficiency", "  8%"},
                                            {"psKermitWindows", "0"},
                                            {"psStatusMsg", "OK"}}
                                  << 34;

    // The times follow the line's characters per second, not the front's
    // estimate (which allows a second's turnaround per block).
    Transfer slower = midTransfer();
    // At 3840 characters a second, 150000 / 3840 = 39.06 → 0:39 and 98800 / 3840 = 25.7 → 0:25.
    // The same 932 CPS is then 24 % of the line.
    slower.actualBps = 38400;
    QTest::newRow("times at 38400 bit/s") << slower
                                          << Fields{{"psEstimatedTime", "  0:39"}, {"psRemainingTime", "  0:25"},
                                                    {"psEfficiency", " 24%"}}
                                          << 34;

    // A default Transfer with only a name and a status: every byte count is zero. Block counts,
    // times, throughput and efficiency all show 0, and the meter stays at 0 for the zero length.
    Transfer empty;
    empty.fileName = QStringLiteral("/tmp/empty.bic");
    empty.status = 4701;
    QTest::newRow("zero-length file before the handshake")
        << empty
        << Fields{{"psFileName", "empty.bic"},     {"psFileSize", "0"},         {"psTotalBlocks", "0"},
                  {"psBlocksRemaining", "0"},      {"psEstimatedTime", "  0:00"}, {"psElapsedTime", "  0:00"},
                  {"psThroughput", "    0 CPS"},   {"psEfficiency", "  0%"},
                  {"psStatusMsg", "Protocol handshaking in progress"}}
        << 0;

    // The display name keeps up to 18 characters. A longer one keeps its first 18 and gains "...",
    // so the 19-character name loses only its last letter.
    Transfer name18 = midTransfer();
    name18.fileName = QStringLiteral("/fw/abcdefghijklmn.chk");
    QTest::newRow("18-character name shows whole") << name18 << Fields{{"psFileName", "abcdefghijklmn.chk"}} << 34;
    Transfer name19 = midTransfer();
    name19.fileName = QStringLiteral("/fw/abcdefghijklmno.chk");
    QTest::newRow("19-character name is cut") << name19 << Fields{{"psFileName", "abcdefghijklmno.ch..."}} << 34;
    Transfer amp = midTransfer();
    // The name is shown verbatim. The layout test checks that value fields use plain text, so
    // <new> is not read as markup.
    amp.fileName = QStringLiteral("/fw/R&D <new>.bic");
    QTest::newRow("ampersand shown as it is") << amp << Fields{{"psFileName", "R&D <new>.bic"}} << 34;

    // A zero block length zeroes every block count, and a zero rate zeroes efficiency and both
    // line-rate times. Throughput depends only on bytes and elapsed time, so it stays 932.
    Transfer zeroBlock = midTransfer();
    zeroBlock.blockLength = 0;
    zeroBlock.actualBps = 0;
    QTest::newRow("zero block length and rate show 0")
        << zeroBlock
        << Fields{{"psTotalBlocks", "0"}, {"psBlocksTransferred", "0"}, {"psBlocksRemaining", "0"},
                  {"psThroughput", "  932 CPS"}, {"psEfficiency", "  0%"}, {"psEstimatedTime", "  0:00"},
                  {"psRemainingTime", "  0:00"}}
        << 34;

    // Block length 128 changes the block counts: 150000 / 128 = 1171.875 → 1171 total, 51200 / 128
    // = 400 done, and 98800 / 128 = 771.875 → 772 remaining. Type 11 and status 4724 show as None
    // and an empty message.
    Transfer fallBack = midTransfer();
    fallBack.blockCheck = 0x81; // the top bit is not part of the method
    fallBack.blockLength = 128;
    fallBack.protocolType = 11;
    fallBack.status = 4724;
    QTest::newRow("checksum, unknown type and status")
        << fallBack
        << Fields{{"psBlockCheck", "Checksum"}, {"psProtocol", "None"}, {"psStatusMsg", ""},
                  {"psTotalBlocks", "1171"}, {"psBlocksTransferred", "400"}, {"psBlocksRemaining", "772"}}
        << 34;

    // Fill bytes push transferred past the length, so progress is 2048 / 1500 → 137. Remaining 0
    // leaves no blocks or time to go, and 2048 bytes over 64:05 is about half a CPS, shown rounded
    // as 1.
    Transfer done = midTransfer();
    done.fileLength = 1500;
    done.transferred = 2048; // whole blocks, fill bytes included
    done.remaining = 0;
    done.elapsedTicks = 70000;
    done.status = 4714;
    QTest::newRow("after the last block")
        << done
        << Fields{{"psBlocksRemaining", "0"}, {"psRemainingTime", "  0:00"}, {"psElapsedTime", " 64:05"},
                  {"psThroughput", "    1 CPS"}, {"psStatusMsg", "At end of file"}}
        << 100;
}

// Binds the front, then a single UpdateDisplay(true, false) both shows and fills the window. Only
// the row's listed fields and the meter position are compared.
void TstProtocolStatus::fields()
{
    QFETCH(Transfer, transfer);
    QFETCH(Fields, expected);
    QFETCH(int, progress);

    FakeFront front;
    front.t = transfer;
    TApdProtocolStatus status;
    status.setProtocol(&front);
    status.UpdateDisplay(true, false);

    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(field(status.display(), qPrintable(it.key())), it.value());
    QCOMPARE(status.display()->findChild<TApdMeter *>()->position(), progress);
}

// Equal minimum and maximum sizes keep the window from being resized. The title bar carries no
// close, system-menu or min/max buttons, which matches the refused close() in cancelButtonOnly.
void TstProtocolStatus::layout()
{
    TApdProtocolStatus status;
    QWidget *w = status.display();
    QCOMPARE(w->size(), QSize(468, 319));
    QCOMPARE(w->minimumSize(), w->maximumSize());
    const Qt::WindowFlags flags = w->windowFlags();
    QVERIFY(flags & Qt::CustomizeWindowHint);
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(!(flags & (Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint)));
    QVERIFY(!(flags & Qt::WindowStaysOnTopHint));
    QCOMPARE(w->font().pixelSize(), 12);
    QVERIFY(w->font().families().contains(QStringLiteral("Arial")));

    // Panel rectangles are in window coordinates. Panel 5 holds the status message and panel 6 the
    // meter, as checked further down.
    const QMap<QString, QRect> panels{{"psPanel1", {8, 8, 217, 113}},   {"psPanel2", {240, 8, 217, 113}},
                                      {"psPanel3", {8, 128, 217, 65}},  {"psPanel4", {240, 128, 217, 65}},
                                      {"psPanel5", {8, 200, 449, 33}},  {"psPanel6", {8, 240, 449, 33}}};
    for (auto it = panels.cbegin(); it != panels.cend(); ++it) {
        auto *panel = w->findChild<QFrame *>(it.key());
        QVERIFY2(panel, qPrintable(it.key()));
        QCOMPARE(panel->geometry(), it.value());
        QCOMPARE(panel->frameShadow(), QFrame::Raised);
    }

    // Caption top, panel, value field, right edge of the value.
    struct Row {
        const char *caption;
        int top;
        const char *panel;
        const char *field;
        int right;
    };
    // The value fields of each panel share one right edge (209 in panel 1, 208 elsewhere), so
    // right-aligned numbers line up while captions start at x 8 on the same top.
    const Row rows[] = {
        {"Protocol:", 8, "psPanel1", "psProtocol", 209},
        {"Block check:", 24, "psPanel1", "psBlockCheck", 209},
        {"File name:", 40, "psPanel1", "psFileName", 209},
        {"File size:", 57, "psPanel1", "psFileSize", 209},
        {"Block size:", 73, "psPanel1", "psBlockSize", 209},
        {"Total Blocks:", 89, "psPanel1", "psTotalBlocks", 209},
        {"Bytes transferred:", 8, "psPanel2", "psBytesTransferred", 208},
        {"Bytes remaining:", 24, "psPanel2", "psBytesRemaining", 208},
        {"Blocks transferred:", 40, "psPanel2", "psBlocksTransferred", 208},
        {"Blocks remaining:", 56, "psPanel2", "psBlocksRemaining", 208},
        {"Block errors:", 72, "psPanel2", "psBlockErrors", 208},
        {"Total errors:", 88, "psPanel2", "psTotalErrors", 208},
        {"Estimated time:", 8, "psPanel3", "psEstimatedTime", 208},
        {"Elapsed time:", 25, "psPanel3", "psElapsedTime", 208},
        {"Remaining time:", 41, "psPanel3", "psRemainingTime", 208},
        {"Throughput:", 8, "psPanel4", "psThroughput", 208},
        {"Efficiency:", 25, "psPanel4", "psEfficiency", 208},
        {"Kermit windows:", 41, "psPanel4", "psKermitWindows", 208},
    };
    for (const Row &row : rows) {
        auto *panel = w->findChild<QFrame *>(QLatin1String(row.panel));
        const auto labels = panel->findChildren<QLabel *>();
        // Captions have no object name, so they are found by their text among the panel's labels.
        const auto caption = std::find_if(labels.begin(), labels.end(),
                                          [&](QLabel *l) { return l->text() == QLatin1String(row.caption); });
        QVERIFY2(caption != labels.end(), row.caption);
        QCOMPARE((*caption)->geometry().topLeft(), QPoint(8, row.top));

        auto *value = panel->findChild<QLabel *>(QLatin1String(row.field));
        QVERIFY2(value, row.field);
        QCOMPARE(value->y(), row.top);
        QCOMPARE(value->x() + value->width(), row.right);
        QCOMPARE(value->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
        QCOMPARE(value->textFormat(), Qt::PlainText);
    }

    auto *statusMsg = w->findChild<QLabel *>(QStringLiteral("psStatusMsg"));
    QCOMPARE(statusMsg->parentWidget()->objectName(), QStringLiteral("psPanel5"));
    QCOMPARE(statusMsg->pos(), QPoint(56, 9));
    QCOMPARE(statusMsg->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);

    auto *meter = w->findChild<TApdMeter *>();
    QCOMPARE(meter->parentWidget()->objectName(), QStringLiteral("psPanel6"));
    // These are the same 377×20 bounds that meterPixels grabs, and the screenshot test adds them
    // to panel 6's origin.
    QCOMPARE(meter->geometry(), QRect(64, 7, 377, 20));

    auto *cancel = w->findChild<QPushButton *>(QStringLiteral("psCancel"));
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    QCOMPARE(cancel->geometry(), QRect(189, 285, 89, 27));
}

// The rows of pixels that hold any of the label's text.
QList<int> inkRows(QLabel *label)
{
    // Grabs the label as an image and records each pixel row with at least one pixel darker than
    // mid-grey (qGray < 128). The break ends a row's scan at its first such pixel.
    const QImage image = label->grab().toImage();
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 128) {
                rows << y;
                break;
            }
    return rows;
}

// Each value field shows the caption's own text exactly where the caption
// shows it, row for row: the two are drawn on one baseline.
void TstProtocolStatus::captionsShareTheirValuesBaseline()
{
    FakeFront front;
    front.t = midTransfer();
    TApdProtocolStatus status;
    status.setProtocol(&front);
    status.UpdateDisplay(true, false);
    QWidget *w = status.display();
    QVERIFY(QTest::qWaitForWindowExposed(w));

    int pairs = 0;
    // Value fields carry object names and captions do not. Each value is paired with the unnamed
    // label at the same y in its own panel, then given the caption's text, so both draw identical
    // glyphs and their ink rows compare directly.
    for (QLabel *value : w->findChildren<QLabel *>()) {
        if (value->objectName().isEmpty())
            continue;
        const auto labels = value->parentWidget()->findChildren<QLabel *>();
        const auto caption = std::find_if(labels.begin(), labels.end(), [value](QLabel *l) {
            return l->objectName().isEmpty() && l->y() == value->y();
        });
        QVERIFY2(caption != labels.end(), qPrintable(value->objectName()));
        value->setText((*caption)->text());
        const QList<int> rows = inkRows(value);
        QVERIFY(!rows.isEmpty());
        QVERIFY2(inkRows(*caption) == rows, qPrintable((*caption)->text()));
        ++pairs;
    }
    // The count is the 18 captioned rows checked in layout plus the status message, paired with
    // its caption in panel 5.
    QCOMPARE(pairs, 19);
}

// Runs the three UpdateDisplay calls in turn. (true, false) shows the window centred on the
// available screen area and fills it, (false, false) only refreshes values, and (false, true)
// hides it without reading the front again.
void TstProtocolStatus::showRefreshHide()
{
    FakeFront front;
    front.t = midTransfer();
    TApdProtocolStatus status;
    status.setProtocol(&front);
    QWidget *w = status.display();
    QVERIFY(!w->isVisible());

    status.UpdateDisplay(true, false);
    QVERIFY(w->isVisible());
    QCOMPARE(field(w, "psBytesTransferred"), QStringLiteral("51200"));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Allows 2 pixels of slack, since halving odd window or screen sizes can leave the centres a
    // pixel apart in each direction.
    QVERIFY((w->geometry().center() - screen.center()).manhattanLength() <= 2);

    front.t.transferred = 52224;
    status.UpdateDisplay(false, false);
    QCOMPARE(field(w, "psBytesTransferred"), QStringLiteral("52224"));

    front.t.transferred = 99999;
    status.UpdateDisplay(false, true);
    QVERIFY(!w->isVisible());
    QCOMPARE(field(w, "psBytesTransferred"), QStringLiteral("52224")); // hidden without a refresh
}

// The caption defaults to File Transfer Status, and every setCaption reaches the title at once.
// Neither showing nor hiding through UpdateDisplay replaces it.
void TstProtocolStatus::caption()
{
    TApdProtocolStatus status;
    QWidget *w = status.display();
    QCOMPARE(status.caption(), QStringLiteral("File Transfer Status"));
    QCOMPARE(w->windowTitle(), QStringLiteral("File Transfer Status"));

    status.setCaption(QStringLiteral("Please Wait..."));
    QCOMPARE(w->windowTitle(), QStringLiteral("Please Wait..."));
    status.UpdateDisplay(true, false);
    QCOMPARE(w->windowTitle(), QStringLiteral("Please Wait..."));
    status.setCaption(QStringLiteral("File Transfer in Progress..."));
    QCOMPARE(w->windowTitle(), QStringLiteral("File Transfer in Progress..."));
    status.UpdateDisplay(false, true);
    QCOMPARE(w->windowTitle(), QStringLiteral("File Transfer in Progress...")); // not reset at the end
}

void TstProtocolStatus::cancelButtonOnly()
{
    FakeFront front;
    front.t = midTransfer();
    TApdProtocolStatus status;
    status.setProtocol(&front);
    status.UpdateDisplay(true, false);
    QWidget *w = status.display();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *cancel = w->findChild<QPushButton *>(QStringLiteral("psCancel"));

    // Neither key may cancel; only a click on the button reaches CancelProtocol.
    QTest::keyClick(w, Qt::Key_Escape);
    QTest::keyClick(w, Qt::Key_Return);
    QCOMPARE(front.cancels, 0);
    QVERIFY(!w->close()); // no way to close it but the transfer's end
    QVERIFY(w->isVisible());

    QTest::mouseClick(cancel, Qt::LeftButton);
    QCOMPARE(front.cancels, 1);

    TApdProtocolStatus unbound; // no transfer front: Cancel does nothing
    unbound.display()->findChild<QPushButton *>(QStringLiteral("psCancel"))->click();
}

void TstProtocolStatus::progressPosition_data()
{
    QTest::addColumn<qint32>("bytes");
    QTest::addColumn<qint32>("length");
    QTest::addColumn<int>("position");
    QTest::newRow("empty file") << 0 << 0 << 0;
    QTest::newRow("half rounds down to even") << 1 << 200 << 0;
    QTest::newRow("one and a half rounds up to even") << 3 << 200 << 2;
    QTest::newRow("two and a half rounds down to even") << 5 << 200 << 2;
    QTest::newRow("ordinary") << 51200 << 150000 << 34;
    QTest::newRow("fill bytes past the end") << 2048 << 1500 << 137;
}

void TstProtocolStatus::progressPosition()
{
    QFETCH(qint32, bytes);
    QFETCH(qint32, length);
    QFETCH(int, position);
    QCOMPARE(vx::ProgressPosition(bytes, length), position);
}

// The meter has 37 segments, and the counts fit 37 × position / 100 rounded up (1 → 0.37 → 1, 50 →
// 18.5 → 19, 98 → 36.26 → 37). Only 100 or more adds the partial segment, and 137 draws like 100.
void TstProtocolStatus::meterPixels_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("segments");
    QTest::addColumn<bool>("partial");
    QTest::newRow("0%") << 0 << 0 << false;
    QTest::newRow("1%") << 1 << 1 << false;
    QTest::newRow("50%") << 50 << 19 << false;
    QTest::newRow("98%") << 98 << 37 << false;
    QTest::newRow("100%") << 100 << 37 << true;
    QTest::newRow("beyond the scale") << 137 << 37 << true;
}

void TstProtocolStatus::meterPixels()
{
    QFETCH(int, position);
    QFETCH(int, segments);
    QFETCH(bool, partial);

    TApdMeter meter;
    meter.setPosition(position);
    QCOMPARE(meter.segments(), segments);
    QCOMPARE(meter.partialSegment(), partial);

    const QImage img = meter.grab().toImage();
    QCOMPARE(img.size(), QSize(377, 20));
    const QPalette &pal = meter.palette();
    const QRgb shadow = pal.color(QPalette::Dark).rgb();
    const QRgb light = pal.color(QPalette::Light).rgb();
    const QRgb fill = pal.color(QPalette::Highlight).rgb();
    // Checks a sunken frame: dark top and left edges, light bottom and right.
    QCOMPARE(img.pixel(100, 0), shadow);
    QCOMPARE(img.pixel(0, 10), shadow);
    QCOMPARE(img.pixel(100, 19), light);
    QCOMPARE(img.pixel(376, 10), light);

    // Runs of filled pixels along the middle row: [start, end).
    QList<QPair<int, int>> runs;
    // Scans the middle row (y 10) and merges neighbouring fill pixels into half-open runs.
    for (int x = 0; x < img.width(); ++x) {
        if (img.pixel(x, 10) != fill)
            continue;
        if (!runs.isEmpty() && runs.last().second == x)
            runs.last().second = x + 1;
        else
            runs.append({x, x + 1});
    }
    QList<QPair<int, int>> expected;
    // Segment i fills x from 10i+2 up to 10i+10, which is 8 pixels with a 2-pixel gap. The 37th
    // segment therefore ends at 370, and the partial run sits at 372..375.
    for (int i = 0; i < segments; ++i)
        expected.append({10 * i + 2, 10 * i + 10});
    if (partial)
        expected.append({372, 375});
    QCOMPARE(runs, expected);

    // Every segment spans rows 2 to 17, leaving a 1-pixel gap to the frame.
    for (const auto &[start, end] : expected) {
        QVERIFY(img.pixel(start, 1) != fill);
        QCOMPARE(img.pixel(start, 2), fill);
        QCOMPARE(img.pixel(end - 1, 17), fill);
        QVERIFY(img.pixel(start, 18) != fill);
    }
}

// The filter goes in after exposure, so the first paint is not counted. processEvents then
// delivers any update that setPosition(51) might have queued.
void TstProtocolStatus::meterRepaintsOnlyWhenSegmentsChange()
{
    TApdMeter meter;
    meter.setPosition(50);
    meter.show();
    QVERIFY(QTest::qWaitForWindowExposed(&meter));
    PaintCounter counter;
    meter.installEventFilter(&counter);

    meter.setPosition(51); // still 19 segments
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 0);
    QCOMPARE(meter.position(), 51);
    meter.setPosition(53); // 20 segments
    // QTRY waits because the repaint arrives through the event loop, not inside setPosition.
    QTRY_VERIFY(counter.paints > 0);
}

void TstProtocolStatus::screenshot()
{
    FakeFront front;
    front.t = midTransfer();
    TApdProtocolStatus status;
    status.setProtocol(&front);
    status.setCaption(QStringLiteral("File Transfer in Progress..."));
    status.UpdateDisplay(true, false);
    QWidget *w = status.display();
    QVERIFY(QTest::qWaitForWindowExposed(w));

    // The whole-window image must match the fixed size from layout, so pixel positions add up from
    // the panel and meter origins.
    const QImage shot = w->grab().toImage();
    QCOMPARE(shot.size(), QSize(468, 319));
    // The bar's first segment, inside panel 6 at 64, 7.
    QCOMPARE(shot.pixel(8 + 64 + 2, 240 + 7 + 10), w->palette().color(QPalette::Highlight).rgb());
    // The image is saved only when VX_TEST_ARTIFACTS names a directory; otherwise it is only
    // checked.
    const QByteArray artifacts = qgetenv("VX_TEST_ARTIFACTS");
    if (!artifacts.isEmpty())
        QVERIFY(shot.save(QDir(QString::fromLocal8Bit(artifacts)).filePath(QStringLiteral("protocolstatus.png"))));
}

QTEST_MAIN(TstProtocolStatus)
#include "tst_protocolstatus.moc"
