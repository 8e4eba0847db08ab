#pragma once

// The records with named fields carried by Data (the login announcement and the
// file-job results) and the switch-sides UUID tuple. Their types and the readers
// and writers of their JSON form live with the records.

#include "libzandorix/ipc/records/file_jobs.hpp"
#include "libzandorix/ipc/records/login.hpp"
#include "libzandorix/ipc/records/switch_sides.hpp"
