#include "tests/support/store_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace paysvc::testing {
namespace {

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

StoreProxy::StoreProxy(int store_port) : store_port_(store_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("store proxy: cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

StoreProxy::~StoreProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listener_);
}

void StoreProxy::CutCommand(std::string name) {
  std::lock_guard lk(mu_);
  cut_ = std::move(name);
}

void StoreProxy::Accept() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(client);
      return;
    }
    fds_.push_back(client);
    threads_.emplace_back([this, client] { Relay(client); });
  }
}

bool StoreProxy::Cut(const std::string& message) {
  std::string name;
  {
    std::lock_guard lk(mu_);
    name = cut_;
  }
  if (name.empty()) return false;
  // OP_MSG: the header (16 bytes), the flag bits (4), then section kind 0 with
  // the command document, whose first element names the command.
  constexpr size_t kBody = 16 + 4 + 1 + 4;
  if (message.size() <= kBody + 1) return false;
  const std::string key = message.substr(kBody + 1, name.size() + 1);
  return key == name + std::string(1, '\0');
}

void StoreProxy::Relay(int client) {
  const int store = Connect(store_port_);
  if (store >= 0) {
    std::lock_guard lk(mu_);
    fds_.push_back(store);
  }
  std::string pending;  // what the client sent that makes no whole message yet
  char buf[64 * 1024];
  pollfd fds[2] = {{client, POLLIN, 0}, {store, POLLIN, 0}};
  while (store >= 0 && !stopping_) {
    if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(store, buf, sizeof(buf), 0);
      if (n <= 0 || !SendAll(client, buf, static_cast<size_t>(n))) break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      bool cut = false;
      while (pending.size() >= 4) {
        uint32_t size = 0;
        std::memcpy(&size, pending.data(), 4);  // little-endian, as the host
        if (size < 16 || pending.size() < size) break;
        const std::string message = pending.substr(0, size);
        pending.erase(0, size);
        if (Cut(message)) {
          cut = true;
          break;
        }
        if (!SendAll(store, message.data(), message.size())) {
          cut = true;
          break;
        }
      }
      if (cut) {
        ++cuts_;
        break;
      }
    }
  }
  // The sockets stay listed until the destructor: closing one here could let
  // a new connection reuse its number under a later shutdown.
  ::shutdown(client, SHUT_RDWR);
  if (store >= 0) ::shutdown(store, SHUT_RDWR);
}

}  // namespace paysvc::testing
