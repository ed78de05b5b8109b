// Fuzzes the response matcher set on the scripted port. The input is a
// program: byte streams fed in arbitrary splits, clock moves, matchers
// configured, armed, disarmed, rebound, the port closed and reopened, and
// reactions run inside packet handlers. Every delivered packet is checked
// against the settings its matcher was armed with, using a pattern matcher
// written here independently of the one under test.

#include "fuzzcheck.h"
#include "core/apdexception.h"
#include "link/datapacket.h"
#include "support/fakeport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

using namespace vx;
using vx::test::FakePort;

using vx::fuzz::require;
using vx::fuzz::trace;

namespace {
const char *hex(const QByteArray &bytes)
{
    static QByteArray text;
    text = bytes.toHex(' ');
    return text.constData();
}

unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// A start or end string as a list of bytes, -1 standing for "any byte".
std::vector<int> pattern(const QByteArray &text)
{
    std::vector<int> out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '?') {
            out.push_back(-1);
        } else if (c == '\\') {
            if (i + 1 < text.size())
                out.push_back(static_cast<unsigned char>(text[++i]));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool matchesAt(const std::vector<int> &pat, const char *data, qsizetype pos, bool fold)
{
    for (size_t k = 0; k < pat.size(); ++k) {
        if (pat[k] < 0)
            continue;
        const auto b = static_cast<unsigned char>(data[pos + qsizetype(k)]);
        const auto p = static_cast<unsigned char>(pat[k]);
        if (fold ? upper(b) != upper(p) : b != p)
            return false;
    }
    return true;
}

// The end of the first complete occurrence of `pat` in data[from, size), or -1.
qsizetype firstEnd(const std::vector<int> &pat, const char *data, qsizetype from, qsizetype size, bool fold)
{
    const auto n = qsizetype(pat.size());
    for (qsizetype at = from; at + n <= size; ++at)
        if (matchesAt(pat, data, at, fold))
            return at + n;
    return -1;
}

enum class Reaction { None, Disarm, Arm, Feed, ClosePort, Throw };

struct Settings {
    bool anyData = false;
    TPacketEndSet end;
    QByteArray start;
    QByteArray endText;
    bool ignoreCase = true;
    qint32 packetSize = 0;
    bool include = true;
    qint32 timeOut = 0;
    bool autoEnable = true;
    Reaction reaction = Reaction::None;
    int target = 0;
    QByteArray feedBytes;
};

constexpr int kMatchers = 3;
constexpr int kHandlerFeeds = 16;

class Run {
public:
    explicit Run(FuzzedDataProvider &in)
        : in(in)
    {
        setExceptionDisplay([](const QString &) {});
        for (int i = 0; i < kMatchers; ++i) {
            matchers[i] = std::make_unique<TApdDataPacket>();
            hook(i);
            matchers[i]->SetComPort(&port);
        }
    }
    ~Run()
    {
        // Leaving the set releases a capture, which offers the buffer to the
        // matchers that remain: their packets are still checked.
        for (int i = 0; i < kMatchers; ++i) {
            dying = matchers[i].get();
            matchers[i].reset();
        }
        setExceptionDisplay({});
    }

    void play()
    {
        while (in.remaining_bytes() > 0) {
            step();
            checkQuiet();
        }
    }

private:
    QByteArray text(size_t max) { return QByteArray::fromStdString(in.ConsumeRandomLengthString(max)); }

    void hook(int i)
    {
        TApdDataPacket *m = matchers[i].get();
        m->OnPacket = [this, i](TApdDataPacket *sender, const char *data, int size) {
            onPacket(i, sender, data, size);
        };
        m->OnStringPacket = [this, i](TApdDataPacket *sender, const QByteArray &data) {
            require(sender == matchers[i].get(), "string packet from another matcher");
            require(data == lastPacket, "string packet differs from the packet");
        };
        m->OnTimeout = [this, i](TApdDataPacket *sender) {
            require(sender == matchers[i].get(), "time-out from another matcher");
            trace("  time-out %d\n", i);
            const Settings &s = settings[i];
            require(!quiet[i], "time-out from a disarmed matcher");
            require(s.timeOut > 0, "time-out without a time limit");
            require(s.anyData || s.end, "time-out of a matcher that never collects");
            quiet[i] = true; // never re-armed after a time-out
        };
    }

    void step()
    {
        const int i = in.ConsumeIntegralInRange(0, kMatchers - 1);
        TApdDataPacket *m = matchers[i].get();
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
        case 1: {
            const QByteArray bytes = text(96);
            if (port.isOpen() && !bytes.isEmpty()) {
                trace("feed [%s]\n", hex(bytes));
                fed += bytes;
                port.feed(bytes);
            }
            break;
        }
        case 2: {
            const int ticks = in.ConsumeIntegralInRange(0, 400);
            trace("advance %d\n", ticks);
            port.advance(ticks);
            break;
        }
        case 3: configure(i); break;
        case 4:
            trace("enable %d\n", i);
            quiet[i] = false;
            try {
                m->SetEnabled(true);
            } catch (const EAPDException &) {
                require(!m->Enabled(), "failed arming left the matcher enabled");
            }
            break;
        case 5:
            trace("disable %d\n", i);
            quiet[i] = true; // first: a handler run by the disarming may arm it again
            m->SetEnabled(false);
            break;
        case 6:
            trace("port %s\n", port.isOpen() ? "close" : "open");
            port.setOpen(!port.isOpen());
            break;
        case 7:
            trace("loading %d %d\n", i, !m->Loading());
            try {
                m->SetLoading(!m->Loading());
            } catch (const EAPDException &) {
                require(!m->Enabled(), "failed arming left the matcher enabled");
            }
            break;
        case 8:
            // End settings re-arm at once, so they may change while armed.
            settings[i].endText = text(6);
            trace("end string %d [%s]\n", i, hex(settings[i].endText));
            try {
                m->SetEndString(settings[i].endText);
            } catch (const EAPDException &) {
                require(!m->Enabled(), "failed arming left the matcher enabled");
            }
            // It sets back the Enabled it found, even over a handler that
            // disarmed the matcher in the rescan of its disarming.
            quiet[i] = !m->Enabled();
            break;
        case 9:
            trace("rebind %d\n", i);
            m->SetComPort(nullptr);
            require(m->PacketMode() == dpIdle, "an unbound matcher is armed");
            m->SetComPort(&port);
            break;
        }
    }

    // Start settings only take effect at the next arming, so they are changed
    // while the matcher is disarmed and the settings checked against are the
    // ones in force.
    void configure(int i)
    {
        TApdDataPacket *m = matchers[i].get();
        // A handler run by the disarming may arm it again; then it stays as it is.
        quiet[i] = true;
        m->SetEnabled(false);
        if (m->Enabled()) {
            quiet[i] = false;
            return;
        }
        Settings s;
        s.anyData = in.ConsumeBool();
        s.end = TPacketEndSet::fromInt(in.ConsumeIntegralInRange(0, 3));
        s.start = text(6);
        s.endText = text(6);
        s.ignoreCase = in.ConsumeBool();
        s.packetSize = in.ConsumeIntegralInRange(-2, 40);
        s.include = in.ConsumeBool();
        s.timeOut = in.ConsumeIntegralInRange(0, 50);
        s.autoEnable = in.ConsumeBool();
        s.reaction = static_cast<Reaction>(in.ConsumeIntegralInRange(0, 5));
        s.target = in.ConsumeIntegralInRange(0, kMatchers - 1);
        s.feedBytes = text(12);
        settings[i] = s;
        trace("configure %d: anyData %d end %d start [%s] ", i, s.anyData, int(s.end), hex(s.start));
        trace("endText [%s] case %d size %d include %d timeout %d auto %d ", hex(s.endText), s.ignoreCase,
              s.packetSize, s.include, s.timeOut, s.autoEnable);
        trace("reaction %d target %d feed [%s]\n", int(s.reaction), s.target, hex(s.feedBytes));
        m->SetStartCond(s.anyData ? scAnyData : scString);
        m->SetEndCond(s.end);
        m->SetStartString(s.start);
        m->SetEndString(s.endText);
        m->SetIgnoreCase(s.ignoreCase);
        m->SetPacketSize(s.packetSize);
        m->SetIncludeStrings(s.include);
        m->SetTimeOut(s.timeOut);
        m->SetAutoEnable(s.autoEnable);
    }

    void onPacket(int i, TApdDataPacket *sender, const char *data, int size)
    {
        require(sender != dying, "packet from a matcher being destroyed");
        require(sender == matchers[i].get(), "packet from another matcher");
        require(!quiet[i], "packet from a disarmed matcher");
        require(size >= 0 && (size == 0 || data != nullptr), "bad packet extent");
        lastPacket = QByteArray(data, size);
        trace("  packet %d [%s]\n", i, hex(lastPacket));
        require(sender->GetCollectedString() == lastPacket, "collected data differs from the packet");
        require(fed.contains(lastPacket), "packet bytes never received");
        checkShape(settings[i], data, size);

        bool armsSelf = false;
        const Settings &s = settings[i];
        switch (s.reaction) {
        case Reaction::None: break;
        case Reaction::Disarm:
            if (!matchers[s.target])
                break; // already destroyed in the teardown
            matchers[s.target]->SetEnabled(false);
            quiet[s.target] = true;
            break;
        case Reaction::Arm:
            if (!matchers[s.target])
                break;
            // Deferred to the bracket's close, where a failure is only shown.
            matchers[s.target]->SetEnabled(true);
            quiet[s.target] = false;
            armsSelf = s.target == i;
            break;
        case Reaction::Feed:
            // A handler that always provokes its own packet would echo forever.
            if (port.isOpen() && !s.feedBytes.isEmpty() && handlerFeeds++ < kHandlerFeeds) {
                fed += s.feedBytes;
                port.feed(s.feedBytes);
            }
            break;
        case Reaction::ClosePort: port.setOpen(false); break;
        case Reaction::Throw: throw EAPDException(-1);
        }
        if (!s.autoEnable && !armsSelf)
            quiet[i] = true;
        else if (s.autoEnable)
            quiet[i] = false;
    }

    // The packet begins with the start string and ends on the first end
    // condition reached after it.
    static void checkShape(const Settings &s, const char *data, int size)
    {
        const bool fold = s.ignoreCase;
        const std::vector<int> start = s.anyData ? std::vector<int>{} : pattern(s.start);
        const std::vector<int> end = s.end.testFlag(ecString) ? pattern(s.endText) : std::vector<int>{};
        const auto startLen = qsizetype(start.size());
        const auto endLen = qsizetype(end.size());
        const bool bySize = s.end.testFlag(ecPacketSize);
        const bool byString = s.end.testFlag(ecString);
        const qint64 limit = s.packetSize + (s.include ? 0 : startLen + endLen);

        if (!s.anyData)
            require(startLen > 0, "packet from an empty start string");
        if (!s.end) {
            require(!s.anyData, "packet of any data without an end condition");
            require(size == (s.include ? startLen : 0), "packet without end condition is not the start string");
            if (s.include)
                require(matchesAt(start, data, 0, fold), "packet does not match the start string");
            return;
        }

        // A negative size limit has no defined packet length; only the start is checked.
        if (bySize && s.packetSize < 0) {
            if (s.include || s.anyData)
                require(size >= startLen && matchesAt(start, data, 0, fold), "packet does not begin with the start string");
            return;
        }

        if (s.include || s.anyData) {
            require(size >= startLen, "packet shorter than its start string");
            require(matchesAt(start, data, 0, fold), "packet does not begin with the start string");
            require(size > startLen || (bySize && size == limit), "packet ended inside its start string");
            if (bySize)
                require(size <= limit, "packet longer than its size limit");
            if (byString) {
                const qsizetype first = firstEnd(end, data, startLen, size, fold);
                if (bySize && size == limit)
                    require(first < 0 || first == size, "packet runs past an end string");
                else
                    require(first == size, "packet does not end on the first end string");
            } else {
                require(size == limit, "packet ended before its size limit");
            }
            return;
        }

        // Start (and a final end string) stripped: what is left holds no end
        // string, unless the size limit was reached on its last byte (the
        // size is looked at first, and the end string then stays).
        if (byString) {
            const qsizetype first = firstEnd(end, data, 0, size, fold);
            const bool endedBySize = bySize && size == limit - startLen;
            require(first < 0 || (endedBySize && first == size), "stripped packet still holds an end string");
        }
        if (bySize)
            require(size <= limit - startLen, "stripped packet longer than its size limit");
        if (!byString)
            require(size == limit - startLen, "stripped packet ended before its size limit");
    }

    // Between operations: disarmed matchers stay disarmed, the buffer is sound.
    void checkQuiet()
    {
        for (int i = 0; i < kMatchers; ++i)
            if (quiet[i])
                require(!matchers[i]->Enabled(), "a disarmed matcher is enabled");
        const TApdDataPacketManager *set = TApdDataPacketManagerList::Instance().GetPortManager(&port);
        require(set != nullptr, "the port lost its matcher set");
        require(set->BufferLength() <= set->BufferCapacity(), "buffer longer than its capacity");
        require(set->BufferCapacity() % 8192 == 0, "buffer capacity not in steps of 8192");
        require(set->BufferLength() <= fed.size(), "buffer holds bytes never received");
        require(set->Active() == port.isOpen(), "set activity does not follow the port");
    }

    FuzzedDataProvider &in;
    FakePort port;
    std::array<std::unique_ptr<TApdDataPacket>, kMatchers> matchers;
    std::array<Settings, kMatchers> settings;
    std::array<bool, kMatchers> quiet{true, true, true};
    QByteArray fed;
    QByteArray lastPacket;
    int handlerFeeds = 0;
    const TApdDataPacket *dying = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Run run(in);
    run.play();
    return 0;
}
