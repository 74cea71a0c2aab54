// The descriptor owner: closed once, whichever way it goes, so that a later
// open that reuses the number never loses its file to a second close.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

using namespace ember;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

TEST(UniqueFd, ClosesOnceWhicheverWayItGoes) {
    UniqueFd first(openNull());
    const int number = first.get();
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(first.close(), 0);
    EXPECT_FALSE(isOpen(number));
    // The number is free again: the next open gets it, and the closed owner
    // going away must leave that file alone.
    {
        UniqueFd reused(openNull());
        ASSERT_EQ(reused.get(), number);
        first = UniqueFd();
        EXPECT_EQ(first.close(), 0);
        EXPECT_TRUE(isOpen(number));

        // Moved: the old owner holds nothing, the new one closes it.
        UniqueFd moved(std::move(reused));
        EXPECT_FALSE(reused.valid());
        EXPECT_EQ(moved.get(), number);
    }
    EXPECT_FALSE(isOpen(number));

    // Released: handed over, left open.
    int handed = -1;
    {
        UniqueFd owner(openNull());
        handed = owner.release();
    }
    EXPECT_TRUE(isOpen(handed));
    ::close(handed);

    // Assigned over: the old one closes.
    UniqueFd a(openNull());
    const int old = a.get();
    a = UniqueFd(openNull());
    ASSERT_NE(a.get(), old);
    EXPECT_FALSE(isOpen(old));
}

TEST(UniqueFd, CloseReportsTheFailure) {
    // A descriptor closed behind the owner's back: the owner's close fails
    // with EBADF, and says so instead of passing for a good close.
    UniqueFd fd(openNull());
    ::close(fd.get());
    EXPECT_EQ(fd.close(), EBADF);
    EXPECT_FALSE(fd.valid());
}
