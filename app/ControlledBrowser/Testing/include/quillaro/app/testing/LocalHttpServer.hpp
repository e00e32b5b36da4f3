#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillaro::app::browsertest {

namespace detail {
// The sockets of the server's open connections, kept by the server's thread.
struct OpenConnections {
    std::mutex mutex;
    std::set<int> sockets;
};
}  // namespace detail

// A small HTTP/1.1 server on 127.0.0.1 with a port of the system's choosing, serving the pages
// the controlled-browser tests and benchmark load, on a thread of its own. Every request is
// recorded. Routes: a target given a fixed answer with `setResponse` answers with it; a path
// given a page with `setPage` (on any host) answers 200 with that page;
// "/redirect?to=<percent-encoded URL>" answers 302 with that location; every other target answers
// 200 with a small HTML page naming the host and target (element id "marker"). Responses are
// never cached. Request bodies of up to 64 MiB are read. The destructor stops the server.
// Thread-safe.
class LocalHttpServer {
  public:
    struct Request {
        std::string host;    // the Host header without its port
        std::string target;  // path and query
        std::string method;
        std::size_t bodySize = 0;
    };
    struct Page {
        std::string body;
        std::string contentType = "text/html; charset=utf-8";
        std::vector<std::pair<std::string, std::string>> headers;  // added to the response
    };

    // A fixed answer: status, content type, extra headers and body.
    struct Response {
        unsigned status = 200;
        std::string contentType = "text/html; charset=utf-8";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    LocalHttpServer();
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<Request> requests() const;
    // True when some recorded request was for `host`.
    bool sawHost(const std::string& host) const;
    // The recorded requests for `host`.
    std::vector<Request> requestsFor(const std::string& host) const;
    void record(Request request);
    // Answers every later request for `target` (path and query) with `response`.
    void setResponse(const std::string& target, Response response);
    std::optional<Response> responseFor(const std::string& target) const;
    // Serves `page` for `path` (the target without its query) on every host from now on.
    void setPage(const std::string& path, Page page);
    std::optional<Page> pageFor(const std::string& path) const;
    // Waits up to `timeout` until no connection waits to be accepted and none is open; true
    // when that came. Meant for when every client has ended: whatever they sent has then been
    // read, and each request in it recorded.
    bool waitUntilNoConnections(std::chrono::milliseconds timeout);
    // Waits up to `timeout` until everything that had reached the server when it was called has
    // been read: no connection waits to be accepted and none holds unread bytes (a request sent
    // before then is recorded by then). True when that came.
    bool waitUntilCaughtUp(std::chrono::milliseconds timeout);

  private:
    // Waits up to `timeout` until `done` holds at a look followed by a round trip through the
    // server's thread.
    template <typename Done>
    bool waitUntil(Done done, std::chrono::milliseconds timeout);

    // Before the io_context: the connections that it still holds when it is destroyed leave
    // this record as they go.
    detail::OpenConnections connections_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::map<std::string, Response> responses_;
    std::map<std::string, Page> pages_;
    std::thread thread_;
};

}  // namespace quillaro::app::browsertest
