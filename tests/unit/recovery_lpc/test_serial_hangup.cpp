// The serial stream leaves the modem lines up when it closes: a board whose
// DTR or RTS drives the chip's reset must not restart between the fingerprint
// and the programming.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "Kelmarion2/common/qStream.h"

TEST(SerialHangup, CloseDoesNotHangUp) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const char* path = ptsname(master);
    ASSERT_NE(path, nullptr);
    // Hold the port open the way a second user would, with hang-up on close
    // set as serial drivers set it by default.
    int holder = open(path, O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    termios t;
    ASSERT_EQ(tcgetattr(holder, &t), 0);
    t.c_cflag |= HUPCL;
    ASSERT_EQ(tcsetattr(holder, TCSANOW, &t), 0);

    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateSerial(path, 6, false, 0, 0, &stream), qErrNone);
    ASSERT_EQ(tcgetattr(holder, &t), 0);
    EXPECT_EQ(t.c_cflag & HUPCL, 0u) << "hang-up on close while open";
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    ASSERT_EQ(qStream_Destroy(&stream), qErrNone);
    ASSERT_EQ(tcgetattr(holder, &t), 0);
    EXPECT_EQ(t.c_cflag & HUPCL, 0u) << "hang-up on close restored";
    close(holder);
    close(master);
}

TEST(SerialHangup, VanishedPortEndsReadsAndWrites) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateSerial(ptsname(master), 6, false, 0, 0, &stream), qErrNone);
    close(master);
    uint8_t byte;
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrConnection);
    const uint8_t text[] = "J\r\n";
    EXPECT_EQ(qStream_Write(stream, text, 3), qErrConnection);
    qStream_Destroy(&stream);
}
