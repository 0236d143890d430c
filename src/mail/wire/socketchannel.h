#pragma once

// The socket of a session's connection as the protocol readers see it: the
// sessions write their own commands to vmime's socket and read the replies
// through a TLineReader on this source. Not part of the public interface.

#include "linereader.h"
#include "mailplatform.h"

#include <vmime/vmime.hpp>

#include <string>

namespace mail::mailplatform {

// Bytes of a connection's socket for the protocol readers: each wait polls the
// connection's own time-outs (the command's deadline included) and the stop flag.
class TSocketSource : public TByteSource
{
public:
    explicit TSocketSource(vmime::shared_ptr<vmime::net::socket> socket);

    void receive(std::string &buffer) override;

    TTimeoutHandler *handler() const { return m_handler; }

private:
    vmime::shared_ptr<vmime::net::socket> m_socket;
    TTimeoutHandler *m_handler;
};

// A socket and the reader of what comes from it.
struct TSocketChannel
{
    explicit TSocketChannel(vmime::shared_ptr<vmime::net::socket> socket) : source(std::move(socket)), reader(source) {}
    TSocketSource source;
    TLineReader reader;
};

}  // namespace mailplatform
