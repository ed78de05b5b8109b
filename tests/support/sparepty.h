#pragma once
// A pseudo-terminal for a port under test, with nobody at the far end.

#include <QString>

#include <pty.h>
#include <unistd.h>

namespace vx::test {

class SparePty {
public:
    SparePty() { m_ok = ::openpty(&m_master, &m_slave, m_name, nullptr, nullptr) == 0; }
    ~SparePty()
    {
        if (m_ok) {
            ::close(m_slave);
            ::close(m_master);
        }
    }
    SparePty(const SparePty &) = delete;
    SparePty &operator=(const SparePty &) = delete;
    bool isOk() const { return m_ok; }
    QString path() const { return QString::fromLocal8Bit(m_name); }

private:
    int m_master = -1, m_slave = -1;
    char m_name[256] = {};
    bool m_ok = false;
};

} // namespace vx::test
