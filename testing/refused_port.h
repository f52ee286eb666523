// A free port of 127.0.0.1 that refuses connections: a socket bound to it
// and not listening, held for the object's lifetime, so that no other test
// can take the port meanwhile.
//
//   pztest::RefusedPort refused;
//   ASSERT_TRUE(refused.ok());
//   ... connect to 127.0.0.1:refused.port(): "connection refused" ...
//
// Thread safety: one thread uses it.
#ifndef PZQUEUE_TESTING_REFUSED_PORT_H_
#define PZQUEUE_TESTING_REFUSED_PORT_H_

#include <cstdint>

namespace pztest {

class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();  // closes the socket
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The bound socket, for a test that starts listening on it later.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_REFUSED_PORT_H_
