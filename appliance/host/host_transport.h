// The host's HTTP transport: an event-driven server (libmicrohttpd, a pool
// of threads each polling many connections) in front of an HttpHandler.
//
// Slow or idle clients hold a connection, never a thread: a connection
// that sends nothing for idle_seconds is closed, and one whose request has
// not arrived whole within request_seconds of the connection's opening or
// its previous answer is closed too, however slowly it keeps trickling.
// At most max_connections are open at once; more wait in the listen
// backlog (the system's maximum). Each connection's head (request line and
// fields) is held in connection_memory_bytes of its own, with the answer's
// head; a longer one is answered 431 and the connection closed. A body is
// read only once the handler let its head pass (HttpHandler::RefuseHead),
// and at most max_body_bytes of it are kept.
#ifndef ORBA_APPLIANCE_HOST_HOST_TRANSPORT_H_
#define ORBA_APPLIANCE_HOST_HOST_TRANSPORT_H_

#include <memory>
#include <string>

#include "appliance/host/host_http.h"

namespace orba_host {

struct TransportLimits {
  unsigned workers = 0;             // 0: a default from the number of cores
  unsigned max_connections = 2048;
  unsigned idle_seconds = 5;
  unsigned request_seconds = 10;
  size_t max_body_bytes = 1 << 20;  // a longer body closes the connection
  size_t connection_memory_bytes = 32 << 10;
};

class HttpTransport {
 public:
  // handler must outlive the transport.
  HttpTransport(HttpHandler* handler, const TransportLimits& limits);
  ~HttpTransport();  // stops serving
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds host:port (port 0: a free port) for this process alone (a port
  // another socket listens on fails: no address sharing) and listens.
  // Returns false with "cannot listen on HOST:PORT: <the system's reason>"
  // in *error.
  bool Listen(const std::string& host, int port, std::string* error);
  // The port listened on, after Listen.
  int port() const;

  // Starts serving on the listening socket from threads of its own.
  bool Start(std::string* error);
  // Stops serving: closes every connection and waits for the threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The listen backlog: the system's maximum (net.core.somaxconn), at least
// the C library's SOMAXCONN.
int ListenBacklog();

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_TRANSPORT_H_
