/*
 * Builds a query URL from a parameter map and fetches it with one libcurl easy handle per call.
 * GET installs rcv_data with the HTTPResponse as its target, so the body grows through
 * HTTPResponse::process. It bounds the request by the given Limits: connect time, a low-speed
 * window, an optional deadline and a body cap. Transport errors and answers over the cap are
 * thrown as Failure; any HTTP status comes back in the response.
 */
#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "app/log/Log.h"

HTTPRequest::Limits HTTPRequest::limits;

// Returning less than the chunk length makes libcurl abort the transfer; that happens when process
// refuses the chunk for going past the body cap.
size_t rcv_data(void* data, size_t size, size_t count, void* response) {
    HTTPResponse* target = static_cast<HTTPResponse*>(response);
    size_t length = size * count;
    if (Log::IsActive(DEBUG_ServerComm)) {
        // The chunk is not terminated: show at most its first 100 characters.
        char head[101];
        size_t shown = std::min<size_t>(length, 100);
        memcpy(head, data, shown);
        head[shown] = '\0';
        Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n", (int)size, (int)count,
                 (unsigned)(uintptr_t)target, head);
    }
    size_t taken = target->process(static_cast<const char*>(data), length) ? length : 0;
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", (int)taken);
    return taken;
}

std::string HTTPRequest::Encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Every other byte becomes "%" and two uppercase hex digits. Example: "a b&c" gives
        // "a%20b%26c".
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string HTTPRequest::BuildURL(const char* url, const std::map<std::string, std::string>& parameters) {
    std::string full = url ? url : "";
    if (!parameters.empty()) {
        full += "?";
        for (const auto& [key, value] : parameters) {
            full += Encode(key);
            full += "=";
            full += Encode(value);
            full += "&";
        }
    }
    return full;
}

namespace {

// Certificate authorities: the system's, unless the standard OpenSSL variables
// name others (a private authority for an in-house server).
CURLcode setTrustStore(CURL* curl) {
    CURLcode code = CURLE_OK;
    const char* file = getenv("SSL_CERT_FILE");
    const char* dir = getenv("SSL_CERT_DIR");
    if (file && *file) code = curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    if (code == CURLE_OK && dir && *dir) code = curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
    return code;
}

}  // namespace

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& parameters) {
    return GET(url, parameters, limits);
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& parameters,
                              const Limits& bounds) {
    static std::once_flag globalInit;
    // libcurl's global setup runs once per process, even when the first requests come from two
    // threads at once.
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    std::string full = BuildURL(url, parameters);
    HTTPResponse response(full.c_str(), bounds.maxBody);
    if (!curl) throw std::runtime_error("Could not create curl instance");

    CURLcode code = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, rcv_data);
    // The callback gets &response, so the response has to stay at this address until
    // curl_easy_perform returns.
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
    // The server's certificate is checked against the trusted authorities and
    // its name against the host asked for.
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L);
    if (code == CURLE_OK) code = setTrustStore(curl);
    // Bounded waits: requests also run on a worker thread, so no signals.
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, bounds.connectTimeoutSeconds);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, bounds.lowSpeedBytesPerSecond);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, bounds.lowSpeedSeconds);
    // A server that keeps a slow trickle going never trips the speed limit:
    // the deadline ends the request all the same.
    if (code == CURLE_OK && bounds.totalSeconds > 0)
        code = curl_easy_setopt(curl, CURLOPT_TIMEOUT, bounds.totalSeconds);
    // An announced body beyond the cap is refused before it is received.
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)response.cap());
    char detail[CURL_ERROR_SIZE] = "";
    // libcurl writes its fuller message into `detail` on failure; it stays empty otherwise.
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

    long status = 0;
    if (code == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
        code = curl_easy_perform(curl);
        // Only a completed transfer is asked for its status; any failed setup step skips the
        // request and goes straight to the throw below.
        if (code == CURLE_OK) code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    if (code != CURLE_OK) {
        curl_easy_cleanup(curl);
        // A refused chunk surfaces as a write error, so the overflow flag is checked first to
        // report the size instead; CURLE_FILESIZE_EXCEEDED covers a too-large announced length.
        if (response.overflowed() || code == CURLE_FILESIZE_EXCEEDED)
            throw Failure("Answer larger than " + std::to_string(response.cap()) + " bytes", "");
        std::string text = curl_easy_strerror(code);
        // The detail is dropped when it only repeats libcurl's short text.
        throw Failure(text, detail != text ? detail : "");
    }
    response.set_status(status);
    curl_easy_cleanup(curl);
    return response;
}
