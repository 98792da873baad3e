#pragma once
// What the accept loop does when accept(2) fails: most failures are passing (the machine is
// short of descriptors or memory for a moment, or the one connection being taken went wrong),
// and ending a healthy server for them would lose its admitted connections and running job.

#include <cerrno>
#include <chrono>

namespace orvel::local {

enum class AcceptFailure {
    again,  // nothing was short: accept again at once
    pause,  // pause (growing back-off), keep serving, then accept again
    end,    // the listener itself is broken: the program ends
};

constexpr AcceptFailure accept_failure(int error_number) noexcept {
    switch (error_number) {
        // Nothing queued after all, or interrupted before it was taken.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        // The queued connection was gone before it was taken (the client gave up). Accepted
        // again at once: any local program can cause it, and a pause would let it slow every
        // other client down.
        case ECONNABORTED:
            return AcceptFailure::again;
        // Short of descriptors or kernel memory: the connection stays queued, so accepting again
        // at once would spin until something is released.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        // Errors of the one connection being taken, which accept(2) tells to treat like EAGAIN
        // (the network errors) or which a firewall rule or protocol fault gives.
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
#ifdef ENONET
        case ENONET:
#endif
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return AcceptFailure::pause;
        default:
            return AcceptFailure::end;
    }
}

inline constexpr std::chrono::milliseconds k_first_accept_pause{10};
inline constexpr std::chrono::milliseconds k_longest_accept_pause{1000};

// The pause after a failure that follows a pause of `previous` (zero after a success): 10 ms,
// doubled each time, at most 1 s.
constexpr std::chrono::milliseconds next_accept_pause(std::chrono::milliseconds previous) noexcept {
    if (previous < k_first_accept_pause) return k_first_accept_pause;
    return previous * 2 < k_longest_accept_pause ? previous * 2 : k_longest_accept_pause;
}

}  // namespace orvel::local
