/*
 * Runs a loopback HTTP/1.1 server for tests on a kernel-chosen port, driven by one io_context
 * thread. Each accepted socket gets a Session that reads requests one after another. It records
 * each request's host, target, method and body size, then answers with the first that applies: a
 * fixed response set for the exact target, a page set for the path without query, a 302 for
 * "/redirect?to=", or a generated page naming host and target. Sessions register their descriptors
 * in a shared set under its mutex. The waitUntil helpers combine that set, the listen queue length
 * and round trips through the server thread to judge that no traffic is still pending.
 */
#include "quillaro/app/testing/LocalHttpServer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <optional>

#include "quillaro/app/GeneratedPages.hpp"

namespace quillaro::app::browsertest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Gives -1 for any character that is not a hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `text` with every well-formed "%" escape decoded; anything else is kept as it is.
std::string percentDecoded(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two hex digits after the "%": "a%41" decodes to "aA", while a trailing "%4" or
        // "%zz" is copied literally.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            result.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

// One client connection: reads requests and answers them in turn, keeping the connection alive
// while the client asks for that.
class Session : public std::enable_shared_from_this<Session> {
  public:
    // The descriptor is registered under the shared mutex before any I/O starts.
    Session(tcp::socket socket, LocalHttpServer& server, detail::OpenConnections& connections)
        : stream_(std::move(socket)), server_(server), connections_(connections) {
        std::lock_guard lock(connections_.mutex);
        connections_.sockets.insert(stream_.socket().native_handle());
    }
    // Before the socket closes, so that no one looks at its descriptor after that.
    ~Session() {
        std::lock_guard lock(connections_.mutex);
        connections_.sockets.erase(stream_.socket().native_handle());
    }

    void start() { read(); }

  private:
    void read() {
        // A beast parser handles one message, so each request gets a fresh one; a body over 64 MiB
        // (64 << 20 bytes) makes the read fail and the session shut down.
        parser_.emplace();
        parser_->body_limit(64 << 20);
        // The 60-second expiry covers an idle keep-alive connection too; when it passes, the read
        // fails and the session shuts down.
        stream_.expires_after(std::chrono::seconds(60));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             if (error) return self->shutdown();
                             self->request_ = self->parser_->release();
                             self->answer();
                         });
    }

    void answer() {
        std::string host(request_[http::field::host]);
        // Strips the port, so "site.test:8080" is recorded as "site.test".
        if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
        const std::string target(request_.target());
        // Every request is recorded, whichever branch answers it.
        server_.record(
            {host, target, std::string(request_.method_string()), request_.body().size()});
        const std::optional<LocalHttpServer::Page> page =
            server_.pageFor(target.substr(0, target.find('?')));

        // Held by a shared pointer so it outlives this call until the asynchronous write
        // completes; the write handler captures it.
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(request_.version());
        response->keep_alive(request_.keep_alive());
        response->set(http::field::cache_control, "no-store");
        if (auto fixed = server_.responseFor(target)) {
            // The stored integer status is passed through unchecked.
            response->result(static_cast<http::status>(fixed->status));
            response->set(http::field::content_type, fixed->contentType);
            for (const auto& [name, value] : fixed->headers) response->set(name, value);
            response->body() = std::move(fixed->body);
        } else if (page) {
            response->result(http::status::ok);
            response->set(http::field::content_type, page->contentType);
            for (const auto& [name, value] : page->headers) response->set(name, value);
            response->body() = page->body;
        } else if (target.starts_with("/redirect?to=")) {
            response->result(http::status::found);
            response->set(http::field::location,
                          percentDecoded(target.substr(std::string_view("/redirect?to=").size())));
        } else {
            response->result(http::status::ok);
            response->set(http::field::content_type, "text/html; charset=utf-8");
            response->body() =
                "<!doctype html><html><head><title>Served page</title></head><body>"
                "<p id=\"marker\">served " +
                escapeHTML(host + target) + "</p></body></html>";
        }
        // Sets the content length from the body before writing.
        response->prepare_payload();
        http::async_write(
            stream_, *response,
            [self = shared_from_this(), response](beast::error_code error, std::size_t) {
                // Closes after an error or when the client did not ask for keep-alive; otherwise
                // it reads the next request on the same connection.
                if (error || !response->keep_alive()) return self->shutdown();
                self->read();
            });
    }

    // Only shuts the socket down; it is closed when the session is destroyed.
    void shutdown() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    LocalHttpServer& server_;
    detail::OpenConnections& connections_;
};

void acceptNext(tcp::acceptor& acceptor, LocalHttpServer& server,
                detail::OpenConnections& connections) {
    // Each accepted socket gets its own strand on the acceptor's executor.
    acceptor.async_accept(
        asio::make_strand(acceptor.get_executor()),
        [&acceptor, &server, &connections](beast::error_code error, tcp::socket socket) {
            // Cancellation ends the accept loop; any other error skips that connection and
            // accepting continues.
            if (error == asio::error::operation_aborted) return;
            if (!error) std::make_shared<Session>(std::move(socket), server, connections)->start();
            acceptNext(acceptor, server, connections);
        });
}

// How many connections wait in the listening socket's queue to be accepted (the kernel reports
// that length for a listening socket as its "unacknowledged" count).
unsigned waitingConnections(int listening) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // A failed query reports 1, so callers treat the queue as not empty and keep waiting.
    if (::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 1;
    return info.tcpi_unacked;
}

}  // namespace

LocalHttpServer::LocalHttpServer()
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before the thread starts running io_.
    acceptNext(acceptor_, *this, connections_);
    thread_ = std::thread([this] { io_.run(); });
}

LocalHttpServer::~LocalHttpServer() {
    // Stopping io_ drops pending handlers; sessions they held are released when the io_context
    // goes away.
    io_.stop();
    thread_.join();
}

template <typename Done>
bool LocalHttpServer::waitUntil(Done done, std::chrono::milliseconds timeout) {
    // Returns false once the deadline passes, or true after two consecutive clean looks.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A connection that was queued or held unread bytes before a look has been accepted, or
    // read, by then; the handlers that follow (the session's start, the parsed request's record)
    // each take at most one more turn through the server's thread. Two looks that each find
    // `done`, each followed by a round trip through that thread, leave none of them pending.
    int clean = 0;
    while (clean < 2) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        bool looked;
        {
            std::lock_guard lock(connections_.mutex);
            // done() runs under the connections mutex, so sessions cannot register or unregister
            // during the check.
            looked = waitingConnections(acceptor_.native_handle()) == 0 && done();
        }
        auto roundTrip = std::make_shared<std::promise<void>>();
        asio::post(io_, [roundTrip] { roundTrip->set_value(); });
        if (roundTrip->get_future().wait_until(deadline) != std::future_status::ready) {
            return false;
        }
        // Any unclean look resets the count: the sequence clean, unclean, clean, clean returns
        // true only after the fourth round.
        clean = looked ? clean + 1 : 0;
        if (!looked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool LocalHttpServer::waitUntilNoConnections(std::chrono::milliseconds timeout) {
    // True when every session has been destroyed.
    return waitUntil([this] { return connections_.sockets.empty(); }, timeout);
}

bool LocalHttpServer::waitUntilCaughtUp(std::chrono::milliseconds timeout) {
    return waitUntil(
        [this] {
            return std::all_of(connections_.sockets.begin(), connections_.sockets.end(),
                               [](int socket) {
                                   int unread = 0;
                                   // FIONREAD gives the socket's unread byte count; a failed ioctl
                                   // counts as not caught up.
                                   return ::ioctl(socket, FIONREAD, &unread) == 0 && unread == 0;
                               });
        },
        timeout);
}

// Guarded by mutex_, which is separate from the connections mutex.
void LocalHttpServer::record(Request request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

void LocalHttpServer::setResponse(const std::string& target, Response response) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier response for the same target, which is matched against the full target,
    // query included.
    responses_[target] = std::move(response);
}

std::optional<LocalHttpServer::Response> LocalHttpServer::responseFor(
    const std::string& target) const {
    std::lock_guard lock(mutex_);
    auto found = responses_.find(target);
    if (found == responses_.end()) return std::nullopt;
    // Returns a copy, so answer() can move the body out without holding the lock.
    return found->second;
}

std::vector<LocalHttpServer::Request> LocalHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<LocalHttpServer::Request> LocalHttpServer::requestsFor(const std::string& host) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> result;
    for (const Request& request : requests_) {
        // Hosts are compared as recorded, without the port.
        if (request.host == host) result.push_back(request);
    }
    return result;
}

void LocalHttpServer::setPage(const std::string& path, Page page) {
    std::lock_guard lock(mutex_);
    // Keyed by path without query; a later page for the same path replaces the earlier one.
    pages_[path] = std::move(page);
}

std::optional<LocalHttpServer::Page> LocalHttpServer::pageFor(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = pages_.find(path);
    if (found == pages_.end()) return std::nullopt;
    return found->second;
}

// An exact host match, port already stripped, on any recorded request.
bool LocalHttpServer::sawHost(const std::string& host) const {
    std::lock_guard lock(mutex_);
    for (const Request& request : requests_) {
        if (request.host == host) return true;
    }
    return false;
}

}  // namespace quillaro::app::browsertest
