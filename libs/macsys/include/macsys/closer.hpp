#pragma once

// Closing descriptors whose last close may block: a TCP socket with SO_LINGER
// whose peer never reads, a file of a stalled FUSE mount, or a Unix socket holding
// such descriptors in flight. A thread that serves others hands them here; a few
// closer threads of their own close them, so one close that blocks holds up only
// the closes queued behind it on its own thread.

#include <cstddef>

#include "macsys/unique_fd.hpp"

namespace macsys {

// Most closer threads at once: each close that blocks holds one. Every queued
// descriptor is still open, so the queue is bounded by the descriptor limit.
inline constexpr std::size_t kCloserThreads = 4;

// Takes `fd` and closes it on a closer thread (a negative value is ignored). Never
// blocks; safe from any thread. Should no closer thread start, the caller's thread
// closes it.
void close_in_background(int fd);
void close_in_background(UniqueFd fd);

// Descriptors handed over and not yet closed (for tests and the descriptor count).
std::size_t pending_background_closes();

}  // namespace macsys
