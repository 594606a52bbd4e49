#pragma once
// Opening the relay's sockets. The launcher starts children while the relay runs (the
// remote desktop server beside it); a child holding a copy of a relay socket would
// keep its port bound after the relay closed it, so every descriptor is
// close-on-exec from the moment it exists.
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace turn {

// Opens `socket` (a socket or an acceptor) for `protocol`, close-on-exec.
template <class Socket>
void openCloseOnExec(Socket& socket, const typename Socket::protocol_type& protocol, boost::system::error_code& ec) {
#if defined(SOCK_CLOEXEC)
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
#else
  socket.open(protocol, ec);
  if (!ec) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
}

// An accepted connection: Asio accepts without SOCK_CLOEXEC, so the flag follows at once.
inline void setCloseOnExec(boost::asio::ip::tcp::socket& socket) {
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
}

}  // namespace turn
