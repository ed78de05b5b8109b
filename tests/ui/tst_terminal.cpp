// The terminal pane: what received bytes do to the screen, what typed keys
// send, when the pane listens to the port, selection and copy.

#include "ptypair.h"
#include "support/consumingreader.h"
#include "support/fakeport.h"
#include "link/comport.h"
#include "core/apdexception.h"
#include "link/datapacket.h"
#include "core/messages.h"
#include "ui/slcontroller.h"
#include "ui/statuslight.h"
#include "ui/terminal.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QShortcut>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QDeadlineTimer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using vx::TAdTerminal;
using vx::TAdTTYEmulator;
using vx::test::FakePort;

namespace {

// Live rows 1..24 of the pane's screen.
QStringList screenRows(const TAdTerminal &term)
{
    QStringList rows;
    for (int r = 1; r <= TAdTTYEmulator::Rows; ++r)
        rows << term.emulator().rowText(r);
    return rows;
}

// `top` followed by blank rows up to the full screen height.
QStringList screen(QStringList top)
{
    // A test lists only the non-blank top rows; the padding rows compare as empty strings.
    while (top.size() < TAdTTYEmulator::Rows)
        top << QString();
    return top;
}

using vx::test::ConsumingReader;

} // namespace

class TstTerminal : public QObject {
    Q_OBJECT
private slots:
    void receivedBytes_data();
    void receivedBytes();
    void bellCallsTheHandler();
    void historyKeepsTwoHundredRows();
    void viewStaysAtRowOneUntilScrolled();
    void typing_data();
    void typing();
    void keysStayWithThePane();
    void typingWithPortClosedSendsNothingAndShowsNoError();
    void fullOutputQueueIsReported();
    void inactivePaneNeverShowsBytes_data();
    void inactivePaneNeverShowsBytes();
    void followsPortCloseAndReopen();
    void selectionCopiesWithCrLf();
    void escapeCancelsDrag();
    void noCaptureFileAndScreenshot();
    void firstRowShowsWholeGlyphs_data();
    void firstRowShowsWholeGlyphs();
    void liveOnARealPort();
    void matchersPaneAndLampsInThatOrder();
    void destroyedWhileItsPortEventRuns_data();
    void destroyedWhileItsPortEventRuns();
};

// Column and row are the 1-based cursor after the input, and history is the number of lines
// scrolled off the top.
void TstTerminal::receivedBytes_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("history");

    const QByteArray eighty(80, 'a');
    QTest::newRow("cr lf starts a new line") << QByteArray("AB\r\nCD") << screen({"AB", "CD"}) << 3 << 2 << 0;
    QTest::newRow("lone lf keeps the column") << QByteArray("AB\nCD") << screen({"AB", "  CD"}) << 5 << 2 << 0;
    // CR returns to column 1 without clearing, so xy overwrites AB and the cursor stays at column
    // 3.
    QTest::newRow("lone cr overwrites") << QByteArray("ABCD\rxy") << screen({"xyCD"}) << 3 << 1 << 0;
    // After 80 bytes the cursor stays on column 80 with a wrap pending. Only the next printable
    // byte moves to row 2, column 1, leaving the cursor at 2.
    QTest::newRow("81st byte wraps") << eighty + "b" << screen({QString(eighty), "b"}) << 2 << 2 << 0;
    // The CR LF takes the place of the pending wrap instead of adding a second break, so Z lands
    // on row 2.
    QTest::newRow("80 bytes then cr lf leave no empty line")
        << eighty + "\r\nZ" << screen({QString(eighty), "Z"}) << 2 << 2 << 0;
    // LF drops the wrap but keeps column 80, so Z is printed at column 80 of row 2 and the cursor
    // stays there with a new wrap pending.
    QTest::newRow("lf cancels the pending wrap")
        << eighty + "\nZ" << screen({QString(eighty), QString(79, ' ') + "Z"}) << 80 << 2 << 0;
    // Backspace from the pending position goes to column 79, which Z overwrites; the a at column
    // 80 remains.
    QTest::newRow("backspace cancels the pending wrap")
        << eighty + "\bZ" << screen({QString(78, 'a') + "Za"}) << 80 << 1 << 0;
    // Stops are at 9, 17, 25 and 33. A lands at 9 and B at 17, then two tabs pass 25 to reach 33
    // for C, leaving the cursor at 34.
    QTest::newRow("tab stops every 8 columns")
        << QByteArray("\tA\tB\t\tC") << screen({"        A       B               C"}) << 34 << 1 << 0;
    // The 75 x's leave the cursor at 76. With no stop left the tab goes to 80, so Y follows four
    // blank columns.
    QTest::newRow("tab past the last stop goes to column 80")
        << QByteArray(75, 'x') + "\tY" << screen({QString(75, 'x') + "    Y"}) << 80 << 1 << 0;
    // Backspace only moves: four of them from column 3 stop at 1, and C overwrites A without
    // erasing B.
    QTest::newRow("backspace stops at column 1 and erases nothing")
        << QByteArray("AB\b\b\b\bC") << screen({"CB"}) << 2 << 1 << 0;
    // ESC and 0x01 print nothing. The bracket sequence after ESC prints as text and 0x7F takes a
    // cell, so six cells are filled and the cursor is at 7.
    QTest::newRow("escape byte ignored, following bytes printed")
        << QByteArray("\x1b[2JHi\x01\x7f") << screen({"[2JHi\x7f"}) << 7 << 1 << 0;
    QTest::newRow("bell prints nothing") << QByteArray("A\aB") << screen({"AB"}) << 3 << 1 << 0;
    // Bytes are taken as Latin-1 characters, one cell each.
    QTest::newRow("bytes above 127 are printed")
        << QByteArray("\xe9\xff") << screen({QString::fromLatin1("\xe9\xff")}) << 3 << 1 << 0;

    QByteArray lines;
    QStringList shifted;
    for (int i = 1; i <= 26; ++i) {
        lines += "L" + QByteArray::number(i) + (i < 26 ? "\r\n" : "");
        if (i > 2)
            shifted << QStringLiteral("L%1").arg(i);
    }
    QTest::newRow("line feed on row 24 scrolls into the history") << lines << shifted << 4 << 24 << 2;
    QStringList wrapped = screen({});
    wrapped[22] = QString(eighty);
    wrapped[23] = QStringLiteral("W");
    // 23 LFs from row 1 reach row 24, and the 80 a's fill it. W's wrap scrolls once, leaving the
    // a's on row 23 and W on row 24.
    QTest::newRow("wrap on row 24 scrolls too") << QByteArray(23, '\n') + eighty + "W" << wrapped << 2 << 24 << 1;
}

void TstTerminal::receivedBytes()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, rows);
    QFETCH(int, column);
    QFETCH(int, row);
    QFETCH(int, history);

    FakePort port;
    TAdTerminal term;
    // The checks follow feed directly, so the fed bytes must reach the emulator before feed
    // returns.
    term.setComPort(&port);
    port.feed(input);

    QCOMPARE(screenRows(term), rows);
    QCOMPARE(term.emulator().cursorColumn(), column);
    QCOMPARE(term.emulator().cursorRow(), row);
    QCOMPARE(term.emulator().historyCount(), history);
}

void TstTerminal::bellCallsTheHandler()
{
    // The constructor's two colours are stamped on each printed cell as fg and bg. Each bell byte
    // calls the handler and takes no cell.
    TAdTTYEmulator emu(0xFF00FF00, 0xFF000000);
    int bells = 0;
    emu.setBellHandler([&] { ++bells; });
    emu.processBytes("a\ab\a");
    QCOMPARE(bells, 2);
    QCOMPARE(emu.rowText(1), QStringLiteral("ab"));
    QCOMPARE(emu.row(1)[0].fg, QRgb(0xFF00FF00));
    QCOMPARE(emu.row(1)[0].bg, QRgb(0xFF000000));
}

void TstTerminal::historyKeepsTwoHundredRows()
{
    FakePort port;
    TAdTerminal term;
    term.setComPort(&port);
    for (int i = 1; i <= 300; ++i)
        port.feed("line " + QByteArray::number(i) + "\r\n");

    const TAdTTYEmulator &emu = term.emulator();
    // 300 lines each ending in CR LF leave 301 lines with the empty cursor row. Only
    // ScrollbackRows of them are kept, the 24 live rows among them.
    QCOMPARE(emu.lineCount(), TAdTTYEmulator::ScrollbackRows);
    QCOMPARE(emu.historyCount(), TAdTTYEmulator::ScrollbackRows - TAdTTYEmulator::Rows);
    // 300 lines and the empty cursor row: the live screen ends with lines 278..300.
    QCOMPARE(emu.rowText(23), QStringLiteral("line 300"));
    QCOMPARE(emu.rowText(1), QStringLiteral("line 278"));
    QCOMPARE(TAdTTYEmulator::lineText(emu.line(0)), QStringLiteral("line 102"));
}

void TstTerminal::viewStaysAtRowOneUntilScrolled()
{
    FakePort port;
    TAdTerminal term;
    term.resize(665, 114);
    term.setComPort(&port);
    term.show();
    QVERIFY(QTest::qWaitForWindowExposed(&term));
    QScrollBar *bar = term.verticalScrollBar();
    // The bar's value is the index of the top line shown, history included, so a value equal to
    // historyCount shows live row 1.
    QCOMPARE(bar->value(), 0);

    for (int i = 1; i <= 30; ++i)
        port.feed("row " + QByteArray::number(i) + "\r\n");
    // The view keeps showing live row 1 although the cursor is further down.
    QTRY_COMPARE(bar->value(), term.emulator().historyCount());
    // 30 lines plus the empty cursor row make 31, which is 7 more than the 24 live rows.
    QCOMPARE(term.emulator().historyCount(), 7);
    QCOMPARE(bar->maximum(), term.emulator().lineCount() - 110 / TAdTerminal::CellHeight);

    // Scrolled into the history, the view keeps its distance from the live screen.
    bar->setValue(2);
    port.feed("more\r\n");
    QTRY_COMPARE(term.emulator().historyCount(), 8);
    QTRY_COMPARE(bar->value(), 3);
}

void TstTerminal::typing_data()
{
    // sent is what reaches the port and shown is row 1 afterwards. Local echo happens only in half
    // duplex and shows exactly the byte sent, so Backspace echoes 0x7F instead of erasing.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("halfDuplex");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("shown");

    const int none = Qt::NoModifier;
    QTest::newRow("letter, full duplex") << int(Qt::Key_A) << none << false << QByteArray("a") << QString();
    QTest::newRow("letter, half duplex") << int(Qt::Key_A) << none << true << QByteArray("a") << QStringLiteral("a");
    QTest::newRow("backspace sends delete") << int(Qt::Key_Backspace) << none << false << QByteArray("\x7f") << QString();
    QTest::newRow("backspace, half duplex shows delete")
        << int(Qt::Key_Backspace) << none << true << QByteArray("\x7f") << QStringLiteral("\x7f");
    QTest::newRow("enter sends cr") << int(Qt::Key_Return) << none << false << QByteArray("\r") << QString();
    QTest::newRow("keypad enter sends cr") << int(Qt::Key_Enter) << none << false << QByteArray("\r") << QString();
    QTest::newRow("tab sends 9") << int(Qt::Key_Tab) << none << false << QByteArray("\t") << QString();
    QTest::newRow("ctrl+c without selection sends 3")
        << int(Qt::Key_C) << int(Qt::ControlModifier) << false << QByteArray("\x03") << QString();
    // Keys without a single-byte meaning send and show nothing, even in half duplex.
    QTest::newRow("arrow does nothing") << int(Qt::Key_Left) << none << true << QByteArray() << QString();
    QTest::newRow("function key does nothing") << int(Qt::Key_F1) << none << true << QByteArray() << QString();
    QTest::newRow("delete key does nothing") << int(Qt::Key_Delete) << none << true << QByteArray() << QString();
    QTest::newRow("alt+letter does nothing") << int(Qt::Key_C) << int(Qt::AltModifier) << true << QByteArray() << QString();
}

void TstTerminal::typing()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, halfDuplex);
    QFETCH(QByteArray, sent);
    QFETCH(QString, shown);

    FakePort port;
    TAdTerminal term;
    term.setComPort(&port);
    term.setHalfDuplex(halfDuplex);
    QTest::keyClick(&term, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    QCOMPARE(port.written(), sent);
    QCOMPARE(term.emulator().rowText(1), shown);
}

// Tab would normally move focus to the line edit, and Ctrl+C would trigger the window's shortcut.
// The pane takes both as bytes and Down sends nothing, so the port sees only tab and 0x03.
void TstTerminal::keysStayWithThePane()
{
    FakePort port;
    QWidget window;
    auto *term = new TAdTerminal(&window);
    auto *edit = new QLineEdit(&window);
    edit->move(0, 120);
    int shortcuts = 0;
    auto *copy = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_C), &window);
    connect(copy, &QShortcut::activated, [&] { ++shortcuts; });
    term->setComPort(&port);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    term->setFocus();
    QTRY_VERIFY(term->hasFocus());

    QTest::keyClick(term, Qt::Key_Tab);
    QTest::keyClick(term, Qt::Key_Down);
    QTest::keyClick(term, Qt::Key_C, Qt::ControlModifier);
    QVERIFY(term->hasFocus());
    QCOMPARE(shortcuts, 0);
    QCOMPARE(port.written(), QByteArray("\t\x03"));
}

void TstTerminal::typingWithPortClosedSendsNothingAndShowsNoError()
{
    QStringList shownErrors;
    vx::setExceptionDisplay([&](const QString &text) { shownErrors << text; });
    // FakePort(false) starts closed; followsPortCloseAndReopen opens such a port with
    // setOpen(true).
    FakePort port(false);
    TAdTerminal term;
    term.setComPort(&port);
    term.setHalfDuplex(true);
    QTest::keyClicks(&term, QStringLiteral("hi"));
    QTest::keyClick(&term, Qt::Key_Return);

    QCOMPARE(port.written(), QByteArray());
    QCOMPARE(shownErrors, QStringList());
    QCOMPARE(term.emulator().rowText(1), QStringLiteral("hi")); // echoed locally all the same
    // Resets the global display, since the lambda refers to a list that ends with this function.
    vx::setExceptionDisplay({});
}

void TstTerminal::fullOutputQueueIsReported()
{
    QStringList shownErrors;
    vx::setExceptionDisplay([&](const QString &text) { shownErrors << text; });
    FakePort port;
    // With draining off and a one-byte output queue, a fills the queue and b finds it full. The
    // failure appears once through the error display, with the text ErrorMsg gives for -3006.
    port.setAutoDrain(false);
    port.setOutSize(1);
    TAdTerminal term;
    term.setComPort(&port);
    QTest::keyClicks(&term, QStringLiteral("ab"));

    QCOMPARE(port.outBuffUsed(), 1);
    QCOMPARE(shownErrors, QStringList{vx::ErrorMsg(-3006)});
    vx::setExceptionDisplay({});
}

void TstTerminal::inactivePaneNeverShowsBytes_data()
{
    QTest::addColumn<bool>("otherReader");
    QTest::newRow("matchers consume the stream") << true;
    QTest::newRow("nobody else reads") << false;
}

void TstTerminal::inactivePaneNeverShowsBytes()
{
    // In both rows HIDDEN, fed while the pane is inactive, never appears. The repeated
    // setActive(true) must still leave exactly AB.
    QFETCH(bool, otherReader);
    FakePort port;
    ConsumingReader reader(port);
    if (otherReader)
        port.registerHandler(&reader);
    TAdTerminal term;
    term.setComPort(&port);

    port.feed("A");
    term.setActive(false);
    port.feed("HIDDEN");
    term.setActive(true);
    term.setActive(true); // no change
    port.feed("B");
    QCOMPARE(term.emulator().rowText(1), QStringLiteral("AB"));
}

void TstTerminal::followsPortCloseAndReopen()
{
    FakePort port(false);
    TAdTerminal term;
    term.setComPort(&port);
    QVERIFY(term.active()); // active from the start: the wish waits for the port

    port.setOpen(true);
    port.feed("1");
    port.setOpen(false);
    port.setOpen(true); // an active pane re-attaches by itself
    port.feed("2");
    term.setActive(false);
    port.setOpen(false);
    port.setOpen(true); // an inactive one stays away
    port.feed("x");
    // 1 and 2 arrive while the pane is active; x arrives after a reopen that the inactive pane did
    // not follow.
    QCOMPARE(term.emulator().rowText(1), QStringLiteral("12"));
}

void TstTerminal::selectionCopiesWithCrLf()
{
    FakePort port;
    TAdTerminal term;
    term.resize(665, 114);
    term.setComPort(&port);
    port.feed("first line\r\nsecond line\r\nthird");
    term.show();
    QVERIFY(QTest::qWaitForWindowExposed(&term));

    const int w = TAdTerminal::CellWidth;
    const int h = TAdTerminal::CellHeight;
    // Returns the centre of a 0-based cell in viewport pixels.
    auto cell = [&](int col, int row) { return QPoint(col * w + w / 2, row * h + h / 2); };
    QApplication::clipboard()->clear();
    // From "line" on row 1 to "sec" on row 2.
    QTest::mousePress(term.viewport(), Qt::LeftButton, {}, cell(6, 0));
    QTest::mouseMove(term.viewport(), cell(2, 1));
    QTest::mouseRelease(term.viewport(), Qt::LeftButton, {}, cell(2, 1));
    QVERIFY(term.hasFocus());
    // The drag includes both end cells, column 6 of row 0 and column 2 of row 1, and joins rows
    // with CR LF.
    QCOMPARE(term.selectedText(), QStringLiteral("line\r\nsec"));

    QTest::keyClick(&term, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("line\r\nsec"));
    QApplication::clipboard()->clear();
    // Ctrl+Insert copies too. The clipboard is cleared between the two copies, so each one is seen
    // on its own.
    QTest::keyClick(&term, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("line\r\nsec"));
    QCOMPARE(port.written(), QByteArray()); // copying sends nothing

    // A plain click clears the selection: Ctrl+C is a control character again.
    QTest::mouseClick(term.viewport(), Qt::LeftButton, {}, cell(0, 2));
    QVERIFY(!term.hasSelection());
    QTest::keyClick(&term, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(port.written(), QByteArray("\x03"));
}

// During a drag Escape clears the selection and is not sent. Once the button is up, Escape is an
// ordinary key and sends 0x1B.
void TstTerminal::escapeCancelsDrag()
{
    FakePort port;
    TAdTerminal term;
    term.resize(665, 114);
    term.setComPort(&port);
    port.feed("some text");
    term.show();
    QVERIFY(QTest::qWaitForWindowExposed(&term));

    QTest::mousePress(term.viewport(), Qt::LeftButton, {}, QPoint(1, 1));
    QTest::mouseMove(term.viewport(), QPoint(TAdTerminal::CellWidth * 4 + 1, 1));
    QVERIFY(term.hasSelection());
    QTest::keyClick(&term, Qt::Key_Escape);
    QVERIFY(!term.hasSelection());
    QCOMPARE(port.written(), QByteArray()); // the Escape only ended the drag
    QTest::mouseRelease(term.viewport(), Qt::LeftButton, {}, QPoint(TAdTerminal::CellWidth * 4 + 1, 1));
    QTest::keyClick(&term, Qt::Key_Escape);
    QCOMPARE(port.written(), QByteArray("\x1b"));
}

void TstTerminal::firstRowShowsWholeGlyphs_data()
{
    QTest::addColumn<QByteArray>("glyphs");
    QTest::addColumn<qreal>("scale");
    const QByteArray banner = "47300C";
    const QByteArray tall = "\xC9|$([{"; // an accented capital, bars and brackets reach highest
    QTest::newRow("banner at 96 dpi") << banner << 1.0;
    QTest::newRow("tall glyphs at 96 dpi") << tall << 1.0;
    QTest::newRow("banner scaled by 1.5") << banner << 1.5;
    QTest::newRow("tall glyphs scaled by 1.5") << tall << 1.5;
}

// The same glyphs on the first row and on the fourth, with blank rows
// between: on the first row they must show as tall as further down, where
// nothing cuts them.
void TstTerminal::firstRowShowsWholeGlyphs()
{
    QFETCH(QByteArray, glyphs);
    QFETCH(qreal, scale);
    FakePort port;
    TAdTerminal term;
    term.resize(665, 114);
    term.setComPort(&port);
    // Three CR LFs put the same glyphs on row 4, with rows 2 and 3 blank between.
    port.feed(glyphs + "\r\n\r\n\r\n" + glyphs);
    // Waits until the emulator reports nothing left to draw, so the render holds every row.
    QTRY_VERIFY(!term.emulator().changed());

    // Rendering into an image with that device pixel ratio checks the fractional scale 1.5 as well
    // as 1.
    const QSize size = term.viewport()->size() * scale;
    QImage shot(size, QImage::Format_RGB32);
    shot.setDevicePixelRatio(scale);
    term.viewport()->render(&shot);

    // Lit rows of pixels above and below the line between the second and third row.
    const int split = qRound(2 * TAdTerminal::CellHeight * scale);
    int top[2] = {shot.height(), shot.height()};
    int bottom[2] = {-1, -1};
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < qRound(glyphs.size() * TAdTerminal::CellWidth * scale); ++x)
            if (shot.pixelColor(x, y) == QColor(0, 255, 0)) {
                const int row = y < split ? 0 : 1;
                top[row] = std::min(top[row], y);
                bottom[row] = std::max(bottom[row], y);
            }
    QVERIFY(bottom[0] >= 0 && bottom[1] >= 0);
    // Equal lit heights show that nothing cut off the top of the first row.
    QCOMPARE(bottom[0] - top[0], bottom[1] - top[1]);
}

void TstTerminal::noCaptureFileAndScreenshot()
{
    // An empty temporary directory as the current directory would catch a capture file made there.
    // The old directory is restored before the image checks.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));

    FakePort port;
    TAdTerminal term;
    term.resize(665, 114);
    term.setComPort(&port);
    term.show();
    term.setFocus();
    QVERIFY(QTest::qWaitForWindowExposed(&term));
    port.feed("*****47300C\r\nE1\r\n>R 115200\r\n\r\n>Y\r\nOK\r\n\r\n>Z\r\nFlash programmed\r\n\r\n>");
    QTest::keyClicks(&term, QStringLiteral("typed"));
    QTRY_VERIFY(!term.emulator().changed());

    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("APROTERM.CAP"))));
    QVERIFY(QDir::setCurrent(previous));

    const QImage shot = term.grab().toImage();
    // Lime text on black: both colours are on screen.
    QVERIFY(shot.pixelColor(term.viewport()->geometry().topLeft() + QPoint(1, TAdTerminal::CellHeight * 12))
            == QColor(Qt::black));
    bool lime = false;
    // Searches the first cell height plus 4 pixels for the lime colour, covering the first row
    // wherever the frame puts it.
    for (int x = 0; x < shot.width() && !lime; ++x)
        for (int y = 0; y < TAdTerminal::CellHeight + 4 && !lime; ++y)
            lime = shot.pixelColor(x, y) == QColor(0, 255, 0);
    QVERIFY(lime);

    const QByteArray artifacts = qgetenv("VX_TEST_ARTIFACTS");
    if (!artifacts.isEmpty())
        QVERIFY(shot.save(QDir(QString::fromLocal8Bit(artifacts)).filePath(QStringLiteral("terminal.png"))));
}

// The reader on the port's dispatch thread hands the bytes over to the UI thread.
void TstTerminal::liveOnARealPort()
{
    // PtyPair gives a pseudo-terminal; the port opens its slave side, and the test writes and
    // reads the other end.
    PtyPair pty;
    QVERIFY(pty.ok());
    vx::TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    TAdTerminal term;
    term.setComPort(&port);

    QVERIFY(pty.write("47300C\r\n>"));
    // Long timeouts are used because the bytes cross from the dispatch thread before the pane
    // shows them.
    QTRY_COMPARE_WITH_TIMEOUT(term.emulator().rowText(2), QStringLiteral(">"), 10000);
    QCOMPARE(term.emulator().rowText(1), QStringLiteral("47300C"));

    QTest::keyClicks(&term, QStringLiteral("E1"));
    QTest::keyClick(&term, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(pty.received(), QByteArray("E1\r"), 10000);

    term.setActive(false);
    QVERIFY(pty.write("hidden"));
    // The six bytes of hidden stay in the port's input buffer, since no handler reads them.
    QTRY_COMPARE_WITH_TIMEOUT(port.inBuffUsed(), 6, 10000); // arrived, and nobody took it
    term.setActive(true);
    QVERIFY(pty.write("OK"));
    // Those buffered bytes are not shown after reactivation: row 2 reads >OK.
    QTRY_COMPARE_WITH_TIMEOUT(term.emulator().rowText(2), QStringLiteral(">OK"), 10000);
    port.setOpen(false);
}

// Received bytes reach the matcher set first, then the pane, then the lamp
// controller, though the pane and the lamps were bound to the port before the
// matchers; and again after the pane left the port and came back, as it does
// around a transfer. The pane and the lamps hand what they see on to this
// thread, so the order shows in what the matcher's handler and the lamp find.
void TstTerminal::matchersPaneAndLampsInThatOrder()
{
    PtyPair pty;
    QVERIFY(pty.ok());
    // Calls `afterPost` after each routine the port's users hand over.
    class Port : public vx::TApdComPort {
    public:
        std::function<void()> afterPost;
        // Runs afterPost right after each handed-over routine on the UI thread, so the test sees
        // the lamp light at the moment it happens.
        void postToUi(std::function<void()> fn) override
        {
            TApdComPort::postToUi([this, fn = std::move(fn)] {
                fn();
                afterPost();
            });
        }
    } port;
    port.setDevicePath(pty.slave());
    TAdTerminal term;
    term.setComPort(&port);
    vx::TApdStatusLight rx;
    vx::TApdSLController lamps;
    lamps.setComPort(&port);
    // Only the first light is set; the other two entries are null.
    lamps.setLights({&rx, nullptr, nullptr});
    lamps.setMonitoring(true);
    vx::TApdDataPacket error;
    error.SetStartString("ERR");
    error.SetComPort(&port);
    error.SetEnabled(true);

    QString marker;
    QStringList seen;
    // pane() looks for this round's marker anywhere on screen. The marker changes each round, so
    // text left from round 1 cannot count.
    auto pane = [&] { return screenRows(term).join('\n').contains(marker) ? "pane shows" : "pane blank"; };
    error.OnPacket = [&](vx::TApdDataPacket *, const char *, int) {
        seen << QStringLiteral("packet: %1, lamp %2").arg(pane(), rx.lit() ? "lit" : "out");
    };
    bool lit = false;
    // Records only the first time the lamp turns on within a round.
    port.afterPost = [&] {
        if (rx.lit() && !lit)
            seen << QStringLiteral("lamp lit: %1").arg(pane());
        lit = rx.lit();
    };
    port.setOpen(true);
    for (int round = 1; round <= 2; ++round) {
        // Each round starts with the lamp out and the record empty.
        QTRY_VERIFY_WITH_TIMEOUT(!rx.lit(), 10000);
        lit = false;
        seen.clear();
        marker = QStringLiteral("R%1").arg(round);
        QVERIFY(pty.write(marker.toLatin1() + " ERR\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 10000);
        // The packet handler runs before the pane has the line and before the lamp lights. When
        // the lamp first lights, the pane already shows the line.
        QCOMPARE(seen, (QStringList{"packet: pane blank, lamp out", "lamp lit: pane shows"}));
        // Leaving and rejoining the port must keep the pane after the matchers in round 2.
        term.setActive(false);
        term.setActive(true);
    }
    port.setOpen(false);
}

// A pane or a lamp controller destroyed while the port's dispatch thread is
// inside its portEvent: the destruction waits for that call to end, so the
// call never goes on in a freed object.
void TstTerminal::destroyedWhileItsPortEventRuns_data()
{
    QTest::addColumn<bool>("lamps");
    QTest::newRow("terminal pane") << false;
    QTest::newRow("lamp controller") << true;
}

void TstTerminal::destroyedWhileItsPortEventRuns()
{
    QFETCH(bool, lamps);
    PtyPair pty;
    QVERIFY(pty.ok());
    // Holds the first hand-over made on the dispatch thread, which comes from
    // inside the handler's portEvent, until the test lets it go (or for two
    // seconds, when the destruction itself waits for the call).
    class Port : public vx::TApdComPort {
    public:
        // inside is true while the dispatch thread is held in postToUi, and letGo releases it.
        std::atomic<bool> inside{false};
        std::atomic<bool> letGo{false};
        void postToUi(std::function<void()> fn) override
        {
            // exchange lets only the first call off the UI thread wait; later calls and calls on
            // the UI thread pass straight on.
            if (QThread::currentThread() != qApp->thread() && !m_held.exchange(true)) {
                inside = true;
                // If the destruction waits for the portEvent, the test cannot set letGo until it
                // returns, so this bound is what ends the hold.
                const QDeadlineTimer bound(2000);
                while (!letGo && !bound.hasExpired())
                    QThread::msleep(5);
                inside = false;
            }
            TApdComPort::postToUi(std::move(fn));
        }

    private:
        std::atomic<bool> m_held{false};
    } port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    // Both objects are created in each row, but only the one under test is bound to the port.
    auto term = std::make_unique<TAdTerminal>();
    auto controller = std::make_unique<vx::TApdSLController>();
    vx::TApdStatusLight rx;
    if (lamps) {
        controller->setComPort(&port);
        controller->setLights({&rx, nullptr, nullptr});
        controller->setMonitoring(true);
    } else {
        term->setComPort(&port);
    }
    QVERIFY(pty.write("x"));
    QTRY_VERIFY_WITH_TIMEOUT(port.inside, 10000);
    if (lamps)
        controller.reset();
    else
        term.reset();
    // Read before letGo: if the destruction waited for the call, the hold already ended at the
    // bound and inside is false. A true value means the object went away with the call still
    // running.
    const bool stillInside = port.inside;
    // Released before the check, so a failure does not leave the dispatch thread waiting.
    port.letGo = true;
    QVERIFY2(!stillInside, "destroyed while its portEvent was running");
    port.setOpen(false);
}

QTEST_MAIN(TstTerminal)
#include "tst_terminal.moc"
