#pragma once
// The programs a process test runs: the helpers (the virtual instrument, the
// link emulator) and the program itself, its output collected as it comes;
// and the images they are given.

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>

#include <signal.h>

// A helper program that prints the devices to open, one a line, runs until
// its standard input closes and then tells on stderr what it did.
class Helper {
public:
    Helper(const QString &program, const QStringList &arguments, int devices = 1)
    {
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(10000))
            return;
        while (m_paths.size() < devices) {
            while (!m_process.canReadLine()) {
                if (!m_process.waitForReadyRead(10000))
                    return;
            }
            m_paths << QString::fromLocal8Bit(m_process.readLine()).trimmed();
        }
    }
    ~Helper() { finish(); }
    QString path(int index = 0) const { return m_paths.value(index); }
    // Ends the program; what it said on stderr.
    QString finish()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(5000);
            m_summary = QString::fromLocal8Bit(m_process.readAllStandardError());
        }
        return m_summary;
    }

private:
    QProcess m_process;
    QStringList m_paths;
    QString m_summary;
};

struct Instrument : Helper {
    explicit Instrument(const QStringList &arguments)
        : Helper(QStringLiteral(VXINSTRUMENT_EXE), arguments)
    {
    }
};

// The link emulator: a cable that runs at the speed the program sets, so a
// transfer takes as long as on a real line.
struct Cable : Helper {
    Cable()
        : Helper(QStringLiteral(VXLINKEMU_EXE), {QStringLiteral("--follow")}, 2)
    {
    }
    bool ok() const { return !unitEnd().isEmpty(); }
    QString programEnd() const { return path(0); }
    QString unitEnd() const { return path(1); }
};

// The program with its settings in `folder`, started through `wrapper` (a
// command that runs the rest of its command line) when one is given.
class Program {
public:
    Program(const QStringList &arguments, const QString &folder, const QStringList &wrapper = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder);
        // As in a login session, so Qt has nothing to say about it on stderr.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder + QStringLiteral("/runtime"));
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { out += QString::fromLocal8Bit(m_process.readAllStandardOutput()); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { err += QString::fromLocal8Bit(m_process.readAllStandardError()); });
        const QStringList command = wrapper + QStringList{QStringLiteral(VXUPGRADE_EXE)} + arguments;
        m_process.start(command.constFirst(), command.mid(1));
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGTERM);
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    qint64 pid() const { return m_process.processId(); }
    void answer(const QByteArray &input)
    {
        m_process.write(input);
        m_process.closeWriteChannel();
    }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    // The exit code once the run has ended within `ms`; -1 otherwise or after a crash.
    int finish(int ms = 240000)
    {
        if (!m_process.waitForFinished(ms))
            return -1;
        out += QString::fromLocal8Bit(m_process.readAllStandardOutput());
        err += QString::fromLocal8Bit(m_process.readAllStandardError());
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    QStringList lines() const { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    QList<QJsonObject> entries() const
    {
        QList<QJsonObject> result;
        for (const QString &line : lines())
            result << QJsonDocument::fromJson(line.toUtf8()).object();
        return result;
    }

    QString out;
    QString err;

private:
    QProcess m_process;
};

// A batch run of the program.
struct Batch : Program {
    Batch(const QStringList &arguments, const QString &folder, const QStringList &wrapper = {})
        : Program(QStringList{QStringLiteral("--batch")} + arguments, folder, wrapper)
    {
    }
};

inline QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

inline QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
