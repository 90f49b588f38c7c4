#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/HTTPResponse.h"

// The update server's queries: one class operation per query, each sending one
// HTTP GET to the server's query URL and returning the values of its answer.
// Every operation reports failure as false and logs the reason under
// DEBUG_ServerComm; no exception leaves this class.
class UpdateServerRequest {
public:
    // Query URL used when a caller passes a null URL.
    static const char* const default_url;
    // Line separator of the answers.
    static const char* const delimiters;

    // Bounds of the queries: every query but the BIRD download must be answered
    // within query_seconds with a body of at most its cap; the BIRD download
    // must keep moving at bird_min_rate bytes a second (measured over
    // bird_stall_seconds) and end within bird_seconds.
    static constexpr long query_seconds = 30;
    static constexpr size_t ping_cap = 4 * 1024;
    static constexpr size_t query_cap = 4 * 1024;
    static constexpr size_t fix_cap = 4 * 1024;
    static constexpr size_t jwt_cap = 16 * 1024;
    static constexpr size_t list_cap = 64 * 1024;
    static constexpr long bird_seconds = 600;
    static constexpr long bird_min_rate = 1024;
    static constexpr long bird_stall_seconds = 30;

    // Why the last query of this process failed (transport error with the
    // URL, HTTP status, or an answer that is not "ok"), empty after a success.
    static std::string LastFailure();

    // "op=hi": is the server there and answering?
    static bool ping(const char* url = nullptr);

    // "op=qu": current build number of the device and the firmware identifier
    // to hand to GetBuild. Each output is assigned only when its line is present.
    static bool QueryBuild(unsigned int serial, std::string& build, std::string& firmware,
                           const char* url = nullptr);

    // "op=bird": the BIRD file of one build as base64 text (still encoded).
    static bool GetBuild(unsigned int serial, const char* firmware, const char* build, std::string& bird,
                         const char* url = nullptr, bool noCal = false);

    // "op=builds": build number -> version text; the first of duplicates stays.
    static bool GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds,
                             const char* url = nullptr);

    // "op=fix": the device serial number and recovery build for a chip fingerprint.
    static bool GetRecoveryInfo(unsigned int fingerprint[4], unsigned int* serial, unsigned int* build,
                                const char* url = nullptr);

    // "op=ent_jwt": the device's token, header.payload.signature.
    static bool GetDeviceJWT(unsigned int serial, std::string& token, const char* url = nullptr);

    // Build list entries ordered by version, newest first. Entries whose version
    // is not three numbers come last, in build order.
    static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
        const std::map<std::string, std::string>& builds);

    // The three parts of "major.minor.patch"; empty unless there are exactly three.
    static std::vector<std::string> SplitKelmarionVersion(std::string version);

    // Answer checks and parsers, applied to a completed response. Each checks
    // the status (200 only) and the "ok" line, logs as the query does, and fills
    // its outputs. They are public so that tests can drive them without a server.
    static bool ParsePing(HTTPResponse& response);
    static bool ParseQueryBuild(HTTPResponse& response, std::string& build, std::string& firmware);
    static bool ParseGetBuild(HTTPResponse& response, std::string& bird);
    static bool ParseBuildList(HTTPResponse& response, std::map<std::string, std::string>& builds);
    static bool ParseRecoveryInfo(HTTPResponse& response, unsigned int* serial, unsigned int* build);
    static bool ParseDeviceJWT(HTTPResponse& response, std::string& token);

    // True when a's version is newer than b's (the ordering of SortBuildsByVersion).
    static bool _sortVersion(const std::pair<std::string, std::string>& a,
                             const std::pair<std::string, std::string>& b);
};
