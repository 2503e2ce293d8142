// The HTTP server around the endpoint: binding 127.0.0.1, serving and stopping.
#include "mcp/mcp_protocol.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <httplib.h>

#include "mcp/http_reply.hpp"

namespace nimbrel::mcp {

Server::Server(ServerInfo info, HandlerFactory factory, std::string path)
    : endpoint_(std::make_unique<Endpoint>(std::move(info), std::move(factory))),
      http_(std::make_unique<httplib::Server>()) {
  Endpoint* ep = endpoint_.get();
  // SO_REUSEADDR only: a port held by another process must fail to bind, never be shared.
  http_->set_socket_options([](socket_t sock) {
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  http_->set_tcp_nodelay(true);
  // Each open connection, idle keep-alive ones included, holds a worker thread; let the pool
  // grow well past the base so that clients that keep connections open do not starve others.
  http_->new_task_queue = [] { return new httplib::ThreadPool(8, 256); };
  http_->set_payload_max_length(kMaxBody);
  http_->set_pre_routing_handler([ep](const httplib::Request& req, httplib::Response& res) {
    return ep->refuse_foreign(req, res) ? httplib::Server::HandlerResponse::Handled
                                        : httplib::Server::HandlerResponse::Unhandled;
  });
  auto handle = [ep](const httplib::Request& req, httplib::Response& res) { ep->handle(req, res); };
  http_->Post(path, handle);
  http_->Get(path, handle);
  http_->Delete(path, handle);
  http_->Put(path, handle);
  http_->Patch(path, handle);
  http_->Options(path, handle);
  http_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    refuse(res, 500, rpc::kInternalError, what);
  });
}

Server::~Server() { stop(); }

// Tries to bind a plain socket to 127.0.0.1:port for the error the system gives; used only to
// explain a failed bind of the HTTP library, which reports no reason.
static Result<> probe_bind(std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found) != 0 || !found)
    return fail("could not resolve to any address");
  std::optional<Error> last;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = Error::last_os_error();
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool ok = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    if (!ok) last = Error::last_os_error();
    ::close(fd);
    if (ok) {
      ::freeaddrinfo(found);
      return {};
    }
  }
  ::freeaddrinfo(found);
  return fail(last.value_or(Error::msg("could not resolve to any address")));
}

Result<std::uint16_t> Server::bind(std::uint16_t port) {
  int bound = -1;
  if (port == 0) {
    bound = http_->bind_to_any_port("127.0.0.1");
  } else if (http_->bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) {
    if (auto why = probe_bind(port); !why) return fail(why.error());
    return fail("could not bind 127.0.0.1:" + std::to_string(port));
  }
  port_ = static_cast<std::uint16_t>(bound);
  bound_ = true;
  endpoint_->set_port(port_);
  return port_;
}

Result<> Server::serve() {
  if (!bound_) return fail("the listener is not bound");
  bool ok = http_->listen_after_bind();
  if (!ok) return fail("the listener stopped with an error");
  return {};
}

void Server::stop() {
  if (http_) http_->stop();
}

void Server::wait_until_ready() const { http_->wait_until_ready(); }

}  // namespace nimbrel::mcp
