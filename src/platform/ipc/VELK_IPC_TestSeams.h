// VELK_IPC_TestSeams.h - what the tests of the named-pipe transport can change, in the build of
// the library with test seams only (VELK_IPC_TEST_SEAMS); the shipped library has none of it.
#pragma once

namespace velk::ipc::test_seams {

// The user (a SID) that peers must run as in place of this process's own, so that a test can
// meet a peer of "another user" while everything runs as one; null restores this process's own.
// Pipes created meanwhile grant access to that SID instead, too.
void TrustUserInstead(const void* sid);

// What the identity checks see of every peer in place of what they read (its user `sid` and
// its integrity level, a SECURITY_MANDATORY_*_RID), as a real system would report a peer of
// another account or level; null restores what is read.
void ReportPeersAs(const void* sid, unsigned long integrity);

} // namespace velk::ipc::test_seams
