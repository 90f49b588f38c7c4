/*
 * Scripted transport: get pops the front Step of script and returns its code, storing the byte
 * only when the code is qErrNone, and returns whenEmpty once the script runs out. put and write
 * both append to written, write also records each call's length in writeCalls, and destroy only
 * sets deleted. The three qStreamOps tables bind these static functions, and makeStream hands one
 * of them with this as the reference to qStream_Create, so the FakeTransport must outlive any
 * stream made from it.
 */
#pragma once
// A scripted in-memory transport for stream tests: get hands out the scripted
// results in order (a byte, or a code), and writes are recorded.
#include <cstdint>
#include <deque>
#include <vector>

#include "Kelmarion2/common/qStream.h"

struct FakeTransport {
    // A qErrNone step delivers byte; any other code is returned as is and byte is ignored.
    struct Step {
        qErr code;
        uint8_t byte;
    };
    std::deque<Step> script;
    // Reading past the script reports qErrNotReady by default, so an exhausted script looks like
    // an idle line rather than a failure.
    qErr whenEmpty = qErrNotReady;
    std::vector<uint8_t> written;
    std::vector<size_t> writeCalls;  // length of each write call
    int putCalls = 0;
    int getCalls = 0;
    // Set by destroy, so a test can see that closing the stream also closed its transport.
    bool deleted = false;

    // Each byte is queued as its own step, so one get call yields exactly one byte.
    void bytes(const std::vector<uint8_t>& data) {
        for (uint8_t b : data) script.push_back({qErrNone, b});
    }
    void code(qErr err) { script.push_back({err, 0}); }

    // Every callback recovers the FakeTransport from reference, which makeStream sets to this.
    static qErr get(uint8_t* byte, void* reference) {
        auto* self = static_cast<FakeTransport*>(reference);
        self->getCalls++;
        if (self->script.empty()) return self->whenEmpty;
        Step step = self->script.front();
        self->script.pop_front();
        // On any other code *byte is left unchanged.
        if (step.code == qErrNone) *byte = step.byte;
        return step.code;
    }
    static qErr put(uint8_t byte, void* reference) {
        auto* self = static_cast<FakeTransport*>(reference);
        self->putCalls++;
        self->written.push_back(byte);
        return qErrNone;
    }
    static qErr write(const uint8_t* bytes, size_t length, void* reference) {
        auto* self = static_cast<FakeTransport*>(reference);
        self->writeCalls.push_back(length);
        self->written.insert(self->written.end(), bytes, bytes + length);
        return qErrNone;
    }
    static qErr destroy(void* reference) {
        static_cast<FakeTransport*>(reference)->deleted = true;
        return qErrNone;
    }

    // Every operation but wait; a reading end only; a writing end with put only.
    static constexpr qStreamOps ops = {
        .get = get,
        .put = put,
        .write = write,
        .wait = nullptr,
        .close = destroy,
        .waitAlongsideReads = false,
    };
    static constexpr qStreamOps readerOps = {
        .get = get,
        .put = nullptr,
        .write = nullptr,
        .wait = nullptr,
        .close = destroy,
        .waitAlongsideReads = false,
    };
    static constexpr qStreamOps putterOps = {
        .get = nullptr,
        .put = put,
        .write = nullptr,
        .wait = nullptr,
        .close = destroy,
        .waitAlongsideReads = false,
    };

    // The default is ops; the tables are static constexpr members, so the address given to
    // qStream_Create stays valid for the life of the program.
    qStream* makeStream(const qStreamOps& table = ops) { return qStream_Create(&table, this); }
};
