// The tick clock's wait: its length, its nested event loop and its early end
// on a quit request.

#include "core/ticks.h"

#include <QMetaObject>
#include <QTest>
#include <QTimer>

using namespace vx;

class TestTicks : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { ResetQuitRequest(); }
    void waitsMoreThanItsTicks_data();
    void waitsMoreThanItsTicks();
    void nothingToWaitForReturnsAtOnce();
    void quitRequestEndsNestedWait();
};

void TestTicks::waitsMoreThanItsTicks_data()
{
    QTest::addColumn<int>("ticks");
    QTest::addColumn<bool>("yield");
    QTest::newRow("1 tick, events handled") << 1 << true;
    QTest::newRow("3 ticks, events handled") << 3 << true;
    QTest::newRow("1 tick, blocking") << 1 << false;
    QTest::newRow("3 ticks, blocking") << 3 << false;
}

void TestTicks::waitsMoreThanItsTicks()
{
    QFETCH(int, ticks);
    QFETCH(bool, yield);
    bool served = false;
    QMetaObject::invokeMethod(this, [&] { served = true; }, Qt::QueuedConnection);
    const quint32 start = TickCount();
    DelayTicks(ticks, yield);
    QVERIFY(TickCount() - start > quint32(ticks));
    QCOMPARE(served, yield); // only the yielding wait handles events
    QTest::qWait(0);
    QVERIFY(served);
}

void TestTicks::nothingToWaitForReturnsAtOnce()
{
    bool served = false;
    QMetaObject::invokeMethod(this, [&] { served = true; }, Qt::QueuedConnection);
    DelayTicks(0, true);
    DelayTicks(-5, true);
    QVERIFY(!served); // no event loop ran
    QTest::qWait(0);
    QVERIFY(served);
}

void TestTicks::quitRequestEndsNestedWait()
{
    const quint32 start = TickCount();
    QTimer::singleShot(0, [] { RequestQuit(); });
    DelayTicks(10000, true);
    QVERIFY(QuitRequested()); // stays pending for the waits further out
    DelayTicks(10000, true);
    DelayTicks(10000, false);
    QVERIFY(TickCount() - start < 10000);
}

QTEST_GUILESS_MAIN(TestTicks)
#include "tst_ticks.moc"
