// A module that is attached but may not be opened is reported as a
// permission problem with advice, never as "not found". The test bed's nodes
// belong to another user with mode 0600; a child process without the right
// to bypass file permissions meets them the way a user without the udev rule
// does.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Kelmarion2/common/discover.h"
#include "Kelmarion2/common/qPlatform.h"
#include "tests/unit/usb/usb_fixture.h"

namespace {
constexpr uid_t kNobody = 65534;

// Runs body in a child that keeps root's identity but loses the right to
// bypass file permissions, so it meets a node owned by another user with
// mode 0600 as an ordinary user does; its exit status is the result.
int WithoutFileOverride(int (*body)()) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) _exit(100);
        const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
        data[0].effective &= ~drop;
        data[0].permitted &= ~drop;
        if (syscall(SYS_capset, &header, data) != 0) _exit(101);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Gives a test-bed node to another user, readable and writable by it only.
void LockNode(const std::string& path) {
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}
}  // namespace

TEST_F(UsbTest, LibusbNodeWithoutAccessGivesThePermissionError) {
    add(module(0x40F5849A), 1);
    LockNode(bed->devPath("/dev/bus/usb/001/002"));
    int result = WithoutFileOverride([]() -> int {
        uint32_t refused = 0;
        if (getenv("USB_TEST_DEBUG") != nullptr) {
            qKelmarionDebuggingEnable = true;
            qKelmarionDebuggingLevel = 0xFFFF;
        }
        if (!EnumerateUSB(&refused).empty()) return 1;
        if (refused != 1) return 2;
        qStream* stream = nullptr;
        if (qStream_CreateUSB(0x40F5849A, &stream) != qErrPermission) return 3;
        if (qLink_CreateUSB(0x40F5849A) != 0 || qLink_GetLastUSBError() != qErrPermission) return 4;
        // The discover command learns of the refused module through the generic enumeration.
        auto none = [](const linkSpec*, bool*, void*) { return true; };
        if (qDiscovery_EnumerateModules(USB, none, nullptr, 0) != 0) return 5;
        if (qDiscovery_LastInaccessibleUSBCount() != 1) return 6;
        return 0;
    });
    EXPECT_EQ(result, 0);
    char text[600];
    size_t n = qStreamUSB_PermissionMessage(0x40F5849A, text, sizeof(text));
    EXPECT_EQ(n, strlen(text));
    EXPECT_NE(strstr(text, "40F5849A"), nullptr);
    EXPECT_NE(strstr(text, "udev"), nullptr);
    EXPECT_NE(strstr(text, "plugdev"), nullptr);
    EXPECT_EQ(strstr(text, "not found"), nullptr);
    // A short buffer is cut and still terminated.
    EXPECT_EQ(qStreamUSB_PermissionMessage(0x40F5849A, text, 10), 9u);
    EXPECT_EQ(strlen(text), 9u);
}

TEST_F(UsbTest, KernelNodeWithoutAccessGivesThePermissionError) {
    bed->addKernelNode(module(0x40F5849A));
    // The emulated node is a link to a pseudo-terminal; put a root-only
    // node in its place (never chmod through the link).
    std::string node = bed->devPath("/dev/kelmarion.40F5849A");
    ASSERT_EQ(unlink(node.c_str()), 0);
    FILE* f = fopen(node.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    LockNode(node);
    int result = WithoutFileOverride([]() -> int {
        qStream* stream = nullptr;
        return qStream_CreateUSB(0x40F5849A, &stream) == qErrPermission ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
}
