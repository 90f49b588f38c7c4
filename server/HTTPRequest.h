#pragma once
#include <map>
#include <stdexcept>
#include <string>

#include "server/HTTPResponse.h"

// Plain HTTP(S) GET through libcurl's easy interface. Parameters travel in the
// query string, in the map's key order, each pair closed by "&", with keys and
// values percent-encoded.
class HTTPRequest {
public:
    // Bounds on a request, so that a stalled or hostile server cannot hang the
    // program or exhaust its memory.
    struct Limits {
        long connectTimeoutSeconds = 30;  // TCP connect plus TLS handshake
        long lowSpeedBytesPerSecond = 1;  // abort when the transfer moves slower than this...
        long lowSpeedSeconds = 60;        // ...for this many seconds in a row
        long totalSeconds = 0;            // the whole request, answer included; 0: no deadline
        size_t maxBody = HTTPResponse::max_body;  // largest answer body taken
    };
    // The limits of GET without limits of its own.
    static Limits limits;

    // A failed transfer: what() is libcurl's text for the failing code (or the
    // answer-too-large text), detail() libcurl's fuller account when it gave one.
    class Failure : public std::runtime_error {
    public:
        Failure(const std::string& text, std::string detail)
            : std::runtime_error(text), more(std::move(detail)) {}
        const std::string& detail() const { return more; }

    private:
        std::string more;
    };

    // Performs the request and returns the response whatever its HTTP status.
    // Throws Failure on transport failures.
    static HTTPResponse GET(const char* url, std::map<std::string, std::string>& parameters);
    static HTTPResponse GET(const char* url, std::map<std::string, std::string>& parameters,
                            const Limits& bounds);

    // The URL GET requests: url, then "?" and "key=value&" per parameter.
    static std::string BuildURL(const char* url, const std::map<std::string, std::string>& parameters);
    // Percent-encodes every byte but letters, digits and "-._~".
    static std::string Encode(const std::string& text);
};

// libcurl's receive callback: appends the chunk to the HTTPResponse given as
// `response`. Returns the number of bytes taken; 0 aborts the transfer.
size_t rcv_data(void* data, size_t size, size_t count, void* response);
