#include "server/HTTPResponse.h"

HTTPResponse::HTTPResponse(const char* request) : request(request ? request : "") {}

bool HTTPResponse::process(const char* data, size_t length) {
    if (length > max_body || response.size() > max_body - length) {
        tooLarge = true;
        return false;
    }
    response.append(data, length);
    return true;
}
