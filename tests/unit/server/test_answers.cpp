// Answer checks and parsers of the update-server queries, driven with
// responses built in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/log/Log.h"
#include "server/HTTPResponse.h"
#include "server/UpdateServerRequest.h"

namespace {

HTTPResponse makeResponse(const std::string& body, long status = 200, const char* url = "http://h/cgi/u?op=x&") {
    HTTPResponse r(url);
    r.set_status(status);
    r.process(body.data(), body.size());
    return r;
}

// Captures the DEBUG_ServerComm log while a test runs.
class LogCapture {
public:
    LogCapture() : file(tmpfile()) {
        Log::SetOutput(file);
        Log::ActivatePackage(DEBUG_ServerComm);
    }
    ~LogCapture() {
        Log::DeactivatePackage(DEBUG_ServerComm);
        Log::SetOutput(nullptr);
        fclose(file);
    }
    std::string text() {
        fflush(file);
        std::string all;
        rewind(file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file)) > 0) all.append(buf, n);
        return all;
    }

private:
    FILE* file;
};

TEST(Answers, OkCheckAndStatus) {
    struct Case {
        const char* body;
        long status;
        bool ok;
    } cases[] = {
        {"ok\n", 200, true},
        {"okay then\n", 200, true},  // compared over two letters only
        {"ok", 200, true},           // no newline needed
        {"ok\r\n", 200, true},
        {"OK\n", 200, false},
        {"", 200, false},
        {"\nok\n", 200, false},      // the first line is empty
        {"o", 200, false},
        {"ok\n", 404, false},        // an ok body under an error status is no answer
        {"ok\n", 500, false},
        {"ok\n", 302, false},
        {"ok\n", 204, false},
    };
    for (const Case& c : cases) {
        HTTPResponse r = makeResponse(c.body, c.status);
        EXPECT_EQ(UpdateServerRequest::ParsePing(r), c.ok) << c.body << " " << c.status;
    }
}

TEST(Answers, FailureLogLines) {
    LogCapture log;
    HTTPResponse notOk = makeResponse("OK\n1234\n", 200, "http://h/cgi/u?op=qu&sn=0000ABCD&");
    std::string build, fw;
    EXPECT_FALSE(UpdateServerRequest::ParseQueryBuild(notOk, build, fw));
    HTTPResponse error = makeResponse("broken", 500);
    EXPECT_FALSE(UpdateServerRequest::ParseGetBuild(error, build));
    HTTPResponse pingError = makeResponse("down", 503);
    EXPECT_FALSE(UpdateServerRequest::ParsePing(pingError));
    EXPECT_EQ(log.text(),
              "ServerCommClass: QueryBuild failed [http://h/cgi/u?op=qu&sn=0000ABCD&]\n"
              "GetBuild ==> [500] [broken]\n"
              "PING ==> [503] [down]\n");
}

TEST(Answers, QueryBuild) {
    struct Case {
        const char* body;
        bool ok;
        const char* build;
        const char* firmware;
    } cases[] = {
        {"ok\n1234\nfw-abc\n", true, "1234", "fw-abc"},
        {"ok\r\n1234\nfw-abc\r\n", true, "1234", "fw-abc"},    // the firmware line loses its CR
        {"ok\n1234\r\nfw\rrest\n", true, "1234\r", "fw"},       // the build line is taken to "\n" only
        {"ok\n1234\n", true, "1234", "unchanged"},              // no firmware line: left as it was
        {"ok\n", true, "unchanged", "unchanged"},
        {"ok\n\nfw\n", true, "", "fw"},                         // an empty line is a line
        {"no\n1234\nfw\n", false, "unchanged", "unchanged"},
    };
    for (const Case& c : cases) {
        std::string build = "unchanged", firmware = "unchanged";
        HTTPResponse r = makeResponse(c.body);
        EXPECT_EQ(UpdateServerRequest::ParseQueryBuild(r, build, firmware), c.ok) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
        EXPECT_EQ(firmware, c.firmware) << c.body;
    }
}

TEST(Answers, GetBuild) {
    std::string bird = "previous";
    HTTPResponse error = makeResponse("ok\nQUJD\n", 500);
    EXPECT_FALSE(UpdateServerRequest::ParseGetBuild(error, bird));
    EXPECT_EQ(bird, "previous");  // cleared only after the ok check

    HTTPResponse good = makeResponse("ok\nQUJD\n");
    EXPECT_TRUE(UpdateServerRequest::ParseGetBuild(good, bird));
    EXPECT_EQ(bird, "QUJD");

    HTTPResponse withCr = makeResponse("ok\nQUJD\r\n");
    EXPECT_TRUE(UpdateServerRequest::ParseGetBuild(withCr, bird));
    EXPECT_EQ(bird, "QUJD\r");  // the caller's decode rejects it

    HTTPResponse noLine = makeResponse("ok\n");
    EXPECT_TRUE(UpdateServerRequest::ParseGetBuild(noLine, bird));
    EXPECT_EQ(bird, "");
}

TEST(Answers, BuildList) {
    std::map<std::string, std::string> builds{{"stale", "x"}};
    HTTPResponse r = makeResponse(
        "ok\n1234;1.2.3\n1235;1.10.0\r\n1236\nab\n\n1234;9.9.9\n1237;2.0.0;extra\n;;;\n1238;\n");
    ASSERT_TRUE(UpdateServerRequest::ParseBuildList(r, builds));
    std::map<std::string, std::string> expected{
        {"1234", "1.2.3"},   // the first of two entries for 1234 stays
        {"1235", "1.10.0"},  // carriage return removed
        {"1236", ""},        // no version
        {"1237", "2.0.0"},
        {"1238", ""},
    };
    EXPECT_EQ(builds, expected);  // "ab" (too short) and ";;;" (no field) are skipped, "stale" is gone

    HTTPResponse failed = makeResponse("error\n1234;1.2.3\n");
    builds = {{"stale", "x"}};
    EXPECT_FALSE(UpdateServerRequest::ParseBuildList(failed, builds));
    EXPECT_TRUE(builds.empty());
}

TEST(Answers, RecoveryInfo) {
    struct Case {
        const char* body;
        bool ok;
        unsigned serial;
        unsigned build;
    } cases[] = {
        {"ok\n40F5849A\n1234\n", true, 0x40F5849A, 1234},
        {"ok\n40f5849a\n0x10\n", true, 0x40F5849A, 16},
        {"ok\n0x00000010\n010\n", true, 0x10, 8},
        {"ok\n40F5849A\n", true, 0x40F5849A, 77},  // no build line: build untouched
        {"ok\n", true, 77, 77},
        {"fail\n40F5849A\n1\n", false, 77, 77},
    };
    for (const Case& c : cases) {
        unsigned serial = 77, build = 77;
        HTTPResponse r = makeResponse(c.body);
        EXPECT_EQ(UpdateServerRequest::ParseRecoveryInfo(r, &serial, &build), c.ok) << c.body;
        EXPECT_EQ(serial, c.serial) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
    }
}

TEST(Answers, DeviceJWT) {
    struct Case {
        const char* body;
        bool ok;
        const char* token;
    } cases[] = {
        {"ok\naa.bb.cc\n", true, "aa.bb.cc"},
        {"ok\naa.bb.cc\r\n", true, "aa.bb.cc"},          // trailing carriage return dropped
        {"ok\nhdr.pay.sig.more\n", true, "hdr.pay.sig.more"},  // the signature runs to the line end
        {"ok\na.b.c\n", false, "unchanged"},             // parts shorter than 2 characters
        {"ok\naa.b.cc\n", false, "unchanged"},
        {"ok\naa.bb\n", false, "unchanged"},             // no signature
        {"ok\naa..cc\n", false, "unchanged"},
        {"ok\naabbcc\n", false, "unchanged"},
        {"ok\nab\n", false, "unchanged"},                // 2 characters only
        {"ok\n", false, "unchanged"},
        {"no\naa.bb.cc\n", false, "unchanged"},
    };
    for (const Case& c : cases) {
        std::string token = "unchanged";
        HTTPResponse r = makeResponse(c.body);
        EXPECT_EQ(UpdateServerRequest::ParseDeviceJWT(r, token), c.ok) << c.body;
        EXPECT_EQ(token, c.token) << c.body;
    }
}

TEST(Answers, BodyWithNulBytesIsHandledByLength) {
    std::string body("ok\n12\0" "34\nfw\n", 12);
    HTTPResponse r = makeResponse(body);
    std::string build, fw;
    EXPECT_TRUE(UpdateServerRequest::ParseQueryBuild(r, build, fw));
    EXPECT_EQ(build, std::string("12\0" "34", 5));
    EXPECT_EQ(fw, "fw");
}

TEST(Answers, ResponseBodyCap) {
    HTTPResponse r("u");
    EXPECT_TRUE(r.process("ok\n", 3));
    // The length is checked before anything is read, so a dummy pointer serves.
    EXPECT_FALSE(r.process("x", HTTPResponse::max_body));
    EXPECT_TRUE(r.overflowed());
    EXPECT_EQ(r.get_length(), 3u);
    EXPECT_STREQ(r.get_response(), "ok\n");
}

}  // namespace
