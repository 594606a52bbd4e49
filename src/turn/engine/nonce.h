#pragma once
// Stateless nonces (RFC 5389 section 10.2): a nonce is its issue time and a MAC over
// that time and the client's address, so the relay keeps no table of them and a
// nonce handed to one address is stale at any other.
#include <chrono>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "common/crypto.h"

namespace turn {

class Nonces {
public:
  using Clock = std::chrono::steady_clock;
  // Chrome treats a stale nonce on Allocate as fatal, so nonces outlive any allocation dance.
  static constexpr std::chrono::seconds kLifetime{3600};

  // `key` signs the nonces; a random one per relay run.
  explicit Nonces(Bytes key) : key_(std::move(key)) {}

  // 32 characters: 16 hex digits of the issue time, 16 of the MAC.
  std::string make(const boost::asio::ip::address& client, Clock::time_point now = Clock::now()) const;
  // Whether `nonce` was made by make() for this address within kLifetime before `now`.
  bool valid(const std::string& nonce, const boost::asio::ip::address& client,
             Clock::time_point now = Clock::now()) const;

private:
  Bytes key_;
};

}  // namespace turn
