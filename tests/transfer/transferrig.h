#pragma once
// A transfer front on the scripted fake port, with the program's settings,
// a folder for the files it sends and a record of every event it raises.
// The wire frames a correct transmitter must produce are built here from the
// protocol's rules, with a bit-by-bit CRC that shares nothing with the code
// under test.

#include "support/fakeport.h"
#include "transfer/protocol.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

namespace vx::test {

// CRC-16 with polynomial 0x1021 and initial value 0, bit by bit.
inline quint16 bitwiseCrc16(const QByteArray &data)
{
    quint16 crc = 0;
    for (char byte : data) {
        crc ^= quint16(quint8(byte)) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

// File content that differs from block to block and within a block.
inline QByteArray patternContent(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = 0x12345678u;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 24);
    }
    return data;
}

// A data block as it must appear on the wire: `len` bytes of `content` from
// `offset`, filled up with 0x1A.
inline QByteArray expectedFrame(const QByteArray &content, int number, qsizetype offset, int len, bool crc)
{
    QByteArray data = content.mid(offset, len);
    data.append(QByteArray(len - data.size(), char(0x1A)));
    QByteArray frame;
    frame.append(char(len == 1024 ? 0x02 : 0x01));
    frame.append(char(number & 0xFF));
    frame.append(char(255 - (number & 0xFF)));
    frame.append(data);
    if (crc) {
        const quint16 check = bitwiseCrc16(data);
        frame.append(char(check >> 8));
        frame.append(char(check & 0xFF));
    } else {
        quint8 sum = 0;
        for (char c : data)
            sum = quint8(sum + quint8(c));
        frame.append(char(sum));
    }
    return frame;
}

inline const QByteArray kCancelSequence = QByteArray::fromHex("181818080808");

struct TransferRig {
    FakePort port;
    TApdProtocol front;
    QTemporaryDir dir;
    QByteArray content;
    QString path;
    QList<int> errors;
    QList<int> finishes;
    QList<quint16> statuses;
    QList<quint16> logs;

    TransferRig()
    {
        front.SetComPort(&port);
        front.LoadSettings(ApplyUpgradeSettings);
        front.OnProtocolError = [this](int code) { errors.append(code); };
        front.OnProtocolFinish = [this](int code) { finishes.append(code); };
        front.OnProtocolStatus = [this](quint16 options) { statuses.append(options); };
        front.OnProtocolLog = [this](quint16 code) { logs.append(code); };
    }

    // Writes a file of `size` pattern bytes and makes it the one to send.
    void makeFile(qsizetype size)
    {
        content = patternContent(size);
        path = dir.filePath(QStringLiteral("image.bin"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
        front.SetFileMask(path);
    }

    void start()
    {
        front.SetProtocolType(ptXmodem1K);
        front.StartTransmit();
    }
};

} // namespace vx::test
