// Exact bytes written by the console display and the debug log.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <vector>

#include "app/Reports.h"
#include "app/console/CLI_Display.h"
#include "app/log/Log.h"
#include "app/log/TerminalText.h"
#include "app/fleet/DeviceDisplay.h"

namespace {
// The answer the display gets from its terminal check; SetUp resets it to true, and a test may
// clear it.
bool terminal = true;
bool fakeTerminal() { return terminal; }

// Captures what the display writes to standard output and standard error.
class DisplayCapture : public ::testing::Test {
protected:
    // Points the display's shared output streams at temporary files and swaps in the fake terminal
    // check, so the bytes written can be read back.
    void SetUp() override {
        out = tmpfile();
        err = tmpfile();
        CLI_Display::out = out;
        CLI_Display::err = err;
        CLI_Display::isTerminal = fakeTerminal;
        terminal = true;
    }
    // Restores the real streams before closing the files, so later code never writes to a closed
    // FILE.
    void TearDown() override {
        CLI_Display::out = stdout;
        CLI_Display::err = stderr;
        fclose(out);
        fclose(err);
    }
    // Flushes, then reads the whole file from the start and rewinds again. The file is not
    // emptied, so a second read returns the earlier text as well.
    static std::string contents(FILE* f) {
        fflush(f);
        rewind(f);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        rewind(f);
        return text;
    }
    // Returns what standard output received so far and gives the display a new empty file, so each
    // check sees only the output of its own step.
    std::string takeOut() {
        std::string text = contents(out);
        fclose(out);
        out = tmpfile();
        CLI_Display::out = out;
        return text;
    }
    FILE* out = nullptr;
    FILE* err = nullptr;
    CLI_Display display;
};
}  // namespace

TEST_F(DisplayCapture, ProgressBarLayout) {
    struct Case {
        double fraction;
        const char* label;
        std::string expected;
    };
    const std::string eq34(34, '='), eq69(69, '='), eq29(29, '=');
    // The bar between the brackets is 69 columns: the fraction of the width, rounded down, as '='
    // signs, then '>', then blanks for the rest. At 0.5 that is 34 '=', '>' and 34 blanks, and the
    // percentage is printed three wide.
    const Case cases[] = {
        {0.5, nullptr, "\r[" + eq34 + ">" + std::string(34, ' ') + "] ( 50% ) "},
        {0.0, nullptr, "\r[>" + std::string(68, ' ') + "] (  0% ) "},
        // at 1.0 the pad width is -1, which prints one blank
        {1.0, nullptr, "\r[" + eq69 + "> ] (100% ) "},
        // a 7-character label leaves 58 columns for the bar
        {0.5, "Loading", "\r (Loading) [" + eq29 + ">" + std::string(28, ' ') + "] ( 50% ) "},
    };
    for (const Case& c : cases) {
        display.update_progress(c.fraction, c.label);
        EXPECT_EQ(takeOut(), c.expected) << c.fraction << " " << (c.label ? c.label : "");
    }
}

TEST_F(DisplayCapture, SpinnerCyclesFramesAndErases) {
    // The frame counter is shared by all displays; bring it back to frame 0.
    display.update_spinner(true, nullptr);
    std::string first = takeOut();
    while (first != "\r .      \r") {
        display.update_spinner(true, nullptr);
        first = takeOut();
    }
    // After frame 0 the dots grow to five and shrink back to one, eight frames in all, each
    // followed by six blanks.
    const char* frames[] = {"..", "...", "....", ".....", "....", "...", "..", "."};
    for (const char* frame : frames) {
        display.update_spinner(true, "Downloading");
        EXPECT_EQ(takeOut(), std::string("\r (Downloading) ") + frame + "      \r");
    }
    // Stopping the spinner and display_progress(false) both blank 88 columns between carriage
    // returns, while display_progress(true) writes nothing.
    display.update_spinner(false, "Downloading");
    EXPECT_EQ(takeOut(), "\r" + std::string(88, ' ') + "\r");
    display.display_progress(true);
    EXPECT_EQ(takeOut(), "");
    display.display_progress(false);
    EXPECT_EQ(takeOut(), "\r" + std::string(88, ' ') + "\r");
}

TEST_F(DisplayCapture, NothingDrawnWhenNotATerminal) {
    // With no terminal the bar and spinner write nothing, not even the erase, while messages still
    // print.
    terminal = false;
    display.update_progress(0.5, "Loading");
    display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
    display.display_progress(false);
    display.message(UpdaterDisplayInterface::INFO, "still %s", "shown");
    EXPECT_EQ(takeOut(), "still shown\n");
}

TEST_F(DisplayCapture, MessagesByLevelMuteAndLength) {
    // INFO goes to standard output and ERROR to standard error, each with a newline added.
    display.message(UpdaterDisplayInterface::INFO, "info %d", 1);
    display.message(UpdaterDisplayInterface::ERROR, "error %d", 2);
    EXPECT_EQ(takeOut(), "info 1\n");
    EXPECT_EQ(contents(err), "error 2\n");

    // Muting hides messages of both levels but does not stop the progress bar.
    display.mute_messages(true);
    display.message(UpdaterDisplayInterface::INFO, "hidden");
    display.message(UpdaterDisplayInterface::ERROR, "hidden");
    display.update_progress(0.0, nullptr);  // drawing is not muted
    EXPECT_EQ(takeOut(), "\r[>" + std::string(68, ' ') + "] (  0% ) ");
    display.mute_messages(false);

    std::string longText(5000, 'x');
    // A message longer than the buffer is cut to 2047 characters before the newline.
    display.message(UpdaterDisplayInterface::INFO, "%s", longText.c_str());
    EXPECT_EQ(takeOut(), std::string(2047, 'x') + "\n");
}

TEST(DebugLog, PackagesFilterLines) {
    FILE* f = tmpfile();
    Log::SetOutput(f);
    // The package mask is global, so the test clears it first and again at the end, letting other
    // tests start with nothing enabled.
    Log::package_bitmask = 0;
    // Package 0 is always written; any other package only while its bit is active.
    Log::log(0x400, "firmware %d\n", 1);
    Log::log(0, "always\n");
    Log::ActivatePackage(0x400 | 0x1);
    Log::log(0x400, "firmware %d\n", 2);
    Log::DeactivatePackage(0x400);
    Log::log(0x400, "firmware %d\n", 3);
    // No newline is added, so the file ends with exactly this text.
    Log::log(0x1, "updater");
    Log::SetOutput(nullptr);
    // With no output set, the line is dropped.
    Log::log(0, "nowhere\n");
    Log::package_bitmask = 0;

    rewind(f);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "always\nfirmware 2\nupdater");
}

TEST(TerminalText, EscapesControlsAndKeepsPrintableText) {
    const struct {
        std::string in, field, message;
    } cases[] = {
        {"Build 1300 v2.0.0", "Build 1300 v2.0.0", "Build 1300 v2.0.0"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\\x1b]0;owned\\x07"},
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", "\\x1b[2J\\x1b[H"},
        {"a\rb", "a\\rb", "a\\rb"},
        {"line\nnext\tcol", "line\\nnext\\tcol", "line\nnext\tcol"},
        {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        {"c1 \xC2\x9B" "31m", "c1 \\xc2\\x9b31m", "c1 \\xc2\\x9b31m"},  // CSI as a C1 control
        {"raw \x9b" "2J", "raw \\x9b2J", "raw \\x9b2J"},
        {"cut \xE2\x82", "cut \\xe2\\x82", "cut \\xe2\\x82"},
        {"overlong \xC0\xAF", "overlong \\xc0\\xaf", "overlong \\xc0\\xaf"},
        {"back\\slash", "back\\slash", "back\\slash"},
    };
    // EscapeField writes carriage return, newline and tab as \r, \n and \t and every other control
    // byte as \x with two lowercase hex digits. EscapeMessage uses the same rules but keeps
    // newline and tab as they are. Valid UTF-8 passes through, while C1 controls and stray,
    // cut-short or overlong bytes are escaped byte by byte. A backslash is not doubled.
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeField(c.in), c.field) << c.in;
        EXPECT_EQ(EscapeMessage(c.in), c.message) << c.in;
    }
}

TEST_F(DisplayCapture, MessagesAndLogNeverCarryRawEscapes) {
    // Text formatted into messages and log lines is escaped with the message rules, so the
    // argument's carriage return becomes \r while the newline in the log format string stays.
    display.message(UpdaterDisplayInterface::ERROR, "Reason: %s", "bad \x1b[2J answer\r");
    EXPECT_EQ(contents(err), "Reason: bad \\x1b[2J answer\\r\n");
    FILE* f = tmpfile();
    Log::SetOutput(f);
    Log::log(0, "body [%s]\n", "\x1b]0;title\x07");
    Log::SetOutput(nullptr);
    EXPECT_EQ(contents(f), "body [\\x1b]0;title\\x07]\n");
    fclose(f);
}

TEST_F(DisplayCapture, DeviceTableShowsUnreadModulesAsErrorRows) {
    // Module 0 has been read; modules 1 and 2 carry only a serial and an error, and one of them is
    // a USB device in a list shown for TCPIP.
    std::vector<DeviceInfo> devices(3);
    for (DeviceInfo& d : devices) d.spec.type = TCPIP;
    devices[0].spec.serialNumber = 0x40F5849A;
    devices[0].spec.moduleAddress = 2;
    devices[0].major = 2;
    devices[0].minor = 12;
    devices[0].build = 1300;
    devices[0].name = "bench\x1b]0;x\x07\nrow";
    devices[1].spec.serialNumber = 0x1234;
    devices[1].error = qErrTimeout;
    devices[2].spec.type = USB;
    devices[2].spec.serialNumber = 0x5678;
    devices[2].error = qErrConnection;
    // A read module's row shows version, build, address and name with field escaping. An unread
    // module's row shows the serial as eight hex digits with the error code and its text, and
    // never a 0.0.0 version.
    display_device_list(display, devices, TCPIP);
    std::string text = takeOut();
    EXPECT_NE(text.find("  2.12.0 (      1300)        [0.0.0.0]          bench\\x1b]0;x\\x07\\nrow\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    00001234  [Error (18): Is someone else connected to this device?]\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("    00005678  [Error (25): Is someone else connected to this device?]\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("0.0.0 ("), std::string::npos) << text;
}

// A device's display among several prefixes every line and escapes outside
// text exactly as the single-device display does.
TEST_F(DisplayCapture, DeviceDisplayPrefixesEveryLineAndEscapesControls) {
    // The prefix is written before every line, including the line after the newline inside the
    // message.
    DeviceDisplay device("[40F5849A] ");
    device.message(UpdaterDisplayInterface::INFO, "Build %s\nnext", "1300\x1b]0;owned\x07");
    device.message(UpdaterDisplayInterface::ERROR, "Reason: %s", "\x1b[2J");
    EXPECT_EQ(takeOut(), "[40F5849A] Build 1300\\x1b]0;owned\\x07\n[40F5849A] next\n");
    EXPECT_EQ(contents(err), "[40F5849A] Reason: \\x1b[2J\n");
}
