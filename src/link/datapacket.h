#pragma once
// Response matchers: each TApdDataPacket waits for one start string in the
// received byte stream of a port and raises an event when it has been seen.
// All matchers of one port form that port's set (TApdDataPacketManager), which
// keeps the received bytes in one shared buffer only while some matcher is in
// the middle of a match, and offers them to its matchers in list order. The
// process-wide TApdDataPacketManagerList maps each port to its set.
//
// Threads: the set scans on the port's dispatch thread; packet and time-out
// events run on the user-interface thread while the dispatch thread waits.
// One lock per set serialises scanning with every setting change; it is
// released while an event handler runs, and changes made meanwhile (from the
// handler or from anywhere else) take effect when the event's bracket closes.

#include "link/portservice.h"

#include <QByteArray>
#include <QFlags>
#include <QList>
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vx {

enum TPacketStartCond { scString, scAnyData };
enum TPacketEndCond { ecString = 0x1, ecPacketSize = 0x2 };
Q_DECLARE_FLAGS(TPacketEndSet, TPacketEndCond)
Q_DECLARE_OPERATORS_FOR_FLAGS(TPacketEndSet)
enum TPacketMode { dpIdle, dpWaitStart, dpCollecting };

class TApdDataPacket;
class TApdDataPacketManager;
namespace detail {
struct MatchState;
}

// Data points at the packet's first byte inside the set's buffer and is valid
// only during the call.
using TPacketNotifyEvent = std::function<void(TApdDataPacket *sender, const char *data, int size)>;
using TStringPacketNotifyEvent = std::function<void(TApdDataPacket *sender, const QByteArray &data)>;
using TPacketTimeoutEvent = std::function<void(TApdDataPacket *sender)>;

class TApdDataPacket : public QObject {
public:
    explicit TApdDataPacket(QObject *parent = nullptr);
    ~TApdDataPacket() override;

    // Arms (true) or disarms (false) at once; an arming error is thrown as
    // EAPDException and leaves Enabled false. Stays set while the port is
    // closed: the matcher is armed again when the port opens.
    bool Enabled() const;
    void SetEnabled(bool on);

    // Plain stored values, read the next time the matcher is armed (TimeOut:
    // when collecting begins; IncludeStrings and AutoEnable: at delivery).
    bool AutoEnable() const;
    void SetAutoEnable(bool on);
    TPacketStartCond StartCond() const;
    void SetStartCond(TPacketStartCond cond);
    QByteArray StartString() const;
    void SetStartString(const QByteArray &text);
    bool IgnoreCase() const;
    void SetIgnoreCase(bool on);
    qint32 PacketSize() const;
    void SetPacketSize(qint32 size);
    bool IncludeStrings() const;
    void SetIncludeStrings(bool on);
    qint32 TimeOut() const; // ticks; 0 = no limit
    void SetTimeOut(qint32 ticks);

    // These two disarm, store, and set Enabled back to what it was (which
    // arms again, and may throw, when it was true).
    TPacketEndSet EndCond() const;
    void SetEndCond(TPacketEndSet cond);
    QByteArray EndString() const;
    void SetEndString(const QByteArray &text);

    // Leaves the old port's set and joins the new port's set at the end of
    // its list. The port must outlive the binding.
    PortService *ComPort() const;
    void SetComPort(PortService *port);

    // The owner says its window is still being built: arming waits until
    // loading is switched off again (which may throw like SetEnabled).
    bool Loading() const;
    void SetLoading(bool on);

    TPacketMode PacketMode() const;

    // The packet being delivered; meaningful only inside the packet events.
    void GetCollectedData(const char *&data, int &size) const;
    QByteArray GetCollectedString() const;

    // Events, run on the user-interface thread. OnStringPacket follows
    // OnPacket with a copy of the same bytes.
    TPacketNotifyEvent OnPacket;
    TStringPacketNotifyEvent OnStringPacket;
    TPacketTimeoutEvent OnTimeout;

private:
    friend class TApdDataPacketManager;

    // Locks this matcher's set (if bound) and keeps it alive for the scope.
    struct SetLock;
    SetLock lockSet() const;

    bool m_enabled = false;
    bool m_autoEnable = true;
    TPacketStartCond m_startCond = scString;
    TPacketEndSet m_endCond;
    QByteArray m_startString;
    QByteArray m_endString;
    bool m_ignoreCase = true;
    qint32 m_packetSize = 0;
    bool m_includeStrings = true;
    qint32 m_timeOut = 2184;
    bool m_loading = false;
    PortService *m_port = nullptr;
    std::shared_ptr<TApdDataPacketManager> m_manager;
    std::unique_ptr<detail::MatchState> d;
};

// The matcher set of one port. It is a user of the port (told of open and
// close) and, while the port is open, a registered handler owning one timer.
class TApdDataPacketManager : public PortUser,
                              public PortHandler,
                              public std::enable_shared_from_this<TApdDataPacketManager> {
public:
    ~TApdDataPacketManager() override;

    PortService *Port() const { return m_port; }
    bool Active() const;
    bool InEvent() const;
    TApdDataPacket *Capture() const;
    QList<TApdDataPacket *> Matchers() const;
    int BufferLength() const;
    int BufferCapacity() const;

    // Called by the port service.
    void PortOpenClose(bool opening);
    void PacketTriggerHandler(PortEvent kind, int handle, int count);
    void portOpenClose(bool opening) override { PortOpenClose(opening); }
    void portEvent(PortEvent kind, int handle, int count) override { PacketTriggerHandler(kind, handle, count); }

private:
    friend class TApdDataPacket;
    friend class TApdDataPacketManagerList;
    struct WalkGuard;
    // The port's timers the set owns while active: one counts a collecting
    // matcher's time-out, the other wakes the port's dispatch thread for a
    // scan that another thread could not carry out.
    struct Timers {
        int timeOut = 0;
        int replay = 0;
    };

    explicit TApdDataPacketManager(PortService *port);

    // Registration with the port, made without the set's lock.
    Timers attachToPort();
    void detachFromPort(Timers timers);

    // Everything below runs with m_lock held.
    void activateLocked(Timers timers);
    Timers deactivateLocked();
    void addMatcherLocked(TApdDataPacket *m);
    bool removeMatcherLocked(TApdDataPacket *m); // true when the set is now empty
    bool emptyLocked() const;
    void compactLocked();

    // Arming and disarming; `set` is null for a matcher bound to no port.
    static void setEnabledLocked(TApdDataPacketManager *set, TApdDataPacket *m, bool on);
    static void enableLocked(TApdDataPacketManager *set, TApdDataPacket *m);
    static void disableLocked(TApdDataPacketManager *set, TApdDataPacket *m);
    void armAllLocked(); // arms every enabled matcher, reporting failures
    void reportLater(const QString &text);

    void growFor(qsizetype count);
    void notifyData(qsizetype start);
    void requestScan(qint64 from);
    void runPendingScan();
    void processData(int slot, qsizetype start);
    void packet(int slot, qsizetype origin, qsizetype size, bool endedOnEndString);
    void timedOut();
    void keepUndelivered(TApdDataPacket *m, qint64 from);
    void removeThrough(qint64 endAbs);
    void discard();
    void setInEvent(bool on);
    void setCapture(TApdDataPacket *m);
    void releaseCapture(TApdDataPacket *m);
    bool anyPartialMatch() const;
    void dropBeforeOldestAttempt();
    bool runOnUiUnlocked(const std::function<void()> &fn);

    PortService *const m_port;
    mutable std::mutex m_lock;
    QList<TApdDataPacket *> m_matchers; // slots are nulled, not erased, while walked
    int m_walkDepth = 0;
    bool m_holes = false;
    bool m_active = false;
    int m_timer = 0;
    int m_replayTimer = 0;
    QByteArray m_buffer;
    qsizetype m_capacity = 0; // grows in steps of 8192
    qint64 m_base = 0;        // stream position of m_buffer[0]
    TApdDataPacket *m_capture = nullptr;
    bool m_inEvent = false;
    bool m_replayPending = false;
    qint64 m_replayStart = 0; // stream position
    // A hand-over was refused: the pending scan waits for the port's live
    // dispatch thread, the only one that calls in outside an event.
    bool m_replayOwed = false;
    quint64 m_offers = 0;     // counts scans of the buffer
};

// Process-wide map from port to matcher set.
class TApdDataPacketManagerList {
public:
    static TApdDataPacketManagerList &Instance();
    TApdDataPacketManager *GetPortManager(PortService *port) const;

private:
    friend class TApdDataPacket;
    std::shared_ptr<TApdDataPacketManager> join(PortService *port, TApdDataPacket *m);
    void leave(const std::shared_ptr<TApdDataPacketManager> &set, TApdDataPacket *m);

    mutable std::mutex m_lock;
    std::map<PortService *, std::shared_ptr<TApdDataPacketManager>> m_sets;
};

} // namespace vx
