#pragma once
// Whether the process runs with administrator rights: on Linux, an effective user ID of 0.
//
// The desktop program never gains rights it was not started with: it neither relaunches itself
// nor asks for root. It reads this once at start-up (a root start is refused unless allowed) and
// when its interface asks.
//
// Threads: any. Nothing here logs.

namespace vorlan::platform::elevation {

// Whether the process runs with an effective user ID of 0.
bool is_elevated();

}  // namespace vorlan::platform::elevation
