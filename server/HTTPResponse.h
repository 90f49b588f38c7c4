#pragma once
#include <cstddef>
#include <string>

// One completed (or failed) GET: the URL requested, the HTTP status and the
// whole body as received.
class HTTPResponse {
public:
    // Largest body an answer may grow to; a longer answer aborts the transfer.
    static constexpr size_t max_body = 256u * 1024u * 1024u;

    // `cap` bounds this answer's body (at most max_body).
    explicit HTTPResponse(const char* request, size_t cap = max_body);

    void set_status(long status) { this->status = status; }
    // Appends a received chunk. Returns false (and keeps nothing of the chunk)
    // when the body would grow beyond its cap.
    bool process(const char* data, size_t length);

    // The body as a modifiable, NUL-terminated buffer; callers split it in place.
    char* get_response() { return response.data(); }
    size_t get_length() const { return response.size(); }
    long get_status() const { return status; }
    char* get_request() { return request.data(); }
    bool overflowed() const { return tooLarge; }
    size_t cap() const { return bodyCap; }

private:
    std::string request;
    long status = 0;
    std::string response;
    bool tooLarge = false;
    size_t bodyCap = max_body;
};
