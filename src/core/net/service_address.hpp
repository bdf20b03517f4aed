// Which service addresses a client may send secrets to.
//
// Passwords and tokens travel in the requests themselves, so an address is
// acceptable only where nobody between us and the peer can read them: https
// anywhere, plain http only to this machine's loopback interface.
#pragma once

#include <string_view>

namespace zx::net {

// True for "https://..." (scheme in any letter case), and for "http://" whose
// authority is exactly a loopback host with an optional port: 127.0.0.0/8 in
// canonical dotted decimal, "localhost" or "[::1]".  Everything else (no
// scheme, other schemes, user info, odd spellings of a host) is refused: the
// rule accepts only forms whose host no URL parser can read differently.
bool safe_service_address(std::string_view url);

// True for a bare host name that only this machine answers: 127.0.0.0/8 in
// canonical dotted decimal, "localhost" (any letter case) or "::1".  For
// socket peers, which are given a host rather than a URL.
bool loopback_address(std::string_view host);

}  // namespace zx::net
