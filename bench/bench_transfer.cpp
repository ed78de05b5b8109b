// Throughput of a 256 KiB image over an emulated serial line, as a share of
// what XModem-1K can carry at that speed: every 1024-byte block costs 1029
// bytes out and one ACK back, ten bit times each. The receiver is the Debian
// python3-xmodem library (it answers EOT at once); it times the transfer from
// its first data byte to its last ACK. lrzsz's `sx -k` runs over the same
// line to the same receiver for comparison.
//
// Both rows also report the sender's turnaround per block: from the moment
// the line delivered a block's ACK to the sender until the sender wrote the
// first byte of the next block, as the link emulator saw it.

#include "linkemulator.h"

#include "link/comport.h"
#include "transfer/protocol.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <numeric>

using namespace vx;

namespace {

constexpr qsizetype kImageSize = 256 * 1024;
constexpr int kFrameSize = 1029; // start, number, complement, 1024 data bytes, CRC
constexpr char kStx = 0x02;
constexpr char kAck = 0x06;
constexpr int kTransferLimitMs = 10 * 60 * 1000;

// Receives into argv[2] on the device argv[1]; prints the seconds from the
// first data byte to the end of the transfer.
const char *const kReceiver = R"PY(
import os, select, sys, time, tty
from xmodem import XMODEM
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
first = []
def getc(size, timeout=1):
    data = b''
    while len(data) < size:
        if not select.select([fd], [], [], timeout)[0]:
            return None
        data += os.read(fd, size - len(data))
        if not first:
            first.append(time.monotonic())
    return data
def putc(data, timeout=1):
    return os.write(fd, data)
with open(sys.argv[2], 'wb') as out:
    ok = XMODEM(getc, putc).recv(out, crc_mode=1, quiet=1)
end = time.monotonic()
if ok is None or not first:
    sys.exit(1)
print(end - first[0])
)PY";

struct Image {
    QTemporaryDir dir;
    QString path;
    QByteArray content;

    Image()
    {
        content.resize(kImageSize);
        quint32 x = 7;
        for (char &c : content) {
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        path = dir.filePath(QStringLiteral("image.bin"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
    }
};

const Image &image()
{
    static const Image instance;
    return instance;
}

// What one transfer took: the receiver's seconds (negative when the file did
// not arrive intact) and the sender's turnaround after every block but the
// last, in microseconds (empty when blocks were sent again, which spoils the
// pairing of ACKs with blocks).
struct Outcome {
    double seconds = -1;
    std::vector<double> turnaroundsUs;
};

std::vector<double> turnarounds(const sim::LinkEmulator &link)
{
    const std::vector<sim::WireByte> out = link.wireLog(sim::Direction::ProgramToPeer);
    std::vector<sim::WireByte> acks = link.wireLog(sim::Direction::PeerToProgram);
    std::erase_if(acks, [](const sim::WireByte &b) { return b.byte != kAck; });
    const size_t blocks = size_t((kImageSize + 1023) / 1024);
    // Every block once, then the EOT.
    if (out.size() != blocks * kFrameSize + 1 || acks.size() < blocks)
        return {};
    std::vector<double> us;
    for (size_t block = 0; block + 1 < blocks; ++block) {
        const sim::WireByte &next = out[(block + 1) * kFrameSize];
        if (next.byte != kStx)
            return {};
        us.push_back(std::chrono::duration<double, std::micro>(next.written - acks[block].at).count());
    }
    return us;
}

sim::LinkOptions lineAt(int baud)
{
    sim::LinkOptions options;
    options.baud = baud;
    options.keepWireLog = true;
    return options;
}

void startReceiver(QProcess &rx, const std::string &device, const QString &output)
{
    rx.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"), QString::fromLatin1(kReceiver), QString::fromStdString(device), output});
    rx.waitForStarted();
}

// Runs the event loop until `done` holds or the limit passes. The loop
// sleeps until work arrives, as the program's does, so hand-overs from the
// port's dispatch thread are served at once.
bool serveUntil(const std::function<bool()> &done)
{
    QEventLoop loop;
    QTimer poll;
    QDeadlineTimer limit(kTransferLimitMs);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || limit.hasExpired())
            loop.quit();
    });
    poll.start(10);
    loop.exec();
    return done();
}

// The receiver's seconds, or a negative value when the file did not arrive
// intact.
double receiverSeconds(QProcess &rx, const QString &output)
{
    if (rx.exitStatus() != QProcess::NormalExit || rx.exitCode() != 0)
        return -1;
    QFile file(output);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray got = file.readAll();
    const QByteArray tail = got.mid(image().content.size());
    if (!got.startsWith(image().content) || tail.size() >= 1024 || tail.count(char(0x1A)) != tail.size())
        return -1;
    bool ok = false;
    const double seconds = rx.readAllStandardOutput().trimmed().toDouble(&ok);
    return ok ? seconds : -1;
}

Outcome sendWithTransmitter(int baud, const QString &output)
{
    sim::LinkEmulator link(lineAt(baud));
    link.start();
    TApdComPort port;
    port.setDevicePath(QString::fromStdString(link.programPath()));
    port.setBaud(baud);
    port.setOpen(true);
    TApdProtocol front;
    front.SetComPort(&port);
    front.LoadSettings(ApplyUpgradeSettings);
    front.SetFileMask(image().path);
    int finish = INT_MIN;
    front.OnProtocolFinish = [&](int code) { finish = code; };
    front.StartTransmit();

    QProcess rx;
    startReceiver(rx, link.peerPath(), output);
    const bool done = serveUntil([&] { return rx.state() == QProcess::NotRunning && finish != INT_MIN; });
    port.setOpen(false);
    link.stop();
    if (!done || finish != 0)
        return {};
    return {receiverSeconds(rx, output), turnarounds(link)};
}

Outcome sendWithSx(int baud, const QString &output)
{
    sim::LinkEmulator link(lineAt(baud));
    link.start();
    const QString device = QString::fromStdString(link.programPath());
    QProcess sx;
    sx.setStandardInputFile(device);
    sx.setStandardOutputFile(device);
    sx.start(QStringLiteral("sx"), {QStringLiteral("-k"), QStringLiteral("-b"), QStringLiteral("-q"), image().path});
    sx.waitForStarted();

    QProcess rx;
    startReceiver(rx, link.peerPath(), output);
    serveUntil([&] { return rx.state() == QProcess::NotRunning; });
    sx.waitForFinished(3000);
    if (sx.state() != QProcess::NotRunning)
        sx.kill();
    sx.waitForFinished();
    link.stop();
    return {receiverSeconds(rx, output), turnarounds(link)};
}

void reportTurnaround(benchmark::State &state, std::vector<double> us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["turn_mean_us"] = std::accumulate(us.begin(), us.end(), 0.0) / double(us.size());
    state.counters["turn_p50_us"] = us[us.size() / 2];
    state.counters["turn_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["turn_max_us"] = us.back();
}

void measure(benchmark::State &state, Outcome (*send)(int, const QString &))
{
    const int baud = int(state.range(0));
    const int blocks = int((kImageSize + 1023) / 1024);
    const double limitSeconds = blocks * (1029.0 + 1.0) * 10.0 / baud;
    for (auto _ : state) {
        QTemporaryDir out;
        const Outcome outcome = send(baud, out.filePath(QStringLiteral("received.bin")));
        const double seconds = outcome.seconds;
        if (seconds <= 0) {
            state.SkipWithError("transfer failed or the file arrived damaged");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["of_line_limit"] = limitSeconds / seconds;
        state.counters["KiB_per_s"] = kImageSize / 1024.0 / seconds;
        reportTurnaround(state, outcome.turnaroundsUs);
    }
}

void BM_Transmitter(benchmark::State &state) { measure(state, sendWithTransmitter); }
void BM_SxK(benchmark::State &state) { measure(state, sendWithSx); }

BENCHMARK(BM_Transmitter)->Arg(115200)->Arg(38400)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SxK)->Arg(115200)->Arg(38400)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
