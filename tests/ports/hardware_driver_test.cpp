// The hardware driver holder in-process: a test instance names a device of the test's choice and answers
// the control call itself, since no driver answers it here.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/hardware_driver.h"

namespace {

struct Call {
    HANDLE handle;
    DWORD code;
    LPVOID in;
    DWORD inSize;
    LPVOID out;
    DWORD outSize;
    bool returnedGiven;
    LPOVERLAPPED overlapped;
};

// One scripted answer per call: the result, the byte count it reports and the bytes it writes first.
struct Answer {
    BOOL result;
    DWORD returned;
    DWORD written;
    uint8_t count;  // byte 24 of what it writes
};

std::vector<Call> calls;
std::vector<Answer> answers;

BOOL WINAPI ScriptedControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                            LPDWORD returned, LPOVERLAPPED overlapped) {
    calls.push_back({handle, code, in, inSize, out, outSize, returned != nullptr, overlapped});
    if (calls.size() > answers.size()) {
        return FALSE;
    }
    const Answer& a = answers[calls.size() - 1];
    uint8_t block[36];
    for (size_t i = 0; i < sizeof block; ++i) {
        block[i] = static_cast<uint8_t>(0x40 + i);
    }
    block[24] = a.count;
    if (out && a.written <= outSize && a.written <= sizeof block) {
        std::memcpy(out, block, a.written);
    }
    if (returned) {
        *returned = a.returned;
    }
    return a.result;
}

std::string TestFile(const char* name) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string directory(path, length);
    return directory.substr(0, directory.find_last_of("\\/") + 1) + name;
}

class HardwareDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        answers.clear();
        device = TestFile("driver-stand-in");
        HANDLE h = CreateFileA(device.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    void TearDown() override { DeleteFileA(device.c_str()); }

    // Every call was the one query on the holder's one handle, into its own result block.
    static void ExpectQueries(HardwareDriver& driver, size_t count) {
        ASSERT_EQ(calls.size(), count);
        for (const Call& c : calls) {
            EXPECT_EQ(c.handle, driver.deviceHandle());
            EXPECT_EQ(c.code, 0x80002018u);
            EXPECT_EQ(c.in, nullptr);
            EXPECT_EQ(c.inSize, 0u);
            EXPECT_EQ(c.out, driver.QueryResult());
            EXPECT_EQ(c.outSize, 36u);
            EXPECT_TRUE(c.returnedGiven);
            EXPECT_EQ(c.overlapped, nullptr);
        }
    }

    static std::vector<uint8_t> Block(HardwareDriver& driver) {
        return std::vector<uint8_t>(driver.QueryResult(), driver.QueryResult() + 36);
    }

    std::string device;
};

TEST_F(HardwareDriverTest, AnswersAreAcceptedOnlyWhenTheyReachTheCount) {
    struct Case {
        const char* name;
        Answer answer;
        uint32_t count;
    };
    const Case cases[] = {
        {"full answer", {TRUE, 36, 36, 3}, 3},
        {"answer up to the count", {TRUE, 25, 25, 2}, 2},
        {"count of 200 is not sign-extended", {TRUE, 36, 36, 200}, 200},
        {"refused", {FALSE, 0, 0, 3}, 255},
        {"refused after writing", {FALSE, 36, 36, 3}, 255},
        {"success without bytes", {TRUE, 0, 0, 3}, 255},
        {"success short of the count", {TRUE, 24, 24, 3}, 255},
        {"success claiming more than the block", {TRUE, 37, 36, 3}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        answers.assign(1, c.answer);
        HardwareDriver driver(device.c_str(), ScriptedControl);
        EXPECT_EQ(driver.parallelPortCount(), c.count);
        ExpectQueries(driver, 1);
        const bool accepted = c.count != 255;
        EXPECT_EQ(driver.QueryDone(), accepted ? 1 : 0);
        if (!accepted) {
            EXPECT_EQ(Block(driver), std::vector<uint8_t>(36, 0xFF)) << "a failed query leaves all 0xFF";
        }
    }
}

TEST_F(HardwareDriverTest, FailedQueriesAreSentAgainUntilOneSucceedsThenNever) {
    answers = {{FALSE, 0, 0, 0}, {TRUE, 10, 10, 0}, {TRUE, 36, 36, 4}};
    HardwareDriver driver(device.c_str(), ScriptedControl);
    EXPECT_EQ(driver.parallelPortCount(), 255u);
    EXPECT_EQ(driver.parallelPortCount(), 255u);
    EXPECT_EQ(driver.parallelPortCount(), 4u);
    ExpectQueries(driver, 3);
    std::vector<uint8_t> answered = Block(driver);
    driver.queryPortInfo();
    EXPECT_EQ(driver.parallelPortCount(), 4u);
    ExpectQueries(driver, 3);
    EXPECT_EQ(Block(driver), answered);
}

TEST_F(HardwareDriverTest, TheDeviceIsOpenedOnceAndClosedWithTheHolder) {
    {
        HardwareDriver driver(device.c_str(), ScriptedControl);
        HANDLE free = CreateFileA(device.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(free, INVALID_HANDLE_VALUE) << "nothing is opened before the first use";
        CloseHandle(free);
        const HANDLE first = driver.deviceHandle();
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        EXPECT_EQ(driver.deviceHandle(), first);
        driver.parallelPortCount();
        driver.parallelPortCount();
        EXPECT_EQ(driver.deviceHandle(), first);
        ExpectQueries(driver, 2);
        HANDLE held = CreateFileA(device.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(held, INVALID_HANDLE_VALUE) << "the holder opens without sharing";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    HANDLE after = CreateFileA(device.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(after, INVALID_HANDLE_VALUE) << "the holder closes its handle";
    CloseHandle(after);
}

TEST_F(HardwareDriverTest, AFailedOpenIsKeptAndTheQueryGoesToItAllTheSame) {
    const std::string later = TestFile("driver-appears-later");
    DeleteFileA(later.c_str());
    HardwareDriver driver(later.c_str(), ScriptedControl);
    EXPECT_EQ(driver.deviceHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(driver.parallelPortCount(), 255u);
    HANDLE h = CreateFileA(later.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(driver.parallelPortCount(), 255u);
    EXPECT_EQ(driver.deviceHandle(), INVALID_HANDLE_VALUE) << "a failed open is never retried";
    ExpectQueries(driver, 2);
    DeleteFileA(later.c_str());
}

// The real control call on something that is not the driver: refused, so 255 and all 0xFF.
TEST_F(HardwareDriverTest, ADeviceThatIsNotTheDriverRefusesTheQuery) {
    HardwareDriver driver(device.c_str());
    EXPECT_EQ(driver.parallelPortCount(), 255u);
    EXPECT_EQ(driver.QueryDone(), 0);
    EXPECT_EQ(Block(driver), std::vector<uint8_t>(36, 0xFF));
}

}  // namespace
