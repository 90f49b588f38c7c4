// Link stream subscriptions: a module that was asked to stream entity option
// values sends sample packets unasked. The link's packet filter, running on
// the engine's reader thread, takes every stream packet off the incoming
// path, keeps the last value of each stream and queues the registered
// callbacks for a worker thread; that thread sleeps on an atomic wait while
// it has no job, so an idle link costs nothing and a sample is handed over
// without a polling delay.
#include <cstring>
#include <system_error>

#include "Kelmarion2/common/Link.h"
#include "Kelmarion2/common/Link_Services_internal.h"
#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qUEI_internal.h"

namespace Dunvessa {
namespace Kelmarion {

namespace {

constexpr uint8_t kWildcard = 0xFF;
constexpr uint8_t kStreamEnable = 0x81;   // set request of the stream option
constexpr uint8_t kStreamDisable = 0x82;
constexpr uint8_t kStreamState = 0x41;    // get request of option 1
constexpr int kSubindexShift = 32;
constexpr int kModuleShift = 24;
constexpr int kCommandShift = 16;
constexpr int kOptionShift = 8;

// Sample lengths by layout (index = layout); 0 where there is no sample.
constexpr uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};
constexpr uint8_t kValueBytes[8] = {0, 1, 2, 4, 0, 1, 2, 4};

uint64_t sElementMask(int shift) { return static_cast<uint64_t>(kWildcard) << shift; }

// Wildcard masks tried for a sample, in order: bit 0 index, bit 1 option,
// bit 2 command, bit 3 subindex of the counter 1..15.
uint64_t sWildcardMask(unsigned combination) {
    uint64_t mask = 0;
    if (combination & 1) mask |= sElementMask(0);
    if (combination & 2) mask |= sElementMask(kOptionShift);
    if (combination & 4) mask |= sElementMask(kCommandShift);
    if (combination & 8) mask |= sElementMask(kSubindexShift);
    return mask;
}

bool sMatches(uint64_t key, const uint8_t pattern[5]) {
    for (int e = 0; e < 5; ++e) {
        const uint8_t want = pattern[e];
        if (want != kWildcard && Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)) != want) {
            return false;
        }
    }
    return true;
}

bool sHasWildcard(uint64_t key) {
    for (int e = 0; e < 5; ++e) {
        if (Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)) == kWildcard) return true;
    }
    return false;
}

// Removes every entry of the pattern (any subindex). Under streamLock.
void sRemoveMatching(LinkServices& s, uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    const uint8_t pattern[5] = {module, command, option, index, kWildcard};
    for (auto it = s.streams.begin(); it != s.streams.end();) {
        it = sMatches(it->first, pattern) ? s.streams.erase(it) : std::next(it);
    }
}

// Selects stream packets of one module and entity pattern left in the in
// FIFO once no filter consumes them, so that none is taken for the answer
// of a later get (a sample carries the bare option code, as a get answer does).
struct StalePattern {
    uint8_t module, command, option, index;
};

bool sStaleSample(const qPacket* packet, const void* reference) {
    const StalePattern* p = static_cast<const StalePattern*>(reference);
    if (!Link::isStreamPacket(packet) || packet->address != p->module) return false;
    const uint8_t* d = packet->data;
    return (p->command == kWildcard || d[0] == p->command) &&
           (p->option == kWildcard || (d[1] & kUeiOptionMask) == p->option) &&
           (p->index == kWildcard || (d[2] & kUeiIndexMask) == p->index);
}

void sAsyncWork(std::shared_ptr<StreamWorker> worker) {
    for (;;) {
        const uint32_t seen = worker->wake.load(std::memory_order_acquire);
        asyncPacket job;
        while (!worker->asyncStop.load(std::memory_order_acquire) && worker->asyncQueue.pop(job)) {
            if (job.callback) {
                try {
                    job.callback(job.packet.get(), job.userData);
                } catch (...) {
                    // A throwing callback must not end the process; the
                    // sample is simply done with.
                }
            }
            job = asyncPacket{};  // release the packet copy and the callable now
        }
        if (worker->asyncStop.load(std::memory_order_acquire)) return;
        // Sleeps until a job is queued or the worker is told to stop (both
        // bump `wake` after publishing); returns at once if that happened
        // since `seen` was read.
        worker->wake.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace

// ---------------------------------------------------------------- services

LinkServices::~LinkServices() {
    // The owning Link stops streams before this; a thread still held here
    // would be one retired from inside a callback, which ends on its own.
    if (workerThread.joinable()) workerThread.detach();
    closeLogger();
}

bool LinkServices::queueAsyncCallback(const StreamEntry& entry, const qPacket* packet) {
    if (!entry.callback || !worker) return false;
    asyncPacket job;
    job.packet.reset(qPacket_Copy(packet));
    if (!job.packet) return false;
    job.callback = entry.callback;
    job.userData = entry.userData;
    if (!worker->asyncQueue.push(std::move(job))) {
        worker->dropped.fetch_add(1, std::memory_order_relaxed);
        return false;  // the job's packet copy is released with it
    }
    return true;
}

qErr LinkServices::installStreamFilter(int32_t linkRef, bool on, std::thread* retired) {
    if (on) {
        if (linkRef == 0) return qErrConnection;
        qErr err = qLink_InstallUserPacketFilter(linkRef, Link::linkStreamFilter, this);
        if (err != qErrNone) return err == qErrParam ? qErrConnection : err;
        filterLink = linkRef;
        {
            std::lock_guard<std::mutex> hold(streamLock);
            if (worker) return qErrNone;
        }
        auto state = std::make_shared<StreamWorker>();
        try {
            workerThread = std::thread(sAsyncWork, state);
        } catch (const std::system_error&) {
            return qErrResource;
        }
        std::lock_guard<std::mutex> hold(streamLock);
        worker = std::move(state);
        return qErrNone;
    }
    const int32_t target = filterLink != 0 ? filterLink : linkRef;
    qErr err = target != 0 ? qErrNone : qErrConnection;
    if (target != 0) qLink_InstallUserPacketFilter(target, nullptr, nullptr);
    filterLink = 0;
    {
        std::lock_guard<std::mutex> hold(streamLock);
        streams.clear();
        if (worker) {
            worker->asyncStop.store(true, std::memory_order_release);
            worker->wake.fetch_add(1, std::memory_order_release);
            worker->wake.notify_all();
            worker.reset();
        }
    }
    if (workerThread.joinable()) *retired = std::move(workerThread);
    return err;
}

void LinkServices::finishRetired(std::thread& retired) {
    if (!retired.joinable()) return;
    // From inside one of its own callbacks the worker cannot wait for
    // itself; it ends once that callback returns.
    if (retired.get_id() == std::this_thread::get_id()) {
        retired.detach();
    } else {
        retired.join();
    }
}

void LinkServices::stopStreams(int32_t linkRef) {
    std::thread retired;
    {
        std::lock_guard<std::mutex> hold(registerLock);
        bool active = filterLink != 0 || workerThread.joinable();
        if (!active) {
            std::lock_guard<std::mutex> table(streamLock);
            active = !streams.empty();
        }
        if (active) installStreamFilter(linkRef, false, &retired);
    }
    finishRetired(retired);
}

// ---------------------------------------------------------------- keys

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
    return (static_cast<uint64_t>(subindex) << kSubindexShift) | (static_cast<uint64_t>(module) << kModuleShift) |
           (static_cast<uint64_t>(command) << kCommandShift) | (static_cast<uint64_t>(option) << kOptionShift) |
           static_cast<uint64_t>(index);
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    switch (element) {
        case STREAM_KEY_MODULE:
            return static_cast<uint8_t>(key >> kModuleShift);
        case STREAM_KEY_COMMAND:
            return static_cast<uint8_t>(key >> kCommandShift);
        case STREAM_KEY_OPTION:
            return static_cast<uint8_t>(key >> kOptionShift);
        case STREAM_KEY_INDEX:
            return static_cast<uint8_t>(key);
        case STREAM_KEY_SUBINDEX:
            return static_cast<uint8_t>(key >> kSubindexShift);
        default:
            return 0;
    }
}

// ---------------------------------------------------------------- packets

Link::STREAM_PACKET Link::getStreamPacketType(const qPacket* packet) {
    if (!qUEI_isStreamPacket(packet)) return STREAM_PACKET_NONE;
    const uint8_t trailer = packet->data[packet->dataSize - 1];
    if (trailer != 0) return STREAM_PACKET_BYTES;
    const uint8_t layout = packet->data[3];
    if (layout >= STREAM_PACKET_U8 && layout <= STREAM_PACKET_U32_SUBINDEX) return static_cast<STREAM_PACKET>(layout);
    return STREAM_PACKET_NONE;
}

bool Link::isStreamPacket(const qPacket* packet) { return getStreamPacketType(packet) != STREAM_PACKET_NONE; }

bool Link::isSubindexType(STREAM_PACKET type) {
    return type >= STREAM_PACKET_U8_SUBINDEX && type <= STREAM_PACKET_U32_SUBINDEX;
}

bool Link::isSubindexType(const qPacket* packet) { return isSubindexType(getStreamPacketType(packet)); }

bool Link::isStreamSample(const qPacket* packet) {
    const STREAM_PACKET type = getStreamPacketType(packet);
    if (type == STREAM_PACKET_NONE || type == STREAM_PACKET_BYTES) return false;
    return packet->dataSize == kSampleLength[type] && packet->data[packet->dataSize - 1] == 0;
}

qErr Link::getStreamSample(const qPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
    const STREAM_PACKET type = getStreamPacketType(packet);
    if (type == STREAM_PACKET_NONE) return qErrPacket;
    if (type == STREAM_PACKET_BYTES) return qErrSize;
    if (!isStreamSample(packet)) return qErrPacket;
    const uint8_t* d = packet->data;
    size_t at = 4;
    uint8_t sub = 0;
    if (isSubindexType(type)) sub = d[at++];
    const uint64_t high = qUEI_RetrieveInt(&d[at]);
    const uint64_t low = qUEI_RetrieveInt(&d[at + 4]);
    at += 8;
    uint32_t v = 0;
    switch (kValueBytes[type]) {
        case 1:
            v = d[at];
            break;
        case 2:
            v = qUEI_RetrieveShort(&d[at]);
            break;
        default:
            v = qUEI_RetrieveInt(&d[at]);
            break;
    }
    if (timestamp != nullptr) *timestamp = (high << 32) | low;
    if (value != nullptr) *value = v;
    if (subindex != nullptr) *subindex = sub;
    return qErrNone;
}

qErr Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high != nullptr) *high = static_cast<uint32_t>(timestamp >> 32);
    if (low != nullptr) *low = static_cast<uint32_t>(timestamp);
    return qErrNone;
}

// The work of the stream filter for one stream packet (may throw on lack of
// memory; the filter catches that).
static void sTakeStreamPacket(LinkServices& s, const qPacket* packet, Link::STREAM_PACKET type) {
    uint32_t value = 0;
    uint8_t subindex = 0;
    const bool decoded = Link::getStreamSample(packet, nullptr, &value, &subindex) == qErrNone;
    if (!decoded && Link::isSubindexType(type)) subindex = packet->data[4];
    const uint64_t exact = Link::createStreamKey(packet->address, packet->data[0], packet->data[1] & kUeiOptionMask,
                                           packet->data[2] & kUeiIndexMask, subindex);
    bool queued = false;
    std::lock_guard<std::mutex> hold(s.streamLock);
    auto found = s.streams.find(exact);
    const bool exactExisted = found != s.streams.end();
    if (exactExisted) {
        queued |= s.queueAsyncCallback(found->second, packet);
        if (decoded) {
            found->second.lastValue = value;
            found->second.fresh = true;
        }
    }
    // Elements of the sample that already hold 0xFF would make some
    // wildcard keys equal: each entry is offered the sample only once.
    uint64_t tried[16];
    size_t triedCount = 0;
    tried[triedCount++] = exact;
    bool wildcardMatched = false;
    for (unsigned combination = 1; combination < 16; ++combination) {
        const uint64_t key = exact | sWildcardMask(combination);
        bool seen = false;
        for (size_t i = 0; i < triedCount; ++i) seen |= tried[i] == key;
        if (seen) continue;
        tried[triedCount++] = key;
        auto entry = s.streams.find(key);
        if (entry == s.streams.end()) continue;
        wildcardMatched = true;
        queued |= s.queueAsyncCallback(entry->second, packet);
    }
    if (!exactExisted && wildcardMatched && decoded) {
        StreamEntry learned;
        learned.key = exact;
        learned.lastValue = value;
        learned.fresh = true;
        s.streams.emplace(exact, std::move(learned));
    }
    if (queued && s.worker) {
        s.worker->wake.fetch_add(1, std::memory_order_release);
        s.worker->wake.notify_one();
    }
}

bool Link::linkStreamFilter(const qPacket* packet, void* impl) {
    const STREAM_PACKET type = getStreamPacketType(packet);
    if (type == STREAM_PACKET_NONE || impl == nullptr) return false;
    try {
        sTakeStreamPacket(*static_cast<LinkServices*>(impl), packet, type);
    } catch (...) {
        // Out of memory on the engine's reader thread: this sample is lost,
        // the link goes on.
    }
    return true;
}

// ---------------------------------------------------------------- subscriptions

qErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  std::function<uint8_t(const qPacket*, void*)> callback, void* userData) {
    if ((module & 1) != 0) return qErrParam;
    LinkServices& s = services();
    const int32_t linkRef = engineLink();
    const uint64_t key = createStreamKey(module, command, option, index, kWildcard);
    std::thread retired;
    qErr err = qErrNone;
    {
        std::lock_guard<std::mutex> registering(s.registerLock);
        bool empty;
        {
            std::lock_guard<std::mutex> hold(s.streamLock);
            if (enable) {
                StreamEntry& entry = s.streams[key];
                entry.key = key;
                entry.callback = std::move(callback);
                entry.userData = userData;
            } else {
                sRemoveMatching(s, module, command, option, index);
            }
            empty = s.streams.empty();
        }
        err = s.installStreamFilter(linkRef, !empty, &retired);
        if (err == qErrNone) {
            uei request;
            request.module = module;
            request.command = kCommandStream;
            request.option = enable ? kStreamEnable : kStreamDisable;
            request.index = kUeiIndexRequest;
            request.type = ueiTypeInt;
            request.value.intValue = static_cast<uint32_t>(key);
            err = sendUEI(request);
            if (err == qErrNone) {
                uei answer;
                answer.module = module;
                answer.command = kCommandStream;
                answer.option = static_cast<uint8_t>(request.option | kUeiOptionSetReply);
                answer.index = 0;
                err = receiveUEI(module, kCommandStream, answer.option, 0, &answer);
                if (err == qErrNone && (answer.index & kUeiIndexError) != 0) err = answer.value.byteValue;
            }
        }
        if (err != qErrNone) {
            {
                std::lock_guard<std::mutex> hold(s.streamLock);
                sRemoveMatching(s, module, command, option, index);
                empty = s.streams.empty();
            }
            if (empty && !retired.joinable()) s.installStreamFilter(linkRef, false, &retired);
        }
        if (!enable && s.filterLink == 0 && linkRef != 0) {
            // The module has answered, so every sample it sent before is in
            // the in FIFO now; none of them may pass for a get answer later.
            StalePattern stale{module, command, option, index};
            qLink_DrainPackets(linkRef, sStaleSample, &stale);
        }
    }
    LinkServices::finishRetired(retired);
    return err;
}

qErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
    return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

qErr Link::isLinkStreaming(uint8_t module, uint8_t* streaming) {
    if (streaming == nullptr) return qErrParam;
    uei request;
    request.module = module;
    request.command = kCommandStream;
    request.option = kStreamState;
    request.index = kUeiIndexRequest;
    qErr err = sendUEI(request);
    if (err != qErrNone) return err;
    uei answer;
    answer.module = module;
    answer.command = kCommandStream;
    answer.option = kStreamState & kUeiOptionMask;
    answer.index = 0;
    err = receiveUEI(module, kCommandStream, answer.option, 0, &answer);
    if (err != qErrNone) return err;
    if ((answer.index & kUeiIndexError) != 0) return answer.value.byteValue;
    *streaming = answer.value.byteValue;
    return qErrNone;
}

qErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
    if (value == nullptr) return qErrParam;
    LinkServices& s = services();
    std::lock_guard<std::mutex> hold(s.streamLock);
    auto found = s.streams.find(createStreamKey(module, command, option, index, subindex));
    if (found == s.streams.end()) return qErrNotFound;
    *value = found->second.lastValue;
    if (!found->second.fresh) return qErrStreamStale;
    found->second.fresh = false;
    return qErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock) {
    LinkServices& s = services();
    const uint8_t pattern[5] = {module, command, option, index, subindex};
    std::vector<uint64_t> keys;
    std::unique_lock<std::mutex> hold(s.streamLock, std::defer_lock);
    if (lock) hold.lock();
    for (const auto& item : s.streams) {
        if (sMatches(item.first, pattern)) keys.push_back(item.first);
    }
    return keys;
}

qErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
    if (!isConnected()) return qErrConnection;
    if (entries == nullptr || count == nullptr || capacity == 0) return qErrParam;
    *count = 0;
    LinkServices& s = services();
    std::lock_guard<std::mutex> hold(s.streamLock);
    for (uint64_t key : filterActiveStreamKeys(module, command, option, index, subindex, false)) {
        if (sHasWildcard(key)) continue;
        if (*count == capacity) return qErrSize;
        entries[*count].key = key;
        entries[*count].value = s.streams[key].lastValue;
        ++*count;
    }
    return qErrNone;
}

}  // namespace Kelmarion
}  // namespace Dunvessa
