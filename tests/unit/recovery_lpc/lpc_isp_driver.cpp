// lpc_isp_driver: runs NXPSerialClass operations given on the command line
// against a boot loader (or its simulator) and prints one line per operation:
//   OP err=CODE NAME [result]
// It stops at the first failing operation (exit status 1).
//
// Usage: lpc_isp_driver PORT BAUD OP...
//   sync | instep | id | part | version | unlock | echo:0|1 | rate:BAUD
//   (tells the boot loader, then reopens the port at BAUD) | reopen:BAUD
//   prepare:A:B | erase:A:B | write:ADDR:FILE | read:ADDR:COUNT:FILE
//   copy:FLASH:RAM:COUNT | go:ADDR | raw:TEXT (a command, its code judged)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Kelmarion2/common/qError.h"
#include "app/log/Log.h"
#include "recovery/NXPSerialClass.h"

namespace {
// Splits an operation argument at each ':'. getline drops a trailing empty field, so "echo:"
// yields only "echo", fails the size check below and is reported as unknown.
std::vector<std::string> sSplit(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ':')) parts.push_back(part);
    return parts;
}
// strtoul with base 0 accepts decimal, 0x hex and leading-0 octal, so addresses can be given in
// hex; text that is not a number gives 0.
unsigned sNumber(const std::string& text) { return static_cast<unsigned>(strtoul(text.c_str(), nullptr, 0)); }
}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 marks a usage error, kept apart from status 1 for a failed operation.
    if (argc < 3) {
        fprintf(stderr, "usage: lpc_isp_driver PORT BAUD OP...\n");
        return 2;
    }
    // Any value of the variable, even an empty one, turns on the debug log packages.
    if (getenv("LPC_ISP_DRIVER_LOG")) Log::ActivatePackage(DEBUG_NXPSerial | DEBUG_NXPSerial_E | DEBUG_NXPSerial_SR);
    NXPSerialClass isp;
    // The port path is kept so that rate and reopen can reconnect to it later.
    std::string port = argv[1];
    qErr err = isp.Connect(port.c_str(), sNumber(argv[2]));
    // The connect line is printed even on failure, so the caller sees the code before exit status
    // 1.
    printf("connect err=%u %s rate=%u\n", err, qError_GetErrorText(err), isp.BaudRate());
    if (err != qErrNone) return 1;
    for (int i = 3; i < argc; ++i) {
        std::vector<std::string> op = sSplit(argv[i]);
        std::string result;
        const std::string& name = op[0];
        if (name == "sync") {
            err = isp.Sync();
        } else if (name == "instep") {
            // A second field of "flush" is passed as true, and the echo state is printed as the
            // result.
            err = isp.CheckInStep(op.size() > 1 && op[1] == "flush");
            result = isp.Echo() ? "echo=1" : "echo=0";
        } else if (name == "id") {
            err = isp.GetDeviceID();
            char text[64];
            // The four DeviceSerial words are printed as zero-padded hex.
            snprintf(text, sizeof text, "%08X %08X %08X %08X", isp.DeviceSerial()[0], isp.DeviceSerial()[1],
                     isp.DeviceSerial()[2], isp.DeviceSerial()[3]);
            result = text;
        } else if (name == "part") {
            int64_t part = 0;
            err = isp.GetPartNumber(&part);
            result = std::to_string(part);
        } else if (name == "version") {
            unsigned char major = 0, minor = 0;
            err = isp.GetBootLoaderVersion(&major, &minor);
            result = std::to_string(major) + "." + std::to_string(minor);
        } else if (name == "unlock") {
            err = isp.Unlock();
        } else if (name == "echo" && op.size() == 2) {
            err = isp.SetEcho(op[1] == "1");
        } else if (name == "rate" && op.size() == 2) {
            // The boot loader is told the new rate first, and the local side reconnects at that
            // rate only if it accepted, so both ends change together.
            err = isp.SetBaudRate(sNumber(op[1]));
            if (err == qErrNone) err = isp.Connect(port.c_str(), sNumber(op[1]));
        } else if (name == "reopen" && op.size() == 2) {
            err = isp.Connect(port.c_str(), sNumber(op[1]));
        } else if (name == "prepare" && op.size() == 3) {
            err = isp.Prepare(sNumber(op[1]), sNumber(op[2]));
        } else if (name == "erase" && op.size() == 3) {
            err = isp.Erase(sNumber(op[1]), sNumber(op[2]));
        } else if (name == "write" && op.size() == 3) {
            std::ifstream file(op[2], std::ios::binary);
            // The whole file is loaded into memory and written at ADDR in one call; a file that
            // cannot be opened gives an empty buffer.
            std::vector<unsigned char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            err = isp.Write(sNumber(op[1]), static_cast<unsigned>(data.size()), data.data());
        } else if (name == "read" && op.size() == 4) {
            // COUNT zeroed bytes are allocated, and the output file is written whatever err is, so
            // a failed read still leaves a file.
            std::vector<unsigned char> data(sNumber(op[2]));
            err = isp.Read(sNumber(op[1]), static_cast<unsigned>(data.size()), data.data());
            std::ofstream(op[3], std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                         static_cast<std::streamsize>(data.size()));
        } else if (name == "copy" && op.size() == 4) {
            err = isp.CopyToFlash(sNumber(op[1]), sNumber(op[2]), sNumber(op[3]));
        } else if (name == "go" && op.size() == 2) {
            err = isp.ExecuteFrom(sNumber(op[1]));
        } else {
            fprintf(stderr, "unknown operation %s\n", argv[i]);
            return 2;
        }
        // The result is appended after a space only when one was set.
        printf("%s err=%u %s%s%s\n", name.c_str(), err, qError_GetErrorText(err), result.empty() ? "" : " ",
               result.c_str());
        // Flushing after every line lets a caller reading a pipe see each result, even if a later
        // operation hangs.
        fflush(stdout);
        // The first failure ends the run with status 1, and later operations are not attempted.
        if (err != qErrNone) return 1;
    }
    return 0;
}
