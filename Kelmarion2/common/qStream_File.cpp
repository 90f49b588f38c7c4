// File streams: an input stream that reads a file byte by byte and an output
// stream that writes through, both over the file services.
#include <new>

#include "Kelmarion2/common/qFile.h"
#include "Kelmarion2/common/qStream.h"

namespace {

qErr sFileGet(uint8_t* byte, void* reference) {
    size_t count = 0;
    qErr err = qFile_Read(static_cast<qFile*>(reference), byte, 1, &count);
    if (err == qErrNone && count == 0) return qErrEOF;
    return err;
}

qErr sFileWrite(const uint8_t* bytes, size_t length, void* reference) {
    size_t count = 0;
    qErr err = qFile_Write(static_cast<qFile*>(reference), bytes, length, &count);
    if (err == qErrNone && count != length) return qErrWrite;
    return err;
}

qErr sFilePut(uint8_t byte, void* reference) {
    return sFileWrite(&byte, 1, reference);
}

qErr sFileClose(void* reference) {
    qFile* file = static_cast<qFile*>(reference);
    return qFile_Close(&file);
}

// A file is always ready: the next get delivers a byte or reports the end.
qErr sFileWait(void*, int, uint32_t) {
    return qErrNone;
}

const qStreamOps sFileInputOps = {
    .get = sFileGet,
    .put = nullptr,
    .write = nullptr,
    .wait = sFileWait,
    .close = sFileClose,
    .waitAlongsideReads = false,
};

const qStreamOps sFileOutputOps = {
    .get = nullptr,
    .put = sFilePut,
    .write = sFileWrite,
    .wait = sFileWait,
    .close = sFileClose,
    .waitAlongsideReads = false,
};

qErr sCreate(const char* path, unsigned int mode, bool input, qStream** stream) {
    if (stream == nullptr) return qErrResource;
    *stream = nullptr;
    if (path == nullptr) return qErrResource;
    qFile* file = qFile_Open(path, mode);
    if (file == nullptr) return qErrResource;
    qStream* made = qStream_Create(input ? &sFileInputOps : &sFileOutputOps, file);
    if (made == nullptr) {
        qFile_Close(&file);
        return qErrResource;
    }
    *stream = made;
    return qErrNone;
}

}  // namespace

qErr qStream_CreateFileInput(const char* path, qStream** stream) {
    return sCreate(path, qFILE_MODE_READ, true, stream);
}

qErr qStream_CreateFileOutput(const char* path, qStream** stream) {
    return sCreate(path, qFILE_MODE_WRITE, false, stream);
}
