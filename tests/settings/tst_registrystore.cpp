/*
 * Tests of TOvcRegistryStore backed by an ini file named with setFileName. WriteString values are
 * read back with ReadString and checked with an independent QSettings reader, and failures arrive
 * as EAPDException naming the key and the file. Other cases check that values QSettings parses as
 * lists or typed variants are refused, that Open and Close balance, and that setDefaultFileName
 * applies to stores constructed afterwards.
 */
#include "core/apdexception.h"
#include "settings/registrystore.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace vx;

class TestRegistryStore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // The empty value and the negative number must come back as text. A missing key or a missing
    // section gives the default.
    void writesTextAndReadsItBack()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("store.conf");
        TOvcRegistryStore store;
        store.setFileName(path);
        store.WriteString("MainForm", "NormalPos", "-8,12,300,400");
        store.WriteString("MainForm", "FileOpenDlg.FileName", "");
        store.WriteString("MainForm", "Color", "-2147483633");
        QCOMPARE(store.ReadString("MainForm", "NormalPos", "dflt"), QString("-8,12,300,400"));
        QCOMPARE(store.ReadString("MainForm", "FileOpenDlg.FileName", "dflt"), QString(""));
        QCOMPARE(store.ReadString("MainForm", "Missing", "dflt"), QString("dflt"));
        QCOMPARE(store.ReadString("NoSection", "NormalPos", "dflt"), QString("dflt"));

        // What another reader of the file sees: the section, text values.
        QSettings file(path, QSettings::IniFormat);
        QCOMPARE(file.childGroups(), QStringList{"MainForm"});
        file.beginGroup("MainForm");
        QCOMPARE(file.childKeys().size(), 3);
        for (const QString &key : file.childKeys())
            QCOMPARE(file.value(key).typeId(), QMetaType::QString);
        QCOMPARE(file.value("NormalPos").toString(), QString("-8,12,300,400"));
        QCOMPARE(file.value("Color").toString(), QString("-2147483633"));
    }

    // QSettings' ini format parses each of these values as something other than a string: a comma
    // list, a @Rect and a @Variant.
    void valueThatIsNotTextIsAnError_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("list") << QByteArray("PixelsPerInch=96, 96");
        QTest::newRow("typed rectangle") << QByteArray("PixelsPerInch=@Rect(1 2 3 4)");
        QTest::newRow("typed number") << QByteArray("PixelsPerInch=@Variant(\\0\\0\\0\\x2\\0\\0\\0`)");
    }
    void valueThatIsNotTextIsAnError()
    {
        QFETCH(QByteArray, line);
        QTemporaryDir dir;
        QFile file(dir.filePath("store.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[MainForm]\n" + line + "\nFlags=0\n");
        file.close();
        TOvcRegistryStore store;
        store.setFileName(file.fileName());
        try {
            store.ReadString("MainForm", "PixelsPerInch", "96");
            QFAIL("a value that is not text was read as text");
        } catch (const EAPDException &e) {
            QVERIFY2(e.text().contains("MainForm/PixelsPerInch"), qPrintable(e.text()));
        }
        // After the refused key, other keys of the same group still read normally.
        QCOMPARE(store.ReadString("MainForm", "Flags", "x"), QString("0"));
    }

    void unwritableStoreReadsDefaultsAndFailsToWrite()
    {
        // Root ignores file modes, so make the store's folder a plain file.
        QTemporaryDir dir;
        QFile plain(dir.filePath("plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        TOvcRegistryStore store;
        // A path running through a plain file can be neither read nor created. Reading gives the
        // default, and the write must throw, naming both the key and the full path.
        store.setFileName(dir.filePath("plain/store.conf"));
        QCOMPARE(store.ReadString("MainForm", "ShowCmd", "dflt"), QString("dflt"));
        try {
            store.WriteString("MainForm", "ShowCmd", "1");
            QFAIL("a failed write went unreported");
        } catch (const EAPDException &e) {
            QVERIFY2(e.text().contains("ShowCmd") && e.text().contains(dir.filePath("plain/store.conf")),
                     qPrintable(e.text()));
        }
    }

    void malformedFileIsStillWritten()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath("store.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[MainForm]\n\x01\x02 junk\n=\nFlags=0\n");
        file.close();
        TOvcRegistryStore store;
        store.setFileName(file.fileName());
        store.WriteString("MainForm", "ShowCmd", "3");
        QCOMPARE(QSettings(file.fileName(), QSettings::IniFormat).value("MainForm/ShowCmd").toString(), QString("3"));
    }

    // A value written while the store is opened twice must reach the file by the last Close, as a
    // separate store shows. A third Close leaves it closed.
    void openIsCountedAndValuesSurviveTheRealClose()
    {
        QTemporaryDir dir;
        TOvcRegistryStore store;
        store.setFileName(dir.filePath("store.conf"));
        store.Open();
        store.Open();
        store.WriteString("MainForm", "Flags", "0");
        store.Close();
        QVERIFY(store.IsOpen());
        store.Close();
        QVERIFY(!store.IsOpen());
        store.Close();
        QVERIFY(!store.IsOpen());
        TOvcRegistryStore other;
        other.setFileName(dir.filePath("store.conf"));
        QCOMPARE(other.ReadString("MainForm", "Flags", "x"), QString("0"));
    }

    // The default name is taken at construction, so clearing it at once still leaves this store
    // redirected, and its write creates the file.
    void defaultRedirectAppliesToLaterStores()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("redirected.conf");
        TOvcRegistryStore::setDefaultFileName(path);
        TOvcRegistryStore store;
        TOvcRegistryStore::setDefaultFileName(QString());
        QCOMPARE(store.FileName(), path);
        store.WriteString("MainForm", "Flags", "0");
        QVERIFY(QFile::exists(path));
    }

    void nativeStoreIsNamedForTheMaker()
    {
        // Only the name is looked at: nothing is read or written there.
        TOvcRegistryStore store;
        const QString name = store.FileName();
        QVERIFY2(name.contains("Vantorix") && name.contains("Upgrade Utility"), qPrintable(name));
    }
};

QTEST_GUILESS_MAIN(TestRegistryStore)
#include "tst_registrystore.moc"
