/*
 * Tests of the ini reader and the store built on it. GetPrivateProfileString and
 * GetPrivateProfileKeys read raw bytes that writeFile puts in a temporary folder. TOvcIniFileStore
 * is pointed at such a folder with setDirectory, or with the default directory, before its
 * accessors are checked. QStandardPaths test mode is on for the whole run; ConfigEnvironment turns
 * it off only while one lookup-order row redirects the XDG variables, and puts everything back
 * when it goes out of scope.
 */
#include "settings/inifilestore.h"
#include "settings/privateprofile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

using namespace vx;

namespace {

// Returns the full path of the written file. A failed open or a short write stops the whole run
// through qFatal, so no test ever reads a partial file.
QString writeFile(const QTemporaryDir &dir, const QByteArray &content, const QString &name = "test.ini")
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// The configuration folders of a user session, for one test; test mode (which
// replaces them with a folder of its own) is off meanwhile.
class ConfigEnvironment {
public:
    // The current values are saved first so the destructor can put them back. qgetenv gives a null
    // array for an unset variable, and restore uses that to unset it again instead of setting it
    // empty. The system folders become an XDG search list, so {a, b} becomes "a:b".
    ConfigEnvironment(const QString &home, const QStringList &system)
        : m_home(qgetenv("XDG_CONFIG_HOME"))
        , m_system(qgetenv("XDG_CONFIG_DIRS"))
    {
        QStandardPaths::setTestModeEnabled(false);
        qputenv("XDG_CONFIG_HOME", home.toLocal8Bit());
        qputenv("XDG_CONFIG_DIRS", system.join(':').toLocal8Bit());
    }
    ~ConfigEnvironment()
    {
        restore("XDG_CONFIG_HOME", m_home);
        restore("XDG_CONFIG_DIRS", m_system);
        QStandardPaths::setTestModeEnabled(true);
    }

private:
    static void restore(const char *name, const QByteArray &value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    QByteArray m_home;
    QByteArray m_system;
};

} // namespace

class TestIniFile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // A "<default>" result means the lookup fell back to the default passed in readString. A row
    // therefore can't tell a missing key from a key whose stored text is "<default>".
    void readString_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        const QString S = "Upgrade Application Settings";
        const QString K = "ExpertMode";
        const QByteArray head = "[Upgrade Application Settings]\n";

        QTest::newRow("plain") << head + "ExpertMode=True\n" << S << K << "True";
        QTest::newRow("names in another case") << QByteArray("[UPGRADE application SETTINGS]\nexpertMODE=on\n") << S << K << "on";
        QTest::newRow("blanks around key and value") << head + "  ExpertMode  =   a value  \t\n" << S << K << "a value";
        QTest::newRow("blanks inside the brackets") << QByteArray("[  Upgrade Application Settings ]\nExpertMode=1\n") << S << K << "1";
        // Only one matched outer pair of quotes is removed, and this happens after trimming, so
        // blanks inside the quotes survive: " TRUE " gives ` TRUE `, and ""x"" gives "x".
        QTest::newRow("double quotes removed") << head + "ExpertMode=\" TRUE \"\n" << S << K << " TRUE ";
        QTest::newRow("single quotes removed") << head + "ExpertMode='on'\n" << S << K << "on";
        QTest::newRow("one pair only") << head + "ExpertMode=\"\"x\"\"\n" << S << K << "\"x\"";
        QTest::newRow("unmatched quote kept") << head + "ExpertMode=\"x\n" << S << K << "\"x";
        QTest::newRow("mixed quotes kept") << head + "ExpertMode=\"x'\n" << S << K << "\"x'";
        QTest::newRow("lone quote kept") << head + "ExpertMode=\"\n" << S << K << "\"";
        QTest::newRow("empty value is a value") << head + "ExpertMode=\n" << S << K << "";
        QTest::newRow("equals sign in value") << head + "ExpertMode=a=b\n" << S << K << "a=b";
        // A ';' starts a comment only when it comes first on a line after blanks; in the next row
        // it stays part of the value.
        QTest::newRow("comment line skipped") << head + ";ExpertMode=commented\n  ; ExpertMode=also\nExpertMode=real\n" << S << K << "real";
        QTest::newRow("semicolon inside a value stays") << head + "ExpertMode=a ; b\n" << S << K << "a ; b";
        QTest::newRow("CRLF") << QByteArray("[Upgrade Application Settings]\r\nExpertMode=on\r\nOther=x\r\n") << S << K << "on";
        QTest::newRow("CR only") << QByteArray("[Upgrade Application Settings]\rExpertMode=on\rOther=x\r") << S << K << "on";
        QTest::newRow("no final line end") << head + "ExpertMode=on" << S << K << "on";
        // Within one block the first match wins, case-insensitively. A header that appears again
        // is searched in file order: the first block lacks the key, [X] is skipped, and the
        // repeated block supplies 2.
        QTest::newRow("first duplicate wins") << head + "ExpertMode=1\nEXPERTMODE=2\n" << S << K << "1";
        QTest::newRow("repeated section searched in order")
            << head + "Other=1\n[X]\nExpertMode=x\n" + head + "ExpertMode=2\n" << S << K << "2";
        QTest::newRow("missing section") << QByteArray("[Other]\nExpertMode=on\n") << S << K << "<default>";
        QTest::newRow("missing key") << head + "Expert=on\n" << S << K << "<default>";
        QTest::newRow("key of the next section") << head + "[Next]\nExpertMode=on\n" << S << K << "<default>";
        QTest::newRow("key before any section") << QByteArray("ExpertMode=on\n") + head << S << K << "<default>";
        QTest::newRow("garbage lines skipped")
            << head + "just words\n=orphan value\n]\n\x01\x02\x7f\nExpertMode=on\n" << S << K << "on";
        // An unclosed header still ends the current section, so the key after it belongs to no
        // section.
        QTest::newRow("broken header ends the section")
            << head + "[Broken\nExpertMode=on\n" << S << K << "<default>";
        // The explicit lengths 6 and 14 are needed because these literals contain NUL bytes, where
        // a char* constructor would stop.
        QTest::newRow("binary junk and NULs")
            << QByteArray("\x01\x00\x80\x81\xfe\n", 6) + head + QByteArray("ExpertMode=on\n\x00\xff\x00[", 14) << S << K << "on";
        QTest::newRow("empty file") << QByteArray() << S << K << "<default>";
        QTest::newRow("UTF-8 byte-order mark") << "\xEF\xBB\xBF" + head + "ExpertMode=on\n" << S << K << "on";
        QTest::newRow("UTF-8 text") << QByteArray("[Ports]\nCOM1=/dev/caf\xC3\xA9\n") << "Ports" << "COM1" << "/dev/caf\u00e9";
        // Bytes that are not valid UTF-8 are read one character per byte, so 0xE9 gives the same é
        // as the two-byte form in the row above.
        QTest::newRow("8-bit text read byte for byte") << QByteArray("[Ports]\nCOM1=/dev/caf\xE9\n") << "Ports" << "COM1" << "/dev/caf\u00e9";
        // WriteBom puts the UTF-16LE byte-order mark in front, which the reader must detect. The
        // key is asked in lower case, and the value has both blanks and quotes to strip.
        QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
        QTest::newRow("UTF-16 with byte-order mark")
            << QByteArray(utf16.encode(u"[Ports]\r\nCOM2 = \"/dev/x\"\r\n")) << "Ports" << "com2" << "/dev/x";
    }
    void readString()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QCOMPARE(GetPrivateProfileString(section, key, "<default>", writeFile(dir, content)), expected);
    }

    // A missing path gives the default and no keys, and the reader must not create the file. A
    // folder named like an ini file must also give the default.
    void unreadableFileGivesDefaultAndIsNotCreated()
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath("absent.ini");
        QCOMPARE(GetPrivateProfileString("S", "K", "dflt", missing), QString("dflt"));
        QCOMPARE(GetPrivateProfileKeys("S", missing), QStringList());
        QVERIFY(!QFile::exists(missing));
        QVERIFY(QDir().mkpath(dir.filePath("folder.ini")));
        QCOMPARE(GetPrivateProfileString("S", "K", "dflt", dir.filePath("folder.ini")), QString("dflt"));
    }

    // Traced: COM9 comes before any header and is skipped. In [Ports], COM1 is kept, ;COM2 is a
    // comment, com1 repeats COM1 without regard to case and is dropped, COM3 is trimmed, and
    // noequals has no '='. [ports] matches again and adds COM4, so each key keeps its first
    // spelling.
    void listsKeysOfASection()
    {
        QTemporaryDir dir;
        const QString path = writeFile(dir, "COM9=before\n[Ports]\nCOM1=a\n;COM2=b\ncom1=again\n COM3 = c \nnoequals\n"
                                            "[Other]\nX=1\n[ports]\nCOM4=d\n");
        QCOMPARE(GetPrivateProfileKeys("PORTS", path), QStringList({"COM1", "COM3", "COM4"}));
        QCOMPARE(GetPrivateProfileKeys("Missing", path), QStringList());
    }

    // Only true, on or 1 count, in any letter case and with no blanks; 01, yes and padded values
    // are all false.
    void expertModeFromText_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("expert");
        QTest::newRow("true") << "true" << true;
        QTest::newRow("TRUE") << "TRUE" << true;
        QTest::newRow("On") << "On" << true;
        QTest::newRow("oN") << "oN" << true;
        QTest::newRow("1") << "1" << true;
        QTest::newRow("False") << "False" << false;
        QTest::newRow("yes") << "yes" << false;
        QTest::newRow("2") << "2" << false;
        QTest::newRow("01") << "01" << false;
        QTest::newRow("leading blank") << " TRUE" << false;
        QTest::newRow("trailing blank") << "on " << false;
        QTest::newRow("empty") << "" << false;
    }
    void expertModeFromText()
    {
        QFETCH(QString, value);
        QFETCH(bool, expert);
        QCOMPARE(ExpertModeFrom(value), expert);
    }

    // These rows go through the reader first, which trims blanks and one pair of quotes. So
    // "expertmode =   on  " is true, while a blank inside the quotes survives and makes " TRUE"
    // false.
    void expertModeFromFile_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("expert");
        QTest::newRow("True") << QByteArray("ExpertMode=True") << true;
        QTest::newRow("blanks trimmed by the reader") << QByteArray("expertmode =   on  ") << true;
        QTest::newRow("quoted 1") << QByteArray("ExpertMode=\"1\"") << true;
        QTest::newRow("quoted with a blank inside") << QByteArray("ExpertMode=\" TRUE\"") << false;
        QTest::newRow("yes") << QByteArray("ExpertMode=yes") << false;
        QTest::newRow("empty") << QByteArray("ExpertMode=") << false;
        QTest::newRow("no value") << QByteArray("; ExpertMode=1") << false;
    }
    void expertModeFromFile()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, expert);
        QTemporaryDir dir;
        writeFile(dir, "[Upgrade Application Settings]\r\n" + line + "\r\n", "VXUpgrade.ini");
        TOvcIniFileStore store;
        store.setDirectory(dir.path());
        QCOMPARE(store.ExpertMode(), expert);
    }

    // With the file absent, Open and Close must leave the folder empty, hidden entries included,
    // while the accessors checked report built-in defaults.
    void absentFileMeansDefaultsAndIsNeverCreated()
    {
        QTemporaryDir dir;
        TOvcIniFileStore store;
        store.setDirectory(dir.path());
        store.Open();
        QCOMPARE(store.FileName(), dir.filePath("VXUpgrade.ini"));
        QVERIFY(!store.ExpertMode());
        QCOMPARE(store.ReadString(kSettingsSection, kExpertModeKey, kExpertModeDefault), QString("False"));
        QCOMPARE(store.WebAddress(), QString("http://www.vantorix.com"));
        // With no [Ports] entry, port n falls back to /dev/ttyS(n-1).
        QCOMPARE(store.PortDevicePath(1), QString("/dev/ttyS0"));
        QVERIFY(store.PortMap().isEmpty());
        store.Close();
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    // Without setDirectory the file sits beside the executable. Turning setUseExeDir off leaves
    // the bare name, which resolves against the current directory.
    void liesBesideTheProgramByDefault()
    {
        TOvcIniFileStore store;
        QCOMPARE(store.FileName(), QDir(QCoreApplication::applicationDirPath()).filePath("VXUpgrade.ini"));
        store.setUseExeDir(false);
        QCOMPARE(store.FileName(), QString("VXUpgrade.ini"));
    }

    // Installed, the program's folder holds no ini file: the user's and then
    // the system's configuration folders are searched, the first file that
    // exists is the one read.
    void lookupOrder_data()
    {
        QTest::addColumn<QStringList>("present"); // folders holding a file
        QTest::addColumn<QString>("inForce");     // empty: none
        QTest::newRow("beside the program first") << QStringList{"program", "user", "system1", "system2"} << "program";
        QTest::newRow("the user's before the system's") << QStringList{"user", "system1", "system2"} << "user";
        QTest::newRow("system folders in their order") << QStringList{"system1", "system2"} << "system1";
        QTest::newRow("the last system folder") << QStringList{"system2"} << "system2";
        QTest::newRow("none") << QStringList{} << "";
    }
    // Each folder that is present gets a file naming itself in COM1, so PortDevicePath(1) shows
    // which file was read. env lives until the test ends, so Candidates and FileInForce see the
    // redirected XDG folders.
    void lookupOrder()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, inForce);
        QTemporaryDir dir;
        const QMap<QString, QString> folderOf{{"program", dir.filePath("bin")},
                                              {"user", dir.filePath("home/vxupgrade")},
                                              {"system1", dir.filePath("etc1/vxupgrade")},
                                              {"system2", dir.filePath("etc2/vxupgrade")}};
        for (const QString &name : present) {
            QVERIFY(QDir().mkpath(folderOf[name]));
            QFile file(folderOf[name] + "/VXUpgrade.ini");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[Ports]\nCOM1=/dev/" + name.toLatin1() + "\n");
        }
        const ConfigEnvironment env(dir.filePath("home"), {dir.filePath("etc1"), dir.filePath("etc2")});
        TOvcIniFileStore store;
        store.setDirectory(folderOf["program"]);

        // This path follows the XDG system folders whatever XDG_CONFIG_DIRS holds.
        const QString system = "/etc/vxupgrade/VXUpgrade.ini";
        QCOMPARE(store.Candidates(), (QStringList{folderOf["program"] + "/VXUpgrade.ini", folderOf["user"] + "/VXUpgrade.ini",
                                                  folderOf["system1"] + "/VXUpgrade.ini",
                                                  folderOf["system2"] + "/VXUpgrade.ini", system}));
        // This machine's own system file, if it has one, is found last.
        const QString expected = !inForce.isEmpty()         ? folderOf[inForce] + "/VXUpgrade.ini"
                                 : QFileInfo::exists(system) ? system
                                                             : QString();
        QCOMPARE(store.FileInForce(), expected);
        // When no file exists at all, FileName falls back to the path beside the program. When
        // only the machine's own system file exists, its contents are unknown, so nothing more is
        // compared.
        if (!inForce.isEmpty())
            QCOMPARE(store.PortDevicePath(1), "/dev/" + inForce);
        else if (expected.isEmpty())
            QCOMPARE(store.FileName(), folderOf["program"] + "/VXUpgrade.ini");
    }

    // The default folder is taken when the store is constructed, so clearing it right away still
    // leaves this store on the temporary folder, and later tests see no default.
    void storesCreatedLaterUseTheDefaultFolder()
    {
        QTemporaryDir dir;
        writeFile(dir, "[Upgrade Application Settings]\nExpertMode=on\n", "VXUpgrade.ini");
        TOvcIniFileStore::setDefaultDirectory(dir.path());
        TOvcIniFileStore store;
        TOvcIniFileStore::setDefaultDirectory(QString());
        QVERIFY(store.ExpertMode());
    }

    // Traced: COM1 and com3 match without regard to case, with blanks and quotes removed. COM2 is
    // empty and so falls back to /dev/ttyS1. COMX has no number and COM0 is out of range, so
    // neither is mapped. COM12 shows that two-digit ports work. Port 4 has no entry and gives
    // /dev/ttyS3, while port 0 gives an empty string.
    void portMap()
    {
        QTemporaryDir dir;
        writeFile(dir, "[Ports]\nCOM1=/dev/pts/7\ncom3 = \"/tmp/my port\"\nCOM2=\nCOMX=/dev/junk\nCOM0=/dev/zero\nCOM12=/dev/ttyUSB0\n"
                       "[Upgrade Application Settings]\nWebAddress = https://example.test/fw \n",
                  "VXUpgrade.ini");
        TOvcIniFileStore store;
        store.setDirectory(dir.path());
        QCOMPARE(store.PortDevicePath(1), QString("/dev/pts/7"));
        QCOMPARE(store.PortDevicePath(3), QString("/tmp/my port"));
        QCOMPARE(store.PortDevicePath(2), QString("/dev/ttyS1")); // empty entry: not mapped
        QCOMPARE(store.PortDevicePath(4), QString("/dev/ttyS3"));
        QCOMPARE(store.PortDevicePath(12), QString("/dev/ttyUSB0"));
        QCOMPARE(store.PortDevicePath(0), QString());
        const QMap<int, QString> expected{{1, "/dev/pts/7"}, {3, "/tmp/my port"}, {12, "/dev/ttyUSB0"}};
        QCOMPARE(store.PortMap(), expected);
        QCOMPARE(store.WebAddress(), QString("https://example.test/fw"));
    }

    // The example of the README's "Settings" section, read from the README
    // itself, does what its comments say.
    void readmeExampleWorks()
    {
        QFile readme(QStringLiteral(VX_README));
        QVERIFY2(readme.open(QIODevice::ReadOnly | QIODevice::Text), VX_README);
        const QString text = QString::fromUtf8(readme.readAll());
        // The lazy pattern takes the first fenced block after the Settings heading. Group 1
        // captures the fence's indent, and the backreference demands a closing fence at the same
        // indent, so a block nested in a list is matched whole.
        static const QRegularExpression block(QStringLiteral("\n## Settings\n.*?\n( *)```\n(.*?)\n\\1```"),
                                              QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpressionMatch match = block.match(text);
        QVERIFY2(match.hasMatch(), "no example block in the README's Settings section");
        QString example = match.captured(2);
        // Strips that indent from every line, since MultilineOption makes ^ match at each line
        // start. For example, with a three-blank fence, "   [Ports]" becomes "[Ports]".
        example.replace(QRegularExpression(QStringLiteral("^") + match.captured(1), QRegularExpression::MultilineOption),
                        QString());

        QTemporaryDir dir;
        writeFile(dir, example.toUtf8(), "VXUpgrade.ini");
        TOvcIniFileStore store;
        store.setDirectory(dir.path());
        QVERIFY(store.ExpertMode());
        QCOMPARE(store.WebAddress(), QString("http://www.vantorix.com"));
        QCOMPARE(store.PortDevicePath(1), QString("/dev/ttyUSB0"));
        QCOMPARE(store.PortMap().keys(), QList<int>{1});
    }

    // Opens nest, so two Opens need two Closes. A surplus Close must not push the count below
    // zero, or the next Open would leave the store closed.
    void openIsCounted()
    {
        TOvcIniFileStore store;
        store.Open();
        store.Open();
        store.Close();
        QVERIFY(store.IsOpen());
        store.Close();
        QVERIFY(!store.IsOpen());
        store.Close(); // one close too many does not unbalance the next open
        store.Open();
        QVERIFY(store.IsOpen());
    }
};

QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
