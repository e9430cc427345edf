// ManagerTestAccess.h - what the client tests see of a manager's insides: its tables and locks,
// and its operations that no export reaches directly.
#pragma once

#include "client_manager/VELK_ClientManager.h"

namespace velk_client {

class CVELK_ClientManagerTestAccess {
public:
    explicit CVELK_ClientManagerTestAccess(CVELK_ClientManager& manager) : m(manager) {}

    // A copy of the entry of a tracking ID; false when there is none.
    bool Tracking(const std::string& trackingId, TrackingInfo& out) {
        CCriticalSectionGuard guard(m.m_csTracking);
        const auto found = m.m_mapTrackingInfo.find(trackingId);
        if (found == m.m_mapTrackingInfo.end()) {
            return false;
        }
        out = found->second;
        return true;
    }
    size_t TrackingCount() {
        CCriticalSectionGuard guard(m.m_csTracking);
        return m.m_mapTrackingInfo.size();
    }
    // Changes the entry of a tracking ID as a result delivery would; false when there is none.
    template <typename Change>
    bool ChangeTracking(const std::string& trackingId, Change&& change) {
        CCriticalSectionGuard guard(m.m_csTracking);
        const auto found = m.m_mapTrackingInfo.find(trackingId);
        if (found == m.m_mapTrackingInfo.end()) {
            return false;
        }
        change(found->second);
        return true;
    }

    // A copy of a client's entry; false when there is none.
    bool Client(const std::string& key, ClientWaitInfo& out) {
        CCriticalSectionGuard guard(m.m_csClientWait);
        const auto found = m.m_mapClientWait.find(key);
        if (found == m.m_mapClientWait.end()) {
            return false;
        }
        out = found->second;
        return true;
    }
    // Sets or clears the wait event of a client as a running wait does, making the entry.
    void SetWaitEvent(const std::string& key, velk::os::ManualResetEvent* event) {
        CCriticalSectionGuard guard(m.m_csClientWait);
        m.m_mapClientWait[key].hWaitEvent = event;
    }
    void EraseClient(const std::string& key) {
        CCriticalSectionGuard guard(m.m_csClientWait);
        m.m_mapClientWait.erase(key);
    }

    // A copy of the update callbacks of the running update.
    std::map<int32_t, UpdateCallback> UpdateCallbacks() {
        CCriticalSectionGuard guard(m.m_csUpdateCallback);
        return m.m_mapUpdateCallback;
    }
    uint8_t CancelUpdate() const { return m.m_bCancelUpdate.load(); }

    // The event IDs that the event table holds a sequence for, an empty one included.
    size_t EventSequenceCount() {
        CCriticalSectionGuard guard(m.m_csEventCallback);
        return m.m_mapEventCallback.size();
    }

    CCritical_Section& TrackingLock() { return m.m_csTracking; }
    CCritical_Section& ClientWaitLock() { return m.m_csClientWait; }

    uint32_t ResetRegSession(unsigned char* pucPwd, int32_t iPwdLen, int32_t* piPwdLen) {
        return m.ResetRegSession(pucPwd, iPwdLen, piPwdLen);
    }

private:
    CVELK_ClientManager& m;
};

} // namespace velk_client
