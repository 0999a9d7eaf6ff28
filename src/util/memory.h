// The allocator's settings for this program: a few threads that each allocate
// little, in a process meant to run for days.
#pragma once

namespace kv::memory {

// Keeps the allocator from giving each thread an arena of its own, where
// freed memory stays with the arena and adds up across threads. Call before
// any thread starts. Does nothing where the allocator has no such arenas.
void limit_arenas();

}  // namespace kv::memory
