/*
 * Exercises the qPacket record and every call on it. The record holds a check value, a byte count,
 * an address, a data length and 28 data bytes. Packets are built either one wire byte at a time
 * with qPacket_AddByte, which takes the address, then the length, then the data, or whole with
 * qPacket_CreateWithData. qPacket_GetBytes turns a packet back into wire bytes, and the accessors
 * read command, option and index from the first data bytes. Every call is also fed null pointers
 * and a record whose check value is wrong. The error each call reports then differs: the accessors
 * give qErrPacket, the others qErrParam.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Kelmarion2/common/qPacket.h"

namespace {
// Owns a packet for the length of a test; Destroy must succeed on release.
struct PacketDeleter {
    // Destroy nulls the local copy p, not the unique_ptr's stored value; a failing Destroy fails
    // whichever test is running.
    void operator()(qPacket* p) const {
        if (p != nullptr) {
            EXPECT_EQ(qPacket_Destroy(&p), qErrNone);
        }
    }
};
using PacketPtr = std::unique_ptr<qPacket, PacketDeleter>;

PacketPtr makePacket(uint8_t address, std::vector<uint8_t> data) {
    // An empty vector may have no buffer, and null data is refused.
    static const uint8_t none = 0;
    return PacketPtr(qPacket_CreateWithData(address, data.size(), data.empty() ? &none : data.data()));
}

// A record that is not a packet: right shape, wrong check value.
qPacket notAPacket() {
    // 0xBEEE is one off the 0xBEEF that Create stores. The other fields describe a plausible full
    // packet: byteCount 5 is the address, the length and 3 data bytes. Only the check value can be
    // the reason a call refuses it.
    qPacket p{};
    p.magic = 0xBEEE;
    p.address = 2;
    p.dataSize = 3;
    p.byteCount = 5;
    return p;
}
}  // namespace

TEST(QPacket, LayoutAndNewPacket) {
    // Magic takes two bytes and each counter one, so the data starts at offset 5. The memcmp
    // checks below depend on this image.
    EXPECT_EQ(offsetof(qPacket, magic), 0u);
    EXPECT_EQ(offsetof(qPacket, byteCount), 2u);
    EXPECT_EQ(offsetof(qPacket, address), 3u);
    EXPECT_EQ(offsetof(qPacket, dataSize), 4u);
    EXPECT_EQ(offsetof(qPacket, data), 5u);
    EXPECT_EQ(sizeof(qPacket::data), 28u);

    PacketPtr p(qPacket_Create());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->magic, 0xBEEF);
    EXPECT_EQ(p->byteCount, 0);
    EXPECT_EQ(p->address, 0);
    EXPECT_EQ(p->dataSize, 0);
    for (uint8_t b : p->data) EXPECT_EQ(b, 0);
    // A new packet is valid but not complete: neither address nor length has arrived.
    EXPECT_TRUE(qVALIDPACKET(p.get()));
    EXPECT_FALSE(qPacket_IsComplete(p.get()));
}

// Byte-by-byte assembly: each case feeds bytes into a fresh packet and checks
// the result of every byte and the record afterwards.
struct AssemblyCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<qErr> results;
    bool complete;
    uint8_t address;
    uint8_t dataSize;
};

TEST(QPacket, AddByteAssemblesAndRejects) {
    // The first byte is the address (0 is refused), the second the data length (over 28 is refused
    // but still stored), then that many data bytes. A packet is complete when the count equals
    // length + 2: {6, 3, A1, A2, A3} gives 5 = 3 + 2.
    const AssemblyCase cases[] = {
        {"empty packet to address 4", {0x04, 0x00}, {qErrNone, qErrNone}, true, 4, 0},
        {"address byte 0", {0x00}, {qErrPacket}, false, 0, 0},
        {"three data bytes", {0x06, 3, 0xA1, 0xA2, 0xA3}, {qErrNone, qErrNone, qErrNone, qErrNone, qErrNone}, true, 6, 3},
        {"partial packet", {0x06, 3, 0xA1}, {qErrNone, qErrNone, qErrNone}, false, 6, 3},
        {"length 28 is accepted", {0x02, 28}, {qErrNone, qErrNone}, false, 2, 28},
        {"length 29 is refused and kept", {0x02, 29}, {qErrNone, qErrPacket}, false, 2, 29},
        {"data byte beyond the length", {0x02, 1, 0x10, 0x11}, {qErrNone, qErrNone, qErrNone, qErrPacket}, false, 2, 1},
    };
    for (const AssemblyCase& c : cases) {
        SCOPED_TRACE(c.name);
        PacketPtr p(qPacket_Create());
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(c.bytes.size(), c.results.size());
        for (size_t i = 0; i < c.bytes.size(); i++) {
            EXPECT_EQ(qPacket_AddByte(p.get(), c.bytes[i]), c.results[i]) << "byte " << i;
        }
        // In the last case the extra byte raises the count to 4, which no longer equals 1 + 2, so
        // a packet that was complete stops being so.
        EXPECT_EQ(qPacket_IsComplete(p.get()), c.complete);
        EXPECT_EQ(p->address, c.address);
        EXPECT_EQ(p->dataSize, c.dataSize);
        EXPECT_EQ(p->byteCount, c.bytes.size()) << "every byte is counted, refused ones too";
    }
}

TEST(QPacket, DataBytesLandInOrder) {
    PacketPtr p(qPacket_Create());
    for (uint8_t b : {0x08, 3, 0x49, 0xFF, 0x07}) ASSERT_EQ(qPacket_AddByte(p.get(), b), qErrNone);
    EXPECT_EQ(p->data[0], 0x49);
    EXPECT_EQ(p->data[1], 0xFF);
    EXPECT_EQ(p->data[2], 0x07);
    // Only dataSize slots are written; the rest stay zero.
    EXPECT_EQ(p->data[3], 0);
}

// A byte after the data length but within 30 is refused with qErrPacket, as in the cases above.
// From byte 31 onward the result is qErrOverrun instead.
TEST(QPacket, OverrunIsReportedForEveryByteAfterTheThirtieth) {
    PacketPtr p(qPacket_Create());
    ASSERT_EQ(qPacket_AddByte(p.get(), 0x02), qErrNone);
    ASSERT_EQ(qPacket_AddByte(p.get(), 28), qErrNone);
    // Two header bytes and 28 data bytes fill the record exactly: 30 bytes.
    for (int i = 0; i < 28; i++) ASSERT_EQ(qPacket_AddByte(p.get(), static_cast<uint8_t>(i + 1)), qErrNone);
    ASSERT_TRUE(qPacket_IsComplete(p.get()));
    EXPECT_EQ(qPacket_AddByte(p.get(), 0x55), qErrOverrun);
    // The count is now 31, not 2 + 28, so the packet is no longer complete.
    EXPECT_FALSE(qPacket_IsComplete(p.get()));

    // A caller that keeps feeding without a reset must neither wrap the count
    // back into range nor write into the record.
    for (int i = 0; i < 600; i++) ASSERT_EQ(qPacket_AddByte(p.get(), 0x55), qErrOverrun) << i;
    // 600 more bytes exceed what the one-byte count can hold, yet the stored data and address are
    // unchanged.
    for (int i = 0; i < 28; i++) EXPECT_EQ(p->data[i], i + 1);
    EXPECT_EQ(p->address, 2);
}

TEST(QPacket, ResetClearsEverythingAndAssemblyStartsOver) {
    PacketPtr p = makePacket(0x0A, {1, 2, 3, 4, 5});
    ASSERT_NE(p, nullptr);
    // The 5-byte packet is already complete, so this byte is refused. Reset must clear a record in
    // that state too.
    EXPECT_EQ(qPacket_AddByte(p.get(), 9), qErrPacket);
    ASSERT_EQ(qPacket_Reset(p.get()), qErrNone);
    EXPECT_EQ(p->magic, 0xBEEF);
    EXPECT_EQ(p->byteCount, 0);
    EXPECT_EQ(p->address, 0);
    EXPECT_EQ(p->dataSize, 0);
    for (uint8_t b : p->data) EXPECT_EQ(b, 0);
    // After a reset the first byte is taken as the address again.
    for (uint8_t b : {0x04, 0x00}) EXPECT_EQ(qPacket_AddByte(p.get(), b), qErrNone);
    EXPECT_TRUE(qPacket_IsComplete(p.get()));
}

TEST(QPacket, HandSetRecordCannotWriteOutsideItsData) {
    // Address and length set directly with nothing counted: the next byte is
    // a data byte with no slot before the data; it must be refused.
    PacketPtr p(qPacket_Create());
    p->address = 2;
    p->dataSize = 4;
    uint8_t before[sizeof(qPacket)];
    memcpy(before, p.get(), sizeof(qPacket));
    // The byte is counted but refused, and the data area must match the snapshot taken before the
    // call.
    EXPECT_EQ(qPacket_AddByte(p.get(), 0x77), qErrPacket);
    EXPECT_EQ(p->byteCount, 1);
    EXPECT_EQ(memcmp(p->data, before + offsetof(qPacket, data), sizeof(p->data)), 0);
}

TEST(QPacket, CreateWithData) {
    struct Case {
        const char* name;
        size_t length;
        bool nullData;
        bool created;
    };
    // SIZE_MAX + 2 wraps to 1 in size_t, and that length must still be refused. Null data is
    // refused even with length 0, which is why makePacket passes a dummy pointer.
    const Case cases[] = {
        {"length 0", 0, false, true},
        {"length 1", 1, false, true},
        {"length 28", 28, false, true},
        {"length 29", 29, false, false},
        {"huge length", static_cast<size_t>(-1), false, false},
        {"null data", 3, true, false},
        {"null data, length 0", 0, true, false},
    };
    uint8_t source[40];
    // Each source byte differs from its neighbours, so a shifted or partial copy fails the memcmp.
    for (size_t i = 0; i < sizeof(source); i++) source[i] = static_cast<uint8_t>(0xC0 + i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketPtr p(qPacket_CreateWithData(0x12, c.length, c.nullData ? nullptr : source));
        if (!c.created) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(qPacket_IsComplete(p.get()));
        EXPECT_EQ(p->byteCount, c.length + 2);

        // 32 bytes is the largest wire form: 2 header bytes and 28 data bytes.
        uint8_t wire[32];
        size_t written = 0;
        ASSERT_EQ(qPacket_GetBytes(p.get(), wire, sizeof(wire), &written), qErrNone);
        ASSERT_EQ(written, c.length + 2);
        EXPECT_EQ(wire[0], 0x12);
        EXPECT_EQ(wire[1], c.length);
        EXPECT_EQ(memcmp(wire + 2, source, c.length), 0);
        for (size_t i = c.length; i < 28; i++) EXPECT_EQ(p->data[i], 0) << "unused byte " << i;
    }
}

TEST(QPacket, GetBytesChecksBufferAndPacket) {
    PacketPtr p = makePacket(0x04, {1, 2, 3});
    ASSERT_NE(p, nullptr);

    uint8_t buffer[8];
    memset(buffer, 0xAA, sizeof(buffer));
    size_t written = 99;
    // The packet needs 5 bytes and only 4 are offered. The call must fail before writing anything,
    // leaving both the buffer and the count as they were.
    EXPECT_EQ(qPacket_GetBytes(p.get(), buffer, 4, &written), qErrOverrun);
    EXPECT_EQ(written, 99u);
    for (uint8_t b : buffer) EXPECT_EQ(b, 0xAA) << "nothing written on overrun";

    // A buffer of exactly the wire size is enough, and a null count pointer is allowed.
    EXPECT_EQ(qPacket_GetBytes(p.get(), buffer, 5, nullptr), qErrNone) << "exact size, no count wanted";
    const uint8_t expected[] = {0x04, 3, 1, 2, 3};
    EXPECT_EQ(memcmp(buffer, expected, sizeof(expected)), 0);

    // A null buffer, a null packet and a wrong check value are all qErrParam here.
    EXPECT_EQ(qPacket_GetBytes(p.get(), nullptr, 8, &written), qErrParam);
    EXPECT_EQ(qPacket_GetBytes(nullptr, buffer, 8, &written), qErrParam);
    qPacket fake = notAPacket();
    EXPECT_EQ(qPacket_GetBytes(&fake, buffer, 8, &written), qErrParam);
}

TEST(QPacket, GetBytesRefusesALengthTheRecordCannotHold) {
    // A refused length byte stays stored; taking such a record apart must not
    // read past the 28 data bytes.
    PacketPtr p(qPacket_Create());
    ASSERT_EQ(qPacket_AddByte(p.get(), 0x02), qErrNone);
    ASSERT_EQ(qPacket_AddByte(p.get(), 200), qErrPacket);
    uint8_t buffer[300];
    size_t written = 0;
    // The buffer is large enough, but the stored length of 200 is over 28, so the call is refused
    // and written stays 0.
    EXPECT_EQ(qPacket_GetBytes(p.get(), buffer, sizeof(buffer), &written), qErrPacket);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(qPacket_Copy(p.get()), nullptr);
}

TEST(QPacket, HeaderFieldAccessors) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        qErr cmdResult, optionResult, indexResult;
        uint8_t cmd, option, index;
    };
    // The command is data[0], the option data[1] & 0x3F and the index data[2] & 0x1F. Each needs
    // the data length to reach its byte. For example, 0x48 & 0x3F = 8, 0xC1 & 0x3F = 1 and 0x25 &
    // 0x1F = 5.
    const Case cases[] = {
        {"no data", {}, qErrPacket, qErrPacket, qErrPacket, 0, 0, 0},
        {"length 1", {0x37}, qErrNone, qErrPacket, qErrPacket, 0x37, 0, 0},
        {"length 2, option flags masked", {0x37, 0x48}, qErrNone, qErrNone, qErrPacket, 0x37, 8, 0},
        {"full header, index flags masked", {0x37, 0xC1, 0x25}, qErrNone, qErrNone, qErrNone, 0x37, 1, 5},
        {"all bits set", {0xFF, 0xFF, 0xFF, 0xFF}, qErrNone, qErrNone, qErrNone, 0xFF, 0x3F, 0x1F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketPtr p = makePacket(2, c.data);
        ASSERT_NE(p, nullptr);
        // Starting at 0 shows that a refused accessor leaves its output untouched.
        uint8_t cmd = 0, option = 0, index = 0;
        EXPECT_EQ(qPacket_GetCmd(p.get(), &cmd), c.cmdResult);
        EXPECT_EQ(qPacket_GetOption(p.get(), &option), c.optionResult);
        EXPECT_EQ(qPacket_GetIndex(p.get(), &index), c.indexResult);
        EXPECT_EQ(cmd, c.cmd);
        EXPECT_EQ(option, c.option);
        EXPECT_EQ(index, c.index);
    }

    PacketPtr p = makePacket(2, {1, 2, 3});
    EXPECT_EQ(qPacket_GetCmd(p.get(), nullptr), qErrParam);
    EXPECT_EQ(qPacket_GetOption(p.get(), nullptr), qErrParam);
    EXPECT_EQ(qPacket_GetIndex(p.get(), nullptr), qErrParam);
    uint8_t out = 0;
    qPacket fake = notAPacket();
    // A null or bad packet gives qErrPacket here, while a null output pointer gives qErrParam.
    EXPECT_EQ(qPacket_GetCmd(nullptr, &out), qErrPacket);
    EXPECT_EQ(qPacket_GetOption(&fake, &out), qErrPacket);
    EXPECT_EQ(qPacket_GetIndex(&fake, &out), qErrPacket);
}

TEST(QPacket, CopyIsIndependentAndComplete) {
    PacketPtr p = makePacket(0x0C, {5, 6, 7});
    PacketPtr copy(qPacket_Copy(p.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), p.get());
    // Only the fields up to the end of data are compared, so any padding after the record's fields
    // plays no part.
    EXPECT_EQ(memcmp(copy.get(), p.get(), offsetof(qPacket, data) + sizeof(p->data)), 0);
    // Changing the original must not reach the copy: they have separate storage.
    p->data[0] = 0x99;
    EXPECT_EQ(copy->data[0], 5);

    // A packet still being assembled copies to a complete one with what it has.
    PacketPtr partial(qPacket_Create());
    // Only one of the three promised data bytes arrives, yet the copy must report itself complete
    // and keep that byte.
    for (uint8_t b : {0x0C, 3, 0x11}) qPacket_AddByte(partial.get(), b);
    PacketPtr partialCopy(qPacket_Copy(partial.get()));
    ASSERT_NE(partialCopy, nullptr);
    EXPECT_TRUE(qPacket_IsComplete(partialCopy.get()));
    EXPECT_EQ(partialCopy->data[0], 0x11);

    qPacket fake = notAPacket();
    EXPECT_EQ(qPacket_Copy(&fake), nullptr);
    EXPECT_EQ(qPacket_Copy(nullptr), nullptr);
}

TEST(QPacket, InvalidPacketsAreRefused) {
    qPacket fake = notAPacket();
    EXPECT_FALSE(qVALIDPACKET(nullptr));
    EXPECT_FALSE(qVALIDPACKET(&fake));
    EXPECT_EQ(qPacket_AddByte(&fake, 1), qErrParam);
    EXPECT_EQ(qPacket_AddByte(nullptr, 1), qErrParam);
    EXPECT_EQ(qPacket_Reset(&fake), qErrParam);
    EXPECT_EQ(qPacket_Reset(nullptr), qErrParam);
    EXPECT_FALSE(qPacket_IsComplete(&fake));
    EXPECT_FALSE(qPacket_IsComplete(nullptr));
    // The byte count is still 5, so the refused calls wrote nothing into the record.
    EXPECT_EQ(fake.byteCount, 5) << "a refused record is left alone";
}

TEST(QPacket, DestroyClearsTheHandle) {
    qPacket* p = qPacket_Create();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qPacket_Destroy(&p), qErrNone);
    EXPECT_EQ(p, nullptr);
    // Destroy nulled the handle, so a second call is refused instead of freeing again.
    EXPECT_EQ(qPacket_Destroy(&p), qErrParam) << "already cleared";
    EXPECT_EQ(qPacket_Destroy(nullptr), qErrParam);

    // A record without the check value is not freed (it lives on the stack here).
    qPacket fake = notAPacket();
    qPacket* fakePtr = &fake;
    EXPECT_EQ(qPacket_Destroy(&fakePtr), qErrParam);
    // The refused Destroy also leaves the caller's handle pointing at the record.
    EXPECT_EQ(fakePtr, &fake);
}
