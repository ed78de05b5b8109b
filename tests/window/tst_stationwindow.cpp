// The station window over the station supervisor and its batch children
// (the built program): the port chooser, rows that follow the units, the
// summary and its CSV report, Stop once and twice and a close in the middle
// of a transfer, and what the window remembers.

#include "window/stationwindow.h"
#include "support/appsandbox.h"
#include "support/pacedunit.h"
#include "support/sparepty.h"
#include "linkemulator.h"
#include "virtualinstrument.h"

#include "link/comport.h"
#include "settings/registrystore.h"

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <csignal>

using namespace vx;
using namespace vx::test;

namespace {

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

sim::InstrumentKnobs unitKnobs(sim::Family family, sim::ReplyFault verify = sim::ReplyFault::None)
{
    sim::InstrumentKnobs knobs;
    knobs.family = family;
    knobs.beaconsToSwitchOn = 1;
    knobs.verifyFault = verify;
    return knobs;
}

// A unit on a pseudo-terminal of its own, as fast as the terminal goes.
struct Unit {
    sim::VirtualInstrument instrument;
    explicit Unit(const sim::InstrumentKnobs &knobs)
        : instrument(knobs)
    {
        instrument.start();
    }
    ~Unit() { instrument.stop(); }
    QString path() const { return QString::fromStdString(instrument.devicePath()); }
};


// The processes whose parent is this one, by process id, with the state
// letter of each ('T' for stopped).
QMap<qint64, char> childProcessStates()
{
    QMap<qint64, char> children;
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1) == self.toLatin1())
            children.insert(entry.toLongLong(), fields.value(0).left(1).constData()[0]);
    }
    return children;
}

int childProcesses()
{
    return int(childProcessStates().size());
}

// The station's child that runs on `port`, 0 when there is none.
qint64 childOn(const QString &port)
{
    for (const qint64 pid : childProcessStates().keys()) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').contains(port.toLocal8Bit()))
            return pid;
    }
    return 0;
}

QString cell(const StationWindow &window, int row, int column)
{
    const QTableWidgetItem *item = window.Controls().Rows->item(row, column);
    return item ? item->text() : QString();
}

QProgressBar *bar(const StationWindow &window, int row)
{
    return qobject_cast<QProgressBar *>(window.Controls().Rows->cellWidget(row, StationWindow::ProgressColumn));
}

// Every cell's text is whole in its column, and every bar's on one line
// within the bar.
void verifyTextsWhole(const StationWindow &window)
{
    const QTableWidget *rows = window.Controls().Rows;
    for (int column = 0; column < rows->columnCount(); ++column) {
        if (column == StationWindow::ProgressColumn || rows->isColumnHidden(column))
            continue;
        for (int row = 0; row < rows->rowCount(); ++row) {
            const int needed = rows->fontMetrics().horizontalAdvance(cell(window, row, column));
            QVERIFY2(needed < rows->columnWidth(column),
                     qPrintable(QStringLiteral("%1 in %2 px").arg(cell(window, row, column)).arg(rows->columnWidth(column))));
        }
    }
    for (int row = 0; row < rows->rowCount(); ++row) {
        const QProgressBar *progress = bar(window, row);
        QVERIFY2(progress->fontMetrics().horizontalAdvance(progress->text()) < progress->width(), qPrintable(progress->text()));
    }
}

// Splits CSV text as a spreadsheet reads it: quoted fields may hold
// separators, doubled quotes and line breaks.
QList<QStringList> parseCsv(const QString &text)
{
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    const auto at = [&text](qsizetype i) { return i < text.size() ? text[i] : QChar(); };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('"') && at(i + 1) == QLatin1Char('"'))
                field += text[++i];
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                field += c;
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            row << field;
            field.clear();
        } else if (c == QLatin1Char('\r') && at(i + 1) == QLatin1Char('\n')) {
            row << field;
            field.clear();
            rows << row;
            row.clear();
            ++i;
        } else {
            field += c;
        }
    }
    return rows;
}

} // namespace

class TestStationWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QStringList m_shown;
    QString m_chk, m_bic, m_bigChk;
    QByteArray m_chkBytes, m_bicBytes;

    StationWindowSetup setupFor(const QStringList &ports) const
    {
        StationWindowSetup setup;
        setup.ports = ports;
        setup.files = {m_chk, m_bic};
        return setup;
    }
    static void start(StationWindow &window)
    {
        window.SetChildProgram(QStringLiteral(VXUPGRADE_EXE));
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Start has the keyboard focus, so Enter starts.
        QCOMPARE(QApplication::focusWidget(), window.Controls().Start);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(window.Running());
    }
    // After a run: no child is left, and no port is held.
    static void verifyLetGo(const QStringList &ports)
    {
        QTRY_COMPARE(childProcesses(), 0);
        for (const QString &port : ports)
            QVERIFY2(!TApdComPort::holderOf(port), qPrintable(port));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        useSandbox(m_dir, m_shown);
        // A window closed in a test is not the end of the test program.
        QApplication::setQuitOnLastWindowClosed(false);
        // The children keep their settings in the sandbox too.
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
        m_chk = m_dir.filePath(QStringLiteral("unit.chk"));
        m_bic = m_dir.filePath(QStringLiteral("unit.bic"));
        // Long enough at the paced line's speed to be stopped in the middle.
        m_bigChk = m_dir.filePath(QStringLiteral("big.chk"));
        m_chkBytes = randomBytes(3000);
        m_bicBytes = randomBytes(2500);
        for (const auto &[path, bytes] : {std::pair{m_chk, m_chkBytes}, std::pair{m_bic, m_bicBytes},
                                          std::pair{m_bigChk, randomBytes(64 * 1024)}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        }
    }

    void cleanup()
    {
        QFile::remove(m_dir.filePath(QStringLiteral("settings.ini")));
        QFile::remove(m_dir.filePath(QStringLiteral("VXUpgrade.ini")));
        QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join(QLatin1Char('\n'))));
    }

    // Three units at once, one of each family and one that rejects the
    // checksum: the rows fill in, the progress moves, each unit gets the
    // image of its own family once, and the summary and the report say so.
    void threeUnitsBothFamilies()
    {
        Unit chk(unitKnobs(sim::Family::F47300C));
        Unit bic(unitKnobs(sim::Family::F5180C));
        Unit rejecting(unitKnobs(sim::Family::F47300C, sim::ReplyFault::Err));
        const QStringList ports{chk.path(), bic.path(), rejecting.path()};
        StationWindowSetup setup = setupFor(ports);
        setup.log = m_dir.filePath(QStringLiteral("station.log"));
        StationWindow window(setup);
        QCOMPARE(window.windowTitle(), QStringLiteral("Vantorix Upgrade Station"));
        start(window);
        QCOMPARE(window.Controls().Rows->rowCount(), 3);
        // What a run could be changed by is disabled while it goes on.
        for (QWidget *control : {static_cast<QWidget *>(window.Controls().Ports), static_cast<QWidget *>(window.Controls().Images[0]),
                                 static_cast<QWidget *>(window.Controls().Loop), static_cast<QWidget *>(window.Controls().Start)})
            QVERIFY(!control->isEnabled());
        QVERIFY(window.Controls().Stop->isEnabled());
        QList<std::shared_ptr<QSignalSpy>> progress;
        for (int row = 0; row < 3; ++row)
            progress << std::make_shared<QSignalSpy>(bar(window, row), &QProgressBar::valueChanged);
        QTRY_VERIFY_WITH_TIMEOUT(!window.Running(), 90000);
        verifyTextsWhole(window);
        QVERIFY(window.grab().save(qEnvironmentVariable("VX_TEST_ARTIFACTS", m_dir.path()) + "/stationwindow.png"));

        const QString expected[3][2] = {{QStringLiteral("Series 47300C"), QStringLiteral("flashed")},
                                        {QStringLiteral("Series 5180C"), QStringLiteral("flashed")},
                                        {QStringLiteral("Series 47300C"),
                                         QStringLiteral("Upgrade stopped during the checksum verification: ")}};
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(cell(window, row, StationWindow::PortColumn), ports[row]);
            QCOMPARE(cell(window, row, StationWindow::FamilyColumn), expected[row][0]);
            QVERIFY2(cell(window, row, StationWindow::ResultColumn).startsWith(expected[row][1]),
                     qPrintable(cell(window, row, StationWindow::ResultColumn)));
            // The bar rose to its end through values on the way.
            QVERIFY(progress[row]->size() >= 2);
            QCOMPARE(bar(window, row)->value(), bar(window, row)->maximum());
        }
        QCOMPARE(chk.instrument.downloads(), 1);
        QCOMPARE(bic.instrument.downloads(), 1);
        QCOMPARE(rejecting.instrument.downloads(), 1);
        QCOMPARE(chk.instrument.image().left(m_chkBytes.size()), m_chkBytes);
        QCOMPARE(bic.instrument.image().left(m_bicBytes.size()), m_bicBytes);
        QCOMPARE(chk.instrument.flashes(), 1);
        QCOMPARE(bic.instrument.flashes(), 1);
        QCOMPARE(rejecting.instrument.flashes(), 0);
        QCOMPARE(window.Controls().Status->text(), QStringLiteral("Done: 2 flashed, 1 failed"));

        const QStringList summary = window.Controls().Summary->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(summary.size(), 4);
        QVERIFY2(QRegularExpression(QStringLiteral("^Port +Family +Seconds +Result$")).match(summary[0]).hasMatch(),
                 qPrintable(summary[0]));
        for (int row = 0; row < 3; ++row) {
            const QString line = QRegularExpression::escape(ports[row]) + QStringLiteral(" +") + expected[row][0]
                                 + QStringLiteral(" +[0-9]+\\.[0-9] +") + QRegularExpression::escape(expected[row][1]);
            QVERIFY2(QRegularExpression(QLatin1Char('^') + line).match(summary[row + 1]).hasMatch(),
                     qPrintable(summary[row + 1]));
        }
        for (QWidget *control : {static_cast<QWidget *>(window.Controls().Ports), static_cast<QWidget *>(window.Controls().Start),
                                 static_cast<QWidget *>(window.Controls().SaveReport)})
            QVERIFY(control->isEnabled());

        // The record holds each port's result and ends with the summary.
        QFile log(setup.log);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QList<QByteArray> entries = log.readAll().trimmed().split('\n');
        QStringList resultPorts;
        for (const QByteArray &line : entries) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.value("type") == "result")
                resultPorts << entry.value("port").toString();
        }
        QCOMPARE(QSet<QString>(resultPorts.cbegin(), resultPorts.cend()), QSet<QString>(ports.cbegin(), ports.cend()));
        QCOMPARE(resultPorts.size(), 3);
        QCOMPARE(QJsonDocument::fromJson(entries.constLast()).object().value("type").toString(), QStringLiteral("summary"));

        const QString reportPath = m_dir.filePath(QStringLiteral("report.csv"));
        QString error;
        QVERIFY2(window.SaveReportTo(reportPath, &error), qPrintable(error));
        QFile report(reportPath);
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QList<QStringList> rows = parseCsv(QString::fromUtf8(report.readAll()));
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0], (QStringList{"Port", "Device", "Family", "Image", "SHA-256", "Seconds", "Result", "Flashed",
                                       "Failed"}));
        const QString images[3] = {m_chk, m_bic, m_chk};
        for (int row = 0; row < 3; ++row) {
            const QStringList &fields = rows[row + 1];
            QCOMPARE(fields.size(), 9);
            QCOMPARE(fields[0], ports[row]);
            QCOMPARE(fields[2], expected[row][0]);
            QCOMPARE(fields[3], images[row]);
            QFile image(images[row]);
            QVERIFY(image.open(QIODevice::ReadOnly));
            QCOMPARE(fields[4], QString::fromLatin1(QCryptographicHash::hash(image.readAll(), QCryptographicHash::Sha256).toHex()));
            QVERIFY(fields[5].toDouble() > 0);
            QVERIFY(fields[6].startsWith(expected[row][1]));
            const bool flashed = row < 2;
            QCOMPARE(fields.mid(7), (QStringList{flashed ? "1" : "0", flashed ? "0" : "1"}));
        }
        verifyLetGo(ports);
    }

    // A unit in the middle of its transfer and a port still waiting for its
    // unit. Stop once lets the transfer finish and ends the wait; Stop twice
    // and closing the window cancel the transfer too. No child and no port
    // lock are left; a close takes the window away once the children ended.
    //
    // A child that was stopped (SIGSTOP) for longer than its reply wait wakes
    // with a due time-out and no answer: it must hear the cancel before it
    // sends anything again, so the unit gets no block after the stop.
    void stopDuringATransfer_data()
    {
        QTest::addColumn<int>("stops");
        QTest::addColumn<bool>("close");
        QTest::addColumn<bool>("childStopped");
        QTest::addColumn<QString>("transferResult");
        QTest::addColumn<QString>("waitResult");
        const QString stopped = QStringLiteral("Upgrade stopped by the operator during the ");
        const QString terminated = QStringLiteral("Upgrade interrupted by SIGTERM during the ");
        QTest::newRow("stop once") << 1 << false << false << "flashed" << stopped;
        QTest::newRow("stop twice") << 2 << false << false << stopped + "download" << stopped;
        QTest::newRow("close") << 0 << true << false << terminated + "download" << terminated;
        QTest::newRow("stop twice, the child stopped") << 2 << false << true << stopped + "download" << stopped;
        QTest::newRow("close, the child stopped") << 0 << true << true << terminated + "download" << terminated;
    }
    void stopDuringATransfer()
    {
        QFETCH(int, stops);
        QFETCH(bool, close);
        QFETCH(bool, childStopped);
        QFETCH(QString, transferResult);
        QFETCH(QString, waitResult);
        // Once the child is stopped, the unit's answers are lost: it wakes
        // with its reply wait over and nothing to read.
        std::atomic<bool> answersLost{false};
        PacedUnit paced(unitKnobs(sim::Family::F47300C), [&](sim::Direction direction, std::uint64_t, char byte) {
            const bool lost = answersLost && direction == sim::Direction::PeerToProgram;
            return sim::ByteFault{lost ? std::string() : std::string(1, byte)};
        });
        SparePty waiting;
        QVERIFY(waiting.isOk());
        const QStringList ports{paced.programPath(), waiting.path()};
        StationWindowSetup setup = setupFor(ports);
        setup.files = QStringList{m_bigChk};
        StationWindow window(setup);
        start(window);
        QTRY_VERIFY_WITH_TIMEOUT(bar(window, 0)->value() > 0, 60000);
        QVERIFY(window.Running());
        verifyTextsWhole(window);
        qsizetype receivedBeforeStop = -1;
        if (childStopped) {
            const qint64 child = childOn(ports[0]);
            QVERIFY(child > 0);
            QCOMPARE(::kill(pid_t(child), SIGSTOP), 0);
            QTRY_COMPARE(childProcessStates().value(child), 'T');
            answersLost = true;
            // Past the reply wait of a block (91 ticks), and long enough for
            // the cable to hand over what the child had written.
            QTest::qWait(7000);
            receivedBeforeStop = paced.unit.received().size();
        }
        for (int i = 0; i < stops; ++i)
            QTest::mouseClick(window.Controls().Stop, Qt::LeftButton);
        if (close)
            window.CloseFor(QStringLiteral("SIGTERM"));
        QTRY_VERIFY_WITH_TIMEOUT(!window.Running(), 90000);
        QVERIFY2(cell(window, 0, StationWindow::ResultColumn).startsWith(transferResult),
                 qPrintable(cell(window, 0, StationWindow::ResultColumn)));
        QVERIFY2(cell(window, 1, StationWindow::ResultColumn).startsWith(waitResult),
                 qPrintable(cell(window, 1, StationWindow::ResultColumn)));
        QCOMPARE(paced.unit.flashes(), stops == 1 ? 1 : 0);
        if (childStopped) {
            // At most the cancel sequence: no block (SOH, STX) and no EOT.
            const QByteArray after = paced.unit.received().mid(receivedBeforeStop);
            QVERIFY2(!after.contains('\x01') && !after.contains('\x02') && !after.contains('\x04'), after.toHex(' ').constData());
            QCOMPARE(paced.unit.duplicates(), 0);
        }
        QTRY_COMPARE(window.isVisible(), !close);
        verifyLetGo(ports);
    }

    // What cannot make a run is refused with a word, and nothing starts.
    void startRefusesImagesThatDoNotFit_data()
    {
        QTest::addColumn<QString>("chkField");
        QTest::addColumn<QString>("bicField");
        QTest::addColumn<QString>("warning");
        QTest::newRow("no image") << QString() << QString() << "Choose an image for at least one family.";
        QTest::newRow("a 47300C image in the 5180C field")
            << QString() << "unit.chk" << "unit.chk is a Series 47300C image: choose it in the Series 47300C field.";
        QTest::newRow("an image of no family beside another")
            << "unit.chk" << "unit.bin" << "the family of the image";
    }
    void startRefusesImagesThatDoNotFit()
    {
        QFETCH(QString, chkField);
        QFETCH(QString, bicField);
        QFETCH(QString, warning);
        SparePty port;
        QVERIFY(port.isOk());
        StationWindow window(setupFor({port.path()}));
        window.Controls().Images[0]->setText(chkField.isEmpty() ? QString() : m_dir.filePath(chkField));
        window.Controls().Images[1]->setText(bicField.isEmpty() ? QString() : m_dir.filePath(bicField));
        QString shown;
        QTimer::singleShot(0, &window, [&] {
            QTRY_VERIFY(QApplication::activeModalWidget());
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            shown = box->text();
            box->accept();
        });
        window.StartRun();
        QVERIFY2(shown.contains(warning), qPrintable(shown));
        QVERIFY(!window.Supervisor());
    }

    // In loop mode a row counts its units; Stop ends the wait for the next
    // one, which is no unit.
    void loopCountsUnits()
    {
        sim::InstrumentKnobs knobs = unitKnobs(sim::Family::F47300C);
        knobs.units = 2;
        Unit line(knobs);
        StationWindowSetup setup = setupFor({line.path()});
        setup.files = QStringList{m_chk};
        setup.loop = true;
        StationWindow window(setup);
        start(window);
        QVERIFY(!window.Controls().Rows->isColumnHidden(StationWindow::FlashedColumn));
        QTRY_COMPARE_WITH_TIMEOUT(cell(window, 0, StationWindow::FlashedColumn), QStringLiteral("2"), 90000);
        // The next unit's wait has begun with the count: Stop ends it.
        QTest::mouseClick(window.Controls().Stop, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window.Running(), 60000);
        QCOMPARE(cell(window, 0, StationWindow::FailedColumn), QStringLiteral("0"));
        QCOMPARE(cell(window, 0, StationWindow::ResultColumn), QStringLiteral("unit 2: flashed"));
        const QString waitEnd = cell(window, 0, StationWindow::StatusColumn);
        QVERIFY2(waitEnd.startsWith(QStringLiteral("Upgrade stopped by the operator during ")), qPrintable(waitEnd));
        QCOMPARE(window.Controls().Status->text(), QStringLiteral("Done: 2 flashed, 0 failed"));
        QCOMPARE(line.instrument.flashes(), 2);
        QCOMPARE(line.instrument.downloads(), 2);
        const QStringList summary = window.Controls().Summary->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(summary.size(), 2);
        QVERIFY2(QRegularExpression(QStringLiteral("^Port +Family +Flashed +Failed +Last failure$")).match(summary[0]).hasMatch(),
                 qPrintable(summary[0]));
        QVERIFY2(QRegularExpression(QRegularExpression::escape(line.path()) + QStringLiteral(" +Series 47300C +2 +0 +-$"))
                     .match(summary[1])
                     .hasMatch(),
                 qPrintable(summary[1]));
        verifyLetGo({line.path()});
    }

    // A port no unit can come to leaves the loop at once, its row says why,
    // and the run ends by itself.
    void portLeavingTheLoopSaysSo()
    {
        const QString missing = m_dir.filePath(QStringLiteral("no-such-adapter"));
        StationWindowSetup setup = setupFor({missing});
        setup.files = QStringList{m_chk};
        setup.loop = true;
        StationWindow window(setup);
        start(window);
        QTRY_VERIFY_WITH_TIMEOUT(!window.Running(), 60000);
        const QString status = cell(window, 0, StationWindow::StatusColumn);
        QVERIFY2(status.startsWith(QStringLiteral("left the loop: ")), qPrintable(status));
        QCOMPARE(cell(window, 0, StationWindow::FailedColumn), QStringLiteral("0"));
        QCOMPARE(window.Controls().Status->text(), QStringLiteral("Done: 0 flashed, 0 failed"));
        verifyLetGo({missing});
    }

    // The devices present, and a given pseudo-terminal the device list
    // would not show; a held one says who holds it and cannot be checked.
    void portChooser()
    {
        SparePty mapped, held, given;
        QVERIFY(mapped.isOk() && held.isOk() && given.isOk());
        QVERIFY(writeIni(m_dir, "[Ports]\nCOM7=" + mapped.path().toLocal8Bit() + "\nCOM8=" + held.path().toLocal8Bit() + '\n'));
        QProcess holder;
        holder.start(QStringLiteral("flock"), {QStringLiteral("-n"), held.path(), QStringLiteral("sh"), QStringLiteral("-c"),
                                               QStringLiteral("echo locked; exec sleep 60")});
        QVERIFY(holder.waitForReadyRead(10000));
        const auto guard = qScopeGuard([&] {
            holder.kill();
            holder.waitForFinished();
        });
        StationWindow window(setupFor({given.path(), QStringLiteral("7")}));
        QMap<QString, QListWidgetItem *> items; // by port
        for (int row = 0; row < window.Controls().Ports->count(); ++row) {
            QListWidgetItem *item = window.Controls().Ports->item(row);
            items.insert(item->data(Qt::UserRole).toString(), item);
        }
        QVERIFY(items.contains(QStringLiteral("7")) && items.contains(QStringLiteral("8")) && items.contains(given.path()));
        QCOMPARE(items[QStringLiteral("7")]->text(), QStringLiteral("COM 7 (%1)").arg(mapped.path()));
        QCOMPARE(items[QStringLiteral("7")]->checkState(), Qt::Checked);
        QCOMPARE(items[given.path()]->checkState(), Qt::Checked);
        QVERIFY2(items[QStringLiteral("8")]->text().contains(QLatin1String("in use by")), qPrintable(items[QStringLiteral("8")]->text()));
        QVERIFY(!(items[QStringLiteral("8")]->flags() & Qt::ItemIsEnabled));
        QCOMPARE(items[QStringLiteral("8")]->checkState(), Qt::Unchecked);
    }

    // A given port that another program holds says who and cannot be
    // checked, as a listed one does. Refresh reads the ports and their
    // holders again: a port let go can be checked, a device mapped since
    // appears, and what the operator checked stays checked.
    void portListRefreshes()
    {
        SparePty free, held, mappedLater;
        QVERIFY(free.isOk() && held.isOk() && mappedLater.isOk());
        // It holds the port until its input ends.
        QProcess holder;
        holder.start(QStringLiteral("flock"), {QStringLiteral("-n"), held.path(), QStringLiteral("-c"),
                                               QStringLiteral("echo locked; read line")});
        QVERIFY(holder.waitForReadyRead(10000));
        StationWindow window(setupFor({free.path(), held.path()}));
        const auto itemFor = [&window](const QString &port) -> QListWidgetItem * {
            for (int row = 0; row < window.Controls().Ports->count(); ++row) {
                if (window.Controls().Ports->item(row)->data(Qt::UserRole).toString() == port)
                    return window.Controls().Ports->item(row);
            }
            return nullptr;
        };
        QVERIFY(itemFor(free.path()) && itemFor(held.path()));
        QCOMPARE(itemFor(free.path())->checkState(), Qt::Checked);
        QVERIFY2(itemFor(held.path())->text().contains(QLatin1String("in use by")), qPrintable(itemFor(held.path())->text()));
        QVERIFY(!(itemFor(held.path())->flags() & Qt::ItemIsEnabled));
        QCOMPARE(itemFor(held.path())->checkState(), Qt::Unchecked);
        QVERIFY(!itemFor(QStringLiteral("9")));

        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished());
        QVERIFY(writeIni(m_dir, "[Ports]\nCOM9=" + mappedLater.path().toLocal8Bit() + '\n'));
        QTest::mouseClick(window.Controls().Refresh, Qt::LeftButton);
        QVERIFY(itemFor(free.path()) && itemFor(held.path()) && itemFor(QStringLiteral("9")));
        QCOMPARE(itemFor(free.path())->checkState(), Qt::Checked);
        QCOMPARE(itemFor(held.path())->text(), held.path());
        QVERIFY(itemFor(held.path())->flags() & Qt::ItemIsEnabled);
        QCOMPARE(itemFor(QStringLiteral("9"))->text(), QStringLiteral("COM 9 (%1)").arg(mappedLater.path()));
    }

    // Ports, images, the loop setting and the size come back in the next
    // window; the main window's section is left alone.
    void remembersItsChoices()
    {
        SparePty port;
        QVERIFY(port.isOk());
        {
            QSettings settings(m_dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
            settings.setValue(QStringLiteral("MainForm/NormalPos"), QStringLiteral("1,2,3,4"));
        }
        {
            StationWindowSetup setup = setupFor({port.path()});
            setup.loop = true;
            StationWindow window(setup);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            window.resize(720, 510);
            window.close();
        }
        StationWindow window(StationWindowSetup{});
        QCOMPARE(window.Controls().Images[0]->text(), m_chk);
        QCOMPARE(window.Controls().Images[1]->text(), m_bic);
        QVERIFY(window.Controls().Loop->isChecked());
        QCOMPARE(window.size(), QSize(720, 510));
        QStringList checked;
        for (int row = 0; row < window.Controls().Ports->count(); ++row) {
            if (window.Controls().Ports->item(row)->checkState() == Qt::Checked)
                checked << window.Controls().Ports->item(row)->data(Qt::UserRole).toString();
        }
        QCOMPARE(checked, QStringList{port.path()});
        QSettings settings(m_dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("MainForm"));
        QCOMPARE(settings.childKeys(), QStringList{QStringLiteral("NormalPos")});
        QCOMPARE(settings.value(QStringLiteral("NormalPos")).toString(), QStringLiteral("1,2,3,4"));
    }

    // A size and place remembered where there was more room (a larger
    // screen, a smaller scale) are fitted into the screen's available area.
    void fitsItsScreen_data()
    {
        QTest::addColumn<QSize>("overScreen"); // how far the remembered size goes beyond the screen
        QTest::addColumn<QPoint>("offset");    // where it was, from the screen's corner
        QTest::newRow("larger than the screen") << QSize(500, 350) << QPoint(0, 0);
        QTest::newRow("wider, placed to the right") << QSize(200, -200) << QPoint(100, 40);
        QTest::newRow("fits, placed over the bottom edge") << QSize(-100, -200) << QPoint(10, 300);
    }
    void fitsItsScreen()
    {
        QFETCH(QSize, overScreen);
        QFETCH(QPoint, offset);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        const QSize remembered = available.size() + overScreen;
        const QPoint place = available.topLeft() + offset;
        {
            QSettings settings(m_dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
            settings.setValue(QStringLiteral("StationForm/Size"), QStringLiteral("%1,%2").arg(remembered.width()).arg(remembered.height()));
            settings.setValue(QStringLiteral("StationForm/NormalPos"), QStringLiteral("%1,%2,%3,%4")
                                                                           .arg(place.x())
                                                                           .arg(place.y())
                                                                           .arg(place.x() + remembered.width())
                                                                           .arg(place.y() + remembered.height()));
        }
        StationWindow window(StationWindowSetup{});
        QCOMPARE(window.size(), remembered.boundedTo(available.size()));
        QVERIFY2(available.contains(window.geometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4").arg(window.x()).arg(window.y()).arg(window.width()).arg(window.height())));
        QCOMPARE(window.pos(), QPoint(std::min(place.x(), available.right() + 1 - window.width()),
                                      std::min(place.y(), available.bottom() + 1 - window.height())));
    }

    // Fields a spreadsheet would split or join wrongly are quoted.
    void reportQuotesFields_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("failure");
        QTest::newRow("plain") << "/dev/ttyUSB0" << "no answer";
        QTest::newRow("comma") << "/dev/a,b" << "the unit said ERR, twice";
        QTest::newRow("quotes") << "/dev/\"odd\"" << "it said \"no\"";
        QTest::newRow("line break") << "/dev/ttyS1" << "first\nsecond";
    }
    void reportQuotesFields()
    {
        QFETCH(QString, port);
        QFETCH(QString, failure);
        StationPort station(port);
        station.beginUnit();
        station.take(QJsonObject{{"type", "result"}, {"outcome", "failed"}, {"step", "link"}, {"text", failure}});
        station.endUnit({}, 1.25, false);
        const QList<QStringList> rows = parseCsv(SummaryCsv({station}));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[1].size(), 9);
        QCOMPARE(rows[1][0], port);
        QCOMPARE(rows[1][6], QStringLiteral("link: ") + failure);
        QCOMPARE(rows[1].mid(7), (QStringList{"0", "1"}));
    }
};

QTEST_MAIN(TestStationWindow)
#include "tst_stationwindow.moc"
