// Fuzzes the update-server answer parsers, the base64 coder and the build-list
// ordering with arbitrary answer bodies.
//
// Input: the first byte picks the HTTP status (mostly 200, so the parsers see
// the bodies); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "server/HTTPResponse.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"

namespace {

HTTPResponse makeResponse(long status, const uint8_t* data, size_t size) {
    HTTPResponse r("http://127.0.0.1/cgi/u?op=fuzz&");
    r.set_status(status);
    r.process(reinterpret_cast<const char*>(data), size);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const long statuses[] = {200, 200, 200, 200, 200, 200, 404, 500};
    long status = statuses[data[0] % 8];
    data++;
    size--;

    {
        HTTPResponse r = makeResponse(status, data, size);
        UpdateServerRequest::ParsePing(r);
    }
    {
        HTTPResponse r = makeResponse(status, data, size);
        std::string build, firmware;
        UpdateServerRequest::ParseQueryBuild(r, build, firmware);
    }
    std::string bird;
    {
        HTTPResponse r = makeResponse(status, data, size);
        UpdateServerRequest::ParseGetBuild(r, bird);
    }
    {
        // The download path: decode whatever the answer carried.
        const std::optional<std::string> bytes = base64_decode(bird.data(), bird.size());
        if (bytes) {
            if (bytes->size() > bird.size()) abort();
            if (bytes->data()[bytes->size()] != 0) abort();
        }
    }
    {
        HTTPResponse r = makeResponse(status, data, size);
        std::map<std::string, std::string> builds;
        if (UpdateServerRequest::ParseBuildList(r, builds)) {
            auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
            if (sorted.size() != builds.size()) abort();
            for (size_t i = 1; i < sorted.size(); i++)
                if (UpdateServerRequest::_sortVersion(sorted[i], sorted[i - 1])) abort();  // out of order
        }
    }
    {
        HTTPResponse r = makeResponse(status, data, size);
        unsigned serial = 0, build = 0;
        UpdateServerRequest::ParseRecoveryInfo(r, &serial, &build);
    }
    {
        HTTPResponse r = makeResponse(status, data, size);
        std::string token;
        if (UpdateServerRequest::ParseDeviceJWT(r, token) && token.size() < 8) abort();
    }
    {
        // Encoding any bytes and decoding the text gives the bytes back.
        const std::string text = base64_encode(data, size);
        const std::optional<std::string> decoded = base64_decode(text.data(), text.size());
        if (!decoded || decoded->size() != size || memcmp(decoded->data(), data, size) != 0) abort();
    }
    return 0;
}
