/*
 * Checks how accept_failure sorts an accept() errno into one of three outcomes (again, pause, end)
 * and how next_accept_pause grows the wait between retries. The errno table holds retryable
 * interruptions, resource and network shortages, and faults of the listening socket itself. The
 * pause test feeds each result back into the next call, starting from zero.
 */
#include "local/accept_failure.hpp"

#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::local {
namespace {

using std::chrono::milliseconds;

TEST(AcceptFailureTest, ShortagesAndConnectionFaultsPauseListenerFaultsEnd) {
    struct Case {
        int error_number;
        AcceptFailure expected;
    };
    // Interruptions and an aborted peer retry at once; shortages of descriptors or memory and
    // network or protocol troubles pause; a bad or non-socket descriptor ends listening, as does
    // errno 0.
    std::vector<Case> cases = {
        {EAGAIN, AcceptFailure::again},       {EINTR, AcceptFailure::again},
        {ECONNABORTED, AcceptFailure::again}, {EMFILE, AcceptFailure::pause},
        {ENFILE, AcceptFailure::pause},       {ENOBUFS, AcceptFailure::pause},
        {ENOMEM, AcceptFailure::pause},       {EPROTO, AcceptFailure::pause},
        {EPERM, AcceptFailure::pause},        {ENETDOWN, AcceptFailure::pause},
        {ENOPROTOOPT, AcceptFailure::pause},  {EHOSTDOWN, AcceptFailure::pause},
        {EHOSTUNREACH, AcceptFailure::pause}, {EOPNOTSUPP, AcceptFailure::pause},
        {ENETUNREACH, AcceptFailure::pause},  {EBADF, AcceptFailure::end},
        {EINVAL, AcceptFailure::end},         {ENOTSOCK, AcceptFailure::end},
        {EFAULT, AcceptFailure::end},         {0, AcceptFailure::end},
    };
#ifdef ENONET
    // ENONET is not defined on every platform, so its case is added only where the header provides
    // it.
    cases.push_back({ENONET, AcceptFailure::pause});
#endif
    for (const auto& c : cases) {
        // Streaming the errno names the failing row, since the loop keeps going past a mismatch.
        EXPECT_EQ(accept_failure(c.error_number), c.expected) << "errno " << c.error_number;
    }
}

TEST(AcceptFailureTest, PauseStartsShortDoublesAndStopsAtOneSecond) {
    std::vector<milliseconds> pauses;
    milliseconds pause{0};
    // Starting from zero, the first call gives 10 ms, and every later call gets the previous
    // pause.
    for (int i = 0; i < 10; ++i) {
        pause = next_accept_pause(pause);
        pauses.push_back(pause);
    }
    // 640 doubled would be 1280, so the eighth pause is clamped to 1000, and it stays at 1000
    // after that.
    EXPECT_EQ(pauses, (std::vector<milliseconds>{
                          milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80),
                          milliseconds(160), milliseconds(320), milliseconds(640),
                          milliseconds(1000), milliseconds(1000), milliseconds(1000)}));
}

}  // namespace
}  // namespace orvel::local
