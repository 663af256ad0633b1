#pragma once
// This machine's host ID: ten digits kept in the machine-wide host.id file, made once.

#include <string>

#include "shared/host_id.h"

namespace vorlan {

// The host ID: from the process-wide cell, else from host.id (white space around it and '-'
// inside are accepted), else a new random one, written to host.id when possible. Never fails:
// an ID that cannot be stored is kept in memory for the rest of the run.
HostId load_or_create_host_id();

void reset_host_id_for_test();

}  // namespace vorlan
