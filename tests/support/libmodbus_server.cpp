/*
 * Runs a libmodbus TCP server on one background thread, which polls a stop descriptor, the
 * listening socket and the accepted clients. Start launches that thread last, when the tables,
 * context and descriptors are all in place. Answers and With share a mutex, so a test never sees a
 * half-applied request. Shutdown runs in the opposite direction: signal, join, then release what
 * the thread was using.
 */
#include "support/libmodbus_server.h"

#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace inverter::testsupport {

// The null and -1 defaults let the destructor clean up after a Start that failed at any step.
struct LibmodbusServer::Impl {
  modbus_t* ctx = nullptr;
  modbus_mapping_t* mapping = nullptr;
  int listen_fd = -1;
  int stop_fd = -1;
  int port = 0;
  std::mutex mu;  // guards mapping while a request is answered or With runs
  std::atomic<int> connections{0};
  std::vector<int> clients;  // used by the server thread only
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      // An eventfd takes 8-byte writes; adding 1 makes it readable, which ends a poll that has no
      // time-out of its own.
      std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      // Must come before the closes below, because Serve uses the clients and the context without
      // a lock.
      thread.join();
    }
    for (int c : clients) ::close(c);
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
    if (ctx) {
      modbus_set_socket(ctx, -1);  // its sockets are closed above
      modbus_free(ctx);
    }
    if (mapping) modbus_mapping_free(mapping);
  }

  void Serve() {
    std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
    for (;;) {
      // Rebuilt each round because clients come and go. Slots 0 and 1 are fixed, so clients start
      // at index 2.
      std::vector<pollfd> fds;
      fds.push_back({stop_fd, POLLIN, 0});
      fds.push_back({listen_fd, POLLIN, 0});
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        // The accept call gets a pointer to a copy, so listen_fd keeps its value whatever happens
        // to the argument.
        int s = listen_fd;
        int c = modbus_tcp_accept(ctx, &s);
        if (c >= 0) {
          clients.push_back(c);
          connections.fetch_add(1);
        }
      }
      // Walks fds rather than clients: a client accepted just above has no poll result until the
      // next round, and erasing from clients cannot disturb this loop.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        int c = fds[i].fd;
        // One context serves all connections, so it must point at this client before both the
        // receive and the reply.
        modbus_set_socket(ctx, c);
        int rc = modbus_receive(ctx, query.data());
        // A positive rc is the request's length, needed for the reply. Zero leaves the connection
        // open and unanswered; a negative value drops the client.
        if (rc > 0) {
          std::lock_guard lk(mu);
          modbus_reply(ctx, query.data(), rc, mapping);
        } else if (rc < 0) {
          ::close(c);
          std::erase(clients, c);
        }
      }
    }
  }
};

LibmodbusServer::LibmodbusServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
LibmodbusServer::~LibmodbusServer() = default;

Result<std::unique_ptr<LibmodbusServer>> LibmodbusServer::Start(Sizes sizes) {
  auto impl = std::make_unique<Impl>();
  impl->mapping =
      modbus_mapping_new(sizes.coils, sizes.discrete_inputs, sizes.holding_registers, sizes.input_registers);
  if (!impl->mapping) return Errorf("modbus_mapping_new: {}", modbus_strerror(errno));
  // Port 0: the kernel picks a free port, read back below.
  impl->ctx = modbus_new_tcp("127.0.0.1", 0);
  if (!impl->ctx) return Errorf("modbus_new_tcp: {}", modbus_strerror(errno));
  // The server sleeps for its response time-out before answering some exceptions (to drain
  // what it takes for a garbled request); keep that short so that tests stay fast.
  modbus_set_response_timeout(impl->ctx, 0, 20000);
  impl->listen_fd = modbus_tcp_listen(impl->ctx, 16);
  if (impl->listen_fd < 0) return Errorf("modbus_tcp_listen: {}", modbus_strerror(errno));
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return Errorf("getsockname: {}", std::strerror(errno));
  }
  impl->port = ntohs(sin.sin_port);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return Errorf("eventfd: {}", std::strerror(errno));
  // Stays valid when impl is moved into the server below: the pointer changes owner, the object
  // does not move.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Serve(); });
  return std::unique_ptr<LibmodbusServer>(new LibmodbusServer(std::move(impl)));
}

std::string LibmodbusServer::Addr() const { return fmt::format("127.0.0.1:{}", impl_->port); }

void LibmodbusServer::With(const std::function<void(Tables&)>& fn) {
  std::lock_guard lk(impl_->mu);
  modbus_mapping_t* m = impl_->mapping;
  // The spans point straight into libmodbus's tables, so the next request sees any change. They
  // must not be used after fn returns, and fn must not call With again, as the mutex is not
  // recursive.
  Tables t{
      {m->tab_bits, static_cast<std::size_t>(m->nb_bits)},
      {m->tab_input_bits, static_cast<std::size_t>(m->nb_input_bits)},
      {m->tab_registers, static_cast<std::size_t>(m->nb_registers)},
      {m->tab_input_registers, static_cast<std::size_t>(m->nb_input_registers)},
  };
  fn(t);
}

int LibmodbusServer::Connections() const { return impl_->connections.load(); }

}  // namespace inverter::testsupport
