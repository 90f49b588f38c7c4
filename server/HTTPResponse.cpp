/*
 * Collects a GET's body chunk by chunk, refusing any chunk that would take it past its cap.
 */
#include "server/HTTPResponse.h"

HTTPResponse::HTTPResponse(const char* request, size_t cap)
    : request(request ? request : ""), bodyCap(cap < max_body ? cap : max_body) {}

bool HTTPResponse::process(const char* data, size_t length) {
    if (length > bodyCap || response.size() > bodyCap - length) {
        tooLarge = true;
        return false;
    }
    response.append(data, length);
    return true;
}
