#pragma once
// "host:port" texts as network addresses are written: IPv6 hosts in square brackets.
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "common/result.h"

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" into host (without brackets)
// and port. Fails, with the reasons Go's net.SplitHostPort gives, on a missing port,
// too many colons or a stray bracket. Neither part is checked further.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// The inverse: brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, int port);

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d), or the
// address itself: sockets of both families report peers in either form.
boost::asio::ip::address unmapIPv4(const boost::asio::ip::address& a);

// "a.b.c.d:port" or "[v6]:port" for an address, IPv4-mapped ones written as IPv4.
std::string joinHostPort(const boost::asio::ip::address& a, int port);
