/*
 * Decides from the text alone, with no name lookup, whether a URL or a bare host points at this
 * machine. A URL is split at "://": https passes at once, while http has its authority cut into
 * host and port, and the host must match a loopback form. The bare-host check shares that matcher
 * but takes IPv6 without brackets.
 */
#include "core/net/service_address.hpp"

#include <cctype>
#include <string>

namespace zx::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One canonical decimal octet: 0..255 without leading zeros.
bool octet(std::string_view s) {
  // At most three digits reach stoi, so it cannot throw; "01" fails here, "256" on the next line.
  if (!all_digits(s) || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  return std::stoi(std::string(s)) <= 255;
}

bool loopback_ipv4(std::string_view host) {
  std::string_view parts[4];
  std::size_t n = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    // A fifth part is refused before it could overrun parts: "127.0.0.0.1" comes back here with n
    // == 4.
    if (n == 4) return false;
    parts[n++] = host.substr(0, dot);
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (n != 4 || parts[0] != "127") return false;
  for (const auto& p : parts)
    if (!octet(p)) return false;
  return true;
}

bool loopback_host(std::string_view host) {
  return lower(host) == "localhost" || host == "[::1]" || loopback_ipv4(host);
}

}  // namespace

bool loopback_address(std::string_view host) {
  return host == "::1" || (host != "[::1]" && loopback_host(host));
}

bool safe_service_address(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "https") return true;
  if (scheme != "http") return false;

  // The authority ends where URL parsers end it (a backslash included).
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string_view port = authority.substr(host.size());
  if (!port.empty()) {
    // The 6 counts the colon, leaving five digits at most. A lone ":" fails because all_digits
    // refuses empty text, and "localhost:80@x" because "80@x" is not all digits.
    if (port.front() != ':' || !all_digits(port.substr(1)) || port.size() > 6) return false;
  }
  return loopback_host(host);
}

}  // namespace zx::net
