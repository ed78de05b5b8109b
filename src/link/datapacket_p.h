#pragma once
// Inner parts of the response matchers: armed patterns and match state.

#include "link/datapacket.h"

#include <QByteArray>

#include <cstring>
#include <vector>

namespace vx::detail {

// Upper case for a to z only; every other byte is left as it is.
inline unsigned char foldAscii(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// A start or end string made ready for byte-by-byte comparison: upper-cased
// when letter case is ignored, backslash escapes resolved, and every
// unescaped question mark marked as matching any byte.
class ArmedPattern {
public:
    ArmedPattern() = default;
    ArmedPattern(const QByteArray &text, bool ignoreCase);

    int size() const { return int(m_bytes.size()); }
    bool isEmpty() const { return m_bytes.empty(); }

    bool matches(int index, unsigned char c) const
    {
        const auto i = size_t(index);
        return m_wild[i] || m_bytes[i] == (m_fold ? foldAscii(c) : c);
    }

    // The first position from `from` whose byte can begin a match (`end`
    // when there is none): a quick way over bytes that cannot start one.
    qsizetype seekFirst(const unsigned char *buf, qsizetype from, qsizetype end) const;

private:
    std::vector<unsigned char> m_bytes;
    std::vector<unsigned char> m_wild; // 1: any byte matches here
    bool m_fold = false;
};

struct MatchState {
    TPacketMode mode = dpIdle;
    ArmedPattern start;
    ArmedPattern end;
    qsizetype origin = -1;    // buffer index of the current attempt's first byte
    int startProgress = 0;    // index of the next start-pattern byte to compare
    qsizetype endOrigin = -1; // buffer index where the current end attempt began
    int endProgress = 0;
    qint64 sizeLimit = 0;
    bool armPending = false;
    bool collectPending = false;

    // The packet being delivered: a shared reference to the buffer keeps its
    // bytes valid while the events run.
    QByteArray collected;
    qsizetype collectedPos = 0;
    int collectedSize = 0;

    void cancelMatch()
    {
        origin = -1;
        startProgress = 0;
        endOrigin = -1;
        endProgress = 0;
    }
};

} // namespace vx::detail
