#pragma once
// What every HTTP client of the program shares: libcurl's one-time set-up
// and the reason phrases of status codes.

#include <string>

namespace kestrin {

// Initialises libcurl once for the whole program.
void ensure_curl_initialised();

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long code);

}  // namespace kestrin
