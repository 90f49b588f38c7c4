/*
 * Console display: messages are escaped with EscapeMessage and written to the static out and err
 * streams. The constructor makes stdout and stderr unbuffered, so each carriage-return redraw of
 * the progress bar or spinner shows at once. Drawing and erasing happen only when the isTerminal
 * hook returns true. Tests can swap the streams and the hook.
 */
#include "app/console/CLI_Display.h"

#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "app/log/TerminalText.h"

namespace {
// filled never exceeds width, and width is at most 69, so %.*s never reads past these 69
// characters.
const char progressBarText[] = "=====================================================================";  // 69
const char* const spinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
constexpr int progressBarWidth = 69;
constexpr int eraseWidth = 88;

bool stdoutIsTerminal() { return isatty(fileno(stdout)) == 1; }

// Carriage return, 88 blanks, carriage return again: this blanks the current line and leaves the
// cursor at its start.
void eraseLine(FILE* out) { fprintf(out, "\r%*s\r", eraseWidth, " "); }
}  // namespace

FILE* CLI_Display::out = stdout;
FILE* CLI_Display::err = stderr;
bool (*CLI_Display::isTerminal)() = stdoutIsTerminal;

CLI_Display::CLI_Display() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

// Messages may carry text from a server or a module: nothing in them may act
// on the terminal.
void CLI_Display::info_message(const char* text) { fprintf(out, "%s\n", EscapeMessage(text).c_str()); }

void CLI_Display::error_message(const char* text) { fprintf(err, "%s\n", EscapeMessage(text).c_str()); }

void CLI_Display::display_progress(bool show) {
    // show=true draws nothing; only hiding has an effect, which is to erase the line.
    if (!isTerminal() || show) return;
    eraseLine(out);
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!isTerminal()) return;
    int width = progressBarWidth;
    // The label and its " (" and ") " take room from the bar. For example, label "abc" gives 69 -
    // 3 - 4 = 62 columns.
    if (label) width = progressBarWidth - static_cast<int>(strlen(label)) - 4;
    if (width < 1) width = 1;
    // Keep the bar inside its frame whatever fraction a caller passes.
    if (!(fraction >= 0.0)) fraction = 0.0;
    if (fraction > 1.0) fraction = 1.0;
    int percent = static_cast<int>(fraction * 100);
    // For example, fraction 0.5 at width 69 gives 34 '=' characters, then '>', then 34 blanks.
    int filled = static_cast<int>(width * fraction);
    if (label)
        fprintf(out, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, progressBarText, width - filled - 1, "", percent);
    else
        fprintf(out, "\r[%.*s>%*s] (%3d%% ) ", filled, progressBarText, width - filled - 1, "", percent);
}

void CLI_Display::update_spinner(bool running, const char* label) {
    // Static, so every CLI_Display shares one frame counter, cycling 0..7 through dots that grow
    // and then shrink.
    static uint8_t count = 0;
    if (!isTerminal()) return;
    if (!running) {
        eraseLine(out);
        return;
    }
    if (label)
        fprintf(out, "\r (%s) %s      \r", label, spinnerFrames[count]);
    else
        fprintf(out, "\r %s      \r", spinnerFrames[count]);
    count = (count + 1) % 8;
}
