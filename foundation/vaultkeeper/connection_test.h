// vaultkeeper connection test: whether a network database server answers at an address and port,
// and whether it accepts the access token.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vaultkeeper {

// Sets up the HTTP library once in the process, before its first use by any thread. Its TLS library
// is told not to tear itself down at exit: worker threads that used it may still be ending then, and
// a teardown under them corrupts the heap; the system frees what it holds when the process ends.
void init_http_library();

// GET http://ip:port/api/ping (5 s); when it answers {"status": "pong"}, begins and rolls back a
// session with `token` so that a refused token is not taken for a working connection.
// Returns (true, "") on success; (false, "HTTP Error <status>") for an unexpected reply; (false, the
// phrasebook text "server_token_rejected" in `lang`, the cached language when empty) when the server
// refuses the token; (false, the
// HTTP client's error text) when the request fails. A reply is read no further than 4 KiB for the
// ping and 64 KiB for the session's requests (beyond: "The reply is larger than N bytes and was
// refused"); the body of a reply whose status is not 200 is not read at all; a message taken from
// the reply is cut to 300 bytes. Never throws; blocks up to about 15 s.
std::pair<bool, std::string> test_api_connection(const std::string& ip, const std::string& port,
                                                 const std::string& token, std::string_view lang = {});
std::pair<bool, std::string> test_api_connection(const std::string& ip, int port, const std::string& token,
                                                 std::string_view lang = {});

}  // namespace vaultkeeper
