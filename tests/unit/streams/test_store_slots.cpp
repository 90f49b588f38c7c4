// Store slots, factory-data blocks, the entity store and the packet log of a
// Link against a simulated module that has slots and factory blocks, with
// the module misbehaving where the host must not trust it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Kelmarion2/common/Link.h"
#include "Kelmarion2/common/SystemClass.h"
#include "tests/unit/streams/sim_module.h"

using Dunvessa::Kelmarion::Link;
using Dunvessa::Kelmarion::SystemClass;
using enginetest::Json;
using streamtest::Connected;
using streamtest::kSerial;

namespace {

// 52 bytes: two full factory packets and then an empty one.
const std::string kBlock1 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP";

const std::string kServices =
    "\"slots\": {\"0\": [64, {\"capacity\": 128, \"data\": \"hello slot\"},"
    " {\"capacity\": 100, \"data\": \"0123456789\", \"report_size\": 30},"
    " {\"capacity\": 100, \"data\": \"abcdefghijklmnopqrstuvwxyz0123456789\", \"report_size\": 5}]},"
    " \"factory\": {\"0\": \"factory zero\", \"1\": \"" + kBlock1 + "\"}, \"factory_max\": 100";

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

std::string hexOf(const std::vector<uint8_t>& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(dev.open(kServices, &why)) << why;
        a = dev.address();
    }
    Link& link() { return dev.link(); }
    Json stats() { return dev.sim.stats(kSerial); }
    std::string slotHex(int slot) { return stats().at("slots.0").items.at(slot).at("hex").text; }
    bool fault(const std::string& rule) { return dev.sim.control("fault 40F5849A " + rule).at("ok").boolean; }

    Connected dev;
    uint8_t a = 0;
};

TEST_F(ServicesTest, SlotRoundTripInChunks) {
    size_t value = 0;
    EXPECT_EQ(link().storeSlotCapacity(a, 0, 0, &value), qErrNone);
    EXPECT_EQ(value, 64u);
    EXPECT_EQ(link().storeSlotSize(a, 0, 1, &value), qErrNone);
    EXPECT_EQ(value, 10u);

    const std::vector<uint8_t> data = pattern(60);  // 25 + 25 + 10
    ASSERT_EQ(link().loadStoreSlot(a, 0, 0, data.data(), data.size()), qErrNone);
    EXPECT_EQ(slotHex(0), hexOf(data));
    EXPECT_EQ(link().storeSlotSize(a, 0, 0, &value), qErrNone);
    EXPECT_EQ(value, 60u);

    std::vector<uint8_t> back(64, 0xEE);
    size_t got = 0;
    ASSERT_EQ(link().unloadStoreSlot(a, 0, 0, back.data(), back.size(), &got), qErrNone);
    ASSERT_EQ(got, 60u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[60], 0xEE);

    // A buffer smaller than the slot is filled and the rest reported.
    std::vector<uint8_t> small(20, 0);
    EXPECT_EQ(link().unloadStoreSlot(a, 0, 0, small.data(), small.size(), &got), qErrOverrun);
    EXPECT_EQ(got, 20u);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), data.begin()));
}

TEST_F(ServicesTest, SlotRefusalsAndModulesThatMisreport) {
    std::vector<uint8_t> buffer(64, 0);
    size_t got = 99;
    size_t value = 0;
    const std::vector<uint8_t> data = pattern(30);

    EXPECT_EQ(link().storeSlotCapacity(a, 0, 9, &value), qErrNotFound);  // the module's code
    EXPECT_EQ(link().loadStoreSlot(a, 0, 9, data.data(), data.size()), qErrMedia);
    EXPECT_EQ(link().unloadStoreSlot(a, 0, 9, buffer.data(), buffer.size(), &got), qErrNotFound);
    EXPECT_EQ(link().storeSlotCapacity(a, 0, 0, nullptr), qErrParam);
    EXPECT_EQ(link().loadStoreSlot(a, 0, 0, nullptr, 4), qErrParam);
    EXPECT_EQ(link().unloadStoreSlot(a, 0, 0, nullptr, 4, &got), qErrParam);

    // More than the capacity: refused by the module, the slot keeps its content.
    const std::vector<uint8_t> big = pattern(65);
    EXPECT_EQ(link().loadStoreSlot(a, 0, 0, big.data(), big.size()), qErrSize);
    EXPECT_EQ(slotHex(0), "");

    // Size said 30, the slot runs dry after 10: its empty answer is no
    // answer, so the read ends with a time-out instead of going on for ever.
    EXPECT_EQ(link().unloadStoreSlot(a, 0, 2, buffer.data(), buffer.size(), &got), qErrTimeout);
    EXPECT_EQ(got, 10u);
    // Size said 5, the first answer carries 25: only 5 are taken.
    EXPECT_EQ(link().unloadStoreSlot(a, 0, 3, buffer.data(), buffer.size(), &got), qErrNone);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "abcde");

    // One byte too many in the capacity answer.
    ASSERT_TRUE(fault("{\"action\": \"pad\", \"request\": \"slot\", \"option\": 1, \"count\": 1}"));
    EXPECT_EQ(link().storeSlotCapacity(a, 0, 0, &value), qErrUnknown);
    // A write answer whose checksum is wrong ends the load; the slot is closed.
    ASSERT_TRUE(fault("{\"action\": \"corrupt\", \"request\": \"slot\", \"option\": 7, \"count\": 1}"));
    EXPECT_EQ(link().loadStoreSlot(a, 0, 1, data.data(), data.size()), qErrIO);
    // No word from the module on closing: not reported as success.
    ASSERT_TRUE(fault("{\"action\": \"drop\", \"request\": \"slot\", \"option\": 8, \"count\": 1}"));
    EXPECT_EQ(link().loadStoreSlot(a, 0, 1, data.data(), data.size()), qErrTimeout);
    // No answer to a write.
    ASSERT_TRUE(fault("{\"action\": \"drop\", \"request\": \"slot\", \"option\": 7, \"count\": 1}"));
    EXPECT_EQ(link().loadStoreSlot(a, 0, 1, data.data(), data.size()), qErrTimeout);
    // Every slot was closed again: the module still hands out handles.
    EXPECT_EQ(link().loadStoreSlot(a, 0, 1, data.data(), data.size()), qErrNone);
    EXPECT_EQ(slotHex(1), hexOf(data));

    Link unconnected("none");
    EXPECT_EQ(unconnected.storeSlotSize(a, 0, 0, &value), qErrConnection);
    EXPECT_EQ(unconnected.getFactoryData(a, 0, buffer.data(), buffer.size(), &got), qErrConnection);
}

TEST_F(ServicesTest, FactoryBlocksReadAndWritten) {
    std::vector<uint8_t> buffer(100, 0);
    size_t got = 0;
    ASSERT_EQ(link().getFactoryData(a, 0, buffer.data(), buffer.size(), &got), qErrNone);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(got)), "factory zero");

    // 52 bytes: two full answers, then an empty one; a buffer of exactly
    // that size is enough, one byte less is not.
    std::vector<uint8_t> exact(kBlock1.size(), 0);
    ASSERT_EQ(link().getFactoryData(a, 1, exact.data(), exact.size(), &got), qErrNone);
    EXPECT_EQ(got, kBlock1.size());
    EXPECT_EQ(std::string(exact.begin(), exact.end()), kBlock1);
    EXPECT_EQ(link().getFactoryData(a, 1, exact.data(), exact.size() - 1, &got), qErrOverrun);
    EXPECT_EQ(link().getFactoryData(a, 5, buffer.data(), buffer.size(), &got), qErrNotFound);

    const std::vector<uint8_t> data = pattern(60);
    ASSERT_EQ(link().setFactoryData(a, 2, data.data(), data.size()), qErrNone);
    EXPECT_EQ(stats().at("factory.blocks.2").text, hexOf(data));
    ASSERT_EQ(link().getFactoryData(a, 0x72, buffer.data(), buffer.size(), &got), qErrNone);  // low 4 bits: 2
    EXPECT_EQ(got, 60u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));

    const uint8_t none = 0;
    EXPECT_EQ(link().setFactoryData(a, 3, &none, 0), qErrNone);
    EXPECT_EQ(stats().at("factory.blocks.3").text, "");

    const std::vector<uint8_t> big = pattern(101);
    EXPECT_EQ(link().setFactoryData(a, 2, big.data(), big.size()), qErrSize);  // the module's limit
    const std::vector<uint8_t> huge(70000, 1);
    EXPECT_EQ(link().setFactoryData(a, 2, huge.data(), huge.size()), qErrParam);
    EXPECT_EQ(link().setFactoryData(a, 2, nullptr, 3), qErrParam);
    EXPECT_EQ(link().getFactoryData(a, 2, nullptr, 3, &got), qErrParam);
    // A write answer of the wrong length.
    ASSERT_TRUE(fault("{\"action\": \"pad\", \"request\": \"factory\", \"count\": 1}"));
    EXPECT_EQ(link().setFactoryData(a, 2, data.data(), 10), qErrSize);
    // No answer.
    ASSERT_TRUE(fault("{\"action\": \"drop\", \"request\": \"factory\", \"count\": 1}"));
    EXPECT_EQ(link().getFactoryData(a, 0, buffer.data(), buffer.size(), &got), qErrTimeout);
    EXPECT_EQ(stats().at("factory.blocks.2").text, hexOf(data));
}

TEST_F(ServicesTest, EntityStoreOperationsReachTheModule) {
    SystemClass system;
    system.init(dev.module.get(), 0);
    EXPECT_EQ(system.saveEntityToStore(), qErrNone);
    EXPECT_EQ(system.resetEntityToFactoryDefaults(), qErrNone);
    EXPECT_EQ(system.loadEntityFromStore(), qErrNone);
    const Json all = stats();
    const Json& ops = all.at("entity_store.operations");
    ASSERT_EQ(ops.items.size(), 3u);
    EXPECT_EQ(ops.items[0].text, "save");
    EXPECT_EQ(ops.items[2].text, "load");
}

TEST_F(ServicesTest, PacketLogWritesTrafficLinesAfterWhatTheFileHeld) {
    char folder[] = "/tmp/kel_packetlog_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/traffic.log";
    { std::ofstream(path) << "old\n"; }

    Link unconnected("none");
    EXPECT_EQ(unconnected.enablePacketLog(path.c_str()), qErrConfiguration);
    EXPECT_EQ(unconnected.disablePacketLog(), qErrConfiguration);
    EXPECT_EQ(link().enablePacketLog((std::string(folder) + "/missing/x.log").c_str()), qErrResource);

    // One exchange before the log starts: the link's start-up sync requests
    // are queued ahead of this request and written in order, so once its
    // answer is here none of them can still be sent while the log is on.
    SystemClass system;
    system.init(dev.module.get(), 0);
    uint8_t model = 0;
    ASSERT_EQ(system.getModel(&model), qErrNone);

    ASSERT_EQ(link().enablePacketLog(path.c_str()), qErrNone);
    ASSERT_EQ(system.getModel(&model), qErrNone);
    ASSERT_EQ(link().disablePacketLog(), qErrNone);

    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    // What the file held stays; the log starts with its marker and holds
    // the exchange once disabling has returned. (The engine records a sent
    // packet after writing it, so its answer may come first.)
    const std::string start = std::string("6 < START") + '\0' + "\r\n";
    const std::string request = "5 > 0x2 0x3 0x3 0x48 0x20 \r\n";
    const std::string answer = "6 < 0x2 0x4 0x3 0x8 0x0 0xD \r\n";
    ASSERT_EQ(text.rfind("old\n", 0), 0u) << text;
    const size_t marker = text.find(start);
    ASSERT_NE(marker, std::string::npos) << text;
    const std::string after = text.substr(marker + start.size());
    EXPECT_TRUE(after == request + answer || after == answer + request) << text;
    unlink(path.c_str());
    rmdir(folder);
}

}  // namespace
