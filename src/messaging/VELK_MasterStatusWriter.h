// VELK_MasterStatusWriter.h - puts and removes the master's status records, as the master
// service does. The client library never writes them; the master's stand-in and the tests do.
#pragma once

#include <VELK_Registry.h>

#include <cstdint>
#include <string_view>

namespace velk_client {

// Puts `code` as the 4-byte status record of process `pid`, creating the key when missing.
velk::registry::Status WriteMasterStatus(uint32_t pid, uint32_t code) noexcept;

// Removes the status record of process `pid`; kFileNotFound when there was none.
velk::registry::Status RemoveMasterStatus(uint32_t pid) noexcept;

// A 32-bit number as a person writes one for these records (process IDs and codes): decimal,
// or, when hex is true, also hexadecimal after "0x". No sign, no blanks; false for anything
// else, a number above 32 bits included.
bool ParseWrittenNumber(std::string_view text, bool hex, uint32_t& value) noexcept;

} // namespace velk_client
