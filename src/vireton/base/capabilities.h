#pragma once
// Capabilities of a program that must not have any: a confined one, which
// runs as whoever started it, root included (as in most containers).

namespace vireton::capabilities {

// Clears every capability set of the calling thread: the bounding set
// (when the thread holds CAP_SETPCAP, which dropping from it takes; one
// without it has no capability to drop), then the ambient, inheritable,
// permitted and effective sets. With no_new_privs set after it, nothing
// the thread executes gains any back, root's programs included. For a
// forked child before exec: async-signal-safe. Returns 0, or the errno of
// the call that failed.
int drop_all() noexcept;

}  // namespace vireton::capabilities
