// The link table: a singly linked list of entries (newest first), the next
// id and the mutex "qLink_Managed" that guards both.
#include "Kelmarion2/common/qLinkManager_internal.h"

#include <climits>
#include <new>

namespace {
// The list head, the id the next entry gets, and the mutex every table operation holds; ids start
// at 1, so 0 can mean failure or not found.
struct LinkTable {
    qLinkEntry* head = nullptr;
    int32_t nextId = 1;
    qMutex* mutex = nullptr;
};

// Every table function reaches the list through here, so the mutex exists before the first lock is
// taken.
LinkTable& sTable() {
    // Made by the first table operation; a function-local static is
    // initialised once even when two threads get here together.
    static LinkTable table = [] {
        LinkTable t;
        t.mutex = qMutex_Create("qLink_Managed");
        return t;
    }();
    return table;
}

// Holds the table mutex for one table operation.
class TableLock {
public:
    // Locking in the constructor and unlocking in the destructor releases the mutex on every
    // return path of the table functions, early returns included.
    TableLock() : mutex_(sTable().mutex) { qMutex_Lock(mutex_); }
    ~TableLock() { qMutex_Unlock(mutex_); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    qMutex* mutex_;
};

// Under the table mutex.
qLinkEntry* sFind(int32_t id) {
    // Linear scan from the newest entry; ids are never reused, so at most one entry matches.
    for (qLinkEntry* e = sTable().head; e != nullptr; e = e->next) {
        if (e->id == id) return e;
    }
    return nullptr;
}

// Under the table mutex.
qLinkEntry* sUnlink(int32_t id) {
    LinkTable& table = sTable();
    // Walks with a pointer to the link field that points at the current entry, so removing the
    // head and removing an inner entry are the same assignment.
    qLinkEntry** at = &table.head;
    while (*at != nullptr && (*at)->id != id) at = &(*at)->next;
    qLinkEntry* entry = *at;
    if (entry == nullptr) return nullptr;
    *at = entry->next;
    // Clears next so the caller, who now owns the entry, holds no pointer into the live list.
    entry->next = nullptr;
    size_t remaining = 0;
    // The count only feeds the debug lines and costs a second pass over the list.
    for (qLinkEntry* e = table.head; e != nullptr; e = e->next) ++remaining;
    qDebug_Printf(qDEBUG_LINK, "sExtractEntry() Links: head=%p, nextID=%d", static_cast<void*>(table.head),
                  table.nextId);
    qDebug_Printf(qDEBUG_LINK, "  sExtractEntry(%d) -  %d remaining\n", id, static_cast<int>(remaining));
    if (table.head == nullptr) qDebug_Printf(qDEBUG_LINK, "NO MORE LINKS");
    return entry;
}
}  // namespace

int32_t qLinkTable_CreateTrident(uint32_t identifier0, uint32_t identifier1, uint32_t identifier2, linkType type) {
    // Both allocations happen before the lock is taken, so a slow or failing allocation never
    // holds up other table users; on failure nothing has been added.
    qLinkEntry* entry = new (std::nothrow) qLinkEntry;
    if (entry == nullptr) return 0;
    entry->link = std::shared_ptr<qLinkRecord>(new (std::nothrow) qLinkRecord);
    if (!entry->link) {
        delete entry;
        return 0;
    }
    entry->identifier0 = identifier0;
    entry->identifier1 = identifier1;
    entry->identifier2 = identifier2;
    entry->type = type;
    TableLock lock;
    LinkTable& table = sTable();
    // Ids are never reused while the process runs; after 2^31 links the
    // counter would wrap, which is refused instead of handing out 0 or a
    // negative id.
    if (table.nextId <= 0) {
        delete entry;
        return 0;
    }
    entry->id = table.nextId++;
    // New entries go to the head, so lookups by identifier find the most recently created match
    // first.
    entry->next = table.head;
    table.head = entry;
    qDebug_Printf(qDEBUG_LINK, " sCreate2: ident0: %d, ident1: %d, ident2: %d, type: %d, new id: %d\n",
                  static_cast<int>(identifier0), static_cast<int>(identifier1), static_cast<int>(identifier2),
                  static_cast<int>(type), entry->id);
    return entry->id;
}

int32_t qLinkTable_Create(uint32_t identifier0, uint32_t identifier1, linkType type) {
    return qLinkTable_CreateTrident(identifier0, identifier1, 0, type);
}

int32_t qLinkTable_LookupByIdentifier(uint32_t identifier0, linkType type, bool* hasServer) {
    TableLock lock;
    for (qLinkEntry* e = sTable().head; e != nullptr; e = e->next) {
        // Only identifier0 and the type are compared; with several matches the newest one wins.
        if (e->identifier0 == identifier0 && e->type == type) {
            if (hasServer != nullptr) *hasServer = e->server != nullptr;
            return e->id;
        }
    }
    return 0;
}

int32_t qLinkTable_LookupByTrident(uint32_t identifier0, uint32_t identifier1, uint32_t identifier2) {
    TableLock lock;
    for (qLinkEntry* e = sTable().head; e != nullptr; e = e->next) {
        if (e->identifier0 == identifier0 && e->identifier1 == identifier1 && e->identifier2 == identifier2) {
            return e->id;
        }
    }
    return 0;
}

bool qLinkTable_LookupByID(int32_t id, qLinkEntry* copy) {
    TableLock lock;
    qLinkEntry* e = sFind(id);
    if (e == nullptr) return false;
    // The copy shares the record reference and copies the port name; next is cleared so the copy
    // gives no way into the list.
    if (copy != nullptr) {
        *copy = *e;
        copy->next = nullptr;
    }
    return true;
}

qLinkEntry* qLinkTable_Extract(int32_t id) {
    TableLock lock;
    return sUnlink(id);
}

int32_t qLinkTable_ChangeUseCount(int32_t id, int32_t delta) {
    TableLock lock;
    qLinkEntry* e = sFind(id);
    if (e == nullptr) return INT32_MIN;
    // The count is kept in 16 bits: the sum is cast to int16_t and the stored value is returned,
    // e.g. 0 + 1 gives 1.
    e->useCount = static_cast<int16_t>(e->useCount + delta);
    qDebug_Printf(qDEBUG_LINK, " sChangeUseCount(%d, %+d) ==> %d\n", id, delta, e->useCount);
    return e->useCount;
}

qLinkEntry* qLinkTable_ReleaseUse(int32_t id, int32_t* remaining) {
    TableLock lock;
    qLinkEntry* e = sFind(id);
    if (e == nullptr) {
        if (remaining != nullptr) *remaining = INT32_MIN;
        return nullptr;
    }
    // Decrement, test and unlink happen in one lock hold, so no thread can take a new use between
    // the count reaching 0 and the removal; e.g. a count of 2 gives remaining 1 and null, a count
    // of 1 gives remaining 0 and the extracted entry.
    e->useCount = static_cast<int16_t>(e->useCount - 1);
    qDebug_Printf(qDEBUG_LINK, " sChangeUseCount(%d, %+d) ==> %d\n", id, -1, e->useCount);
    if (remaining != nullptr) *remaining = e->useCount;
    if (e->useCount > 0) return nullptr;
    return sUnlink(id);
}

qLinkRef qLinkTable_GetLink(int32_t id) {
    TableLock lock;
    qLinkEntry* e = sFind(id);
    // Returns a shared reference, so the record stays alive for the caller even if the entry is
    // extracted and freed afterwards.
    return e != nullptr ? e->link : nullptr;
}

qErr qLinkTable_SetLinkedID(int32_t id, int32_t linkedId) {
    TableLock lock;
    qLinkEntry* e = sFind(id);
    if (e == nullptr) return qErrNotFound;
    e->linkedId = linkedId;
    return qErrNone;
}

qErr qLinkTable_SetServer(int32_t id, void* server) {
    TableLock lock;
    qLinkEntry* e = sFind(id);
    if (e == nullptr) return qErrNotFound;
    e->server = server;
    return qErrNone;
}

qErr qLinkTable_SetSerialDetails(int32_t id, const char* portName, int baudIndex) {
    if (portName == nullptr) return qErrParam;
    TableLock lock;
    qLinkEntry* e = sFind(id);
    if (e == nullptr) return qErrNotFound;
    // Assigning to std::string may throw std::bad_alloc; it is turned into qErrMemory so no
    // exception leaves the table.
    try {
        e->portName = portName;
    } catch (...) {
        return qErrMemory;
    }
    e->baudIndex = baudIndex;
    return qErrNone;
}

size_t qLinkTable_CountEntries(void) {
    TableLock lock;
    size_t n = 0;
    for (qLinkEntry* e = sTable().head; e != nullptr; e = e->next) ++n;
    return n;
}
