/*
 * Feeds the protocol readers from a vmime socket, polling in 50 ms waits until bytes arrive and
 * checking the time-out handler first, so a stop or expired deadline ends the read with an
 * exception.
 */
#include "socketchannel.h"

namespace mail::mailplatform {

TSocketSource::TSocketSource(vmime::shared_ptr<vmime::net::socket> socket)
    : m_socket(std::move(socket)), m_handler(timeoutHandlerOf(m_socket))
{
}

void TSocketSource::receive(std::string &buffer)
{
    std::string received;
    for (;;) {
        if (m_handler && m_handler->isTimeOut()) {
            if (m_handler->isCancelled())
                throw vmime::exceptions::operation_cancelled();
            throw vmime::exceptions::operation_timed_out();
        }
        m_socket->receive(received);
        if (!received.empty())
            break;
        if (!m_socket->isConnected())
            throw vmime::exceptions::not_connected();
        // The wait follows the status the socket reports, which may ask to write before more can
        // be read.
        if (m_socket->getStatus() & vmime::net::socket::STATUS_WANT_WRITE)
            m_socket->waitForWrite(50);
        else
            m_socket->waitForRead(50);
    }
    // Only bytes actually received restart the time-out, so a silent server still reaches its
    // deadline.
    if (m_handler)
        m_handler->resetTimeOut();
    buffer += received;
}

}  // namespace mailplatform
