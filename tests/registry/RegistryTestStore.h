// RegistryTestStore.h - a registry of the test's own, and values put into it.
//
// On Linux each test gets a fresh store folder named by VELK_REGISTRY_DIR (every test runs in a
// process of its own), removed at the end. On Windows the test uses the system registry and
// removes the values it put; the values it puts are named by its own process ID, or by one that
// no Windows process can have (IDs are multiples of 4), so that tests running at once in other
// processes never see them.
#pragma once

#include "messaging/VELK_RegistryKey.h"

#include <VELK_Registry.h>

#include <TestSystem.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <cstdlib>
#endif

namespace velk_test {

using WText = std::basic_string<VELK_WCHAR>;

// ASCII text as UTF-16 units.
inline WText Wide(const std::string& ascii) {
    return WText(ascii.begin(), ascii.end());
}

// The status value name of a process, spelt out here rather than taken from the library.
inline WText StatusValueName(uint32_t pid) {
    return Wide(std::to_string(pid) + "_VELK_STATUS");
}

// A process ID that is not this process's and, on Windows, no process's.
inline uint32_t OtherProcessId() {
    return ProcessId() + 1;
}

class RegistryTestStore {
public:
    RegistryTestStore() {
#if !defined(_WIN32)
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velk-registry-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "no temporary folder";
        }
        m_base = pattern;
        m_root = m_base / "store";
        std::filesystem::create_directory(m_root);
        SetEnv("VELK_REGISTRY_DIR", m_root.c_str());
#endif
    }
    RegistryTestStore(const RegistryTestStore&) = delete;
    RegistryTestStore& operator=(const RegistryTestStore&) = delete;
    ~RegistryTestStore() {
#if defined(_WIN32)
        for (const auto& [path, name] : m_written) {
            velk::registry::Key key = velk::registry::Key::kNone;
            if (velk::registry::OpenKey(velk::registry::kLocalMachine, path.c_str(),
                                        velk::registry::kKeyWrite | velk::registry::kWow64_64Key,
                                        &key) == velk::registry::kSuccess) {
                (void)velk::registry::DeleteValue(key, name.c_str());
                (void)velk::registry::CloseKey(key);
            }
        }
#else
        std::error_code ignored;
        std::filesystem::remove_all(m_base, ignored);
#endif
    }

#if !defined(_WIN32)
    // The folder that VELK_REGISTRY_DIR names, and the one it lies in (outside the store).
    const std::filesystem::path& Root() const {
        return m_root;
    }
    const std::filesystem::path& Base() const {
        return m_base;
    }
#endif

    // Puts a value below HKEY_LOCAL_MACHINE, creating the key; the value is removed at the end.
    void Put(const WText& path, const WText& name, uint32_t type, const void* data, uint32_t size) {
        velk::registry::Key key = velk::registry::Key::kNone;
        ASSERT_EQ(velk::registry::CreateKey(
                      velk::registry::kLocalMachine, path.c_str(),
                      velk::registry::kKeyWrite | velk::registry::kWow64_64Key, &key),
                  velk::registry::kSuccess);
        m_written.emplace_back(path, name);
        EXPECT_EQ(velk::registry::SetValue(key, name.c_str(), type, data, size),
                  velk::registry::kSuccess);
        (void)velk::registry::CloseKey(key);
    }

    // Puts a value into the master's status key.
    void PutStatus(const WText& name, uint32_t type, const void* data, uint32_t size) {
        Put(velk_client::kMasterStatusKeyPath, name, type, data, size);
    }

    // Removes, at the end, a status value that something else puts.
    void Forget(uint32_t pid) {
        m_written.emplace_back(velk_client::kMasterStatusKeyPath, StatusValueName(pid));
    }

private:
#if !defined(_WIN32)
    std::filesystem::path m_base;
    std::filesystem::path m_root;
#endif
    std::vector<std::pair<WText, WText>> m_written;
};

} // namespace velk_test
