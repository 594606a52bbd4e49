#include "turn/engine/stream_session.h"

#include <cstring>
#include <algorithm>
#include <deque>
#include <type_traits>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "turn/proto/stun.h"

namespace turn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kStreamBufferStart = 4096;
constexpr size_t kMaxStreamFrame = 4 + 65535 + 3;
// Small answers are gathered into chunks of up to this size: one allocation and one
// write for many of them, rather than one each.
constexpr size_t kWriteChunk = 16 << 10;
// What a queued chunk costs beyond its capacity: the allocator's header and the
// queue's own entry.
constexpr size_t kChunkOverhead = 64;

template <class Stream>
class StreamSession : public StreamConnection {
public:
  StreamSession(std::shared_ptr<StreamOwner> owner, const StreamLimits& limits, Stream stream)
      : owner_(std::move(owner)), limits_(limits), stream_(std::move(stream)),
        idleTimer_(stream_.get_executor()), authTimer_(stream_.get_executor()),
        writeTimer_(stream_.get_executor()), in_(kStreamBufferStart) {}

  void start() {
    armAuthDeadline();
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      armIdle(limits_.idleTimeout);
      doRead();
    } else {
      armIdle(limits_.handshakeTimeout);  // a client that stalls mid-handshake is cut off
      stream_.async_handshake(asio::ssl::stream_base::server, [self = self()](auto ec) { self->onHandshake(ec); });
    }
  }

  void write(Bytes frame) override {
    if (closed_ || queued_ + frame.size() + kChunkOverhead > limits_.maxQueue) return;  // slow reader: drop, as UDP would
    bool joinBack = out_.size() > 1 && out_.back().size() + frame.size() <= kWriteChunk;  // the front is in flight
    if (joinBack) {
      Bytes& back = out_.back();
      size_t before = back.capacity();
      back.insert(back.end(), frame.begin(), frame.end());
      queued_ += back.capacity() - before;
    } else {
      queued_ += frame.capacity() + kChunkOverhead;
      out_.push_back(std::move(frame));
    }
    if (!writing_) doWrite();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    idleTimer_.cancel();
    authTimer_.cancel();
    writeTimer_.cancel();
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
    owner_->onStreamClosed(shared_from_this());
  }

private:
  std::shared_ptr<StreamSession> self() { return std::static_pointer_cast<StreamSession>(shared_from_this()); }
  tcp::socket::lowest_layer_type& lowest() { return stream_.lowest_layer(); }

  void onHandshake(const boost::system::error_code& ec) {
    if (ec) return close();
    armIdle(limits_.idleTimeout);
    doRead();
  }

  // Bytes do not move this deadline: only an authenticated request passes it.
  void armAuthDeadline() {
    authTimer_.expires_after(limits_.authTimeout);
    authTimer_.async_wait([self = self()](auto ec) {
      if (!ec && !self->closed_ && !self->authenticated) self->close();
    });
  }

  void armIdle(std::chrono::milliseconds after) {
    idleTimer_.expires_after(after);
    idleTimer_.async_wait([self = self()](auto ec) {
      if (ec || self->closed_) return;
      // A connection that carries an allocation lives as long as the allocation.
      if (self->allocation) return self->armIdle(self->limits_.idleTimeout);
      self->close();
    });
  }

  // Back-pressure: a client that does not read its answers is not read either.
  bool queueFull() const { return queued_ > limits_.maxQueue / 2; }

  void doRead() {
    if (queueFull()) {
      readPaused_ = true;
      return;
    }
    if (have_ == in_.size()) {
      if (in_.size() >= kMaxStreamFrame) return close();  // no frame fits: not a TURN client
      in_.resize(std::min(in_.size() * 2, kMaxStreamFrame));
    }
    stream_.async_read_some(asio::buffer(in_.data() + have_, in_.size() - have_),
                            [self = self()](auto ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(const boost::system::error_code& ec, size_t n) {
    if (ec || closed_) return close();
    have_ += n;
    if (consumeFrames()) doRead();
  }

  // RFC 5766 section 11.5: messages and padded ChannelData back to back on the stream.
  bool consumeFrames() {
    size_t used = 0;
    while (!closed_) {
      std::span<const uint8_t> rest(in_.data() + used, have_ - used);
      auto len = stun::streamFrameLength(rest);
      if (!len) {
        close();
        return false;
      }
      if (*len == 0 || *len > rest.size()) break;
      armIdle(limits_.idleTimeout);  // a whole frame, not a trickle of bytes, counts as activity
      owner_->onStreamFrame(shared_from_this(), rest.first(*len));
      used += *len;
    }
    if (closed_) return false;
    std::memmove(in_.data(), in_.data() + used, have_ - used);
    have_ -= used;
    if (have_ == 0 && in_.size() > kStreamBufferStart) Bytes(kStreamBufferStart).swap(in_);  // give a burst's buffer back
    return true;
  }

  void doWrite() {
    writing_ = true;
    writeTimer_.expires_after(limits_.writeTimeout);
    writeTimer_.async_wait([self = self()](auto ec) {
      if (!ec && !self->closed_) self->close();
    });
    asio::async_write(stream_, asio::buffer(out_.front()), [self = self()](auto ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(const boost::system::error_code& ec) {
    writeTimer_.cancel();
    queued_ -= out_.front().capacity() + kChunkOverhead;
    out_.pop_front();
    if (ec) return close();
    if (out_.empty()) writing_ = false;
    else doWrite();
    if (readPaused_ && queued_ <= limits_.maxQueue / 4) {
      readPaused_ = false;
      doRead();
    }
  }

  std::shared_ptr<StreamOwner> owner_;
  const StreamLimits& limits_;
  Stream stream_;
  asio::steady_timer idleTimer_;
  asio::steady_timer authTimer_;
  asio::steady_timer writeTimer_;
  Bytes in_;
  size_t have_ = 0;
  std::deque<Bytes> out_;
  size_t queued_ = 0;  // capacity of the queued chunks plus their overhead
  bool writing_ = false;
  bool readPaused_ = false;
  bool closed_ = false;
};

template <class Stream>
std::shared_ptr<StreamConnection> start(std::shared_ptr<StreamOwner> owner, const StreamLimits& limits,
                                        const tcp::endpoint& remote, const tcp::endpoint& local, Stream stream) {
  auto s = std::make_shared<StreamSession<Stream>>(std::move(owner), limits, std::move(stream));
  s->remote = {remote.address(), remote.port()};
  s->local = {local.address(), local.port()};
  s->start();
  return s;
}

}  // namespace

Result<std::shared_ptr<StreamConnection>> startStreamSession(std::shared_ptr<StreamOwner> owner,
                                                             const StreamLimits& limits, tcp::socket socket,
                                                             asio::ssl::context* tls) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  tcp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) return fail(ec);
  socket.set_option(tcp::no_delay(true), ec);
  if (tls)
    return start(std::move(owner), limits, remote, local, asio::ssl::stream<tcp::socket>(std::move(socket), *tls));
  return start(std::move(owner), limits, remote, local, std::move(socket));
}

}  // namespace turn
