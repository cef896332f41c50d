// The driver as its own client sees it: \\.\ZERVDRV opened and asked directly, the count's sources
// varied through the registry.
#include <gtest/gtest.h>

#include "driver_control.h"

namespace {

std::vector<uint8_t> ExpectedAnswer(uint8_t count, size_t bufferSize) {
    std::vector<uint8_t> bytes(bufferSize, 0xCC);
    for (size_t i = 0; i < kPortInfoSize && i < bufferSize; ++i) bytes[i] = 0;
    if (bufferSize > 24) bytes[24] = count;
    return bytes;
}

class DriverClientTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(DriverRunning()) << "the zerv_driver fixture starts the driver";
        ASSERT_TRUE(client.Open()) << "open failed, error " << client.OpenError();
    }
    // The number of entries in the parallel port map right now, counted the way the driver should.
    static int MapEntries() {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParallelMapKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
        DWORD values = 0;
        LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                                   nullptr, nullptr, nullptr);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? static_cast<int>(values) : 0;
    }

    DriverClient client;
    ScopedValue portCount{kServiceKey, "PortCount"};
};

TEST_F(DriverClientTest, PortCountValueIsTheAnswerByte24AndTheRestIsZero) {
    struct Case {
        DWORD portCount;
        uint8_t reported;
    };
    // Above 255 the byte saturates instead of wrapping to a small, plausible count.
    const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {200, 200}, {255, 255}, {256, 255}, {0xFFFFFFFF, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portCount);
        ASSERT_TRUE(portCount.SetDword(c.portCount));
        DriverClient::Answer answer = client.Send(kPortInfoCode, kPortInfoSize);
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.returned, kPortInfoSize);
        EXPECT_EQ(answer.buffer, ExpectedAnswer(c.reported, kPortInfoSize));
    }
}

TEST_F(DriverClientTest, ShortOutputBufferIsRefusedAndLeftUntouched) {
    ASSERT_TRUE(portCount.SetDword(2));
    for (size_t size : {0u, 1u, 24u, 25u, 35u}) {
        SCOPED_TRACE(size);
        DriverClient::Answer answer = client.Send(kPortInfoCode, size);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(answer.buffer, std::vector<uint8_t>(size, 0xCC));
    }
    for (size_t size : {36u, 37u, 64u}) {
        SCOPED_TRACE(size);
        DriverClient::Answer answer = client.Send(kPortInfoCode, size);
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.returned, kPortInfoSize);
        EXPECT_EQ(answer.buffer, ExpectedAnswer(2, size));
    }
}

TEST_F(DriverClientTest, OtherControlCodesAreInvalidRequests) {
    // Neighbouring functions, the same function with another method, access or device type.
    const DWORD codes[] = {0x80002014, 0x80002020, 0x80002019, 0x8000201B, 0x8000A018, 0x00222018, 0x00002018};
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        DriverClient::Answer answer = client.Send(code, kPortInfoSize);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
        EXPECT_EQ(answer.buffer, std::vector<uint8_t>(kPortInfoSize, 0xCC));
    }
}

TEST_F(DriverClientTest, WithoutAWellFormedPortCountTheMapEntriesAreCounted) {
    ScopedValue first{kParallelMapKey, "\\Device\\ZervTestParallel0", true};
    ScopedValue second{kParallelMapKey, "\\Device\\ZervTestParallel1", true};
    ASSERT_TRUE(portCount.Remove());
    const int before = MapEntries();
    EXPECT_EQ(client.ParallelCount(), before);
    ASSERT_TRUE(first.Set(REG_SZ, "\\DosDevices\\LPT7", 17));
    ASSERT_TRUE(second.Set(REG_SZ, "\\DosDevices\\LPT8", 17));
    ASSERT_EQ(MapEntries(), before + 2);
    EXPECT_EQ(client.ParallelCount(), before + 2);

    // A PortCount of another type or size than a DWORD does not count.
    const uint8_t seven[8] = {7, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        DWORD type;
        const void* data;
        DWORD size;
    };
    const Case malformed[] = {{REG_SZ, "7", 2}, {REG_BINARY, seven, 4}, {REG_DWORD, seven, 2},
                              {REG_DWORD, seven, 8}, {REG_DWORD, seven, 0}, {REG_QWORD, seven, 8}};
    for (const Case& c : malformed) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " size " << c.size);
        ASSERT_TRUE(portCount.Set(c.type, c.data, c.size));
        EXPECT_EQ(client.ParallelCount(), before + 2);
    }
    ASSERT_TRUE(portCount.SetDword(7));
    EXPECT_EQ(client.ParallelCount(), 7);
}

TEST_F(DriverClientTest, CountIsReadAgainAtEveryRequest) {
    const int sequence[] = {4, 1, 9, 0, 4};
    for (int count : sequence) {
        ASSERT_TRUE(portCount.SetDword(static_cast<DWORD>(count)));
        EXPECT_EQ(client.ParallelCount(), count);
    }
}

TEST_F(DriverClientTest, OnlyAnsweredPortRequestsAreCounted) {
    const int64_t before = client.QueriesAnswered();
    ASSERT_GE(before, 0);
    EXPECT_EQ(client.QueriesAnswered(), before);  // asking the counter is not a port request
    client.Send(kPortInfoCode, 35);                // refused
    client.Send(0x80002014, kPortInfoSize);        // refused
    EXPECT_EQ(client.QueriesAnswered(), before);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_GE(client.ParallelCount(), 0);
        EXPECT_EQ(client.QueriesAnswered(), before + i);
    }
    DriverClient other;  // every open handle reaches the same driver and counter
    ASSERT_TRUE(other.Open());
    ASSERT_GE(other.ParallelCount(), 0);
    EXPECT_EQ(client.QueriesAnswered(), before + 4);
    EXPECT_EQ(client.Send(kCountersCode, 11).error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(DriverClientTest, OpensAndClosesAreCounted) {
    const DriverClient::Counters before = client.Count();
    ASSERT_GE(before.creates, 1);  // this fixture's own open
    {
        DriverClient other;
        ASSERT_TRUE(other.Open());
        EXPECT_EQ(client.Count().creates, before.creates + 1);
        EXPECT_EQ(client.Count().closes, before.closes);
    }
    const DriverClient::Counters after = client.Count();
    EXPECT_EQ(after.creates, before.creates + 1);
    EXPECT_EQ(after.closes, before.closes + 1);
    EXPECT_EQ(after.answered, before.answered);
}

// Stopping unloads the driver and its name; starting it again must find the name free.
TEST(DriverServiceTest, StopRemovesTheDeviceAndStartBringsItBack) {
    ASSERT_TRUE(DriverRunning());
    {
        DriverClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_GE(client.ParallelCount(), 0);
    }
    ASSERT_TRUE(StopDriver());
    {
        DriverClient client;
        EXPECT_FALSE(client.Open());
    }
    ASSERT_TRUE(StartDriver());
    DriverClient client;
    ASSERT_TRUE(client.Open()) << client.OpenError();
    const DriverClient::Counters fresh = client.Count();  // a fresh load counts from zero
    EXPECT_EQ(fresh.answered, 0);
    EXPECT_EQ(fresh.creates, 1);
    EXPECT_EQ(fresh.closes, 0);
    ASSERT_GE(client.ParallelCount(), 0);
    EXPECT_EQ(client.QueriesAnswered(), 1);
}

}  // namespace
