#pragma once
// "host:port" texts as network addresses are written: IPv6 hosts in square brackets.
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" into host (without brackets)
// and port. Fails, with the reasons Go's net.SplitHostPort gives, on a missing port,
// too many colons or a stray bracket. Neither part is checked further.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// The inverse: brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, int port);
