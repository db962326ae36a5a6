#pragma once
// The name servers the system's own resolver is configured with, read from its
// configuration file ("nameserver" lines of /etc/resolv.conf, in the order written).

#include <string>
#include <string_view>

namespace kx {

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// The servers of the resolver configuration text as one comma-separated list ("" when it
// names none). Comments ("#" or ";" at the start of a line) and other keywords are passed
// over; an entry that is not a plain address token is left out.
std::string ParseResolvConf(std::string_view text);

// The same for the file at `path`; "" when it is missing or cannot be read.
std::string SystemDNSServers(const std::string& path = kResolvConfPath);

}  // namespace kx
