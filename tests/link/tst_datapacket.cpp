// Response matchers and their per-port set, driven through the scripted port.

#include "core/apdexception.h"
#include "link/comport.h"
#include "link/datapacket.h"
#include "core/ticks.h"
#include "support/consumingreader.h"
#include "support/fakeport.h"
#include "core/messages.h"
#include "ui/ptypair.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pty.h>
#include <unistd.h>

using namespace vx;
using vx::test::FakePort;

namespace {

// The main window's six matchers, bound to one port in the window's order and
// configured as designed, plus a seventh, "Custom", for pattern tests. Every
// packet is recorded as "Name=bytes"; reactions run inside a matcher's handler.
class Rig {
public:
    using Action = std::function<void(Rig &)>;

    // The rig binds its matchers to the external port when one is given and otherwise to its own
    // port. The `open` flag only ever reaches the own port, so an external port keeps whatever
    // open state it already has. Initialising `port` from `own` works because `own` is declared
    // first and so is constructed first.
    explicit Rig(bool open = true, FakePort *external = nullptr)
        : port(external ? *external : own)
    {
        // This applies even when an external port is used. In that case the own port is simply
        // left unbound.
        own.setOpen(open);
        // These matchers are added in the main window's order, and the port's set keeps that order
        // (setsFollowTheirPorts compares the two). Within one notification, scanning follows this
        // order, so a matcher earlier in the list can take bytes that a later one would have
        // matched.
        add("Ack47300C", "47300C\r\n", false, false);
        add("PromptData", "\r\n>", false, false);
        add("OKAck", "OK\r\n>", false, false);
        // The end string is stored without any end condition, so an ErrMsg packet is just the
        // three start bytes, as in the "ErrMsg=ERR" rows. ErrMsg re-arms itself after every packet
        // and folds case.
        add("ErrMsg", "ERR", true, true)->SetEndString("\r\n");
        add("OKDblNewline", "OK\r\n\r\n>", false, true);
        add("Ack5180C", "5100C\r\n", false, false);
        // Custom starts with an empty start string, and arming fails with an empty start string
        // (armingErrors, first row). Tests therefore set a pattern before they enable it.
        add("Custom", {}, true, true);
        // Exceptions the set reports on its own are collected in `shown` instead of being
        // displayed. Tests compare `shown` against the expected texts.
        setExceptionDisplay([this](const QString &text) { shown << text; });
    }
    ~Rig()
    {
        // The matchers are destroyed first, so they leave the port's set while the display still
        // points at this rig. The global display is then reset, so it never refers to a destroyed
        // rig.
        matchers.clear();
        setExceptionDisplay({});
    }

    // This is a linear search by object name that skips the null slots left by remove(). It
    // returns nullptr for removed or unknown names. step() dereferences the result unchecked, so
    // every script must name matchers that still exist.
    TApdDataPacket *operator[](const char *name) const
    {
        for (const auto &m : matchers)
            if (m && m->objectName() == QLatin1String(name))
                return m.get();
        return nullptr;
    }

    // Resetting the pointer in place destroys the matcher but keeps its slot, so the other
    // matchers keep their positions. A matcher's destruction is what takes it out of the port's
    // set.
    void remove(const char *name)
    {
        for (auto &m : matchers)
            if (m && m->objectName() == QLatin1String(name))
                m.reset();
    }

    // One step of a script: "feed:<bytes>", "arm:Name", "disarm:Name",
    // "start:Name=<bytes>", "exact:Name", "close", "open", "advance:<ticks>",
    // "refuse" and "allow" (hand-overs to the user-interface thread).
    void step(const QByteArray &s)
    {
        // The verb is the text before the first colon, or the whole step if there is no colon. For
        // example, "start:Custom=A?C" gives the verb "start" and the argument "Custom=A?C". Only
        // the first colon splits, so the fed bytes may contain colons.
        const qsizetype colon = s.indexOf(':');
        const QByteArray verb = s.left(colon < 0 ? s.size() : colon);
        const QByteArray arg = colon < 0 ? QByteArray() : s.mid(colon + 1);
        if (verb == "feed") {
            // The bytes go to the scripted port, which hands them to the matcher set.
            port.feed(arg);
        } else if (verb == "arm" || verb == "disarm") {
            (*this)[arg.constData()]->SetEnabled(verb == "arm");
        } else if (verb == "start") {
            // The split is at the first '=', with the matcher's name on the left and its new start
            // string on the right. For example, "OKAck=XY" sets OKAck's start string to "XY".
            const qsizetype eq = arg.indexOf('=');
            (*this)[arg.left(eq).constData()]->SetStartString(arg.mid(eq + 1));
        } else if (verb == "exact") {
            (*this)[arg.constData()]->SetIgnoreCase(false);
        } else if (verb == "close" || verb == "open") {
            // Closing drops partial matches. Opening arms every enabled matcher with its current
            // start string (the "closing" and "reopening" rows).
            port.setOpen(verb == "open");
        } else if (verb == "advance") {
            // Ticks are advanced on the scripted clock, which is what time-outs and the replay of
            // refused packets run on.
            port.advance(arg.toInt());
        } else if (verb == "refuse" || verb == "allow") {
            // While hand-overs are refused, packets and time-outs found by dispatch cannot reach
            // their handlers. Their bytes and their matchers stay pending until a later scan.
            port.setRefuseHandOvers(verb == "refuse");
        } else {
            // QFAIL records the failure and returns from step() only. Later steps still run, but
            // the test is already marked failed.
            QFAIL(qPrintable("unknown step " + s));
        }
    }

    // This port is used unless the constructor was given an external one.
    FakePort own{true};
    FakePort &port;
    std::vector<std::unique_ptr<TApdDataPacket>> matchers; // destroyed before the port
    // Each delivered packet is recorded as "Name=bytes", and each reaction that ends (by returning
    // or by throwing) as "Name returned". Together they show whether one packet's event was raised
    // inside another's handler.
    QByteArrayList events;
    // This receives the same bytes as OnPacket, via OnStringPacket. Tests compare it with
    // packetBytes(events).
    QByteArrayList strings;  // what OnStringPacket got
    QStringList shown;       // the exception display
    // This counts OnTimeout calls across all matchers.
    int timeouts = 0;
    // This is set when GetCollectedData or GetCollectedString, called inside a handler, disagree
    // with the pointer, size or bytes that the handler was passed.
    bool collectedMismatch = false;
    // Reactions are keyed by matcher name and run inside that matcher's OnPacket, after its event
    // has been recorded.
    std::map<QByteArray, Action> reactions;

private:
    // The matcher is configured fully before SetComPort binds it, so it joins the port's set
    // already carrying its pattern and flags. Binding appends it, which is why the set's order
    // follows the order of add() calls.
    TApdDataPacket *add(const char *name, const QByteArray &start, bool autoEnable, bool ignoreCase)
    {
        auto m = std::make_unique<TApdDataPacket>();
        m->setObjectName(QLatin1String(name));
        m->SetStartString(start);
        m->SetAutoEnable(autoEnable);
        m->SetIgnoreCase(ignoreCase);
        m->SetComPort(&port);
        // The check compares the pointer itself, not just the bytes: GetCollectedData must hand
        // back the very buffer the handler received, and GetCollectedString its contents.
        m->OnPacket = [this](TApdDataPacket *sender, const char *data, int size) {
            const QByteArray name = sender->objectName().toLatin1();
            const char *collected = nullptr;
            int collectedSize = -1;
            sender->GetCollectedData(collected, collectedSize);
            if (collected != data || collectedSize != size || sender->GetCollectedString() != QByteArray(data, size))
                collectedMismatch = true;
            events << name + '=' + QByteArray(data, size);
            const auto it = reactions.find(name);
            if (it != reactions.end()) {
                // The action is copied, so it can replace or erase its own entry in `reactions`
                // without destroying the callable that is running.
                const Action action = it->second;
                // The destructor runs on a normal return and during unwinding alike, so "Name
                // returned" is recorded even when the action throws. For example, the row "handler
                // exception is shown" expects it after each "boom".
                struct Returned { // recorded also when the action throws
                    Rig *rig;
                    QByteArray name;
                    ~Returned() { rig->events << name + " returned"; }
                } returned{this, name};
                action(*this);
            }
        };
        // The sender is ignored here, so `strings` mixes all matchers in delivery order.
        m->OnStringPacket = [this](TApdDataPacket *, const QByteArray &data) { strings << data; };
        m->OnTimeout = [this](TApdDataPacket *) { ++timeouts; };
        TApdDataPacket *raw = m.get();
        matchers.push_back(std::move(m));
        return raw;
    }
};

// The prefix up to the first '=' is dropped, and "returned" entries, which contain no '=', are
// skipped. For example, {"OKAck=OK\r\n>", "OKAck returned"} becomes {"OK\r\n>"}. Bytes that
// themselves contain '=' survive, because only the first '=' splits.
QByteArrayList packetBytes(const QByteArrayList &events)
{
    QByteArrayList out;
    for (const QByteArray &e : events)
        if (e.contains('='))
            out << e.mid(e.indexOf('=') + 1);
    return out;
}

// This returns the error code when fn throws EAPDException, and 0 when it returns normally. Any
// other exception passes through to the caller.
int armingError(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const EAPDException &e) {
        return e.code();
    }
    return 0;
}

// Hands work to the main thread and waits, as the real port does from its
// dispatch thread. The main thread serves the hand-over from a timer, so
// nested event loops serve it too; plain mutex and condition variable keep
// the hand-over visible to thread checkers.
class ThreadedPort : public FakePort {
public:
    // A 1 ms timer polls for hand-overs. Because it is a timer rather than a blocking wait, nested
    // event loops inside handlers (DelayTicks with event processing) serve hand-overs as well.
    ThreadedPort()
    {
        QObject::connect(&m_serve, &QTimer::timeout, [this] { serve(); });
        m_serve.start(1);
    }

    // On the user-interface thread the work runs at once. Any other thread publishes a Job and
    // blocks until serve() has run it. The second argument is ignored, and the result is always
    // true, so this port never refuses a hand-over.
    bool runOnUi(const std::function<void()> &fn, int) override
    {
        if (QThread::currentThread() == qApp->thread()) {
            fn();
            return true;
        }
        // The Job lives on the waiting thread's stack. It stays valid because that thread does not
        // return until `done` is set.
        Job job{&fn};
        std::unique_lock lock(m_mutex);
        m_job = &job;
        // The predicate makes spurious wake-ups harmless: the wait ends only once the job is
        // marked done.
        m_done.wait(lock, [&] { return job.done; });
        return true;
    }

private:
    // This pairs the function to run with the flag the waiting thread watches. The flag is read
    // and written only under m_mutex.
    struct Job {
        const std::function<void()> *fn;
        bool done = false;
    };

    void serve()
    {
        // The job is taken out of the slot under the lock and run outside it. A nested serve()
        // reached from a nested event loop then finds the slot empty and returns, instead of
        // running the same job twice or blocking on the mutex.
        Job *job = nullptr;
        {
            std::lock_guard lock(m_mutex);
            job = std::exchange(m_job, nullptr);
        }
        if (!job)
            return;
        (*job->fn)();
        {
            // `done` is set under the lock so the waiter's predicate reads it consistently. The
            // notification follows after the lock is released.
            std::lock_guard lock(m_mutex);
            job->done = true;
        }
        m_done.notify_all();
    }

    // The timer serves hand-overs on the thread that created the port, which is the test's main
    // thread.
    QTimer m_serve;
    std::mutex m_mutex;
    std::condition_variable m_done;
    // This holds the single pending hand-over, or null when none is waiting.
    Job *m_job = nullptr;
};

} // namespace

// Registering the type lets a Rig::Action be stored in a QtTest data column and fetched with
// QFETCH.
Q_DECLARE_METATYPE(Rig::Action)

class TestDataPacket : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs each slot once per row added by its "_data" slot, with that row's columns
    // available through QFETCH.
    void scenarios_data();
    void scenarios();
    void handlerReactions_data();
    void handlerReactions();
    void armingErrors_data();
    void armingErrors();
    void endSettersRearm();
    void deferredArmingFailureIsShown_data();
    void deferredArmingFailureIsShown();
    void collecting_data();
    void collecting();
    void timeout_data();
    void timeout();
    void bufferKeptOnlyForPartialMatches();
    void loadingDefersArming();
    void leavingMatcherNeverFires_data();
    void leavingMatcherNeverFires();
    void setsFollowTheirPorts();
    void threadedDispatchDoesNotDeadlock();
    void realPortReplyDuringHandler();
    void replyAfterHandlerReopensPort_data();
    void replyAfterHandlerReopensPort();
    void portClosingUnderAWaitingEvent();
    void refusedTimeOutIsRaisedLater();
    void matchersLeaveWhileBytesFlow();
};

void TestDataPacket::scenarios_data()
{
    QTest::addColumn<QByteArrayList>("steps");
    QTest::addColumn<QByteArrayList>("expected");

    // The banner is split at every inner position, k = 1 to 7. For example, k = 3 feeds "473" and
    // then "00C\r\n". A partial match must survive between notifications.
    const QByteArray banner = "47300C\r\n";
    for (int k = 1; k < banner.size(); ++k)
        QTest::addRow("banner split after byte %d", k)
            << QByteArrayList{"arm:Ack47300C", "feed:" + banner.left(k), "feed:" + banner.mid(k)}
            << QByteArrayList{"Ack47300C=" + banner};
    // The noise contains "47300" followed by another "47300C\r\n". The first attempt fails at the
    // second '4', and matching must restart there rather than after it.
    QTest::newRow("banner after beacon echo and noise")
        << QByteArrayList{"arm:Ack47300C", "feed:**\r\n4730047300C\r\n"} << QByteArrayList{"Ack47300C=" + banner};

    // OKAck is case-exact, so neither "ok\r\n>" nor "Ok\r\n>" matches "OK\r\n>".
    QTest::newRow("exact-case prompt ignores lower case")
        << QByteArrayList{"arm:OKAck", "feed:ok\r\n>Ok\r\n>"} << QByteArrayList{};
    QTest::newRow("exact-case prompt matches")
        << QByteArrayList{"arm:OKAck", "feed:ok\r\n>OK\r\n>"} << QByteArrayList{"OKAck=OK\r\n>"};
    // ErrMsg folds case while matching, but the packet carries the bytes as received, so "eRr" is
    // reported. The leading 'x' is not part of the packet.
    QTest::newRow("error text in any case, data as received")
        << QByteArrayList{"arm:ErrMsg", "feed:xeRr\r\n"} << QByteArrayList{"ErrMsg=eRr"};
    QTest::newRow("double newline confirmation ignores case")
        << QByteArrayList{"arm:OKDblNewline", "feed:ok\r\n\r\n>"} << QByteArrayList{"OKDblNewline=ok\r\n\r\n>"};

    // The second 'O' breaks the attempt begun at the first 'O' and must itself start the next
    // attempt. Otherwise "OK\r\n>" would be missed.
    QTest::newRow("extra O before the OK prompt")
        << QByteArrayList{"arm:OKAck", "feed:OOK\r\n>"} << QByteArrayList{"OKAck=OK\r\n>"};
    QTest::newRow("extra O in an earlier notification")
        << QByteArrayList{"arm:OKAck", "feed:O", "feed:OK\r\n>"} << QByteArrayList{"OKAck=OK\r\n>"};
    QTest::newRow("extra carriage return before the prompt")
        << QByteArrayList{"arm:PromptData", "feed:\r\r\n>"} << QByteArrayList{"PromptData=\r\n>"};
    // "ABA" is matched, then 'B' fails against 'C'. The "AB" at the end of the failed attempt must
    // be kept as a new partial match, so that "AC" completes "ABAC".
    QTest::newRow("failed attempt restarts inside itself")
        << QByteArrayList{"start:Custom=ABAC", "arm:Custom", "feed:ABABAC"} << QByteArrayList{"Custom=ABAC"};

    // "OK\r" arrives before OKAck is armed, so OKAck's attempt cannot include it and "\n>" alone
    // never completes "OK\r\n>". PromptData, armed earlier, does see "\r\n>" across the two
    // notifications.
    QTest::newRow("bytes before arming never match")
        << QByteArrayList{"arm:PromptData", "feed:OK\r", "arm:OKAck", "feed:\n>"}
        << QByteArrayList{"PromptData=\r\n>"};
    // The lone 'O' that precedes PromptData's packet is taken along with that packet. OKAck
    // therefore cannot use it for "OK\r\n>". PromptData does not re-arm, so the second prompt goes
    // unmatched.
    QTest::newRow("bytes in front of a packet go with it")
        << QByteArrayList{"arm:PromptData", "arm:OKAck", "feed:O", "feed:\r\n>", "feed:K\r\n>"}
        << QByteArrayList{"PromptData=\r\n>"};
    QTest::newRow("disarmed matcher stays quiet")
        << QByteArrayList{"arm:OKAck", "disarm:OKAck", "feed:OK\r\n>"} << QByteArrayList{};
    // Enabling a matcher that is already enabled must not restart its attempt: "ABA" stays
    // matched, and "C" completes it.
    QTest::newRow("enabling an enabled matcher keeps its partial match")
        << QByteArrayList{"start:Custom=ABAC", "arm:Custom", "feed:ABA", "arm:Custom", "feed:C"}
        << QByteArrayList{"Custom=ABAC"};

    // While armed, OKAck keeps its old pattern, so "XYOK\r\n>" yields "OK\r\n>". The next arming
    // picks up "XY", and then only "XY" matches.
    QTest::newRow("start string change waits for the next arming")
        << QByteArrayList{"arm:OKAck", "start:OKAck=XY", "feed:XYOK\r\n>", "arm:OKAck", "feed:OK\r\n>XY"}
        << QByteArrayList{"OKAck=OK\r\n>", "OKAck=XY"};
    // Here OKAck is never armed again. Its new start string takes effect when PromptData's event
    // closes, so the later "OK\r\n>" is ignored and "XY" matches.
    QTest::newRow("start string change applies at any event's close")
        << QByteArrayList{"arm:OKAck", "arm:PromptData", "start:OKAck=XY", "feed:\r\n>", "feed:OK\r\n>XY"}
        << QByteArrayList{"PromptData=\r\n>", "OKAck=XY"};

    // Within one notification, PromptData, earlier in the set, fires first and takes the bytes
    // before its packet, "ERR" included. ErrMsg sees nothing.
    QTest::newRow("error then prompt in one notification: prompt only")
        << QByteArrayList{"arm:PromptData", "arm:ErrMsg", "feed:ERR\r\n>"} << QByteArrayList{"PromptData=\r\n>"};
    // Split over two notifications, "ERR" is complete before the prompt arrives, so both matchers
    // fire in arrival order.
    QTest::newRow("error then prompt in two notifications: both")
        << QByteArrayList{"arm:PromptData", "arm:ErrMsg", "feed:ERR", "feed:\r\n>"}
        << QByteArrayList{"ErrMsg=ERR", "PromptData=\r\n>"};
    // ErrMsg re-arms itself after each packet, so three packets come from two feeds. Each packet
    // is only the three start bytes, in whatever case they arrived.
    QTest::newRow("error matcher re-arms itself, exactly ERR each time")
        << QByteArrayList{"arm:ErrMsg", "feed:ERR\r\nerr\r\n", "feed:Err"}
        << QByteArrayList{"ErrMsg=ERR", "ErrMsg=err", "ErrMsg=Err"};
    QTest::newRow("later matchers scan what follows a packet")
        << QByteArrayList{"arm:Ack47300C", "arm:PromptData", "feed:47300C\r\n\r\n>"}
        << QByteArrayList{"Ack47300C=47300C\r\n", "PromptData=\r\n>"};
    // Ack47300C's first five bytes were kept from the first feed. After it fires, OKAck must still
    // scan the rest of the second feed.
    QTest::newRow("later matchers scan the rest when older bytes were kept")
        << QByteArrayList{"arm:Ack47300C", "arm:OKAck", "feed:47300", "feed:C\r\nOK\r\n>"}
        << QByteArrayList{"Ack47300C=47300C\r\n", "OKAck=OK\r\n>"};
    // PromptData is earlier in the set and finds "\r\n>", taking "5100C\r\n" with it, so Ack5180C
    // never fires even though its pattern arrived first.
    QTest::newRow("earlier matcher fires first and takes the bytes before it")
        << QByteArrayList{"arm:PromptData", "arm:Ack5180C", "feed:5100C\r\n\r\n>"}
        << QByteArrayList{"PromptData=\r\n>"};

    // The close drops the partial "OK\r", so "\n>" alone completes nothing after reopening. Only
    // the full packet that follows matches.
    QTest::newRow("closing loses partial matches")
        << QByteArrayList{"arm:OKAck", "feed:OK\r", "close", "open", "feed:\n>", "feed:OK\r\n>"}
        << QByteArrayList{"OKAck=OK\r\n>"};
    // The start string changed while the port was closed, so opening arms OKAck with "XY" and
    // "OK\r\n>" no longer matches.
    QTest::newRow("reopening arms with the current start string")
        << QByteArrayList{"arm:OKAck", "close", "start:OKAck=XY", "open", "feed:OK\r\n>XY"}
        << QByteArrayList{"OKAck=XY"};
    QTest::newRow("armed while closed, live once open")
        << QByteArrayList{"close", "arm:PromptData", "open", "feed:\r\n>"} << QByteArrayList{"PromptData=\r\n>"};

    // A refused hand-over leaves the packet undelivered: its bytes stay and
    // are scanned again by the live dispatch thread (the replay timer or the
    // next delivery), and its matcher stays wanted.
    QTest::newRow("refused packet is delivered by the replay")
        << QByteArrayList{"arm:OKAck", "refuse", "feed:xOK\r\n>", "allow", "advance:1"}
        << QByteArrayList{"OKAck=OK\r\n>"};
    // After a refusal, the next delivered bytes ("zz") trigger the rescan that delivers the kept
    // packet. The new bytes themselves match nothing.
    QTest::newRow("refused packet is delivered with the next bytes")
        << QByteArrayList{"arm:OKAck", "refuse", "feed:OK\r\n>", "allow", "feed:zz"} << QByteArrayList{"OKAck=OK\r\n>"};
    // The bytes after the refused packet are scanned in the same replay, so ErrMsg also gets
    // "ERR".
    QTest::newRow("refused packet, the bytes after it are scanned by the replay too")
        << QByteArrayList{"arm:PromptData", "arm:ErrMsg", "refuse", "feed:\r\n>ERR", "allow", "advance:1"}
        << QByteArrayList{"PromptData=\r\n>", "ErrMsg=ERR"};
    // Closing drops the refused packet. OKAck stays wanted and is armed again on open, so the
    // later packet is delivered exactly once.
    QTest::newRow("refused packet, then the port closes: armed again when it opens")
        << QByteArrayList{"arm:OKAck", "refuse", "feed:OK\r\n>", "close", "allow", "advance:1", "open", "feed:OK\r\n>"}
        << QByteArrayList{"OKAck=OK\r\n>"};

    // The wildcard matches any byte, and the packet reports the byte that actually arrived ('z').
    QTest::newRow("question mark matches any byte")
        << QByteArrayList{"start:Custom=A?C", "arm:Custom", "feed:AzC"} << QByteArrayList{"Custom=AzC"};
    QTest::newRow("wildcard first byte")
        << QByteArrayList{"start:Custom=?K", "arm:Custom", "feed:OK"} << QByteArrayList{"Custom=OK"};
    // "A\\?C" in the source is the pattern A\?C: the escaped '?' must match a literal '?', so
    // "AzC" is skipped.
    QTest::newRow("escaped question mark is literal")
        << QByteArrayList{"start:Custom=A\\?C", "arm:Custom", "feed:AzCA?C"} << QByteArrayList{"Custom=A?C"};
    // The source text "A\\\\B" is the pattern A\\B, which stands for the three bytes A\B. So "AB"
    // does not match, but "A\B" does.
    QTest::newRow("two backslashes stand for one")
        << QByteArrayList{"start:Custom=A\\\\B", "arm:Custom", "feed:AB A\\B"} << QByteArrayList{"Custom=A\\B"};
    // The dangling backslash escapes nothing and is removed, leaving "AB". A pattern made only of
    // a backslash is empty and fails to arm (armingErrors).
    QTest::newRow("trailing backslash is dropped")
        << QByteArrayList{"start:Custom=AB\\", "arm:Custom", "feed:xAB"} << QByteArrayList{"Custom=AB"};
    // With ignore case on, the pattern's "a" and "c" are folded too, so "a?c" matches "AxC".
    QTest::newRow("ignoring case folds the pattern too")
        << QByteArrayList{"start:Custom=a?c", "arm:Custom", "feed:AxC"} << QByteArrayList{"Custom=AxC"};
    // '[' and '{' differ by the same bit as letter cases, but only a to z are folded, so '[' does
    // not match '{'.
    QTest::newRow("only a to z are folded")
        << QByteArrayList{"start:Custom={", "arm:Custom", "feed:[{"} << QByteArrayList{"Custom={"};
    // Without folding, the wildcard still matches any byte, but the letters around it must match
    // exactly, so only "aXc" fits.
    QTest::newRow("exact case with a wildcard")
        << QByteArrayList{"exact:Custom", "start:Custom=a?c", "arm:Custom", "feed:AxCaXc"} << QByteArrayList{"Custom=aXc"};
}

// Each row's steps run against a fresh rig. The events, the string copies, the collected-data
// checks and the exception display are all compared afterwards.
void TestDataPacket::scenarios()
{
    QFETCH(QByteArrayList, steps);
    QFETCH(QByteArrayList, expected);
    Rig rig;
    for (const QByteArray &s : steps)
        rig.step(s);
    QCOMPARE(rig.events, expected);
    // OnStringPacket must receive the same bytes as OnPacket, in the same order.
    QCOMPARE(rig.strings, packetBytes(expected));
    QVERIFY(!rig.collectedMismatch);
    QCOMPARE(rig.shown, QStringList());
}

void TestDataPacket::handlerReactions_data()
{
    QTest::addColumn<QByteArray>("reactor");
    QTest::addColumn<Rig::Action>("reaction");
    QTest::addColumn<QByteArrayList>("steps");
    QTest::addColumn<QByteArrayList>("expected");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QStringList>("shown");

    // The reply is fed while the banner handler is still running, yet PromptData's event follows
    // "Ack47300C returned". Events are never raised inside another handler, but the reply is not
    // lost either.
    QTest::newRow("reply arriving before the handler returns is matched")
        << QByteArray("Ack47300C") << Rig::Action([](Rig &r) {
               r["PromptData"]->SetEnabled(true);
               r.port.putString("E1\r");
               r.port.feed("\r\n>");
           })
        << QByteArrayList{"arm:Ack47300C", "feed:47300C\r\n"}
        << QByteArrayList{"Ack47300C=47300C\r\n", "Ack47300C returned", "PromptData=\r\n>"} << QByteArray("E1\r")
        << QStringList();
    // Ack5180C is the last matcher in the set, so the "\r\n>" after its packet is not scanned for
    // the newly armed PromptData. The later "x" does not rescan those bytes either.
    QTest::newRow("bytes after the last matcher's packet are not scanned")
        << QByteArray("Ack5180C") << Rig::Action([](Rig &r) { r["PromptData"]->SetEnabled(true); })
        << QByteArrayList{"arm:Ack5180C", "feed:5100C\r\n\r\n>", "feed:x"}
        << QByteArrayList{"Ack5180C=5100C\r\n", "Ack5180C returned"} << QByteArray() << QStringList();
    // The throw is caught by the set and shown through the display, once per packet. The event
    // still closes, so ErrMsg re-arms and fires again on the second feed.
    QTest::newRow("handler exception is shown, delivery completes")
        << QByteArray("ErrMsg") << Rig::Action([](Rig &) { throw std::runtime_error("boom"); })
        << QByteArrayList{"arm:ErrMsg", "feed:ERR", "feed:ERR"}
        << QByteArrayList{"ErrMsg=ERR", "ErrMsg returned", "ErrMsg=ERR", "ErrMsg returned"} << QByteArray()
        << QStringList{"boom", "boom"};
    // Disarming OKAck inside PromptData's handler must win over any re-arming at the event's
    // close, so the later "OK\r\n>" is ignored.
    QTest::newRow("handler disarming a matcher keeps it from re-arming")
        << QByteArray("PromptData") << Rig::Action([](Rig &r) { r["OKAck"]->SetEnabled(false); })
        << QByteArrayList{"arm:OKAck", "arm:PromptData", "feed:\r\n>", "feed:OK\r\n>"}
        << QByteArrayList{"PromptData=\r\n>", "PromptData returned"} << QByteArray() << QStringList();
    // Re-arming inside its own handler lets PromptData scan the bytes left after its packet, here
    // the second "\r\n>" from the same feed.
    QTest::newRow("handler re-arming itself scans the rest")
        << QByteArray("PromptData") << Rig::Action([](Rig &r) { r["PromptData"]->SetEnabled(true); })
        << QByteArrayList{"arm:PromptData", "feed:\r\n>\r\n>"}
        << QByteArrayList{"PromptData=\r\n>", "PromptData returned", "PromptData=\r\n>", "PromptData returned"}
        << QByteArray() << QStringList();
    // The close inside the handler drops the second "ERR" of the same feed. ErrMsg is armed again
    // on open and matches the next "ERR".
    QTest::newRow("handler closing the port")
        << QByteArray("ErrMsg") << Rig::Action([](Rig &r) { r.port.setOpen(false); })
        << QByteArrayList{"arm:ErrMsg", "feed:ERRERR", "open", "feed:ERR"}
        << QByteArrayList{"ErrMsg=ERR", "ErrMsg returned", "ErrMsg=ERR", "ErrMsg returned"} << QByteArray()
        << QStringList();
    // The matcher destroys itself inside its own handler. The set must survive this and still scan
    // the remaining bytes for Ack5180C.
    QTest::newRow("handler deleting its own matcher")
        << QByteArray("OKAck") << Rig::Action([](Rig &r) { r.remove("OKAck"); })
        << QByteArrayList{"arm:OKAck", "arm:Ack5180C", "feed:OK\r\n>5100C\r\n"}
        << QByteArrayList{"OKAck=OK\r\n>", "OKAck returned", "Ack5180C=5100C\r\n"} << QByteArray() << QStringList();
    // The matcher unbinds itself inside its handler. The rest of that feed still reaches Ack5180C,
    // but later bytes never reach OKAck.
    QTest::newRow("handler unbinding its matcher")
        << QByteArray("OKAck") << Rig::Action([](Rig &r) { r["OKAck"]->SetComPort(nullptr); })
        << QByteArrayList{"arm:OKAck", "arm:Ack5180C", "feed:OK\r\n>5100C\r\n", "feed:OK\r\n>"}
        << QByteArrayList{"OKAck=OK\r\n>", "OKAck returned", "Ack5180C=5100C\r\n"} << QByteArray() << QStringList();
}

void TestDataPacket::handlerReactions()
{
    QFETCH(QByteArray, reactor);
    QFETCH(Rig::Action, reaction);
    QFETCH(QByteArrayList, steps);
    QFETCH(QByteArrayList, expected);
    QFETCH(QByteArray, written);
    QFETCH(QStringList, shown);
    Rig rig;
    // The reaction is installed before any step, so it runs on the reactor's first packet.
    rig.reactions[reactor] = reaction;
    for (const QByteArray &s : steps)
        rig.step(s);
    QCOMPARE(rig.events, expected);
    if (rig[reactor.constData()]) // a deleted matcher gets no string event
        QCOMPARE(rig.strings, packetBytes(expected));
    QCOMPARE(rig.port.written(), written);
    QCOMPARE(rig.shown, shown);
    // The set must still exist, and must have left its in-event state, after every reaction, even
    // a throwing or self-removing one.
    const TApdDataPacketManager *set = TApdDataPacketManagerList::Instance().GetPortManager(&rig.port);
    QVERIFY(set);
    QVERIFY(!set->InEvent());
}

void TestDataPacket::armingErrors_data()
{
    QTest::addColumn<int>("startCond");
    QTest::addColumn<int>("endCond");
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("end");
    QTest::addColumn<int>("packetSize");
    QTest::addColumn<int>("code");

    // Each row pairs one invalid configuration with the code that arming must throw. The last row
    // is the valid boundary case and must arm without error.
    QTest::newRow("empty start string") << int(scString) << 0 << QByteArray() << QByteArray() << 0 << -5501;
    // The pattern "\" reduces to nothing once its dangling backslash is dropped, so it fails like
    // an empty start string.
    QTest::newRow("start string that escapes nothing") << int(scString) << 0 << QByteArray("\\") << QByteArray() << 0
                                                       << -5501;
    // The packet size (2) is shorter than the start string (3), which arming rejects. A size equal
    // to the start string's length is accepted (last row).
    QTest::newRow("size below start string") << int(scString) << int(ecPacketSize) << QByteArray("ABC") << QByteArray()
                                             << 2 << -5502;
    QTest::newRow("any data without an end") << int(scAnyData) << 0 << QByteArray() << QByteArray() << 0 << -5503;
    QTest::newRow("empty end string") << int(scString) << int(ecString) << QByteArray("<") << QByteArray() << 0
                                      << -5504;
    QTest::newRow("zero packet size") << int(scAnyData) << int(ecPacketSize) << QByteArray() << QByteArray() << 0
                                      << -5505;
    QTest::newRow("valid: size equal to start string")
        << int(scString) << int(ecPacketSize) << QByteArray("ABC") << QByteArray() << 3 << 0;
}

// The configuration is applied while Custom is disabled, so nothing is checked until
// SetEnabled(true).
void TestDataPacket::armingErrors()
{
    QFETCH(int, startCond);
    QFETCH(int, endCond);
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, end);
    QFETCH(int, packetSize);
    QFETCH(int, code);
    Rig rig;
    TApdDataPacket *m = rig["Custom"];
    m->SetStartCond(TPacketStartCond(startCond));
    m->SetStartString(start);
    m->SetEndString(end);
    m->SetPacketSize(packetSize);
    m->SetEndCond(TPacketEndSet::fromInt(endCond)); // disabled: stores only

    QString text;
    try {
        m->SetEnabled(true);
    } catch (const EAPDException &e) {
        QCOMPARE(e.code(), code);
        text = e.text();
    }
    // The exception's text must be the standard message for its code. A successful arming leaves
    // the text empty.
    QCOMPARE(text, code ? ErrorMsg(code) : QString());
    // A failed arming leaves the matcher disabled and idle. A successful one enables it and leaves
    // the idle mode.
    QCOMPARE(m->Enabled(), code == 0);
    QCOMPARE(m->PacketMode() == dpIdle, code != 0);
}

void TestDataPacket::endSettersRearm()
{
    Rig rig;
    TApdDataPacket *m = rig["Custom"];
    // None of these setters checks anything while the matcher is disabled.
    m->SetStartString("<");
    m->SetEndString(">");
    m->SetEndCond(ecString);
    QVERIFY(!m->Enabled()); // stores only while disabled
    m->SetEnabled(true);
    rig.step("feed:<ab");
    // "<" started a packet, and "ab" is being collected while the matcher waits for ">".
    QCOMPARE(m->PacketMode(), dpCollecting);

    // Changing the end string re-arms: the packet in progress is abandoned.
    m->SetEndString("!");
    QVERIFY(m->Enabled());
    QCOMPARE(m->PacketMode(), dpWaitStart);
    // After the re-arm the matcher waits for "<" again. "c>d!" therefore contains no start and
    // nothing fires.
    rig.step("feed:c>d!");
    QCOMPARE(rig.events, QByteArrayList{});
    rig.step("feed:<e!");
    QCOMPARE(rig.events, QByteArrayList{"Custom=<e!"});

    // A failing re-arm leaves the matcher disabled and reports to the caller.
    QCOMPARE(armingError([&] { m->SetEndString({}); }), -5504);
    QVERIFY(!m->Enabled());
    QCOMPARE(m->PacketMode(), dpIdle);
}

void TestDataPacket::deferredArmingFailureIsShown_data()
{
    QTest::addColumn<bool>("atEventClose");
    QTest::newRow("when the port opens") << false;
    QTest::newRow("when an event closes") << true;
}

// Arming that runs outside any setter, at a port's opening or at an event's close, has no caller
// to throw to. Its failure must go to the exception display instead, and the matcher must be left
// disabled.
void TestDataPacket::deferredArmingFailureIsShown()
{
    QFETCH(bool, atEventClose);
    Rig rig;
    TApdDataPacket *m = rig["Custom"];
    if (atEventClose) {
        m->SetStartString("X");
        m->SetEnabled(true);
        // The empty start string is stored while Custom stays armed with "X". It only takes
        // effect, and fails, when PromptData's event closes.
        rig.reactions["PromptData"] = [](Rig &r) { r["Custom"]->SetStartString({}); };
        rig.step("arm:PromptData");
        rig.step("feed:\r\n>");
    } else {
        rig.step("close");
        m->SetEnabled(true); // nothing to check while closed
        QVERIFY(m->Enabled());
        rig.step("open");
    }
    // Deferred work is run before the checks, so a failure reported late still lands in `shown`.
    rig.port.pump();
    QVERIFY(!m->Enabled());
    QCOMPARE(m->PacketMode(), dpIdle);
    QCOMPARE(rig.shown, QStringList{ErrorMsg(-5501)});
}

void TestDataPacket::collecting_data()
{
    QTest::addColumn<int>("startCond");
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<int>("endCond");
    QTest::addColumn<QByteArray>("end");
    QTest::addColumn<int>("packetSize");
    QTest::addColumn<bool>("include");
    QTest::addColumn<QByteArrayList>("steps");
    QTest::addColumn<QByteArrayList>("expected");

    // These short names keep the rows readable. `es | ps` combines both end conditions.
    const int s = scString, any = scAnyData, es = ecString, ps = ecPacketSize;
    QTest::newRow("start and end string") << s << QByteArray("<") << es << QByteArray(">") << 0 << true
                                          << QByteArrayList{"feed:xx<abc>yy"} << QByteArrayList{"Custom=<abc>"};
    QTest::newRow("start and end string left out") << s << QByteArray("<") << es << QByteArray(">") << 0 << false
                                                   << QByteArrayList{"feed:xx<abc>yy"} << QByteArrayList{"Custom=abc"};
    QTest::newRow("end string split over notifications")
        << s << QByteArray("<") << es << QByteArray("\r\n") << 0 << true << QByteArrayList{"feed:<ab\r", "feed:\nzz"}
        << QByteArrayList{"Custom=<ab\r\n"};
    // With the end string "aab", the first two 'a's match and the third 'a' fails against 'b'. The
    // last two 'a's must be kept as a new partial match for "b" to finish the end string.
    QTest::newRow("end search realigns inside a failed attempt")
        << s << QByteArray("<") << es << QByteArray("aab") << 0 << true << QByteArrayList{"feed:<aaab"}
        << QByteArrayList{"Custom=<aaab"};
    // With the end string "ab", the second 'a' breaks the first attempt and must itself begin the
    // next one, so "ab" completes at the last two bytes.
    QTest::newRow("end search realigns at the mismatching byte")
        << s << QByteArray("<") << es << QByteArray("ab") << 0 << true << QByteArrayList{"feed:<aab"}
        << QByteArrayList{"Custom=<aab"};
    // The end search begins after the start string "ab", so the 'b' of "ab" cannot also begin
    // "ba". The end is found at bytes 3–4, and the packet is all five bytes.
    QTest::newRow("start and end never overlap") << s << QByteArray("ab") << es << QByteArray("ba") << 0 << true
                                                 << QByteArrayList{"feed:ababa"} << QByteArrayList{"Custom=ababa"};
    // With the start string included, the size counts it: 5 bytes are "<abcd".
    QTest::newRow("size counted from the start string") << s << QByteArray("<") << ps << QByteArray() << 5 << true
                                                        << QByteArrayList{"feed:<abcdefg"} << QByteArrayList{"Custom=<abcd"};
    // With the strings left out, the size counts only the data after the start string: 3 gives
    // "abc".
    QTest::newRow("size with the start string left out") << s << QByteArray("<") << ps << QByteArray() << 3 << false
                                                         << QByteArrayList{"feed:<abcdefg"} << QByteArrayList{"Custom=abc"};
    // The size equals the start string's length, so the start string alone completes the packet
    // and "cd" is not collected.
    QTest::newRow("size reached by the start string alone")
        << s << QByteArray("AB") << ps << QByteArray() << 2 << true << QByteArrayList{"feed:xABcd"}
        << QByteArrayList{"Custom=AB"};
    QTest::newRow("end string before the size limit") << s << QByteArray("<") << (es | ps) << QByteArray(">") << 10
                                                      << true << QByteArrayList{"feed:<ab>cdefghijk"}
                                                      << QByteArrayList{"Custom=<ab>"};
    // Custom re-arms after each packet, so any-data collection restarts right after "\r\n" and
    // yields a second packet.
    QTest::newRow("any data up to an end string, re-armed")
        << any << QByteArray() << es << QByteArray("\r\n") << 0 << true << QByteArrayList{"feed:hello\r\nworld\r\n"}
        << QByteArrayList{"Custom=hello\r\n", "Custom=world\r\n"};
    // Ten bytes at size 4 give two packets. The last two bytes remain an unfinished third packet.
    QTest::newRow("any data by size") << any << QByteArray() << ps << QByteArray() << 4 << true
                                      << QByteArrayList{"feed:abcdefghij"} << QByteArrayList{"Custom=abcd", "Custom=efgh"};
    // While Custom is collecting, ErrMsg does not see the "ERR" inside the packet. Once Custom's
    // packet ends, the next "ERR" reaches ErrMsg.
    QTest::newRow("collecting matcher has the bytes to itself")
        << s << QByteArray("<") << es << QByteArray(">") << 0 << true
        << QByteArrayList{"arm:ErrMsg", "feed:<", "feed:ERR>", "feed:ERR"}
        << QByteArrayList{"Custom=<ERR>", "ErrMsg=ERR"};
}

void TestDataPacket::collecting()
{
    QFETCH(int, startCond);
    QFETCH(QByteArray, start);
    QFETCH(int, endCond);
    QFETCH(QByteArray, end);
    QFETCH(int, packetSize);
    QFETCH(bool, include);
    QFETCH(QByteArrayList, steps);
    QFETCH(QByteArrayList, expected);
    Rig rig;
    TApdDataPacket *m = rig["Custom"];
    m->SetStartCond(TPacketStartCond(startCond));
    m->SetStartString(start);
    m->SetEndString(end);
    m->SetEndCond(TPacketEndSet::fromInt(endCond));
    m->SetPacketSize(packetSize);
    m->SetIncludeStrings(include);
    m->SetEnabled(true);
    for (const QByteArray &step : steps)
        rig.step(step);
    QCOMPARE(rig.events, expected);
    QCOMPARE(rig.strings, packetBytes(expected));
    QVERIFY(!rig.collectedMismatch);
    QCOMPARE(rig.timeouts, 0);
}

void TestDataPacket::timeout_data()
{
    QTest::addColumn<int>("endCond");
    QTest::addColumn<int>("timeOut");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("quietTicks"); // must pass without a time-out
    QTest::addColumn<bool>("timesOutAfter");

    // Ten quiet ticks are still within the limit, and the eleventh triggers the time-out, so the
    // limit is exceeded only after more than TimeOut ticks.
    QTest::newRow("collecting times out after more than TimeOut ticks")
        << int(ecString) << 10 << QByteArray("<ab") << 10 << true;
    // With no end condition, "x" never starts a packet, so there is nothing to time.
    QTest::newRow("waiting for the start string never times out") << 0 << 10 << QByteArray("x") << 5000 << false;
    // With no end condition, "<" is a whole packet by itself, so collection never begins and no
    // clock runs.
    QTest::newRow("start string alone is a packet, no time-out") << 0 << 10 << QByteArray("<ab") << 5000 << false;
    QTest::newRow("TimeOut 0 means no limit") << int(ecString) << 0 << QByteArray("<ab") << 5000 << false;
    QTest::newRow("completed packet stops the clock") << int(ecString) << 10 << QByteArray("<ab>") << 5000 << false;
}

void TestDataPacket::timeout()
{
    QFETCH(int, endCond);
    QFETCH(int, timeOut);
    QFETCH(QByteArray, input);
    QFETCH(int, quietTicks);
    QFETCH(bool, timesOutAfter);
    Rig rig;
    TApdDataPacket *m = rig["Custom"];
    m->SetStartString("<");
    m->SetEndString(">");
    m->SetEndCond(TPacketEndSet::fromInt(endCond));
    m->SetTimeOut(timeOut);
    m->SetEnabled(true);
    rig.step("arm:PromptData"); // the main window's prompt matcher never times out either
    rig.step("feed:" + input);
    // The quiet ticks must pass without a time-out. The single extra tick then decides each row.
    rig.port.advance(quietTicks);
    QCOMPARE(rig.timeouts, 0);
    rig.port.advance(1);
    QCOMPARE(rig.timeouts, timesOutAfter ? 1 : 0);
    if (!timesOutAfter)
        return;
    // The timed-out matcher stays off despite AutoEnable; its bytes are gone.
    QVERIFY(m->AutoEnable());
    QVERIFY(!m->Enabled());
    const TApdDataPacketManager *set = TApdDataPacketManagerList::Instance().GetPortManager(&rig.port);
    // The time-out discards the collected bytes and gives up the capture, so other matchers scan
    // new bytes again.
    QCOMPARE(set->BufferLength(), 0);
    QCOMPARE(set->Capture(), nullptr);
    // Custom is off, so ">" completes nothing. PromptData still matches "\r\n>" in the same feed.
    rig.step("feed:>\r\n>");
    QCOMPARE(rig.events, QByteArrayList{"PromptData=\r\n>"});
}

// The set's buffer must keep only bytes that are part of a partial match or of a packet being
// collected. The storage is freed once nothing is kept.
void TestDataPacket::bufferKeptOnlyForPartialMatches()
{
    Rig rig;
    const TApdDataPacketManager *set = TApdDataPacketManagerList::Instance().GetPortManager(&rig.port);
    rig.step("arm:PromptData");
    // No byte of the 5000 'x's can begin "\r\n>", so nothing is kept and no storage is allocated.
    rig.step("feed:" + QByteArray(5000, 'x'));
    QCOMPARE(set->BufferLength(), 0);
    QCOMPARE(set->BufferCapacity(), 0);
    rig.step("feed:abc\r");
    QCOMPARE(set->BufferLength(), 1); // only the half match "\r" can still matter
    QCOMPARE(set->BufferCapacity(), 8192);
    // A peer that keeps the pattern half matched for ever: only the last
    // attempt's bytes stay.
    rig.step("feed:" + QByteArray("\r\n").repeated(5000));
    QCOMPARE(set->BufferLength(), 2);

    TApdDataPacket *m = rig["Custom"];
    m->SetStartString("<");
    m->SetEndString(">");
    m->SetEndCond(ecString);
    m->SetEnabled(true);
    // Custom captures "<" and 9000 'y's (9001 bytes) behind the 2 bytes kept for PromptData. That
    // is 9003 bytes, and the capacity grows from 8192 to 16384.
    rig.step("feed:<" + QByteArray(9000, 'y'));
    QCOMPARE(set->BufferLength(), 2 + 9001);
    QCOMPARE(set->BufferCapacity(), 16384);
    rig.step("feed:>");
    QCOMPARE(rig.events.size(), 1);
    // The event is "Custom=" (7 bytes) plus "<", 9000 'y's and ">" (9002 bytes). The 2 earlier
    // bytes are not part of it, and afterwards the buffer is empty and freed.
    QCOMPARE(rig.events.first().size(), qsizetype(7 + 9002));
    QCOMPARE(set->BufferLength(), 0);
    QCOMPARE(set->BufferCapacity(), 0);
}

// While loading, enabling only records the flag and does not arm. Arming happens once loading
// ends, so bytes sent in between are never matched.
void TestDataPacket::loadingDefersArming()
{
    Rig rig;
    TApdDataPacket *m = rig["Ack47300C"];
    m->SetLoading(true);
    m->SetEnabled(true);
    QVERIFY(m->Enabled());
    QCOMPARE(m->PacketMode(), dpIdle);
    rig.step("feed:47300C\r\n");
    QCOMPARE(rig.events, QByteArrayList{});
    m->SetLoading(false);
    QCOMPARE(m->PacketMode(), dpWaitStart);
    rig.step("feed:47300C\r\n");
    QCOMPARE(rig.events, QByteArrayList{"Ack47300C=47300C\r\n"});
}

void TestDataPacket::leavingMatcherNeverFires_data()
{
    QTest::addColumn<QByteArray>("how");
    // Found by fuzzing: the collecting matcher's release rescans the buffer,
    // another matcher fires, and the close of its event armed the matcher
    // that was being disarmed again: it fired on the rest of the buffer, or
    // kept the capture while disabled, so no other matcher saw another byte.
    QTest::newRow("fuzz: destroyed while collecting") << QByteArray("destroy");
    QTest::newRow("fuzz: unbound while collecting") << QByteArray("unbind");
    QTest::newRow("fuzz: disarmed while collecting") << QByteArray("disarm");
}

// Custom captures the bytes from "A" onward, so PromptData cannot see the "\r\n>" fed after it.
// When Custom leaves the set in any of the three ways, the kept bytes are rescanned for the
// others, and Custom must not be armed again by the event that rescan raises.
void TestDataPacket::leavingMatcherNeverFires()
{
    QFETCH(QByteArray, how);
    Rig rig;
    TApdDataPacket *m = rig["Custom"];
    m->SetStartString("A");
    m->SetPacketSize(20);
    m->SetTimeOut(10);
    m->SetEndCond(ecPacketSize);
    m->SetEnabled(true);
    rig.step("arm:PromptData");
    rig.step("feed:A"); // from here only the collector scans
    // Custom is collecting, so PromptData stays blind to this prompt for now.
    rig.step("feed:\r\n>AB");
    QCOMPARE(m->PacketMode(), dpCollecting);
    QCOMPARE(rig.events, QByteArrayList{});
    m->SetPacketSize(2); // would complete on "AB" if armed again
    if (how == "destroy")
        rig.remove("Custom");
    else if (how == "unbind")
        m->SetComPort(nullptr);
    else
        m->SetEnabled(false);
    // Custom's leaving released its bytes, and PromptData fired on the rescan. Custom did not fire
    // on "AB", although its new size of 2 would fit.
    QCOMPARE(rig.events, QByteArrayList{"PromptData=\r\n>"});
    if (how != "destroy") {
        QCOMPARE(m->PacketMode(), dpIdle);
        // Unbinding keeps the enabled flag but leaves the matcher idle. Disarming clears the flag.
        QVERIFY(!m->Enabled() || how == "unbind");
    }

    // The set goes on serving the others, and nothing times out.
    rig.step("arm:OKAck");
    rig.step("feed:OK\r\n>");
    // 100 ticks is well past Custom's limit of 10, so any leftover clock from the departed
    // collector would show up here as a time-out.
    rig.step("advance:100");
    QCOMPARE(rig.events, (QByteArrayList{"PromptData=\r\n>", "OKAck=OK\r\n>"}));
    QCOMPARE(rig.timeouts, 0);
}

void TestDataPacket::setsFollowTheirPorts()
{
    // The registry holds one set per port. A set exists while at least one matcher is bound to
    // that port.
    auto &registry = TApdDataPacketManagerList::Instance();
    FakePort other(false);
    QList<TApdDataPacket *> order;
    PortService *rigPort = nullptr;
    {
        Rig rig;
        rigPort = &rig.port;
        TApdDataPacketManager *set = registry.GetPortManager(&rig.port);
        QVERIFY(set);
        for (const auto &m : rig.matchers)
            order << m.get();
        // The set's order equals the order in which the rig added its matchers.
        QCOMPARE(set->Matchers(), order);
        QVERIFY(set->Active());

        // Moving a matcher: it joins the other port's set, which is created
        // inactive on a closed port and becomes active when it opens.
        TApdDataPacket *ok = rig["OKAck"];
        ok->SetEnabled(true);
        // Rebinding moves the matcher from the rig port's set into a set for `other`, created on
        // demand.
        ok->SetComPort(&other);
        order.removeOne(ok);
        QCOMPARE(set->Matchers(), order);
        TApdDataPacketManager *otherSet = registry.GetPortManager(&other);
        QVERIFY(otherSet);
        QCOMPARE(otherSet->Matchers(), QList<TApdDataPacket *>{ok});
        // `other` was built closed, so its new set starts inactive and OKAck stays idle until the
        // port opens.
        QVERIFY(!otherSet->Active());
        QCOMPARE(ok->PacketMode(), dpIdle);
        other.setOpen(true);
        QVERIFY(otherSet->Active());
        QCOMPARE(ok->PacketMode(), dpWaitStart);
        // OKAck keeps the rig's handler, so its packet from the other port is recorded in
        // rig.events.
        other.feed("OK\r\n>");
        QCOMPARE(rig.events, QByteArrayList{"OKAck=OK\r\n>"});

        rig.step("close");
        QVERIFY(!set->Active());
        ok->SetComPort(nullptr);
        // Unbinding the only matcher bound to `other` removes that port's set.
        QCOMPARE(registry.GetPortManager(&other), nullptr);
    }
    // rigPort is used only as a lookup key here. After the rig is destroyed, every matcher has
    // left, and the set for that port is gone.
    QCOMPARE(registry.GetPortManager(rigPort), nullptr); // its last matcher left
}

void TestDataPacket::threadedDispatchDoesNotDeadlock()
{
    // The port is declared before the rig, so it outlives the matchers bound to it.
    ThreadedPort port;
    Rig rig(true, &port);
    const QThread *uiThread = QThread::currentThread();
    std::atomic<int> offUiHandlers{0};
    int errors = 0;

    // This replaces the rig's ErrMsg handler, so ErrMsg packets are counted here and never reach
    // rig.events.
    rig["ErrMsg"]->OnPacket = [&](TApdDataPacket *, const char *, int) {
        offUiHandlers += QThread::currentThread() != uiThread;
        ++errors;
    };
    // The banner handler arms the prompt matcher, changes another's start
    // string, sends a command and waits in a nested event loop, all while
    // the dispatch thread waits for it.
    rig.reactions["Ack47300C"] = [&](Rig &r) {
        offUiHandlers += QThread::currentThread() != uiThread;
        r["PromptData"]->SetEnabled(true);
        r["OKAck"]->SetStartString("OK\r\n>");
        r["ErrMsg"]->SetEnabled(true);
        r.port.putString("E1\r");
        // The handler waits two ticks with events processed, while the dispatch thread stays
        // blocked in runOnUi. The port's serving timer must not deadlock on that nested loop.
        DelayTicks(2, true);
    };
    rig.reactions["PromptData"] = [&](Rig &) {
        offUiHandlers += QThread::currentThread() != uiThread;
        DelayTicks(1, true);
    };
    rig["Ack47300C"]->SetEnabled(true);

    // Meanwhile the user-interface thread keeps changing another matcher.
    QTimer churn;
    bool flip = false;
    QObject::connect(&churn, &QTimer::timeout, [&] {
        flip = !flip;
        rig["OKDblNewline"]->SetStartString(flip ? "OK\r\n\r\n>" : "ok\r\n\r\n>");
        rig["OKDblNewline"]->SetEnabled(flip);
    });
    churn.start(0);

    // Every fourth line (i % 4 == 0) carries " ERR", giving 400 / 4 = 100 ErrMsg packets. The
    // other lines contain no "err" in any case.
    constexpr int kLines = 400;
    std::atomic<bool> fed{false};
    std::unique_ptr<QThread> dispatch(QThread::create([&] {
        port.feed("47300C\r\n");
        port.feed("\r\n>");
        for (int i = 0; i < kLines; ++i)
            port.feed(QByteArray("line ") + QByteArray::number(i) + (i % 4 == 0 ? " ERR\r\n" : " ok\r\n"));
        fed.store(true, std::memory_order_release);
    }));
    dispatch->start();
    // QTRY processes events while it waits, so the main thread serves the dispatch thread's
    // hand-overs, for up to 60 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(fed.load(std::memory_order_acquire), 60000);
    churn.stop();
    dispatch->wait();

    QCOMPARE(offUiHandlers.load(), 0);
    // The banner's handler returns before the prompt's event is raised, even though the prompt
    // arrives while that handler is waiting.
    QCOMPARE(rig.events.mid(0, 4), (QByteArrayList{"Ack47300C=47300C\r\n", "Ack47300C returned", "PromptData=\r\n>",
                                                   "PromptData returned"}));
    QCOMPARE(errors, kLines / 4);
    QCOMPARE(port.written(), QByteArray("E1\r"));
    QVERIFY(!TApdDataPacketManagerList::Instance().GetPortManager(&port)->InEvent());
}

void TestDataPacket::realPortReplyDuringHandler()
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    // openpty returns both ends and writes the device path of the slave end into `name`. The port
    // opens that path, and the test plays the instrument on the master end.
    QCOMPARE(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    const auto closeFds = qScopeGuard([&] {
        ::close(master);
        ::close(slave);
    });

    // The instrument: answers the opening command with a prompt.
    QByteArrayList events;
    QByteArray received;
    QSocketNotifier instrument(master, QSocketNotifier::Read);
    // The instrument reads whatever the port sent. Once the accumulated input ends with the
    // opening command, it writes the prompt back.
    QObject::connect(&instrument, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            return;
        received.append(buf, n);
        if (received.endsWith("E1\r")) {
            QCOMPARE(::write(master, "\r\n>", 3), ssize_t(3));
            events << "reply sent";
        }
    });

    TApdComPort port;
    port.setDevicePath(QString::fromLocal8Bit(name));
    TApdDataPacket banner;
    TApdDataPacket prompt;
    for (TApdDataPacket *m : {&banner, &prompt}) {
        m->SetAutoEnable(false);
        m->SetIgnoreCase(false);
        m->SetComPort(&port);
    }
    banner.SetStartString("47300C\r\n");
    prompt.SetStartString("\r\n>");
    const QThread *uiThread = QThread::currentThread();
    bool offUi = false;
    banner.OnPacket = [&](TApdDataPacket *, const char *data, int size) {
        offUi |= QThread::currentThread() != uiThread;
        events << "banner=" + QByteArray(data, size);
        prompt.SetEnabled(true);
        port.putString("E1\r");
        // Wait (dispatching events) until the reply is on the wire.
        const quint32 start = TickCount();
        while (!events.contains("reply sent") && !TicksPassed(start, 182, TickCount()))
            DelayTicks(1, true);
        events << "banner returned";
    };
    prompt.OnPacket = [&](TApdDataPacket *, const char *data, int size) {
        offUi |= QThread::currentThread() != uiThread;
        events << "prompt=" + QByteArray(data, size);
    };

    port.setOpen(true);
    banner.SetEnabled(true);
    // The banner is written after the port is open and the matcher armed, so the dispatch thread
    // sees all of it.
    QCOMPARE(::write(master, "47300C\r\n", 8), ssize_t(8));
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 4, 20000);
    // The reply was sent during the banner handler, but the prompt's event is raised only after
    // that handler returned.
    QCOMPARE(events, (QByteArrayList{"banner=47300C\r\n", "reply sent", "banner returned", "prompt=\r\n>"}));
    QVERIFY(!offUi);
    port.setOpen(false);
}

void TestDataPacket::replyAfterHandlerReopensPort_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::newRow("reply in one piece") << QByteArrayList{"\r\n>"};
    QTest::newRow("reply in two pieces") << QByteArrayList{"\r\n", ">"};
}

// The banner handler closes and reopens the port, sends the opening command
// and gets the reply before it returns: the bytes reach the set through the
// new session's dispatch thread, the scan at the event's close runs on the
// old one, and the prompt's event must still be raised, once.
void TestDataPacket::replyAfterHandlerReopensPort()
{
    QFETCH(QByteArrayList, pieces);
    PtyPair pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    TApdDataPacket banner;
    TApdDataPacket prompt;
    for (TApdDataPacket *m : {&banner, &prompt}) {
        m->SetAutoEnable(false);
        m->SetIgnoreCase(false);
        m->SetComPort(&port);
    }
    banner.SetStartString("47300C\r\n");
    prompt.SetStartString("\r\n>");
    // The pointer is fetched once. The set outlives the close and reopen inside the handler,
    // because both matchers stay bound throughout.
    const TApdDataPacketManager *set = TApdDataPacketManagerList::Instance().GetPortManager(&port);
    QByteArrayList events;
    bool piecesHeld = true;
    banner.OnPacket = [&](TApdDataPacket *, const char *, int) {
        events << "banner";
        prompt.SetEnabled(true);
        port.setOpen(false);
        port.setOpen(true);
        port.putString("E1\r");
        // The instrument answers; the set holds each piece unscanned until
        // this handler has returned.
        int held = 0;
        // After each piece, the handler waits until the set holds every byte written so far, then
        // records whether it holds exactly that many. Scanning must wait until the handler
        // returns.
        for (const QByteArray &piece : pieces) {
            pty.write(piece);
            held += int(piece.size());
            const quint32 start = TickCount();
            while (set->BufferLength() < held && !TicksPassed(start, 182, TickCount()))
                DelayTicks(1, true);
            piecesHeld = piecesHeld && set->BufferLength() == held;
        }
        events << "banner returned";
    };
    prompt.OnPacket = [&](TApdDataPacket *, const char *data, int size) { events << "prompt=" + QByteArray(data, size); };

    port.setOpen(true);
    banner.SetEnabled(true);
    QVERIFY(pty.write("47300C\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 3, 10000);
    QVERIFY(piecesHeld);
    QCOMPARE(events, (QByteArrayList{"banner", "banner returned", "prompt=\r\n>"}));
    // The prompt matcher does not re-arm itself, so one packet leaves it disabled.
    QVERIFY(!prompt.Enabled());
    QCOMPARE(set->BufferLength(), 0);
    // The 100 ms wait lets any second raising of the prompt's event show up before the count is
    // checked.
    QTest::qWait(100); // no second event follows
    QCOMPARE(events.size(), 3);
    port.setOpen(false);
}

// The port closes while a packet's event waits to be handed over: the event
// is never raised, and the matcher is armed again when the port reopens.
void TestDataPacket::portClosingUnderAWaitingEvent()
{
    PtyPair pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    TApdDataPacket banner;
    banner.SetAutoEnable(false);
    banner.SetStartString("47300C\r\n");
    banner.SetComPort(&port);
    int raised = 0;
    banner.OnPacket = [&](TApdDataPacket *, const char *, int) { ++raised; };
    port.setOpen(true);
    banner.SetEnabled(true);
    const TApdDataPacketManager *set = TApdDataPacketManagerList::Instance().GetPortManager(&port);

    QVERIFY(pty.write("47300C\r\n"));
    // No events are handled here, so the hand-over cannot start.
    QDeadlineTimer deadline(10000);
    // The loop yields without processing events, so the dispatch thread's hand-over of the packet
    // stays pending, and InEvent shows the set is waiting on it.
    while (!set->InEvent() && !deadline.hasExpired())
        std::this_thread::yield();
    QVERIFY(set->InEvent());
    // Closing while the event waits must cancel it. The queued hand-over, run by processEvents,
    // must not call the handler.
    port.setOpen(false);
    QCoreApplication::processEvents();
    QCOMPARE(raised, 0);
    // The matcher stays enabled, because it never received its packet, and the next open arms it
    // again.
    QVERIFY(banner.Enabled());
    QVERIFY(!set->InEvent());

    port.setOpen(true);
    QCOMPARE(banner.PacketMode(), dpWaitStart);
    QVERIFY(pty.write("47300C\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(raised, 1, 10000);
    port.setOpen(false);
}

// A time-out whose event could not be handed over is not lost: the matcher
// stays wanted, collects again from the bytes it had and times out again.
void TestDataPacket::refusedTimeOutIsRaisedLater()
{
    Rig rig;
    TApdDataPacket *m = rig["Custom"];
    m->SetStartString("<");
    m->SetEndString(">");
    m->SetEndCond(ecString);
    m->SetTimeOut(10);
    m->SetEnabled(true);
    rig.step("feed:<ab");
    rig.step("refuse");
    // The 11 ticks are past the limit of 10, but the time-out cannot be handed over, so it is not
    // counted and the matcher stays enabled.
    rig.step("advance:11");
    QCOMPARE(rig.timeouts, 0);
    QVERIFY(m->Enabled());
    rig.step("allow");
    // After one tick, the replay rescans the kept "<ab", and the matcher is collecting again with
    // a fresh clock.
    rig.step("advance:1");
    QCOMPARE(m->PacketMode(), dpCollecting);
    rig.step("advance:11");
    QCOMPARE(rig.timeouts, 1);
    QVERIFY(!m->Enabled());
}

// Matchers join and leave the port's set (which is created and destroyed
// with them) while bytes stream in: the dispatch thread may be delivering to
// the set, scanning, or waiting for a packet's hand-over when the last
// matcher leaves on this thread.
void TestDataPacket::matchersLeaveWhileBytesFlow()
{
    PtyPair pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    // The reader consumes the port's bytes, so the flood keeps moving even at moments when no
    // matcher is bound.
    vx::test::ConsumingReader drain(port); // keeps the bytes flowing between matchers
    port.registerHandler(&drain);
    QStringList shown;
    setExceptionDisplay([&](const QString &text) { shown << text; });
    // The guard resets the global display on every way out, including a failed check, so it never
    // refers to this test's finished locals.
    const auto restore = qScopeGuard([] { setExceptionDisplay({}); });

    std::atomic<bool> flooding{true};
    // The flood thread writes until told to stop. When a write is refused, because the
    // pseudo-terminal is full, it yields and tries again.
    std::thread flood([&] {
        while (flooding)
            if (!pty.write("OK\r\n>some noise "))
                std::this_thread::yield();
    });
    int rounds = 0;
    // Each round creates, binds and arms a matcher, which is destroyed at the end of the round.
    // The port's set is thus created and removed over and over for one second.
    for (QDeadlineTimer churn(1000); !churn.hasExpired(); ++rounds) {
        auto m = std::make_unique<TApdDataPacket>();
        m->SetStartString("OK\r\n>");
        m->SetComPort(&port);
        m->SetEnabled(true);
        std::this_thread::yield(); // the dispatch thread gets at the new set
        // Every fourth round, queued packet events get a chance to run while their matcher may
        // already be gone.
        if (rounds % 4 == 0)
            QCoreApplication::processEvents(); // lets waiting packet events run
    }
    flooding = false;
    flood.join();

    // The port must have survived the churn and still be open.
    QVERIFY(port.isOpen());
    TApdDataPacket last;
    last.SetStartString("END");
    last.SetComPort(&port);
    last.SetEnabled(true);
    int fired = 0;
    last.OnPacket = [&](TApdDataPacket *, const char *, int) { ++fired; };
    QDeadlineTimer deadline(10000);
    // Writes fail while the flood's backlog fills the pseudo-terminal. The loop retries every 10
    // ms, for up to 10 seconds.
    while (!pty.write("END") && !deadline.hasExpired()) // the flood drains first
        QTest::qWait(10);
    QTRY_COMPARE_WITH_TIMEOUT(fired, 1, 10000);
    // No exception may have reached the display during the whole churn.
    QCOMPARE(shown, QStringList());
    port.setOpen(false);
}

// This creates the application object, runs every private slot of TestDataPacket with its data
// rows, and returns the test result as the exit code.
QTEST_MAIN(TestDataPacket)
#include "tst_datapacket.moc"
