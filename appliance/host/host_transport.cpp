#include "appliance/host/host_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace orba_host {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One TCP connection. Requests on a connection come one after another, so
// the fields other than the atomics are only touched by the thread that
// serves the connection.
struct Connection {
  int fd = -1;
  std::string peer;
  std::string query;                 // of the request being read
  std::atomic<int64_t> since_ms{0};  // the request deadline counts from here
  std::atomic<bool> busy{false};     // a handler runs for it: no deadline
  bool reaped = false;               // under the registry lock
};

// A refused request whose stated body is at most this long has its body
// read and dropped before the refusal goes out: a client that sends its
// whole body before it reads (most do) then gets the answer instead of a
// reset connection. A longer one is answered at once and cut off.
const size_t kMaxDiscardBytes = 16 << 20;

struct RequestState {
  HttpRequest request;
  bool refused = false;  // answer `refusal` once the body is drained
  HttpAnswer refusal;
};

size_t StatedLength(const HttpRequest& request) {
  const std::string& text = request.Header("Content-Length");
  if (text.empty() || text.size() > 12 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return SIZE_MAX;
  return static_cast<size_t>(std::stoull(text));
}

std::string PeerText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
              sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

Connection* ConnectionOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<HttpHeaders*>(cls)->emplace_back(key != nullptr ? key : "",
                                               value != nullptr ? value : "");
  return MHD_YES;
}

// Whether the head held a folded (obs-fold) line. The library joins such a
// line onto the field before it without a trace in the fields it hands
// out, but its header block, parsed in place, still holds it: every line
// break and colon there is a NUL, so a line that follows a field's value
// and starts with a blank or a tab is a folded one. The block is the head
// as received, from the request line (the method's text) on, of the size
// the library reports. When a value lies outside it (another layout),
// nothing is said.
struct FoldScan {
  const char* begin;
  const char* end;
  bool folded = false;
};

MHD_Result ScanForFold(void* cls, MHD_ValueKind, const char*, size_t, const char* value,
                       size_t value_size) {
  auto* scan = static_cast<FoldScan*>(cls);
  if (value == nullptr || value < scan->begin || value_size > size_t(scan->end - value))
    return MHD_NO;  // not the layout looked for: stop
  const char* at = value + value_size;
  while (at < scan->end && (*at == '\0' || *at == '\r' || *at == '\n')) ++at;
  if (at < scan->end && (*at == ' ' || *at == '\t')) {
    scan->folded = true;
    return MHD_NO;
  }
  return MHD_YES;
}

bool HasFoldedLine(MHD_Connection* connection, const char* method) {
  const MHD_ConnectionInfo* size =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (size == nullptr || size->header_size == 0 || method == nullptr) return false;
  FoldScan scan{method, method + size->header_size};
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, ScanForFold, &scan);
  return scan.folded;
}

// Adds the answer's head to response and queues it; the response is the
// connection's from then on.
MHD_Result Queue(MHD_Connection* connection, const HttpAnswer& answer, MHD_Response* response) {
  if (!answer.content_type.empty())
    MHD_add_response_header(response, "Content-Type", answer.content_type.c_str());
  for (const auto& header : answer.headers)
    MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
  if (answer.close) MHD_add_response_header(response, "Connection", "close");
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status),
                                         response);
  MHD_destroy_response(response);
  return queued;
}

// Sends a copy of answer (a refusal kept for the end of its body).
MHD_Result Send(MHD_Connection* connection, const HttpAnswer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  return Queue(connection, answer, response);
}

// An answer's body and what it was made from, kept until the server has sent
// the body and lets the response go.
struct SentAnswer {
  std::string body;
  std::shared_ptr<void> made_from;
};

void ReleaseSent(void* sent) { delete static_cast<SentAnswer*>(sent); }

// Sends answer, its body handed over rather than copied; the body and
// answer.release_after_send are released once the answer is out.
MHD_Result SendTaking(MHD_Connection* connection, HttpAnswer&& answer) {
  auto* sent = new SentAnswer{std::move(answer.body), std::move(answer.release_after_send)};
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      sent->body.size(), sent->body.data(), &ReleaseSent, sent);
  if (response == nullptr) {
    delete sent;
    return MHD_NO;
  }
  return Queue(connection, answer, response);
}

}  // namespace

int ListenBacklog() {
  int backlog = 0;
  std::ifstream file("/proc/sys/net/core/somaxconn");
  file >> backlog;
  return std::max(backlog, SOMAXCONN);
}

struct HttpTransport::Impl {
  HttpHandler* handler;
  TransportLimits limits;
  int listen_fd = -1;
  int port = 0;
  MHD_Daemon* daemon = nullptr;

  std::mutex registry_lock;
  std::unordered_set<Connection*> connections;
  std::condition_variable reaper_wake;
  bool stopping = false;
  std::thread reaper;

  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code) {
    Impl* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* state = new Connection;
      const MHD_ConnectionInfo* fd =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* address =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      state->fd = fd != nullptr ? fd->connect_fd : -1;
      state->peer = PeerText(address != nullptr ? address->client_addr : nullptr);
      state->since_ms = NowMs();
      *socket_context = state;
      std::lock_guard<std::mutex> lock(self->registry_lock);
      self->connections.insert(state);
    } else if (*socket_context != nullptr) {
      auto* state = static_cast<Connection*>(*socket_context);
      {
        // The socket is closed after this returns: the reaper, which only
        // touches registered connections, never shuts a reused descriptor.
        std::lock_guard<std::mutex> lock(self->registry_lock);
        self->connections.erase(state);
      }
      delete state;
      *socket_context = nullptr;
    }
  }

  // Called with the request line, before the headers are parsed: keeps the
  // raw query string, which the handler decodes itself.
  static void* OnUri(void*, const char* uri, MHD_Connection* connection) {
    Connection* state = ConnectionOf(connection);
    if (state != nullptr) {
      const char* mark = std::strchr(uri, '?');
      state->query = mark != nullptr ? std::string(mark + 1) : std::string();
    }
    return nullptr;
  }

  // Decodes %XX escapes in place, except %00: a path is a C string to the
  // library, so a decoded NUL would silently cut it ("/index.html%00.js"
  // would name "/index.html"); kept escaped, it names no file. The query
  // string is decoded by the host itself (host_request.h).
  static size_t Unescape(void*, MHD_Connection*, char* text) {
    size_t out = 0;
    for (size_t in = 0; text[in] != '\0'; ++in) {
      int high = text[in] == '%' ? HexValue(text[in + 1]) : -1;
      int low = high >= 0 ? HexValue(text[in + 2]) : -1;
      if (low >= 0 && (high | low) != 0) {
        text[out++] = static_cast<char>(high * 16 + low);
        in += 2;
      } else {
        text[out++] = text[in];
      }
    }
    text[out] = '\0';
    return out;
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  static void OnCompleted(void*, MHD_Connection* connection, void** request_context,
                          MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*request_context);
    *request_context = nullptr;
    Connection* state = ConnectionOf(connection);
    if (state != nullptr) state->since_ms = NowMs();
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                              const char* method, const char*, const char* upload_data,
                              size_t* upload_size, void** request_context) {
    Impl* self = static_cast<Impl*>(cls);
    Connection* state = ConnectionOf(connection);
    auto* request = static_cast<RequestState*>(*request_context);
    try {
      if (request == nullptr) {
        request = new RequestState;
        *request_context = request;
        HttpRequest& head = request->request;
        head.method = method;
        head.path = url;
        if (state != nullptr) {
          head.query.swap(state->query);
          head.peer = state->peer;
        }
        MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader, &head.headers);
        head.framing_fault = FramingFault(head.headers, HasFoldedLine(connection, method));
        HttpAnswer& refusal = request->refusal;
        if (self->handler->RefuseHead(head, &refusal) || !head.framing_fault.empty()) {
          if (refusal.status < 400) {  // a handler that let a framing fault pass
            refusal = HttpAnswer();
            refusal.status = 400;
            refusal.content_type = "text/plain";
            refusal.body = head.framing_fault + "\n";
          }
          refusal.close = true;
          // A body of an ambiguous length is never read: its end is unknown.
          if (refusal.before_body || !head.framing_fault.empty() ||
              StatedLength(head) > kMaxDiscardBytes)
            return Send(connection, refusal);
          request->refused = true;
        }
        return MHD_YES;
      }
      if (request->refused) {
        if (*upload_size == 0) return Send(connection, request->refusal);
        *upload_size = 0;  // dropped
        return MHD_YES;
      }
      if (*upload_size > 0) {
        std::string& body = request->request.body;
        if (body.size() + *upload_size > self->limits.max_body_bytes) return MHD_NO;
        body.append(upload_data, *upload_size);
        *upload_size = 0;
        return MHD_YES;
      }
      if (state != nullptr) state->busy = true;
      HttpAnswer answer = self->handler->Handle(request->request);
      if (state != nullptr) {
        state->since_ms = NowMs();  // the answer gets a whole deadline to go out
        state->busy = false;
      }
      return SendTaking(connection, std::move(answer));
    } catch (...) {
      if (state != nullptr) state->busy = false;
      return MHD_NO;  // closes the connection
    }
  }

  // Closes the connections past their request deadline, about once a second.
  void Reap() {
    const int64_t deadline_ms = static_cast<int64_t>(limits.request_seconds) * 1000;
    std::unique_lock<std::mutex> lock(registry_lock);
    while (!stopping) {
      reaper_wake.wait_for(lock, std::chrono::milliseconds(250));
      const int64_t now = NowMs();
      for (Connection* connection : connections) {
        if (connection->reaped || connection->busy || connection->fd < 0) continue;
        if (now - connection->since_ms.load() < deadline_ms) continue;
        // The server sees the connection end and closes it in its own loop.
        shutdown(connection->fd, SHUT_RDWR);
        connection->reaped = true;
      }
    }
  }
};

HttpTransport::HttpTransport(HttpHandler* handler, const TransportLimits& limits)
    : impl_(new Impl) {
  impl_->handler = handler;
  impl_->limits = limits;
  if (impl_->limits.workers == 0) {
    impl_->limits.workers =
        std::max(16u, 2 * std::max(1u, std::thread::hardware_concurrency()));
  }
}

HttpTransport::~HttpTransport() {
  Stop();
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
}

bool HttpTransport::Listen(const std::string& host, int port, std::string* error) {
  const std::string shown =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) {
    *error = "cannot listen on " + shown + ": " + gai_strerror(status);
    return false;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int saved = errno;
  if (fd >= 0) {
    // SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT;
    // without SO_REUSEPORT a port another socket listens on stays taken.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (found->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, ListenBacklog()) != 0) {
      saved = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *error = "cannot listen on " + shown + ": " + std::strerror(saved);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  impl_->port = ntohs(bound.ss_family == AF_INET6
                          ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->listen_fd = fd;
  return true;
}

int HttpTransport::port() const { return impl_->port; }

bool HttpTransport::Start(std::string* error) {
  Impl* impl = impl_.get();
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TURBO |
                         MHD_USE_ITC;
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::OnRequest, impl,
      MHD_OPTION_LISTEN_SOCKET, impl->listen_fd,
      MHD_OPTION_THREAD_POOL_SIZE, impl->limits.workers,
      MHD_OPTION_CONNECTION_LIMIT, impl->limits.max_connections,
      MHD_OPTION_CONNECTION_TIMEOUT, impl->limits.idle_seconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, impl->limits.connection_memory_bytes,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, impl,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnUri, impl,
      MHD_OPTION_UNESCAPE_CALLBACK, &Impl::Unescape, impl,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, impl,
      MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1,
      MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    *error = "cannot start the HTTP server";
    return false;
  }
  impl->listen_fd = -1;  // the server closes it when it stops
  impl->stopping = false;
  impl->reaper = std::thread([impl] { impl->Reap(); });
  return true;
}

void HttpTransport::Stop() {
  Impl* impl = impl_.get();
  if (impl->daemon == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(impl->registry_lock);
    impl->stopping = true;
  }
  impl->reaper_wake.notify_all();
  impl->reaper.join();
  MHD_stop_daemon(impl->daemon);
  impl->daemon = nullptr;
}

}  // namespace orba_host
