/*
 * Tracks the time-limited state of a TURN relay: the peer addresses permitted to an allocation,
 * its channel bindings, and sockets reserved under a token. Lookups compare expiry times with the
 * caller's `now` and count an entry as dead from the very instant it expires, so a stale entry may
 * stay in its map until a prune or expire call drops it. Channels live in two maps, one per
 * direction, which must change together.
 */
#include "turn/allocation.h"

#include <algorithm>

#include "turn/error_codes.h"

namespace turn {

std::chrono::seconds requestedLifetime(const stun::Message& m) {
  auto a = m.find(stun::attr::Lifetime);
  auto v = a ? stun::decodeUint32(*a) : std::nullopt;
  if (!v) return kDefaultLifetime;
  // A requested 0 is passed on as 0; only a missing or undecodable attribute gives the default.
  return std::min(std::chrono::seconds(*v), kMaxLifetime);
}

bool Allocation::permitted(const Address& peer, Clock::time_point now) const {
  auto it = permissions_.find(peer);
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
    // The reverse entry goes first, because erasing `it` destroys the peer used as its key.
    channelByPeer_.erase(it->second.peer);
    it = channels_.erase(it);
  }
}

int Allocation::permit(std::span<const Address> peers, Clock::time_point now) {
  prunePermissions(now);
  pruneChannels(now);
  size_t fresh = 0;
  // Only addresses not yet in the map need room, and they are counted before anything is written,
  // so a refusal grants none of the peers.
  for (auto& p : peers) fresh += !permissions_.count(p);
  if (permissions_.size() + fresh > kMaxPermissions) return error::InsufficientCapacity;
  for (auto& p : peers) permissions_[p] = now + kPermissionLifetime;
  return 0;
}

int Allocation::bindChannel(uint16_t channel, const Endpoint& peer, Clock::time_point now) {
  pruneChannels(now);
  auto bound = channels_.find(channel);
  auto byPeer = channelByPeer_.find(peer);
  // Repeating an existing pair is a refresh. With 0x4000 bound to A, 0x4000 to A passes, while
  // 0x4000 to B and 0x4001 to A are both refused.
  bool channelTaken = bound != channels_.end() && bound->second.peer != peer;
  bool peerTaken = byPeer != channelByPeer_.end() && byPeer->second != channel;
  if (channelTaken || peerTaken) return error::BadRequest;
  // A permission already in the map is overwritten below without growing it, so the limit matters
  // only for a new address.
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
  // The reverse map stores no expiry, so the forward entry decides whether the binding is still
  // live.
  if (it == channelByPeer_.end() || !channelPeer(it->second, now)) return std::nullopt;
  return it->second;
}

uint64_t Reservations::add(Socket socket, const Endpoint& relayed, const Endpoint& owner, Clock::time_point now) {
  uint64_t token = 0;
  auto bytes = randomBytes(8);
  for (uint8_t b : bytes ? *bytes : Bytes(8, 1)) token = token << 8 | b;
  held_.insert_or_assign(token, Entry{Held{std::move(socket), relayed, owner}, now + kLifetime});
  return token;
}

std::optional<Reservations::Endpoint> Reservations::ownerOf(uint64_t token, Clock::time_point now) const {
  auto it = held_.find(token);
  if (it == held_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.held.owner;
}

std::optional<Reservations::Held> Reservations::take(uint64_t token, Clock::time_point now) {
  auto it = held_.find(token);
  if (it == held_.end() || it->second.expires <= now) return std::nullopt;
  // Moved out before the erase destroys the entry; a token can therefore be redeemed once.
  Held held = std::move(it->second.held);
  held_.erase(it);
  return held;
}

std::vector<Reservations::Endpoint> Reservations::expire(Clock::time_point now) {
  std::vector<Endpoint> owners;
  // Owners are collected during removal, one per entry, so an owner of two expired reservations is
  // listed twice.
  std::erase_if(held_, [&](const auto& entry) {
    if (entry.second.expires > now) return false;
    owners.push_back(entry.second.held.owner);
    return true;
  });
  return owners;
}

// No expiry lies beyond the largest time point, so every entry goes.
std::vector<Reservations::Endpoint> Reservations::clear() { return expire(Clock::time_point::max()); }

std::optional<Clock::time_point> Reservations::nextExpiry() const {
  std::optional<Clock::time_point> next;
  for (auto& [_, entry] : held_)
    if (!next || entry.expires < *next) next = entry.expires;
  return next;
}

}  // namespace turn
