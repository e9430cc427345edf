// VELK_MasterStatusWriter.h - puts and removes the master's status records, as the master
// service does. The client library never writes them; the master's stand-in and the tests do.
#pragma once

#include <VELK_Registry.h>

#include <cstdint>

namespace velk_client {

// Puts `code` as the 4-byte status record of process `pid`, creating the key when missing.
velk::registry::Status WriteMasterStatus(uint32_t pid, uint32_t code) noexcept;

// Removes the status record of process `pid`; kFileNotFound when there was none.
velk::registry::Status RemoveMasterStatus(uint32_t pid) noexcept;

} // namespace velk_client
