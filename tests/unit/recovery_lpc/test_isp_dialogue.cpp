// NXPSerialClass against a scripted boot loader: a caller transport hands out
// prepared answer bytes and records everything the client sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelmarion2/common/qStream.h"
#include "recovery/NXPSerialClass.h"

namespace {

// A scripted device. sGet hands out answers from next onward, and sPut and sWrite both append to
// sent, so tests see one outgoing byte stream whichever path the client writes through.
// vanishWhenEmpty decides whether a used-up script reports a lost connection or just no data yet.
struct Script {
    std::string answers;
    size_t next = 0;
    std::string sent;
    bool vanishWhenEmpty = true;
    // The byte at pauseAt comes only after this many empty reads.
    size_t pauseAt = std::string::npos;
    int pauseReads = 0;
};

// The pause check runs before the supply check. This makes the byte at pauseAt wait for pauseReads
// calls that each return qErrNotReady, and only then come out.
qErr sGet(uint8_t* byte, void* reference) {
    Script* s = static_cast<Script*>(reference);
    if (s->next == s->pauseAt && s->pauseReads > 0) {
        --s->pauseReads;
        return qErrNotReady;
    }
    if (s->next < s->answers.size()) {
        *byte = static_cast<uint8_t>(s->answers[s->next++]);
        return qErrNone;
    }
    // Once the script is used up the port is gone, so nothing waits.
    return s->vanishWhenEmpty ? qErrConnection : qErrNotReady;
}
qErr sPut(uint8_t byte, void* reference) {
    static_cast<Script*>(reference)->sent.push_back(static_cast<char>(byte));
    return qErrNone;
}
qErr sWrite(const uint8_t* bytes, size_t n, void* reference) {
    static_cast<Script*>(reference)->sent.append(reinterpret_cast<const char*>(bytes), n);
    return qErrNone;
}
// Only get, put and write are supplied; there are no wait or close callbacks.
const qStreamOps sScriptOps = {
    .get = sGet,
    .put = sPut,
    .write = sWrite,
    .wait = nullptr,
    .close = nullptr,
    .waitAlongsideReads = false,
};

class Dialogue : public ::testing::Test {
protected:
    // AttachStream runs with the test's answers in place. When echoOff is set, those answers are
    // then prefixed with the reply SetEcho(false) needs: an echoed "A 0" line before the code if
    // echo is on, otherwise just the code. Clearing sent afterwards leaves only the test's own
    // traffic.
    void attach(const std::string& answers, bool echoOff = true) {
        script.answers = answers;
        isp.AttachStream(qStream_Create(&sScriptOps, &script), 115200);
        if (echoOff) {
            script.answers = (isp.Echo() ? "A 0\r\n0\r\n" : "0\r\n") + answers;
            ASSERT_EQ(isp.SetEcho(false), qErrNone);
            script.sent.clear();
        }
    }
    // Output is split at each CRLF. A bare '\r' stays inside its line, and bytes after the last
    // CRLF are dropped.
    std::vector<std::string> sentLines() const {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t i = 0; i + 1 < script.sent.size(); ++i)
            if (script.sent[i] == '\r' && script.sent[i + 1] == '\n') {
                lines.push_back(script.sent.substr(start, i - start));
                start = i + 2;
            }
        return lines;
    }
    static bool isNumber(const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    }
    Script script;
    NXPSerialClass isp;
};

std::vector<unsigned char> sPattern(size_t n) {
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    return bytes;
}

}  // namespace

// The device answers 0 to the W command and OK to each of the five checksums. The 4096 bytes go
// out in 900-byte groups of 20 lines of 45 bytes. The last 496 bytes need 11 full lines plus one
// 1-byte line, so there are 80 + 12 = 92 data lines, with checksums after 20, 40, 60, 80 and 92.
TEST_F(Dialogue, WriteOf4096BytesSendsChecksumsAfterLines20To92) {
    attach("0\r\nOK\r\nOK\r\nOK\r\nOK\r\nOK\r\n");
    auto data = sPattern(4096);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), qErrNone);
    auto lines = sentLines();
    ASSERT_EQ(lines.front(), "W 268439552 4096");
    std::vector<size_t> checksumAfter;
    size_t dataLines = 0;
    size_t offset = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        // An all-digit line counts as a checksum only at a 20-line boundary or after the last
        // byte; any other line is decoded as UU data.
        if (isNumber(lines[i]) && dataLines > 0 && (dataLines % 20 == 0 || offset == 4096)) {
            checksumAfter.push_back(dataLines);
            continue;
        }
        unsigned char back[64];
        int n = NXPSerialClass::uudecode(back, sizeof back, lines[i].c_str());
        ASSERT_GT(n, 0) << lines[i];
        EXPECT_EQ(0, memcmp(back, data.data() + offset, n));
        offset += n;
        ++dataLines;
    }
    EXPECT_EQ(dataLines, 92u);
    EXPECT_EQ(checksumAfter, (std::vector<size_t>{20, 40, 60, 80, 92}));
    EXPECT_EQ(lines[21], std::to_string(NXPSerialClass::Checksum(data.data(), 900)));
}

TEST_F(Dialogue, ResendGoesBackToTheLastAcknowledgedByteAndTheThirdEndsTheWrite) {
    auto data = sPattern(1800);  // two groups: 900 + 900 bytes
    attach("0\r\nOK\r\nRESEND\r\nOK\r\n");
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1800, data.data()), qErrNone);
    auto lines = sentLines();
    // command, 20 + checksum, then the second group twice
    ASSERT_EQ(lines.size(), 1u + 21u + 21u + 21u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 22, lines.begin() + 43),
              std::vector<std::string>(lines.begin() + 43, lines.end()));

    script = Script();
    // Three RESENDs end the write with qErrTimeout after the first group has gone out three times,
    // and the trailing OK is never read: 1 + 3 * 21 lines.
    attach("0\r\nRESEND\r\nRESEND\r\nRESEND\r\nOK\r\n");
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1800, data.data()), qErrTimeout);
    // The first group went out three times: two resends, no more.
    EXPECT_EQ(sentLines().size(), 1u + 3u * 21u);
}

TEST_F(Dialogue, UnexpectedChecksumAnswerOrLostPort) {
    auto data = sPattern(8);
    // BUSY as the checksum answer gives qErrIO. In the second script the port is gone after the
    // code, so sGet's qErrConnection reaches the caller.
    attach("0\r\nBUSY\r\n");
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 8, data.data()), qErrIO);
    script = Script();
    attach("0\r\n");  // the port vanishes before the checksum answer
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 8, data.data()), qErrConnection);
}

// An empty script still carries SetEcho's reply. sent stays empty, which shows every argument
// check happens before anything is sent.
TEST_F(Dialogue, ArgumentsRefusedWithoutSending) {
    attach("");
    unsigned char data[8] = {};
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), qErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), qErrParam);
    EXPECT_EQ(isp.Read(0, 6, data), qErrParam);
    EXPECT_EQ(isp.Prepare(5, 4), qErrParam);
    EXPECT_EQ(isp.Erase(5, 4), qErrParam);
    EXPECT_EQ(isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(4097)), qErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x80, NXPSerialClass::WRITE_ADDRESS, 256), qErrParam);
    EXPECT_TRUE(script.sent.empty()) << script.sent;
}

// Only code 0 passes. Every other code, including 10, gives qErrParam, and a vanished port gives
// qErrConnection. In each case exactly the command was sent.
TEST_F(Dialogue, ReturnCodesDecide) {
    struct {
        const char* answer;
        qErr result;
    } rows[] = {{"0\r\n", qErrNone},  {"1\r\n", qErrParam},  {"9\r\n", qErrParam},
                {"10\r\n", qErrParam}, {"", qErrConnection}};
    for (auto& row : rows) {
        script = Script();
        attach(row.answer);
        EXPECT_EQ(isp.Prepare(0, 29), row.result) << row.answer;
        EXPECT_EQ(script.sent, "P 0 29\r\n");
    }
}

// The echoed line comes before the code. With code 10 in the second script, CopyToFlash must fail
// rather than take the trailing 0 as success.
TEST_F(Dialogue, EchoOnTakesTheEchoThenTheCode) {
    attach("U 23130\r\n0\r\n", false);
    EXPECT_EQ(isp.Unlock(), qErrNone);
    EXPECT_EQ(script.sent, "U 23130\r\n");
    script = Script();
    attach("C 0 268439552 4096\r\n10\r\n", false);
    EXPECT_EQ(isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 4096), qErrParam);
    // SetEcho locates its code with the old setting, then takes the new one.
    script = Script();
    attach("A 0\r\n0\r\n", false);
    EXPECT_EQ(isp.SetEcho(false), qErrNone);
    EXPECT_FALSE(isp.Echo());
}

// Reading stalls after "A " for 120 empty reads. next equal to 8 means exactly "A 0\r\n" plus
// "0\r\n" were consumed, leaving the P exchange unread.
TEST_F(Dialogue, LateEchoIsNotTakenForTheAnswer) {
    // The echo stalls after "A " for longer than the echo wait; its rest
    // ("0\r\n") must not pass for the code, which follows it.
    attach("A 0\r\n0\r\nP 0 29\r\n0\r\n", false);
    script.pauseAt = 2;
    script.pauseReads = 120;
    EXPECT_EQ(isp.SetEcho(false), qErrNone);
    EXPECT_FALSE(isp.Echo());
    EXPECT_EQ(script.next, 8u);
}

// 43690 and 56797 are 0xAAAA and 0xDDDD. A single number after the code fails, and code 1 gives
// qErrParam.
TEST_F(Dialogue, DeviceIdNeedsACodeAndFourNumbers) {
    attach("N\r\n0\r\n43690\r\n48059\r\n52428\r\n56797\r\n", false);
    ASSERT_EQ(isp.GetDeviceID(), qErrNone);
    EXPECT_EQ(isp.DeviceSerial()[0], 0xAAAAu);
    EXPECT_EQ(isp.DeviceSerial()[3], 0xDDDDu);
    script = Script();
    attach("N\r\n0\r\n43690\r\n", false);
    EXPECT_NE(isp.GetDeviceID(), qErrNone);
    script = Script();
    attach("N\r\n1\r\n", false);
    EXPECT_EQ(isp.GetDeviceID(), qErrParam);
}

// 48 bytes form one group: a 45-byte line and a 3-byte line. The first checksum "1" is wrong, so
// the client asks for a RESEND and takes the repeated group with the right sum. back holds only
// the accepted copy.
TEST_F(Dialogue, ReadChecksOnlyAcceptedData) {
    auto data = sPattern(48);
    char line[2 + 4 * 21 + 2];
    NXPSerialClass::uuencode(line, data.data(), 45);
    std::string first = std::string(line) + "\r\n";
    NXPSerialClass::uuencode(line, data.data() + 45, 3);
    std::string second = std::string(line) + "\r\n";
    std::string sum = std::to_string(NXPSerialClass::Checksum(data.data(), 48)) + "\r\n";
    // A wrong checksum first: RESEND, then the same group again.
    attach("0\r\n" + first + second + "1\r\n" + first + second + sum);
    std::vector<unsigned char> back(48);
    ASSERT_EQ(isp.Read(0, 48, back.data()), qErrNone);
    EXPECT_EQ(back, data);
    EXPECT_EQ(script.sent, "R 0 48\r\nRESEND\r\nOK\r\n");
}

// In the first script, an echoed J before the code leaves echo on; in the second, a bare code
// leaves it off. The third script's unreadable bytes must not pass as an answer.
TEST_F(Dialogue, CheckInStepLearnsTheEcho) {
    attach("\r\n1\r\nJ\r\n0\r\n637615927\r\n", false);
    EXPECT_EQ(isp.CheckInStep(true), qErrNone);
    EXPECT_TRUE(isp.Echo());
    script = Script();
    attach("0\r\n637615927\r\n", false);
    EXPECT_EQ(isp.CheckInStep(false), qErrNone);
    EXPECT_FALSE(isp.Echo());
    script = Script();
    attach("\xf3\xa1\xff\r\n", false);
    EXPECT_NE(isp.CheckInStep(false), qErrNone);
}
