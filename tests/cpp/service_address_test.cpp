/*
 * Checks which service URLs `safe_service_address` accepts and which bare hosts `loopback_address`
 * counts as this machine. HTTPS may go to any host, plain HTTP only to loopback, and each list
 * holds the spellings that mark the limit.
 */
#include "core/net/service_address.hpp"

#include <gtest/gtest.h>

using zx::net::safe_service_address;

TEST(ServiceAddress, HttpsAnywhere) {
  for (const char* url : {"https://sdk.example.com/sdk/", "HTTPS://sdk.example.com/sdk/login",
                          "https://10.0.0.1:8443/x", "https://127.0.0.1/"})
    EXPECT_TRUE(safe_service_address(url)) << url;
}

TEST(ServiceAddress, HttpOnlyToLoopback) {
  // The whole 127 block counts, scheme and host name ignore case, and the host may end at a port,
  // path, query, fragment or the end of the string.
  for (const char* url : {"http://127.0.0.1:8080/sdk/", "http://127.0.0.1/sdk/", "HTTP://127.255.3.4/x",
                          "http://localhost:1/", "http://LocalHost/x", "http://[::1]:9000/sdk/",
                          "http://127.0.0.1", "http://127.0.0.1?x", "http://127.0.0.1#f"})
    EXPECT_TRUE(safe_service_address(url)) << url;
}

TEST(ServiceAddress, RefusesEverythingElse) {
  // Loopback must be spelled in full: shortened or zero-padded IPv4, expanded IPv6 and a trailing
  // dot are refused, as is an empty or overlong port.
  for (const char* url :
       {"", "api/sdk_instruments", "sdk.example.com/sdk/", "//127.0.0.1/", "http://sdk.example.com/sdk/",
        "http://10.0.0.1/", "http://128.0.0.1/", "ftp://127.0.0.1/", "file:///etc/passwd",
        " http://127.0.0.1/", "ws://localhost/",
        // spellings whose host another parser may read differently
        "http://127.0.0.1@evil.example/", "http://user:pw@127.0.0.1/", "http://127.0.0.1.evil.example/",
        "http://127.1/", "http://0177.0.0.1/", "http://127.0.0.01/", "http://127.0.0.256/",
        "http://127.0.0.1:80x/", "http://127.0.0.1:/", "http://127.0.0.1:1234567/", "http://localhost./",
        "http://[::2]/", "http://[::1/", "http://[0:0:0:0:0:0:0:1]/", "http://127.0.0.1%2eevil.example/",
        "http://evil.example\\@127.0.0.1/", "http://127.0.0.1\n.evil.example/", "http:/127.0.0.1/"})
    EXPECT_FALSE(safe_service_address(url)) << url;
}

TEST(LoopbackAddress, OnlyThisMachine) {
  // Takes a host without URL syntax, so the IPv6 form has no brackets here, and the bracketed one
  // is refused below.
  for (const char* host : {"127.0.0.1", "127.1.2.3", "127.255.255.255", "::1", "localhost", "LOCALHOST"})
    EXPECT_TRUE(zx::net::loopback_address(host)) << host;
  for (const char* host :
       {"", "10.0.0.1", "0.0.0.0", "example.com", "[::1]", "::", "127.1", "127.0.0.01", "128.0.0.1",
        "127.0.0.1 ", "localhost.", "127.0.0.1.evil.example", "::ffff:127.0.0.1"})
    EXPECT_FALSE(zx::net::loopback_address(host)) << host;
}
