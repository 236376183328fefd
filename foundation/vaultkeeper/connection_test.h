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
// Returns (true, "") on success, else (false, why) in `lang` (the cached language when empty), in the
// phrasebook's words alone: "server_token_rejected" when the server refuses the token,
// "server_not_answering" when nothing answers at the address (no connection, a time-out, a broken
// one), "server_behind_gateway" for a gateway's 502, 503 or 504, "server_http_error" for another
// status, "store_not_server" for an answer that is not the server's. The HTTP library's and the
// reply's own words go to the console, cut to 300 bytes. A reply is read no further than 4 KiB for
// the ping and 64 KiB for the session's requests; the body of a reply whose status is not 200 is not
// read at all. Never throws; blocks up to about 15 s.
std::pair<bool, std::string> test_api_connection(const std::string& ip, const std::string& port,
                                                 const std::string& token, std::string_view lang = {});
std::pair<bool, std::string> test_api_connection(const std::string& ip, int port, const std::string& token,
                                                 std::string_view lang = {});

}  // namespace vaultkeeper
