// The option parser's matching rules and the digit converters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace {
struct Parsed {
    std::string text;
    OptionParser::Status status;
    std::string value;
};

// Prepends the program name as argv[0]. argv points into the strings of words, a copy that lives
// until the function returns, so the parser never reads freed text.
std::vector<Parsed> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "Updater");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    OptionParser parser(static_cast<int>(argv.size()), argv.data(), optionTable);
    std::vector<Parsed> out;
    // Next() returns false once no options remain; plain words between options are skipped, as the
    // last case shows.
    while (parser.Next())
        out.push_back({parser.OptionText(), parser.LastError(), parser.OptionArg() ? parser.OptionArg() : "<none>"});
    return out;
}
using S = OptionParser::Status;
}  // namespace

TEST(OptionParser, MatchingRules) {
    struct Case {
        std::vector<std::string> words;
        std::vector<Parsed> expected;
    };
    // A prefix of an option name matches and is reported under the full name, so -O becomes
    // -OVERRIDE. Matching is case-sensitive, a word longer than the name fails, and a value must
    // follow = or come as the next word, so -d1234 is refused. A next word starting with - is not
    // taken as a value, which leaves -d with MissingValue and -L parsed on its own. After = any
    // text is taken, even -5, and a flag given a value reports UnexpectedValue.
    const Case cases[] = {
        {{"-OVER"}, {{"-OVERRIDE", S::Ok, "<none>"}}},
        {{"-O"}, {{"-OVERRIDE", S::Ok, "<none>"}}},
        {{"--he"}, {{"--help", S::Ok, "<none>"}}},
        {{"--v"}, {{"--version", S::Ok, "<none>"}}},
        {{"--"}, {{"--", S::NoMatch, "<none>"}}},
        {{"--helpx"}, {{"--helpx", S::NoMatch, "<none>"}}},
        {{"-"}, {{"-", S::NoMatch, "<none>"}}},
        {{"-DU"}, {{"-DU", S::NoMatch, "<none>"}}},
        {{"-d1234"}, {{"-d1234", S::NoMatch, "<none>"}}},
        {{"-overRIDE"}, {{"-overRIDE", S::NoMatch, "<none>"}}},
        {{"-OVERRIDEX"}, {{"-OVERRIDEX", S::NoMatch, "<none>"}}},
        {{"-d=40F5849A"}, {{"-d", S::Ok, "40F5849A"}}},
        {{"-d", "40F5849A"}, {{"-d", S::Ok, "40F5849A"}}},
        {{"-b=-5"}, {{"-b", S::Ok, "-5"}}},
        {{"-d", "-L"}, {{"-d", S::MissingValue, "<none>"}, {"-L", S::Ok, "<none>"}}},
        {{"-d"}, {{"-d", S::MissingValue, "<none>"}}},
        {{"-L=1"}, {{"-L", S::UnexpectedValue, "<none>"}}},
        {{"word", "-L", "other"}, {{"-L", S::Ok, "<none>"}}},
    };
    for (const Case& c : cases) {
        std::vector<Parsed> got = parse(c.words);
        ASSERT_EQ(got.size(), c.expected.size()) << c.words[0];
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.expected[i].text) << c.words[0];
            EXPECT_EQ(got[i].status, c.expected[i].status) << c.words[0];
            EXPECT_EQ(got[i].value, c.expected[i].value) << c.words[0];
        }
    }
}

TEST(CommandLine, DigitConverters) {
    struct Case {
        const char* text;
        uint32_t hex;
        uint32_t dec;
    };
    // get_hex_arg reads hex digits in either case and get_int_arg reads decimal digits. A value
    // too large for 32 bits, any other character, a leading space, a sign or an empty string gives
    // 0, so "100000000" is valid decimal but overflows as hex.
    const Case cases[] = {
        {"40F5849A", 0x40F5849A, 0},  {"40f5849a", 0x40F5849A, 0}, {"1234", 0x1234, 1234},
        {"FFFFFFFF", 0xFFFFFFFF, 0},  {"100000000", 0, 100000000}, {"4294967296", 0, 0},
        {"12G4", 0, 0},               {" 12", 0, 0},               {"-1", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(get_hex_arg(c.text, &end), c.hex) << c.text;
        EXPECT_EQ(get_int_arg(c.text, &end), c.dec) << c.text;
    }
    // Without an end pointer the hex converter returns 0.
    EXPECT_EQ(get_hex_arg("1234", nullptr), 0u);
    char* untouched = nullptr;
    // On failure get_int_arg leaves the end pointer as it was.
    get_int_arg("12x", &untouched);
    EXPECT_EQ(untouched, nullptr);
}

TEST(CommandLine, ParameterValues) {
    CLI_Display display;
    // Runs get_params on a fresh Parameters with a full path as argv[0]; the pair holds the status
    // and a copy of the parsed values.
    auto params = [&](std::vector<std::string> words) {
        words.insert(words.begin(), "/usr/bin/Updater");
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        Parameters p;
        int rc = get_params(display, static_cast<int>(argv.size()), argv.data(), &p);
        return std::make_pair(rc, p);
    };
    // An unreadable baud rate such as 9x leaves baudRate 0 while the status stays 0. -m 0 clears
    // ueiBytesLoad, TCPIP maps to transport 2, and appName is the last part of the program path.
    auto [rc, p] = params({"-o", "9x", "-m", "0", "-t", "TCPIP", "-u", "http://h:1/x", "-e", "-n"});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(p.baudRate, 0u);
    EXPECT_FALSE(p.ueiBytesLoad);
    EXPECT_EQ(p.transport, 2);
    EXPECT_TRUE(p.transportGiven);
    EXPECT_EQ(p.serverUrl, "http://h:1/x");
    EXPECT_TRUE(p.echo && p.nFlag);
    EXPECT_EQ(p.appName, "Updater");

    // -m trueish sets ueiBytesLoad, the build is kept as a decimal number without leading zeros,
    // and RECOVERY maps to transport 255. Without -u, the default server address is filled in.
    auto [rc2, q] = params({"-m", "trueish", "-b", "0099", "-t", "RECOVERY", "-o", "230400"});
    EXPECT_EQ(rc2, 0);
    EXPECT_TRUE(q.ueiBytesLoad);
    EXPECT_EQ(q.build, "99");
    EXPECT_EQ(q.transport, 255);
    EXPECT_EQ(q.baudRate, 230400u);
    EXPECT_EQ(q.serverUrl, "http://updates.dunvessa.com/cgi/u");
    EXPECT_EQ(q.storeFolder, "");

    // A build that is not a decimal number, or an empty BIRD file name, is
    // refused rather than read as "the newest build".
    for (const char* build : {"abc", "12x4", "", " 7", "99999999999"}) {
        auto [rc3, r] = params({"-U", "-d", "40F5849A", "-b", build});
        EXPECT_EQ(rc3, 1) << build;
    }
    auto [rc4, r4] = params({"-U", "-d", "40F5849A", "-f="});
    EXPECT_EQ(rc4, 1);
    // Build 0 is a valid decimal number and stays "0".
    auto [rc5, r5] = params({"-b", "0"});
    EXPECT_EQ(rc5, 0);
    EXPECT_EQ(r5.build, "0");
}

// -d with a list or "all", and --parallel: what is accepted, what is rejected,
// and that a repeated serial number is kept once (never two workers on one device).
TEST(CommandLine, DeviceListsAndParallel) {
    CLI_Display display;
    struct Case {
        std::vector<std::string> words;
        int rc;
        uint32_t serial;
        std::vector<uint32_t> list;
        bool all;
        unsigned parallel;
    };
    // A single serial goes to serialNumber, while a comma list goes to deviceList with
    // serialNumber left at 0. Each list entry is hex with an optional 0x or 0X prefix, and
    // duplicates are kept once whatever their case. Only lowercase all sets allDevices, and a
    // later -d replaces it. A trailing comma or a bad entry refuses the whole line. --parallel
    // defaults to 4 and accepts 1 to 64.
    const Case cases[] = {
        {{"-d", "40F5849A"}, 0, 0x40F5849A, {}, false, 4},
        {{"-d", "40F5849A,0x2181f0ee"}, 0, 0, {0x40F5849A, 0x2181F0EE}, false, 4},
        {{"-d", "40F5849A,40f5849a,0X40F5849A"}, 0, 0, {0x40F5849A}, false, 4},
        {{"-d", "all"}, 0, 0, {}, true, 4},
        {{"-d", "all", "-d", "12"}, 0, 0x12, {}, false, 4},
        {{"-d", "40F5849A,"}, 1, 0, {}, false, 4},
        {{"-d", "40F5849A,zz"}, 1, 0, {}, false, 4},
        {{"-d", "ALL"}, 1, 0, {}, false, 4},
        {{"--parallel", "8"}, 0, 0, {}, false, 8},
        {{"--parallel=64"}, 0, 0, {}, false, 64},
        {{"--parallel", "0"}, 1, 0, {}, false, 4},
        {{"--parallel", "65"}, 1, 0, {}, false, 4},
        {{"--parallel", "x"}, 1, 0, {}, false, 4},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), "Updater");
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        Parameters p;
        int rc = get_params(display, static_cast<int>(argv.size()), argv.data(), &p);
        // Labels each failure with the first and last word of its case.
        std::string what = c.words[0] + " " + c.words.back();
        EXPECT_EQ(rc, c.rc) << what;
        EXPECT_EQ(p.serialNumber, c.serial) << what;
        EXPECT_EQ(p.deviceList, c.list) << what;
        EXPECT_EQ(p.allDevices, c.all) << what;
        EXPECT_EQ(p.parallel, c.parallel) << what;
    }
}
