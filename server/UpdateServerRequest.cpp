/*
 * Speaks the update server's line protocol: each query builds a parameter map with an op value,
 * runs it through perform with its own Limits and hands the body to a Parse function. The parsers
 * share checkAnswer, which demands HTTP 200 and a first line starting with "ok", then take fields
 * from the following lines. Failures on the way store a readable reason in sFailure under a mutex,
 * which LastFailure returns; perform clears it as each query starts. The rest orders build maps by
 * their three-number versions, newest first.
 */
#include "server/UpdateServerRequest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "app/log/Log.h"
#include "server/HTTPRequest.h"

const char* const UpdateServerRequest::default_url = "http://updates.dunvessa.com/cgi/u";
// Only its first character is used, by splitLines.
const char* const UpdateServerRequest::delimiters = "\n";

namespace {

using Params = std::map<std::string, std::string>;

// The reason of the last failed query; queries run on the main thread and on
// the download worker, so it is guarded.
std::mutex sFailureLock;
std::string sFailure;

// Overwrites, never appends: the reason kept is the last one set, by whichever thread set it.
void setFailure(const std::string& why) {
    std::lock_guard<std::mutex> lock(sFailureLock);
    sFailure = why;
}

// Starts from the global defaults and adds an overall deadline and the given body cap; the other
// bounds stay as HTTPRequest::limits has them.
HTTPRequest::Limits queryLimits(size_t cap) {
    HTTPRequest::Limits bounds = HTTPRequest::limits;
    bounds.totalSeconds = UpdateServerRequest::query_seconds;
    bounds.maxBody = cap;
    return bounds;
}

// For the build download: a deadline and its own low-speed window, while the body cap stays that
// of HTTPRequest::limits.
HTTPRequest::Limits birdLimits() {
    HTTPRequest::Limits bounds = HTTPRequest::limits;
    bounds.totalSeconds = UpdateServerRequest::bird_seconds;
    bounds.lowSpeedBytesPerSecond = UpdateServerRequest::bird_min_rate;
    bounds.lowSpeedSeconds = UpdateServerRequest::bird_stall_seconds;
    return bounds;
}

std::string serialText(unsigned int serial) {
    char text[16];
    // Eight uppercase hex digits, zero-padded: 0x1A2B gives "00001A2B".
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Performs one query; false (after logging the exception text) when the
// transport failed. The response is handed back through `out`.
bool perform(const char* op, const char* url, Params& params, std::optional<HTTPResponse>& out,
             const HTTPRequest::Limits& bounds) {
    const char* base = url ? url : UpdateServerRequest::default_url;
    // Cleared first so a successful query leaves no reason from an earlier one; checkAnswer or a
    // parser may set a new one afterwards.
    setFailure("");
    try {
        // An optional because HTTPResponse has no default constructor; it is filled only on
        // success.
        out.emplace(HTTPRequest::GET(base, params, bounds));
        return true;
    } catch (const HTTPRequest::Failure& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", op, e.what());
        std::string why = e.what();
        if (!e.detail().empty()) why += " (" + e.detail() + ")";
        // The reason names the full URL, rebuilt from the same parameters GET used.
        setFailure(why + " requesting " + HTTPRequest::BuildURL(base, params));
        return false;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", op, e.what());
        setFailure(std::string(e.what()) + " requesting " + HTTPRequest::BuildURL(base, params));
        return false;
    }
}

// Lines of a body, split at "\n". Text after the last "\n" is a line of its
// own; nothing after a final "\n" is no line.
std::vector<std::string> splitLines(const char* body, size_t length) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < length) {
        const void* found = memchr(body + start, UpdateServerRequest::delimiters[0], length - start);
        // Without a further delimiter the line runs to the body's end. Example: "ok\nA\n\nB" gives
        // "ok", "A", "" and "B"; "ok\n" gives just "ok"; an empty body gives no line.
        size_t end = found ? (size_t)(static_cast<const char*>(found) - body) : length;
        lines.emplace_back(body + start, end - start);
        start = end + 1;
    }
    return lines;
}

// A field that runs "to the line end": a carriage return ends it as well.
std::string toLineEnd(const std::string& line) {
    // Without a "\r", find gives npos and substr keeps the whole line.
    return line.substr(0, line.find('\r'));
}

// Status and "ok" check common to every answer; fills `lines` on success.
bool checkAnswer(const char* op, HTTPResponse& response, std::vector<std::string>& lines) {
    char* body = response.get_response();
    if (response.get_status() != 200) {
        if (strcmp(op, "ping") == 0)
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", (int)response.get_status(), body);
        else
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", op, (int)response.get_status(), body);
        setFailure("the server answered with HTTP status " + std::to_string(response.get_status()) +
                   " requesting " + response.get_request());
        return false;
    }
    lines = splitLines(body, response.get_length());
    // Only two characters are compared, so "ok" followed by anything passes; an empty body yields
    // no line and fails.
    if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", op, response.get_request());
        // The quoted first line is cut at "\r" and to at most 80 characters.
        std::string first = lines.empty() ? std::string() : toLineEnd(lines[0]).substr(0, 80);
        setFailure("the server answered \"" + first + "\" instead of \"ok\" requesting " +
                   response.get_request());
        return false;
    }
    return true;
}

}  // namespace

std::string UpdateServerRequest::LastFailure() {
    std::lock_guard<std::mutex> lock(sFailureLock);
    return sFailure;
}

// ---------------------------------------------------------------- answer parsers

bool UpdateServerRequest::ParsePing(HTTPResponse& response) {
    std::vector<std::string> lines;
    return checkAnswer("ping", response, lines);
}

bool UpdateServerRequest::ParseQueryBuild(HTTPResponse& response, std::string& build, std::string& firmware) {
    std::vector<std::string> lines;
    if (!checkAnswer("QueryBuild", response, lines)) return false;
    // Missing lines leave build and firmware as the caller passed them; the build line keeps any
    // "\r", the firmware line does not.
    if (lines.size() > 1) build = lines[1];
    if (lines.size() > 2) firmware = toLineEnd(lines[2]);
    return true;
}

bool UpdateServerRequest::ParseGetBuild(HTTPResponse& response, std::string& bird) {
    std::vector<std::string> lines;
    if (!checkAnswer("GetBuild", response, lines)) return false;
    // Unlike ParseQueryBuild, bird is cleared, so an ok answer without a second line yields an
    // empty string.
    bird.clear();
    if (lines.size() > 1) bird = lines[1];
    return true;
}

bool UpdateServerRequest::ParseBuildList(HTTPResponse& response, std::map<std::string, std::string>& builds) {
    // Cleared before the check, so a failed answer leaves an empty map.
    builds.clear();
    std::vector<std::string> lines;
    if (!checkAnswer("GetBuildList", response, lines)) return false;
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string& line = lines[i];
        // Lines under three characters are skipped. Example: "b1;1.2.3\r" gives b1 with 1.2.3,
        // ";;b2" gives b2 with an empty version; emplace keeps the first entry of a repeated build
        // name.
        if (line.size() < 3) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        // Fields are the non-empty runs between ";" and line-end characters.
        std::vector<std::string> fields;
        size_t pos = 0;
        while (fields.size() < 2) {
            pos = line.find_first_not_of(";\r\n", pos);
            if (pos == std::string::npos) break;
            size_t end = line.find_first_of(";\r\n", pos);
            if (end == std::string::npos) end = line.size();
            fields.push_back(line.substr(pos, end - pos));
            pos = end;
        }
        if (fields.empty()) continue;
        std::string version = fields.size() > 1 ? fields[1] : std::string();
        builds.emplace(fields[0], version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", fields[0].c_str(), version.c_str());
    }
    return true;
}

bool UpdateServerRequest::ParseRecoveryInfo(HTTPResponse& response, unsigned int* serial, unsigned int* build) {
    std::vector<std::string> lines;
    if (!checkAnswer("GetRecoveryInfo", response, lines)) return false;
    // The serial is read as hex, the build with base 0: "1A2B" gives 0x1A2B, while a build of
    // "0x10" gives 16 and "010" gives 8. Text without digits gives 0; null pointers are skipped.
    if (lines.size() > 1 && serial) *serial = (unsigned int)strtoul(lines[1].c_str(), nullptr, 16);
    if (lines.size() > 2 && build) *build = (unsigned int)strtoul(lines[2].c_str(), nullptr, 0);
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", lines[0].c_str(),
             lines.size() > 1 ? lines[1].c_str() : "", lines.size() > 2 ? lines[2].c_str() : "");
    return true;
}

bool UpdateServerRequest::ParseDeviceJWT(HTTPResponse& response, std::string& token) {
    std::vector<std::string> lines;
    if (!checkAnswer("GetDeviceJWT", response, lines)) return false;
    // Set before the checks so each early false below leaves this reason; success clears it again.
    setFailure(std::string("the server's answer holds no token of three parts requesting ") +
               response.get_request());
    if (lines.size() < 2 || lines[1].size() <= 2) return false;
    const std::string& line = lines[1];
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
    // Splits at the first two dots and each part needs at least two characters. Example:
    // "aa.bb.cc\r" gives "aa.bb.cc", "aa..cc" fails, and "a1.b2.c3.d4" keeps "c3.d4" as signature.
    size_t firstDot = line.find('.');
    if (firstDot == std::string::npos) return false;
    size_t secondDot = line.find('.', firstDot + 1);
    if (secondDot == std::string::npos) return false;
    std::string header = line.substr(0, firstDot);
    std::string payload = line.substr(firstDot + 1, secondDot - firstDot - 1);
    std::string signature = toLineEnd(line.substr(secondDot + 1));
    if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
    token = header + "." + payload + "." + signature;
    setFailure("");
    return true;
}

// ---------------------------------------------------------------- queries

bool UpdateServerRequest::ping(const char* url) {
    Params params{{"op", "hi"}, {"rv", "2"}};
    std::optional<HTTPResponse> response;
    if (!perform("ping", url, params, response, queryLimits(ping_cap))) return false;
    return ParsePing(*response);
}

bool UpdateServerRequest::QueryBuild(unsigned int serial, std::string& build, std::string& firmware,
                                     const char* url) {
    Params params{{"op", "qu"}, {"sn", serialText(serial)}};
    std::optional<HTTPResponse> response;
    if (!perform("QueryBuild", url, params, response, queryLimits(query_cap))) return false;
    return ParseQueryBuild(*response, build, firmware);
}

bool UpdateServerRequest::GetBuild(unsigned int serial, const char* firmware, const char* build, std::string& bird,
                                   const char* url, bool noCal) {
    // Null firmware or build become empty values; the map puts the pairs into the URL in key order
    // bld, fw, no_cal, op, sn.
    Params params{{"bld", build ? build : ""},
                  {"fw", firmware ? firmware : ""},
                  {"no_cal", noCal ? "true" : "false"},
                  {"op", "bird"},
                  {"sn", serialText(serial)}};
    std::optional<HTTPResponse> response;
    // The download gets its own time bounds and no per-query body cap.
    if (!perform("GetBuild", url, params, response, birdLimits())) return false;
    return ParseGetBuild(*response, bird);
}

bool UpdateServerRequest::GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds,
                                       const char* url) {
    // Cleared up front too, so a transport failure also leaves the map empty.
    builds.clear();
    Params params{{"op", "builds"}, {"sn", serialText(serial)}};
    std::optional<HTTPResponse> response;
    if (!perform("GetBuildList", url, params, response, queryLimits(list_cap))) return false;
    return ParseBuildList(*response, builds);
}

bool UpdateServerRequest::GetRecoveryInfo(unsigned int fingerprint[4], unsigned int* serial, unsigned int* build,
                                          const char* url) {
    char fp[64];
    // Blanks between the words; the query encodes each as "%20".
    snprintf(fp, sizeof fp, "%08X %08X %08X %08X", fingerprint[0], fingerprint[1], fingerprint[2],
             fingerprint[3]);
    Params params{{"brief", "true"}, {"fp", fp}, {"op", "fix"}};
    std::optional<HTTPResponse> response;
    if (!perform("GetRecoveryInfo", url, params, response, queryLimits(fix_cap))) return false;
    return ParseRecoveryInfo(*response, serial, build);
}

bool UpdateServerRequest::GetDeviceJWT(unsigned int serial, std::string& token, const char* url) {
    Params params{{"json", "false"}, {"op", "ent_jwt"}, {"sn", serialText(serial)}};
    std::optional<HTTPResponse> response;
    if (!perform("GetDeviceJWT", url, params, response, queryLimits(jwt_cap))) return false;
    return ParseDeviceJWT(*response, token);
}

// ---------------------------------------------------------------- version order

std::vector<std::string> UpdateServerRequest::SplitKelmarionVersion(std::string version) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

namespace {

// (major, minor, patch) of a version, each cut to its low 8 bits; none when the
// version is not three numbers. Throws what stoi throws.
std::optional<std::tuple<int, int, int>> versionKey(const std::string& version) {
    std::vector<std::string> parts = UpdateServerRequest::SplitKelmarionVersion(version);
    if (parts.size() != 3) return std::nullopt;
    // stoi takes leading digits, ignores what follows them and throws on an empty or non-numeric
    // part. Example: "1.256.3b" gives (1, 0, 3).
    return std::make_tuple(std::stoi(parts[0]) & 0xFF, std::stoi(parts[1]) & 0xFF, std::stoi(parts[2]) & 0xFF);
}

std::optional<std::tuple<int, int, int>> versionKeyLogged(const std::string& version) {
    try {
        return versionKey(version);
    } catch (const std::exception& e) {
        // A version stoi rejects is logged and then ordered like one that is not three numbers.
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return std::nullopt;
    }
}

}  // namespace

bool UpdateServerRequest::_sortVersion(const std::pair<std::string, std::string>& a,
                                       const std::pair<std::string, std::string>& b) {
    auto ka = versionKeyLogged(a.second);
    auto kb = versionKeyLogged(b.second);
    // A version that is not three numbers sorts after every one that is, so the
    // order stays consistent.
    if (!ka) return false;
    if (!kb) return true;
    // Compares b with a so the larger version comes first: "2.0.1" sorts before "1.9.9", and
    // "1.10.0" before "1.9.0" since parts compare as numbers.
    return *kb < *ka;
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
    // Unparsable versions compare equal to one another and end up after every valid one, still in
    // build-name order; each comparison parses both versions again, logging each stoi failure it
    // meets.
    std::vector<std::pair<std::string, std::string>> sorted(builds.begin(), builds.end());
    // Stable: entries with equal versions keep the map's build order.
    std::stable_sort(sorted.begin(), sorted.end(), _sortVersion);
    return sorted;
}
