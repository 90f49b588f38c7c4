#pragma once
#include <map>
#include <string>

#include "server/HTTPResponse.h"

// Plain HTTP(S) GET through libcurl's easy interface. Parameters travel in the
// query string, in the map's key order, each pair closed by "&", unencoded.
class HTTPRequest {
public:
    // Bounds on a request, so that a stalled or hostile server cannot hang the
    // program or exhaust its memory.
    struct Limits {
        long connectTimeoutSeconds = 30;  // TCP connect plus TLS handshake
        long lowSpeedBytesPerSecond = 1;  // abort when the transfer moves slower than this...
        long lowSpeedSeconds = 60;        // ...for this many seconds in a row
    };
    static Limits limits;

    // Performs the request and returns the response whatever its HTTP status.
    // Throws std::runtime_error on transport failures (libcurl's error text).
    static HTTPResponse GET(const char* url, std::map<std::string, std::string>& parameters);

    // The URL GET requests: url, then "?" and "key=value&" per parameter.
    static std::string BuildURL(const char* url, const std::map<std::string, std::string>& parameters);
};

// libcurl's receive callback: appends the chunk to the HTTPResponse given as
// `response`. Returns the number of bytes taken; 0 aborts the transfer.
size_t _rcv_data(void* data, size_t size, size_t count, void* response);
