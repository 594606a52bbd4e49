/*
 * Keeps permissions and channel bindings as maps with expiry times, and parks reserved relay
 * sockets under a token. Lookups compare the expiry with the caller's time, so an overdue entry
 * counts as absent before anything prunes it. A binding lives in two maps, channel to peer and
 * peer to channel, which have to change together. Reservations guards its table and timer flag
 * with one mutex, and owns each descriptor in the table until take() hands it on or it is closed.
 */
#include "turn/engine/allocation.h"

#include <algorithm>

#include <unistd.h>

#include "turn/proto/error_codes.h"

namespace turn {

// A LIFETIME that does not decode gets the default, like a missing one. 7200 comes back as 3600,
// while 0 passes through unchanged, which onRefresh needs to recognise a deletion.
std::chrono::seconds requestedLifetime(const stun::Message& m) {
  auto a = m.find(stun::attr::Lifetime);
  auto v = a ? stun::decodeUint32(*a) : std::nullopt;
  if (!v) return kDefaultLifetime;
  return std::min(std::chrono::seconds(*v), kMaxLifetime);
}

bool Allocation::permitted(const Address& peer, Clock::time_point now) const {
  auto it = permissions_.find(peer);
  // An entry that expires exactly at `now` is already dead, matching the <= in prunePermissions.
  return it != permissions_.end() && it->second > now;
}

void Allocation::prunePermissions(Clock::time_point now) {
  std::erase_if(permissions_, [&](const auto& p) { return p.second <= now; });
}

// RFC 5766 section 11: an expired binding frees both its channel number and its peer.
void Allocation::pruneChannels(Clock::time_point now) {
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    // Has to come before the erase below, while the iterator still leads to the peer. A reverse
    // entry left behind would make bindChannel refuse this peer any other channel.
    channelByPeer_.erase(it->second.peer);
    it = channels_.erase(it);
  }
}

int Allocation::permit(std::span<const Address> peers, Clock::time_point now) {
  prunePermissions(now);
  pruneChannels(now);
  size_t fresh = 0;
  // Known peers take no new room: with 1020 entries held, 4 new peers reach 1024 and pass, and a
  // fifth is refused. Counting before the first write is what makes the call all or none.
  for (auto& p : peers) fresh += !permissions_.count(p);
  if (permissions_.size() + fresh > kMaxPermissions) return error::InsufficientCapacity;
  for (auto& p : peers) permissions_[p] = now + kPermissionLifetime;
  return 0;
}

int Allocation::bindChannel(uint16_t channel, const Endpoint& peer, Clock::time_point now) {
  // Overdue bindings would otherwise still block their channel and their peer in the checks below.
  pruneChannels(now);
  auto bound = channels_.find(channel);
  auto byPeer = channelByPeer_.find(peer);
  // The same channel with the same peer sets neither flag, so a repeated bind falls through and
  // renews both expiries.
  bool channelTaken = bound != channels_.end() && bound->second.peer != peer;
  bool peerTaken = byPeer != channelByPeer_.end() && byPeer->second != channel;
  if (channelTaken || peerTaken) return error::BadRequest;
  // A peer that still has an entry, even an overdue one, is renewed in place and needs no room.
  // The limit is checked before anything is written, so a refusal leaves the bindings as they
  // were.
  if (!permissions_.count(peer.address())) {
    prunePermissions(now);
    if (permissions_.size() >= kMaxPermissions) return error::InsufficientCapacity;
  }
  channels_[channel] = {peer, now + kChannelLifetime};
  channelByPeer_[peer] = channel;
  permissions_[peer.address()] = now + kPermissionLifetime;
  return 0;
}

std::optional<Allocation::Endpoint> Allocation::channelPeer(uint16_t channel, Clock::time_point now) const {
  auto it = channels_.find(channel);
  if (it == channels_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.peer;
}

std::optional<uint16_t> Allocation::channelOf(const Endpoint& peer, Clock::time_point now) const {
  auto it = channelByPeer_.find(peer);
  // The reverse map holds no expiry of its own; channelPeer decides whether the binding is live.
  if (it == channelByPeer_.end() || !channelPeer(it->second, now)) return std::nullopt;
  return it->second;
}

Reservations::Added Reservations::add(Socket socket, const Endpoint& relayed, const Endpoint& owner,
                                      Clock::time_point now) {
  uint64_t token = 0;
  auto bytes = randomBytes(8);
  for (uint8_t b : bytes ? *bytes : Bytes(8, 1)) token = token << 8 | b;
  boost::system::error_code ec;
  // Read before release(), which leaves the socket without a descriptor to ask. take() needs the
  // protocol to wrap the descriptor again.
  auto protocol = socket.local_endpoint(ec).protocol();
  int fd = socket.release(ec);
  std::lock_guard lock(mu_);
  // Overwriting an entry would leak its descriptor, so the old one is closed first.
  if (auto old = held_.find(token); old != held_.end()) ::close(old->second.fd);
  held_.insert_or_assign(token, Entry{fd, protocol, relayed, owner, now + lifetime_});
  bool arm = !timerArmed_;
  timerArmed_ = true;
  return {token, arm};
}

std::optional<Reservations::Endpoint> Reservations::ownerOf(uint64_t token, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(token);
  if (it == held_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.owner;
}

std::optional<Reservations::Held> Reservations::take(uint64_t token, Clock::time_point now,
                                                     boost::asio::io_context& io) {
  std::unique_lock lock(mu_);
  auto it = held_.find(token);
  if (it == held_.end() || it->second.expires <= now) return std::nullopt;
  Entry entry = it->second;
  // Once the entry is gone no other take() or expire() can reach this descriptor, so the rest runs
  // without the lock.
  held_.erase(it);
  lock.unlock();
  boost::system::error_code ec;
  Socket socket(io);
  socket.assign(entry.protocol, entry.fd, ec);
  // The relay reads its sockets until they would block; Asio must know not to wait.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    ::close(entry.fd);
    return std::nullopt;
  }
  return Held{std::move(socket), entry.relayed, entry.owner};
}

// Takes no lock itself: expire() and clear() already hold mu_, which is not recursive.
std::vector<Reservations::Endpoint> Reservations::closeExpired(Clock::time_point now) {
  std::vector<Endpoint> owners;
  std::erase_if(held_, [&](const auto& entry) {
    if (entry.second.expires > now) return false;
    ::close(entry.second.fd);
    owners.push_back(entry.second.owner);
    return true;
  });
  return owners;
}

Reservations::Expired Reservations::expire(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Runs before the loop so that `next` is the earliest expiry among the sockets still held.
  Expired out{closeExpired(now), std::nullopt};
  for (auto& [_, entry] : held_)
    if (!out.next || entry.expires < *out.next) out.next = entry.expires;
  timerArmed_ = out.next.has_value();
  return out;
}

std::vector<Reservations::Endpoint> Reservations::clear() {
  std::lock_guard lock(mu_);
  timerArmed_ = false;
  // No expiry lies beyond max(), so closeExpired treats every entry as overdue.
  return closeExpired(Clock::time_point::max());
}

bool Reservations::full() const {
  std::lock_guard lock(mu_);
  return held_.size() >= kMax;
}

size_t Reservations::size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace turn
