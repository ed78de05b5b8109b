// Throughput of a port's matcher set with the main window's six matchers
// armed, over terminal text with occasional prompts, replies and errors,
// delivered in chunks as the port service hands them over.

#include "link/datapacket.h"
#include "support/fakeport.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Small deterministic generator, so every run scans the same stream.
class Lcg {
public:
    quint32 next()
    {
        m_state = m_state * 1664525u + 1013904223u;
        return m_state >> 8;
    }
    int between(int lo, int hi) { return lo + int(next() % quint32(hi - lo + 1)); }

private:
    quint32 m_state = 12345;
};

QByteArray terminalText(int size)
{
    static const char *const lines[] = {
        "Boot loader 2.14 ready\r\n",
        "Erasing flash sector 12 ... done\r\n",
        "Image header: length 0x0003A000, checksum 0x5E21\r\n",
        "Ok, writing block 118 of 232\r\n",
        "Calibration table kept (rev C)\r\n",
        "err: retry count 0\r\n",
    };
    static const char *const replies[] = {"\r\n>", "OK\r\n>", "ERR 12\r\n", "OK\r\n\r\n>"};
    Lcg rng;
    QByteArray text;
    text.reserve(size + 64);
    while (text.size() < size) {
        text += lines[rng.between(0, 5)];
        if (rng.between(0, 19) == 0)
            text += replies[rng.between(0, 3)];
    }
    text.truncate(size);
    return text;
}

std::vector<QByteArray> chunks(const QByteArray &text, int minChunk, int maxChunk)
{
    Lcg rng;
    std::vector<QByteArray> out;
    for (qsizetype at = 0; at < text.size();) {
        const int n = rng.between(minChunk, maxChunk);
        out.push_back(text.mid(at, n));
        at += n;
    }
    return out;
}

// The six matchers of the main window, configured as designed; each handler
// arms its matcher again so all six stay armed for the whole stream.
struct MainWindowSet {
    explicit MainWindowSet(vx::PortService &port)
    {
        add(port, "47300C\r\n", false, false);
        add(port, "\r\n>", false, false);
        add(port, "OK\r\n>", false, false);
        add(port, "ERR", true, true)->SetEndString("\r\n");
        add(port, "OK\r\n\r\n>", false, true);
        add(port, "5100C\r\n", false, false);
        for (auto &m : matchers)
            m->SetEnabled(true);
    }

    vx::TApdDataPacket *add(vx::PortService &port, const QByteArray &start, bool autoEnable, bool ignoreCase)
    {
        auto m = std::make_unique<vx::TApdDataPacket>();
        m->SetStartString(start);
        m->SetAutoEnable(autoEnable);
        m->SetIgnoreCase(ignoreCase);
        m->SetComPort(&port);
        m->OnPacket = [this](vx::TApdDataPacket *sender, const char *, int size) {
            ++packets;
            bytes += size;
            sender->SetEnabled(true);
        };
        matchers.push_back(std::move(m));
        return matchers.back().get();
    }

    std::vector<std::unique_ptr<vx::TApdDataPacket>> matchers;
    qint64 packets = 0;
    qint64 bytes = 0;
};

void BM_MainWindowMatchers(benchmark::State &state)
{
    constexpr int kStreamSize = 4 << 20;
    const auto stream = chunks(terminalText(kStreamSize), int(state.range(0)), int(state.range(1)));
    vx::test::FakePort port;
    MainWindowSet set(port);
    for (auto _ : state) {
        for (const QByteArray &chunk : stream)
            port.feed(chunk);
    }
    state.SetBytesProcessed(state.iterations() * kStreamSize);
    state.counters["packets/stream"] = double(set.packets) / double(state.iterations());
}
BENCHMARK(BM_MainWindowMatchers)->Args({64, 4096})->Args({64, 64})->Args({4096, 4096})->Unit(benchmark::kMillisecond);

// The same stream with no matcher armed: what the port and buffer handling
// alone cost.
void BM_NothingArmed(benchmark::State &state)
{
    constexpr int kStreamSize = 4 << 20;
    const auto stream = chunks(terminalText(kStreamSize), int(state.range(0)), int(state.range(1)));
    vx::test::FakePort port;
    vx::TApdDataPacket idle;
    idle.SetStartString("\r\n>");
    idle.SetComPort(&port);
    for (auto _ : state) {
        for (const QByteArray &chunk : stream)
            port.feed(chunk);
    }
    state.SetBytesProcessed(state.iterations() * kStreamSize);
}
BENCHMARK(BM_NothingArmed)->Args({64, 4096})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
