#pragma once
// Waiting for a UDP socket to become readable, for a reader that drains it itself.
//
// Asio's own async_wait re-arms the descriptor in epoll (epoll_ctl) at every wait,
// since it cannot know whether the caller left data behind; at one wake-up per
// datagram that costs a system call per datagram. A reader that has just seen a
// short batch (fewer datagrams than it asked for) knows the socket is empty, and the
// edge-triggered registration Asio keeps will report the next datagram by itself.
// ReadableWaits relies on exactly that promise and never calls the kernel.
//
// The contract: call it only after a read found the socket empty (would-block or a
// short batch). A reader that stops while datagrams are left must post its next read
// instead of waiting, or the rest waits for the next datagram to arrive.
//
// Built on Asio's reactor operations (boost/asio/detail, as its own socket operations
// are); on reactors other than epoll it is a plain async_wait.
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace turn {

#if defined(BOOST_ASIO_HAS_EPOLL)

namespace readable_wait_detail {

namespace detail = boost::asio::detail;
using Socket = boost::asio::ip::udp::socket;

// The socket's state in the reactor is a protected member; a pointer to it formed
// through a derived class reaches it on any socket.
struct Access : Socket {
  static auto& implementation(Socket& s) { return (s.*(&Access::impl_)).get_implementation(); }
};

template <class Handler>
class WaitOp : public detail::reactor_op {
public:
  explicit WaitOp(Handler handler)
      : reactor_op(boost::system::error_code(), &WaitOp::perform, &WaitOp::complete), handler_(std::move(handler)) {}

private:
  // "Done, and nothing more to expect": the reactor skips its speculative attempt at
  // the next wait and leaves the registration as it is.
  static status perform(reactor_op*) { return done_and_exhausted; }

  // `owner` is null when the io_context is destroyed with the wait pending.
  static void complete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
    std::unique_ptr<WaitOp> op(static_cast<WaitOp*>(base));
    Handler handler = std::move(op->handler_);
    boost::system::error_code ec = op->ec_;
    op.reset();
    if (owner) handler(ec);
  }

  Handler handler_;
};

}  // namespace readable_wait_detail

// Waits on the sockets of one io_context (its reactor is looked up once).
class ReadableWaits {
public:
  explicit ReadableWaits(boost::asio::execution_context& io)
      : reactor_(boost::asio::use_service<readable_wait_detail::detail::reactor>(io)) {}

  // Calls `handler(error_code)` on the socket's event loop once the socket has become
  // readable since the read that emptied it; with operation_aborted when it is closed.
  // The socket must belong to this io_context.
  template <class Handler>
  void wait(boost::asio::ip::udp::socket& socket, Handler handler) {
    namespace d = readable_wait_detail;
    auto& impl = d::Access::implementation(socket);
    auto* op = new d::WaitOp<Handler>(std::move(handler));
    reactor_.start_op(d::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, true, true);
  }

private:
  readable_wait_detail::detail::reactor& reactor_;
};

#else

class ReadableWaits {
public:
  explicit ReadableWaits(boost::asio::execution_context&) {}
  template <class Handler>
  void wait(boost::asio::ip::udp::socket& socket, Handler handler) {
    socket.async_wait(boost::asio::ip::udp::socket::wait_read, std::move(handler));
  }
};

#endif

}  // namespace turn
