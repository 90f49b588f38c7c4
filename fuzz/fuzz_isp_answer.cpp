// Fuzzes the ISP client's answer parsing: the input's first byte picks an
// operation and the echo setting, the rest is what the boot loader "sends".
// The transport reports a lost port once the bytes are used up, so no
// operation waits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kelmarion2/common/qStream.h"
#include "recovery/NXPSerialClass.h"

namespace {
struct Feed {
    const uint8_t* data;
    size_t size;
    size_t next;
};

qErr sGet(uint8_t* byte, void* reference) {
    Feed* feed = static_cast<Feed*>(reference);
    if (feed->next >= feed->size) return qErrConnection;
    *byte = feed->data[feed->next++];
    return qErrNone;
}
qErr sWrite(const uint8_t*, size_t, void*) { return qErrNone; }
qErr sPut(uint8_t, void*) { return qErrNone; }
const qStreamOps sFeedOps = {
    .get = sGet,
    .put = sPut,
    .write = sWrite,
    .wait = nullptr,
    .close = nullptr,
    .waitAlongsideReads = false,
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    Feed feed{data + 1, size - 1, 0};
    NXPSerialClass isp;
    isp.AttachStream(qStream_Create(&sFeedOps, &feed), 115200);
    if (selector & 0x80) {
        // Echo off costs one answer: the "A 0" code.
        isp.SetEcho(false);
    }
    std::vector<unsigned char> buffer(4096, 0x5A);
    switch (selector & 0x0F) {
        case 0: isp.Sync(); break;
        case 1: isp.GetDeviceID(); break;
        case 2: {
            unsigned char major, minor;
            isp.GetBootLoaderVersion(&major, &minor);
            break;
        }
        case 3: {
            int64_t part;
            isp.GetPartNumber(&part);
            break;
        }
        case 4: isp.Unlock(); break;
        case 5: isp.Prepare(0, 29); break;
        case 6: isp.Erase(0, 29); break;
        case 7: isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, buffer.data()); break;
        case 8: isp.Read(0, 4096, buffer.data()); break;
        case 9: isp.Read(0, 4 * (1 + (selector >> 4)), buffer.data()); break;
        case 10: isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 4096); break;
        case 11: isp.CheckInStep(true); break;
        case 12: isp.SetBaudRate(57600); break;
        case 13: {
            // One line straight into the decoder, with a small buffer.
            std::vector<char> line(feed.data, feed.data + feed.size);
            line.push_back('\0');
            unsigned char small[16];
            NXPSerialClass::uudecode(small, (selector >> 4) % sizeof small, line.data());
            NXPSerialClass::GetErrorText(line.data());
            NXPSerialClass::ReturnCodeChar(line.data(), strlen(line.data()), selector & 0x40);
            break;
        }
        default: isp.SetEcho(true); break;
    }
    return 0;
}
