// The line-status lamps: how they look, and the controller's rules for
// lighting them from the port's traffic and its CTS line.

#include "ptypair.h"
#include "support/consumingreader.h"
#include "support/fakeport.h"
#include "link/comport.h"
#include "ui/slcontroller.h"
#include "ui/statuslight.h"

#include <QImage>
#include <QTest>

using vx::TApdSLController;
using vx::TApdStatusLight;
using vx::test::FakePort;

namespace {

using vx::test::ConsumingReader;

// Counts paint events reaching the watched widget. It returns false, so the lamp still handles
// every event and paints as usual.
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

// Port, three lamps and a controller bound to both, wired as the main window does.
struct Rig {
    // The flag goes straight to the fake port, so Rig(false) starts with the port closed.
    // Registering the reader means received bytes are taken at once; tests that want bytes left
    // waiting deregister it.
    explicit Rig(bool open = true)
        : port(open)
        , reader(port)
    {
        port.registerHandler(&reader);
        controller.setComPort(&port);
        // The lights are handed over in RX, TX, CTS order, the same order lamps() reads them in.
        controller.setLights({&rx, &tx, &cts});
    }
    // RX, TX, CTS as a three-letter picture: 'R', 'T', 'C' lit, '-' out.
    QString lamps() const
    {
        // Builds the picture one lamp at a time in RX, TX, CTS order, so a lit RX and CTS with TX
        // out reads "R-C".
        return QString(rx.lit() ? 'R' : '-') + (tx.lit() ? 'T' : '-') + (cts.lit() ? 'C' : '-');
    }

    // Members are built in declaration order, so the port exists before the reader that takes it.
    // They are destroyed in reverse, so the controller goes first, before the lamps and port it
    // points to.
    FakePort port;
    ConsumingReader reader;
    TApdStatusLight rx, tx, cts;
    TApdSLController controller;
};

} // namespace

class TstLamps : public QObject {
    Q_OBJECT
private slots:
    void lampPixels_data();
    void lampPixels();
    void lampRepaintsOnlyOnChange();
    void receiveLampLitForOneTick();
    void receiveLampStaysLitWhileBytesWait();
    void transmitLampLitForOneTick();
    void transmitLampStaysLitWhileOutputWaits();
    void ctsLampFollowsTheLine();
    void closePutsAllOutAndClearsTheWish();
    void wishWaitsForThePortToOpen();
    void settingTheSameValueChangesNothing();
    void stoppingRemovesTheNotifications();
    void liveOnARealPort();
};

void TstLamps::lampPixels_data()
{
    QTest::addColumn<bool>("lit");
    QTest::addColumn<QColor>("fill");
    // A lit lamp fills with full red and an unlit one with half-intensity red; the frame is the
    // same in both rows.
    QTest::newRow("lit is red") << true << QColor(0xFF, 0x00, 0x00);
    QTest::newRow("out is maroon") << false << QColor(0x80, 0x00, 0x00);
}

void TstLamps::lampPixels()
{
    QFETCH(bool, lit);
    QFETCH(QColor, fill);
    TApdStatusLight lamp;
    lamp.setLit(lit);
    // This 13x13 size matches the RXDLight, TXDLight and CTSLight rectangles checked in the main
    // form test.
    QCOMPARE(lamp.size(), QSize(13, 13));

    const QImage img = lamp.grab().toImage();
    QCOMPARE(img.size(), QSize(13, 13));
    const QColor white(Qt::white);
    const QColor gray(0x80, 0x80, 0x80);
    // Top row and left column are white for 0..11, and the right column and bottom row are grey
    // for 1..12. This gives the raised bevel; the corners (12,0) and (0,12) fall in neither loop
    // and are not checked.
    for (int i = 0; i < 12; ++i) {
        QCOMPARE(img.pixelColor(i, 0), white); // top
        QCOMPARE(img.pixelColor(0, i), white); // left
    }
    for (int i = 1; i < 13; ++i) {
        QCOMPARE(img.pixelColor(12, i), gray); // right
        QCOMPARE(img.pixelColor(i, 12), gray); // bottom
    }
    // The inner 11x11 pixels, from 1 to 11 on each axis, must all be the fill colour.
    for (int y = 1; y < 12; ++y)
        for (int x = 1; x < 12; ++x)
            QCOMPARE(img.pixelColor(x, y), fill);
}

void TstLamps::lampRepaintsOnlyOnChange()
{
    TApdStatusLight lamp;
    // The lamp must be exposed before paint events are delivered at all; otherwise a count of zero
    // would prove nothing.
    lamp.show();
    QVERIFY(QTest::qWaitForWindowExposed(&lamp));
    PaintCounter counter;
    lamp.installEventFilter(&counter);

    // A new lamp starts out, so setting it out again is no change. processEvents flushes any
    // queued update, so a zero count means no repaint was scheduled.
    lamp.setLit(false);
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 0);
    lamp.setLit(true);
    // The repaint from a real change arrives through the event queue, hence the retrying check.
    QTRY_VERIFY(counter.paints > 0);
}

void TstLamps::receiveLampLitForOneTick()
{
    Rig rig;
    rig.controller.setMonitoring(true);
    QCOMPARE(rig.lamps(), QStringLiteral("---"));

    // Trace: "x" lights RX at once. The first tick keeps it lit, and "y" during that tick does not
    // restart the timer. The second tick puts it out, and a later "z" lights it again.
    rig.port.feed("x");
    QCOMPARE(rig.lamps(), QStringLiteral("R--"));
    rig.port.advance(1);
    rig.port.feed("y"); // while lit, more data does not restart the timer
    QCOMPARE(rig.lamps(), QStringLiteral("R--"));
    rig.port.advance(1);
    QCOMPARE(rig.lamps(), QStringLiteral("---"));
    rig.port.feed("z"); // and lights it again afterwards
    QCOMPARE(rig.lamps(), QStringLiteral("R--"));
}

void TstLamps::receiveLampStaysLitWhileBytesWait()
{
    Rig rig;
    // With no handler the six bytes stay in the input buffer. RX is still lit after 10 ticks, and
    // it goes out within two ticks of the buffer being flushed.
    rig.port.deregisterHandler(&rig.reader); // nobody takes the bytes
    rig.controller.setMonitoring(true);
    rig.port.feed("unread");
    rig.port.advance(10);
    QCOMPARE(rig.lamps(), QStringLiteral("R--"));
    rig.port.flushInBuffer();
    rig.port.advance(2);
    QCOMPARE(rig.lamps(), QStringLiteral("---"));
}

void TstLamps::transmitLampLitForOneTick()
{
    Rig rig;
    rig.controller.setMonitoring(true);
    // Output is only noticed once pump() delivers the port's notifications. TX then stays lit
    // through one tick and goes out on the second.
    rig.port.putString("*");
    rig.port.pump();
    QCOMPARE(rig.lamps(), QStringLiteral("-T-"));
    rig.port.advance(1);
    QCOMPARE(rig.lamps(), QStringLiteral("-T-"));
    rig.port.advance(1);
    QCOMPARE(rig.lamps(), QStringLiteral("---"));
    // The output notice is armed again for the next send.
    rig.port.putString("*");
    rig.port.pump();
    QCOMPARE(rig.lamps(), QStringLiteral("-T-"));
}

void TstLamps::transmitLampStaysLitWhileOutputWaits()
{
    Rig rig;
    // Without auto-drain the 1024 bytes stay queued. Draining 1000 still leaves 24 waiting, so TX
    // stays lit; only an empty output buffer lets it go out.
    rig.port.setAutoDrain(false);
    rig.controller.setMonitoring(true);
    rig.port.putString(QByteArray(1024, 'D'));
    rig.port.pump();
    rig.port.advance(20);
    QCOMPARE(rig.lamps(), QStringLiteral("-T-"));
    rig.port.drainOutput(1000);
    rig.port.advance(2);
    QCOMPARE(rig.lamps(), QStringLiteral("-T-"));
    rig.port.drainOutput();
    rig.port.advance(2);
    QCOMPARE(rig.lamps(), QStringLiteral("---"));
}

void TstLamps::ctsLampFollowsTheLine()
{
    Rig rig;
    // CTS is raised before monitoring starts, and starting reads the line directly. Later changes
    // reach the lamp only after pump() delivers the notification.
    rig.port.setCTS(true);
    rig.controller.setMonitoring(true);
    QCOMPARE(rig.lamps(), QStringLiteral("--C")); // no traffic needed
    rig.port.setCTS(false);
    rig.port.pump();
    QCOMPARE(rig.lamps(), QStringLiteral("---"));
    rig.port.setCTS(true);
    rig.port.pump();
    QCOMPARE(rig.lamps(), QStringLiteral("--C"));
}

void TstLamps::closePutsAllOutAndClearsTheWish()
{
    Rig rig;
    rig.port.setCTS(true);
    rig.controller.setMonitoring(true);
    rig.port.feed("x");
    rig.port.putString("*");
    rig.port.pump();
    QCOMPARE(rig.lamps(), QStringLiteral("RTC"));

    // Closing puts every lamp out and clears the monitoring flag. Reopening does not bring
    // monitoring back, so fed bytes light nothing.
    rig.port.setOpen(false);
    QCOMPARE(rig.lamps(), QStringLiteral("---"));
    QVERIFY(!rig.controller.monitoring());
    rig.port.setOpen(true);
    rig.port.feed("x");
    QCOMPARE(rig.lamps(), QStringLiteral("---")); // not monitoring until asked again

    rig.controller.setMonitoring(true); // as the link start does after opening
    // Restarting reads CTS straight away, so C lights before any traffic.
    QCOMPARE(rig.lamps(), QStringLiteral("--C"));
    rig.port.feed("x");
    QCOMPARE(rig.lamps(), QStringLiteral("R-C"));
}

void TstLamps::wishWaitsForThePortToOpen()
{
    // With the port closed, the request is kept, so monitoring() reports true, but nothing lights
    // until the port opens.
    Rig rig(false);
    rig.port.setCTS(true);
    rig.controller.setMonitoring(true);
    QVERIFY(rig.controller.monitoring());
    QCOMPARE(rig.lamps(), QStringLiteral("---"));

    rig.port.setOpen(true);
    QCOMPARE(rig.lamps(), QStringLiteral("--C"));
    rig.port.setBaud(38400); // a speed change leaves monitoring alone
    rig.port.feed("x");
    QCOMPARE(rig.lamps(), QStringLiteral("R-C"));
}

void TstLamps::settingTheSameValueChangesNothing()
{
    Rig rig;
    rig.controller.setMonitoring(true);
    rig.port.feed("x");
    rig.controller.setMonitoring(true); // a restart would put the lamp out
    QCOMPARE(rig.lamps(), QStringLiteral("R--"));
}

void TstLamps::stoppingRemovesTheNotifications()
{
    Rig rig;
    rig.port.setCTS(true);
    rig.controller.setMonitoring(true);
    rig.port.feed("x");
    QCOMPARE(rig.lamps(), QStringLiteral("R-C"));

    // Once stopped, no input, output, CTS edge or tick reaches the lamps.
    rig.controller.setMonitoring(false);
    QCOMPARE(rig.lamps(), QStringLiteral("---"));
    rig.port.feed("y");
    rig.port.putString("*");
    rig.port.setCTS(false);
    rig.port.setCTS(true);
    rig.port.advance(5);
    QCOMPARE(rig.lamps(), QStringLiteral("---"));
}

// Notifications come from the port's dispatch thread. Unread input and
// output the line has not taken keep a lamp lit, so its state can be awaited.
void TstLamps::liveOnARealPort()
{
    // On a real port there are no fake ticks. Every change is awaited with a long timeout because
    // notifications arrive from another thread.
    PtyPair pty;
    QVERIFY(pty.ok());
    vx::TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setBaud(115200);
    port.setOpen(true);
    TApdStatusLight rx, tx, cts;
    TApdSLController controller;
    controller.setComPort(&port);
    controller.setLights({&rx, &tx, &cts});
    controller.setMonitoring(true);
    QVERIFY(!rx.lit() && !tx.lit() && !cts.lit()); // a pseudo-terminal has no CTS line

    QVERIFY(pty.write("unread"));
    // Nothing reads the port's input, so the bytes wait and RX stays lit until the flush empties
    // the buffer.
    QTRY_VERIFY_WITH_TIMEOUT(rx.lit(), 10000);
    port.flushInBuffer();
    QTRY_VERIFY_WITH_TIMEOUT(!rx.lit(), 10000);

    // More than the line takes while nobody reads the other end.
    const QByteArray block(1024, 'D');
    // Stops after 16 blocks, or as soon as a whole block no longer fits. Each putString therefore
    // fits the free space, and at most 16 KiB is queued.
    for (int i = 0; i < 16 && port.outBuffFree() >= block.size(); ++i)
        port.putString(block);
    QTRY_VERIFY_WITH_TIMEOUT(tx.lit(), 10000);
    // The comma expression calls pty.received() on every retry, which drains the far end so the
    // line takes more. Only the buffer check decides the result.
    QTRY_VERIFY_WITH_TIMEOUT((pty.received(), port.outBuffUsed() == 0), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!tx.lit(), 10000);
    QVERIFY(!cts.lit());
    port.setOpen(false);
}

QTEST_MAIN(TstLamps)
#include "tst_lamps.moc"
