// The objects behind the public handles. Dropping the last copy of a handle posts its clean-up
// to the strand, so it is safe from any thread.
#pragma once

#include "endpoint_core.hpp"
#include "quic_conn.hpp"

#include <asio/post.hpp>

#include <memory>

namespace p2p::detail {

// Owns the running state of an endpoint: when this object dies, the endpoint is shut down. It
// cannot be copied, so the shutdown is posted once; share it through a pointer instead.
class EndpointHandle {
public:
    explicit EndpointHandle(std::shared_ptr<EndpointCore> core) : m_core(std::move(core)) { }
    EndpointHandle(EndpointHandle const&) = delete;
    EndpointHandle& operator=(EndpointHandle const&) = delete;
    ~EndpointHandle()
    {
        // The lambda holds its own shared_ptr because the handle is gone by the time it runs.
        asio::post(m_core->strand(), [core = m_core] { core->shutdown(); });
    }

    std::shared_ptr<EndpointCore> const& core() const { return m_core; }

private:
    std::shared_ptr<EndpointCore> m_core;
};

class ConnHandle {
public:
    // The connection's peer must already be known, since the optional is dereferenced here
    // unchecked. Peer and ALPN are copied, so reading them later needs no trip to the strand.
    ConnHandle(std::shared_ptr<QuicConn> conn, std::shared_ptr<EndpointCore> core)
        : m_conn(std::move(conn))
        , m_core(std::move(core))
        , m_peer(*m_conn->peer())
        , m_alpn(m_conn->alpn())
    {
    }
    ConnHandle(ConnHandle const&) = delete;
    ConnHandle& operator=(ConnHandle const&) = delete;
    ~ConnHandle()
    {
        // close_application does nothing once the connection is closing or closed, so an earlier
        // explicit close keeps its own code and reason.
        asio::post(m_conn->strand(), [conn = m_conn] { conn->close_application(0, ""); });
    }

    std::shared_ptr<QuicConn> const& conn() const { return m_conn; }
    std::shared_ptr<EndpointCore> const& core() const { return m_core; }
    EndpointId const& peer() const { return m_peer; }
    std::string const& alpn() const { return m_alpn; }

private:
    // Must stay declared before m_peer and m_alpn: members are initialised in declaration order,
    // and those two are read through it.
    std::shared_ptr<QuicConn> m_conn;
    std::shared_ptr<EndpointCore> m_core;
    EndpointId m_peer;
    std::string m_alpn;
};

// Keeps the ConnHandle alive, so a connection is not closed by dropped handles while one of its
// streams is still held.
class StreamHandle {
public:
    StreamHandle(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamState> state)
        : m_conn(std::move(conn))
        , m_state(std::move(state))
    {
    }
    StreamHandle(StreamHandle const&) = delete;
    StreamHandle& operator=(StreamHandle const&) = delete;
    ~StreamHandle()
    {
        // Posted before m_conn is destroyed, so the stream's release is queued ahead of any close
        // that dropping the last ConnHandle posts. release() resets an unfinished sending side and
        // stops an unfinished receiving side, both with code 0.
        asio::post(m_conn->conn()->strand(), [conn = m_conn->conn(), state = m_state] { conn->release(*state); });
    }

    std::shared_ptr<ConnHandle> const& conn() const { return m_conn; }
    std::shared_ptr<StreamState> const& state() const { return m_state; }

private:
    std::shared_ptr<ConnHandle> m_conn;
    std::shared_ptr<StreamState> m_state;
};

}
