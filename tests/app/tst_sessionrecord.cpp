// The session record's wire entries: how the line's bytes are cut into
// entries and written as text.

#include "upgrade/familyrule.h"
#include "upgrade/sessionrecord.h"

#include <QtTest>

using vx::WireGrouper;
using Entries = QList<WireGrouper::Entry>;
// Registering the list type lets the data rows below carry expected entries through addColumn and
// QFETCH.
Q_DECLARE_METATYPE(Entries)

namespace {

// One read or write seen on the line: sent is true for bytes going out, and ms is when the chunk
// was seen.
struct Chunk {
    bool sent;
    QByteArray bytes;
    qint64 ms;
};

// Builds an expected incoming entry (sent false); out below builds an outgoing one.
WireGrouper::Entry in(const QByteArray &bytes, qint64 ms) { return {false, bytes, ms}; }
WireGrouper::Entry out(const QByteArray &bytes, qint64 ms) { return {true, bytes, ms}; }

} // namespace

Q_DECLARE_METATYPE(QList<Chunk>)

class TestSessionRecord : public QObject {
    Q_OBJECT
private slots:
    // Each row feeds chunks in order and lists the entries expected, and each entry keeps the time
    // of its first chunk. In the pause rows, a gap of 20 ms starts a new entry while 19 ms still
    // joins "47" and "300C" into one entry at 0.
    void grouping_data()
    {
        QTest::addColumn<QList<Chunk>>("chunks");
        QTest::addColumn<Entries>("entries");
        // A '>' right after the line end stays in that entry, while other text such as "boot"
        // starts a new one.
        QTest::newRow("a prompt stays with its line end")
            << QList<Chunk>{{false, "OK\r\n>", 0}} << Entries{in("OK\r\n>", 0)};
        QTest::newRow("a line end ends an entry")
            << QList<Chunk>{{false, "47300C\r\nboot", 0}} << Entries{in("47300C\r\n", 0), in("boot", 0)};
        QTest::newRow("a bare carriage return ends an entry")
            << QList<Chunk>{{true, "E1\rX\r", 0}} << Entries{out("E1\r", 0), out("X\r", 0)};
        // The "\n" at 5 ms completes the "\r" from the first read, so both reads make one entry
        // stamped 0.
        QTest::newRow("a line end split over two reads")
            << QList<Chunk>{{false, "OK\r", 0}, {false, "\n>", 5}} << Entries{in("OK\r\n>", 0)};
        QTest::newRow("a pause of 20 ms") << QList<Chunk>{{false, "47", 0}, {false, "300C", 20}}
                                          << Entries{in("47", 0), in("300C", 20)};
        QTest::newRow("a shorter pause") << QList<Chunk>{{false, "47", 0}, {false, "300C", 19}}
                                         << Entries{in("47300C", 0)};
        QTest::newRow("the direction changes")
            << QList<Chunk>{{true, "*", 0}, {false, "47300C\r\n", 1}, {true, "E1", 2}}
            << Entries{out("*", 0), in("47300C\r\n", 1), out("E1", 2)};
    }
    void grouping()
    {
        QFETCH(QList<Chunk>, chunks);
        QFETCH(Entries, entries);
        WireGrouper grouper;
        Entries got;
        // add may return nothing, or the entries closed so far.
        for (const Chunk &chunk : chunks)
            got << grouper.add(chunk.sent, chunk.bytes, chunk.ms);
        // Nothing is held back once the line has been quiet long enough.
        got << grouper.flush(chunks.constLast().ms + WireGrouper::kPauseMs, false);
        QCOMPARE(got, entries);
        // After the quiet flush, even a forced one has nothing left, so no bytes stay held.
        QVERIFY(grouper.flush(1000000, true).isEmpty());
    }

    // "OK" arrives at 100, and a flush at 119 is only 19 ms later, too soon to close the entry
    // unless the second argument forces it.
    void quietLineKeepsEntryOpen()
    {
        WireGrouper grouper;
        QVERIFY(grouper.add(false, "OK", 100).isEmpty());
        QVERIFY(grouper.flush(119, false).isEmpty());
        QCOMPARE(grouper.flush(119, true), Entries{in("OK", 100)});
    }

    void escaping()
    {
        // The length 10 is passed so the embedded NUL byte stays in the array. CR, LF, tab and
        // backslash get short escapes. NUL, ESC, DEL and 0xff become lowercase \xHH, and '~'
        // passes through unchanged.
        QCOMPARE(vx::EscapeWireBytes(QByteArray("A\r\n\t\\\x00\x1b\x7f\xff~", 10)),
                 QStringLiteral("A\\r\\n\\t\\\\\\x00\\x1b\\x7f\\xff~"));
        const auto wire = [](const char *dir, const char *bytes) {
            return QJsonObject{{"type", "wire"}, {"dir", dir}, {"bytes", vx::EscapeWireBytes(bytes)}};
        };
        // The direction becomes the prefix: "out" is written "> " and "in" is written "< ".
        QCOMPARE(vx::TraceLine(wire("out", "E1\r")), QStringLiteral("> E1\\r"));
        QCOMPARE(vx::TraceLine(wire("in", "OK\r\n>")), QStringLiteral("< OK\\r\\n>"));
    }

    void timeHasMillisecondsAndOffset()
    {
        const QDateTime time(QDate(2026, 12, 16), QTime(22, 47, 47, 123), Qt::OffsetFromUTC, -(5 * 3600 + 30 * 60));
        // The offset is written as ±hh:mm even when it is negative with minutes.
        QCOMPARE(vx::SessionRecord::timeText(time), QStringLiteral("2026-12-16T22:47:47.123-05:30"));
        const QDateTime utc(QDate(2026, 12, 16), QTime(22, 47, 47, 5), Qt::UTC);
        // UTC gets +00:00 rather than a letter, and 5 ms is padded to .005.
        QCOMPARE(vx::SessionRecord::timeText(utc), QStringLiteral("2026-12-16T22:47:47.005+00:00"));
    }

    void imageFamily_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("family");
        // The suffix is matched without regard to case: .chk gives 1, .bic gives 2, and anything
        // else gives 0.
        QTest::newRow(".chk") << "/fw/unit.chk" << 1;
        QTest::newRow(".CHK") << "unit.CHK" << 1;
        QTest::newRow(".bic") << "unit.bic" << 2;
        QTest::newRow(".Bic") << "/a.b/unit.Bic" << 2;
        QTest::newRow("other") << "unit.bin" << 0;
        // Only the file name's suffix counts, so a dot in a folder name does not.
        QTest::newRow("none") << "/fw.chk/unit" << 0;
    }
    void imageFamily()
    {
        QFETCH(QString, path);
        QFETCH(int, family);
        QCOMPARE(vx::ImageFamily(path), family);
    }

    // The images given up front: one goes to any unit, two go one to each
    // family; anything else is refused before a run starts.
    void imagesGivenUpFront_data()
    {
        QTest::addColumn<QStringList>("images");
        QTest::addColumn<int>("required");
        QTest::addColumn<QString>("error"); // empty: the images make a run
        QTest::addColumn<QString>("for47300C");
        QTest::addColumn<QString>("for5180C");
        QTest::newRow("none") << QStringList{} << 0 << "" << "" << "";
        // A single image goes to both families, even one whose family cannot be told.
        QTest::newRow("one, for any unit") << QStringList{"fw.chk"} << 0 << "" << "fw.chk" << "fw.chk";
        QTest::newRow("one of no family") << QStringList{"fw.bin"} << 1 << "" << "fw.bin" << "fw.bin";
        QTest::newRow("one per family") << QStringList{"a/fw.chk", "b/fw.bic"} << 0 << "" << "a/fw.chk" << "b/fw.bic";
        // The images are sorted by family, not by the order given.
        QTest::newRow("one per family, other order and case")
            << QStringList{"fw.BIC", "fw.Chk"} << 0 << "" << "fw.Chk" << "fw.BIC";
        QTest::newRow("two of one family")
            << QStringList{"a.bic", "b.BIC"} << 0 << "both images are for a Series 5180C ('a.bic', 'b.BIC')" << "" << "";
        QTest::newRow("a family that cannot be told")
            << QStringList{"fw.chk", "fw.bin"} << 0 << "the family of the image 'fw.bin' cannot be told" << "" << "";
        QTest::newRow("two with --family")
            << QStringList{"fw.chk", "fw.bic"} << 1 << "--family does not combine with two images" << "" << "";
        QTest::newRow("three") << QStringList{"fw.chk", "fw.bic", "fw2.bic"} << 0 << "--file is given 3 times" << ""
                               << "";
    }
    void imagesGivenUpFront()
    {
        QFETCH(QStringList, images);
        QFETCH(int, required);
        QFETCH(QString, error);
        QFETCH(QString, for47300C);
        QFETCH(QString, for5180C);
        // Rows whose required is nonzero stand for a run given --family.
        const vx::FamilyRule rule{required, false, images};
        // An expected error only has to be contained in the message. On failure, the actual
        // message is printed.
        QVERIFY2(error.isEmpty() ? rule.ImagesError().isEmpty() : rule.ImagesError().contains(error),
                 qPrintable(rule.ImagesError()));
        // A refused set has no per-family images to check.
        if (!error.isEmpty())
            return;
        // Family 1 is the 47300C image and family 2 is the 5180C image, matching the numbers
        // ImageFamily returns.
        QCOMPARE(rule.ImageFor(1), for47300C);
        QCOMPARE(rule.ImageFor(2), for5180C);
    }
};

// Runs the tests with a core application only, with no GUI.
QTEST_GUILESS_MAIN(TestSessionRecord)
#include "tst_sessionrecord.moc"
